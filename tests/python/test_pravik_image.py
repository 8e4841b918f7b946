"""The image reader (tools/pravik_image.py) on images built by hand, word by word.

Needs no built module, so it also runs under Python 3.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.environ.get("PROJECT_ROOT") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      os.pardir, os.pardir)
TOOL = os.path.join(ROOT, "tools", "pravik_image.py")
sys.path.insert(0, os.path.join(ROOT, "tools"))

import pravik_image  # noqa: E402
from pravik_image import FormatError  # noqa: E402

# The library functions are tested here as written in the tool; pravik.Image,
# which they hand over to where it is importable, is tested against them.
NATIVE_READER = pravik_image.NATIVE
pravik_image.NATIVE = None

try:
    unichr
except NameError:  # Python 3
    unichr = chr


def image(words):
    return struct.pack("<%dI" % len(words), *words)


def table_words(labels):
    units = list(labels) + [0] * (len(labels) % 2)
    return [units[j] | (units[j + 1] << 16) for j in range(0, len(units), 2)]


# Keys "ab" -> 1, 2 and "ac" -> 3: the format's worked example.
EXAMPLE = [
    0x00000000, 0x00000008, 0x0000000A,
    0x20002001,                          # "ab": kind 1, values 1 and 2
    0x00000004,                          # "ac": kind 0, 3 + 1
    0x02000000, 0x80200002, 0x80400001,  # "a": 2 children
    0x01000000, 0x80000003,              # root: 1 child
    0x00620061, 0x00000063,              # table 0x61 0x62 0x63 and the fill
]


# Keys U+D800 (a lone surrogate) -> 6 and U+D83D U+DE00 (the UTF-16 pair of
# U+1F600) -> 5.
SURROGATES = [
    0x00000000, 0x00000007, 0x0000000A,
    0x00000007,                          # U+D800: kind 0, 6 + 1
    0x00000006,                          # U+D83D U+DE00: kind 0, 5 + 1
    0x01000000, 0x80400001,              # U+D83D: 1 child, U+DE00
    0x02000000, 0x80000004, 0x80200002,  # root: U+D800 and U+D83D
    0xD83DD800, 0x0000DE00,              # table U+D800 U+D83D U+DE00 and the fill
]
PY2 = sys.version_info[0] == 2
# How the reader gives the pair back.
ASTRAL_KEY = u"\ud83d\ude00" if PY2 else u"\U0001F600"


def one_key(record, label=0x61):
    """A trie with one single-unit key whose node is `record` (its words)."""
    root = 3 + len(record)
    return [0, root, root + 2] + record + [0x01000000, 0x80000000 | len(record)] + \
        table_words([label])


WIDE_CHILDREN = 40


def wide_node(record_head):
    """Key "a" with WIDE_CHILDREN children "a" + U+0100.. (no values); `record_head`
    is the wide node's header and value words, its edges are added here."""
    at = 3 + WIDE_CHILDREN
    edges = [0x80000000 | (1 + j) << 21 | (at - 3 - j) for j in range(WIDE_CHILDREN)]
    root = at + len(record_head) + WIDE_CHILDREN
    labels = [0x61] + [0x100 + j for j in range(WIDE_CHILDREN)]
    return ([0, root, root + 2] + [0] * WIDE_CHILDREN + record_head + edges +
            [0x01000000, 0x80000000 | (root - at)] + table_words(labels))


def wide_root(count):
    """`count` single-unit keys U+0020.., key j holding the value j: the root has
    `count` edges, table indexes 0 to count - 1."""
    root = 3 + count
    edges = []
    for t in range(count):
        distance = root - (3 + t)
        if t <= 0x3FF:
            edges.append(0x80000000 | t << 21 | distance)
        else:
            edges += [distance, t << 8 | 0x01]
    head = 0x80000000 | count << 16
    return [0, root, root + 1 + len(edges)] + [t + 1 for t in range(count)] + [head] + \
        edges + table_words([0x20 + t for t in range(count)])


