"""The quillet module: parse_header, decode_header, parse_addresses.

Each function is checked against a table of (input, expected) rows; a
failing row names its input.  A smoke pass runs the standard library's own
e-mail test messages through all three functions.
"""
import email
import os
import unittest

import quillet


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
            ("parse_header zero byte", lambda: quillet.parse_header("A: 1\0\n\n"), TypeError),
            ("parse_header bad keyword", lambda: quillet.parse_header("", lower=True), TypeError),
            ("parse_header three args", lambda: quillet.parse_header("", True, 1), TypeError),
            ("parse_header non-ASCII unicode", lambda: quillet.parse_header(u"\xe9"),
             UnicodeEncodeError),
            ("decode_header()", lambda: quillet.decode_header(), TypeError),
            ("decode_header(None)", lambda: quillet.decode_header(None), TypeError),
            ("decode_header zero byte", lambda: quillet.decode_header("a\0b"), TypeError),
            ("decode_header two args", lambda: quillet.decode_header("a", "b"), TypeError),
            ("decode_header keyword", lambda: quillet.decode_header(header="a"), TypeError),
            ("parse_addresses()", lambda: quillet.parse_addresses(), TypeError),
            ("parse_addresses([])", lambda: quillet.parse_addresses([]), TypeError),
            ("parse_addresses zero byte", lambda: quillet.parse_addresses("To: a\0"), TypeError),
            ("parse_addresses two args", lambda: quillet.parse_addresses("a", "b"), TypeError),
        ]
        for label, call, error in calls:
            self.assertRaises(error, call)

    def test_ascii_unicode_is_converted(self):
        self.assertEqual(quillet.parse_header(u"A: 1\n\n"), {"A": ["1"]})
        self.assertEqual(quillet.decode_header(u"=?X?q?a?="), [("a", "x")])
        self.assertEqual(quillet.parse_addresses(u"To: a@b"), [("", "a@b")])

    def test_results_are_new_byte_strings(self):
        fields = quillet.parse_header("A: 1\n\n")
        self.assertIs(type(fields.keys()[0]), str)
        self.assertIs(type(fields["A"]), list)
        self.assertIs(type(quillet.decode_header("a")[0]), tuple)
        self.assertIs(type(quillet.parse_addresses("To: a")[0][1]), str)


