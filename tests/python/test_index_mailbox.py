# -*- coding: utf-8 -*-
"""The mailbox indexer and its sample generator, run as their users run them."""
from __future__ import unicode_literals

import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

import pravik_image

ROOT = os.environ.get("PROJECT_ROOT") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      os.pardir, os.pardir)
INDEXER = os.path.join(ROOT, "examples", "index_mailbox.py")
GENERATOR = os.path.join(ROOT, "examples", "make_mailbox.py")
SAMPLE = os.path.join(ROOT, "examples", "sample.mbox")

# Three messages.  1 (LF): UTF-8 encoded words, Q and B, one split inside a
# word; a raw UTF-8 Subject word with a letter beyond U+FFFF (indexed as its
# UTF-16 pair, the form the image holds on every interpreter) and an emoji
# (not a word); an ISO-8859-1 name; a quoted
# name with a comma and escaped quotes; a comment.  2 (CRLF): folded Subject
# and To, a lower-case "cc", Reply-To, an unknown charset, a body line that
# would be a separator if it were not quoted.  3 (LF): words after an encoded
# word, an address without a domain.
MESSAGES = [
    b"From alice@example.com Thu Jan  1 00:00:00 2015\n"
    b"Received: from mx.example.net (mx.example.net [192.0.2.1])\n"
    b"\tby mail.example.org; Thu, 1 Jan 2015 00:00:00 +0000\n"
    b"From: =?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <Joerg@Example.DE>\n"
    b"To: \"Smith, Alice \\\"Al\\\"\" <alice@example.com>,\n"
    b" =?ISO-8859-1?B?U/hyZW4gxWJlcmc=?= <soren@example.org>\n"
    b"Cc: bob@example.org (Bob Jones)\n"
    b"Subject: =?UTF-8?Q?Gr=C3=BC?= =?UTF-8?B?w59lIGF1cw==?= \xf0\xa0\xae\xb7\xe9\x87\x8e\xe5\xae\xb6 \xf0\x9f\x8e\x89\n"
    b"\n"
    b"Hello.\n"
    b"\n",
    b"From bob@example.org Thu Jan  1 01:00:00 2015\r\n"
    b"From: Bob <bob@example.org>\r\n"
    b"To: alice@example.com,\r\n"
    b"\tcarol@example.net\r\n"
    b"cc: Dave <dave@example.net>\r\n"
    b"Reply-To: lists@example.org\r\n"
    b"Subject: Quarterly\r\n"
    b"  budget =?x-unknown?Q?caf=E9?=\r\n"
    b"\r\n"
    b">From the archive: nothing.\r\n"
    b"\r\n",
    b"From carol@example.net Thu Jan  1 02:00:00 2015\n"
    b"From: Carol <carol@example.net>\n"
    b"To: Eve <eve@example.com>, postmaster\n"
    b"Subject: Re: =?ISO-8859-1?Q?Caf=E9?= budget\n"
    b"\n"
    b"Bye.\n"
    b"\n",
]
MAILBOX = b"".join(MESSAGES)

# U+20BB7 as the image reader gives it back: one character on Python 3, the
# two units of its UTF-16 pair on 2.7 (whose pravik takes 16-bit units only).
U20BB7 = "\U00020bb7" if sys.version_info[0] >= 3 else "\ud842\udfb7"

# Every token of MAILBOX with its message numbers.  Comments are not
# addresses ("jones" is absent).
EXPECTED = {
    "jörg": [1], "müller": [1], "joerg": [1], "example.de": [1],
    "smith": [1], "alice": [1, 2], "al": [1], "example.com": [1, 2, 3],
    "søren": [1], "åberg": [1], "soren": [1], "example.org": [1, 2],
    "bob": [1, 2], "grüße": [1], "aus": [1], U20BB7 + "野家": [1],
    "quarterly": [2], "budget": [2, 3], "café": [2, 3],
    "carol": [2, 3], "example.net": [2, 3], "dave": [2], "lists": [2],
    "re": [3], "eve": [3], "postmaster": [3],
}


