// The set algebra against std::set, and the queries, prefix walks and prefix
// lookups of the store and of its packed image against a model of the same
// keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pravik/image_reader.h"
#include "pravik/trie.h"
#include "pravik/value_sets.h"

namespace {

using values_t = std::vector<int32_t>;
using model_t = std::map<std::u16string, std::set<int32_t>>;

const uint16_t* units(const std::u16string& key) { return reinterpret_cast<const uint16_t*>(key.data()); }

struct owned_list {
  value_list l{};
  ~owned_list() { value_list_free(&l); }
  values_t get() const { return values_t(l.values, l.values + l.count); }
};

struct owned_runs {
  value_runs r{};
  ~owned_runs() { value_runs_free(&r); }
  void add(const values_t& values) {
    value_runs_open(&r);
    for (int32_t v : values) value_list_append(&r.pool, v);
    value_runs_close(&r);
  }
};

struct owned_keys {
  key_list k{};
  ~owned_keys() { key_list_free(&k); }
  explicit owned_keys(const std::vector<std::u16string>& keys) {
    for (const auto& key : keys) std::copy(key.begin(), key.end(), key_list_add(&k, key.size()));
  }
};

values_t random_set(std::mt19937* rng, size_t count, int64_t low, int64_t high) {
  std::uniform_int_distribution<int64_t> pick(low, high);
  std::set<int32_t> s;
  for (size_t i = 0; i < count; ++i) s.insert(static_cast<int32_t>(pick(*rng)));
  return values_t(s.begin(), s.end());
}

TEST(ValueSets, GallopFindsTheFirstValueNotBelow) {
  const values_t v = {-5, 0, 3, 9, 10, 40, 41, 100};
  for (size_t from = 0; from <= v.size(); ++from) {
    for (int32_t x = -7; x < 103; ++x) {
      size_t expected = static_cast<size_t>(std::lower_bound(v.begin() + from, v.end(), x) - v.begin());
      ASSERT_EQ(expected, values_gallop(v.data(), v.size(), from, x)) << from << " " << x;
    }
  }
}

TEST(ValueSets, MakeSetSortsAndDropsRepeats) {
  struct {
    values_t in, out;
  } cases[] = {
      {{}, {}},
      {{7}, {7}},
      {{1, 2, 3}, {1, 2, 3}},
      {{3, 1, 3, 2}, {1, 2, 3}},
      {{5, -1, INT32_MIN, INT32_MAX}, {INT32_MIN, -1, 5, INT32_MAX}},  // a set spanning 2^31 in store order
      {{2, 2}, {2}},
  };
  for (auto& c : cases) {
    values_t v = c.in;
    v.resize(values_make_set(v.data(), v.size()));
    EXPECT_EQ(c.out, v);
  }
}

// Random sets against std::set: small ranges take the bitmap, wide ones the heap.
TEST(ValueSets, IntersectAndUnionAgreeWithStdSet) {
  std::mt19937 rng(21);
  const int64_t ranges[][2] = {{0, 60}, {-20, 500}, {INT32_MIN, INT32_MAX}, {INT32_MAX - 40, INT32_MAX}};
  for (int trial = 0; trial < 600; ++trial) {
    const auto& range = ranges[trial % 4];
    std::uniform_int_distribution<int> how_many(0, 5);
    std::uniform_int_distribution<size_t> size(0, trial % 3 ? 40 : 2000);
    std::vector<values_t> terms(1 + how_many(rng) % 4), excluded(how_many(rng) % 3);
    for (auto& t : terms) t = random_set(&rng, size(rng), range[0], range[1]);
    for (auto& t : excluded) t = random_set(&rng, size(rng), range[0], range[1]);
    std::set<int32_t> expected(terms[0].begin(), terms[0].end());
    std::set<int32_t> everything;
    for (const auto& t : terms) {
      std::set<int32_t> kept;
      for (int32_t v : t) {
        everything.insert(v);
        if (expected.count(v)) kept.insert(v);
      }
      expected = kept;
    }
    for (const auto& t : excluded) {
      for (int32_t v : t) expected.erase(v);
    }
    std::vector<value_run> term_runs, excluded_runs;
    for (const auto& t : terms) term_runs.push_back(value_run{t.data(), t.size()});
    for (const auto& t : excluded) excluded_runs.push_back(value_run{t.data(), t.size()});
    owned_list got;
    values_intersect(term_runs.data(), term_runs.size(), excluded_runs.data(), excluded_runs.size(), &got.l);
    ASSERT_EQ(values_t(expected.begin(), expected.end()), got.get()) << trial;

    owned_runs runs;
    for (const auto& t : terms) runs.add(t);
    owned_list merged;
    // After another set that ends in the union's first value: each set keeps its own.
    values_t before = {everything.empty() ? 0 : *everything.begin()};
    value_list_append(&merged.l, before[0]);
    values_union(&runs.r, &merged.l);
    before.insert(before.end(), everything.begin(), everything.end());
    ASSERT_EQ(before, merged.get()) << trial;
  }
}

// ---------------------------------------------------------------------------
// The store and its image

struct fixture {
  trie* t = trie_new();
  model_t model;  // keys with values
  std::vector<std::u16string> inner;  // keys stored without values, and paths
  std::vector<uint8_t> bytes;
  image_reader r{};
  image_error e{};
  ~fixture() {
    trie_free(t);
    image_error_clear(&e);
  }

