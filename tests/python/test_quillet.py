"""The quillet module: parse_header, decode_header, parse_addresses.

Each function is checked against a table of (input, expected) rows; a
failing row names its input.  A smoke pass runs the standard library's own
e-mail test messages through all three functions.
"""
import email
import gc
import os
import sys
import unittest

import quillet

from py23 import PY2, py2_only


class TableTest(unittest.TestCase):
    def check_table(self, function, rows):
        for given, expected in rows:
            self.assertEqual(function(given), expected,
                             "%s(%r) -> %r, expected %r"
                             % (function.__name__, given, function(given), expected))


class Module(unittest.TestCase):
    def test_names_and_doc_strings(self):
        self.assertEqual(quillet.__name__, "quillet")
        self.assertEqual(quillet.__doc__, "C accelerators for rfc822 parsing.")
        public = sorted(n for n in dir(quillet) if not n.startswith("_"))
        self.assertEqual(public, ["Error", "decode_header", "parse_addresses", "parse_header"])
        docs = [
            (quillet.parse_header,
             "parse_header(header_string, lowercase_keys=False) -> \nParse an RFC822-format "
             "header. Returns a dict where the keys are header names and the values are "
             "lists of strings.\n"),
            (quillet.parse_addresses,
             "parse_addresses(header_string) -> \nParse an RFC822-format header line and "
             "return a list of addresses\n"),
            (quillet.decode_header,
             "decode_header(header_string) -> \nParse an RFC822-format header line and "
             "return a list of (decoded_string, charset) pairs. This is just like "
             "email.utils.decode_header, only faster.\n"),
        ]
        for function, doc in docs:
            self.assertEqual(function.__doc__, doc, function.__name__)

    def test_error_class(self):
        self.assertTrue(issubclass(quillet.Error, Exception))
        self.assertEqual(quillet.Error.__bases__, (Exception,))
        self.assertEqual(quillet.Error.__name__, "Error")
        self.assertEqual(quillet.Error.__module__, "quillet")

    def test_argument_errors_are_the_interpreters(self):
        calls = [
            ("parse_header()", lambda: quillet.parse_header(), TypeError),
            ("parse_header(None)", lambda: quillet.parse_header(None), TypeError),
            ("parse_header(1)", lambda: quillet.parse_header(1), TypeError),
            ("parse_header bad keyword", lambda: quillet.parse_header(b"", lower=True), TypeError),
            ("parse_header three args", lambda: quillet.parse_header(b"", True, 1), TypeError),
            ("decode_header()", lambda: quillet.decode_header(), TypeError),
            ("decode_header(None)", lambda: quillet.decode_header(None), TypeError),
            ("decode_header two args", lambda: quillet.decode_header(b"a", b"b"), TypeError),
            ("decode_header keyword", lambda: quillet.decode_header(header=b"a"), TypeError),
            ("parse_addresses()", lambda: quillet.parse_addresses(), TypeError),
            ("parse_addresses([])", lambda: quillet.parse_addresses([]), TypeError),
            ("parse_addresses two args", lambda: quillet.parse_addresses(b"a", b"b"), TypeError),
        ]
        # A zero byte: 2.7's own argument parsing refuses it with TypeError,
        # Python 3's with ValueError; 2.7 encodes unicode as ASCII.
        zero_byte_error = TypeError if PY2 else ValueError
        calls += [
            ("parse_header zero byte", lambda: quillet.parse_header(b"A: 1\0\n\n"), zero_byte_error),
            ("decode_header zero byte", lambda: quillet.decode_header(b"a\0b"), zero_byte_error),
            ("parse_addresses zero byte", lambda: quillet.parse_addresses(b"To: a\0"), zero_byte_error),
        ] + py2_only([
            ("parse_header non-ASCII unicode", lambda: quillet.parse_header(u"\xe9"),
             UnicodeEncodeError),
        ])
        for label, call, error in calls:
            self.assertRaises(error, call)

    @unittest.skipUnless(PY2, "Python 3 returns str texts for str")
    def test_ascii_unicode_is_converted(self):
        self.assertEqual(quillet.parse_header(u"A: 1\n\n"), {"A": ["1"]})
        self.assertEqual(quillet.decode_header(u"=?X?q?a?="), [("a", "x")])
        self.assertEqual(quillet.parse_addresses(u"To: a@b"), [("", "a@b")])

    def test_results_are_new_byte_strings(self):
        fields = quillet.parse_header(b"A: 1\n\n")
        self.assertIs(type(list(fields)[0]), bytes)
        self.assertIs(type(fields[b"A"]), list)
        self.assertIs(type(quillet.decode_header(b"a")[0]), tuple)
        self.assertIs(type(quillet.parse_addresses(b"To: a")[0][1]), bytes)


