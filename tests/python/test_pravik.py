"""The Pravik type: construction, add, find and every argument error."""
import copy
import gc
import pickle
import struct
import sys
import unittest

import pravik

from py23 import PY2, long_int, py2_only, text_type


class UnicodeSub(text_type):
    pass


class TupleSub(tuple):
    pass


class DictSub(dict):
    pass


class IntSub(int):
    pass


ASTRAL = u'\U0001F600'

FIXTURE = {u'ab': (1, 2), u'ac': (3,), u'empty': ()}


def snapshot(p, extra_key):
    """Everything a failed call must leave as it was."""
    keys = sorted(FIXTURE) + [extra_key]
    return [p.find(k) for k in keys], p.pack()


class Errors(unittest.TestCase):
    # (description, call on a fixture trie, exception, message or None for the interpreter's own)
    CASES = [
        ('add: list of values', lambda p: p.add(u'new', [1]), ValueError,
         'values must a tuple of 32-bit unsigned integers'),
        ('add: tuple subclass', lambda p: p.add(u'new', TupleSub((1,))), ValueError,
         'values must a tuple of 32-bit unsigned integers'),
        ('add: None values', lambda p: p.add(u'new', None), ValueError,
         'values must a tuple of 32-bit unsigned integers'),
        ('add: values checked before the key', lambda p: p.add(u'', [1]), ValueError,
         'values must a tuple of 32-bit unsigned integers'),
        ('add: empty key', lambda p: p.add(u'', (1,)), ValueError, 'key must be nonempty'),
        ('add: empty unicode subclass', lambda p: p.add(UnicodeSub(u''), (1,)), ValueError,
         'key must be nonempty'),
        ('add: byte-string key', lambda p: p.add(b'new', (1,)), ValueError,
         'key must be a unicode string'),
        ('add: empty byte-string key', lambda p: p.add(b'', (1,)), ValueError,
         'key must be a unicode string'),
        ('add: unicode subclass', lambda p: p.add(UnicodeSub(u'new'), (1,)), ValueError,
         'key must be a unicode string'),
        ('add: integer key', lambda p: p.add(5, (1,)), ValueError, 'key must be a unicode string'),
        ('add: bool', lambda p: p.add(u'new', (True,)), ValueError,
         'values must be 32-bit unsigned integers (1)'),
        ('add: float', lambda p: p.add(u'new', (1.0,)), ValueError,
         'values must be 32-bit unsigned integers (1)'),
        ('add: 2**32', lambda p: p.add(u'new', (2 ** 32,)), ValueError,
         'values must be 32-bit unsigned integers (1)'),
        ('add: -2**31 - 1', lambda p: p.add(u'new', (-2 ** 31 - 1,)), ValueError,
         'values must be 32-bit unsigned integers (1)'),
        ('add: bad value after good ones', lambda p: p.add(u'ab', (7, 8, 'x')), ValueError,
         'values must be 32-bit unsigned integers (1)'),
        ('add: one argument', lambda p: p.add(u'new'), TypeError, None),
        ('add: three arguments', lambda p: p.add(u'new', (1,), (2,)), TypeError, None),
        ('find: byte string', lambda p: p.find(b'ab'), ValueError, 'key must be a unicode string'),
        ('find: integer', lambda p: p.find(1), ValueError, 'key must be a unicode string'),
        ('find: empty key', lambda p: p.find(u''), ValueError, 'key must be nonempty'),
        ('find: empty unicode subclass', lambda p: p.find(UnicodeSub(u'')), ValueError,
         'key must be nonempty'),
        ('find: no argument', lambda p: p.find(), TypeError, None),
        ('find_packed: byte string', lambda p: p.find_packed(b'ab'), ValueError,
         'key must be a unicode string'),
        ('pravik: None', lambda p: pravik.Pravik(None), ValueError, 'tokens must be a dict'),
        ('pravik: list', lambda p: pravik.Pravik([(u'a', (1,))]), ValueError,
         'tokens must be a dict'),
        ('pravik: dict subclass', lambda p: pravik.Pravik(DictSub({u'a': (1,)})), ValueError,
         'tokens must be a dict'),
        ('pravik: keyword None', lambda p: pravik.Pravik(tokens=None), ValueError,
         'tokens must be a dict'),
        ('pravik: bad item', lambda p: pravik.Pravik({u'a': [1]}), ValueError,
         'values must a tuple of 32-bit unsigned integers'),
        ('pravik: keyword bad item', lambda p: pravik.Pravik(tokens={b'a': (1,)}), ValueError,
         'key must be a unicode string'),
        ('pravik: two arguments', lambda p: pravik.Pravik({}, {}), TypeError, None),
        ('pravik: tokens twice', lambda p: pravik.Pravik({}, tokens={}), TypeError, None),
        ('add: int subclass', lambda p: p.add(u'new', (IntSub(1),)), ValueError,
         'values must be 32-bit unsigned integers (1)'),
        ('add: 2**64', lambda p: p.add(u'new', (2 ** 64,)), ValueError,
         'values must be 32-bit unsigned integers (1)'),
        ('add: -2**63 - 1', lambda p: p.add(u'new', (-2 ** 63 - 1,)), ValueError,
         'values must be 32-bit unsigned integers (1)'),
    ]
    # 2.7 keeps a code point above U+FFFF as one unit, and has long integers.
    CASES += py2_only([
        ('add: astral character', lambda p: p.add(u'n' + ASTRAL, (1,)), ValueError,
         'pravik can only handle UCS-2 (16-bit) characters'),
        ('add: key checked before values', lambda p: p.add(ASTRAL, (long_int(1),)), ValueError,
         'pravik can only handle UCS-2 (16-bit) characters'),
        ('add: long integer', lambda p: p.add(u'new', (long_int(1),)), ValueError,
         'values must be 32-bit unsigned integers (1)'),
        ('find: astral character', lambda p: p.find(u'a' + ASTRAL), ValueError,
         'pravik can only handle UCS-2 (16-bit) characters'),
    ])

    def test_each_error_leaves_the_trie_unchanged(self):
        for name, call, exc, message in self.CASES:
            p = pravik.Pravik(dict(FIXTURE))
            before = snapshot(p, u'new')
            try:
                call(p)
            except exc as e:
                if message is not None:
                    self.assertEqual(str(e), message, name)
            else:
                self.fail('%s: no %s' % (name, exc.__name__))
            self.assertEqual(snapshot(p, u'new'), before, name)

    @unittest.skipUnless(PY2, 'Python 3 splits the character into a surrogate pair')
    def test_astral_character_is_one_unit_here(self):
        # This interpreter keeps code points above U+FFFF as single units.
        self.assertEqual(sys.maxunicode, 0x10FFFF)
        self.assertEqual(len(ASTRAL), 1)