def run(*args, **options):
    process = subprocess.Popen([sys.executable] + list(args), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=os.environ.copy(), **options)
    out, err = process.communicate()
    return process.returncode, out.decode("utf-8"), err.decode("utf-8")


def summary(out):
    """The indexer's "name: number" lines as a dict of numbers."""
    figures = {}
    for line in out.splitlines():
        name, _, value = line.partition(": ")
        figures[name] = float(value.split()[0])
    return figures


class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="index-mailbox-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def index(self, mailbox, image):
        rc, out, err = run(INDEXER, mailbox, image)
        self.assertEqual((rc, err), (0, ""), out)
        return summary(out)

    def read_image(self, image):
        with open(image, "rb") as f:
            return f.read()

    def assertFailsWithOneLine(self, args, fragment, **options):
        rc, out, err = run(INDEXER, *args, **options)
        self.assertEqual(rc, 1, (args, out, err))
        self.assertEqual(out, "", args)
        self.assertEqual(len(err.splitlines()), 1, (args, err))
        self.assertTrue(err.startswith("index_mailbox.py: ") and fragment in err, (args, err))


class IndexTokens(Workspace):
    def test_tiny_mailbox_gives_the_expected_tokens(self):
        image = self.path("tiny.pravik")
        figures = self.index(self.write("tiny.mbox", MAILBOX), image)
        data = self.read_image(image)
        self.assertEqual(dict(pravik_image.items(data)), EXPECTED)
        layout = pravik_image.check(data)
        self.assertEqual(figures["messages"], 3)
        self.assertEqual(figures["distinct tokens"], len(EXPECTED))
        self.assertEqual(figures["trie nodes"], len(layout.records))
        self.assertEqual(figures["image size"], len(data))

    def test_find_lists_message_numbers(self):
        image = self.path("tiny.pravik")
        self.index(self.write("tiny.mbox", MAILBOX), image)
        # (query, status, standard output): the query is lower-cased like the
        # tokens; absent words exit 1.
        for word, rc_wanted, out_wanted in [
                ("budget", 0, "2 3\n"), ("Grüße", 0, "1\n"), ("EXAMPLE.COM", 0, "1 2 3\n"),
                ("café", 0, "2 3\n"), ("jones", 1, ""), ("nothing", 1, ""),
                ("alice example.org", 0, "1 2\n"), ("budget  Eve", 0, "3\n"),
                ("alice eve", 1, ""), ("bob nothing", 1, ""),
                # word* is every token it starts, -word and -word* leave out.
                ("example.* -bob", 0, "3\n"), ("budget ca*", 0, "2 3\n"), ("*", 0, "1 2 3\n"),
                ("-dave budget", 0, "3\n"), ("e* -example.*", 1, ""), ("al* -ali*", 1, ""),
                ("gr* -aus*", 1, ""), ("-alice", 1, ""), ("AL* -SMITH", 0, "2\n")]:
            rc, out, err = run(INDEXER, ("--find=" + word).encode("utf-8"), image)
            self.assertEqual((rc, out), (rc_wanted, out_wanted), (word, err))
        rc, out, err = run(INDEXER, "--find", "budget meet* -draft -spam*", image)
        self.assertEqual((1, "", "index_mailbox.py: no message holds budget meet* -draft -spam*\n"), (rc, out, err))
        # --find given again: the messages that hold every word.
        for words, rc_wanted, out_wanted in [(["bob", "CAROL"], 0, "2\n"), (["re", "alice"], 1, "")]:
            args = []
            for word in words:
                args += ["--find", word]
            rc, out, err = run(INDEXER, *(args + [image]))
            self.assertEqual((rc, out), (rc_wanted, out_wanted), (words, err))

    def test_blanks_between_encoded_words_are_not_text(self):
        # A character split across two encoded words comes back whole when
        # two blanks or a fold stand between them; other text between words
        # stays a word of its own.  The same on both paths.
        subjects = [b"=?UTF-8?Q?caf=C3?=  =?UTF-8?Q?=A9?=", b"=?UTF-8?Q?d=C3?=\n\t=?UTF-8?B?qWrDoA==?=",
                    b"=?UTF-8?Q?x?= y =?UTF-8?Q?z?=", b"=?UTF-8?Q?un?=  =?ISO-8859-1?Q?deux?="]
        mailbox = self.write("split.mbox", b"".join(ENVELOPE + b"Subject: " + s + b"\n\n" for s in subjects))
        expected = {"café": [1], "déjà": [2], "x": [3], "y": [3], "z": [3], "undeux": [4]}
        for args in ([], ["--pure"]):
            image = self.path("split.pravik")
            rc, out, err = run(*([INDEXER] + args + [mailbox, image]))
            self.assertEqual((rc, err), (0, ""), args)
            self.assertEqual(dict(pravik_image.items(self.read_image(image))), expected, args)

    def test_maildir_numbers_messages_by_file_name(self):
        os.mkdir(self.path("md"))
        for sub in ("cur", "new", "tmp"):
            os.mkdir(self.path("md", sub))
        # Message 2 sits in cur/ between two in new/; tmp/ and dot files are
        # not messages; Maildir files have no "From " separator line.
        names = ["new/1420070401.M1.host", "cur/1420070402.M2.host:2,S", "new/1420070403.M3.host"]
        for name, message in zip(names, MESSAGES):
            self.write(os.path.join("md", name), message.split(b"\n", 1)[1])
        self.write("md/tmp/1420070404.M4.host", MESSAGES[0])
        self.write("md/new/.1420070405.M5.host", MESSAGES[0])
        image = self.path("md.pravik")
        figures = self.index(self.path("md"), image)
        self.assertEqual(figures["messages"], 3)
        self.assertEqual(dict(pravik_image.items(self.read_image(image))), EXPECTED)

    def test_malformed_headers_are_indexed_as_parsed(self):
        long_word = b"x" * 300
        mailbox = (
            b"From a@b Thu Jan  1 00:00:00 2015\n"
            b"Subject: nul\x00byte\n\n"                         # 1: the parsers take C strings
            b"From a@b Thu Jan  1 00:00:00 2015\n"              # 2: no header at all
            b"From a@b Thu Jan  1 00:00:00 2015\n"
            b"Subject: " + long_word + b"\n"                    # 3: a word past the key limit
            b"Bad Name: stops the parser\n"
            b"Subject: unseen\n\n"
            b"From a@b Thu Jan  1 00:00:00 2015\n"
            b"To: =?utf-8?q?=FF=FE?= <@>, \"unterminated\n"      # 4: undecodable, odd addresses
            b"Subject: =?zlib?B?eJzLSM3JyQcABiwCFQ==?=\n\n"
            b"From a@b Thu Jan  1 00:00:00 2015\n"
            b"Subject: lastword")                               # 5: ends without a line end
        image = self.path("bad.pravik")
        figures = self.index(self.write("bad.mbox", mailbox), image)
        self.assertEqual(figures["messages"], 5)
        got = dict(pravik_image.items(self.read_image(image)))
        # The zlib word is not decompressed into "hello" but read as Latin-1
        # text; the bytes UTF-8 cannot decode become U+FFFD, which is no word.
        self.assertEqual(got, {"nul": [1], "byte": [1], "x" * 255: [3], "x": [4],
                               "\xebh\xed\xe9\xe9": [4], "lastword": [5]})