class ParseHeader(TableTest):
    def test_edge_cases(self):
        self.check_table(quillet.parse_header, [
            (b"", {}),
            (b"Subject: hi\r\n\r\n", {b"Subject": [b"hi"]}),
            (b"To: a\r\n b\r\nTo: c\r\n\r\n", {b"To": [b"a b", b"c"]}),
            (b"A: 1\nA: 2\nA: 3\n\n", {b"A": [b"1", b"2", b"3"]}),
            (b"A: 1\nB: 2\n\n", {b"A": [b"1"], b"B": [b"2"]}),
            # Blanks before the colon go; a blank inside a name stops the pass.
            (b"A : x\r\n\r\n", {b"A": [b"x"]}),
            (b"A\t \t: x\r\n\r\n", {b"A": [b"x"]}),
            (b"A B: x\r\n\r\n", {}),
            (b"A: 1\nB C: 2\n\n", {b"A": [b"1"]}),
            (b"A::b\n\n", {b"A": [b":b"]}),
            (b"Subject:\r\n\r\n", {b"Subject": [b""]}),
            (b"A:   x  y  \n\n", {b"A": [b"x  y  "]}),
            (b"A: \x01\x7f\xe9\xff\n\n", {b"A": [b"\x01\x7f\xe9\xff"]}),
            # A break inside a name, or a name without a colon, stops the pass.
            (b"Foo\r\nBar: x\r\n\r\n", {}),
            (b"A: 1\nB\n\n", {b"A": [b"1"]}),
            # Folding: one space for the break and the continuation's blanks.
            (b"A: x\n\tcont \n\n", {b"A": [b"x cont "]}),
            (b"A: 1\r\n\tB: 2\r\n\r\n", {b"A": [b"1 B: 2"]}),
            (b"A: 1\n \t \t2\n  3\n\n", {b"A": [b"1 2 3"]}),
            (b"A:\n x\n\n", {b"A": [b" x"]}),
            (b"A: 1\nB: 2\n \n\n", {b"A": [b"1"], b"B": [b"2 "]}),
            # Which break pairs form one line end.
            (b"A: 1\r\rB: 2\r\n\r\n", {b"A": [b"1"]}),
            (b"A: 1\n\nB: 2\n\n", {b"A": [b"1"]}),
            (b"A: 1\n\rB: 2\n\r\n\r", {b"A": [b"1"], b"B": [b"2"]}),
            (b"A: 1\rB: 2\r\r", {b"A": [b"1"], b"B": [b"2"]}),
            (b"A: 1\r\n\nB: 2\n\n", {b"A": [b"1"]}),
            # What cannot start a name.
            (b" A: 1\n\n", {}),
            (b"\tA: 1\n\n", {}),
            (b"A\x7f: 1\n\n", {}),
            (b"\xe9: 1\n\n", {}),
            (b"A\x01: 1\n\n", {}),
            (b"\r\nA: 1\n\n", {}),
            (b"\nA: 1\n\n", {}),
            # A line that starts with a colon is skipped, but its continuation
            # lines feed the value of the next stored field.
            (b":bad\r\n cont\r\nSubject: hi\r\n\r\n", {b"Subject": [b" conthi"]}),
            (b" :x\r\nB: y\r\n\r\n", {b"B": [b"xy"]}),
            (b":\nA: 1\n\n", {b"A": [b"1"]}),
        ])

    def test_last_field_is_kept_without_a_closing_empty_line(self):
        self.check_table(quillet.parse_header, [
            (b"Subject: hi\r\n", {b"Subject": [b"hi"]}),
            (b"Subject: hi\r", {b"Subject": [b"hi"]}),
            (b"Subject: hi\n", {b"Subject": [b"hi"]}),
            (b"Subject: hi", {b"Subject": [b"hi"]}),
            (b"Subject:", {b"Subject": [b""]}),
            (b"Subject:  ", {b"Subject": [b""]}),
            (b"A: 1\nB", {b"A": [b"1"]}),
            (b"A: 1\nB:", {b"A": [b"1"], b"B": [b""]}),
            (b"A: 1\n x", {b"A": [b"1 x"]}),
            (b"A: 1\n ", {b"A": [b"1"]}),
            (b"A: 1\r\nB: 2", {b"A": [b"1"], b"B": [b"2"]}),
            # The pass stopped by a rule does not keep the field in progress.
            (b"A: 1\nB C", {b"A": [b"1"]}),
            (b" :x", {}),
        ])

    def test_long_names_and_values_are_kept_whole(self):
        for name_length, value_length in [(1500, 3000), (1023, 1024), (1024, 1025), (5, 70000)]:
            name = b"N" * name_length
            value = bytes(bytearray(33 + i % 90 for i in range(value_length)))
            block = b"%s: %s\r\n\r\n" % (name, value)
            self.assertEqual(quillet.parse_header(block), {name: [value]},
                             "name %d, value %d bytes" % (name_length, value_length))
        folded = b"A: " + b"\r\n ".join([b"x" * 700] * 10) + b"\r\n\r\n"
        self.assertEqual(quillet.parse_header(folded), {b"A": [b" ".join([b"x" * 700] * 10)]})

    def test_lowercase_keys_only_for_the_true_object(self):
        block = b"X-Y: 1\nx-y: 2\n\n"
        apart = {b"X-Y": [b"1"], b"x-y": [b"2"]}
        together = {b"x-y": [b"1", b"2"]}
        calls = [
            ("omitted", lambda: quillet.parse_header(block), apart),
            ("False", lambda: quillet.parse_header(block, False), apart),
            ("1", lambda: quillet.parse_header(block, 1), apart),
            ("'yes'", lambda: quillet.parse_header(block, b"yes"), apart),
            ("None", lambda: quillet.parse_header(block, None), apart),
            ("True", lambda: quillet.parse_header(block, True), together),
            ("keywords", lambda: quillet.parse_header(header=block, lowercase_keys=True), together),
        ]
        for label, call, expected in calls:
            self.assertEqual(call(), expected, "lowercase_keys " + label)
        # Only A-Z change.
        self.assertEqual(quillet.parse_header(b"MiXeD-[Case]_@~: v\n\n", True),
                         {b"mixed-[case]_@~": [b"v"]})

    def test_keys_shared_between_calls_are_counted(self):
        # Byte string keys are shared from call to call; many names through
        # the table's few slots replace one another.
        block = b"A-Key: 1\nB-Key: 2\nA-Key: 3\n\n"
        others = [b"".join(b"N%d-%d: v\n" % (i, j) for j in range(40)) + b"\n" for i in range(20)]
        for phase in ("repeated", "after others"):
            keys = sorted(quillet.parse_header(block))
            counts = [sys.getrefcount(k) for k in keys]
            for _ in range(100):
                self.assertEqual(quillet.parse_header(block), {b"A-Key": [b"1", b"3"], b"B-Key": [b"2"]})
            self.assertEqual([sys.getrefcount(k) for k in keys], counts, phase)
            for other in others:
                self.assertEqual(len(quillet.parse_header(other)), 40)

    def test_every_argument_form_gives_one_result(self):
        # Plain byte strings are read in place, every other form is parsed by
        # the interpreter: both must agree.
        class Sub(bytes):
            pass
        block = b"X-Y: 1\nx-y: 2\n\n"
        together = {b"x-y": [b"1", b"2"]}
        calls = [
            ("subclass", lambda: quillet.parse_header(Sub(block)), quillet.parse_header(block)),
            ("subclass True", lambda: quillet.parse_header(Sub(block), True), together),
            ("empty keywords", lambda: quillet.parse_header(block, True, **{}), together),
            ("keyword second", lambda: quillet.parse_header(block, lowercase_keys=True), together),
            ("decode subclass", lambda: quillet.decode_header(Sub(b"=?a?q?x?= y")),
             [(b"x", "a"), (b"y", None)]),
            ("addresses subclass", lambda: quillet.parse_addresses(Sub(b"To: A <a@b>, c@d")),
             [(b"A", b"a@b"), (b"", b"c@d")]),
        ]
        for label, call, expected in calls:
            self.assertEqual(call(), expected, label)