@unittest.skipIf(PY2, 'Python 3 strings hold code points')
class CodePoints(unittest.TestCase):
    """A str is stored as its UTF-16 units, whichever width the interpreter
    keeps it in: a code point above U+FFFF is a surrogate pair."""

    KEYS = [
        (u'abc', 3),                    # one byte a unit
        (u'\x00\xe9\xff', 3),
        (u'\u0100\u0436\uffff', 3),     # two bytes
        (u'\U0001F600', 2),             # four bytes
        (u'a\U00010000\uffffb', 5),
        (u'\U0010FFFF\x01', 3),
    ]

    def test_every_width_is_found(self):
        tokens = dict((key, (i,)) for i, (key, _) in enumerate(self.KEYS))
        for p in (pravik.Pravik(tokens), pravik.Pravik()):
            for key, values in tokens.items():
                p.add(key, values)
            for i, (key, _) in enumerate(self.KEYS):
                self.assertEqual(p.find(key), [i], repr(key))
                self.assertEqual(p.find(key[:-1] + u'\U0001F601'), None, repr(key))

    def test_stored_as_utf16_units(self):
        for key, units in self.KEYS:
            spelled = u''.join(surrogate_pairs(key))
            self.assertEqual(len(spelled), units, repr(key))
            p = pravik.Pravik({key: (7,)})
            self.assertEqual(p.find(spelled), [7], repr(key))
            self.assertEqual(p.pack(), pravik.Pravik({spelled: (7,)}).pack(), repr(key))

    def test_image_holds_the_surrogate_pair(self):
        image = pravik.Pravik({u'\U0001F600': (1,)}).pack()
        table = struct.unpack('<2H', image[-4:])
        self.assertEqual(table, (0xD83D, 0xDE00))


