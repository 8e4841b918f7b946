// Bulk loads: trie_insert_batch must build the same trie as trie_insert of
// the same items in the caller's order, whatever order it inserts them in.
// The packed image depends on the trie alone, so equal images (and equal
// lookups) show equal tries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pravik/trie.h"

namespace {

struct item {
  std::u16string key;
  std::vector<int32_t> values;
};

struct store {
  trie* t = trie_new();
  ~store() { trie_free(t); }
};

std::vector<uint8_t> image_of(trie* t) {
  int32_t length = 0;
  const uint8_t* image = trie_pack(t, &length);
  return image ? std::vector<uint8_t>(image, image + length) : std::vector<uint8_t>();
}

void append(trie_batch* b, const item& it) {
  uint16_t* key = nullptr;
  int32_t* values = nullptr;
  trie_batch_append(b, it.key.size(), it.values.size(), &key, &values);
  if (!it.key.empty()) memcpy(key, it.key.data(), it.key.size() * sizeof(uint16_t));
  if (!it.values.empty()) memcpy(values, it.values.data(), it.values.size() * sizeof(int32_t));
}

void expect_same_as_one_by_one(const char* name, const std::vector<item>& items) {
  store one_by_one;
  for (const item& it : items) {
    trie_insert(one_by_one.t, reinterpret_cast<const uint16_t*>(it.key.data()), it.key.size(), it.values.data(),
                it.values.size());
  }
  store bulk;
  trie_batch b{};
  // Reserving part of the totals first makes later appends regrow a block
  // that already holds items.
  size_t units = 0;
  size_t values = 0;
  for (const item& it : items) {
    units += it.key.size();
    values += it.values.size();
  }
  trie_batch_reserve(&b, items.size() / 2, units / 2, values / 2);
  for (const item& it : items) append(&b, it);
  trie_insert_batch(bulk.t, &b);
  trie_batch_free(&b);
  EXPECT_EQ(b.units, nullptr) << name;
  EXPECT_EQ(b.item_count, 0u) << name;

  EXPECT_EQ(bulk.t->node_count, one_by_one.t->node_count) << name;
  for (const item& it : items) {
    int32_t n1 = -1;
    int32_t n2 = -1;
    const auto* key = reinterpret_cast<const uint16_t*>(it.key.data());
    const int32_t* v1 = trie_find(one_by_one.t, key, it.key.size(), &n1);
    const int32_t* v2 = trie_find(bulk.t, key, it.key.size(), &n2);
    ASSERT_EQ(v1 == nullptr, v2 == nullptr) << name;
    ASSERT_EQ(n1, n2) << name;
    if (v1) {
      EXPECT_EQ(std::vector<int32_t>(v1, v1 + n1), std::vector<int32_t>(v2, v2 + n2)) << name;
    }
    trie_node_view end{};
    ASSERT_TRUE(trie_view(bulk.t, key, it.key.size(), &end)) << name;
    EXPECT_EQ(end.terminal, true) << name;
  }
  EXPECT_EQ(image_of(bulk.t), image_of(one_by_one.t)) << name;
  EXPECT_EQ(bulk.t->packed_valid, 1) << name;
}

TEST(TrieBatch, BuildsTheSameTrieAsOneByOne) {
  const std::u16string wide(1, u'\xFFFF');
  const std::u16string zero(1, u'\0');
  struct {
    const char* name;
    std::vector<item> items;
  } cases[] = {
      {"empty batch", {}},
      {"one key", {{u"a", {1, 2}}}},
      {"two-key example, reversed", {{u"ac", {3}}, {u"ab", {2, 1}}}},
      {"prefixes and extensions", {{u"abc", {1}}, {u"a", {2}}, {u"ab", {}}, {u"abcd", {4}}}},
      // Equal in their first four (or eight) units: only the later units order them.
      {"ties on four units", {{u"abcdZ", {1}}, {u"abcdA", {2}}, {u"abcd", {3}}, {u"abc", {4}}}},
      {"ties on eight units",
       {{u"abcdefghZ", {1}}, {u"abcdefghA", {2}}, {u"abcdefgh", {3}}, {u"abcdefghAA", {4}}}},
      // Zero units look like the padding of a shorter key.
      {"zero units against shorter keys",
       {{u"a" + zero, {1}}, {u"a", {2}}, {u"a" + zero + zero, {3}}, {zero, {4}}}},
      {"extreme units", {{wide + u"x", {1}}, {zero + wide, {2}}, {wide, {3}}, {u"m", {4}}}},
      {"a key twice merges", {{u"k", {3, 1}}, {u"j", {9}}, {u"k", {2, 3}}, {u"k", {}}}},
      {"empty key at the root", {{u"", {5}}, {u"b", {6}}}},
      {"values in signed order", {{u"v", {-1, 7, INT32_MIN, 0}}}},
  };
  for (const auto& c : cases) expect_same_as_one_by_one(c.name, c.items);
}

// Enough keys, in a scrambled order, for every size class and the node array's
// growth; many share long prefixes.
TEST(TrieBatch, ManyScrambledKeys) {
  std::vector<item> items;
  uint32_t state = 12345;
  for (int i = 0; i < 5000; ++i) {
    state = state * 1103515245u + 12345u;
    std::u16string key = u"prefix-";
    for (uint32_t x = state >> 8, n = 1 + (state >> 28); n > 0; --n, x /= 7) {
      key += static_cast<char16_t>(u'a' + x % 7);
    }
    items.push_back({key, {static_cast<int32_t>(i), static_cast<int32_t>(state % 1000)}});
  }
  expect_same_as_one_by_one("scrambled", items);
}

}  // namespace
