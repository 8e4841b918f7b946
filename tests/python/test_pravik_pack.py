"""pack and raw: the image as 32-bit words, the cache, refused arguments and tries."""
import struct
import unittest

import pravik

from py23 import unichr


def words(image):
    return list(struct.unpack('<%dI' % (len(image) // 4), image))


WORKED_EXAMPLE = [0x00000000, 0x00000008, 0x0000000A, 0x20002001, 0x00000004, 0x02000000,
                  0x80200002, 0x80400001, 0x01000000, 0x80000003, 0x00620061, 0x00000063]


class Images(unittest.TestCase):
    def test_images(self):
        cases = [
            ('empty trie', {}, [0, 3, 4, 0]),
            ('worked example', {u'ab': (1, 2), u'ac': (3,)}, WORKED_EXAMPLE),
            ('key without values', {u'k': ()}, [0, 4, 6, 0, 0x01000000, 0x80000001, 0x6B]),
            ('even table, no fill', {u'k': (0xFFFFFFFF,), u'l': (2 ** 31,)},
             [0, 7, 10, 0x60000001, 0xFFFFFFFF, 0x60000001, 0x80000000, 0x02000000, 0x80000004,
              0x80200002, 0x006C006B]),
        ]
        for name, tokens, expected in cases:
            p = pravik.Pravik(tokens)
            self.assertEqual(words(p.pack()), expected, name)
            self.assertEqual(words(p.raw()), expected, name)
            self.assertEqual(words(p.pack(False)), expected, name)
            self.assertEqual(words(p.raw(path_compression=False)), expected, name)

    def test_path_compression_is_refused_unless_false(self):
        p = pravik.Pravik({u'ab': (1,)})
        for value in (True, 0, None, 1, '', []):
            for method in (p.pack, p.raw):
                with self.assertRaises(ValueError) as caught:
                    method(path_compression=value)
                self.assertEqual(str(caught.exception), 'path compression is not supported',
                                 '%s(path_compression=%r)' % (method.__name__, value))
        for call in (lambda: p.pack(False, False), lambda: p.pack(other=False)):
            self.assertRaises(TypeError, call)

    def test_cache_follows_insertions(self):
        p = pravik.Pravik({u'ab': (1, 2), u'ac': (3,)})
        first = p.pack()
        self.assertEqual(p.pack(), first)
        self.assertEqual(p.raw(), first)
        p.add(u'ab', (1,))  # nothing new
        self.assertEqual(p.pack(), first)
        p.add(u'ad', (4,))
        self.assertEqual(len(p.pack()), len(first) + 8, 'a record, an edge and a label more')
        self.assertNotEqual(p.pack(), first)

    def test_million_unit_key_packs(self):
        p = pravik.Pravik({u'x' * 1000000: (1,)})
        image = words(p.pack())
        # A leaf, 999,999 inner nodes and the root with one edge each, then one table word.
        self.assertEqual(len(image), 3 + 1 + 2 * 1000000 + 1)
        self.assertEqual(image[:5], [0, 3 + 1 + 2 * 999999, 3 + 1 + 2 * 1000000, 2, 0x01000000])


class Inexpressible(unittest.TestCase):
    def test_too_many_children_is_refused_and_the_trie_stays_usable(self):
        # One code unit can start 65,536 keys; a header counts at most 8191 children.
        p = pravik.Pravik({u'a' + unichr(i): (i,) for i in range(8191)})
        packed = p.pack()
        p.add(u'a' + unichr(8191), (1,))
        for method in (p.pack, p.raw):
            with self.assertRaises(ValueError) as caught:
                method()
            self.assertEqual(str(caught.exception), 'could not pack this trie')
        self.assertEqual(p.find(u'a\u0005'), [5])
        p.add(u'b', (2,))
        self.assertEqual(p.find(u'b'), [2])
        self.assertRaises(ValueError, p.pack)
        self.assertEqual(words(packed)[3 + 8191], 0x9FFF0000)  # 8191 children did pack

    def test_all_code_units_after_one_prefix(self):
        p = pravik.Pravik({u'a' + unichr(i): () for i in range(65536)})
        self.assertRaises(ValueError, p.pack)


if __name__ == '__main__':
    unittest.main()
