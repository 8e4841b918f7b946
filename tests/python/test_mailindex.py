# -*- coding: utf-8 -*-
"""mailindex._core, the native indexing core, against the Python path of
examples/index_mailbox.py (the reference), on Python 3."""
from __future__ import unicode_literals

import codecs
import errno
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.environ.get("PROJECT_ROOT") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      os.pardir, os.pardir)
INDEXER = os.path.join(ROOT, "examples", "index_mailbox.py")
SAMPLE = os.path.join(ROOT, "examples", "sample.mbox")

try:
    from mailindex import _core
except ImportError:  # 2.7, or a build without it
    _core = None

# The image of the bundled sample as the Python indexer wrote it before the
# native core existed; every path and every number of jobs must give it.
SAMPLE_SHA1 = "d257bbefad0e90a4c60362ee20ec4d3731bc7f98"
JOBS = (1, 2, 3, 8)
ENVELOPE = b"From someone@example.com Thu Jan  1 00:00:00 2015\n"


def load_indexer():
    """examples/index_mailbox.py as a module of its own."""
    import importlib.util
    found = importlib.util.spec_from_file_location("index_mailbox_reference", INDEXER)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def sha1(data):
    return hashlib.sha1(data).hexdigest()


# A codec only the interpreter knows, slow enough that a run lasts past the
# core's first progress report; a test may hang an action on its calls.
SLOW_SECONDS = 0.05
slow_calls = []
on_slow_call = [None]


def _slow_decode(data, errors="strict"):
    slow_calls.append(data)
    if on_slow_call[0] is not None:
        on_slow_call[0](len(slow_calls))
    time.sleep(SLOW_SECONDS)
    return bytes(data).decode("latin-1"), len(data)


def _find_slow(name):
    if name in ("x_slow_test", "x-slow-test"):
        return codecs.CodecInfo(lambda text, errors="strict": (text.encode("latin-1"), len(text)),
                                _slow_decode, name="x-slow-test")
    return None


codecs.register(_find_slow)


@unittest.skipIf(_core is None, "mailindex._core is built for Python 3 only")
class CoreTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mailindex-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.reference = load_indexer()
        import pravik
        import quillet
        self.pravik, self.quillet = pravik, quillet

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def pure(self, path):
        """The Python path's (image, image size, messages, tokens, distinct
        tokens, nodes)."""
        return self.reference.collect_pure(self.reference.open_mailbox(path), self.pravik,
                                           self.quillet, None)

    def native(self, path, jobs=1, **options):
        if os.path.isdir(path):
            files = self.reference.open_mailbox(path).files
            result = _core.index_files(files, jobs=jobs, **options)
        else:
            result = _core.index_mbox(path, jobs=jobs, **options)
        return (result["image"], result["image_size"], result["messages"], result["tokens"],
                result["distinct_tokens"], result["trie_nodes"])

    def assertSameAsPure(self, path, jobs=JOBS, what=None):
        expected = self.pure(path)
        for n in jobs:
            self.assertEqual(self.native(path, n), expected, (what or path, n))
        return expected