def surrogate_pairs(key):
    """key with each code point above U+FFFF spelled as its surrogate pair."""
    for c in key:
        n = ord(c)
        if n > 0xFFFF:
            n -= 0x10000
            yield chr(0xD800 | n >> 10)
            yield chr(0xDC00 | n & 0x3FF)
        else:
            yield c


class Construction(unittest.TestCase):
    def test_variants(self):
        tokens = {u'a': (1, 2)}
        cases = [
            ('no argument', (), {}, None),
            ('dict', (tokens,), {}, [1, 2]),
            ('keyword tokens', (), {'tokens': tokens}, [1, 2]),
            # **kwargs built from decoded JSON name the keyword in unicode.
            ('keyword tokens named in unicode', (), {u'tokens': tokens}, [1, 2]),
            ('other keyword ignored', (), {'other': tokens}, None),
            ('dict and other keyword', (tokens,), {'other': 1}, [1, 2]),
            ('empty dict', ({},), {}, None),
        ]
        for name, args, kwargs, expected in cases:
            p = pravik.Pravik(*args, **kwargs)
            self.assertEqual(p.find(u'a'), expected, name)
            self.assertEqual(p.find(u'b'), None, name)

    def test_subclass(self):
        class Sub(pravik.Pravik):
            def __init__(self, tokens=None, label=''):
                self.label = label

        s = Sub({u'k': (7,)}, label='mine')
        self.assertEqual((s.find(u'k'), s.label), ([7], 'mine'))
        self.assertIsInstance(s, pravik.Pravik)

    def test_first_bad_item_in_dict_order_stops_construction(self):
        released = []

        class Tracked(pravik.Pravik):
            def __del__(self):
                released.append(True)

        tokens = {u'': (1,), u'x': [1], u'good': (2,)}
        messages = {u'': 'key must be nonempty',
                    u'x': 'values must a tuple of 32-bit unsigned integers'}
        first_bad = [k for k in tokens if k in messages][0]
        with self.assertRaises(ValueError) as caught:
            Tracked(tokens)
        self.assertEqual(str(caught.exception), messages[first_bad])
        self.assertEqual(released, [True], 'the half-built object is released')

    def test_every_item_read_once_and_first_bad_one_raises(self):
        # Items are read some way ahead of their conversion; around and past
        # that window none may be skipped, repeated or raised out of turn.
        list_message = 'values must a tuple of 32-bit unsigned integers'
        int_message = 'values must be 32-bit unsigned integers (1)'
        for n in (1, 15, 16, 17, 18, 40, 1000):
            tokens = dict((u'k%d' % i, (i, n)) for i in range(n))
            trie = pravik.Pravik(tokens)
            self.assertEqual([trie.find(k) for k in tokens], [sorted(v) for v in tokens.values()], n)
            order = list(tokens)
            for first in sorted(set([0, 8, 16, 17, n - 2])):
                if not 0 <= first < n - 1:
                    continue
                bad = dict(tokens)
                bad[order[first]] = [1]
                bad[order[-1]] = (2 ** 40,)
                with self.assertRaises(ValueError) as caught:
                    pravik.Pravik(bad)
                self.assertEqual(str(caught.exception), list_message, (n, first))
            bad = dict(tokens)
            bad[order[-1]] = (2 ** 40,)
            with self.assertRaises(ValueError) as caught:
                pravik.Pravik(bad)
            self.assertEqual(str(caught.exception), int_message, n)

    def test_type_and_module(self):
        self.assertEqual(pravik.__doc__, 'C trie implementation')
        self.assertEqual(pravik.Pravik.__name__, 'Pravik')
        self.assertEqual(pravik.Pravik.__module__, 'pravik')
        self.assertEqual(pravik.Pravik.__doc__, 'pravik objects')
        self.assertTrue(issubclass(pravik.Error, Exception))
        self.assertEqual(repr(pravik.Error), "<class 'pravik.Error'>")
        docs = [
            ('add', 'Add a key and associated values to the trie.'),
            ('find', 'Find a key in the trie and return a list of its associated values, '
                     'or None if the key is not in the tire.'),
            ('find_packed', 'Deprecated.'),
            ('pack', 'Pack a trie into a sequence of bytes.'),
            ('raw', 'Return the raw bytes of a packed trie.'),
            ('printstats', 'Print trie stats to the console.'),
            ('dump', 'Dump trie to console for debugging.'),
        ]
        for name, doc in docs:
            self.assertEqual(getattr(pravik.Pravik, name).__doc__, doc, name)


