"""Pravik(d) loads its dictionary in bulk: the trie must be the one that add()
of every item builds, and a bad item must fail as it did item by item."""
import hashlib
import unittest

import pravik

from py23 import long_int, py2_only


def scrambled_tokens(n):
    """n keys with long shared prefixes, wide and zero units, 0 to 3 values."""
    tokens = {}
    state = 99
    alphabet = u"ab\x00\xe9\u0436\uffff"
    while len(tokens) < n:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        length = state % 9
        key = u"mail-" + u"".join(alphabet[(state >> (3 * i)) % len(alphabet)] for i in range(length))
        tokens[key] = tuple(range(state % 4)) if key[-1:] != u"a" else ()
    return tokens


# (length, SHA-1) of the image of scrambled_tokens(3000), as 2.7 packs it.
IMAGE_3000 = (62776, "9083b31a88125249a6f34ed6fb0a73bee5f6f8ce")


class BulkLoad(unittest.TestCase):
    def test_same_trie_as_adding_one_by_one(self):
        for n in (1, 2, 50, 3000):
            tokens = scrambled_tokens(n)
            bulk = pravik.Pravik(tokens)
            one_by_one = pravik.Pravik()
            for key, values in tokens.items():
                one_by_one.add(key, values)
            self.assertEqual(bulk.pack(), one_by_one.pack(), "%d keys" % n)
            for key, values in tokens.items():
                expected = list(values) if values else None
                self.assertEqual(bulk.find(key), expected, "%d keys: %r" % (n, key))

    def test_image_is_the_same_on_every_interpreter(self):
        # Digest of the image as 2.7 packs it; dict order differs between
        # the interpreters, the trie does not.
        image = pravik.Pravik(scrambled_tokens(3000)).pack()
        self.assertEqual((len(image), hashlib.sha1(image).hexdigest()), IMAGE_3000)

    def test_bad_item_anywhere_fails_the_whole_load(self):
        good = scrambled_tokens(500)
        bad_items = [
            (u"", (1,), "key must be nonempty"),
            (b"bytes", (1,), "key must be a unicode string"),
            (u"list", [1], "values must a tuple of 32-bit unsigned integers"),
            (u"bool", (1, True), "values must be 32-bit unsigned integers (1)"),
        ] + py2_only([
            (u"long", (1, long_int(2)), "values must be 32-bit unsigned integers (1)"),
        ])
        for key, values, message in bad_items:
            tokens = dict(good)
            tokens[key] = values
            with self.assertRaises(ValueError) as caught:
                pravik.Pravik(tokens)
            self.assertEqual(str(caught.exception), message, repr(key))

    def test_first_bad_item_in_dict_order_decides_the_error(self):
        tokens = scrambled_tokens(200)
        tokens[u""] = (1,)
        tokens[u"x"] = [1]
        messages = {u"": "key must be nonempty", u"x": "values must a tuple of 32-bit unsigned integers"}
        first_bad = [k for k in tokens if k in messages][0]
        with self.assertRaises(ValueError) as caught:
            pravik.Pravik(tokens)
        self.assertEqual(str(caught.exception), messages[first_bad])


if __name__ == "__main__":
    unittest.main()
