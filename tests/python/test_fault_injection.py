"""Failure paths of both bindings, driven by the fault-injection build.

Each case is run with the n-th wrapped interpreter call failing, for n = 1,
2, ... until the call completes without reaching the armed point.  For every
n the call must raise MemoryError (or the error the input causes anyway),
leave no interpreter error pending, leak no reference and leave the trie as
it was.  Inputs are chosen so that results are made of cached objects
(single-byte strings, small integers, None), whose reference counts then
show any leaked result piece.
"""
import gc
import os
import struct
import sys
import unittest

sys.path.insert(0, os.environ["FAULT_MODULE_DIR"])
import pravik  # noqa: E402
import quillet  # noqa: E402

from interp_state import Quiet, pending_error  # noqa: E402
from py23 import PY2  # noqa: E402


def clear_exception():
    """Drops 2.7's record of the last handled exception (and the references
    it holds); Python 3 drops it when the handler ends."""
    if PY2:
        sys.exc_clear()


def atoms(obj):
    """Every leaf object (strings, integers, None) inside a result."""
    if isinstance(obj, (list, tuple)):
        out = []
        for item in obj:
            out.extend(atoms(item))
        return out
    if isinstance(obj, dict):
        return atoms(list(obj.keys())) + atoms(list(obj.values()))
    return [obj]


def call_armed(case, trie, n):
    """Calls the case with the n-th failure point armed; returns (fired,
    result or exception, error left pending)."""
    case.module._fault_arm(n)
    with Quiet():
        try:
            outcome = case.call(trie)
        except Exception as e:
            outcome = e
    fired = case.module._fault_fired()
    return fired, outcome, pending_error()


# Python 3.8-3.11 take and drop references to None inside the interpreter
# around a raised exception (a pure-Python raise shows it as well), so
# there None's count says nothing about the binding; 2.7 and 3.12+ (where
# None is immortal) keep it steady.
COUNT_NONE = PY2 or sys.version_info >= (3, 12)


def ref_counts(objects):
    """Reference counts, offset so that the counts themselves are not small
    cached integers (which may be among the objects watched)."""
    return [sys.getrefcount(o) + 1000000 for o in objects if COUNT_NONE or o is not None]


def call_repeatedly(case, trie, times):
    with Quiet():
        for _ in range(times):
            case.call(trie)


TOKENS_KEYS = [u"a", u"ab", u"b", u"\u0100", u"\uffff"]


def make_trie(cls=None):
    t = (cls or pravik.Pravik)()
    t.add(u"a", (1, 2))
    t.add(u"ab", (3,))
    t.add(u"b", ())
    t.add(u"\u0100", (-1, 7, 9))
    t.add(u"\uffff", tuple(range(40)))
    return t


def trie_state(t):
    return t.pack(), [t.find(k) for k in TOKENS_KEYS]


def comparable(result):
    if isinstance(result, pravik.Image):
        return list(result.items())
    return trie_state(result) if isinstance(result, pravik.Pravik) else result


class SubPravik(pravik.Pravik):
    """A heap subtype: each live instance holds a reference to the class and
    is tracked by the collector, so a leaked instance is visible."""


class Case(object):
    """One entry point called with one input.

    call(trie) performs the call; on_trie says whether it acts on a fixture
    trie (then checked unchanged after a failure); error is the exception
    the input raises without any injected fault, or None; min_points is a
    lower bound on the wrapped calls the call must go through."""

    def __init__(self, entry, label, call, on_trie=False, error=None,
                 min_points=0, module=pravik, watch=()):
        self.entry, self.label, self.call = entry, label, call
        self.on_trie, self.error, self.min_points = on_trie, error, min_points
        self.module, self.watch = module, watch

    def __repr__(self):
        return "%s(%s)" % (self.entry, self.label)


DICT_OK = {u"a": (1, 2), u"b": (), u"c": (3,)}
DICT_BAD = {u"a": (1,), u"": (2,)}
HEADER = b"A: 1\nB: 2\nA: 3\n C\n\n"
HEADER_LOWER = b"A: 1\na: 2\n\n"
ENCODED = b"x =?a?q?y?= z =?B?b?QQ==?="
ADDRESSES = b"To: A <b>, c (d), \"e\" <f>\n"
# Python 3 only: text given as str, and bytes-like objects.  Single
# characters are cached by the interpreter, so the results stay countable.
HEADER_TEXT = u"A: \xe9\nB: 2\n\n"
ADDRESSES_TEXT = u"To: \xe9 <b>\n"
HEADER_BUFFER = bytearray(HEADER)
# A zero byte: 2.7's argument parsing raises TypeError, Python 3's ValueError.
ZERO_BYTE_ERROR = TypeError if PY2 else ValueError