class DecodeHeader(TableTest):
    def test_charsets_shared_between_calls_are_counted(self):
        line = b"=?UTF-8?q?x?= =?iso-8859-1?q?y?="
        charsets = [charset for _, charset in quillet.decode_header(line)]
        counts = [sys.getrefcount(c) for c in charsets]
        for _ in range(100):
            self.assertEqual(quillet.decode_header(line), [(b"x", "utf-8"), (b"y", "iso-8859-1")])
        self.assertEqual([sys.getrefcount(c) for c in charsets], counts)

    def test_edge_cases(self):
        self.check_table(quillet.decode_header, [
            (b"", []),
            (b"plain", [(b"plain", None)]),
            (b"=?UTF-8?Q?a_b=3Dc?=", [(b"a b=c", "utf-8")]),
            (b"=?iso-8859-1?b?SGVsbG8=?=", [(b"Hello", "iso-8859-1")]),
            (b"=?a?b?SGVsbG8?=", [(b"Hello", "a")]),
            (b"=?ISO-8859-1?B?SGVsbG8=?=", [(b"Hello", "iso-8859-1")]),
            (b"x =?a?q?y?= z", [(b"x ", None), (b"y", "a"), (b"z", None)]),
            # Exactly one whitespace byte after "?=" is swallowed.
            (b"=?a?q?x?= =?a?q?y?=", [(b"x", "a"), (b"y", "a")]),
            (b"=?a?q?y?=  z", [(b"y", "a"), (b" z", None)]),
            (b"=?a?q?x?=\ty", [(b"x", "a"), (b"y", None)]),
            (b"=?a?q?x?=\n", [(b"x", "a")]),
            (b"=?a?q?x?=\x0b\x0c", [(b"x", "a"), (b"\x0c", None)]),
            (b"=?a?q?x?==?b?q?y?=", [(b"x", "a"), (b"y", "b")]),
            # An unrecognised encoding leaves the text as it is.
            (b"=?a?x?raw?=", [(b"raw", "a")]),
            (b"=?a?qq?raw?=", [(b"raw", "a")]),
            (b"=?a??x?=", [(b"x", "a")]),
            (b"=?a??x_y?=", [(b"x_y", "a")]),
            (b"=??q?x?=", [(b"x", None)]),
            (b"=?a?q??=", []),
            (b"=?a?q??=x", [(b"x", None)]),
            (b"a?=b", [(b"a?=b", None)]),
            (b"a=b=", [(b"a=b=", None)]),
            (b"==?a?q?x?=", [(b"=", None), (b"x", "a")]),
            (b"\xe9 =?a?b?6Q==?=", [(b"\xe9 ", None), (b"\xe9", "a")]),
            # Cut off inside the encoded text: decoded as it stands.
            (b"=?utf-8?q?abc", [(b"abc", "utf-8")]),
            (b"=?a?q?x?", [(b"x?", "a")]),
            (b"=?a?b?SGVsbG8", [(b"Hello", "a")]),
        ])

    def test_unfinished_word_without_text_comes_back_raw(self):
        self.check_table(quillet.decode_header, [
            (b"=?", [(b"=?", None)]),
            (b"=?utf-8", [(b"=?utf-8", None)]),
            (b"abc=?utf", [(b"abc", None), (b"=?utf", None)]),
            (b"=?a?", [(b"=?a?", None)]),
            (b"=?a?q", [(b"=?a?q", None)]),
            (b"=?a?q?", [(b"=?a?q?", None)]),
            (b"=?A?Q?", [(b"=?A?Q?", None)]),
            (b"=?a?q?x?= =?b", [(b"x", "a"), (b"=?b", None)]),
        ])

    def test_q_decoding(self):
        rows = [
            (b"=4", b"=4"), (b"=ZZ", b"=ZZ"), (b"=41", b"A"), (b"=3d", b"="), (b"=3D", b"="),
            (b"a=4", b"a=4"), (b"=4G", b"=4G"), (b"=G4", b"=G4"), (b"==41", b"=A"), (b"=4=41", b"=4A"),
            (b"_", b" "), (b"a_b__", b"a b  "), (b"=5F", b"_"), (b"=FF=00", b"\xff\x00"), (b"=", b"="),
        ]
        for encoded, decoded in rows:
            given = b"=?a?q?%s?=" % encoded
            self.assertEqual(quillet.decode_header(given), [(decoded, "a")], given)

    def test_b_decoding(self):
        rows = [
            (b"QQ", b"A"), (b"Q Q==", b"A"), (b"QQ==QQ", b"\x41\x04\x10"), (b"S", b""), (b"SG", b"H"),
            (b"SGV", b"He"), (b"SGVs", b"Hel"), (b"SGVsbA", b"Hell"), (b"=S=G=V=", b"He"),
            (b"+/+/", b"\xfb\xff\xbf"), (b"AAAA", b"\0\0\0"), (b"!!", b""), (b"S\tG\r\nV", b"He"),
        ]
        for encoded, decoded in rows:
            for name in (b"b", b"B"):
                given = b"=?a?%s?%s?=" % (name, encoded)
                self.assertEqual(quillet.decode_header(given), [(decoded, "a")], given)

    def test_long_text_goes_through_accumulator_growth(self):
        plain = b"p" * 5000
        text = bytes(bytearray(65 + i % 26 for i in range(9000)))
        encoded = b"".join(b"=%02X" % c for c in bytearray(text))
        self.assertEqual(quillet.decode_header(plain + b"=?Cs?Q?" + encoded + b"?= " + plain),
                         [(plain, None), (text, "cs"), (plain, None)])
        self.assertEqual(quillet.decode_header(b"=?%s?q?x?=" % (b"c" * 3000)), [(b"x", "c" * 3000)])


