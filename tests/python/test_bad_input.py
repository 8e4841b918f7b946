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
from py23 import PY2, long_int, py2_only, text_type, unichr


def parser_error(format, args, kwargs=None, keywords=None):
    """(class, message) of the error that the interpreter's own argument
    parser raises for these arguments and this format."""
    # Room for any output, a Py_buffer included.
    slots = [ctypes.create_string_buffer(256) for _ in range(4)]
    outputs = [ctypes.byref(s) for s in slots[:len(format.replace("|", "").replace("*", ""))]]
    encoded = format.encode("ascii")
    try:
        if keywords is None:
            ctypes.pythonapi.PyArg_ParseTuple(ctypes.py_object(args), encoded, *outputs)
        else:
            names = (ctypes.c_char_p * (len(keywords) + 1))(*([k.encode("ascii") for k in keywords] + [None]))
            ctypes.pythonapi.PyArg_ParseTupleAndKeywords(
                ctypes.py_object(args), ctypes.py_object(kwargs or {}), encoded, names, *outputs)
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("%r accepts %r %r" % (format, args, kwargs))


class DictSub(dict):
    pass


class TupleSub(tuple):
    pass


# 2.7 here keeps a code point above U+FFFF as one unit; Python 3 splits it.
WIDE = unichr(0x10000) if PY2 and sys.maxunicode > 0xFFFF else None
# The format unit of a header parser's text argument whose errors the
# binding's match: 2.7's "s"; on Python 3, "s*" (str or bytes-like).
TEXT = "s" if PY2 else "s*"


def clear_exception():
    if PY2:
        sys.exc_clear()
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
    ("add bytes key", lambda: trie().add(b"a", (1,)), "key must be a unicode string"),
    ("add empty bytes key", lambda: trie().add(b"", (1,)), "key must be a unicode string"),
    ("find bytes key", lambda: trie().find(b"a"), "key must be a unicode string"),
    ("find_packed None key", lambda: trie().find_packed(None), "key must be a unicode string"),
    ("tokens bytes key", lambda: pravik.Pravik({b"a": (1,)}), "key must be a unicode string"),
    ("bool value", lambda: trie().add(u"a", (False,)), "values must be 32-bit unsigned integers (1)"),
    ("str value", lambda: trie().add(u"a", ("1",)), "values must be 32-bit unsigned integers (1)"),
    ("tokens big value", lambda: pravik.Pravik({u"a": (2 ** 40,)}),
     "values must be 32-bit unsigned integers (1)"),
    ("path_compression True", lambda: trie().pack(path_compression=True),
     "path compression is not supported"),
    ("path_compression 0", lambda: trie().raw(0), "path compression is not supported"),
    ("path_compression None", lambda: trie().pack(None), "path compression is not supported"),
]
VALUE_ERRORS += py2_only([
    ("long value", lambda: trie().add(u"a", (long_int(1),)), "values must be 32-bit unsigned integers (1)"),
    ("tokens long value", lambda: pravik.Pravik({u"a": (long_int(2),)}),
     "values must be 32-bit unsigned integers (1)"),
])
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
    ("parse_header no argument", lambda: quillet.parse_header(), (TEXT + "|O", (), None, HEADER_KEYWORDS)),
    ("parse_header None", lambda: quillet.parse_header(None), (TEXT + "|O", (None,), None, HEADER_KEYWORDS)),
    ("parse_header unknown keyword", lambda: quillet.parse_header(b"", lower=True),
     (TEXT + "|O", (b"",), {"lower": True}, HEADER_KEYWORDS)),
    ("parse_header header twice", lambda: quillet.parse_header(b"", header=b""),
     (TEXT + "|O", (b"",), {"header": b""}, HEADER_KEYWORDS)),
    ("parse_header three arguments", lambda: quillet.parse_header(b"", True, 1),
     (TEXT + "|O", (b"", True, 1), None, HEADER_KEYWORDS)),
    ("decode_header no argument", lambda: quillet.decode_header(), (TEXT, (), None, None)),
    ("decode_header int", lambda: quillet.decode_header(1), (TEXT, (1,), None, None)),
    ("decode_header two arguments", lambda: quillet.decode_header(b"a", b"b"),
     (TEXT, (b"a", b"b"), None, None)),
    ("parse_addresses list", lambda: quillet.parse_addresses([]), (TEXT, ([],), None, None)),
]
# 2.7's "s" refuses zero bytes and encodes unicode as ASCII; Python 3's
# parsing of a text argument refuses zero bytes with ValueError instead.
PARSER_ERRORS += py2_only([
    ("parse_header zero byte", lambda: quillet.parse_header(b"A: 1\0\n\n"),
     (TEXT + "|O", (b"A: 1\0\n\n",), None, HEADER_KEYWORDS)),
    ("parse_header non-ASCII unicode", lambda: quillet.parse_header(u"\xe9"),
     (TEXT + "|O", (u"\xe9",), None, HEADER_KEYWORDS)),
    ("decode_header zero byte", lambda: quillet.decode_header(b"=?a?q?\0?="),
     (TEXT, (b"=?a?q?\0?=",), None, None)),
    ("parse_addresses zero byte", lambda: quillet.parse_addresses(b"To: a\0b"),
     (TEXT, (b"To: a\0b",), None, None)),
    ("parse_addresses non-ASCII unicode", lambda: quillet.parse_addresses(u"To: \xe9"),
     (TEXT, (u"To: \xe9",), None, None)),
])
if not PY2:
    VALUE_ERRORS += [
        ("parse_header zero byte", lambda: quillet.parse_header(b"A: 1\0\n\n"), "embedded null byte"),
        ("parse_header zero character", lambda: quillet.parse_header(u"A: \xe9\0\n\n"),
         "embedded null character"),
        ("decode_header zero byte", lambda: quillet.decode_header(bytearray(b"=?a?q?\0?=")),
         "embedded null byte"),
        ("parse_addresses zero character", lambda: quillet.parse_addresses(u"To: a\0b"),
         "embedded null character"),
    ]