# Mailboxes as real mail leaves them, one small case each: (case, mbox bytes
# or Maildir {file name: bytes}, message count, every token with its messages).
ENVELOPE = b"From a@example.org Thu Jan  1 00:00:00 2015\n"
REAL_MAILBOXES = [
    ("mboxrd body quoting: >From lines are body, not separators",
     ENVELOPE + b"Subject: one\n\n>From the desk\n>>From: x@y\nSubject: body\n\n"
     + ENVELOPE + b"Subject: two\n\nbye\n",
     2, {"one": [1], "two": [2]}),
    ("CRLF line ends throughout",
     b"From a@example.org Thu Jan  1 00:00:00 2015\r\nSubject: crlf\r\n\tfolded\r\n"
     b"To: Ann <ann@x.org>\r\n\r\nbody\r\n\r\n"
     b"From b@example.org Thu Jan  1 00:00:00 2015\r\nSubject: next\r\n\r\n",
     2, {"crlf": [1], "folded": [1], "ann": [1], "x.org": [1], "next": [2]}),
    ("Maildir, CRLF, one file without a blank line or a final line end",
     {"cur/1.M1.h:2,S": b"Subject: first\r\nTo: ann@x.org\r\n\r\nSubject: body\r\n",
      "new/2.M2.h": b"Subject: only headers"},
     2, {"first": [1], "ann": [1], "x.org": [1], "only": [2], "headers": [2]}),
    ("no blank line after the headers: the first line that is no field ends them",
     ENVELOPE + b"Subject: first\nThe body starts at once\nSubject: body\n\n"
     + ENVELOPE + b"Subject: second\n",
     2, {"first": [1], "second": [2]}),
    ("non-UTF-8 bytes in headers are read as Latin-1; UTF-8 where they are",
     ENVELOPE + b"Subject: caf\xe9 cr\xe8me\nFrom: J\xf6rg <j\xf6rg@x.de>\n"
     b"To: Zo\xc3\xab <zoe@x.de>\n\n",
     1, {"café": [1], "crème": [1], "jörg": [1], "x.de": [1], "zoë": [1], "zoe": [1]}),
    ("one character split across two encoded words of one charset",
     ENVELOPE + b"Subject: =?UTF-8?Q?Gr=C3?= =?utf-8?Q?=BC=C3=9Fe?= =?UTF-8?B?8KA=?=\n"
     b"  =?UTF-8?B?rrc=?=\nFrom: =?iso-8859-1?q?J=F6?= =?utf-8?q?=C3=B6rg?= <j@x>\n\n",
     1, {"grüße" + U20BB7: [1], "jöörg": [1], "j": [1], "x": [1]}),
    ("unknown and broken charsets never stop the indexer",
     ENVELOPE + b"Subject: =?no-such-set?Q?caf=E9?= =?idna?Q?=FF?= =?utf-16?B?AA==?=\n"
     b"  =?utf-8*en?Q?tea?=\n\n",
     1, {"caféÿ": [1], "tea": [1]}),
    ("keys are cut to 255 units, never inside a surrogate pair",
     ENVELOPE + b"Subject: " + b"y" * 254 + b"\xf0\xa0\xae\xb7\n\n",
     1, {"y" * 254: [1]}),
    ("a truncated last message keeps what it has",
     ENVELOPE + b"Subject: whole\n\n" + ENVELOPE + b"To: Ann <ann@x.org>,\n  Bo",
     2, {"whole": [1], "ann": [2], "x.org": [2], "bo": [2]}),
    ("in an mbox every From line is a separator, even inside a header",
     ENVELOPE + b"Subject: one\n" + ENVELOPE + b"Subject: two\n\n",
     2, {"one": [1], "two": [2]}),
    # A file whose first line is no envelope line is one message, a saved
    # .eml, whatever follows in it.
    ("one message without an envelope line: later From lines separate nothing",
     b"From: Ann <ann@x.org>\nSubject: saved\n\nbody\n" + ENVELOPE + b"Subject: body\n\n",
     1, {"ann": [1], "x.org": [1], "saved": [1]}),
    ("one message: an envelope line inside its header is skipped",
     b"Subject: fwd\r\n" + ENVELOPE.replace(b"\n", b"\r\n") + b"To: bo@y.org\r\n\r\n",
     1, {"fwd": [1], "bo": [1], "y.org": [1]}),
    ("one message after blank lines",
     b"\n\r\nSubject: late\n\n" + ENVELOPE + b"Subject: body\n\n",
     1, {"late": [1]}),
    ("one message after a UTF-8 byte-order mark",
     b"\xef\xbb\xbfSubject: marked caf\xc3\xa9\n\n",
     1, {"marked": [1], "café": [1]}),
    ("one message after a byte-order mark and a blank line, without a line end",
     b"\xef\xbb\xbf\r\nSubject: bare",
     1, {"bare": [1]}),
    ("Maildir: an envelope line inside a header is skipped",
     {"cur/1.M1.h:2,S": b"Subject: listed\n" + ENVELOPE + b"To: cy@z.org\n\n"},
     1, {"listed": [1], "cy": [1], "z.org": [1]}),
]