  explicit fixture(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> length(1, 6), letter(0, 3), count(0, 6), coin(0, 9);
    const char16_t alphabet[] = {u'a', u'b', 0xD83D, 0xFFFF};
    for (int i = 0; i < 150; ++i) {
      std::u16string key;
      for (int n = length(rng); n > 0; --n) key += alphabet[letter(rng)];
      values_t values;
      int64_t low = coin(rng) == 0 ? INT32_MIN : 0, high = coin(rng) == 0 ? INT32_MAX : 300;
      if (coin(rng)) values = random_set(&rng, static_cast<size_t>(count(rng)), low, high);
      std::shuffle(values.begin(), values.end(), rng);
      trie_insert(t, units(key), key.size(), values.data(), values.size());
      if (!values.empty()) model[key].insert(values.begin(), values.end());
      if (values.empty() && !model.count(key)) inner.push_back(key);
    }
    int32_t length_bytes = 0;
    const uint8_t* packed = trie_pack(t, &length_bytes);
    bytes.assign(packed, packed + length_bytes);
    EXPECT_TRUE(image_open(&r, bytes.data(), bytes.size(), &e));
  }

  model_t below(const std::u16string& prefix) const {
    model_t out;
    for (const auto& kv : model) {
      if (kv.first.compare(0, prefix.size(), prefix) == 0) out.insert(kv);
    }
    return out;
  }

  std::vector<std::u16string> probes() const {
    std::vector<std::u16string> out = {u"", u"a", u"ab", u"b", u"zz", std::u16string(1, 0xD83D)};
    for (const auto& kv : model) out.push_back(kv.first + u"z");  // a unit no label has
    for (const auto& kv : model) {
      out.push_back(kv.first);
      out.push_back(kv.first.substr(0, kv.first.size() / 2));
      out.push_back(kv.first + u"a");
    }
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  }
};

bool same_order(const model_t& m, const std::vector<std::pair<std::u16string, std::set<int32_t>>>& got) {
  return got == std::vector<std::pair<std::u16string, std::set<int32_t>>>(m.begin(), m.end());
}

TEST(Queries, PrefixWalksOfStoreAndImageAgreeWithTheModel) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    fixture f(seed);
    for (const auto& prefix : f.probes()) {
      model_t expected = f.below(prefix);
      std::vector<std::pair<std::u16string, std::set<int32_t>>> from_store, from_image;
      trie_walk w{};
      trie_entry te{};
      if (trie_walk_start(f.t, &w, units(prefix), prefix.size())) {
        while (trie_walk_next(f.t, &w, &te)) {
          from_store.emplace_back(std::u16string(reinterpret_cast<const char16_t*>(te.key), te.key_length),
                                  std::set<int32_t>(te.values, te.values + te.value_count));
        }
      }
      trie_walk_free(&w);
      EXPECT_TRUE(same_order(expected, from_store)) << seed;

      image_walk iw{};
      image_entry ie{};
      ASSERT_NE(image_lookup::malformed, image_walk_prefix(&f.r, &iw, units(prefix), prefix.size(), &f.e));
      walk_step step;
      while ((step = image_walk_next(&f.r, &iw, &ie, &f.e)) == walk_step::entry) {
        std::set<int32_t> values;
        for (uint32_t i = 0; i < ie.values.count; ++i) values.insert(image_value(&f.r, &ie.values, i));
        from_image.emplace_back(std::u16string(reinterpret_cast<const char16_t*>(ie.key), ie.key_length), values);
      }
      image_walk_free(&iw);
      ASSERT_EQ(walk_step::done, step) << seed;
      EXPECT_TRUE(same_order(expected, from_image)) << seed;
    }
  }
}

TEST(Queries, PrefixLookupsAgreeWithTheModel) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    fixture f(seed);
    for (const auto& text : f.probes()) {
      std::vector<size_t> expected;
      for (size_t n = 1; n <= text.size(); ++n) {
        if (f.model.count(text.substr(0, n))) expected.push_back(n);
      }
      std::vector<trie_prefix> found(text.size() + 1);
      size_t count = trie_prefixes(f.t, units(text), text.size(), found.data());
      std::vector<size_t> from_store;
      for (size_t i = 0; i < count; ++i) {
        from_store.push_back(found[i].length);
        EXPECT_EQ(f.model[text.substr(0, found[i].length)],
                  std::set<int32_t>(found[i].values, found[i].values + found[i].value_count));
      }
      EXPECT_EQ(expected, from_store) << seed;
      std::vector<size_t> lengths(text.size() + 1);
      std::vector<image_values> values(text.size() + 1);
      ASSERT_EQ(image_lookup::found,
                image_prefixes(&f.r, units(text), text.size(), lengths.data(), values.data(), &count, &f.e));
      lengths.resize(count);
      EXPECT_EQ(expected, lengths) << seed;
    }
  }
}

