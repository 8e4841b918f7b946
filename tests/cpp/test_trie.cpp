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

const trie_node& node_at(const trie* t, const std::u16string& key) {
  int32_t current = 0;
  for (char16_t c : key) {
    const trie_node& node = t->nodes[current];
    int32_t i = trie_search(node.child_chars, node.child_count, 2, c);
    EXPECT_GE(i, 0) << "no edge for unit " << int(c);
    current = node.child_nodes[i];
  }
  return t->nodes[current];
}

struct store {
  trie* t = trie_new();
  ~store() { trie_free(t); }
};

TEST(TrieStore, NewStoreIsAnEmptyRoot) {
  store s;
  EXPECT_EQ(s.t->node_count, 1);
  EXPECT_EQ(s.t->node_capacity, 256);
  EXPECT_EQ(s.t->packed_valid, 0);
  EXPECT_EQ(s.t->packed_image, nullptr);
  const trie_node& root = s.t->nodes[0];
  EXPECT_EQ(root.child_count, 0);
  EXPECT_EQ(root.value_count, 0);
  EXPECT_EQ(root.values, nullptr);
  EXPECT_EQ(root.terminal, 0);
}

TEST(TrieStore, SharedPrefixMakesOneBranch) {
  store s;
  insert(s.t, u"ac", {3});
  insert(s.t, u"ab", {1, 2});
  EXPECT_EQ(s.t->node_count, 4);
  EXPECT_EQ(s.t->nodes[0].child_count, 1);
  const trie_node& a = node_at(s.t, u"a");
  ASSERT_EQ(a.child_count, 2);
  EXPECT_EQ(a.child_chars[0], u'b');
  EXPECT_EQ(a.child_chars[1], u'c');
  EXPECT_GT(a.child_nodes[0], 0);
  EXPECT_EQ(a.terminal, 0);
  EXPECT_EQ(node_at(s.t, u"ab").terminal, 1);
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
  EXPECT_EQ(node_at(s.t, u"xy").terminal, 1);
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

TEST(TrieStore, NodeArrayDoublesAndKeepsKeys) {
  store s;
  struct {
    int32_t nodes;
    int32_t capacity;
  } steps[] = {{256, 256}, {257, 512}, {512, 512}, {513, 1024}};
  char16_t next = 1;
  for (const auto& step : steps) {
    while (s.t->node_count < step.nodes) {
      insert(s.t, std::u16string(1, next), {next});
      ++next;
    }
    EXPECT_EQ(s.t->node_capacity, step.capacity) << "at " << step.nodes << " nodes";
  }
  for (char16_t c = 1; c < next; ++c) ASSERT_EQ(find(s.t, std::u16string(1, c)), values_t{c}) << int(c);
}

TEST(TrieStore, ChildAndValueCapacitiesRunTwoNPlusOne) {
  store s;
  const int32_t expected[] = {1, 3, 3, 7, 7, 7, 7, 15};
  for (int i = 0; i < 8; ++i) {
    insert(s.t, std::u16string{u'p', static_cast<char16_t>(u'a' + i)});
    insert(s.t, u"k", {i});
    EXPECT_EQ(node_at(s.t, u"p").child_capacity, expected[i]) << "child " << i + 1;
    EXPECT_EQ(node_at(s.t, u"k").value_capacity, expected[i]) << "value " << i + 1;
  }
  insert(s.t, u"ten", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(node_at(s.t, u"ten").value_capacity, 15);
}

TEST(TrieStore, ExtremeLabelsSortFirstAndLast) {
  store s;
  insert(s.t, u"m", {2});
  insert(s.t, std::u16string(1, u'\xFFFF'), {3});
  insert(s.t, std::u16string(1, u'\0'), {1});
  const trie_node& root = s.t->nodes[0];
  ASSERT_EQ(root.child_count, 3);
  EXPECT_EQ(root.child_chars[0], 0x0000);
  EXPECT_EQ(root.child_chars[1], u'm');
  EXPECT_EQ(root.child_chars[2], 0xFFFF);
  EXPECT_EQ(find(s.t, std::u16string(1, u'\0')), values_t{1});
  EXPECT_EQ(find(s.t, std::u16string(1, u'\xFFFF')), values_t{3});
}

TEST(TrieStore, EmptyKeyLandsAtTheRoot) {
  store s;
  insert(s.t, u"", {9, 8});
  EXPECT_EQ(s.t->node_count, 1);
  EXPECT_EQ(s.t->nodes[0].terminal, 1);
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