def trie_cases():
    return [
        Case("Pravik", "dict", lambda t: pravik.Pravik(DICT_OK), min_points=2, watch=[DICT_OK]),
        Case("Pravik", "subclass", lambda t: SubPravik(DICT_OK), min_points=2,
             watch=[DICT_OK, SubPravik]),
        Case("Pravik", "keyword tokens", lambda t: SubPravik(tokens=DICT_OK), min_points=2,
             watch=[DICT_OK, SubPravik]),
        Case("Pravik", "no argument", lambda t: SubPravik(), min_points=1, watch=[SubPravik]),
        Case("Pravik", "bad key", lambda t: SubPravik(DICT_BAD), error=ValueError,
             min_points=2, watch=[DICT_BAD, SubPravik]),
        Case("Pravik", "list", lambda t: SubPravik([]), error=ValueError, min_points=1,
             watch=[SubPravik]),
        Case("add", "new key", lambda t: t.add(u"new", (5, 6)), on_trie=True, min_points=1),
        Case("add", "list values", lambda t: t.add(u"a", [1]), on_trie=True, error=ValueError,
             min_points=1),
        Case("add", "missing values", lambda t: t.add(u"a"), on_trie=True, error=TypeError),
        Case("find", "two values", lambda t: t.find(u"a"), on_trie=True, min_points=3),
        Case("find", "forty values", lambda t: t.find(u"\uffff"), on_trie=True, min_points=41),
        Case("find", "no values", lambda t: t.find(u"b"), on_trie=True),
        Case("find", "absent", lambda t: t.find(u"zz"), on_trie=True),
        Case("find", "empty key", lambda t: t.find(u""), on_trie=True, error=ValueError),
        Case("find_packed", "three values", lambda t: t.find_packed(u"\u0100"), on_trie=True,
             min_points=4),
        Case("find_packed", "bytes key", lambda t: t.find_packed(b"a"), on_trie=True,
             error=ValueError),
        Case("pack", "stale image", lambda t: t.pack(), on_trie=True, min_points=2),
        Case("pack", "keyword False", lambda t: t.pack(path_compression=False), on_trie=True,
             min_points=2),
        Case("pack", "path compression", lambda t: t.pack(path_compression=True), on_trie=True,
             error=ValueError, min_points=1),
        Case("raw", "stale image", lambda t: t.raw(), on_trie=True, min_points=2),
        Case("raw", "positional 0", lambda t: t.raw(0), on_trie=True, error=ValueError,
             min_points=1),
        Case("keys", "every key", lambda t: list(t.keys()), on_trie=True, min_points=2),
        Case("items", "prefix", lambda t: list(t.items(prefix=u"a")), on_trie=True, min_points=3),
        Case("items", "absent prefix", lambda t: list(t.items(u"zz")), on_trie=True, min_points=1),
        Case("longest_prefix", "key", lambda t: t.longest_prefix(u"abc"), on_trie=True, min_points=3),
        Case("prefixes", "two keys", lambda t: list(t.prefixes(u"abc")), on_trie=True, min_points=4),
        Case("all_of", "key and prefix", lambda t: t.all_of([u"a"], prefixes=[u"a"]), on_trie=True,
             min_points=2),
        Case("all_of", "bare string", lambda t: t.all_of(u"a"), on_trie=True, error=TypeError),
        Case("any_of", "two keys", lambda t: t.any_of([u"a", u"\u0100"]), on_trie=True, min_points=2),
        Case("__len__", "fixture", lambda t: len(t), on_trie=True),
        Case("__contains__", "key", lambda t: u"ab" in t, on_trie=True),
        Case("printstats", "extra arguments", lambda t: t.printstats(1, 2), on_trie=True),
        Case("dump", "fixture", lambda t: t.dump(), on_trie=True),
    ] + ([] if PY2 else [
        # Flushing sys.stdout first is one more failure point.
        Case("printstats", "flushes sys.stdout", lambda t: t.printstats(), on_trie=True, min_points=1),
        Case("dump", "flushes sys.stdout", lambda t: t.dump(), on_trie=True, min_points=1),
        Case("find", "surrogate pair", lambda t: t.find(u"\U0001F600"), on_trie=True),
        Case("add", "surrogate pair", lambda t: t.add(u"\U0001F600", (1,)), on_trie=True),
    ])