class WorkedExample(unittest.TestCase):
    def test_check_and_find(self):
        data = image(EXAMPLE)
        self.assertEqual(48, len(data))
        layout = pravik_image.check(data)
        self.assertEqual([3, 4, 5, 8], [r.start for r in layout.records])
        self.assertEqual([0x61, 0x62, 0x63], layout.table)
        for key, expected in ((u"ab", [1, 2]), (u"ac", [3]), (u"a", None), (u"", None),
                              (u"b", None), (u"abc", None), (u"ad", None), (u"a\x00", None)):
            self.assertEqual(expected, pravik_image.find(data, key), key)

    def test_items(self):
        self.assertEqual([(u"ab", [1, 2]), (u"ac", [3])], pravik_image.items(image(EXAMPLE)))

    def test_stats(self):
        figures = dict(pravik_image.stats(image(EXAMPLE)))
        for name, expected in (("image bytes", 48), ("node records", 4), ("edges", 3),
                               ("short edges", 3), ("long edges", 0), ("table entries", 3),
                               ("table fill units", 1), ("kind 0 single", 1),
                               ("kind 1 pair", 1), ("nodes without values", 2),
                               ("values", 3), ("longest key", 2), ("leaves", 2)):
            self.assertEqual(expected, figures[name], name)

    def test_accepts_bytearray_and_memoryview(self):
        for data in (bytearray(image(EXAMPLE)), memoryview(image(EXAMPLE))):
            self.assertEqual([1, 2], pravik_image.find(data, u"ab"))


class EmptyTrie(unittest.TestCase):
    def test_sixteen_bytes(self):
        data = image([0, 3, 4, 0])
        layout = pravik_image.check(data)
        self.assertEqual(([], False), (layout.table, layout.fill))
        self.assertEqual([], pravik_image.items(data))
        self.assertEqual(None, pravik_image.find(data, u"a"))
        self.assertEqual(1, dict(pravik_image.stats(data))["node records"])


class ValueKinds(unittest.TestCase):
    # (node record words, values read back); narrow node, key "a".
    NARROW = [
        ([0x00000001], [0]),
        ([0x00FFFFFF], [0xFFFFFE]),                      # kind 0, largest field
        ([0x60000001, 0x00FFFFFF], [0xFFFFFF]),          # kind 3 with one word
        ([0x20001000], [0, 1]),
        ([0x20FFF000], [0, 4095]),                       # kind 1, largest pair
        ([0x40011001, 0x00000001], [0, 4096]),           # kind 2, inline 4096
        ([0x40010004, 0x00030002], [1, 2, 3]),           # kind 2, even unit count
        ([0x4005000B, 0x00030002, 0x00050004, 0x00070006, 0x00090008, 0x0000000A],
         list(range(1, 11))),                            # kind 2, final 0 unit
        ([0x60000003, 70000, 70001, 70002], [70000, 70001, 70002]),
        ([0x60000002, 65534, 65535], [65534, 65535]),    # 65535 is not below 0xFFFF
        ([0x60000002, 0xFFFFFFFB, 0x00000003], [-5, 3]),
        ([0x60000002, 0x00000005, 0x80000005], [5, -0x7FFFFFFB]),  # 2**31 apart
        ([0x00000000], None),                            # no values
        ([0x60000001, 0xFFFFFFFF], [-1]),                # -1 alone: field 0 would mean none
    ]

    # (wide node header and value words, values read back); key "a".
    WIDE = [
        ([0x80280000], None),
        ([0x80280008], [7]),
        ([0x8028FFFF], [0xFFFE]),                        # kind 0, largest wide field
        ([0xE0280001, 0x0000FFFF], [0xFFFF]),
        ([0xA028FF00], [0, 255]),                        # kind 1, 8 bits each
        ([0xC0280101, 0x00000101], [0, 256]),            # kind 2, inline 0
        ([0xC0280200, 0x0191012D, 0x000001F5], [300, 400, 500]),  # kind 2, no inline
        ([0xC02801FF, 0x00000101], [254, 256]),          # inline at most 0xFE
        ([0xC0280100, 0x01010100], [255, 256]),          # so 255 is a unit
    ]

    def test_narrow(self):
        for record, expected in self.NARROW:
            data = image(one_key(record))
            pravik_image.check(data)
            self.assertEqual(expected, pravik_image.find(data, u"a"), [hex(w) for w in record])

    def test_wide(self):
        for head, expected in self.WIDE:
            data = image(wide_node(head))
            figures = dict(pravik_image.stats(data))
            self.assertEqual((1, WIDE_CHILDREN + 1),
                             (figures["wide headers"], figures["narrow headers"]), hex(head[0]))
            self.assertEqual(expected, pravik_image.find(data, u"a"), hex(head[0]))
            self.assertEqual(None, pravik_image.find(data, u"a\u0127"), hex(head[0]))
            self.assertEqual(None, pravik_image.find(data, u"a\u0128"), hex(head[0]))

    def test_the_format_picks_these_kinds(self):
        for record, values in self.NARROW + self.WIDE:
            wide = bool(record[0] >> 31)
            words = [v & 0xFFFFFFFF for v in values or []]
            kind, field, extension = pravik_image.encode_values(words, wide)
            self.assertEqual((record[0] >> 29 & 3, record[0] & (0xFFFF if wide else 0xFFFFFF),
                              record[1:]), (kind, field, extension), [hex(w) for w in record])


