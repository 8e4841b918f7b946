#!/usr/bin/env python3
"""Index the headers of a mailbox into a packed pravik trie.

    index_mailbox.py MAILBOX IMAGE       index an mbox file or a Maildir folder
                                         (a file that does not start with an
                                         envelope line is one message)
        [--jobs N]                       threads of the native core (default:
                                         the CPUs this process may use)
        [--pure]                         the Python path instead, one thread
    index_mailbox.py --find WORD IMAGE   list the messages whose headers hold WORD

WORD may be several words ("--find 'budget meeting'", or --find given again):
the messages listed hold every one of them.  A word that ends in * stands for
every token that starts with it (meet* for meet, meeting, meetings, ...), and
a word that starts with - leaves out the messages that hold it:
"--find 'budget meet* -draft -spam*'".  A query that starts with - is given
as --find='-draft budget', so that it is not read as an option.

The tokens of a message are the words of its Subject and of the display
names in From, To, Cc and Reply-To, both with their RFC 2047 encoded words
decoded, and the local part and domain of every address in those fields, all
lower-cased.  Each token maps to the numbers of the messages that hold it,
counted from 1 in mailbox order (Maildir: by file name over cur/ and new/).
Python 2.7 and Python 3 write the same image.  The summary's "tokens" counts
every token found, repeats included; "distinct tokens" counts the trie's
keys.  While it runs, a progress line goes to standard error when that is a
terminal.  On Python 3 the work is done by the native core (mailindex._core)
when it imports; --pure, and Python 2.7, take the Python path below, which
writes the same image.  Exit status: 0 done (a mailbox without messages gives an empty
image and one line on standard error), 1 failed (one line on standard error)
or WORD not found, 2 bad command line.
"""
from __future__ import print_function

import argparse
import binascii
import codecs
import errno
import os
import re
import stat
import sys
import time

PROG = "index_mailbox.py"
ADDRESS_FIELDS = (b"from", b"to", b"cc", b"reply-to")
# pravik stores 32-bit values; message numbers stay positive in them.
MAX_MESSAGES = 0x7FFFFFFF
# Keys longer than this are cut: a runaway "word" (a pasted base64 blob in a
# Subject) is nothing anyone searches for, and would only make the image deep.
MAX_TOKEN_UNITS = 255
# Bytes of the image written a call.
WRITE_PIECE = 1 << 20
PROGRESS_EVERY = 256  # messages between looks at the clock
PROGRESS_SECONDS = 0.25
MAX_JOBS = 1024  # the native core's own limit
# The image format's caps on the values of one key: a node with 32 or more
# children has a 16-bit count field, any other a 24-bit one.
WIDE_NODE_CHILDREN = 32
WIDE_NODE_VALUES = 0xFFFF
NARROW_NODE_VALUES = 0xFFFFFF
# RFC 2047 6.2: white space between two encoded words is not text.
BLANKS = b" \t\n\r\x0b\x0c"

if sys.version_info[0] >= 3:
    text_type = str
    unichr = chr
else:
    text_type = unicode  # noqa: F821  (Python 2)

WORD = re.compile(r"\w+", re.UNICODE)


def load_words():
    """Binds lower and lower_words to the rules this interpreter uses.  The
    native path never needs them, so their tables load on first use only."""
    global lower, lower_words
    try:
        # Words and lower case as Python 3.13 has them (Unicode 15.1.0), from
        # the tables the native core uses too: one image on every Python 3.
        from mailindex.words import lower, lower_words
    except ImportError:
        # 2.7 keeps its own rules (Unicode 5.2), as does a Python 3 without the
        # mailindex package; their images agree where their Unicode does.
        def lower(text):
            return text.lower()

        def lower_words(text):
            return WORD.findall(text.lower())


# Each replaces itself with the real one on its first call.
def lower(text):
    load_words()
    return lower(text)


def lower_words(text):
    load_words()
    return lower_words(text)


