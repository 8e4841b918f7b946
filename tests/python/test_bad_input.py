"""Argument errors of both modules, one row per row of their failure tables.

Each bad call must raise exactly its exception class (not a subclass) with
exactly its message; where the interpreter's own argument parsing refuses
the call, the message must be the one the interpreter's parser gives for the
same format.  At the C level, no call may leave an error set behind, whether
it returned a result or raised, and the next ordinary call must work.
"""
import ctypes
import sys
import unittest

import pravik
import quillet

from interp_state import Quiet, pending_error


def parser_error(format, args, kwargs=None, keywords=None):
    """(class, message) of the error that the interpreter's own argument
    parser raises for these arguments and this format."""
    slots = [ctypes.c_void_p() for _ in range(4)]
    outputs = [ctypes.byref(s) for s in slots[:len(format.replace("|", ""))]]
    try:
        if keywords is None:
            ctypes.pythonapi.PyArg_ParseTuple(ctypes.py_object(args), format, *outputs)
        else:
            names = (ctypes.c_char_p * (len(keywords) + 1))(*(keywords + [None]))
            ctypes.pythonapi.PyArg_ParseTupleAndKeywords(
                ctypes.py_object(args), ctypes.py_object(kwargs or {}), format, names, *outputs)
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("%r accepts %r %r" % (format, args, kwargs))


class DictSub(dict):
    pass


class TupleSub(tuple):
    pass


WIDE = unichr(0x10000) if sys.maxunicode > 0xFFFF else None
HEADER_KEYWORDS = ["header", "lowercase_keys"]
PACK_KEYWORDS = ["path_compression"]


def trie():
    return pravik.Pravik({u"k": (1, 2)})


# (row, call, exception class, message); a message of None is filled in from
# the interpreter's parser by the row's `parser` entry.
VALUE_ERRORS = [
    ("tokens None", lambda: pravik.Pravik(None), "tokens must be a dict"),
    ("tokens list", lambda: pravik.Pravik([]), "tokens must be a dict"),
    ("tokens dict subclass", lambda: pravik.Pravik(DictSub()), "tokens must be a dict"),
    ("values list", lambda: trie().add(u"a", [1]), "values must a tuple of 32-bit unsigned integers"),
    ("values tuple subclass", lambda: trie().add(u"a", TupleSub((1,))),
     "values must a tuple of 32-bit unsigned integers"),
    ("tokens with list values", lambda: pravik.Pravik({u"a": [1]}),
     "values must a tuple of 32-bit unsigned integers"),
    ("add empty key", lambda: trie().add(u"", (1,)), "key must be nonempty"),
    ("find empty key", lambda: trie().find(u""), "key must be nonempty"),
    ("find_packed empty key", lambda: trie().find_packed(u""), "key must be nonempty"),
    ("tokens empty key", lambda: pravik.Pravik({u"": (1,)}), "key must be nonempty"),
    ("add bytes key", lambda: trie().add("a", (1,)), "key must be a unicode string"),
    ("add empty bytes key", lambda: trie().add("", (1,)), "key must be a unicode string"),
    ("find bytes key", lambda: trie().find("a"), "key must be a unicode string"),
    ("find_packed None key", lambda: trie().find_packed(None), "key must be a unicode string"),
    ("tokens bytes key", lambda: pravik.Pravik({"a": (1,)}), "key must be a unicode string"),
    ("long value", lambda: trie().add(u"a", (1L,)), "values must be 32-bit unsigned integers (1)"),
    ("bool value", lambda: trie().add(u"a", (False,)), "values must be 32-bit unsigned integers (1)"),
    ("str value", lambda: trie().add(u"a", ("1",)), "values must be 32-bit unsigned integers (1)"),
    ("tokens long value", lambda: pravik.Pravik({u"a": (2L,)}),
     "values must be 32-bit unsigned integers (1)"),
    ("path_compression True", lambda: trie().pack(path_compression=True),
     "path compression is not supported"),
    ("path_compression 0", lambda: trie().raw(0), "path compression is not supported"),
    ("path_compression None", lambda: trie().pack(None), "path compression is not supported"),
]
if WIDE:
    VALUE_ERRORS += [
        ("add wide unit", lambda: trie().add(u"a" + WIDE, (1,)),
         "pravik can only handle UCS-2 (16-bit) characters"),
        ("find wide unit", lambda: trie().find(WIDE), "pravik can only handle UCS-2 (16-bit) characters"),
        ("tokens wide unit", lambda: pravik.Pravik({WIDE: ()}),
         "pravik can only handle UCS-2 (16-bit) characters"),
    ]