class EdgesAndTable(unittest.TestCase):
    def test_short_and_long_forms_by_table_index(self):
        data = image(wide_root(1100))
        figures = dict(pravik_image.stats(data))
        self.assertEqual((1024, 76, 1100), (figures["short edges"], figures["long edges"],
                                             figures["table entries"]))
        for t in (0, 1, 0x3FF, 0x400, 1099):
            self.assertEqual([t], pravik_image.find(data, unichr(0x20 + t)), t)
        self.assertEqual(None, pravik_image.find(data, unichr(0x20 + 1100)))
        self.assertEqual(1100, len(pravik_image.items(data)))

    def test_long_form_by_distance(self):
        # "b" holds 0x200000 values, so both root edges span more than 0x1FFFFF words.
        count = 0x200000
        node_b = [0x60000000 | count] + list(range(count))
        root = 4 + len(node_b)
        data = image([0, root, root + 5, 0] + node_b +
                     [0x02000000, root - 3, 0 << 8 | 1, root - 4, 1 << 8 | 1, 0x00620061])
        layout = pravik_image.check(data)
        self.assertEqual([(0, 3, True), (1, 4, True)],
                         [(t, target, long_form) for t, target, _, long_form
                          in layout.by_start[root].edges])
        self.assertEqual(None, pravik_image.find(data, u"a"))

    def test_labels_at_the_ends_and_the_zero_label_table(self):
        # (keys and their one value, table words): 0x0000 sorts first, 0xFFFF last;
        # the region [0x0000, 0x0000] is the one-entry table [0x0000] and its fill.
        cases = [
            ([(0x0000, 1)], [0x00000000]),
            ([(0xFFFF, 1)], [0x0000FFFF]),
            ([(0x0000, 1), (0xFFFF, 2)], [0xFFFF0000]),
        ]
        for keys, table in cases:
            root = 3 + len(keys)
            edges = [0x80000000 | t << 21 | (root - 3 - t) for t in range(len(keys))]
            words = [0, root, root + 1 + len(keys)] + [v + 1 for _, v in keys] + \
                [len(keys) << 24] + edges + table
            data = image(words)
            self.assertEqual([k for k, _ in keys], pravik_image.check(data).table, keys)
            self.assertEqual([(unichr(k), [v]) for k, v in keys], pravik_image.items(data), keys)

    def test_deep_key(self):
        # One key of 5000 units "a": every record one edge to the one before it.
        depth = 5000
        words = [0, 3 + depth, 4 + 2 * depth, 0x00000002]
        for _ in range(depth):
            words += [0x01000000, 0x80000000 | (2 if len(words) > 4 else 1)]
        words[1] = len(words) - 2
        words[2] = len(words)
        words += table_words([0x61])
        data = image(words)
        key = u"a" * depth
        self.assertEqual([(key, [1])], pravik_image.items(data))
        self.assertEqual([1], pravik_image.find(data, key))
        self.assertEqual(depth, dict(pravik_image.stats(data))["longest key"])