class Values(unittest.TestCase):
    def test_stored_as_32_bit_words_in_signed_order(self):
        cases = [
            ((3, 1, 2), [1, 2, 3]),
            ((-1,), [-1]),
            ((4294967295,), [-1]),
            ((-1, 4294967295), [-1]),
            ((2 ** 31,), [-2 ** 31]),
            ((-2 ** 31, 2 ** 31), [-2 ** 31]),
            ((3, -5), [-5, 3]),
            ((2 ** 31 - 1, -2 ** 31, 0, 2 ** 32 - 2), [-2 ** 31, -2, 0, 2 ** 31 - 1]),
            ((), None),
        ]
        for values, expected in cases:
            p = pravik.Pravik()
            p.add(u'k', values)
            self.assertEqual(p.find(u'k'), expected, repr(values))
            self.assertEqual(p.find_packed(u'k'), expected, repr(values))

    def test_merging_and_lookups(self):
        p = pravik.Pravik({u'ab': (1, 2)})
        p.add(u'ab', (3, 2))
        p.add(u'abc', ())
        p.add(u'\u00e9\uffff\u0000', (5,))
        cases = [
            (u'ab', [1, 2, 3]),
            (u'a', None),      # prefix of a stored key
            (u'abc', None),    # stored without values
            (u'abcd', None),   # runs past a leaf
            (UnicodeSub(u'ab'), [1, 2, 3]),  # find takes subclasses
            (u'\u00e9\uffff\u0000', [5]),
        ]
        for key, expected in cases:
            self.assertEqual(p.find(key), expected, repr(key))

    def test_million_unit_key(self):
        key = u'x' * 1000000
        p = pravik.Pravik({key: (1,)})
        self.assertEqual(p.find(key), [1])
        self.assertEqual(p.find(key[:-1]), None)
        self.assertTrue(p.pack())
        del p


class References(unittest.TestCase):
    def test_results_are_new_references(self):
        p = pravik.Pravik({u'k': (100000, 200000)})
        found, image = p.find(u'k'), p.pack()
        self.assertEqual((sys.getrefcount(found), sys.getrefcount(image)), (2, 2))
        self.assertEqual([sys.getrefcount(found[i]) for i in (0, 1)], [2, 2])

    def test_none_results_and_arguments_keep_their_counts(self):
        key, values = u'key', (1, 2)
        tokens = {key: values}

        def one_round():
            p = pravik.Pravik(tokens)
            p.add(key, values)
            p.find(u'missing')
            p.find(u'ke')
            p.pack()
            try:
                p.add(key, [1])
            except ValueError:
                pass
            try:
                pravik.Pravik(tokens, tokens=tokens)
            except TypeError:
                pass

        watched = [None, key, values, tokens]
        one_round()  # warms the interpreter's caches
        # A collection inside the rounds would free some unrelated garbage
        # that holds None (seen on 3.9 and 3.11); none runs while counting.
        gc.collect()
        gc.disable()
        try:
            before = [sys.getrefcount(o) for o in watched]
            for _ in range(100):
                one_round()
            after = [sys.getrefcount(o) for o in watched]
        finally:
            gc.enable()
        self.assertEqual(after, before)