class ParseAddresses(TableTest):
    def test_edge_cases(self):
        self.check_table(quillet.parse_addresses, [
            (b"To: \"John Doe\" <jd@host>", [(b"John Doe", b"jd@host")]),
            (b"To: jd@host (John), jm@host", [(b"", b"jd@host"), (b"", b"jm@host")]),
            (b"To: a@b (c (d) e), f@g", [(b"", b"a@b"), (b"", b"f@g")]),
            (b"To: (c) a@b", [(b"", b"a@b")]),
            (b"a@b", []),
            (b"", []),
            (b"X\\y: a@b", [(b"", b"ya@b")]),
            (b"To: A <a@b>, B <b@c>\n", [(b"A", b"a@b"), (b"B", b"b@c")]),
            (b":a <>", [(b"a", b"")]),
            (b"X\nTo: a@b", []),
            (b"\nTo: a@b", []),
            (b"X\\: a@b", []),
            (b"\\x\nfoo", [(b"", b"x")]),
            (b"\\ \n", [(b"", b"")]),
            (b"To: a?= \n", [(b"", b"a?=")]),
            (b"To: a?= b", [(b"", b"a?= b")]),
            (b"To: <a@b>,<c@d>", [(b"", b"a@b"), (b"", b"c@d")]),
            (b"To: <a@b>", [(b"", b"a@b")]),
            (b"To: a@b\nCc: c@d", [(b"", b"a@b")]),
            (b"To: a@b\r\nCc: c@d", [(b"", b"a@b")]),
            (b"To: a@b\n", [(b"", b"a@b")]),
            (b"To: a@b\n c@d", [(b"", b"a@bc@d")]),
            (b"To: a@b,\n\tc@d", [(b"", b"a@b"), (b"", b"c@d")]),
            (b"To: A\n B <a@b>", [(b"A\n B", b"a@b")]),
            (b"To: \"a b\" c <d@e>", [(b"a bc", b"d@e")]),
            (b"To: \" a \" <b@c>", [(b" a ", b"b@c")]),
            (b"To: \"Doe, John\" <j@d>", [(b"Doe, John", b"j@d")]),
            (b"To: \"a\tb\" <c>", [(b"a\tb", b"c")]),
            (b"To: \"\" <a@b>", [(b"", b"a@b")]),
            (b"To: \"a b\"@c", [(b"", b"a b@c")]),
            (b"To: \"a \"\n", [(b"", b"a ")]),
            (b"To: \"a\nCc: b", [(b"", b"a")]),
            # What is left open at the end of the string is lost.
            (b"To: <a@b", []),
            (b"To: \"unterminated", []),
            (b"To: a@b (c", []),
            (b"To: a\\", []),
            (b"To: a (\\", []),
            (b"To: <a\\", []),
            (b"To: <x<y@z>", [(b"", b"y@z")]),
            (b"To: <>", [(b"", b"")]),
            (b"To: a@b,,c@d", [(b"", b"a@b"), (b"", b"c@d")]),
            (b"To: a b@c", [(b"", b"ab@c")]),
            (b"To: a@b =?x?q?y?=", [(b"", b"a@b =?x?q?y?=")]),
            (b"To: =?x?q?y?= =?x?q?z?= <a@b>", [(b"=?x?q?y?= =?x?q?z?=", b"a@b")]),
            # Escapes: kept verbatim outside comments, dropped inside them.
            (b"To: a\\,b@c", [(b"", b"a,b@c")]),
            (b"To: a\\<b@c", [(b"", b"a<b@c")]),
            (b"To: a@b (x\\) y), c@d", [(b"", b"a@b"), (b"", b"c@d")]),
            (b"To: \"a\\\"b\" <c>", [(b"a\"b", b"c")]),
        ])

    def test_eight_bit_bytes_are_kept(self):
        self.check_table(quillet.parse_addresses, [
            (b"To: caf\xe9@x", [(b"", b"caf\xe9@x")]),
            (b"To: a\x80b@c", [(b"", b"a\x80b@c")]),
            (b"To: \"J\xc3\xb6rg \xa0\" <j@x>", [(b"J\xc3\xb6rg \xa0", b"j@x")]),
            (b"To: \xa0a\xa0@b", [(b"", b"\xa0a\xa0@b")]),
        ])

    def test_line_feed_after_angle_ends_the_line(self):
        self.check_table(quillet.parse_addresses, [
            (b"To: Joe <a@b>\nCc: x@y", [(b"Joe", b"a@b")]),
            (b"To: <a@b>\n c@d", [(b"", b"a@b"), (b"", b"c@d")]),
            (b"To: <a@b> c@d", [(b"", b"a@b"), (b"", b"c@d")]),
            (b"To: <a@b>,c@d", [(b"", b"a@b"), (b"", b"c@d")]),
        ])

    def test_long_names_and_addresses_are_cut(self):
        limit = 8191
        for length in [limit - 1, limit, limit + 1, 20000]:
            name = b"n" * length
            address = b"a" * length
            self.assertEqual(quillet.parse_addresses(b"To: %s <%s>" % (name, address)),
                             [(name[:limit], address[:limit])], "%d bytes" % length)
            self.assertEqual(quillet.parse_addresses(b"To: \"%s\" <x>" % (b" " * length)),
                             [(b" " * min(length, limit), b"x")], "%d quoted blanks" % length)