IMAGE_DATA = make_trie().pack()
IMAGE = pravik.Image(IMAGE_DATA)
# Keys "ab" -> 1, 2 and "ac" -> 3, whose edge to "ac" points before the records.
BAD_IMAGE = pravik.Image(struct.pack("<12I", 0, 8, 10, 0x20002001, 4, 0x02000000, 0x80200002,
                                     0x80400009, 0x01000000, 0x80000003, 0x00620061, 0x63))


def write_image_file():
    """The fixture image as a file, removed at exit."""
    import atexit
    import tempfile
    fd, path = tempfile.mkstemp(suffix=".pravik")
    os.write(fd, IMAGE_DATA)
    os.close(fd)
    atexit.register(os.remove, path)
    return path


IMAGE_PATH = write_image_file()
MISSING_PATH = IMAGE_PATH + "-missing"


def image_cases():
    # Per item of items(): the key, the list, its ints and the pair.
    return [
        Case("Image", "bytes", lambda t: pravik.Image(IMAGE_DATA), min_points=3, watch=[IMAGE_DATA]),
        Case("Image", "malformed", lambda t: pravik.Image(b"\0" * 16), error=pravik.Error,
             min_points=3),
        Case("Image.open", "file", lambda t: pravik.Image.open(IMAGE_PATH), min_points=2),
        Case("Image.open", "missing", lambda t: pravik.Image.open(MISSING_PATH),
             error=EnvironmentError, min_points=1),
        Case("Image.find", "three values", lambda t: IMAGE.find(u"\u0100"), min_points=4,
             watch=[IMAGE]),
        Case("Image.find", "no values", lambda t: IMAGE.find(u"b"), watch=[IMAGE]),
        Case("Image.find", "malformed", lambda t: BAD_IMAGE.find(u"ac"), error=pravik.Error,
             watch=[BAD_IMAGE]),
        Case("Image.__contains__", "key", lambda t: u"ab" in IMAGE, watch=[IMAGE]),
        Case("Image.__len__", "fixture", lambda t: len(IMAGE), watch=[IMAGE]),
        Case("Image.items", "fixture", lambda t: list(IMAGE.items()), min_points=1 + 4 * 4,
             watch=[IMAGE]),
        Case("Image.items", "malformed", lambda t: list(BAD_IMAGE.items()), error=pravik.Error,
             min_points=1, watch=[BAD_IMAGE]),
        Case("Image.keys", "prefix", lambda t: list(IMAGE.keys(u"a")), min_points=3, watch=[IMAGE]),
        Case("Image.items", "prefix", lambda t: list(IMAGE.items(prefix=u"a")), min_points=3, watch=[IMAGE]),
        Case("Image.longest_prefix", "key", lambda t: IMAGE.longest_prefix(u"abc"), min_points=3,
             watch=[IMAGE]),
        Case("Image.prefixes", "two keys", lambda t: list(IMAGE.prefixes(u"abc")), min_points=4,
             watch=[IMAGE]),
        Case("Image.all_of", "key and prefix", lambda t: IMAGE.all_of([u"a"], [u"\uffff"]), min_points=2,
             watch=[IMAGE]),
        Case("Image.all_of", "malformed", lambda t: BAD_IMAGE.all_of([], [u"a"]), error=pravik.Error,
             min_points=1, watch=[BAD_IMAGE]),
        Case("Image.any_of", "two keys", lambda t: IMAGE.any_of([u"a", u"\u0100"]), min_points=2,
             watch=[IMAGE]),
        Case("Image.check", "malformed", lambda t: BAD_IMAGE.check(), error=pravik.Error,
             watch=[BAD_IMAGE]),
        Case("Image.stats", "fixture", lambda t: IMAGE.stats(), min_points=1 + 20 * 3,
             watch=[IMAGE]),
    ]