class ParseHeader(TableTest):
    def test_edge_cases(self):
        self.check_table(quillet.parse_header, [
            ("", {}),
            ("Subject: hi\r\n\r\n", {"Subject": ["hi"]}),
            ("To: a\r\n b\r\nTo: c\r\n\r\n", {"To": ["a b", "c"]}),
            ("A: 1\nA: 2\nA: 3\n\n", {"A": ["1", "2", "3"]}),
            ("A: 1\nB: 2\n\n", {"A": ["1"], "B": ["2"]}),
            # Blanks before the colon go; a blank inside a name stops the pass.
            ("A : x\r\n\r\n", {"A": ["x"]}),
            ("A\t \t: x\r\n\r\n", {"A": ["x"]}),
            ("A B: x\r\n\r\n", {}),
            ("A: 1\nB C: 2\n\n", {"A": ["1"]}),
            ("A::b\n\n", {"A": [":b"]}),
            ("Subject:\r\n\r\n", {"Subject": [""]}),
            ("A:   x  y  \n\n", {"A": ["x  y  "]}),
            ("A: \x01\x7f\xe9\xff\n\n", {"A": ["\x01\x7f\xe9\xff"]}),
            # A break inside a name, or a name without a colon, stops the pass.
            ("Foo\r\nBar: x\r\n\r\n", {}),
            ("A: 1\nB\n\n", {"A": ["1"]}),
            # Folding: one space for the break and the continuation's blanks.
            ("A: x\n\tcont \n\n", {"A": ["x cont "]}),
            ("A: 1\r\n\tB: 2\r\n\r\n", {"A": ["1 B: 2"]}),
            ("A: 1\n \t \t2\n  3\n\n", {"A": ["1 2 3"]}),
            ("A:\n x\n\n", {"A": [" x"]}),
            ("A: 1\nB: 2\n \n\n", {"A": ["1"], "B": ["2 "]}),
            # Which break pairs form one line end.
            ("A: 1\r\rB: 2\r\n\r\n", {"A": ["1"]}),
            ("A: 1\n\nB: 2\n\n", {"A": ["1"]}),
            ("A: 1\n\rB: 2\n\r\n\r", {"A": ["1"], "B": ["2"]}),
            ("A: 1\rB: 2\r\r", {"A": ["1"], "B": ["2"]}),
            ("A: 1\r\n\nB: 2\n\n", {"A": ["1"]}),
            # What cannot start a name.
            (" A: 1\n\n", {}),
            ("\tA: 1\n\n", {}),
            ("A\x7f: 1\n\n", {}),
            ("\xe9: 1\n\n", {}),
            ("A\x01: 1\n\n", {}),
            ("\r\nA: 1\n\n", {}),
            ("\nA: 1\n\n", {}),
            # A line that starts with a colon is skipped, but its continuation
            # lines feed the value of the next stored field.
            (":bad\r\n cont\r\nSubject: hi\r\n\r\n", {"Subject": [" conthi"]}),
            (" :x\r\nB: y\r\n\r\n", {"B": ["xy"]}),
            (":\nA: 1\n\n", {"A": ["1"]}),
        ])

    def test_last_field_is_kept_without_a_closing_empty_line(self):
        self.check_table(quillet.parse_header, [
            ("Subject: hi\r\n", {"Subject": ["hi"]}),
            ("Subject: hi\r", {"Subject": ["hi"]}),
            ("Subject: hi\n", {"Subject": ["hi"]}),
            ("Subject: hi", {"Subject": ["hi"]}),
            ("Subject:", {"Subject": [""]}),
            ("Subject:  ", {"Subject": [""]}),
            ("A: 1\nB", {"A": ["1"]}),
            ("A: 1\nB:", {"A": ["1"], "B": [""]}),
            ("A: 1\n x", {"A": ["1 x"]}),
            ("A: 1\n ", {"A": ["1"]}),
            ("A: 1\r\nB: 2", {"A": ["1"], "B": ["2"]}),
            # The pass stopped by a rule does not keep the field in progress.
            ("A: 1\nB C", {"A": ["1"]}),
            (" :x", {}),
        ])

    def test_long_names_and_values_are_kept_whole(self):
        for name_length, value_length in [(1500, 3000), (1023, 1024), (1024, 1025), (5, 70000)]:
            name = "N" * name_length
            value = "".join(chr(33 + i % 90) for i in range(value_length))
            block = "%s: %s\r\n\r\n" % (name, value)
            self.assertEqual(quillet.parse_header(block), {name: [value]},
                             "name %d, value %d bytes" % (name_length, value_length))
        folded = "A: " + "\r\n ".join(["x" * 700] * 10) + "\r\n\r\n"
        self.assertEqual(quillet.parse_header(folded), {"A": [" ".join(["x" * 700] * 10)]})

    def test_lowercase_keys_only_for_the_true_object(self):
        block = "X-Y: 1\nx-y: 2\n\n"
        apart = {"X-Y": ["1"], "x-y": ["2"]}
        together = {"x-y": ["1", "2"]}
        calls = [
            ("omitted", lambda: quillet.parse_header(block), apart),
            ("False", lambda: quillet.parse_header(block, False), apart),
            ("1", lambda: quillet.parse_header(block, 1), apart),
            ("'yes'", lambda: quillet.parse_header(block, "yes"), apart),
            ("None", lambda: quillet.parse_header(block, None), apart),
            ("True", lambda: quillet.parse_header(block, True), together),
            ("keywords", lambda: quillet.parse_header(header=block, lowercase_keys=True), together),
        ]
        for label, call, expected in calls:
            self.assertEqual(call(), expected, "lowercase_keys " + label)
        # Only A-Z change.
        self.assertEqual(quillet.parse_header("MiXeD-[Case]_@~: v\n\n", True),
                         {"mixed-[case]_@~": ["v"]})