if sys.maxunicode > 0xFFFF:
    # pravik keys are UTF-16 code units.  Python 3's pravik splits a character
    # past U+FFFF into its surrogate pair itself; Python 2.7's refuses one, so
    # there the indexer splits it, and both write the same image.  Spelt "not
    # in the BMP": the range U+10000-U+10FFFF takes 90 ms to compile, longer
    # than a whole --find.
    BEYOND_BMP = re.compile(u"[^\x00-\uffff]")
else:
    BEYOND_BMP = None  # a narrow build holds such characters as pairs already
KEYS_AS_UNITS = sys.version_info[0] < 3


class Failure(Exception):
    """A failure to report as one line, without a traceback."""


# ---------------------------------------------------------------------------
# Reading mailboxes

def is_empty_line(line):
    return line == b"\n" or line == b"\r\n"


def header_block(lines):
    """A header's lines as one block that ends in its empty line.  A header
    cut short (by the end of the file or the next separator) gets one, for
    the parser stores a field only once the next line begins."""
    block = b"".join(lines)
    if lines and is_empty_line(lines[-1]):
        return block
    if not block.endswith(b"\n"):
        block += b"\n"
    return block + b"\n"


class Mbox(object):
    """Header blocks of an mbox file.  Every line that starts with "From " is
    a separator (writers quote such body lines as ">From ").  A file whose
    first line is not one is a single message (a saved .eml), the whole file."""

    def __init__(self, path):
        self.path = path
        self.file = open(path, "rb")
        self.total = os.fstat(self.file.fileno()).st_size

    def done(self):
        return self.file.tell()

    def headers(self):
        first = self.file.readline()
        if not first:
            return iter(())
        if first.startswith(b"From "):
            return self.separated()
        return self.single(first)

    def separated(self):
        # The first line was a separator.
        lines = []  # the current header's lines; None while in a body
        for line in self.file:
            if line.startswith(b"From "):
                if lines is not None:
                    yield header_block(lines)
                lines = []
            elif lines is not None:
                lines.append(line)
                if is_empty_line(line):
                    yield header_block(lines)
                    lines = None
        if lines is not None:
            yield header_block(lines)

    def single(self, first):
        # Editors that save a message may put a byte-order mark or blank
        # lines before its header.
        if first.startswith(codecs.BOM_UTF8):
            first = first[len(codecs.BOM_UTF8):]
        lines = []
        line = first
        while line:
            if lines or not is_empty_line(line):
                lines.append(line)
                if is_empty_line(line):
                    break
            line = self.file.readline()
        yield header_block(lines)

    def close(self):
        self.file.close()


class Maildir(object):
    """Header blocks of the messages in a Maildir's cur/ and new/, by file
    name (delivery time leads the names, so that is arrival order)."""

    def __init__(self, path):
        self.path = path
        names = []
        for sub in ("cur", "new"):
            folder = os.path.join(path, sub)
            if not os.path.isdir(folder):
                continue
            for name in os.listdir(folder):
                # Names starting with a dot are not messages in a Maildir.
                if not name.startswith(".") and os.path.isfile(os.path.join(folder, name)):
                    names.append((name, os.path.join(folder, name)))
        names.sort()
        self.files = [full for _, full in names]
        self.total = len(self.files)
        self.count = 0
        self.vanished = 0

    def done(self):
        return self.count

    def headers(self):
        for full in self.files:
            lines = []
            try:
                message = open(full, "rb")
            except (IOError, OSError) as err:
                # Mail clients rename messages as they read them.
                if err.errno != errno.ENOENT:
                    raise
                self.vanished += 1
                continue
            with message:
                for line in message:
                    lines.append(line)
                    if is_empty_line(line):
                        break
            self.count += 1
            yield header_block(lines)

    def close(self):
        pass


def open_mailbox(path):
    if os.path.isdir(path):
        if not (os.path.isdir(os.path.join(path, "cur")) or os.path.isdir(os.path.join(path, "new"))):
            raise Failure("%s is a folder but not a Maildir (it has no cur/ or new/)" % path)
        return Maildir(path)
    return Mbox(path)


