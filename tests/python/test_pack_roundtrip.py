"""Round trips: tries packed by pravik and read back by tools/pravik_image.py.

The reader is written from the format alone, so agreement here means the packer
and an independent reading of the format agree on every key and every record.
"""

import random
import struct
import unittest

import pravik
import pravik_image
from pravik_image import FormatError
from py23 import unichr

pravik_image.NATIVE = None  # the reading written from the format, not the module's own

SEED = 20240611

# Labels that share prefixes a lot, with both ends of the unit range and a lone
# surrogate among them.
ALPHABET = [u"a", u"b", u"c", u"\x00", u"\uffff", u"\ud800", u"\u0434"]
WIDE_CHILDREN = 40      # a node with this many children gets a wide header
LONG_FORM_KEYS = 1100   # more distinct labels than the 1024 a short edge can index


def value_shapes(rng):
    """Generators of value tuples aimed at each value kind and its limits."""
    return [
        lambda: (),
        lambda: (rng.randint(0, 0xFFFFFE),),
        lambda: (rng.randint(0x1000000, 0x7FFFFFFF),),
        lambda: (rng.randint(-2 ** 31, -2),),
        lambda: (rng.randint(0, 4095), rng.randint(0, 4095)),
        lambda: (rng.randint(0, 255), rng.randint(256, 0xFFFE)),
        lambda: tuple(rng.randint(0, 0xFFFE) for _ in range(rng.randint(2, 40))),
        lambda: tuple(rng.randint(0, 0xFFFE) for _ in range(rng.randint(560, 600))),
        lambda: tuple(rng.randint(-2 ** 31, 2 ** 31 - 1) for _ in range(rng.randint(2, 20))),
        lambda: (rng.choice([0, 0xFFFE, 0xFFFF, 0x10000]), rng.randint(-3, 3), -1),
    ]


def random_additions(rng):
    """(key, values) pairs in the order they are added; keys repeat, so values merge."""
    shapes = value_shapes(rng)
    additions = []
    for _ in range(1500):
        key = u"".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 8)))
        additions.append((key, rng.choice(shapes)()))
    for j in range(WIDE_CHILDREN):
        additions.append((u"wide" + unichr(0x100 + j), rng.choice(shapes)()))
    for j in range(LONG_FORM_KEYS):
        additions.append((u"L" + unichr(0x4E00 + j), rng.choice(shapes)()))
    for _ in range(300):
        key, _ = rng.choice(additions)
        additions.append((key, rng.choice(shapes)()))
    deep = u"deep" + u"ab" * 1500
    additions += [
        (u"wide", (0, 200)),                       # wide node, pair of 8-bit values
        (u"L", (300, 400, 500)),                   # wide node, short list without inline
        (deep, (1, 2, 3)),
        (deep[:1000], (-7,)),
        (deep[:2000], ()),
        (u"minus", (-1,)),
    ]
    return additions




def random_fixture(cls):
    """Sets on cls: the additions, the trie, its sorted keys, its image, and
    keys that are absent or inner nodes (prefixes, extensions, random)."""
    rng = random.Random(SEED)
    cls.additions = random_additions(rng)
    cls.trie = pravik.Pravik()
    for key, values in cls.additions:
        cls.trie.add(key, values)
    cls.keys = sorted(set(key for key, _ in cls.additions))
    cls.image = cls.trie.pack()
    probes = set()
    for key in cls.keys:
        probes.add(key[:-1])
        probes.add(key + u"a")
    for _ in range(300):
        probes.add(u"".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 9))))
    cls.absent_or_inner = sorted(probes.difference(cls.keys).difference([u""]))