class DecodeHeader(TableTest):
    def test_edge_cases(self):
        self.check_table(quillet.decode_header, [
            ("", []),
            ("plain", [("plain", None)]),
            ("=?UTF-8?Q?a_b=3Dc?=", [("a b=c", "utf-8")]),
            ("=?iso-8859-1?b?SGVsbG8=?=", [("Hello", "iso-8859-1")]),
            ("=?a?b?SGVsbG8?=", [("Hello", "a")]),
            ("=?ISO-8859-1?B?SGVsbG8=?=", [("Hello", "iso-8859-1")]),
            ("x =?a?q?y?= z", [("x ", None), ("y", "a"), ("z", None)]),
            # Exactly one whitespace byte after "?=" is swallowed.
            ("=?a?q?x?= =?a?q?y?=", [("x", "a"), ("y", "a")]),
            ("=?a?q?y?=  z", [("y", "a"), (" z", None)]),
            ("=?a?q?x?=\ty", [("x", "a"), ("y", None)]),
            ("=?a?q?x?=\n", [("x", "a")]),
            ("=?a?q?x?=\x0b\x0c", [("x", "a"), ("\x0c", None)]),
            ("=?a?q?x?==?b?q?y?=", [("x", "a"), ("y", "b")]),
            # An unrecognised encoding leaves the text as it is.
            ("=?a?x?raw?=", [("raw", "a")]),
            ("=?a?qq?raw?=", [("raw", "a")]),
            ("=?a??x?=", [("x", "a")]),
            ("=?a??x_y?=", [("x_y", "a")]),
            ("=??q?x?=", [("x", None)]),
            ("=?a?q??=", []),
            ("=?a?q??=x", [("x", None)]),
            ("a?=b", [("a?=b", None)]),
            ("a=b=", [("a=b=", None)]),
            ("==?a?q?x?=", [("=", None), ("x", "a")]),
            ("\xe9 =?a?b?6Q==?=", [("\xe9 ", None), ("\xe9", "a")]),
            # Cut off inside the encoded text: decoded as it stands.
            ("=?utf-8?q?abc", [("abc", "utf-8")]),
            ("=?a?q?x?", [("x?", "a")]),
            ("=?a?b?SGVsbG8", [("Hello", "a")]),
        ])

    def test_unfinished_word_without_text_comes_back_raw(self):
        self.check_table(quillet.decode_header, [
            ("=?", [("=?", None)]),
            ("=?utf-8", [("=?utf-8", None)]),
            ("abc=?utf", [("abc", None), ("=?utf", None)]),
            ("=?a?", [("=?a?", None)]),
            ("=?a?q", [("=?a?q", None)]),
            ("=?a?q?", [("=?a?q?", None)]),
            ("=?A?Q?", [("=?A?Q?", None)]),
            ("=?a?q?x?= =?b", [("x", "a"), ("=?b", None)]),
        ])

    def test_q_decoding(self):
        rows = [
            ("=4", "=4"), ("=ZZ", "=ZZ"), ("=41", "A"), ("=3d", "="), ("=3D", "="),
            ("a=4", "a=4"), ("=4G", "=4G"), ("=G4", "=G4"), ("==41", "=A"), ("=4=41", "=4A"),
            ("_", " "), ("a_b__", "a b  "), ("=5F", "_"), ("=FF=00", "\xff\x00"), ("=", "="),
        ]
        for encoded, decoded in rows:
            given = "=?a?q?%s?=" % encoded
            self.assertEqual(quillet.decode_header(given), [(decoded, "a")], given)

    def test_b_decoding(self):
        rows = [
            ("QQ", "A"), ("Q Q==", "A"), ("QQ==QQ", "\x41\x04\x10"), ("S", ""), ("SG", "H"),
            ("SGV", "He"), ("SGVs", "Hel"), ("SGVsbA", "Hell"), ("=S=G=V=", "He"),
            ("+/+/", "\xfb\xff\xbf"), ("AAAA", "\0\0\0"), ("!!", ""), ("S\tG\r\nV", "He"),
        ]
        for encoded, decoded in rows:
            for name in "bB":
                given = "=?a?%s?%s?=" % (name, encoded)
                self.assertEqual(quillet.decode_header(given), [(decoded, "a")], given)

    def test_long_text_goes_through_accumulator_growth(self):
        plain = "p" * 5000
        text = "".join(chr(65 + i % 26) for i in range(9000))
        encoded = "".join("=%02X" % ord(c) for c in text)
        self.assertEqual(quillet.decode_header(plain + "=?Cs?Q?" + encoded + "?= " + plain),
                         [(plain, None), (text, "cs"), (plain, None)])
        charset = "c" * 3000
        self.assertEqual(quillet.decode_header("=?%s?q?x?=" % charset), [("x", charset)])


