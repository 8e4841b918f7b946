"""find reads the key's units in place: hits, misses at every depth, and a
unit above U+FFFF refused wherever it stands, as when the key was copied."""
import sys
import unittest

import pravik

from py23 import PY2, unichr

# 2.7 here keeps a code point above U+FFFF as one unit, which no label holds.
WIDE = unichr(0x10000) if PY2 and sys.maxunicode > 0xFFFF else None
UCS2 = "pravik can only handle UCS-2 (16-bit) characters"
TOKENS = {u"ab": (1, 2), u"abcd": (3,), u"b": (), u"\x00\uffff": (4,), u"\uffff": (5,), u"x" * 300: (6,)}


class Lookups(unittest.TestCase):
    def test_hits_and_misses(self):
        p = pravik.Pravik(TOKENS)
        cases = [
            (u"ab", [1, 2]),
            (u"abcd", [3]),
            (u"\x00\uffff", [4]),
            (u"\uffff", [5]),
            (u"x" * 300, [6]),
            (u"b", None),        # stored without values
            (u"a", None),        # inner node
            (u"abc", None),      # inner node below a key
            (u"abcde", None),    # runs past a leaf
            (u"ac", None),       # no edge below the first unit
            (u"\x00", None),
            (u"x" * 299, None),
            (u"x" * 301, None),
            (u"q", None),        # no edge at the root
        ]
        for key, expected in cases:
            self.assertEqual(p.find(key), expected, repr(key))
            self.assertEqual(p.find_packed(key), expected, repr(key))

    @unittest.skipUnless(WIDE, "wide units are surrogate pairs here")
    def test_wide_unit_refused_wherever_it_stands(self):
        p = pravik.Pravik(TOKENS)
        keys = [
            WIDE,                # first unit
            u"ab" + WIDE,        # after a stored key
            u"a" + WIDE + u"b",  # in the middle of a stored path
            u"abcd" + WIDE,      # past a leaf
            u"q" + WIDE,         # after a miss at the root
            u"acz" + WIDE,       # after a miss further down
            u"q" + WIDE + u"z",
        ]
        for key in keys:
            with self.assertRaises(ValueError) as caught:
                p.find(key)
            self.assertEqual(str(caught.exception), UCS2, repr(key))


@unittest.skipIf(PY2, "Python 3 strings hold code points")
class SurrogatePairs(unittest.TestCase):
    def test_astral_keys_are_found_as_their_pairs(self):
        p = pravik.Pravik(TOKENS)
        p.add(u"\U0001F600", (7,))
        p.add(u"ab\U00010000", (8,))
        cases = [
            (u"\U0001F600", [7]),
            (u"\ud83d\ude00", [7]),      # the same units, spelled as a pair
            (u"\ud83d", None),            # the high half is an inner node
            (u"\U0001F601", None),        # shares the high half only
            (u"ab\U00010000", [8]),
            (u"a\U00010000", None),       # miss inside a stored path
            (u"abcd\U00010000", None),    # past a leaf
            (u"q\U00010000z", None),      # miss at the root
            (u"ab", [1, 2]),
        ]
        for key, expected in cases:
            self.assertEqual(p.find(key), expected, repr(key))


if __name__ == "__main__":
    unittest.main()