class Keys(unittest.TestCase):
    def test_bad_keys(self):
        data = image(EXAMPLE)
        for key, message in ((b"ab", "key must be a unicode string"),
                             (97, "key must be a unicode string")):
            with self.assertRaises(ValueError) as caught:
                pravik_image.find(data, key)
            self.assertEqual(message, str(caught.exception), repr(key))

    def test_units_above_16_bits(self):
        # On Python 3 a character past U+FFFF is its UTF-16 pair and a pair
        # reads back as the one character, as pravik's own binding has it;
        # a lone surrogate is one unit either way.  2.7's pravik takes 16-bit
        # units only, so there the pair stays two characters.
        data = image(SURROGATES)
        self.assertEqual([(u"\ud800", [6]), (ASTRAL_KEY, [5])], pravik_image.items(data))
        for key, expected in ((u"\ud83d\ude00", [5]), (u"\ud800", [6]), (u"\ud83d", None),
                              (u"\ude00", None), (u"\ud800\ude00", None)):
            self.assertEqual(expected, pravik_image.find(data, key), repr(key))
        key = u"\U0001F600"
        if len(key) == 2:
            self.skipTest("this interpreter stores the character as two units")
        if PY2:
            with self.assertRaises(ValueError) as caught:
                pravik_image.find(data, key)
            self.assertEqual("pravik can only handle UCS-2 (16-bit) characters",
                             str(caught.exception))
        else:
            self.assertEqual([5], pravik_image.find(data, key))
            self.assertEqual(None, pravik_image.find(data, u"\U0001F601"))


def patched(words, changes):
    out = list(words)
    for pos, word in changes.items():
        out[pos] = word
    return out