class ParseAddresses(TableTest):
    def test_edge_cases(self):
        self.check_table(quillet.parse_addresses, [
            ("To: \"John Doe\" <jd@host>", [("John Doe", "jd@host")]),
            ("To: jd@host (John), jm@host", [("", "jd@host"), ("", "jm@host")]),
            ("To: a@b (c (d) e), f@g", [("", "a@b"), ("", "f@g")]),
            ("To: (c) a@b", [("", "a@b")]),
            ("a@b", []),
            ("", []),
            ("X\\y: a@b", [("", "ya@b")]),
            ("To: A <a@b>, B <b@c>\n", [("A", "a@b"), ("B", "b@c")]),
            (":a <>", [("a", "")]),
            ("X\nTo: a@b", []),
            ("\nTo: a@b", []),
            ("X\\: a@b", []),
            ("\\x\nfoo", [("", "x")]),
            ("\\ \n", [("", "")]),
            ("To: a?= \n", [("", "a?=")]),
            ("To: a?= b", [("", "a?= b")]),
            ("To: <a@b>,<c@d>", [("", "a@b"), ("", "c@d")]),
            ("To: <a@b>", [("", "a@b")]),
            ("To: a@b\nCc: c@d", [("", "a@b")]),
            ("To: a@b\r\nCc: c@d", [("", "a@b")]),
            ("To: a@b\n", [("", "a@b")]),
            ("To: a@b\n c@d", [("", "a@bc@d")]),
            ("To: a@b,\n\tc@d", [("", "a@b"), ("", "c@d")]),
            ("To: A\n B <a@b>", [("A\n B", "a@b")]),
            ("To: \"a b\" c <d@e>", [("a bc", "d@e")]),
            ("To: \" a \" <b@c>", [(" a ", "b@c")]),
            ("To: \"Doe, John\" <j@d>", [("Doe, John", "j@d")]),
            ("To: \"a\tb\" <c>", [("a\tb", "c")]),
            ("To: \"\" <a@b>", [("", "a@b")]),
            ("To: \"a b\"@c", [("", "a b@c")]),
            ("To: \"a \"\n", [("", "a ")]),
            ("To: \"a\nCc: b", [("", "a")]),
            # What is left open at the end of the string is lost.
            ("To: <a@b", []),
            ("To: \"unterminated", []),
            ("To: a@b (c", []),
            ("To: a\\", []),
            ("To: a (\\", []),
            ("To: <a\\", []),
            ("To: <x<y@z>", [("", "y@z")]),
            ("To: <>", [("", "")]),
            ("To: a@b,,c@d", [("", "a@b"), ("", "c@d")]),
            ("To: a b@c", [("", "ab@c")]),
            ("To: a@b =?x?q?y?=", [("", "a@b =?x?q?y?=")]),
            ("To: =?x?q?y?= =?x?q?z?= <a@b>", [("=?x?q?y?= =?x?q?z?=", "a@b")]),
            # Escapes: kept verbatim outside comments, dropped inside them.
            ("To: a\\,b@c", [("", "a,b@c")]),
            ("To: a\\<b@c", [("", "a<b@c")]),
            ("To: a@b (x\\) y), c@d", [("", "a@b"), ("", "c@d")]),
            ("To: \"a\\\"b\" <c>", [("a\"b", "c")]),
        ])

    def test_eight_bit_bytes_are_kept(self):
        self.check_table(quillet.parse_addresses, [
            ("To: caf\xe9@x", [("", "caf\xe9@x")]),
            ("To: a\x80b@c", [("", "a\x80b@c")]),
            ("To: \"J\xc3\xb6rg \xa0\" <j@x>", [("J\xc3\xb6rg \xa0", "j@x")]),
            ("To: \xa0a\xa0@b", [("", "\xa0a\xa0@b")]),
        ])

    def test_line_feed_after_angle_ends_the_line(self):
        self.check_table(quillet.parse_addresses, [
            ("To: Joe <a@b>\nCc: x@y", [("Joe", "a@b")]),
            ("To: <a@b>\n c@d", [("", "a@b"), ("", "c@d")]),
            ("To: <a@b> c@d", [("", "a@b"), ("", "c@d")]),
            ("To: <a@b>,c@d", [("", "a@b"), ("", "c@d")]),
        ])

    def test_long_names_and_addresses_are_cut(self):
        limit = 8191
        for length in [limit - 1, limit, limit + 1, 20000]:
            name = "n" * length
            address = "a" * length
            self.assertEqual(quillet.parse_addresses("To: %s <%s>" % (name, address)),
                             [(name[:limit], address[:limit])], "%d bytes" % length)
            self.assertEqual(quillet.parse_addresses("To: \"%s\" <x>" % (" " * length)),
                             [(" " * min(length, limit), "x")], "%d quoted blanks" % length)