# (row, call, the same arguments for the parser: (format, args, kwargs, keywords)).
PARSER_ERRORS = [
    ("Pravik two arguments", lambda: pravik.Pravik({}, {}), ("|O", ({}, {}), None, None)),
    ("add one argument", lambda: trie().add(u"a"), ("OO", (u"a",), None, None)),
    ("add three arguments", lambda: trie().add(u"a", (), ()), ("OO", (u"a", (), ()), None, None)),
    ("pack two arguments", lambda: trie().pack(False, False),
     ("|O", (False, False), None, PACK_KEYWORDS)),
    ("raw unknown keyword", lambda: trie().raw(compress=False),
     ("|O", (), {"compress": False}, PACK_KEYWORDS)),
    ("parse_header no argument", lambda: quillet.parse_header(), ("s|O", (), None, HEADER_KEYWORDS)),
    ("parse_header None", lambda: quillet.parse_header(None), ("s|O", (None,), None, HEADER_KEYWORDS)),
    ("parse_header zero byte", lambda: quillet.parse_header("A: 1\0\n\n"),
     ("s|O", ("A: 1\0\n\n",), None, HEADER_KEYWORDS)),
    ("parse_header non-ASCII unicode", lambda: quillet.parse_header(u"\xe9"),
     ("s|O", (u"\xe9",), None, HEADER_KEYWORDS)),
    ("parse_header unknown keyword", lambda: quillet.parse_header("", lower=True),
     ("s|O", ("",), {"lower": True}, HEADER_KEYWORDS)),
    ("parse_header header twice", lambda: quillet.parse_header("", header=""),
     ("s|O", ("",), {"header": ""}, HEADER_KEYWORDS)),
    ("parse_header three arguments", lambda: quillet.parse_header("", True, 1),
     ("s|O", ("", True, 1), None, HEADER_KEYWORDS)),
    ("decode_header no argument", lambda: quillet.decode_header(), ("s", (), None, None)),
    ("decode_header int", lambda: quillet.decode_header(1), ("s", (1,), None, None)),
    ("decode_header zero byte", lambda: quillet.decode_header("=?a?q?\0?="),
     ("s", ("=?a?q?\0?=",), None, None)),
    ("decode_header two arguments", lambda: quillet.decode_header("a", "b"),
     ("s", ("a", "b"), None, None)),
    ("parse_addresses list", lambda: quillet.parse_addresses([]), ("s", ([],), None, None)),
    ("parse_addresses zero byte", lambda: quillet.parse_addresses("To: a\0b"),
     ("s", ("To: a\0b",), None, None)),
    ("parse_addresses non-ASCII unicode", lambda: quillet.parse_addresses(u"To: \xe9"),
     ("s", (u"To: \xe9",), None, None)),
]

# Calls that succeed, including the edges of the rows above.
SUCCESSES = [
    ("Pravik keyword ignored or loaded", lambda: pravik.Pravik(other={})),
    ("Pravik empty dict", lambda: pravik.Pravik({})),
    ("add empty tuple", lambda: trie().add(u"a", ())),
    ("add negative and 32-bit values", lambda: trie().add(u"a", (-1, 2147483647))),
    ("find unicode subclass", lambda: trie().find(type("U", (unicode,), {})(u"k"))),
    ("find absent", lambda: trie().find(u"zz")),
    ("pack False", lambda: trie().pack(False)),
    ("raw keyword False", lambda: trie().raw(path_compression=False)),
    ("printstats extra arguments", lambda: trie().printstats(1, "x")),
    ("parse_header keywords", lambda: quillet.parse_header(header="A: 1\n\n", lowercase_keys=1)),
    ("parse_header ASCII unicode", lambda: quillet.parse_header(u"A: 1\n\n", True)),
    ("decode_header malformed", lambda: quillet.decode_header("=?a?b?=?=")),
    ("parse_addresses malformed", lambda: quillet.parse_addresses("To: <<\"(")),
]


class BadInput(unittest.TestCase):
    def assert_clean(self, row):
        """No error is left set, and an ordinary call of each module works."""
        self.assertIsNone(pending_error(), "%s: an error is left set" % row)
        self.assertEqual(quillet.decode_header("a"), [("a", None)], row)
        self.assertEqual(trie().find(u"k"), [1, 2], row)
        self.assertIsNone(pending_error(), "%s: an error is left set" % row)

    def assert_raises_exactly(self, row, call, error, message):
        try:
            call()
        except Exception as e:
            self.assertIs(type(e), error, "%s: %r" % (row, e))
            self.assertEqual(str(e), message, row)
        else:
            self.fail("%s: no %s" % (row, error.__name__))
        sys.exc_clear()
        self.assert_clean(row)

    def test_value_errors(self):
        for row, call, message in VALUE_ERRORS:
            self.assert_raises_exactly(row, call, ValueError, message)

    def test_parser_errors_are_the_interpreters(self):
        for row, call, parse in PARSER_ERRORS:
            error, message = parser_error(*parse)
            sys.exc_clear()
            self.assert_raises_exactly(row, call, error, message)

    def test_successes_leave_no_error_set(self):
        for row, call in SUCCESSES:
            with Quiet():
                call()
            self.assert_clean(row)

    def test_wide_units_are_refused_on_this_interpreter(self):
        # The rows above need an interpreter with 32-bit Unicode units.
        self.assertIsNotNone(WIDE, "narrow build: the UCS-2 rows did not run")


if __name__ == "__main__":
    unittest.main()