def header_cases():
    def q(entry, label, call, **kw):
        return Case(entry, label, call, module=quillet, **kw)
    # A plain byte string argument is read in place, with no failure point of
    # its own; any other argument takes one more, the interpreter's parsing.
    # parse_header: dict, and per field its name, per key a list (made holding
    # its first value) + insertion, per value bytes, per later value an append.
    return [
        q("parse_header", "three fields", lambda t: quillet.parse_header(HEADER),
          min_points=1 + 3 + 2 * 2 + 3 + 1, watch=[HEADER]),
        q("parse_header", "lowercase keyword", lambda t: quillet.parse_header(
            header=HEADER_LOWER, lowercase_keys=True), min_points=2 + 2 + 1 * 2 + 2 + 1,
          watch=[HEADER_LOWER]),
        q("parse_header", "empty", lambda t: quillet.parse_header(b""), min_points=1),
        q("parse_header", "zero byte", lambda t: quillet.parse_header(b"A: 1\0\n\n"),
          error=ZERO_BYTE_ERROR),
        q("parse_header", "bad keyword", lambda t: quillet.parse_header(b"", lower=True),
          error=TypeError),
        # decode_header: list, per pair a tuple, its strings and an append.
        q("decode_header", "four pieces", lambda t: quillet.decode_header(ENCODED),
          min_points=1 + 4 * 3 + 2, watch=[ENCODED]),
        q("decode_header", "empty", lambda t: quillet.decode_header(b""), min_points=1),
        q("decode_header", "not a string", lambda t: quillet.decode_header(None),
          error=TypeError),
        # parse_addresses: list, per pair a tuple, two strings and an append.
        q("parse_addresses", "three pairs", lambda t: quillet.parse_addresses(ADDRESSES),
          min_points=1 + 3 * 4, watch=[ADDRESSES]),
        q("parse_addresses", "no colon", lambda t: quillet.parse_addresses(b"a@b"), min_points=1),
        q("parse_addresses", "zero byte", lambda t: quillet.parse_addresses(b"To: a\0"),
          error=ZERO_BYTE_ERROR),
    ] + ([] if PY2 else [
        # Python 3: the str's UTF-8 form and the exported buffer are one
        # more failure point each, before the results.
        q("parse_header", "str", lambda t: quillet.parse_header(HEADER_TEXT),
          min_points=3 + 2 + 2 * 2 + 2, watch=[HEADER_TEXT]),
        q("parse_header", "bytearray", lambda t: quillet.parse_header(HEADER_BUFFER),
          min_points=3 + 3 + 2 * 2 + 3 + 1, watch=[HEADER_BUFFER]),
        q("decode_header", "str", lambda t: quillet.decode_header(u"\xe9 =?a?q?y?="),
          min_points=3 + 3 + 4),
        q("decode_header", "memoryview", lambda t: quillet.decode_header(memoryview(ENCODED)),
          min_points=3 + 4 * 3 + 2),
        q("parse_addresses", "str", lambda t: quillet.parse_addresses(ADDRESSES_TEXT),
          min_points=3 + 4, watch=[ADDRESSES_TEXT]),
        q("parse_addresses", "bytearray zero byte",
          lambda t: quillet.parse_addresses(bytearray(b"To: a\0")), error=ValueError, min_points=1),
    ])