class CollectionInsideFind(unittest.TestCase):
    """A collection started by find's own list can run __del__ code that adds
    to the same trie; find must answer from the values as they were or as
    they are after the add, never from the moved-away array."""

    def test_values_stay_valid(self):
        before = list(range(1000, 1010))
        after = sorted(set(before) | set(range(5000, 7000)))
        fired = []
        state = {}

        class Bomb(object):
            def __del__(self):
                fired.append(1)
                p = state['trie']
                p.add(u'k', tuple(range(5000, 7000)))  # grows k's value array
                for i in range(20):
                    p.add(u'z%d' % i, tuple(range(7777, 7787)))

        def arm():
            cycle = []
            cycle.append(cycle)
            cycle.append(Bomb())  # freed, and its __del__ run, when the cycle is collected

        threshold = gc.get_threshold()
        enabled = gc.isenabled()
        try:
            for _ in range(5):
                state['trie'] = p = pravik.Pravik({u'k': tuple(before)})
                find = p.find
                del fired[:]
                gc.collect()
                gc.disable()
                gc.set_threshold(1)
                drain = [[] for _ in range(200)]  # no list left on the free list
                arm()
                gc.enable()
                got = find(u'k')
                gc.set_threshold(*threshold)
                self.assertTrue(got in (before, after), 'find gave %r' % (got[:12],))
                del drain
                if fired:
                    break
        finally:
            gc.set_threshold(*threshold)
            if not enabled:
                gc.disable()
        if sys.version_info < (3, 12):
            # Later interpreters collect only between bytecodes, never inside find.
            self.assertTrue(fired, 'the collection never ran inside find')


class Copying(unittest.TestCase):
    """Nothing copies a trie, so copying or pickling one is refused instead of
    handing back an empty trie."""

    def test_every_path_refuses(self):
        class Sub(pravik.Pravik):
            pass

        if sys.version_info[0] == 2:
            messages = {pravik.Pravik: "can't pickle Pravik objects", Sub: "can't pickle Pravik objects"}
        else:
            messages = {pravik.Pravik: "cannot pickle 'Pravik' object", Sub: "cannot pickle 'Sub' object"}
        paths = [('copy', copy.copy), ('deepcopy', copy.deepcopy)]
        paths += [('pickle %d' % n, lambda o, n=n: pickle.dumps(o, n))
                  for n in range(pickle.HIGHEST_PROTOCOL + 1)]
        try:
            import cPickle
            paths += [('cPickle %d' % n, lambda o, n=n: cPickle.dumps(o, n)) for n in range(3)]
        except ImportError:
            pass
        for cls, message in sorted(messages.items(), key=lambda item: item[1]):
            p = cls({u'k': (1, 2)})
            for name, path in paths:
                with self.assertRaises(TypeError) as caught:
                    path(p)
                self.assertEqual(str(caught.exception), message, '%s %s' % (cls.__name__, name))
            self.assertEqual(p.find(u'k'), [1, 2])

    def test_subclass_may_define_its_own_reduction(self):
        p = Rebuildable({u'k': (1, 2)})
        q = copy.deepcopy(p)
        self.assertEqual((type(q), q.find(u'k')), (Rebuildable, [1, 2]))
        self.assertEqual(pickle.loads(pickle.dumps(p, 2)).find(u'k'), [1, 2])


class Rebuildable(pravik.Pravik):
    def __init__(self, tokens=None):
        self.tokens = dict(tokens or {})

    def __reduce__(self):
        return (Rebuildable, (self.tokens,))


if __name__ == '__main__':
    unittest.main()