class Corruptions(unittest.TestCase):
    # (what, image words or bytes, fragment of the message)
    CASES = [
        ("length not a multiple of 4", image(EXAMPLE) + b"\0", "length 49 is not a multiple of 4"),
        ("too short", image([0, 3, 3]), "length 12 is below the minimum of 16"),
        ("header word 0", patched(EXAMPLE, {0: 1}), "word 0: header word 0 is 0x00000001"),
        ("table past the end", patched(EXAMPLE, {2: 13}), "word 2: table position 13 is past"),
        ("no room for a record", image([0, 3, 3, 0]), "word 2: table position 3 leaves no room"),
        ("root before the records", patched(EXAMPLE, {1: 2}), "word 1: root position 2 is outside"),
        ("root at the table", patched(EXAMPLE, {1: 10}), "word 1: root position 10 is outside"),
        ("root not the last record", patched(EXAMPLE, {1: 5}), "word 1: root position 5 is not"),
        ("record into the table", patched(EXAMPLE, {8: 0x02000000}),
         "word 10: record at word 8 runs into the character table"),
        ("edge distance 0", patched(EXAMPLE, {9: 0x80000000}), "word 9: edge distance 0"),
        ("edge before the records", patched(EXAMPLE, {7: 0x80400009}),
         "word 7: edge distance 9 points before the first record"),
        ("edge into a record", patched(EXAMPLE, {9: 0x80000002}),
         "word 9: edge distance 2 lands on word 6, which is not the start of a record"),
        ("record reached twice", patched(EXAMPLE, {7: 0x80400002}),
         "word 7: record at word 3 is reached twice"),
        ("labels out of order", patched(EXAMPLE, {6: 0x80400002, 7: 0x80200001}),
         "word 7: edge labels not in ascending order"),
        ("equal labels", patched(EXAMPLE, {7: 0x80200001}),
         "word 7: edge labels not in ascending order"),
        ("table index out of range", patched(EXAMPLE, {9: 0x80600003}),
         "word 9: table index 3 out of range (the table has 3 entries)"),
        ("not post-order", patched(EXAMPLE, {3: 0x00000004, 4: 0x20002001,
                                             6: 0x80200001, 7: 0x80400002}),
         "word 3: record out of post-order"),
        ("unreachable record", [0, 9, 11, 0] + EXAMPLE[3:10] + EXAMPLE[10:],
         "word 3: record is not reachable from the root"),
        ("table not ascending", patched(EXAMPLE, {10: 0x00610062}),
         "word 10: character table not strictly ascending at entry 1 (0x0061 after 0x0062)"),
        ("fill not zero", patched(EXAMPLE, {11: 0x00010063}),
         "word 11: character table not strictly ascending at entry 3"),
        ("extra fill word", EXAMPLE + [0], "word 11: character table not strictly ascending"),
        ("unused table entry", patched(EXAMPLE, {11: 0x00640063}),
         "word 11: table entry 3 (0x0064) is not the label of any edge"),
        ("narrow count for a wide node", patched(EXAMPLE, {8: 0x80010000}),
         "word 8: wide header for 1 children"),
        ("long form that fits short", [0, 4, 7, 0x00000002, 0x01000000, 0x00000001, 0x00000001] +
         table_words([0x61]), "word 5: long edge form for distance 1 and index 0"),
        ("long edge marker", [0, 4, 7, 0x00000002, 0x01000000, 0x00400000, 0x00000002] +
         table_words([0x61]), "word 6: long edge marker 0x02, not 0x01"),
        ("kind 3 count 0", one_key([0x60000000]), "word 3: kind 3 with a count of 0"),
        ("kind 3 where kind 0 fits", one_key([0x60000001, 5]),
         "word 3: values [5] are written as kind 3, field 0x1; the format writes kind 0"),
        ("kind 3 where kind 2 fits", one_key([0x60000003, 1, 2, 3]), "the format writes kind 2"),
        ("kind 2 where kind 1 fits", one_key([0x40010003, 0x00000002]),
         "written as kind 2, field 0x10003; the format writes kind 1"),
        ("kind 2 with an empty list", one_key([0x40000000]), "the format writes kind 0"),
        ("kind 2 inline not the largest", one_key([0x40010002, 0x00040003]),
         "values [1, 2, 3] are written as kind 2, field 0x10002; the format writes kind 2, "
         "field 0x10004"),
        ("kind 2 unit 0 inside", one_key([0x40020004, 0x00000002, 0x00000003]),
         "word 4: kind 2 unit 0 before the last unit"),
        ("kind 2 two final 0 units", one_key([0x40020004, 0x00030002, 0x00000000]),
         "word 5: kind 2 unit 0 before the last unit"),
        ("kind 2 values out of order", one_key([0x40010004, 0x00020003]),
         "values [2, 1, 3] are not in the store's order"),
        ("pair out of order", one_key([0x20001002]), "values [2, 1] are not in the store's order"),
        ("pair repeated", one_key([0x20005005]), "values [5, 5] are not in the store's order"),
        ("kind 3 out of order", one_key([0x60000002, 0xFFFFFFFE, 0xFFFFFFFB]),
         "values [-2, -5] are not in the store's order"),
        ("kind 3 runs into the table", one_key([0x60000005, 1, 2]),
         "runs into the character table"),
    ]

    def test_rejected(self):
        for what, words, fragment in self.CASES:
            data = words if isinstance(words, bytes) else image(words)
            with self.assertRaises(FormatError) as caught:
                pravik_image.check(data)
            self.assertIn(fragment, str(caught.exception), what)
            self.assertTrue(isinstance(caught.exception, ValueError), what)

    def test_find_and_items_reject_what_they_read(self):
        for what, words in (("header word 0", patched(EXAMPLE, {0: 1})),
                            ("table not ascending", patched(EXAMPLE, {10: 0x00610062})),
                            ("edge before the records", patched(EXAMPLE, {7: 0x80400009}))):
            data = image(words)
            self.assertRaises(FormatError, pravik_image.find, data, u"ac")
            self.assertRaises(FormatError, pravik_image.items, data)
            self.assertRaises(FormatError, pravik_image.stats, data)


