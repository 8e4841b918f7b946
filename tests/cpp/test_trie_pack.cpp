// The packed trie image, word by word, and the cache kept in the store.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pravik/trie.h"

namespace {

using words_t = std::vector<uint32_t>;
using values_t = std::vector<int32_t>;

void insert(trie* t, const std::u16string& key, const values_t& values = {}) {
  trie_insert(t, reinterpret_cast<const uint16_t*>(key.data()), key.size(), values.data(), values.size());
}

words_t pack_words(trie* t) {
  int32_t length = -1;
  const uint8_t* image = trie_pack(t, &length);
  EXPECT_NE(image, nullptr);
  if (!image) return {};
  EXPECT_EQ(length % 4, 0);
  words_t words(length / 4);
  for (size_t i = 0; i < words.size(); ++i) {
    const uint8_t* w = image + 4 * i;
    words[i] = w[0] | w[1] << 8 | w[2] << 16 | static_cast<uint32_t>(w[3]) << 24;
  }
  return words;
}

std::string hex(const words_t& words) {
  std::string out;
  char buf[16];
  for (uint32_t w : words) {
    snprintf(buf, sizeof buf, " %08X", w);
    out += buf;
  }
  return out;
}

struct store {
  trie* t = trie_new();
  ~store() { trie_free(t); }
};

TEST(TriePack, WorkedExample) {
  store s;
  insert(s.t, u"ab", {1, 2});
  insert(s.t, u"ac", {3});
  const words_t expected = {0x00000000, 0x00000008, 0x0000000A, 0x20002001, 0x00000004, 0x02000000,
                            0x80200002, 0x80400001, 0x01000000, 0x80000003, 0x00620061, 0x00000063};
  EXPECT_EQ(pack_words(s.t), expected) << hex(pack_words(s.t));
  EXPECT_EQ(s.t->packed_length, 48);
  EXPECT_EQ(s.t->char_table_length, 3);
  EXPECT_EQ(pack_words(s.t)[1], 8u);  // the root's record
}

TEST(TriePack, EmptyTrie) {
  store s;
  EXPECT_EQ(pack_words(s.t), (words_t{0, 3, 4, 0}));
  EXPECT_EQ(s.t->char_table_length, 0);
}

// One key "k" with the given values: its record sits at position 3, the root
// (one short edge back to it) follows, then the table holding only 'k'.
TEST(TriePack, ValueKindsInANarrowNode) {
  struct {
    const char* name;
    values_t values;
    words_t record;
  } cases[] = {
      {"no values", {}, {0x00000000}},
      {"kind 0", {5}, {0x00000006}},
      {"kind 0 at the field's top", {0xFFFFFE}, {0x00FFFFFF}},
      {"-1 alone is kind 3, not field 0", {-1}, {0x60000001, 0xFFFFFFFF}},
      {"kind 3 one past kind 0", {0xFFFFFF}, {0x60000001, 0x00FFFFFF}},
      {"kind 1", {1, 2}, {0x20002001}},
      {"kind 1 at 12 bits", {0, 4095}, {0x20FFF000}},
      {"kind 2 one past kind 1, inline 4096", {0, 4096}, {0x40011001, 0x00000001}},
      {"kind 2, inline 10 and units 2..10",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {0x4005000B, 0x00030002, 0x00050004, 0x00070006, 0x00090008, 0x0000000A}},
      {"kind 2, even unit count", {1, 2, 5000}, {0x40011389, 0x00030002}},
      {"kind 2 at its top, 0xFFFE", {1, 0xFFFE}, {0x40010000 | 0xFFFF, 0x00000002}},
      {"kind 3, 65535 is not below 0xFFFF", {65534, 65535}, {0x60000002, 0x0000FFFE, 0x0000FFFF}},
      {"kind 3, three large", {70000, 70001, 70002}, {0x60000003, 70000, 70001, 70002}},
      {"kind 3 in signed order", {3, -5}, {0x60000002, 0xFFFFFFFB, 0x00000003}},
  };
  for (const auto& c : cases) {
    store s;
    insert(s.t, u"k", c.values);
    uint32_t n = static_cast<uint32_t>(c.record.size());
    words_t expected = {0, 3 + n, 5 + n};
    expected.insert(expected.end(), c.record.begin(), c.record.end());
    expected.insert(expected.end(), {0x01000000, 0x80000000 | n, 0x0000006B});
    words_t got = pack_words(s.t);
    EXPECT_EQ(got, expected) << c.name << ":" << hex(got);
  }
}

// Node "k" with `children` one-letter children and the given values; returns
// its record (header, extension words, edges).
words_t record_of_k(int children, const values_t& values) {
  store s;
  insert(s.t, u"k", values);
  for (int i = 0; i < children; ++i) insert(s.t, std::u16string{u'k', static_cast<char16_t>(0x100 + i)});
  words_t image = pack_words(s.t);
  uint32_t root = image[1];
  uint32_t k = root - (image[root + 1] & 0x1FFFFF);  // the root's one short edge leads to "k"
  return words_t(image.begin() + k, image.begin() + root);
}

TEST(TriePack, HeadersAndValuesInAWideNode) {
  struct {
    const char* name;
    int children;
    values_t values;
    words_t head;  // header and extension words
  } cases[] = {
      {"31 children stay narrow", 31, {7}, {0x1F000008}},
      {"32 children go wide", 32, {7}, {0x80200008}},
      {"40 children, value 7", 40, {7}, {0x80280008}},
      {"kind 0 at the 16-bit top", 40, {0xFFFE}, {0x8028FFFF}},
      {"kind 3 one past it", 40, {0xFFFF}, {0xE0280001, 0x0000FFFF}},
      {"kind 1 at 8 bits", 40, {0, 255}, {0xA028FF00}},
      {"kind 2, inline 0", 40, {0, 256}, {0xC0280101, 0x00000101}},
      {"kind 2, inline at most 0xFE", 40, {0xFE, 0x100}, {0xC02801FF, 0x00000101}},
      {"kind 2, 0xFF is not inline", 40, {0xFF, 0x100}, {0xC0280100, 0x01010100}},
      {"kind 2 without an inline value", 40, {300, 400}, {0xC0280100, 0x0191012D}},
      {"8191 children", 8191, {}, {0x9FFF0000}},
  };
  for (const auto& c : cases) {
    words_t record = record_of_k(c.children, c.values);
    ASSERT_GE(record.size(), c.head.size() + c.children) << c.name;
    EXPECT_EQ(words_t(record.begin(), record.begin() + c.head.size()), c.head) << c.name << ":" << hex(record);
  }
}

TEST(TriePack, ShortListBoundaryAt255Words) {
  values_t values;
  for (int32_t v = 0; v < 511; ++v) values.push_back(v);
  words_t record = record_of_k(0, values);  // inline 510, 510 units in 255 words
  ASSERT_EQ(record.size(), 256u);
  EXPECT_EQ(record[0], 0x40FF01FFu);
  EXPECT_EQ(record[1], 0x00020001u);
  EXPECT_EQ(record[255], 0x01FE01FDu);

  values.push_back(511);  // one more unit needs a 256th word: long list
  record = record_of_k(0, values);
  ASSERT_EQ(record.size(), 513u);
  EXPECT_EQ(record[0], 0x60000200u);
  EXPECT_EQ(record[512], 511u);
}

TEST(TriePack, EdgeForms) {
  // 1100 consecutive one-unit keys: indexes above 0x3FF need the long form.
  store s;
  for (int i = 0; i < 1100; ++i) insert(s.t, std::u16string(1, static_cast<char16_t>(0x4E00 + i)));
  words_t image = pack_words(s.t);
  const uint32_t root = 3 + 1100;
  ASSERT_EQ(image[1], root);
  EXPECT_EQ(image[2], root + 1 + 1024 + 2 * 76);
  EXPECT_EQ(image[root], 0x80000000u | 1100u << 16);
  for (uint32_t i = 0; i < 1024; ++i) {
    ASSERT_EQ(image[root + 1 + i], 0x80000000u | i << 21 | (1100 - i)) << "edge " << i;
  }
  for (uint32_t i = 1024; i < 1100; ++i) {
    uint32_t at = root + 1 + 1024 + 2 * (i - 1024);
    ASSERT_EQ(image[at], 1100 - i) << "edge " << i;
    ASSERT_EQ(image[at + 1], 0x01u | i << 8) << "edge " << i;
  }
  EXPECT_EQ(image.size(), image[2] + 550u);  // 1100 table entries, no fill
  EXPECT_EQ(image[image[2]], 0x4E014E00u);
}

TEST(TriePack, LongDistanceAndDeepKey) {
  // "b" starts a chain of 1.1 million nodes, two words each, written between
  // "a" and the root: the root's edge to "a" is then too far for the short form.
  store s;
  insert(s.t, u"a", {1});
  insert(s.t, u"b" + std::u16string(1100000, u'c'), {2});
  words_t image = pack_words(s.t);
  uint32_t root = image[1];
  uint32_t distance = root - 3;
  ASSERT_GT(distance, 0x1FFFFFu);
  EXPECT_EQ(image[root], 0x02000000u);
  EXPECT_EQ(image[root + 1], distance);
  EXPECT_EQ(image[root + 2], 0x00000001u);    // long form, table index 0
  EXPECT_EQ(image[root + 3], 0x80200002u);     // short edge to "b", the record before the root
  EXPECT_EQ(image[4], 0x00000003u);            // the chain's leaf comes first after "a"
}

TEST(TriePack, CacheIsReusedUntilAnInsertion) {
  store s;
  insert(s.t, u"ab", {1, 2});
  int32_t length = 0;
  const uint8_t* first = trie_pack(s.t, &length);
  EXPECT_EQ(trie_pack(s.t, &length), first) << "second pack rebuilt";
  EXPECT_EQ(s.t->packed_valid, 1);

  insert(s.t, u"ab", {1});  // adds nothing, still makes the image stale
  EXPECT_EQ(s.t->packed_valid, 0);
  EXPECT_EQ(s.t->packed_image, first);  // stale image kept until the next pack
  const uint8_t* second = trie_pack(s.t, &length);
  EXPECT_NE(second, first) << "pack after an insertion reused the stale image";
  EXPECT_EQ(s.t->packed_valid, 1);
}

TEST(TriePack, InexpressibleTrieCachesNothing) {
  struct {
    const char* name;
    int children;
    int values;
    bool packs;
  } cases[] = {
      {"8191 children", 8191, 0, true},
      {"8192 children", 8192, 0, false},
      {"65535 values at a wide node", 32, 65535, true},
      {"65536 values at a wide node", 32, 65536, false},
  };
  for (const auto& c : cases) {
    store s;
    insert(s.t, u"z", {5});
    int32_t length = 0;
    const uint8_t* old = trie_pack(s.t, &length);
    std::vector<uint8_t> old_bytes(old, old + length);

    values_t values;
    for (int v = 0; v < c.values; ++v) values.push_back(v);
    insert(s.t, u"k", values);
    for (int i = 0; i < c.children; ++i) insert(s.t, std::u16string{u'k', static_cast<char16_t>(i)});
    length = -1;
    const uint8_t* image = trie_pack(s.t, &length);
    EXPECT_EQ(image != nullptr, c.packs) << c.name;
    if (c.packs) continue;
    EXPECT_EQ(length, -1) << c.name;
    EXPECT_EQ(s.t->packed_valid, 0) << c.name;
    EXPECT_EQ(s.t->packed_image, old) << c.name;
    EXPECT_EQ(s.t->packed_length, 28) << c.name;
    EXPECT_EQ(s.t->char_table_length, 1) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(s.t->packed_image, s.t->packed_image + 28), old_bytes) << c.name;
    int32_t count = 0;
    EXPECT_NE(trie_find(s.t, reinterpret_cast<const uint16_t*>(u"z"), 1, &count), nullptr) << c.name;
    EXPECT_EQ(trie_pack(s.t, &length), nullptr) << c.name << ": refused again";
  }
}

}  // namespace