class FaultWalk(unittest.TestCase):
    points = {}

    @classmethod
    def setUpClass(cls):
        # The first injected failure of the process creates a lasting object
        # of the interpreter's own; let that happen before anything counts.
        # So does the first repr of a container (its recursion guard, in a
        # dictionary of the thread's), which the failure messages make.
        repr([[]])

    @classmethod
    def tearDownClass(cls):
        lines = ["%-16s %4d failure points over %d cases" % (entry, sum(ns), len(ns))
                 for entry, ns in sorted(cls.points.items())]
        sys.stderr.write("\ninjected failure points covered:\n  " + "\n  ".join(lines) + "\n")

    def test_modules_are_the_fault_copies(self):
        for module in (pravik, quillet):
            self.assertEqual(os.path.dirname(os.path.abspath(module.__file__)),
                             os.path.abspath(os.environ["FAULT_MODULE_DIR"]))
            self.assertTrue(hasattr(module, "_fault_arm"), module)

    def attempt(self, case, n):
        """One call with the n-th failure point armed (0: none).  Returns
        (fired, outcome) where outcome is the result, or None after a failure.

        This frame handles no exception itself, and the interpreter's saved
        exception state is cleared before each count, so that references
        held by that bookkeeping (None among them) do not show as leaks."""
        trie = make_trie() if case.on_trie else None
        before = trie_state(trie) if trie is not None else None
        if trie is not None:
            trie.add(u"a", (1,))  # adds nothing but makes the cached image stale
        watched = [None, trie] + list(case.watch)
        clear_exception()
        gc.collect()
        refs = ref_counts(watched)
        objects = len(gc.get_objects())

        fired, outcome, pending = call_armed(case, trie, n)
        self.assertIsNone(pending, "%r, n=%d: error left set" % (case, n))
        del pending
        if not isinstance(outcome, BaseException):
            self.assertFalse(fired, "%r, n=%d: the failure fired but the call succeeded" % (case, n))
            self.assertIsNone(case.error, "%r: expected %s" % (case, case.error))
            return fired, outcome

        if fired:
            self.assertIsInstance(outcome, (MemoryError, case.error or MemoryError),
                                  "%r, n=%d" % (case, n))
        else:
            self.assertIsNotNone(case.error, "%r: unexpected %r" % (case, outcome))
            self.assertIsInstance(outcome, case.error, "%r" % case)
        del outcome
        clear_exception()
        gc.collect()
        self.assertEqual(ref_counts(watched), refs,
                         "%r, n=%d: reference counts of %r: %r, before %r"
                         % (case, n, watched, ref_counts(watched), refs))
        objects_after = len(gc.get_objects())
        self.assertEqual(objects_after, objects, "%r, n=%d: %d objects left behind"
                         % (case, n, objects_after - objects))
        if trie is not None:
            self.assertEqual(trie_state(trie), before, "%r, n=%d: trie changed" % (case, n))
        return fired, None

    def walk(self, case):
        """Runs the case for n = 1, 2, ... and returns the failure points."""
        fired, expected = self.attempt(case, 0)
        n = 1
        while True:
            fired, outcome = self.attempt(case, n)
            if not fired:
                break
            n += 1
            self.assertLess(n, 10000, "%r never completes" % case)
        self.assertEqual(comparable(outcome), comparable(expected), "%r" % case)
        points = n - 1
        self.assertGreaterEqual(points, case.min_points,
                                "%r: only %d wrapped calls; some call is not wrapped"
                                % (case, points))
        self.points.setdefault(case.entry, []).append(points)
        return expected

    def check_result_refs(self, case, expected):
        """A successful call whose result is dropped again releases every
        piece of it: the leaves' reference counts come back."""
        leaves = atoms(expected)
        trie = make_trie() if case.on_trie else None
        clear_exception()
        refs = ref_counts(leaves)
        call_repeatedly(case, trie, 3)
        clear_exception()
        self.assertEqual(ref_counts(leaves), refs,
                         "%r: reference counts of %r: %r, before %r"
                         % (case, leaves, ref_counts(leaves), refs))

    def test_trie_entry_points(self):
        for case in trie_cases():
            expected = self.walk(case)
            if case.error is None:
                self.check_result_refs(case, expected)

    def test_image_entry_points(self):
        for case in image_cases():
            expected = self.walk(case)
            if case.error is None:
                self.check_result_refs(case, expected)

    def test_header_entry_points(self):
        for case in header_cases():
            expected = self.walk(case)
            if case.error is None:
                self.check_result_refs(case, expected)

    def test_every_entry_point_is_walked(self):
        entries = set(c.entry for c in trie_cases() + image_cases() + header_cases())
        self.assertEqual(entries, set([
            "Pravik", "add", "find", "find_packed", "pack", "raw", "printstats", "dump",
            "keys", "items", "longest_prefix", "prefixes", "all_of", "any_of", "__len__", "__contains__",
            "Image", "Image.open", "Image.find", "Image.__contains__", "Image.__len__",
            "Image.items", "Image.check", "Image.stats", "Image.keys", "Image.longest_prefix",
            "Image.prefixes", "Image.all_of", "Image.any_of",
            "parse_header", "decode_header", "parse_addresses"]))


if __name__ == "__main__":
    unittest.main()
