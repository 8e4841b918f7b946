"""The indexer's text rules, native and pure, against Python's own.

Words and lower case must be Python 3.13's on every Python 3: the native
tables (through the text_probe helper) and mailindex.words are held against
3.13's str.lower(), str.isalnum() and re over every code point when 3.13
runs this, and against each other on every Python 3.  The native charsets
must give what each interpreter's codecs give for the names they claim.
"""
import codecs
import encodings
import encodings.aliases
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import unittest

PY3 = sys.version_info[0] >= 3
ROOT = os.environ.get("PROJECT_ROOT") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      os.pardir, os.pardir)
PROBE = os.environ.get("TEXT_PROBE")
GENERATOR = os.path.join(ROOT, "tools", "make_text_tables.py")
GENERATED = ("indexer/unicode_tables.inc", "indexer/charset_tables.inc",
             "python/mailindex/_unicode_tables.py")
MAX_CODE_POINT = 0x10FFFF
CHUNK = 0x10000
END_OF_WORD = 0xFFFFFFFF

if PY3:
    import unicodedata
    IS_313_UNICODE = unicodedata.unidata_version == "15.1.0"
    unichr = chr
else:
    IS_313_UNICODE = False

if PY3:
    # The built package when the build made one, else the sources (a
    # namespace package then); placed last so it never shadows the build.
    sys.path.append(os.path.join(ROOT, "python"))
    from mailindex import words  # noqa: E402
else:
    words = None

needs_probe = unittest.skipUnless(PROBE and os.path.exists(PROBE), "no text_probe (TEXT_PROBE unset)")
needs_313 = unittest.skipUnless(IS_313_UNICODE, "needs Python 3.13's Unicode 15.1.0")
python3_only = unittest.skipUnless(PY3, "Python 2.7 keeps its own Unicode 5.2 rules")


class Probe(object):
    """The native rules through one text_probe process."""

    def __init__(self):
        self.process = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def close(self):
        self.process.stdin.close()
        self.process.stdout.close()
        self.process.wait()

    def ask(self, mode, payload):
        self.process.stdin.write(mode + struct.pack("<I", len(payload)) + payload)
        self.process.stdin.flush()
        size = struct.unpack("<I", self.read(4))[0]
        return self.read(size)

    def read(self, n):
        data = b""
        while len(data) < n:
            more = self.process.stdout.read(n - len(data))
            if not more:
                raise AssertionError("text_probe ended early")
            data += more
        return data

    def lower(self, text):
        return self.ask(b"L", units(text)).decode("utf-32-le", "surrogatepass")

    def words(self, text):
        found = []
        word = []
        for unit in unpack(self.ask(b"W", units(text))):
            if unit == END_OF_WORD:
                found.append("".join(map(unichr, word)))
                word = []
            else:
                word.append(unit)
        return found

    def properties(self, first, end):
        """(is word, lower case, is cased, is case-ignorable) of each code
        point in [first, end)."""
        values = unpack(self.ask(b"P", struct.pack("<%dI" % (end - first), *range(first, end))))
        out = []
        for i in range(0, len(values), 4):
            flags = values[i]
            lower = "".join(map(unichr, values[i + 1:i + 1 + (flags >> 4)]))
            out.append((bool(flags & 1), lower, bool(flags & 2), bool(flags & 4)))
        return out

    def decode(self, charset, data):
        """(Python's codec name or None, decoded text)."""
        answer = self.ask(b"C", charset + b"\0" + data)
        name, _, text = answer.partition(b"\0")
        return (name.decode("ascii") or None), text.decode("utf-32-le")

    def plain(self, data):
        return self.ask(b"N", data).decode("utf-32-le")


def units(text):
    return text.encode("utf-32-le", "surrogatepass")