class CommandLine(unittest.TestCase):
    PREFIX = ["--pure"]

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        for name in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def write(self, name, words):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(image(words))
        return path

    def run_tool(self, *args, **kwargs):
        env = dict(os.environ, LC_ALL="C.UTF-8", PYTHONIOENCODING="utf-8")
        proc = subprocess.Popen([sys.executable, TOOL] + self.PREFIX + list(args), env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out, err = proc.communicate(kwargs.get("stdin", b""))
        return proc.returncode, out.decode("utf-8"), err.decode("utf-8")

    def test_success(self):
        path = self.write("example.img", EXAMPLE)
        cases = [
            (("check", path), path + ": ok, 48 bytes, 4 records, 3 table entries\n"),
            (("find", path, "ab"), "[1, 2]\n"),
            (("find", path, "a"), "None\n"),
            (("keys", path), "ab\t1 2\nac\t3\n"),
        ]
        for args, expected in cases:
            self.assertEqual((0, expected, ""), self.run_tool(*args), args)
        rc, out, err = self.run_tool("stats", path)
        self.assertEqual((0, ""), (rc, err))
        self.assertIn("image bytes: 48\n", out)
        self.assertIn("long edges: 0\n", out)

    def test_standard_input_and_non_ascii_keys(self):
        labels = [0x5C, 0x0434, 0xD800]  # backslash, Cyrillic, lone surrogate
        root = 3 + len(labels)
        words = [0, root, root + 1 + len(labels)] + [v + 1 for v in range(len(labels))] + \
            [len(labels) << 24] + [0x80000000 | t << 21 | (root - 3 - t)
                                   for t in range(len(labels))] + table_words(labels)
        data = image(words)
        self.assertEqual((0, u"\\\\\t0\n\u0434\t1\n\\ud800\t2\n", ""),
                         self.run_tool("keys", "-", stdin=data))
        self.assertEqual((0, "[1]\n", ""), self.run_tool("find", "-", u"\u0434".encode("utf-8")
                                                         if sys.version_info[0] == 2
                                                         else u"\u0434", stdin=data))

    def test_errors(self):
        bad = self.write("bad.img", patched(EXAMPLE, {7: 0x80400009}))
        missing = os.path.join(self.dir, "missing.img")
        cases = [
            (("check", bad), 1, "pravik_image: %s: word 7: edge distance 9 points before the "
                                "first record\n" % bad),
            (("find", bad, "ab"), 1, None),
            (("keys", bad), 1, None),
            (("stats", bad), 1, None),
            (("check", missing), 1, "pravik_image: cannot read %s: No such file or directory\n"
             % missing),
        ]
        for args, status, message in cases:
            rc, out, err = self.run_tool(*args)
            self.assertEqual((status, ""), (rc, out), args)
            self.assertEqual(1, err.count("\n"), (args, err))
            self.assertNotIn("Traceback", err, args)
            if message is not None:
                self.assertEqual(message, err, args)

    def test_usage_errors(self):
        path = self.write("example.img", EXAMPLE)
        bad = [(), ("nosuch", "x"), ("find", "only-image")]
        if PY2:
            bad.append(("find", path, u"\U0001F600".encode("utf-8")))  # no 16-bit form here
        for args in bad:
            rc, out, err = self.run_tool(*args)
            self.assertEqual((2, ""), (rc, out), args)
            self.assertNotIn("Traceback", err, args)

    @unittest.skipIf(PY2, "2.7's pravik takes 16-bit units only")
    def test_keys_past_the_bmp(self):
        path = self.write("surrogates.img", SURROGATES)
        for args, expected in ((("keys", path), u"\\ud800\t6\n\U0001F600\t5\n"),
                               (("find", path, u"\U0001F600"), "[5]\n"),
                               (("find", path, u"\U0001F601"), "None\n")):
            self.assertEqual((0, expected, ""), self.run_tool(*args), args)


@unittest.skipIf(NATIVE_READER is None, "the pravik module is not importable here")
class NativeCommandLine(CommandLine):
    """The same commands through pravik.Image: the same output, byte for byte."""
    PREFIX = []


if __name__ == "__main__":
    unittest.main()
