// Words and lower case from the generated tables, on the cases whose rules
// are easy to get wrong: the final sigma, lower case that splits a word,
// characters past U+FFFF and values that are no characters.  Every code
// point is held against Python 3.13 in tests/python/test_text_tables.py.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "indexer/unicode_words.h"

namespace {

std::u32string as_u32(const code_points& cps) { return std::u32string(cps.begin(), cps.end()); }

code_points of(const std::u32string& s) { return code_points(s.begin(), s.end()); }

void collect_word(void* context, const uint32_t* start, size_t length) {
  static_cast<std::vector<std::u32string>*>(context)->emplace_back(start, start + length);
}

TEST(UnicodeWords, TablesAreUnicode15_1) { EXPECT_STREQ(unicode_tables_version(), "15.1.0"); }

TEST(UnicodeWords, LowerCaseAsStrLower) {
  struct row {
    std::u32string text, lowered;
  } rows[] = {
      {U"ABC xyz", U"abc xyz"},
      {U"\u0130", U"i\u0307"},                                    // İ
      {U"\u039f\u0394\u039f\u03a3", U"\u03bf\u03b4\u03bf\u03c2"},  // ΟΔΟΣ: final
      {U"\u03a3", U"\u03c3"},                                      // alone: not final
      {U"\u03a3\u0391", U"\u03c3\u03b1"},                          // ΣΑ: starts a word
      {U"\u0391\u03a3'\u0391", U"\u03b1\u03c3'\u03b1"},            // ' is skipped, a letter follows
      {U"\u0391'\u03a3", U"\u03b1'\u03c2"},                        // ' is skipped back to the letter
      {U"\u0391\u03a3.", U"\u03b1\u03c2."},
      {U"\u0391\u03a31", U"\u03b1\u03c21"},
      {U"\u0391\u03a3\u03a3", U"\u03b1\u03c3\u03c2"},
      {U"\u0345\u03a3", U"\u0345\u03c3"},  // cased but case-ignorable: skipped, nothing before
      {U"\U00010400", U"\U00010428"},      // Deseret, past U+FFFF
      {U"\u1E9E", U"\u00df"},              // capital sharp s
      {U"\u2126", U"\u03c9"},              // Ohm sign
  };
  for (const row& r : rows) {
    code_points text = of(r.text), out = {'>'};
    text_lower(text.data(), text.size(), &out);
    EXPECT_EQ(as_u32(out), U">" + r.lowered) << "case " << &r - rows;
  }
}

TEST(UnicodeWords, LowerFullOfValuesThatAreNoLetters) {
  struct row {
    uint32_t c;
    size_t n;
    uint32_t first;
  } rows[] = {{0, 1, 0}, {0xD800, 1, 0xD800}, {0x10FFFF, 1, 0x10FFFF}, {0x110000, 1, 0x110000},
              {0xFFFFFFFF, 1, 0xFFFFFFFF}, {0x130, 2, 'i'}};
  for (const row& r : rows) {
    uint32_t out[LOWER_MAX] = {};
    EXPECT_EQ(lower_full(r.c, out), r.n) << std::hex << r.c;
    EXPECT_EQ(out[0], r.first) << std::hex << r.c;
  }
}

TEST(UnicodeWords, WordsOfTheLoweredText) {
  struct row {
    std::u32string text;
    std::vector<std::u32string> words;
  } rows[] = {
      {U"", {}},
      {U"Hello, World_2!", {U"hello", U"world_2"}},
      {U"\u0130stanbul", {U"i", U"stanbul"}},  // lowering splits it
      {U"a\u0301b", {U"a", U"b"}},             // a combining mark is no word character
      {U"x\u00b2y \u0663\u0664", {U"x\u00b2y", U"\u0663\u0664"}},
      {U"\u65e5\u672c\u8a9e", {U"\u65e5\u672c\u8a9e"}},
      {U"\U0001D400b a\U0001F600b", {U"\U0001d400b", U"a", U"b"}},
      {U"\xd800x", {U"x"}},
  };
  for (const row& r : rows) {
    code_points text = of(r.text), lowered;
    std::vector<std::u32string> words;
    lower_words(text.data(), text.size(), &lowered, &words, collect_word);
    EXPECT_EQ(words, r.words) << "case " << &r - rows;
  }
}

TEST(UnicodeWords, WordCharacters) {
  struct row {
    uint32_t c;
    bool word;
  } rows[] = {{'_', true}, {'-', false}, {'9', true}, {0xAA, true}, {0xD7, false}, {0x345, false},
              {0xD800, false}, {0x1D400, true}, {0x10FFFF, false}, {0x110000, false}};
  for (const row& r : rows) EXPECT_EQ(is_word(r.c), r.word) << std::hex << r.c;
}

}  // namespace