def as_text(data):
    return data.decode("utf-8", "surrogateescape")


@unittest.skipIf(PY2, "2.7 takes unicode through the ASCII codec and returns byte strings")
class StrArguments(unittest.TestCase):
    """A str is read as its UTF-8 bytes (surrogateescape, so text decoded
    from any bytes comes back whole); the texts of the result are decoded the
    same way, so they are the bytes result decoded."""

    BLOCKS = [
        b"",
        b"Subject: caf\xc3\xa9 =?utf-8?q?caf=C3=A9?=\r\nTo: \"J\xc3\xb6rg\" <j@x>, a@b\r\n\r\n",
        b"X-\xc3\xa9t\xc3\xa9: \xe2\x82\xac\n \xf0\x9f\x98\x80\n\n",  # non-ASCII name, folded 4-byte text
        b"A: \xff\xfe raw\nCc: \xe9 <\xe9@x>, (\xe9) b@c\n\n",     # not UTF-8 at all
    ]

    def test_results_are_the_bytes_results_decoded(self):
        for raw in self.BLOCKS:
            text = as_text(raw)
            for lowercase in (False, True):
                expected = dict((as_text(name), [as_text(v) for v in values])
                                for name, values in quillet.parse_header(raw, lowercase).items())
                self.assertEqual(quillet.parse_header(text, lowercase), expected, raw)
            for line in raw.split(b"\n"):
                expected = [(as_text(n), as_text(a)) for n, a in quillet.parse_addresses(line)]
                self.assertEqual(quillet.parse_addresses(as_text(line)), expected, line)
                # Decoded texts are in their own charset: bytes either way.
                self.assertEqual(quillet.decode_header(as_text(line)), quillet.decode_header(line), line)

    def test_types(self):
        fields = quillet.parse_header(u"Subject: \xe9\n\n")
        self.assertEqual(fields, {u"Subject": [u"\xe9"]})
        self.assertIs(type(list(fields)[0]), str)
        self.assertEqual(quillet.parse_addresses(u"To: \xe9 <a>"), [(u"\xe9", u"a")])
        self.assertEqual(quillet.decode_header(u"\xe9 =?ISO-8859-1?q?=E9?="),
                         [(b"\xc3\xa9 ", None), (b"\xe9", "iso-8859-1")])
        self.assertEqual(quillet.decode_header(b"=?\xe9?q?x?="), [(b"x", u"\udce9")])  # surrogateescape

    def test_zero_byte_is_refused_as_the_interpreter_refuses_it(self):
        calls = [
            (lambda a: quillet.parse_header(a), b"A: 1\0\n\n"),
            (lambda a: quillet.parse_header(header=a, lowercase_keys=True), b"A: 1\0\n\n"),
            (quillet.decode_header, b"=?a?q?\0?="),
            (quillet.parse_addresses, b"To: a\0b"),
        ]
        for call, raw in calls:
            for arg, message in [(raw, "embedded null byte"), (bytearray(raw), "embedded null byte"),
                                 (as_text(raw), "embedded null character"),
                                 (as_text(raw + b"\xe9"), "embedded null character")]:
                with self.assertRaises(ValueError) as caught:
                    call(arg)
                self.assertEqual(str(caught.exception), message, repr(arg))