# ---------------------------------------------------------------------------
# Tokens

_codec_cache = {}


def text_codec(charset):
    """The codec for a charset name from an encoded word, or None when there is
    none that decodes text.  Byte-to-byte codecs ("zlib", "base64", "hex")
    are refused: a header must not get to decompress anything."""
    try:
        return _codec_cache[charset]
    except KeyError:
        pass
    codec = None
    name = charset.split("*", 1)[0]  # RFC 2231 adds "*language"
    try:
        info = codecs.lookup(name)
        if getattr(info, "_is_text_encoding", True):
            codec = info.name
    except (LookupError, ValueError, TypeError):
        pass
    _codec_cache[charset] = codec
    return codec


def to_text(data, charset):
    """Header bytes as Unicode.  Without a charset (plain text, possibly raw
    UTF-8) UTF-8 is tried first; unknown charsets are read as Latin-1, and
    bytes a known one cannot decode are replaced."""
    if charset is None:
        try:
            return text_type(data, "utf-8")  # the interpreter's fast path, unlike .decode()
        except UnicodeDecodeError:
            return text_type(data, "latin-1")
    codec = text_codec(charset)
    if codec is not None:
        try:
            text = data.decode(codec, "replace")
        except (UnicodeError, ValueError):
            text = None  # codecs such as idna raise whatever the error handler
        # string_escape calls itself a text encoding but returns bytes.
        if isinstance(text, text_type):
            return text
    return data.decode("latin-1")


def c_string(data):
    """The parsers take C strings: a zero byte would make them refuse the
    whole argument, so it stands in as a blank."""
    return data.replace(b"\0", b" ") if b"\0" in data else data


def decoded(value, quillet):
    """A header value with its encoded words decoded.  Adjacent encoded words
    of one charset are joined before decoding: RFC 2047 asks senders to split
    between characters, but many split a character's bytes across two words.
    Blanks between two encoded words are dropped first, so a fold or two
    blanks between the halves of a character do not keep them apart.
    The decoder swallows the blank after an encoded word; put one back before
    plain text, so the word that follows does not run into it."""
    pieces = quillet.decode_header(c_string(value))
    if len(pieces) == 1:
        return to_text(*pieces[0])
    last = len(pieces) - 1
    pieces = [(data, charset) for i, (data, charset) in enumerate(pieces)
              if charset is not None or not 0 < i < last or pieces[i - 1][1] is None
              or pieces[i + 1][1] is None or data.strip(BLANKS)]
    runs = []  # [charset, [bytes, ...]]
    for data, charset in pieces:
        if charset is not None and runs and runs[-1][0] == charset:
            runs[-1][1].append(data)
        else:
            runs.append([charset, [data]])
    pieces = []
    after_word = False
    for charset, data in runs:
        if after_word and charset is None:
            pieces.append(u" ")
        pieces.append(to_text(b"".join(data), charset))
        after_word = charset is not None
    return u"".join(pieces)


def _surrogate_pair(match):
    code = ord(match.group()) - 0x10000
    return unichr(0xD800 + (code >> 10)) + unichr(0xDC00 + (code & 0x3FF))


def utf16_units(text):
    """text with each character past U+FFFF as its two UTF-16 surrogates, so
    that each character of the result is one 16-bit unit of a pravik key."""
    if BEYOND_BMP is None or not BEYOND_BMP.search(text):
        return text
    return BEYOND_BMP.sub(_surrogate_pair, text)


def wide_key(word):
    """A word that may hold characters past U+FFFF as a key pravik takes on
    this interpreter, cut to MAX_TOKEN_UNITS units (never between the two
    halves of a pair)."""
    units = utf16_units(word)
    if len(units) <= MAX_TOKEN_UNITS:
        return units if KEYS_AS_UNITS else word
    units = units[:MAX_TOKEN_UNITS]
    if 0xD800 <= ord(units[-1]) < 0xDC00:
        units = units[:-1]
    if KEYS_AS_UNITS:
        return units
    return units.encode("utf-16-le", "surrogatepass").decode("utf-16-le")


