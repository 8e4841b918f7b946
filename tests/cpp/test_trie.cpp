// The trie store: shape, value sets, growth policies, allocation helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "pravik/trie.h"

namespace {

using values_t = std::vector<int32_t>;

const uint16_t* units(const std::u16string& key) { return reinterpret_cast<const uint16_t*>(key.data()); }

void insert(trie* t, const std::u16string& key, const values_t& values = {}) {
  trie_insert(t, units(key), key.size(), values.data(), values.size());
}

// The key's values, or {-999} when trie_find returns null.
values_t find(const trie* t, const std::u16string& key) {
  int32_t count = -1;
  const int32_t* values = trie_find(t, units(key), key.size(), &count);
  if (!values) return {-999};
  return values_t(values, values + count);
}

// The node the key leads to, one node per code unit.
trie_node_view node_at(const trie* t, const std::u16string& key) {
  trie_node_view view{};
  EXPECT_TRUE(trie_view(t, units(key), key.size(), &view)) << "no node for " << std::string(key.begin(), key.end());
  return view;
}

// The labels of the key's node's children.
std::vector<uint16_t> labels_of(const trie* t, const std::u16string& key) {
  trie_node_view view = node_at(t, key);
  std::vector<uint16_t> labels;
  for (int32_t i = 0; i < view.child_count; ++i) labels.push_back(trie_view_label(t, &view, i));
  return labels;
}

struct store {
  trie* t = trie_new();
  ~store() { trie_free(t); }
};

TEST(TrieStore, NewStoreIsAnEmptyRoot) {
  store s;
  EXPECT_EQ(s.t->node_count, 1);
  EXPECT_EQ(s.t->packed_valid, 0);
  EXPECT_EQ(s.t->packed_image, nullptr);
  trie_node_view root = node_at(s.t, u"");
  EXPECT_EQ(root.child_count, 0);
  EXPECT_EQ(root.value_count, 0);
  EXPECT_EQ(root.values, nullptr);
  EXPECT_EQ(root.terminal, false);
}

TEST(TrieStore, SharedPrefixMakesOneBranch) {
  store s;
  insert(s.t, u"ac", {3});
  insert(s.t, u"ab", {1, 2});
  EXPECT_EQ(s.t->node_count, 4);
  EXPECT_EQ(node_at(s.t, u"").child_count, 1);
  trie_node_view a = node_at(s.t, u"a");
  EXPECT_EQ(labels_of(s.t, u"a"), (std::vector<uint16_t>{u'b', u'c'}));
  EXPECT_EQ(a.terminal, false);
  EXPECT_EQ(node_at(s.t, u"ab").terminal, true);
  EXPECT_EQ(node_at(s.t, u"ac").child_count, 0);
}

TEST(TrieStore, LookupMisses) {
  store s;
  insert(s.t, u"abc", {1});
  insert(s.t, u"xy");
  struct {
    std::u16string key;
    int32_t count;  // what trie_find leaves in the output count
  } cases[] = {
      {u"ab", 0},    // proper prefix: node exists, no values
      {u"xy", 0},    // stored without values
      {u"abcd", 7},  // runs past a leaf: count untouched
      {u"q", 7},     // no edge at the root
  };
  for (const auto& c : cases) {
    int32_t count = 7;
    EXPECT_EQ(trie_find(s.t, units(c.key), c.key.size(), &count), nullptr)
        << std::string(c.key.begin(), c.key.end());
    EXPECT_EQ(count, c.count) << std::string(c.key.begin(), c.key.end());
  }
  EXPECT_EQ(node_at(s.t, u"xy").terminal, true);
}

// Runs of single-child nodes are stored as one edge; insertions that end
// inside such an edge, leave it or run past its end split it, and the trie
// still reads as one node per code unit.
TEST(TrieStore, EdgesSplitWhereKeysDiverge) {
  struct probe {
    std::u16string key;
    values_t found;  // {-999}: trie_find returns null
    int32_t count;   // what trie_find leaves in the output count (7 if untouched)
  };
  struct {
    const char* name;
    std::vector<std::pair<std::u16string, values_t>> inserts;
    int32_t nodes;
    std::vector<probe> probes;
  } cases[] = {
      {"one long key", {{u"abcdef", {1}}}, 7,
       {{u"abcdef", {1}, 1}, {u"abc", {-999}, 0}, {u"abcdeq", {-999}, 7}, {u"abcdefg", {-999}, 7},
        {u"abqdefgh", {-999}, 7}}},
      {"ends inside the edge", {{u"abcdef", {1}}, {u"abc", {2}}}, 7,
       {{u"abc", {2}, 1}, {u"abcdef", {1}, 1}, {u"abcd", {-999}, 0}, {u"ab", {-999}, 0}}},
      {"leaves the edge", {{u"abcdef", {1}}, {u"abxy", {3}}}, 9,
       {{u"abxy", {3}, 1}, {u"abcdef", {1}, 1}, {u"abx", {-999}, 0}, {u"abq", {-999}, 7}}},
      {"runs past the end", {{u"abc", {1}}, {u"abcdef", {4}}}, 7,
       {{u"abc", {1}, 1}, {u"abcdef", {4}, 1}, {u"abcde", {-999}, 0}}},
      {"splits at the first label", {{u"abc", {1}}, {u"a", {5}}, {u"b", {6}}}, 5,
       {{u"a", {5}, 1}, {u"b", {6}, 1}, {u"abc", {1}, 1}, {u"ab", {-999}, 0}}},
      {"split twice, then merged", {{u"abcdef", {1}}, {u"abcd", {2}}, {u"ab", {3}}, {u"abcd", {1}}}, 7,
       {{u"ab", {3}, 1}, {u"abcd", {1, 2}, 2}, {u"abcdef", {1}, 1}, {u"abc", {-999}, 0}}},
  };
  for (const auto& c : cases) {
    store s;
    for (const auto& [key, values] : c.inserts) insert(s.t, key, values);
    EXPECT_EQ(s.t->node_count, c.nodes) << c.name;
    for (const probe& p : c.probes) {
      std::string name = std::string(c.name) + ": " + std::string(p.key.begin(), p.key.end());
      EXPECT_EQ(find(s.t, p.key), p.found) << name;
      int32_t count = 7;
      trie_find(s.t, units(p.key), p.key.size(), &count);
      EXPECT_EQ(count, p.count) << name;
    }
    // Every prefix is a node, terminal exactly when it was inserted.
    for (const auto& [key, values] : c.inserts) {
      for (size_t i = 1; i <= key.size(); ++i) {
        std::u16string prefix = key.substr(0, i);
        bool inserted = false;
        for (const auto& other : c.inserts) inserted = inserted || other.first == prefix;
        EXPECT_EQ(node_at(s.t, prefix).terminal, inserted) << c.name;
      }
    }
  }
}

// Value sets are kept ascending as signed 32-bit numbers, each value once.
TEST(TrieStore, ValueSetsMerge) {
  struct {
    const char* name;
    std::vector<values_t> calls;
    values_t expected;
  } cases[] = {
      {"one call, out of order", {{3, 1, 2}}, {1, 2, 3}},
      {"merge over two calls", {{1, 2}, {2, 3}}, {1, 2, 3}},
      {"repeat in one call", {{5, 5, 5}}, {5}},
      {"repeat across calls", {{7}, {7}, {7, 7}}, {7}},
      {"negative first", {{3, -5}}, {-5, 3}},
      {"interleaved merge", {{1, 5, 9}, {10, 5, 0, 6, -3}}, {-3, 0, 1, 5, 6, 9, 10}},
      {"2^31 apart stays a set", {{0, INT32_MIN}, {0}, {INT32_MIN}}, {INT32_MIN, 0}},
      {"extremes", {{INT32_MAX, -1, INT32_MIN, 0}, {-1, INT32_MAX}}, {INT32_MIN, -1, 0, INT32_MAX}},
      {"empty calls keep the set", {{}, {4}, {}}, {4}},
  };
  for (const auto& c : cases) {
    store s;
    for (const values_t& call : c.calls) insert(s.t, u"key", call);
    EXPECT_EQ(find(s.t, u"key"), c.expected) << c.name;
  }
}

TEST(TrieStore, LargeTupleMergesIntoSortedSet) {
  store s;
  values_t many;
  for (int32_t v = 50000; v >= -50000; --v) many.insert(many.end(), {v, v});
  insert(s.t, u"k", {0, 1});
  insert(s.t, u"k", many);
  values_t got = find(s.t, u"k");
  ASSERT_EQ(got.size(), 100001u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int32_t>(i) - 50000) << i;
}

// The node array grows as keys arrive; earlier keys stay.
TEST(TrieStore, NodeArrayGrowsAndKeepsKeys) {
  store s;
  const int32_t steps[] = {256, 257, 512, 513, 5000};
  char16_t next = 1;
  for (int32_t step : steps) {
    while (s.t->node_count < step) {
      insert(s.t, std::u16string(1, next), {next});
      ++next;
    }
    EXPECT_EQ(s.t->node_count, step);
    for (char16_t c = 1; c < next; ++c) ASSERT_EQ(find(s.t, std::u16string(1, c)), values_t{c}) << int(c);
  }
  for (char16_t c = 1; c < next; ++c) ASSERT_EQ(find(s.t, std::u16string(1, c)), values_t{c}) << int(c);
}

// Children and values arriving one at a time move through every block size
// (values start inline); each step keeps what came before.
TEST(TrieStore, ChildrenAndValuesGrowOneAtATime) {
  store s;
  std::vector<uint16_t> labels;
  values_t values;
  for (int i = 0; i < 40; ++i) {
    // Descending labels: every new child goes first.
    char16_t label = static_cast<char16_t>(u'z' + 100 - i);
    insert(s.t, std::u16string{u'p', label});
    labels.insert(labels.begin(), label);
    insert(s.t, u"k", {i});
    values.push_back(i);
    EXPECT_EQ(labels_of(s.t, u"p"), labels) << "child " << i + 1;
    EXPECT_EQ(find(s.t, u"k"), values) << "value " << i + 1;
    ASSERT_EQ(find(s.t, std::u16string{u'p', label}), values_t{-999});
  }
  insert(s.t, u"ten", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(find(s.t, u"ten"), (values_t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(find(s.t, u"k"), values);
}

TEST(TrieStore, ExtremeLabelsSortFirstAndLast) {
  store s;
  insert(s.t, u"m", {2});
  insert(s.t, std::u16string(1, u'\xFFFF'), {3});
  insert(s.t, std::u16string(1, u'\0'), {1});
  EXPECT_EQ(labels_of(s.t, u""), (std::vector<uint16_t>{0x0000, u'm', 0xFFFF}));
  EXPECT_EQ(find(s.t, std::u16string(1, u'\0')), values_t{1});
  EXPECT_EQ(find(s.t, std::u16string(1, u'\xFFFF')), values_t{3});
}

TEST(TrieStore, EmptyKeyLandsAtTheRoot) {
  store s;
  insert(s.t, u"", {9, 8});
  EXPECT_EQ(s.t->node_count, 1);
  EXPECT_EQ(node_at(s.t, u"").terminal, true);
  EXPECT_EQ(find(s.t, u""), (values_t{8, 9}));
}

TEST(TrieStore, EveryInsertionClearsPackedValid) {
  store s;
  insert(s.t, u"ab", {1});
  const std::vector<std::pair<std::u16string, values_t>> inserts = {
      {u"ab", {1}},  // adds nothing new
      {u"ab", {}},
      {u"abc", {2}},
      {u"", {}},
  };
  for (const auto& [key, values] : inserts) {
    int32_t length = 0;
    ASSERT_NE(trie_pack(s.t, &length), nullptr);
    ASSERT_EQ(s.t->packed_valid, 1);
    insert(s.t, key, values);
    EXPECT_EQ(s.t->packed_valid, 0) << std::string(key.begin(), key.end());
  }
}

TEST(TrieStore, MillionUnitKey) {
  store s;
  std::u16string key(1000000, u'x');
  key[500000] = u'y';
  insert(s.t, key, {42});
  EXPECT_EQ(s.t->node_count, 1000001);
  EXPECT_EQ(find(s.t, key), values_t{42});
  key.pop_back();
  EXPECT_EQ(find(s.t, key), values_t{-999});
}

TEST(TrieSearch, WidthsAndInsertionPoints) {
  const uint8_t bytes[] = {1, 3, 200};
  const uint16_t shorts[] = {0, 0x61, 0xFFFF};
  const int32_t words[] = {INT32_MIN, -1, 0, 70000};
  struct {
    const void* array;
    int32_t count;
    int width;
    int64_t key;
    int32_t expected;
  } cases[] = {
      {nullptr, 0, 2, 5, -1},
      {bytes, 0, 1, 5, -1},
      {bytes, 3, 1, 1, 0},
      {bytes, 3, 1, 200, 2},  // unsigned: 200 is the largest
      {bytes, 3, 1, 2, ~1},
      {bytes, 3, 1, 255, ~3},
      {shorts, 3, 2, 0, 0},
      {shorts, 3, 2, 0xFFFF, 2},
      {shorts, 3, 2, 0x62, ~2},
      {words, 4, 4, INT32_MIN, 0},
      {words, 4, 4, -1, 1},
      {words, 4, 4, 70000, 3},
      {words, 4, 4, -2, ~1},
      {words, 4, 4, INT32_MAX, ~4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trie_search(c.array, c.count, c.width, c.key), c.expected)
        << "width " << c.width << " count " << c.count << " key " << c.key;
  }
}

TEST(CheckedHelpers, GrowKeepsShrinksAndZeroFills) {
  EXPECT_EQ(CHECKED_CALLOC(0, 4), nullptr);
  EXPECT_EQ(CHECKED_CALLOC(4, 0), nullptr);

  int32_t* a = static_cast<int32_t*>(CHECKED_GROW(nullptr, sizeof(int32_t), 0, 3));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[0] | a[1] | a[2], 0);
  a[0] = 1, a[1] = 2, a[2] = 3;
  a = static_cast<int32_t*>(CHECKED_GROW(a, sizeof(int32_t), 3, 2));
  EXPECT_EQ(values_t(a, a + 5), (values_t{1, 2, 3, 0, 0}));
  a = static_cast<int32_t*>(CHECKED_GROW(a, sizeof(int32_t), 5, -3));
  EXPECT_EQ(values_t(a, a + 2), (values_t{1, 2}));
  EXPECT_EQ(CHECKED_GROW(a, sizeof(int32_t), 2, -2), nullptr);  // released
  CHECKED_FREE(nullptr);
}

TEST(CheckedHelpersDeathTest, ExhaustionEndsTheProcess) {
  // Overflowing sizes count as exhaustion; a block beyond PY_SSIZE_T_MAX is
  // refused by the interpreter's allocator itself.
  EXPECT_EXIT(checked_calloc(SIZE_MAX / 2, 4, "here.cpp", 12), ::testing::ExitedWithCode(255),
              "^here.cpp, line 12: out of memory\n$");
  EXPECT_EXIT(checked_calloc(SIZE_MAX / 2 + 1, 1, "alloc.cpp", 7), ::testing::ExitedWithCode(255),
              "^alloc.cpp, line 7: out of memory\n$");
  EXPECT_EXIT(checked_grow(nullptr, 8, PTRDIFF_MAX, 1, "grow.cpp", 3), ::testing::ExitedWithCode(255),
              "^grow.cpp, line 3: out of memory\n$");
  // The macros name the call site as the source tree does, not by absolute path.
  EXPECT_EXIT(CHECKED_CALLOC(SIZE_MAX / 2, 4), ::testing::ExitedWithCode(255),
              "^tests/cpp/test_trie.cpp, line [0-9]+: out of memory\n$");
}

}  // namespace