@unittest.skipIf(PY2, "2.7 takes byte strings and unicode only")
class BytesLikeArguments(unittest.TestCase):
    RAW = b"Subject: =?a?q?x?= y\nTo: A <a@b>, c@d\n\n"

    def test_every_bytes_like_object_gives_the_bytes_result(self):
        import mmap
        mapped = mmap.mmap(-1, len(self.RAW))
        mapped.write(self.RAW)
        self.addCleanup(mapped.close)
        for arg in (bytearray(self.RAW), memoryview(self.RAW), memoryview(bytearray(self.RAW)), mapped):
            for function in (quillet.parse_header, quillet.decode_header, quillet.parse_addresses):
                self.assertEqual(function(arg), function(self.RAW), (function.__name__, type(arg)))
        self.assertEqual(quillet.parse_addresses(memoryview(self.RAW)[21:]), [(b"A", b"a@b"), (b"", b"c@d")])

    def test_other_objects_are_refused(self):
        for arg in (None, 1, [b"a"], memoryview(self.RAW)[::2]):
            for function in (quillet.parse_header, quillet.decode_header, quillet.parse_addresses):
                self.assertRaises((TypeError, BufferError), function, arg)

    def test_buffer_cannot_change_during_the_call(self):
        """A collection started by the result's own objects can run __del__
        code that tries to resize the argument; the exported buffer refuses."""
        raw = b"".join(b"H%d: value %d\n" % (i, i) for i in range(300)) + b"\n"
        expected = quillet.parse_header(raw)
        refused = []
        state = {}

        class Bomb(object):
            def __del__(self):
                try:
                    state["header"][:] = b"X" * 100000
                except BufferError:
                    refused.append(True)

        threshold = gc.get_threshold()
        try:
            for _ in range(5):
                state["header"] = header = bytearray(raw)
                gc.collect()
                gc.disable()
                cycle = []
                cycle.append(cycle)
                cycle.append(Bomb())  # freed, and its __del__ run, when the cycle is collected
                del cycle
                gc.set_threshold(1)
                gc.enable()
                got = quillet.parse_header(header)
                gc.set_threshold(*threshold)
                self.assertEqual(got, expected)
                if refused:
                    break
        finally:
            gc.set_threshold(*threshold)
            gc.enable()
        if sys.version_info < (3, 12):
            # Later interpreters collect only between bytecodes, never inside a call.
            self.assertTrue(refused, "the collection never ran inside parse_header")


