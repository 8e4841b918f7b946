"""Prefix listings, prefix lookups and the set queries (all_of, any_of) of
Pravik and Image, against a model over the same dict, with their edge cases
and the abuse they must survive."""

import gc
import random
import sys
import unittest

import pravik
import test_pravik_image as hand_built
from py23 import PY2, unichr
from test_pravik_image import image

# Python 3 keys may hold code points past U+FFFF, kept as surrogate pairs; a
# lone high surrogate is the first unit of such a pair.
ALPHABET = [u"a", u"b", u"\xe9", u"\uffff"] + ([] if PY2 else [u"\U0001F600", u"\ud83d"])


def units(text):
    if PY2:
        return tuple(ord(c) for c in text)
    data = text.encode("utf-16-le", "surrogatepass")
    return tuple(data[i] | data[i + 1] << 8 for i in range(0, len(data), 2))


def signed(value):
    return value - (1 << 32) if value >= 1 << 31 else value


class Model(object):
    """The keys with values and their sets, as the queries promise them."""

    def __init__(self, tokens):
        self.sets = dict((k, set(signed(v) for v in vs)) for k, vs in tokens.items() if vs)

    def below(self, prefix):
        p = units(prefix)
        return sorted((k for k in self.sets if units(k)[:len(p)] == p), key=units)

    def items(self, prefix=u""):
        return [(k, sorted(self.sets[k])) for k in self.below(prefix)]

    def prefixes(self, text):
        u = units(text)
        return [(k, sorted(self.sets[k])) for k in sorted(self.sets, key=lambda k: len(units(k)))
                if units(k) == u[:len(units(k))]]

    def of_prefix(self, prefix):
        out = set()
        for k in self.below(prefix):
            out |= self.sets[k]
        return out

    def all_of(self, keys, prefixes=(), exclude=(), exclude_prefixes=()):
        terms = [self.sets.get(k, set()) for k in keys] + [self.of_prefix(p) for p in prefixes]
        if not terms:
            return []
        result = set.intersection(*terms)
        for k in exclude:
            result -= self.sets.get(k, set())
        for p in exclude_prefixes:
            result -= self.of_prefix(p)
        return sorted(result)

    def any_of(self, keys, prefixes=()):
        out = set()
        for k in keys:
            out |= self.sets.get(k, set())
        for p in prefixes:
            out |= self.of_prefix(p)
        return sorted(out)


def random_tokens(rng, count):
    tokens = {}
    for _ in range(count):
        key = u"".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 5)))
        wide = rng.random() < 0.1  # a set spanning 2**31
        values = tuple(rng.choice((rng.randint(0, 300), rng.randint(0, (1 << 32) - 1) if wide else 7))
                       for _ in range(rng.choice((0, 1, 2, 3, 8, 40))))
        tokens[key] = values
    return tokens


def both(tokens):
    trie = pravik.Pravik(tokens)
    return [trie, pravik.Image(trie.pack())]


