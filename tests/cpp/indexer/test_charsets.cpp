// Charset names and decoders on the cases that decide exactness: how names
// normalise, which names are left to the interpreter, UTF-8's replacement
// of invalid subparts and the bytes a code page leaves undefined.  Every
// alias and every byte is held against Python in tests/python/test_text_tables.py.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "indexer/charsets.h"

namespace {

TEST(Charsets, LookupAsCodecsLookup) {
  struct row {
    const char* charset;
    const char* codec;  // Python's name; null: left to the interpreter
  } rows[] = {
      {"utf-8", "utf-8"}, {"UTF8", "utf-8"}, {" utf 8 ", "utf-8"}, {"utf_8", "utf-8"},
      {"cp65001", "utf-8"}, {"us-ascii", "ascii"}, {"iso_646.irv:1991", "ascii"},
      {"iso-8859-1", "iso8859-1"}, {"latin1", "iso8859-1"}, {"8859", "iso8859-1"},
      {"iso8859.1", "iso8859-1"},  // no alias as written, one with "_" for "."
      {"iso-8859-15", "iso8859-15"}, {"windows-1252", "cp1252"}, {"koi8-r", "koi8-r"},
      {"utf-8*en", "utf-8"},  // RFC 2231 language
      {"utf.8", nullptr},     // no alias either way, and no module has a dot
      {"latin-9", nullptr},   // Python knows latin9 only
      {"gb2312", nullptr}, {"utf-16", nullptr}, {"base64", nullptr}, {"aliases", nullptr},
      {"x-unknown", nullptr}, {"", nullptr}, {"*en", nullptr}, {"---", nullptr},
      {"utf-8\xc3\xa9", nullptr},  // past ASCII
  };
  for (const row& r : rows) {
    charset_codec codec = charset_lookup(r.charset, std::strlen(r.charset));
    if (!r.codec) {
      EXPECT_EQ(codec.kind, charset_kind::OTHER) << r.charset;
      EXPECT_EQ(codec.name, nullptr) << r.charset;
    } else {
      ASSERT_NE(codec.name, nullptr) << r.charset;
      EXPECT_STREQ(codec.name, r.codec) << r.charset;
    }
  }
  std::string long_name(1000, 'a');
  EXPECT_EQ(charset_lookup(long_name.data(), long_name.size()).kind, charset_kind::OTHER);
}

TEST(Charsets, DecodeAsReplace) {
  const uint32_t R = 0xFFFD;
  struct row {
    const char* charset;
    std::string data;
    std::vector<uint32_t> text;
  } rows[] = {
      {"utf-8", "\xe2\x82\xac", {0x20AC}},
      {"utf-8", "\xe2\x82", {R}},  // cut short: one for the whole start
      {"utf-8", "\xe2\x82" "a", {R, 'a'}},
      {"utf-8", "\xe0\x80\x80", {R, R, R}},  // overlong
      {"utf-8", "\xc0\xaf", {R, R}},
      {"utf-8", "\xed\xa0\x80", {R, R, R}},       // surrogate
      {"utf-8", "\xf4\x90\x80\x80", {R, R, R, R}},  // past U+10FFFF
      {"utf-8", "\xf0\x9f\x98", {R}},
      {"utf-8", "\xf0\x9f\x98\x80x", {0x1F600, 'x'}},
      {"utf-8", "\xf1\x80\x80\xc3", {R, R}},
      {"utf-8", std::string("a\0\x80" "b", 4), {'a', 0, R, 'b'}},
      {"utf-8", "\xff", {R}},
      // Each step's width around the ends: eight ASCII bytes at once, two-
      // and three-byte sequences whole, cut or broken.
      {"utf-8", "abcdefgh\xc3\xa9", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xE9}},
      {"utf-8", "abcdefg\xc3\xa9", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xE9}},
      {"utf-8", "abcdefghijklmnop\x80", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n',
                                           'o', 'p', R}},
      {"utf-8", "\xdf\xbf\xc2\x80\xc2", {0x7FF, 0x80, R}},
      {"utf-8", "\xc2\xc0", {R, R}},
      {"utf-8", "\xe4\xb8\xad\xee\x80\x80\xef\xbf\xbf\xe1\x80", {0x4E2D, 0xE000, 0xFFFF, R}},
      {"utf-8", "\xe4\xb8\x41\xef\xc0\x80", {R, 'A', R, R, R}},
      {"cp1252", "\x80\x81\x8d\x8f\x90\x9d\x9f", {0x20AC, R, R, R, R, R, 0x178}},
      {"us-ascii", "a\x80", {'a', R}},
      {"iso-8859-15", "\xa4", {0x20AC}},
      {"latin1", "\xff", {0xFF}},
      {"utf-8", "", {}},
  };
  for (const row& r : rows) {
    charset_codec codec = charset_lookup(r.charset, std::strlen(r.charset));
    ASSERT_NE(codec.kind, charset_kind::OTHER) << r.charset;
    // The copy is exactly the data's size, so a read past it is caught by
    // the sanitizer build.
    std::vector<char> data(r.data.begin(), r.data.end());
    code_points out = {'>'};
    decode_charset(codec, data.data(), data.size(), &out);
    std::vector<uint32_t> expected = {'>'};
    expected.insert(expected.end(), r.text.begin(), r.text.end());
    EXPECT_EQ(out, expected) << "case " << &r - rows;
  }
}

TEST(Charsets, PlainTextIsStrictUtf8ElseLatin1) {
  struct row {
    std::string data;
    std::vector<uint32_t> text;
  } rows[] = {
      {"caf\xc3\xa9", {'c', 'a', 'f', 0xE9}},
      {"caf\xe9", {'c', 'a', 'f', 0xE9}},
      {"\xc3\xa9\xe9", {0xC3, 0xA9, 0xE9}},  // one bad byte makes all of it Latin-1
      {"\xed\xa0\x80", {0xED, 0xA0, 0x80}},
      {"\xf0\x9f\x98", {0xF0, 0x9F, 0x98}},
      {"", {}},
  };
  for (const row& r : rows) {
    std::vector<char> data(r.data.begin(), r.data.end());
    code_points out;
    decode_plain(data.data(), data.size(), &out);
    EXPECT_EQ(out, r.text) << "case " << &r - rows;
    code_points strict = {'>'};
    bool valid = decode_utf8_strict(data.data(), data.size(), &strict);
    EXPECT_EQ(strict.size(), valid ? 1 + r.text.size() : 1) << "case " << &r - rows;
  }
}

}  // namespace
