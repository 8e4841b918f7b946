// Bulk loads: trie_insert_batch and trie_insert_batch_spread must build the
// same trie as trie_insert of the same items in the caller's order, whatever
// order they insert them in.
// The packed image depends on the trie alone, so equal images (and equal
// lookups) show equal tries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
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

void insert(trie* t, const item& it) {
  trie_insert(t, reinterpret_cast<const uint16_t*>(it.key.data()), it.key.size(), it.values.data(),
              it.values.size());
}

// The items loaded into a store that holds `held` already: one by one, and
// in bulk, serially and spread over `threads`.  The bulk loads must build the
// store the one-by-one insertions do.
void expect_same_as_one_by_one(const char* name, const std::vector<item>& items, const std::vector<item>& held = {},
                               int threads = 4) {
  store one_by_one;
  for (const item& it : held) insert(one_by_one.t, it);
  for (const item& it : items) insert(one_by_one.t, it);
  const std::vector<uint8_t> expected = image_of(one_by_one.t);
  for (int load : {1, threads}) {
    SCOPED_TRACE(std::string(name) + (load == 1 ? ", serial load" : ", spread load"));
    store bulk;
    for (const item& it : held) insert(bulk.t, it);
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
    if (load == 1) {
      trie_insert_batch(bulk.t, &b);
    } else {
      trie_insert_batch_spread(bulk.t, &b, load);
    }
    trie_batch_free(&b);
    EXPECT_EQ(b.units, nullptr);
    EXPECT_EQ(b.item_count, 0u);

    EXPECT_EQ(bulk.t->node_count, one_by_one.t->node_count);
    EXPECT_EQ(bulk.t->key_count, one_by_one.t->key_count);
    for (const item& it : items) {
      int32_t n1 = -1;
      int32_t n2 = -1;
      const auto* key = reinterpret_cast<const uint16_t*>(it.key.data());
      const int32_t* v1 = trie_find(one_by_one.t, key, it.key.size(), &n1);
      const int32_t* v2 = trie_find(bulk.t, key, it.key.size(), &n2);
      ASSERT_EQ(v1 == nullptr, v2 == nullptr);
      ASSERT_EQ(n1, n2);
      if (v1) {
        EXPECT_EQ(std::vector<int32_t>(v1, v1 + n1), std::vector<int32_t>(v2, v2 + n2));
      }
      trie_node_view end{};
      ASSERT_TRUE(trie_view(bulk.t, key, it.key.size(), &end));
      EXPECT_EQ(end.terminal, true);
    }
    EXPECT_EQ(image_of(bulk.t), expected);
    EXPECT_EQ(bulk.t->packed_valid, 1);
  }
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

// Random batches large enough to spread over several threads.  Keys of up to
// six units from four letters, so many are prefixes of others; each gets 0
// to 3 values or thousands.  Some values come out of order or repeated; some
// keys come twice or are in the store before the batch, all of those keys
// starting with 'a': they sort first, and the copies they make the load do
// at once leave the rest of the batch to spread.
TEST(TrieBatch, SpreadLoadsOfRandomBatches) {
  struct {
    const char* name;
    uint32_t seed;
    int threads;
    double twice;      // share of the keys that come again
    double unordered;  // share of the value lists shuffled, with a repeat
    double held;       // share of the keys in the store already
  } cases[] = {
      {"new keys, ascending values", 1, 6, 0, 0, 0},
      {"keys twice", 2, 6, 0.1, 0, 0},
      {"values out of order", 3, 6, 0, 0.05, 0},
      {"a store that holds keys", 4, 6, 0, 0, 0.3},
      {"all of these, more threads than work", 5, 64, 0.1, 0.05, 0.3},
  };
  for (const auto& c : cases) {
    std::mt19937 rng(c.seed);
    auto chance = [&rng](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto values_of = [&](bool unordered) {
      size_t count = rng() % 5;
      if (count == 4) count = 1000 + rng() % 4000;
      std::vector<int32_t> values;
      int64_t v = static_cast<int64_t>(rng() % 2001) - 1000;
      for (size_t i = 0; i < count; ++i) values.push_back(static_cast<int32_t>(v += 1 + rng() % 1000));
      if (unordered && count > 1) {
        values.push_back(values[rng() % count]);
        std::shuffle(values.begin(), values.end(), rng);
      }
      return values;
    };
    std::set<std::u16string> keys;
    while (keys.size() < 600) {
      std::u16string key;
      for (size_t n = 1 + rng() % 6; n > 0; --n) key += static_cast<char16_t>(u'a' + rng() % 4);
      keys.insert(key);
    }
    std::vector<item> items;
    std::vector<item> held;
    for (const std::u16string& key : keys) {
      items.push_back({key, values_of(chance(c.unordered))});
      if (key[0] != u'a') continue;
      if (chance(c.twice)) items.push_back({key, values_of(chance(c.unordered))});
      if (chance(c.held)) held.push_back({key, values_of(false)});
    }
    std::shuffle(items.begin(), items.end(), rng);
    held.push_back({u"zz", {1, 2, 3}});  // a key of the store's own
    expect_same_as_one_by_one(c.name, items, held, c.threads);
  }
}

}  // namespace