class AgreesWithTheModel(unittest.TestCase):
    """Random tries, read as a Pravik and as its Image, every call against the model."""

    def test_every_call(self):
        rng = random.Random(17)
        for trial in range(25):
            tokens = random_tokens(rng, rng.choice((1, 10, 60)))
            model = Model(tokens)
            keys = list(tokens)
            probes = [u"", u"zz"] + keys + [k[:len(k) // 2] for k in keys] + [k + u"a" for k in keys]
            for t in both(tokens):
                where = (trial, type(t).__name__)
                self.assertEqual(len(model.sets), len(t), where)
                self.assertEqual(bool(model.sets), bool(t), where)
                for p in probes:
                    self.assertEqual(model.items(p), list(t.items(p)), (where, p))
                    self.assertEqual(model.below(p), list(t.keys(prefix=p)), (where, p))
                    self.assertEqual(model.prefixes(p), list(t.prefixes(p)), (where, p))
                    longest = model.prefixes(p)
                    self.assertEqual(longest[-1] if longest else None, t.longest_prefix(p), (where, p))
                    if p:
                        self.assertEqual(p in model.sets, p in t, (where, p))
                for _ in range(40):
                    groups = [[rng.choice(probes) or u"a" for _ in range(rng.randint(0, 3))] for _ in "kk"] + \
                             [[rng.choice(probes) for _ in range(rng.randint(0, 2))] for _ in "pp"]
                    keys_, exclude, prefixes, exclude_prefixes = groups
                    self.assertEqual(model.all_of(keys_, prefixes, exclude, exclude_prefixes),
                                     t.all_of(keys_, prefixes, exclude, exclude_prefixes), (where, groups))
                    self.assertEqual(model.any_of(keys_, prefixes), t.any_of(keys_, prefixes=prefixes),
                                     (where, groups))

    def test_added_key_by_key_as_built_at_once(self):
        rng = random.Random(5)
        tokens = random_tokens(rng, 80)
        trie = pravik.Pravik()
        for key, values in tokens.items():
            trie.add(key, values)
        model = Model(tokens)
        self.assertEqual(model.items(), list(trie.items()))
        self.assertEqual(len(model.sets), len(trie))


class EdgeCases(unittest.TestCase):
    TOKENS = {u"meet": (3, 1, 2), u"meeting": (2, 5), u"budget": (2, 3, 9), u"draft": (3,), u"spam": (5,),
              u"me": (7,), u"inner": (), u"x": (4294967295, 0, 2147483648)}

    # (call, expected): each on a Pravik and on its Image.
    CASES = [
        (lambda t: list(t.keys()), [u"budget", u"draft", u"me", u"meet", u"meeting", u"spam", u"x"]),
        (lambda t: list(t.keys(u"me")), [u"me", u"meet", u"meeting"]),  # the prefix is a key
        (lambda t: list(t.keys(u"mex")), []),                          # absent prefix
        (lambda t: list(t.keys(u"inner")), []),                        # a key without values
        (lambda t: list(t.items(u"meeting")), [(u"meeting", [2, 5])]),
        (lambda t: list(t.items(u"x")), [(u"x", [-2147483648, -1, 0])]),  # ascending as signed
        (lambda t: len(t), 7),
        (lambda t: (u"inner" in t, u"mee" in t, u"me" in t), (False, False, True)),
        (lambda t: t.longest_prefix(u""), None),
        (lambda t: t.longest_prefix(u"meetings"), (u"meeting", [2, 5])),
        (lambda t: t.longest_prefix(u"innermost"), None),
        (lambda t: t.longest_prefix(u"mexico"), (u"me", [7])),
        (lambda t: list(t.prefixes(u"")), []),
        (lambda t: list(t.prefixes(u"meetings")), [(u"me", [7]), (u"meet", [1, 2, 3]), (u"meeting", [2, 5])]),
        (lambda t: t.all_of([]), []),                                   # nothing to intersect
        (lambda t: t.all_of([], exclude=[u"spam"]), []),
        (lambda t: t.all_of([u"budget"]), [2, 3, 9]),
        (lambda t: t.all_of([u"budget", u"budget"]), [2, 3, 9]),        # a key given twice
        (lambda t: t.all_of([u"budget", u"inner"]), []),
        (lambda t: t.all_of([u"budget", u"nothing"]), []),
        (lambda t: t.all_of([u"budget"], [u"mee"]), [2, 3]),
        (lambda t: t.all_of([u"budget"], [u"mee"], [u"draft"]), [2]),
        (lambda t: t.all_of([u"budget"], exclude_prefixes=[u""]), []),  # exclude of everything
        (lambda t: t.all_of([], [u""]), [-2147483648, -1, 0, 1, 2, 3, 5, 7, 9]),
        (lambda t: t.all_of([], [u"me", u"s"]), [5]),
        (lambda t: t.all_of(iter([u"meet"]), prefixes=(p for p in [u"meeting"])), [2]),
        (lambda t: t.any_of([]), []),
        (lambda t: t.any_of([u"draft", u"nothing"], [u"sp", u"zz"]), [3, 5]),
        (lambda t: t.any_of((), prefixes=[u"x"]), [-2147483648, -1, 0]),
    ]

    def test_cases(self):
        for t in both(self.TOKENS):
            for i, (call, expected) in enumerate(self.CASES):
                self.assertEqual(expected, call(t), (type(t).__name__, i))

    def test_empty_trie_is_falsy(self):
        for t in both({}):
            self.assertEqual((0, False, [], None), (len(t), bool(t), list(t.items()), t.longest_prefix(u"a")))

    def test_refused_arguments(self):
        # (call, exception, message): a bare string is one key, never its characters.
        cases = [
            (lambda t: t.all_of(u"meet"), TypeError, "keys must be an iterable of strings, not a string"),
            (lambda t: t.all_of([], u"me"), TypeError, "prefixes must be an iterable of strings, not a string"),
            (lambda t: t.all_of([], exclude=u"x"), TypeError, "exclude must be an iterable of strings, not a string"),
            (lambda t: t.all_of([], exclude_prefixes=b"x"), TypeError,
             "exclude_prefixes must be an iterable of strings, not a string"),
            (lambda t: t.any_of(b"meet"), TypeError, "keys must be an iterable of strings, not a string"),
            (lambda t: t.all_of([u"a", 3]), ValueError, "key must be a unicode string"),
            (lambda t: t.all_of([u""]), ValueError, "key must be nonempty"),
            (lambda t: t.all_of([], exclude=[u""]), ValueError, "key must be nonempty"),
            (lambda t: t.keys(3), ValueError, "key must be a unicode string"),
            (lambda t: t.longest_prefix(None), ValueError, "key must be a unicode string"),
            (lambda t: t.all_of(5), TypeError, None),
            (lambda t: t.all_of([], nothing=[]), TypeError, None),
        ]
        for t in both(self.TOKENS):
            for i, (call, exception, message) in enumerate(cases):
                with self.assertRaises(exception) as caught:
                    call(t)
                if message:
                    self.assertEqual(message, str(caught.exception), (type(t).__name__, i))

    def test_an_iterable_that_fails_midway(self):
        def keys():
            yield u"meet"
            raise KeyError("from the iterable")
        for t in both(self.TOKENS):
            self.assertRaises(KeyError, t.all_of, keys())
            self.assertEqual([1, 2, 3], t.all_of([u"meet"]))


class Abuse(unittest.TestCase):
    def test_add_while_listing_stops_the_listing(self):
        for listing in (lambda t: t.keys(), lambda t: t.items(), lambda t: t.items(u"a"), lambda t: t.keys(u"zz")):
            trie = pravik.Pravik(dict((u"a" + unichr(97 + i), (i,)) for i in range(20)))
            it = listing(trie)
            first = next(it, None)
            trie.add(u"q" * 300, tuple(range(100)))  # moves the store's arrays
            self.assertRaises(RuntimeError, next, it)
            self.assertRaises(RuntimeError, next, it)
            self.assertTrue(first is None or first in (u"aa", (u"aa", [0])))

    def test_an_iterable_that_adds_to_the_trie(self):
        trie = pravik.Pravik({u"a": (1, 2)})

        def keys():
            yield u"a"
            for i in range(200):
                trie.add(u"b%d" % i, (2, 3))
            yield u"b7"
        self.assertEqual([2], trie.all_of(keys()))
        self.assertEqual([1, 2, 3], trie.any_of([u"a"], prefixes=iter([u"b"])))

    def test_collections_that_add_during_steps(self):
        # A collection in a step runs __del__ methods that add to the trie:
        # the step finishes with what it read, the next one raises.
        trie = pravik.Pravik(dict((u"k%03d" % i, tuple(range(i, i + 30))) for i in range(300)))

        class Adder(object):
            def __del__(self):
                trie.add(u"z" + unichr(0x100 + len(trie)), tuple(range(50)))

        threshold = gc.get_threshold()
        gc.set_threshold(1)
        try:
            seen = []
            try:
                for key, values in trie.items():
                    a = Adder()
                    a.cycle = a
                    del a
                    seen.append((key, values))
            except RuntimeError:
                pass
            for key, values in seen:
                self.assertEqual(list(range(int(key[1:]), int(key[1:]) + 30)), values)
        finally:
            gc.set_threshold(*threshold)
            gc.collect()


class Malformed(unittest.TestCase):
    def test_every_call_on_every_corruption_raises_the_module_error_or_answers(self):
        calls = [lambda img: list(img.keys(u"a")), lambda img: list(img.items(u"ab")),
                 lambda img: img.longest_prefix(u"abc"), lambda img: list(img.prefixes(u"ac")),
                 lambda img: img.all_of([u"ab"], [u"a"], [u"ac"], [u"b"]), lambda img: img.any_of([u"ac"], [u""]),
                 lambda img: img.all_of([], [u""])]
        for what, words, _ in hand_built.Corruptions.CASES:
            data = words if isinstance(words, bytes) else image(words)
            try:
                img = pravik.Image(data)
            except pravik.Error:
                continue
            for call in calls:
                try:
                    call(img)
                except pravik.Error:
                    pass


if __name__ == "__main__":
    unittest.main()