// all_of and any_of over random lists of keys and prefixes, the store and
// the image as sources, against sets built from the model.
TEST(Queries, AllOfAndAnyOfAgreeWithTheModel) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    fixture f(seed);
    std::vector<std::u16string> probes = f.probes();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> pick(0, probes.size() - 1);
    std::uniform_int_distribution<int> how_many(0, 3);
    image_source is{&f.r, &f.e};
    value_source sources[] = {trie_value_source(f.t), image_value_source(&is)};
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<std::u16string> groups[4];
      for (int g = 0; g < 4; ++g) {
        for (int n = how_many(rng); n > 0; --n) {
          const std::u16string& key = probes[pick(rng)];
          // Keys are nonempty; the empty prefix is every key.
          groups[g].push_back(key.empty() && g % 2 == 0 ? probes[1] : key);
        }
      }
      auto set_of = [&](const std::u16string& key, bool prefix) {
        std::set<int32_t> out;
        for (const auto& kv : prefix ? f.below(key) : f.model) {
          if (prefix || kv.first == key) out.insert(kv.second.begin(), kv.second.end());
        }
        return out;
      };
      std::vector<std::set<int32_t>> included;
      for (const auto& k : groups[0]) included.push_back(set_of(k, false));
      for (const auto& k : groups[1]) included.push_back(set_of(k, true));
      std::set<int32_t> all, any;
      if (!included.empty()) all = included[0];
      for (const auto& s : included) {
        std::set<int32_t> kept;
        for (int32_t v : s) {
          any.insert(v);
          if (all.count(v)) kept.insert(v);
        }
        all = kept;
      }
      for (const auto& k : groups[2]) {
        for (int32_t v : set_of(k, false)) all.erase(v);
      }
      for (const auto& k : groups[3]) {
        for (int32_t v : set_of(k, true)) all.erase(v);
      }
      owned_keys keys(groups[0]), prefixes(groups[1]), exclude(groups[2]), exclude_prefixes(groups[3]);
      for (const value_source& source : sources) {
        owned_list got_all, got_any;
        ASSERT_TRUE(query_all_of(&source, &keys.k, &prefixes.k, &exclude.k, &exclude_prefixes.k, &got_all.l));
        ASSERT_TRUE(query_any_of(&source, &keys.k, &prefixes.k, &got_any.l));
        EXPECT_EQ(values_t(all.begin(), all.end()), got_all.get()) << seed << " " << trial;
        EXPECT_EQ(values_t(any.begin(), any.end()), got_any.get()) << seed << " " << trial;
      }
    }
  }
}

// The format lets a set that spans 2^31 keep any order: such a long list,
// reordered in the image, still answers as a set.
TEST(Queries, ImageSetsOutOfOrderAreSortedInACopy) {
  trie* t = trie_new();
  const values_t wide = {INT32_MIN, 5, 6, INT32_MAX};
  const values_t six = {6, 7};
  trie_insert(t, units(u"a"), 1, wide.data(), wide.size());
  trie_insert(t, units(u"b"), 1, six.data(), six.size());
  int32_t length = 0;
  const uint8_t* packed = trie_pack(t, &length);
  std::vector<uint8_t> bytes(packed, packed + length);
  trie_free(t);
  // Reverse the long list's words where they lie: INT32_MIN's word starts it.
  const uint8_t first[] = {0, 0, 0, 0x80};
  auto at = std::search(bytes.begin(), bytes.end(), first, first + 4);
  ASSERT_NE(bytes.end(), at);
  for (int i = 0; i < 2; ++i) std::swap_ranges(at + 4 * i, at + 4 * i + 4, at + 4 * (3 - i));
  image_reader r{};
  image_error e{};
  ASSERT_TRUE(image_open(&r, bytes.data(), bytes.size(), &e));
  image_values v{};
  ASSERT_EQ(image_lookup::found, image_find(&r, units(u"a"), 1, &v, &e)) << e.message;
  values_t stored;
  for (uint32_t i = 0; i < v.count; ++i) stored.push_back(image_value(&r, &v, i));
  ASSERT_EQ(values_t(wide.rbegin(), wide.rend()), stored);
  image_source is{&r, &e};
  value_source source = image_value_source(&is);
  owned_keys a({u"a"}), ab({u"a", u"b"}), none({}), b({u"b"});
  owned_list alone, both_keys, excluded;
  ASSERT_TRUE(query_all_of(&source, &a.k, &none.k, &none.k, &none.k, &alone.l));
  ASSERT_TRUE(query_all_of(&source, &ab.k, &none.k, &none.k, &none.k, &both_keys.l));
  ASSERT_TRUE(query_all_of(&source, &a.k, &none.k, &b.k, &none.k, &excluded.l));
  EXPECT_EQ(wide, alone.get());
  EXPECT_EQ(values_t({6}), both_keys.get());
  EXPECT_EQ(values_t({INT32_MIN, 5, INT32_MAX}), excluded.get());
  image_error_clear(&e);
}

}  // namespace
