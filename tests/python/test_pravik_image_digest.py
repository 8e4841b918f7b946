"""The image of a large seeded token set, byte for byte: its SHA-1 was taken
from the store before its internals were rebuilt, so any change to the layout
or the node shapes that alters a single byte shows here."""
import hashlib
import unittest

import pravik


class Lcg(object):
    """The generator is our own, so the keys do not depend on the interpreter."""

    def __init__(self, seed):
        self.state = seed

    def next(self, bound):
        self.state = (self.state * 1103515245 + 12345) & 0x7FFFFFFF
        return (self.state >> 8) % bound


# Common prefixes, a wide alphabet (labels past 1024 table entries give long
# edge forms), the extreme units, and one stem with more than 31 children.
STEMS = [u"", u"mail-", u"mailbox-", u"x", u"\x00", u"\uffff\uffff", u"subject:re:re:", u"wide"]
ALPHABET = u"abcdefghijklmnopqrstuvwxyz0123456789-_.@\x00\xe9\u0436\uffff"


def values_for(rng):
    shape = rng.next(8)
    if shape == 0:
        return ()
    if shape == 1:  # kind 3 only: 0xFFFFFFFF and values 2**31 and more apart
        return (0xFFFFFFFF, rng.next(1 << 16) << 15)
    if shape == 2:  # many small values: short lists
        return tuple(rng.next(70000) for _ in range(rng.next(40)))
    if shape == 3:  # long lists
        return tuple(rng.next(1 << 30) * 3 for _ in range(1 + rng.next(6)))
    return tuple(rng.next(1 << (4 * shape)) for _ in range(1 + rng.next(2)))


def token_set(seed, count):
    rng = Lcg(seed)
    tokens = {}
    while len(tokens) < count:
        stem = STEMS[rng.next(len(STEMS))]
        if stem == u"wide":
            key = stem + unichr_(0x100 + rng.next(1500))
        else:
            key = stem + u"".join(ALPHABET[rng.next(len(ALPHABET))] for _ in range(1 + rng.next(12)))
            if rng.next(50) == 0:
                key += u"z" * (1 + rng.next(300))  # a long chain
        tokens[key] = values_for(rng)
    return tokens


def unichr_(code):
    return (u"\\u%04x" % code).encode("ascii").decode("unicode_escape")


def sha1(image):
    return hashlib.sha1(image).hexdigest()


# Recorded from the store as it was when these tests were written.
BUILT = "ce91befa26817e87d440475bf987f02c6211e9d8"
AFTER_ADDS = "f6b5414445fdcce1b39707a1b74894795a97c708"


class ImageDigest(unittest.TestCase):
    def test_built_then_added(self):
        tokens = token_set(2024, 20000)
        trie = pravik.Pravik(tokens)
        self.assertEqual(sha1(trie.pack()), BUILT)
        # Keys that cut the existing paths short, run past them or branch off
        # them, and values merged into existing keys.
        rng = Lcg(77)
        keys = sorted(tokens)
        for i in range(5000):
            key = keys[rng.next(len(keys))]
            cut = rng.next(len(key) + 3)
            if cut < len(key):
                key = key[:cut + 1]
            else:
                key += ALPHABET[rng.next(len(ALPHABET))] * (cut - len(key) + 1)
            trie.add(key, values_for(rng))
        self.assertEqual(sha1(trie.pack()), AFTER_ADDS)


if __name__ == "__main__":
    unittest.main()