class RealMail(TableTest):
    """What real mail needs: groups, text right after ">", separators after
    quoted strings, paired quotes and the mbox envelope line.  Byte literals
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

    def test_the_mbox_envelope_line_is_skipped(self):
        self.check_table(quillet.parse_header, [
            (b"From a@b Thu Jan  1 00:00:00 2026\nSubject: hi\n\n", {b"Subject": [b"hi"]}),
            (b"From MAILER-DAEMON Mon Dec 21 10:00:00 2026\r\nTo: a\r\n\r\n", {b"To": [b"a"]}),
            (b"From \nA: 1", {b"A": [b"1"]}),
            (b"From \n\n", {}),
            (b"From a\n\nB: 2\n\n", {}),
            # Like the standard library's parsers, any first line that starts
            # with the five bytes, even a "From" field with a blank before its
            # colon; nothing else is skipped.
            (b"From : a\n\n", {}),
            (b"From: a\n\n", {b"From": [b"a"]}),
            (b"A: 1\nFrom a\nB: 2\n\n", {b"A": [b"1"]}),
            (b"from a\nB: 2\n\n", {}),
            (b"From\ta\nB: 2\n\n", {}),
            (b" From a\nB: 2\n\n", {}),
        ])


class StandardLibraryMessages(unittest.TestCase):
    """Every e-mail test message of the standard library goes through all
    three functions; a crash or a read past the end fails the run (most
    visibly under the sanitizer build)."""

    def test_all_messages(self):
        folder = os.path.join(os.path.dirname(email.__file__), "test", "data")
        names = sorted(os.listdir(folder))
        self.assertTrue(len(names) > 10, folder)
        fields_seen = 0
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                text = f.read().replace("\0", "")
            block = text.split("\n\n", 1)[0] + "\n\n"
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


if __name__ == "__main__":
    unittest.main()