def add_tokens(words, source, tokens):
    """Add the non-empty words, taken from the text source, as keys."""
    key = wide_key if BEYOND_BMP is not None and BEYOND_BMP.search(source) else None
    for word in words:
        if word:
            tokens.append(key(word) if key else word[:MAX_TOKEN_UNITS])


def add_words(text, tokens):
    add_tokens(lower_words(text), text, tokens)


def message_tokens(header, quillet):
    """Every token of one header block, repeats included."""
    fields = quillet.parse_header(c_string(header), lowercase_keys=True)
    tokens = []
    for subject in fields.get(b"subject", ()):
        add_words(decoded(subject, quillet), tokens)
    for field in ADDRESS_FIELDS:
        for value in fields.get(field, ()):
            for name, address in quillet.parse_addresses(b"To: " + value):
                if name:
                    add_words(decoded(name, quillet), tokens)
                local, at, domain = address.rpartition(b"@")
                if not at:
                    local = address
                for part in (local, domain):
                    if part:
                        part = lower(to_text(part, None))
                        add_tokens([part], part, tokens)
    return tokens


def trie_nodes(keys):
    """Nodes of the trie over keys' 16-bit units, the root included: one per
    distinct prefix, counted over the keys in sorted order by what each adds
    beyond the prefix it shares with the one before."""
    nodes = 1
    previous = u""
    for key in sorted(utf16_units(key) for key in keys):
        shared = 0
        limit = min(len(previous), len(key))
        while shared < limit and previous[shared] == key[shared]:
            shared += 1
        nodes += len(key) - shared
        previous = key
    return nodes


# ---------------------------------------------------------------------------
# Progress and output

def minutes(seconds):
    return "%d:%02d" % (seconds // 60, seconds % 60)


class Progress(object):
    """A self-overwriting line on a terminal's standard error."""

    def __init__(self, mailbox, started):
        self.mailbox = mailbox
        self.started = started
        self.shown = 0.0
        self.width = 0

    def update(self, messages):
        now = time.time()
        if now - self.shown < PROGRESS_SECONDS:
            return
        self.shown = now
        elapsed = max(now - self.started, 1e-6)
        done = self.mailbox.done()
        left = ""
        if done and self.mailbox.total:
            left = ", %s left" % minutes(elapsed * max(self.mailbox.total - done, 0) / float(done))
        self.show("%d messages, %.0f/s, %s elapsed%s"
                  % (messages, messages / elapsed, minutes(elapsed), left))

    def show(self, text):
        sys.stderr.write("\r" + text.ljust(self.width))
        sys.stderr.flush()
        self.width = len(text)

    def clear(self):
        if self.width:
            sys.stderr.write("\r" + " " * self.width + "\r")
            sys.stderr.flush()


def private_file(folder, prefix, suffix):
    """A new file only this user may read, as tempfile.mkstemp makes it (a
    random name, created exclusively, links not followed): (fd, path).
    Importing tempfile would cost a run on a small mailbox more than the
    rest of its start."""
    flags = (os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) |
             getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0))
    for _ in range(100):
        name = binascii.hexlify(os.urandom(6)).decode("ascii")
        path = os.path.join(folder, prefix + name + suffix)
        try:
            return os.open(path, flags, 0o600), path
        except OSError as err:
            if err.errno != errno.EEXIST:
                raise
    raise OSError(errno.EEXIST, "no free temporary name", folder)