class RealMail(TableTest):
    """What real mail needs: groups, text right after ">", separators after
    quoted strings, paired quotes and mbox envelope lines.  Byte literals
    throughout, so the tables read the same on Python 2 and 3."""

    def test_groups_drop_their_display_name(self):
        self.check_table(quillet.parse_addresses, [
            (b"To: undisclosed-recipients: ;", []),
            (b"To: undisclosed-recipients:;", []),
            (b"To: Team: a@x, b@y;", [(b"", b"a@x"), (b"", b"b@y")]),
            (b"To: Team: a@x, Joe <b@y>;, c@z", [(b"", b"a@x"), (b"Joe", b"b@y"), (b"", b"c@z")]),
            (b"To: \"My Team\": a@x;", [(b"", b"a@x")]),
            (b"To: A: a@x; B: (none) b@y;", [(b"", b"a@x"), (b"", b"b@y")]),
            (b"To: a@x; b@y", [(b"", b"a@x"), (b"", b"b@y")]),
            (b"a:b:c", [(b"", b"c")]),
            # Colons and semicolons stay data inside angle brackets, quotes,
            # comments and escapes; the field's own colon is no group's.
            (b"To: <@relay:a@b>", [(b"", b"@relay:a@b")]),
            (b"To: <a;b@c>", [(b"", b"a;b@c")]),
            (b"To: \"a:b;\" <c@d>", [(b"a:b;", b"c@d")]),
            (b"To: a@b (x: y;), c@d", [(b"", b"a@b"), (b"", b"c@d")]),
            (b"To: a\\:b\\;c@d", [(b"", b"a:b;c@d")]),
            (b"X\\y: a@b", [(b"", b"ya@b")]),
        ])

    def test_nothing_after_an_angle_bracket_is_skipped(self):
        self.check_table(quillet.parse_addresses, [
            (b"To: <x@y>then", [(b"", b"x@y"), (b"", b"then")]),
            (b"To: <a@b>(Joe)", [(b"", b"a@b")]),
            (b"To: <a@b>x<c@d>", [(b"", b"a@b"), (b"x", b"c@d")]),
            (b"To: <a@b>\"Q\" <c@d>", [(b"", b"a@b"), (b"Q", b"c@d")]),
            (b"To: <a@b>,<c@d>", [(b"", b"a@b"), (b"", b"c@d")]),
            (b"To: <a@b>;<c@d>", [(b"", b"a@b"), (b"", b"c@d")]),
            (b"To: <a@b> , <c@d>", [(b"", b"a@b"), (b"", b"c@d")]),
            (b"To: <a@b>", [(b"", b"a@b")]),
            (b"To: Joe <a@b>\nCc: x@y", [(b"Joe", b"a@b")]),
            (b"To: <a@b>\n c@d", [(b"", b"a@b"), (b"", b"c@d")]),
        ])

    def test_a_quoted_string_does_not_join_the_next_address(self):
        self.check_table(quillet.parse_addresses, [
            (b"To: \"x\", a@b", [(b"", b"x"), (b"", b"a@b")]),
            (b"To: \"x\"; a@b", [(b"", b"x"), (b"", b"a@b")]),
            (b"To: \"x\" ,, a@b", [(b"", b"x"), (b"", b"a@b")]),
            (b"To: \"a b\",c", [(b"", b"a b"), (b"", b"c")]),
            (b"To: \\x, a@b", [(b"", b"x"), (b"", b"a@b")]),
            # Without a separator the quoted text still starts the address.
            (b"To: \"x\" a@b", [(b"", b"xa@b")]),
            (b"To: \"a b\" c <d@e>", [(b"a bc", b"d@e")]),
        ])

    def test_quotes_pair_inside_an_address(self):
        self.check_table(quillet.parse_addresses, [
            (b"To: <\"System Administrator\"@example.com>",
             [(b"", b"\"System Administrator\"@example.com")]),
            (b"To: x \"y\" <a@b>", [(b"x \"y\"", b"a@b")]),
            (b"To: a\"b c\"d@e", [(b"", b"a\"b c\"d@e")]),
            (b"To: \\\"John\\\" <a@b>", [(b"John", b"a@b")]),
            (b"To: \\\"x <a>", [(b"x", b"a")]),
            (b"To: x\\\" <a>", [(b"x\"", b"a")]),
            # Quoted strings that start between addresses are as before.
            (b"To: \"John Doe\" <jd@host>", [(b"John Doe", b"jd@host")]),
            (b"To: \"a b\"@c", [(b"", b"a b@c")]),
        ])

    def test_envelope_lines_are_skipped_wherever_they_stand(self):
        self.check_table(quillet.parse_header, [
            (b"From a@b Thu Jan  1 00:00:00 2026\nSubject: hi\n\n", {b"Subject": [b"hi"]}),
            (b"From MAILER-DAEMON Mon Dec 21 10:00:00 2026\r\nTo: a\r\n\r\n", {b"To": [b"a"]}),
            (b"From \nA: 1", {b"A": [b"1"]}),
            (b"From \n\n", {}),
            (b"From a\n\nB: 2\n\n", {}),
            # Lists and forwarders leave one further down as well.
            (b"Subject: x\nFrom a b\nTo: y\n\n", {b"Subject": [b"x"], b"To": [b"y"]}),
            (b"A: 1\r\nFrom a@b Thu Jan  1 00:00:00 2026\r\nB: 2\r\n\r\n",
             {b"A": [b"1"], b"B": [b"2"]}),
            (b"From a\nA: 1\nFrom b\nFrom c\nA: 2\nFrom d\n\n", {b"A": [b"1", b"2"]}),
            (b"A: 1\nFrom a", {b"A": [b"1"]}),
            # Skipped as a line that starts with ":" is: its continuation
            # lines wait for the next field's value, and an empty line after
            # it still ends the block.
            (b"A: 1\nFrom a\n cont\nB: 2\n\n", {b"A": [b"1"], b"B": [b" cont2"]}),
            (b"A: 1\nFrom a\n\nB: 2\n\n", {b"A": [b"1"]}),
            # Like the standard library's parsers, any line that starts with
            # the five bytes, even a "From" field with a blank before its
            # colon; nothing else is skipped.
            (b"From : a\n\n", {}),
            (b"A: 1\nFrom : a\nB: 2\n\n", {b"A": [b"1"], b"B": [b"2"]}),
            (b"From: a\nFromage: b\n\n", {b"From": [b"a"], b"Fromage": [b"b"]}),
            (b"A: 1\n From a\nB: 2\n\n", {b"A": [b"1 From a"], b"B": [b"2"]}),
            (b"from a\nB: 2\n\n", {}),
            (b"A: 1\nfrom a\nB: 2\n\n", {b"A": [b"1"]}),
            (b"From\ta\nB: 2\n\n", {}),
            (b"A: 1\nFrom\ta\nB: 2\n\n", {b"A": [b"1"]}),
            (b" From a\nB: 2\n\n", {}),
        ])


