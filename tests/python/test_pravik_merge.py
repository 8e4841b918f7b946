"""pravik.merge against the model it must equal: Pravik(union).pack(), the
union of the images' items with each image's values shifted by its offset."""
import os
import random
import shutil
import struct
import tempfile
import unittest

import pravik
from py23 import PY2, text_type, unichr

ALPHABET = u"abcde\u00e9\u4e2d" + (u"\U0001F600" if not PY2 else u"")


def random_shard(rng, keys, values_below):
    """{key: sorted values} over a few keys drawn from a small alphabet, so
    shards share keys and prefixes."""
    shard = {}
    for _ in range(keys):
        key = u"".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 6)))
        shard[key] = tuple(sorted(set(rng.randrange(values_below) for _ in range(rng.randint(1, 5)))))
    return shard


def union(shards, offsets):
    merged = {}
    for shard, offset in zip(shards, offsets):
        for key, values in shard.items():
            merged.setdefault(key, set()).update(v + offset for v in values)
    return dict((key, tuple(sorted(values))) for key, values in merged.items())


def images(shards):
    return [pravik.Image(pravik.Pravik(shard).pack()) for shard in shards]


class MergeEqualsPackingTheUnion(unittest.TestCase):
    def test_random_tries(self):
        rng = random.Random(23)
        for trial in range(300):
            count = rng.choice([1, 1, 2, 3, 5, 16])
            # Empty shards among them; every shard's values below its span.
            spans = [rng.choice([1, 10, 300, 70000]) for _ in range(count)]
            shards = [random_shard(rng, rng.choice([0, 1, 5, 40]), span) for span in spans]
            offsets = []
            at = rng.choice([0, 1, 1000, 2 ** 31 - 1 - sum(spans)])
            for span in spans:
                offsets.append(at)
                at += span
            expected = pravik.Pravik(union(shards, offsets)).pack()
            self.assertEqual(pravik.merge(images(shards), offsets), expected, (trial, shards, offsets))

    def test_written_to_a_path(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        shards = [{u"ab": (1, 2)}, {u"ab": (0,), u"b": (3,)}]
        target = os.path.join(folder, "merged.pravik")
        self.assertIsNone(pravik.merge(images(shards), [0, 10], path=target))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), pravik.Pravik({u"ab": (1, 2, 10), u"b": (13,)}).pack())
        self.assertEqual(os.listdir(folder), ["merged.pravik"])
        with self.assertRaises(IOError):
            pravik.merge(images(shards), [0, 10], path=os.path.join(folder, "none", "x"))
        self.assertEqual(os.listdir(folder), ["merged.pravik"])

    def test_unsorted_foreign_values_are_never_merged_wrongly(self):
        foreign = long_list_image([70002, 70000, 70001])
        other = pravik.Image(pravik.Pravik({u"k": (5,)}).pack())
        # The image reader may refuse such a set as malformed; if it reads
        # it, the merged set is sorted.
        try:
            merged = pravik.merge([other, foreign], [0, 0])
        except pravik.Error as err:
            self.assertIn("image 1: word 3: values [70002, 70000, 70001] are not in the store's order", str(err))
        else:
            self.assertEqual(pravik.Image(merged).find(u"k"), [5, 70000, 70001, 70002])


def long_list_image(values):
    """An image of one key whose long list (kind 3) holds values as given,
    in that order."""
    data = pravik.Pravik({u"k": (70000, 70001, 70002)}).pack()
    words = list(struct.unpack("<%dI" % (len(data) // 4), data))
    at = words.index(70000)
    words[at:at + 3] = values
    return pravik.Image(struct.pack("<%dI" % len(words), *words))


class Refusals(unittest.TestCase):
    def test_values_and_ranges(self):
        one = images([{u"a": (0, 5)}])[0]
        two = images([{u"a": (1,)}])[0]
        # (images, offsets, exception, message fragment)
        for imgs, offsets, error, fragment in [
                ([one], [2 ** 31 - 5], ValueError, "leaves 0..2**31-1"),
                ([one], [-1], ValueError, "leaves 0..2**31-1"),
                ([one, two], [0, 3], ValueError, "overlap"),
                ([one, two], [0], ValueError, "same length"),
                ([one, u"x"], [0, 6], TypeError, "pravik.Image"),
                ([one], [1.5], ValueError, "offsets must be ints"),
                ([one], [2 ** 40], ValueError, "offsets must be ints"),
                ([pravik.Image(b"\0\0\0\0\3\0\0\0\4\0\0\0\0\0\0\x80")], [0], pravik.Error, "image 0: word 3"),
                # A set wider than 2^31 has no order to check: its least
                # value is not its first.
                ([long_list_image([0, 0x80000000, 5])], [0], ValueError, "leaves 0..2**31-1")]:
            with self.assertRaises(error) as caught:
                pravik.merge(imgs, offsets)
            self.assertIn(fragment, str(caught.exception), (offsets, fragment))

    def test_a_key_past_the_caps_is_named(self):
        # "re" with 40 continuations takes a wide header: 65,535 values at most.
        half = dict((u"re" + unichr(0x100 + i), (1,)) for i in range(40))
        half[u"re"] = tuple(range(1, 35001))
        img = images([half])[0]
        self.assertEqual(len(pravik.merge([img], [0])), len(pravik.Pravik(half).pack()))
        with self.assertRaises(pravik.Error) as caught:
            pravik.merge([img, img], [0, 35000])
        self.assertIn("key %r holds 70000 values at a node with 40 children" % text_type(u"re"),
                      str(caught.exception))
        # 8191 children at most, here at the root.
        keys = [unichr(0x100 + i) for i in range(9000)]
        parts = images([dict((k, (0,)) for k in keys[:4500]), dict((k, (0,)) for k in keys[4500:])])
        with self.assertRaises(pravik.Error) as caught:
            pravik.merge(parts, [0, 1])
        self.assertIn("continues with 9000 labels", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