def unpack(data):
    return struct.unpack("<%dI" % (len(data) // 4), data)


def python_lower_words(text):
    return re.findall(r"\w+", text.lower())


def sigma_contexts(first, end):
    """For each code point c, texts whose sigma's form depends on whether c
    is cased or case-ignorable, one a line (a line feed is neither, so each
    line lowers as it would alone)."""
    lines = []
    for c in range(first, end):
        ch = unichr(c)
        lines.extend(("A" + ch + "\u03a3", ch + "\u03a3", "A\u03a3" + ch, "A\u03a3" + ch + "A"))
    return "\n".join(lines)


def random_texts(seed, count):
    """Texts mixing ASCII, Greek capitals (sigma), marks, apostrophes,
    dotted capital I, characters past U+FFFF, lone surrogates and random
    code points."""
    rng = random.Random(seed)
    pool = ("aZ_9 .,'-\u03a3\u03c3\u0391\u0301\u0345\u00b7\u0130\u0131\u1e9e\u00df\u2126\u00c5"
            "\u01c5\u1f88\u0587\ufb00\U00010400\U0001d400\U0001f600\ud800\u200d\u00ad")
    texts = []
    for _ in range(count):
        chars = []
        for _ in range(rng.randint(0, 24)):
            if rng.random() < 0.2:
                chars.append(unichr(rng.randint(0, MAX_CODE_POINT)))
            else:
                chars.append(rng.choice(pool))
        texts.append("".join(chars))
    return texts


def mismatches(pairs):
    """The first few (what, native, expected) rows that differ."""
    out = []
    for what, got, expected in pairs:
        if got != expected:
            out.append((what, got, expected))
            if len(out) == 10:
                break
    return out


class ProbeCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.probe = Probe()

    @classmethod
    def tearDownClass(cls):
        cls.probe.close()


@python3_only
@needs_probe
@needs_313
class NativeAgainstPython313(ProbeCase):
    def test_every_code_point_is_word_and_lower_case(self):
        for first in range(0, MAX_CODE_POINT + 1, CHUNK):
            native = self.probe.properties(first, first + CHUNK)
            expected = []
            for c in range(first, first + CHUNK):
                ch = unichr(c)
                expected.append((ch.isalnum() or ch == "_", ch.lower()))
            self.assertEqual(mismatches(("U+%04X" % (first + i), native[i][:2], expected[i])
                                        for i in range(CHUNK)), [])

    def test_final_sigma_next_to_every_code_point(self):
        for first in range(0, MAX_CODE_POINT + 1, CHUNK):
            text = sigma_contexts(first, first + CHUNK)
            native = self.probe.lower(text).split("\n")
            expected = text.lower().split("\n")
            self.assertEqual(mismatches((repr(line), got, want) for line, got, want
                                        in zip(text.split("\n"), native, expected)), [])

    def test_words_of_random_text(self):
        texts = random_texts(822, 20000)
        self.assertEqual(mismatches((repr(t), self.probe.words(t), python_lower_words(t))
                                    for t in texts), [])


@python3_only
@needs_313
class PureAgainstPython313(unittest.TestCase):
    def test_lower_words_of_random_text(self):
        texts = random_texts(823, 20000)
        self.assertEqual(mismatches((repr(t), words.table_lower_words(t), python_lower_words(t))
                                    for t in texts), [])

    def test_final_sigma_next_to_every_code_point(self):
        for first in range(0, MAX_CODE_POINT + 1, CHUNK):
            text = sigma_contexts(first, first + CHUNK)
            self.assertEqual(words.table_lower(text), text.lower(), "U+%04X up" % first)

    def test_every_code_point_alone(self):
        text = "".join(map(unichr, range(MAX_CODE_POINT + 1)))
        self.assertEqual(words.table_lower(text), text.lower())
        spaced = " ".join(map(unichr, range(MAX_CODE_POINT + 1)))
        self.assertEqual(words.table_lower_words(spaced), python_lower_words(spaced))

    def test_tables_are_what_the_generator_writes(self):
        out = tempfile.mkdtemp()
        try:
            for folder in ("indexer", os.path.join("python", "mailindex")):
                os.makedirs(os.path.join(out, folder))
            subprocess.check_call([sys.executable, GENERATOR, out], stdout=subprocess.DEVNULL)
            for name in GENERATED:
                with open(os.path.join(out, name), "rb") as f:
                    fresh = f.read()
                with open(os.path.join(ROOT, name), "rb") as f:
                    self.assertEqual(f.read(), fresh, "%s is not what the generator writes" % name)
        finally:
            for folder, _, files in os.walk(out, topdown=False):
                for name in files:
                    os.unlink(os.path.join(folder, name))
                os.rmdir(folder)


@python3_only
@needs_probe
class PureAgainstNative(ProbeCase):
    """The same 3.13 rules on every Python 3."""

    def test_every_code_point_alone(self):
        # The final-sigma code itself is held against 3.13 above; here its
        # classes are held against the native flags.
        tables = words._tables
        word = re.compile(tables.WORD_CLASS).match
        word_bmp = re.compile(tables.WORD_BMP_CLASS).match
        cased = re.compile(tables.CASED_CLASS).match
        ignorable = re.compile(tables.CASE_IGNORABLE_CLASS).match
        for first in range(0, MAX_CODE_POINT + 1, CHUNK):
            native = self.probe.properties(first, first + CHUNK)
            pure = []
            for c in range(first, first + CHUNK):
                ch = unichr(c)
                is_word = bool(word(ch))
                if c <= 0xFFFF and bool(word_bmp(ch)) != is_word:
                    is_word = "the two classes differ"
                pure.append((is_word, words.table_lower(ch), bool(cased(ch)), bool(ignorable(ch))))
            self.assertEqual(mismatches(("U+%04X" % (first + i), native[i], pure[i])
                                        for i in range(CHUNK)), [])

    def test_words_of_random_text(self):
        texts = random_texts(824, 20000)
        # What the indexer calls: on 3.13, the interpreter's own rules.
        self.assertEqual(mismatches((repr(t), self.probe.words(t), words.lower_words(t))
                                    for t in texts), [])


def text_codec(charset):
    """Python's codec for an encoded word's charset, as the indexer asks."""
    name = charset.split("*", 1)[0]
    try:
        info = codecs.lookup(name)
    except (LookupError, ValueError, TypeError):
        return None
    return info.name if getattr(info, "_is_text_encoding", True) else None


def codec_names():
    """Every alias and every module of the encodings package."""
    folder = os.path.dirname(encodings.__file__)
    modules = [name[:-3] for name in os.listdir(folder) if name.endswith(".py")]
    return sorted(set(encodings.aliases.aliases) | set(modules))


def spellings(name, rng):
    """name as senders write it: other case, other punctuation, a language."""
    out = [name, name.upper(), name.replace("_", "-"), name.replace("_", " "), " %s--" % name,
           name + "*en", name.replace("_", ".")]
    for _ in range(3):
        chars = list(name)
        at = rng.randint(0, len(chars))
        chars.insert(at, rng.choice("-_ .:/+"))
        out.append("".join(chars))
    return out


@python3_only
@needs_probe
class CharsetsAgainstPython(ProbeCase):
    def test_every_byte_of_every_name_python_knows(self):
        rng = random.Random(822)
        every_byte = bytes(range(256))
        bad = []
        for name in codec_names():
            for spelt in spellings(name, rng):
                native, text = self.probe.decode(spelt.encode("ascii"), every_byte)
                if native is None:
                    continue
                expected = text_codec(spelt)
                if native != expected:
                    bad.append((spelt, native, expected))
                elif text != every_byte.decode(expected, "replace"):
                    bad.append((spelt, "decodes otherwise", expected))
        self.assertEqual(bad[:10], [])

    @needs_313
    def test_every_name_of_a_native_codec_is_native(self):
        # But those that older interpreters resolve otherwise.
        import make_text_tables
        rng = random.Random(823)
        missed = []
        for name in codec_names():
            for spelt in spellings(name, rng):
                expected = text_codec(spelt)
                if expected is None or self.probe.decode(expected.encode("ascii"), b"")[0] is None:
                    continue
                normalised = encodings.normalize_encoding(spelt.split("*")[0].lower())
                if normalised.replace(".", "_") in make_text_tables.LEFT_TO_INTERPRETER:
                    continue
                if self.probe.decode(spelt.encode("ascii"), b"")[0] != expected:
                    missed.append((spelt, expected))
        self.assertEqual(missed[:10], [])

    def test_random_names(self):
        rng = random.Random(824)
        alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-_. :*" + "latin" * 4 + "utf8" * 6 + "iso" * 4
        bad = []
        for _ in range(20000):
            spelt = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))
            native = self.probe.decode(spelt.encode("ascii"), b"")[0]
            if native is not None and native != text_codec(spelt):
                bad.append((spelt, native, text_codec(spelt)))
        self.assertEqual(bad[:10], [])

    def test_non_ascii_names_are_left_to_python(self):
        for name in ("utf-8\u00e9", "\u0130so-8859-1", "latin\u00b9"):
            self.assertIsNone(self.probe.decode(name.encode("utf-8"), b"")[0], name)
        self.assertIsNone(self.probe.decode(b"utf-8\xff", b"")[0])

    def test_utf8_every_sequence_of_up_to_two_bytes_and_cut_sequences(self):
        cases = [bytes([a, b]) for a in range(256) for b in range(256)]
        for lead in (0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5):
            for second in range(0x70, 0xD0):
                for third in (0x30, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0):
                    cases.append(bytes([lead, second, third]))
                    cases.append(bytes([lead, second, third, 0x80]))
                    cases.append(bytes([lead, second, 0x80, third]))
        # A line feed ends every invalid subpart, so the joined cases decode
        # as each would alone.
        self.assert_utf8(b"\n".join(cases))

    def test_utf8_random_bytes(self):
        rng = random.Random(825)
        pieces = [b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xed\xa0\x80", b"\xc0\xaf",
                  b"\xe0\x80", b"\xf4\x90", b"\x80", b"\xbf", b"\xff", b"a", b" ", b"\0"]
        for _ in range(200):
            data = b"".join(rng.choice(pieces) if rng.random() < 0.7 else bytes([rng.randint(0, 255)])
                            for _ in range(rng.randint(0, 40)))
            self.assert_utf8(data)
            for cut in range(len(data) - 3, len(data)):
                self.assert_utf8(data[:max(cut, 0)])

    def assert_utf8(self, data):
        native, text = self.probe.decode(b"utf-8", data)
        self.assertEqual(native, "utf-8")
        expected = data.decode("utf-8", "replace")
        if text != expected:
            self.fail("%r: native %r, Python %r" % (data[:60], text[:60], expected[:60]))

    def test_plain_text_is_utf8_else_latin1(self):
        rng = random.Random(826)
        cases = [bytes([b]) for b in range(256)]
        cases += [b"caf\xc3\xa9", b"caf\xe9", b"\xed\xa0\x80", b"\xf0\x9f\x98", b"\xf4\x90\x80\x80",
                  b"\xef\xbb\xbfx", b""]
        for _ in range(500):
            cases.append(bytes(rng.choice((0x41, 0xC3, 0xA9, 0x80, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0xFF))
                               for _ in range(rng.randint(1, 12))))
        for data in cases:
            try:
                expected = data.decode("utf-8")
            except UnicodeDecodeError:
                expected = data.decode("latin-1")
            self.assertEqual(self.probe.plain(data), expected, repr(data))


if __name__ == "__main__":
    unittest.main()