class StandardLibraryMessages(unittest.TestCase):
    """Every e-mail test message of the standard library goes through all
    three functions; a crash or a read past the end fails the run (most
    visibly under the sanitizer build)."""

    def test_all_messages(self):
        lib = os.path.dirname(os.path.dirname(email.__file__))
        folders = [os.path.join(lib, "email", "test", "data"),         # 2.7
                   os.path.join(lib, "test", "test_email", "data")]    # 3.x
        folders = [f for f in folders if os.path.isdir(f)]
        if not folders:
            self.skipTest("this interpreter is installed without its test suite")
        folder = folders[0]
        names = sorted(os.listdir(folder))
        self.assertTrue(len(names) > 10, folder)
        fields_seen = 0
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                text = f.read().replace(b"\0", b"")
            block = text.split(b"\n\n", 1)[0] + b"\n\n"
            fields = quillet.parse_header(block)
            lowered = quillet.parse_header(block, True)
            self.assertEqual(sum(len(v) for v in fields.values()),
                             sum(len(v) for v in lowered.values()), name)
            fields_seen += len(fields)
            for line in text.splitlines(True):
                for piece, charset in quillet.decode_header(line):
                    self.assertTrue(piece, (name, line))
                for pair in quillet.parse_addresses(line):
                    self.assertEqual(len(pair), 2, (name, line))
        self.assertTrue(fields_seen > 100, fields_seen)


class BulkScanEdges(TableTest):
    """The calls at the edges of their bulk scans: a field name or value
    that fills a block and ends at the next byte, "=" and "=?" at the end,
    an encoded word larger than the decoder's scratch room, an escape right
    after a long run; and a text that is one plain piece, which comes back
    as bytes whatever the argument was."""

    def test_parse_header_edges(self):
        name, value = b"N" * 17, b"v" * 16
        lower = lambda header: quillet.parse_header(header, True)
        lower.__name__ = "parse_header"
        self.check_table(lower, [
            (name + b": " + value + b"\r\nB: w\r\n\r\n", {name.lower(): [value], b"b": [b"w"]}),
            (name + b"\x7f: v\n", {}),
            (b"A:" + value + b"\n\t" + value + b"\nFrom x\n" + name + b" :" + value,
             {b"a": [value + b" " + value], name.lower(): [value]}),
            (b"A: " + value + b"\r\r\nB: w", {b"a": [value]}),
            (b"A: " + value * 4 + b"\n\t" + value * 8 + b"x\r\n\r\n", {b"a": [value * 4 + b" " + value * 8 + b"x"]}),
        ])

    def test_decode_header_edges(self):
        long_text = b"Q" * 600
        self.check_table(quillet.decode_header, [
            (b"abc=", [(b"abc=", None)]),
            (b"abc=?", [(b"abc", None), (b"=?", None)]),
            (b"abcdefgh=?a?q?x?=", [(b"abcdefgh", None), (b"x", "a")]),
            (b"=?UTF-8?Q?" + long_text + b"?= z", [(long_text, "utf-8"), (b"z", None)]),
            (b"=?a?b?QUJD=QUJ D.QUJDRA?=", [(b"ABCABCABCD", "a")]),
        ])

    def test_parse_addresses_edges(self):
        run = b"a" * 17
        self.check_table(quillet.parse_addresses, [
            (b"To: " + run + b"\\,b@c, d@e", [(b"", run + b",b@c"), (b"", b"d@e")]),
            (b"To: " + run + b"<b@c>", [(run, b"b@c")]),
            (b"To: \"" + run + b"\\\" x\" <b@c>", [(run + b"\" x", b"b@c")]),
        ])

    def test_one_plain_piece_is_bytes_for_every_argument_type(self):
        types = [bytes] + ([] if PY2 else [bytearray, memoryview])
        for kind in types:
            text = quillet.decode_header(kind(b"plain subject"))
            self.assertEqual(text, [(b"plain subject", None)], kind)
            self.assertIs(type(text[0][0]), bytes, kind)
        if not PY2:
            self.assertEqual(quillet.decode_header(u"caf\u00e9"), [(u"caf\u00e9".encode("utf-8"), None)])


if __name__ == "__main__":
    unittest.main()