class RealWorldMailboxes(Workspace):
    longMessage = True  # the differences as well as the case

    def test_each_case_gives_its_tokens(self):
        for number, (case, mailbox, messages, expected) in enumerate(REAL_MAILBOXES):
            if isinstance(mailbox, dict):
                path = self.path("case-%d" % number)
                for sub in ("cur", "new", "tmp"):
                    os.makedirs(os.path.join(path, sub))
                for name, data in mailbox.items():
                    self.write(os.path.join(path, name), data)
            else:
                path = self.write("case-%d.mbox" % number, mailbox)
            image = path + ".pravik"
            rc, out, err = run(INDEXER, path, image)
            self.assertEqual((rc, err), (0, ""), case)
            self.assertEqual(summary(out)["messages"], messages, case)
            self.assertEqual(dict(pravik_image.items(self.read_image(image))), expected, case)


class NoMessages(Workspace):
    def test_an_empty_image_and_one_line_that_says_so(self):
        os.makedirs(self.path("md", "cur"))
        for mailbox in [self.write("empty.mbox", b""), self.path("md")]:
            image = mailbox + ".pravik"
            rc, out, err = run(INDEXER, mailbox, image)
            self.assertEqual(rc, 0, (mailbox, err))
            self.assertEqual(err, "index_mailbox.py: %s holds no messages; the image is empty\n"
                             % mailbox)
            self.assertEqual(summary(out)["messages"], 0)
            self.assertEqual(pravik_image.items(self.read_image(image)), [])