# Calls that succeed, including the edges of the rows above.
SUCCESSES = [
    ("Pravik keyword ignored or loaded", lambda: pravik.Pravik(other={})),
    ("Pravik empty dict", lambda: pravik.Pravik({})),
    ("add empty tuple", lambda: trie().add(u"a", ())),
    ("add negative and 32-bit values", lambda: trie().add(u"a", (-1, 2147483647))),
    ("find unicode subclass", lambda: trie().find(type("U", (text_type,), {})(u"k"))),
    ("find absent", lambda: trie().find(u"zz")),
    ("pack False", lambda: trie().pack(False)),
    ("raw keyword False", lambda: trie().raw(path_compression=False)),
    ("printstats extra arguments", lambda: trie().printstats(1, "x")),
    ("parse_header keywords", lambda: quillet.parse_header(header=b"A: 1\n\n", lowercase_keys=1)),
    ("parse_header ASCII unicode", lambda: quillet.parse_header(u"A: 1\n\n", True)),
    ("decode_header malformed", lambda: quillet.decode_header(b"=?a?b?=?=")),
    ("parse_addresses malformed", lambda: quillet.parse_addresses(b"To: <<\"(")),
]
if not PY2:
    SUCCESSES += [
        ("add astral key", lambda: trie().add(u"\U0001F600", (1,))),
        ("find astral key", lambda: trie().find(u"a\U0001F600")),
        ("parse_header non-ASCII str", lambda: quillet.parse_header(u"\xe9: \udce9\n\n")),
        ("decode_header bytearray", lambda: quillet.decode_header(bytearray(b"=?a?q?x?="))),
        ("parse_addresses memoryview", lambda: quillet.parse_addresses(memoryview(b"To: a"))),
    ]


class BadInput(unittest.TestCase):
    def assert_clean(self, row):
        """No error is left set, and an ordinary call of each module works."""
        self.assertIsNone(pending_error(), "%s: an error is left set" % row)
        self.assertEqual(quillet.decode_header(b"a"), [(b"a", None)], row)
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
        clear_exception()
        self.assert_clean(row)

    def test_value_errors(self):
        for row, call, message in VALUE_ERRORS:
            self.assert_raises_exactly(row, call, ValueError, message)

    def test_parser_errors_are_the_interpreters(self):
        for row, call, parse in PARSER_ERRORS:
            error, message = parser_error(*parse)
            clear_exception()
            self.assert_raises_exactly(row, call, error, message)

    def test_successes_leave_no_error_set(self):
        for row, call in SUCCESSES:
            with Quiet():
                call()
            self.assert_clean(row)

    @unittest.skipUnless(PY2, "Python 3 splits wide characters into surrogate pairs")
    def test_wide_units_are_refused_on_this_interpreter(self):
        # The rows above need an interpreter with 32-bit Unicode units.
        self.assertIsNotNone(WIDE, "narrow build: the UCS-2 rows did not run")


if __name__ == "__main__":
    unittest.main()
