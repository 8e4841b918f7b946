// The store's block array: child and value blocks that grow through every
// size class, with freed blocks handed to other nodes, must keep every node's
// children and values intact.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pravik/trie.h"

namespace {

using key_t16 = std::u16string;
using model = std::map<key_t16, std::set<int32_t>>;

struct store {
  trie* t = trie_new();
  ~store() { trie_free(t); }
};

std::string printable(const key_t16& key) {
  std::string out;
  for (char16_t c : key) out += std::to_string(static_cast<int>(c)) + ".";
  return out;
}

// Every key's values as the model has them, and the whole node structure:
// ascending labels, one node per distinct prefix.
void check_against(const trie* t, const model& m) {
  std::set<key_t16> prefixes{key_t16()};
  for (const auto& [key, values] : m) {
    for (size_t i = 1; i <= key.size(); ++i) prefixes.insert(key.substr(0, i));
    int32_t count = -1;
    const int32_t* got = trie_find(t, reinterpret_cast<const uint16_t*>(key.data()), key.size(), &count);
    std::vector<int32_t> stored = got ? std::vector<int32_t>(got, got + count) : std::vector<int32_t>();
    ASSERT_EQ(stored, std::vector<int32_t>(values.begin(), values.end())) << printable(key);
  }
  ASSERT_EQ(t->node_count, static_cast<int32_t>(prefixes.size()));
  // Each node's labels: ascending, and exactly the units that follow it in some key.
  for (const key_t16& prefix : prefixes) {
    trie_node_view view{};
    ASSERT_TRUE(trie_view(t, reinterpret_cast<const uint16_t*>(prefix.data()), prefix.size(), &view))
        << printable(prefix);
    std::set<uint16_t> next;
    for (const auto& entry : m) {
      if (entry.first.size() > prefix.size() && entry.first.compare(0, prefix.size(), prefix) == 0) {
        next.insert(entry.first[prefix.size()]);
      }
    }
    std::vector<uint16_t> labels;
    for (int32_t i = 0; i < view.child_count; ++i) labels.push_back(trie_view_label(t, &view, i));
    ASSERT_EQ(labels, std::vector<uint16_t>(next.begin(), next.end())) << printable(prefix);
    ASSERT_EQ(view.terminal, m.count(prefix) == 1) << printable(prefix);
  }
}

// Round-robin over several parents, one child each turn, so that every parent's
// arrays are regrown between the other parents' and freed blocks change hands.
TEST(TrieArena, ChildArraysGrowPastTheArenaWhileInterleaved) {
  store s;
  model m;
  const int parents = 6;
  const int children = 600;  // blocks of capacity 1, 3, ..., 1023
  for (int c = 0; c < children; ++c) {
    for (int p = 0; p < parents; ++p) {
      // Descending labels at odd parents: every insertion shifts the whole array.
      char16_t label = static_cast<char16_t>(p % 2 ? 5000 - c : 100 + c);
      key_t16 key{static_cast<char16_t>(u'A' + p), label};
      int32_t value = p * 10000 + c;
      trie_insert(s.t, reinterpret_cast<const uint16_t*>(key.data()), key.size(), &value, 1);
      m[key].insert(value);
    }
  }
  check_against(s.t, m);
  for (int p = 0; p < parents; ++p) {
    key_t16 parent(1, static_cast<char16_t>(u'A' + p));
    trie_node_view view{};
    ASSERT_TRUE(trie_view(s.t, reinterpret_cast<const uint16_t*>(parent.data()), 1, &view));
    EXPECT_EQ(view.child_count, children) << "parent " << p;
  }
}

TEST(TrieArena, ValueArraysGrowPastTheArenaWhileInterleaved) {
  store s;
  model m;
  const key_t16 keys[] = {u"a", u"ab", u"b", u"abc"};
  struct {
    int calls;
    int per_call;
  } shapes[] = {
      {300, 1},  // one at a time: inline, then through every class
      {3, 200},  // whole tuples that jump classes: 255 -> 511 -> 1023
      {1, 700},  // straight from no values to a large block
  };
  int32_t next = -100000;
  for (const auto& shape : shapes) {
    for (int call = 0; call < shape.calls; ++call) {
      for (const key_t16& key : keys) {
        std::vector<int32_t> values;
        for (int i = 0; i < shape.per_call; ++i) values.push_back(next += 7);
        trie_insert(s.t, reinterpret_cast<const uint16_t*>(key.data()), key.size(), values.data(), values.size());
        m[key].insert(values.begin(), values.end());
      }
    }
  }
  check_against(s.t, m);
}

// Many small tries side by side: each owns its arrays, and freeing one leaves
// the others whole.
TEST(TrieArena, StoresOwnTheirArrays) {
  std::vector<trie*> stores;
  std::vector<model> models(8);
  for (int i = 0; i < 8; ++i) stores.push_back(trie_new());
  for (int k = 0; k < 2000; ++k) {
    for (int i = 0; i < 8; ++i) {
      key_t16 key{static_cast<char16_t>(u'a' + k % 26), static_cast<char16_t>(k / 26), static_cast<char16_t>(i)};
      int32_t value = k * 8 + i;
      trie_insert(stores[i], reinterpret_cast<const uint16_t*>(key.data()), key.size(), &value, 1);
      models[i][key].insert(value);
    }
  }
  for (int i = 0; i < 8; i += 2) trie_free(stores[i]);
  for (int i = 1; i < 8; i += 2) {
    check_against(stores[i], models[i]);
    trie_free(stores[i]);
  }
}

}  // namespace