class AtomicFile(object):
    """A file written under a temporary name in the target's folder and renamed
    into place on commit(), so the target is either whole or untouched."""

    def __init__(self, path):
        self.path = path
        # The rename would put a file in place of a device or a pipe (of
        # /dev/null itself, for root); only a regular file is replaced.
        try:
            mode = os.stat(path).st_mode
        except OSError:
            mode = None
        if mode is not None and not stat.S_ISREG(mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        folder = os.path.dirname(os.path.abspath(path))
        fd, self.temp = private_file(folder, "." + os.path.basename(path) + ".", ".tmp")
        self.file = os.fdopen(fd, "wb")

    def commit(self, data):
        """Writes data (None: already written to self.file's descriptor),
        makes it durable and renames it into place."""
        if data is not None:
            # A megabyte a call: one call of tens of megabytes stalled in the
            # kernel for a sixth of a second in some runs, calls of 1 MB never.
            view = memoryview(data)
            for start in range(0, len(view), WRITE_PIECE):
                self.file.write(view[start:start + WRITE_PIECE])
        self.file.flush()
        os.fsync(self.file.fileno())
        self.file.close()
        # mkstemp makes the file private; give the image the usual mode.
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(self.temp, 0o666 & ~mask)
        os.rename(self.temp, self.path)
        self.temp = None

    def discard(self):
        if self.temp is not None:
            self.file.close()
            try:
                os.unlink(self.temp)
            except OSError:
                pass
            self.temp = None


def import_modules():
    try:
        import pravik
        import quillet
    except ImportError as err:
        raise Failure("%s; build the modules (make build) and put the build's lib folder on "
                      "PYTHONPATH" % err)
    return pravik, quillet


def io_failure(action, path, err):
    return Failure("cannot %s %s: %s" % (action, path, err.strerror or err))


def collect(mailbox, quillet, progress):
    """Tokens of every message: (token -> ascending message numbers, message
    count, token count with repeats)."""
    postings = {}
    messages = 0
    tokens = 0
    for header in mailbox.headers():
        messages += 1
        if messages > MAX_MESSAGES:
            raise Failure("%s holds more messages than 32-bit values can number" % mailbox.path)
        found = message_tokens(header, quillet)
        tokens += len(found)
        # Once per message: the trie would merge repeats, but slowly.
        for token in set(found):
            numbers = postings.get(token)
            if numbers is None:
                postings[token] = [messages]
            else:
                numbers.append(messages)
        if progress is not None and messages % PROGRESS_EVERY == 0:
            progress.update(messages)
    return postings, messages, tokens


def native_core():
    """mailindex._core, on Python 3 when it imports; else None."""
    if sys.version_info[0] < 3:
        return None
    try:
        from mailindex import _core
    except ImportError:
        return None
    return _core


def usable_cpus():
    try:
        return max(len(os.sched_getaffinity(0)), 1)
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class CoreProgress(object):
    """The core's progress callback, drawn as the Python path draws its own:
    bytes read of an mbox, files read of a Maildir."""

    def __init__(self, mailbox, started):
        self.total = mailbox.total
        self.by_files = isinstance(mailbox, Maildir)
        self.position = 0
        self.line = Progress(self, started)

    def done(self):
        return self.position

    def __call__(self, messages, position):
        self.position = messages if self.by_files else position
        self.line.update(messages)

    def clear(self):
        self.line.clear()


def limit_failure(token, count):
    """The one line for a token with more messages than one image holds."""
    if count > NARROW_NODE_VALUES:
        cap = "for one token (%d)" % NARROW_NODE_VALUES
    else:
        cap = "for a token with %d or more continuations (%d)" % (WIDE_NODE_CHILDREN, WIDE_NODE_VALUES)
    shown = token.encode("ascii", "backslashreplace").decode("ascii")
    return Failure("the token '%s' is in %d messages, more than one image holds %s; a sharded "
                   "index holds any number (python3 -m mailindex build INDEX MAILBOX)"
                   % (shown, count, cap))


def overfull_token(postings):
    """The token whose messages the image format cannot hold at its node, as
    (token, count), or None: the one in the most messages, the first in key
    order on a tie."""
    worst = None
    for token, numbers in postings.items():
        count = len(numbers)
        if count <= WIDE_NODE_VALUES:
            continue
        units = utf16_units(token)
        children = set()
        for other in postings:
            other = utf16_units(other)
            if len(other) > len(units) and other.startswith(units):
                children.add(other[len(units)])
        cap = WIDE_NODE_VALUES if len(children) >= WIDE_NODE_CHILDREN else NARROW_NODE_VALUES
        if count > cap and (worst is None or (-count, units) < (-worst[1], worst[2])):
            worst = (token, count, units)
    return worst and worst[:2]


def collect_pure(mailbox, pravik, quillet, progress):
    """The Python path: (image, image size, messages, tokens, distinct tokens,
    trie nodes)."""
    try:
        postings, messages, tokens = collect(mailbox, quillet, progress)
    finally:
        mailbox.close()
        if progress is not None:
            progress.clear()
    try:
        image = pravik.Pravik(dict((token, tuple(numbers))
                                   for token, numbers in postings.items())).pack()
    except ValueError:
        worst = overfull_token(postings)
        if worst is None:
            raise
        raise limit_failure(*worst)
    return image, len(image), messages, tokens, len(postings), trie_nodes(postings)


def collect_native(core, mailbox, jobs, progress, output):
    """The native core's run over the same mailbox, with the same result; the
    core writes the image into output's file itself (the image is then None)."""
    mailbox.close()
    try:
        if isinstance(mailbox, Maildir):
            result = core.index_files(mailbox.files, jobs=jobs, progress=progress, write_to=output.file)
            mailbox.vanished = len(result["vanished"])
        else:
            result = core.index_mbox(mailbox.path, jobs=jobs, progress=progress, write_to=output.file)
    except core.ValueLimitError as err:
        raise limit_failure(err.key, err.count)
    except core.Error as err:
        raise Failure(str(err))
    except (IOError, OSError) as err:
        # The core names the file of every failed read; the image has none.
        if err.filename is None:
            raise io_failure("write", output.path, err)
        raise
    finally:
        if progress is not None:
            progress.clear()
    return (result["image"], result["image_size"], result["messages"], result["tokens"],
            result["distinct_tokens"], result["trie_nodes"])


def index(mailbox_path, image_path, jobs=None, pure=False):
    # The core reads files at offsets: a pipe or a device takes the Python path.
    core = None if pure or not (os.path.isdir(mailbox_path) or os.path.isfile(mailbox_path)) \
        else native_core()
    # The core needs neither module: a run's start is most of a small one.
    pravik, quillet = import_modules() if core is None else (None, None)
    started = time.time()
    try:
        mailbox = open_mailbox(mailbox_path)
    except (IOError, OSError) as err:
        raise io_failure("read", mailbox_path, err)
    try:
        # Made first, so an unwritable target fails before the work is done.
        output = AtomicFile(image_path)
    except (IOError, OSError) as err:
        mailbox.close()
        raise io_failure("write", image_path, err)

    try:
        terminal = sys.stderr.isatty()
        try:
            if core is None:
                progress = Progress(mailbox, started) if terminal else None
                found = collect_pure(mailbox, pravik, quillet, progress)
            else:
                progress = CoreProgress(mailbox, started) if terminal else None
                found = collect_native(core, mailbox, jobs or usable_cpus(), progress, output)
        except (IOError, OSError) as err:
            raise io_failure("read", getattr(err, "filename", None) or mailbox_path, err)
        image, size, messages, tokens, distinct, nodes = found
        try:
            output.commit(image)
        except (IOError, OSError) as err:
            raise io_failure("write", image_path, err)
    finally:
        output.discard()

    seconds = time.time() - started
    if messages == 0:
        sys.stderr.write("%s: %s holds no messages; the image is empty\n" % (PROG, mailbox_path))
    print("messages: %d" % messages)
    print("tokens: %d" % tokens)
    print("distinct tokens: %d" % distinct)
    print("trie nodes: %d" % nodes)
    print("image size: %d bytes" % size)
    if getattr(mailbox, "vanished", 0):
        print("files vanished: %d" % mailbox.vanished)
    print("seconds: %.2f" % seconds)
    print("messages per second: %.0f" % (messages / seconds if seconds > 0 else 0.0))
    return 0


def find(words, image_path):
    """Prints the numbers of the messages that hold every word; the image is
    mapped, not read, so a lookup costs the pages on the words' paths."""
    # keys, prefixes, excluded keys, excluded prefixes: all_of's arguments.
    terms = ([], [], [], [])
    for word in words:
        if not isinstance(word, text_type):
            word = to_text(word, None)  # Python 2's command line is bytes
        for part in lower(word).split():
            excluded = part.startswith("-")
            part = part[1:] if excluded else part
            prefix = part.endswith("*")
            part = part[:-1] if prefix else part
            if not part and not prefix:
                continue
            target = terms[2 * excluded + prefix]
            if part:
                add_tokens([part], part, target)
            else:
                target.append(part)  # "*": every token
    wanted = " ".join(words)
    if not terms[0] and not terms[1]:
        raise Failure("nothing to look up in %s" % wanted)
    pravik, _ = import_modules()
    try:
        image = pravik.Image.open(image_path)
        matches = image.all_of(*terms)
    except (IOError, OSError) as err:
        raise io_failure("read", image_path, err)
    except pravik.Error as err:
        raise Failure("%s is not a pravik image: %s" % (image_path, err))
    if not matches:
        sys.stderr.write("%s: no message holds %s\n" % (PROG, wanted))
        return 1
    print(" ".join("%d" % n for n in matches))
    return 0


def help_width():
    """The width argparse would wrap help at (the terminal's, less 2),
    found without the import of shutil it makes for it: with bz2 and lzma,
    a tenth of the start of a run on a small mailbox."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 80
    return columns - 2


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog=PROG, formatter_class=lambda prog: argparse.HelpFormatter(prog, width=help_width()),
        usage="%(prog)s [--jobs N | --pure] MAILBOX IMAGE\n       %(prog)s --find WORD IMAGE\n"
        "       (WORD: words, word* for a prefix, -word or -word* to leave out; a query that starts\n"
        "       with - is written --find='-x y')",
        description="Index mail headers into a packed pravik trie, or look a word up in one.")
    parser.add_argument("--find", metavar="WORD", action="append",
                        help="list the numbers of the messages holding WORD (every word of it, and "
                        "of each WORD when given again)")
    parser.add_argument("--jobs", metavar="N", type=int,
                        help="threads of the native core (default: the CPUs this process may use)")
    parser.add_argument("--pure", action="store_true",
                        help="index on the Python path, one thread (--jobs is then ignored)")
    parser.add_argument("paths", nargs="+", metavar="PATH", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    wanted = 1 if args.find is not None else 2
    if len(args.paths) != wanted:
        parser.error("expected %s" % ("IMAGE" if wanted == 1 else "MAILBOX and IMAGE"))
    if args.jobs is not None and not 1 <= args.jobs <= MAX_JOBS:
        parser.error("--jobs must be between 1 and %d" % MAX_JOBS)
    try:
        if args.find is not None:
            return find(args.find, args.paths[0])
        return index(args.paths[0], args.paths[1], args.jobs, args.pure)
    except Failure as err:
        sys.stderr.write("%s: %s\n" % (PROG, err))
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted\n" % PROG)
        return 130
    except (IOError, OSError) as err:
        if err.errno != errno.EPIPE:
            raise
        # Standard output's reader left (head, a pager): stop quietly, and
        # keep the interpreter's last flush from failing again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    status = main()
    # The interpreter's teardown frees its objects one by one, a tenth of a
    # run over a small mailbox; once the two streams are flushed nothing of
    # the run is left in the process (the image is committed or gone).
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)