class RandomTrie(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        random_fixture(cls)

    def test_image_covers_the_format(self):
        layout = pravik_image.check(self.image)
        figures = dict(pravik_image.stats(self.image))
        wide_kinds = set(r.kind for r in layout.records if r.wide and r.values)
        narrow_kinds = set(r.kind for r in layout.records if not r.wide and r.values)
        self.assertEqual(set([0, 1, 2, 3]), narrow_kinds)
        self.assertEqual(set([1, 2]), wide_kinds)
        self.assertTrue(figures["long edges"] > 0 and figures["short edges"] > 0, figures)
        self.assertTrue(figures["table entries"] > 0x400, figures)
        self.assertEqual(len(self.image), figures["image bytes"])
        self.assertEqual(3004, figures["longest key"])

    def test_every_key_reads_back(self):
        for key in self.keys:
            self.assertEqual(self.trie.find(key),
                             pravik_image.find(self.image, key), repr(key))
        self.assertEqual([-1], self.trie.find(u"minus"))
        self.assertEqual([-1], pravik_image.find(self.image, u"minus"))

    def test_inner_and_absent_keys(self):
        for key in self.absent_or_inner:
            self.assertEqual(self.trie.find(key), pravik_image.find(self.image, key), repr(key))

    def test_listing_is_the_keys_with_values(self):
        expected = []
        for key in self.keys:
            values = self.trie.find(key)
            if values is not None:
                expected.append((key, values))
        self.assertEqual(expected, pravik_image.items(self.image))


class ModuleImages(unittest.TestCase):
    def small_trie(self):
        trie = pravik.Pravik()
        for key, values in ((u"ab", (1, 2)), (u"ac", (3,)), (u"b", (70000, -5)),
                            (u"ba", ()), (u"c", tuple(range(1, 11)))):
            trie.add(key, values)
        return trie

    def test_corruptions_are_rejected(self):
        image = self.small_trie().pack()
        pravik_image.check(image)
        words = list(struct.unpack("<%dI" % (len(image) // 4), image))
        root, table = words[1], words[2]

        def changed(pos, word):
            out = list(words)
            out[pos] = word
            return out

        def swapped_table_units():
            units = list(struct.unpack("<%dH" % (2 * (len(words) - table)), image[4 * table:]))
            units[0], units[1] = units[1], units[0]
            return struct.pack("<%dI" % table, *words[:table]) + \
                struct.pack("<%dH" % len(units), *units)

        cases = [
            ("header word 0", changed(0, 1)),
            ("root position one back", changed(1, root - 1)),
            ("table position one on", changed(2, table + 1)),
            ("table position one back", changed(2, table - 1)),
            ("last word cut", words[:-1]),
            ("word appended", words + [0]),
            ("root edge one longer", changed(root + 1, words[root + 1] + 1)),
            ("root edge to the table", changed(root + 1, words[root + 1] & ~0x1FFFFF | 0x1FFFFF)),
            ("table units swapped", swapped_table_units()),
            ("odd length", image + b"\0"),
        ]
        for what, corrupt in cases:
            data = corrupt if isinstance(corrupt, bytes) else \
                struct.pack("<%dI" % len(corrupt), *corrupt)
            try:
                pravik_image.check(data)
            except FormatError:
                continue
            self.fail("%s: accepted" % what)

    def test_cache_and_invalidation(self):
        trie = self.small_trie()
        first = trie.pack()
        self.assertEqual(first, trie.pack())
        self.assertEqual(first, trie.raw())
        self.assertEqual(first, trie.pack(path_compression=False))
        trie.add(u"ab", (2,))  # nothing new: same contents, same bytes
        self.assertEqual(first, trie.pack())
        trie.add(u"abc", (9,))
        second = trie.pack()
        self.assertNotEqual(first, second)
        self.assertEqual(None, pravik_image.find(first, u"abc"))
        self.assertEqual([9], pravik_image.find(second, u"abc"))
        self.assertEqual(pravik_image.items(first),
                         [(k, v) for k, v in pravik_image.items(second) if k != u"abc"])

    def test_empty_trie(self):
        image = pravik.Pravik().pack()
        self.assertEqual([0, 3, 4, 0], list(struct.unpack("<4I", image)))
        self.assertEqual([], pravik_image.items(image))


if __name__ == "__main__":
    unittest.main()