class Proof(CoreTest):
    def test_sample_on_every_path(self):
        image = self.assertSameAsPure(SAMPLE)[0]
        self.assertEqual(sha1(image), SAMPLE_SHA1)

    def test_maildir_and_mbox_forms_of_the_same_mail(self):
        with open(SAMPLE, "rb") as f:
            messages = f.read().split(b"\nFrom ")
        folder = self.path("Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(folder, sub))
        for i, message in enumerate(messages):
            body = message.split(b"\n", 1)[1]  # without its envelope line
            # Names sort in mailbox order; some arrived in new/.
            sub = "new" if i % 7 == 3 else "cur"
            with open(os.path.join(folder, sub, "%010d.M1P1.host:2,S" % i), "wb") as f:
                f.write(body if body.endswith(b"\n") else body + b"\n")
        image = self.assertSameAsPure(folder)[0]
        self.assertEqual(sha1(image), SAMPLE_SHA1)


class Mailboxes(CoreTest):
    # (name, mailbox): each indexed natively at every jobs count and on
    # the Python path, the images compared.
    BAD_INPUT = [
        ("empty file", b""),
        ("truncated last message", ENVELOPE + b"Subject: one\n\n" + ENVELOPE + b"Subject: tw"),
        ("envelope line only", ENVELOPE.rstrip(b"\n")),
        ("binary junk", bytes(bytearray(random.Random(822).getrandbits(8) for _ in range(20000)))),
        ("junk after envelopes", (ENVELOPE + b"Subject: \xff\xfe\x80 ok\n\n\x00\x01From x\n") * 50),
        ("zero bytes", ENVELOPE + b"Subject: a\x00b c\nTo: \x00<x@y>\n\n" + ENVELOPE + b"\x00\n\n"),
        ("CR-only line ends", b"From a\rSubject: cr only\r\rbody\rFrom b\rSubject: two\r\r"),
        ("CRLF", (b"From a\r\nSubject: crlf\r\n words\r\n\r\nbody\r\n") * 3),
        ("saved message with a BOM", codecs.BOM_UTF8 + b"\n\nSubject: saved\nFrom: A <a@b>\n\n"),
        ("no envelope, later From lines", b"Subject: first\nFrom x y\nTo: t@u\n\nFrom z\nSubject: no\n\n"),
        ("header without an empty line", ENVELOPE + b"Subject: a\n" + ENVELOPE + b"Subject: b"),
        ("quoted separator", ENVELOPE + b"Subject: q\n\n>From me\nFrom\n" + ENVELOPE + b"Subject: r\n\n"),
        ("header lines that start as an envelope or an empty line would",
         (ENVELOPE + b"Subject: s\nFrom: F <f@g>\nF\nFro\nFrom\n\rX\n\r\r\nTo: t@u\rFrom x\r\n\r\nbody\n") * 40),
    ]

    def test_bad_input_gives_the_python_paths_image(self):
        for name, data in self.BAD_INPUT:
            self.assertSameAsPure(self.write("bad.mbox", data), what=name)

    def test_a_100_mb_header_line(self):
        line = b"Subject: " + b"word " * (20 * 1024 * 1024) + b"\n"
        path = self.write("long.mbox", ENVELOPE + line + b"\n" + ENVELOPE + b"Subject: after\n\n")
        del line
        self.assertSameAsPure(path, jobs=(1, 3))

    def test_random_mailboxes(self):
        rng = random.Random(822)
        words = ["re", "budget", "caf\u00e9", "\u00fcber", "\u03a3\u039f\u03a3", "\U00020bb7x", "a_b", "x" * 300]
        charsets = ["utf-8", "UTF-8", "iso-8859-1", "us-ascii", "koi8-r", "x-unknown", "windows-1252",
                    "utf-8*en", "base64", "iso-8859-15"]

        def encoded_word(text):
            charset = rng.choice(charsets)
            try:
                data = text.encode(charset.split("*")[0] if charset != "base64" else "utf-8")
            except (LookupError, UnicodeError):
                data = text.encode("utf-8")
            if rng.random() < 0.5:
                cut = rng.randint(0, len(data))  # a character split across two words
                parts = [data[:cut], data[cut:]]
            else:
                parts = [data]
            out = []
            for part in parts:
                if rng.random() < 0.5:
                    body = codecs.encode(part, "base64").replace(b"\n", b"")
                    out.append(b"=?" + charset.encode() + b"?B?" + body + b"?=")
                else:
                    body = b"".join(b"=%02X" % c if c > 127 or c in b"=?_ " else bytes([c]) for c in part)
                    out.append(b"=?" + charset.encode() + b"?q?" + body + b"?=")
            return rng.choice([b" ", b"  ", b"\n ", b"", b"\t"]).join(out)

        def text():
            pieces = []
            for _ in range(rng.randint(0, 5)):
                word = rng.choice(words)
                pieces.append(encoded_word(word) if rng.random() < 0.4 else word.encode("utf-8"))
            if rng.random() < 0.2:
                pieces.append(bytes(bytearray(rng.getrandbits(8) for _ in range(rng.randint(1, 8)))))
            return rng.choice([b" ", b"  ", b"\n\t"]).join(pieces)

        def message():
            lines = []
            for _ in range(rng.randint(0, 6)):
                field = rng.choice([b"Subject", b"From", b"To", b"cc", b"Reply-To", b"X-Other", b"Date"])
                if field in (b"Subject", b"X-Other", b"Date"):
                    value = text()
                else:
                    value = b", ".join(text() + b" <" + rng.choice([b"a", b"B.c", b"\xc3\xa9"]) + b"@"
                                       + rng.choice([b"Example.ORG", b"", b"x"]) + b">"
                                       for _ in range(rng.randint(1, 3)))
                lines.append(field + b": " + value + b"\n")
            if rng.random() < 0.1:
                lines.append(b"From inside the header\n")
            eol = b"\r\n" if rng.random() < 0.2 else b"\n"
            return (b"".join(lines) + b"\nbody\n").replace(b"\n", eol)

        for round_ in range(8):
            mailbox = b"".join(ENVELOPE + message() for _ in range(rng.randint(1, 80)))
            self.assertSameAsPure(self.write("random.mbox", mailbox), what="round %d" % round_)


    def test_many_parts_a_thread(self):
        # Small read blocks cut the sample into up to sixteen parts a thread,
        # most cuts inside a message; the image and the rows stay the same.
        whole = _core.index_mbox(SAMPLE, jobs=1, rows=True)
        self.assertEqual(sha1(whole["image"]), SAMPLE_SHA1)
        for n in JOBS:
            for block in (97, 4096):
                result = _core.index_mbox(SAMPLE, jobs=n, rows=True, _block=block)
                for key in ("image", "rows", "messages", "tokens", "distinct_tokens", "trie_nodes"):
                    self.assertEqual(result[key], whole[key], (n, block, key))


class Interface(CoreTest):
    def test_rows_and_envelope_offsets(self):
        with open(SAMPLE, "rb") as f:
            data = f.read()
        starts = [0] + [i + 1 for i in range(len(data)) if data.startswith(b"\nFrom ", i)]
        self.assertEqual(_core.envelope_offsets(SAMPLE), starts)
        self.assertEqual(_core.envelope_offsets(SAMPLE, starts[3], starts[6]), starts[3:6])
        rows = {n: _core.index_mbox(SAMPLE, jobs=n, rows=True)["rows"] for n in (1, 3)}
        self.assertEqual(rows[1], rows[3])
        self.assertEqual([(r[0], r[1]) for r in rows[1]],
                         list(zip(starts, [b - a for a, b in zip(starts, starts[1:] + [len(data)])])))
        block = data[starts[1]:starts[2]]
        fields = self.quillet.parse_header(block, lowercase_keys=True)
        decoded = self.reference.decoded
        self.assertEqual(rows[1][1][2:], (
            fields[b"message-id"][0].decode("utf-8"), fields[b"date"][0].decode("utf-8"),
            decoded(fields[b"from"][0], self.quillet), decoded(fields[b"subject"][0], self.quillet)))

    def test_a_range_with_its_first_number_is_that_part_of_the_whole(self):
        starts = _core.envelope_offsets(SAMPLE)
        whole = _core.index_mbox(SAMPLE, rows=True)
        part = _core.index_mbox(SAMPLE, starts[100], starts[150], first_number=101, jobs=2, rows=True)
        self.assertEqual(part["messages"], 50)
        self.assertEqual(part["rows"], whole["rows"][100:150])
        import pravik
        numbers = pravik.Image(part["image"]).find("re") or []
        self.assertTrue(numbers and all(101 <= n <= 150 for n in numbers), numbers)
        self.assertEqual(numbers, [n for n in pravik.Image(whole["image"]).find("re") if 101 <= n <= 150])

    def test_vanished_files_are_skipped_and_named(self):
        names = [self.write("m%d" % i, b"Subject: message %d\n\n" % i) for i in range(4)]
        os.unlink(names[1])
        result = _core.index_files(names, jobs=2)
        self.assertEqual((result["messages"], result["vanished"]), (3, [names[1]]))
        import pravik
        self.assertEqual(pravik.Image(result["image"]).find("3"), [3])

    def test_more_messages_than_32_bit_values_can_number(self):
        path = self.write("three.mbox", (ENVELOPE + b"Subject: x\n\n") * 3)
        last = _core.MAX_MESSAGES - 2
        result = _core.index_mbox(path, first_number=last, jobs=3)
        self.assertEqual(result["messages"], 3)
        for first in (last + 1, _core.MAX_MESSAGES):
            with self.assertRaises(_core.Error) as caught:
                _core.index_mbox(path, first_number=first, jobs=3)
            self.assertIn("holds more messages than 32-bit values can number", str(caught.exception))
        # The Python path's own cap, lowered.
        self.reference.MAX_MESSAGES = 2
        with self.assertRaises(self.reference.Failure) as caught:
            self.pure(path)
        self.assertIn("holds more messages than 32-bit values can number", str(caught.exception))

    def test_the_image_written_to_a_file(self):
        whole = _core.index_mbox(SAMPLE, jobs=2)
        self.assertEqual(whole["image_size"], len(whole["image"]))
        path = self.path("out.pravik")
        for target in ("descriptor", "file"):
            with open(path, "wb") as f:
                f.write(b"head")
                f.flush()  # written at the descriptor's position, after this
                result = _core.index_mbox(SAMPLE, jobs=2, write_to=f.fileno() if target == "descriptor" else f)
            self.assertEqual((result["image"], result["image_size"]), (None, len(whole["image"])), target)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"head" + whole["image"], target)
        names = [self.write("m%d" % i, b"Subject: message %d\n\n" % i) for i in range(3)]
        with open(path, "wb") as f:
            self.assertIsNone(_core.index_files(names, write_to=f)["image"])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), _core.index_files(names)["image"])
        # Nothing packed, nothing written.
        with open(path, "wb") as f:
            result = _core.index_mbox(SAMPLE, pack=False, write_to=f)
        self.assertEqual((result["image"], result["image_size"], os.path.getsize(path)), (None, 0, 0))
        # A descriptor open for reading fails the write: OSError, naming no file.
        with open(path, "rb") as f:
            with self.assertRaises(OSError) as caught:
                _core.index_mbox(SAMPLE, write_to=f)
        self.assertEqual((caught.exception.errno, caught.exception.filename), (errno.EBADF, None))
        for bad, error in ((-1, ValueError), ("out", TypeError)):
            self.assertRaises(error, _core.index_mbox, SAMPLE, write_to=bad)

    def test_only_regular_files_are_read(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)  # no writer: an open that waited for one would hang

        def writer():  # so a regression fails the test instead of hanging it
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass  # no reader waits: nothing to release
        for call in (_core.index_mbox, _core.envelope_offsets):
            release = threading.Timer(5, writer)
            release.start()
            try:
                with self.assertRaises(_core.Error) as caught:
                    call(fifo)
            finally:
                release.cancel()
            self.assertIn("is not a regular file", str(caught.exception))

    def test_offsets_past_4_gib(self):
        path = self.path("sparse.mbox")
        base = (1 << 32) + 12345
        mail = (b"\n" + ENVELOPE + b"Subject: far away\n\n") * 3
        with open(path, "wb") as f:
            f.seek(base - 1)
            f.write(mail)
        starts = _core.envelope_offsets(path, base - 100)
        self.assertEqual(starts, [base + i * (len(mail) // 3) for i in range(3)])
        rows = _core.index_mbox(path, starts[0], rows=True, jobs=2)["rows"]
        self.assertEqual([r[0] for r in rows], starts)

    def test_the_one_image_cap_names_its_key(self):
        # "re" in 70,000 messages, 40 tokens continue it: its node is wide
        # and holds at most 65,535 values.
        tail = [b"re%c" % c for c in b"0123456789abcdefghijklmnopqrstuvwxyz!#$%"[:40]]
        msgs = [b"Subject: re " + tail[i % 40] + b"\n\n" if i < 40 else b"Subject: Re: x\n\n"
                for i in range(70000)]
        path = self.write("re.mbox", b"".join(ENVELOPE + m for m in msgs))
        with self.assertRaises(_core.ValueLimitError) as caught:
            _core.index_mbox(path, jobs=3)
        self.assertEqual((caught.exception.key, caught.exception.count), ("re", 70000))
        for args in ([], ["--pure"]):
            process = subprocess.Popen([sys.executable, INDEXER] + args + [path, self.path("re.img")],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = process.communicate()
            self.assertEqual((process.returncode, out), (1, b""), args)
            self.assertEqual(err.decode().splitlines(), [
                "index_mailbox.py: the token 're' is in 70000 messages, more than one image holds "
                "for a token with 32 or more continuations (65535); a sharded index holds any "
                "number (python3 -m mailindex build INDEX MAILBOX)"], args)
            self.assertEqual(os.listdir(self.dir), ["re.mbox"])


class Stubs(CoreTest):
    def test_the_stubs_name_every_export(self):
        import ast
        with open(os.path.join(ROOT, "python", "mailindex", "_core.pyi")) as f:
            tree = ast.parse(f.read())
        named = set()
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                named.add(node.name)
            elif isinstance(node, ast.AnnAssign):
                named.add(node.target.id)
            elif isinstance(node, ast.Assign):
                named.update(t.id for t in node.targets)
        exported = set(n for n in dir(_core) if not n.startswith("_"))
        helpers = set(["Progress", "Descriptor", "Row", "IndexResult"])  # the stubs' own type names
        self.assertEqual(set(n for n in named - helpers if not n.startswith("_")), exported)
        import mailindex
        import types
        names = set(n for n in dir(mailindex) if not n.startswith("_")
                    and not isinstance(getattr(mailindex, n), types.ModuleType))
        self.assertEqual(names - exported, set())


class Running(CoreTest):
    def slow_mailbox(self, count):
        return self.write("slow.mbox", (ENVELOPE + b"Subject: =?x-slow-test?q?slow?=\n\n") * count)

    def test_progress_reports_and_an_interrupt_stops_the_run(self):
        del slow_calls[:]
        path = self.slow_mailbox(40)
        reports = []
        result = _core.index_mbox(path, jobs=2, progress=lambda m, b: reports.append((m, b)))
        self.assertEqual(result["messages"], 40)
        self.assertTrue(reports, "no progress report in a run of 2 seconds")
        self.assertEqual(reports, sorted(reports))
        self.assertTrue(all(0 <= m <= 40 and 0 <= b <= os.path.getsize(path) for m, b in reports))
        # SIGINT arrives while the workers run; the call raises at the next report.
        on_slow_call[0] = lambda n: n == 3 and os.kill(os.getpid(), signal.SIGINT)
        self.addCleanup(on_slow_call.__setitem__, 0, None)
        del slow_calls[:]
        with self.assertRaises(KeyboardInterrupt):
            _core.index_mbox(path, jobs=2)
        self.assertLess(len(slow_calls), 40)
        on_slow_call[0] = None
        self.assertEqual(_core.index_mbox(path)["image"], result["image"])

    @unittest.skipUnless(hasattr(os, "fork"), "no fork here")
    def test_a_child_forked_while_a_store_is_given_back_runs(self):
        # A big store is freed on a thread of its own and the next run waits
        # for it; a child forked meanwhile has no such thread to wait for.
        msgs = b"".join(ENVELOPE + b"Subject: a%d b%d c%d\n\n" % (i, i, i) for i in range(100000))
        big = self.write("big.mbox", msgs)
        small = self.write("small.mbox", ENVELOPE + b"Subject: hello\n\n")
        self.assertEqual(_core.index_mbox(big, jobs=2)["distinct_tokens"], 300000)
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                status = 0 if _core.index_mbox(small, jobs=2)["messages"] == 1 else 1
            finally:
                os._exit(status)
        deadline = time.time() + 60
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.time() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                self.fail("the child's run waited for a free of its parent's")
            time.sleep(0.02)
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)

    def test_a_mailbox_cut_short_or_grown_while_it_is_read(self):
        path = self.slow_mailbox(20)
        size = os.path.getsize(path)
        for action, fewer in [(lambda: os.truncate(path, size // 2), True),
                              (lambda: append(path, b"x" * size), False)]:
            on_slow_call[0] = lambda n: n == 2 and action()
            self.addCleanup(on_slow_call.__setitem__, 0, None)
            result = _core.index_mbox(path, _block=64)
            self.assertEqual(result["messages"] < 20, fewer)
            self.slow_mailbox(20)
            on_slow_call[0] = None

    def test_ctrl_c_on_the_command_line(self):
        path = self.slow_mailbox(200)
        image = self.path("slow.img")
        setup = ("import sys, runpy; sys.path.insert(0, %r); import test_mailindex; "
                 "sys.argv = [%r, %r, %r]; runpy.run_path(%r, run_name='__main__')"
                 % (os.path.dirname(os.path.abspath(__file__)), INDEXER, path, image, INDEXER))
        master, slave = os.openpty()
        process = subprocess.Popen([sys.executable, "-c", setup], stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        shown = b""
        while b"messages, " not in shown:  # the first progress line
            chunk = os.read(master, 4096)
            self.assertTrue(chunk, shown)
            shown += chunk
        process.send_signal(signal.SIGINT)
        process.communicate()
        try:
            while True:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                shown += chunk
        except OSError:
            pass
        os.close(master)
        self.assertEqual(process.returncode, 130, shown)
        self.assertTrue(shown.endswith(b"index_mailbox.py: interrupted\r\n"), shown)
        self.assertEqual(os.listdir(self.dir), ["slow.mbox"])


if __name__ == "__main__":
    unittest.main()