class ProgressLine(Workspace):
    """The progress line goes to standard error only when that is a terminal
    (every other test runs with a pipe there and sees nothing)."""

    def test_progress_on_a_terminal(self):
        try:
            master, slave = os.openpty()
        except (AttributeError, OSError):
            self.skipTest("no pseudo-terminals here")
        mailbox = self.write("many.mbox", (ENVELOPE + b"Subject: x\n\n") * 300)
        # The Python path draws its first line at message 256; the native
        # core's run is over before its first report (see test_mailindex).
        process = subprocess.Popen([sys.executable, INDEXER, "--pure", mailbox,
                                    self.path("many.pravik")], stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the child has closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        out = process.communicate()[0]
        os.close(master)
        self.assertEqual(process.returncode, 0, shown)
        self.assertEqual(summary(out.decode("utf-8"))["messages"], 300)
        # Count, rate, elapsed and time left, blanked again before the summary.
        line = shown.decode("ascii").split("\r")[1]
        self.assertTrue(re.match(r"256 messages, \d+/s, 0:\d\d elapsed, 0:\d\d left$", line),
                        repr(shown))
        self.assertTrue(shown.endswith(("\r" + " " * len(line) + "\r").encode("ascii")),
                        repr(shown))


class Failures(Workspace):
    def test_missing_or_unfit_input(self):
        os.mkdir(self.path("folder"))
        for args, fragment in [
                ([self.path("absent.mbox"), self.path("out.pravik")], "cannot read"),
                ([self.path("folder"), self.path("out.pravik")], "not a Maildir"),
                (["--find", "x", self.path("absent.pravik")], "cannot read"),
                (["--find", "x", SAMPLE], "is not a pravik image")]:
            self.assertFailsWithOneLine(args, fragment)
        self.assertEqual(os.listdir(self.dir), ["folder"])

    def test_unwritable_output_leaves_nothing_behind(self):
        mailbox = self.write("tiny.mbox", MAILBOX)
        os.mkdir(self.path("taken"))
        for image in [self.path("no", "such", "dir.pravik"), self.path("taken")]:
            self.assertFailsWithOneLine([mailbox, image], "cannot write")
        self.assertEqual(sorted(os.listdir(self.dir)), ["taken", "tiny.mbox"])
        self.assertEqual(os.listdir(self.path("taken")), [])

    def test_a_failed_image_write_leaves_nothing_behind(self):
        # A file size limit fails the write part way (EFBIG, its signal
        # ignored), on the native path and on the Python one.
        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        image = self.path("out.pravik")
        for args in ([], ["--pure"]):
            self.assertFailsWithOneLine(args + [SAMPLE, image], "cannot write %s: " % image,
                                        preexec_fn=small_files)
            self.assertEqual(os.listdir(self.dir), [], args)

    def test_only_a_regular_file_is_replaced(self):
        mailbox = self.write("tiny.mbox", MAILBOX)
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        self.assertFailsWithOneLine([mailbox, fifo], "cannot write %s: not a regular file" % fifo)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertEqual(sorted(os.listdir(self.dir)), ["fifo", "tiny.mbox"])

    def test_failed_run_keeps_the_previous_image(self):
        image = self.path("kept.pravik")
        self.index(self.write("tiny.mbox", MAILBOX), image)
        before = self.read_image(image)
        self.assertFailsWithOneLine([self.path("absent.mbox"), image], "cannot read")
        self.assertEqual(self.read_image(image), before)
        self.assertEqual(sorted(os.listdir(self.dir)), ["kept.pravik", "tiny.mbox"])

    def test_closed_standard_output_is_no_traceback(self):
        # As under `| head`: the reader is gone before the summary is printed.
        process = subprocess.Popen([sys.executable, INDEXER, SAMPLE, self.path("s.pravik")],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.stdout.close()
        err = process.stderr.read().decode("utf-8")
        process.stderr.close()
        self.assertEqual((process.wait(), err), (1, ""))

    def test_bad_command_line_is_status_2(self):
        for args in [[], [SAMPLE], ["--find", "x"], ["--find", "x", "a", "b"], ["a", "b", "c"]]:
            rc, out, err = run(INDEXER, *args)
            self.assertEqual(rc, 2, (args, out, err))
            self.assertNotIn("Traceback", err, args)


class Sample(Workspace):
    def test_sample_is_what_the_generator_makes(self):
        out = subprocess.check_output([sys.executable, GENERATOR])
        with open(SAMPLE, "rb") as f:
            sample = f.read()
        self.assertEqual(out, sample, "examples/sample.mbox differs from make_mailbox.py's output")
        self.assertLess(len(sample), 1 << 19)

    def test_generator_agrees_across_python_versions(self):
        python3 = shutil_which("python3")
        if python3 is None:
            self.skipTest("no python3 on PATH")
        args = [GENERATOR, "--messages", "40", "--seed", "7"]
        self.assertEqual(subprocess.check_output([python3] + args),
                         subprocess.check_output([sys.executable] + args))

    def test_sample_indexes_every_message(self):
        with open(SAMPLE, "rb") as f:
            separators = sum(1 for line in f if line.startswith(b"From "))
        image = self.path("sample.pravik")
        figures = self.index(SAMPLE, image)
        self.assertEqual(figures["messages"], separators)
        layout = pravik_image.check(self.read_image(image))
        self.assertEqual(figures["trie nodes"], len(layout.records))


def shutil_which(name):
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


if __name__ == "__main__":
    unittest.main()
