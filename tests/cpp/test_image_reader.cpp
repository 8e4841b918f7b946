// The image reader against the packer (random tries and the format's corner
// cases), and on images corrupted word by word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pravik/image_reader.h"
#include "pravik/trie.h"

namespace {

using words_t = std::vector<uint32_t>;
using values_t = std::vector<int32_t>;
using content_t = std::map<std::u16string, values_t>;

const uint16_t* units(const std::u16string& key) { return reinterpret_cast<const uint16_t*>(key.data()); }

std::string shown(const std::u16string& key) {
  std::string out;
  char buf[8];
  for (char16_t c : key) {
    snprintf(buf, sizeof buf, " %04X", static_cast<unsigned>(c));
    out += buf;
  }
  return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

struct store {
  trie* t = trie_new();
  ~store() { trie_free(t); }
  void insert(const std::u16string& key, const values_t& values = {}) {
    trie_insert(t, units(key), key.size(), values.data(), values.size());
  }
  // The values trie_find gives, or {-999} for none.
  values_t find(const std::u16string& key) const {
    int32_t count = -1;
    const int32_t* found = trie_find(t, units(key), key.size(), &count);
    if (!found) return {-999};
    return values_t(found, found + count);
  }
};

std::vector<uint8_t> bytes_of(const words_t& words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

// An image opened over its own copy of the bytes.
struct image {
  std::vector<uint8_t> bytes;
  image_reader r{};
  image_error e{};
  bool opened = false;
  explicit image(std::vector<uint8_t> b) : bytes(std::move(b)) {
    opened = image_open(&r, bytes.data(), bytes.size(), &e);
  }
  explicit image(const words_t& words) : image(bytes_of(words)) {}
  explicit image(store* s) : image(packed(s)) {}
  ~image() {
    image_close(&r);
    image_error_clear(&e);
  }

  static std::vector<uint8_t> packed(store* s) {
    int32_t length = 0;
    const uint8_t* data = trie_pack(s->t, &length);
    return std::vector<uint8_t>(data, data + length);
  }
  std::string error() const { return e.message ? e.message : ""; }

  // {-999} when absent, {-888} when malformed (the message stays in e).
  values_t find(const std::u16string& key) { return find_in(&r, key); }
  values_t find_in(const image_reader* reader, const std::u16string& key) {
    image_values v{};
    switch (image_find(reader, units(key), key.size(), &v, &e)) {
      case image_lookup::absent:
        return {-999};
      case image_lookup::malformed:
        return {-888};
      case image_lookup::found:
        break;
    }
    values_t out;
    for (uint32_t i = 0; i < v.count; ++i) out.push_back(image_value(reader, &v, i));
    return out;
  }

  // Every entry of a walk; false if it ended malformed.
  bool walk(content_t* out, std::vector<std::u16string>* order = nullptr) {
    image_walk w{};
    image_entry entry{};
    walk_step step;
    while ((step = image_walk_next(&r, &w, &entry, &e)) == walk_step::entry) {
      std::u16string key(reinterpret_cast<const char16_t*>(entry.key), entry.key_length);
      values_t values;
      for (uint32_t i = 0; i < entry.values.count; ++i) values.push_back(image_value(&r, &entry.values, i));
      (*out)[key] = values;
      if (order) order->push_back(key);
    }
    image_walk_free(&w);
    return step == walk_step::done;
  }

  bool check(image_stats* stats = nullptr) { return image_check(&r, stats, &e); }
};

// ---------------------------------------------------------------------------
// Images the packer wrote

const words_t worked_example = {0x00000000, 0x00000008, 0x0000000A, 0x20002001, 0x00000004, 0x02000000,
                                0x80200002, 0x80400001, 0x01000000, 0x80000003, 0x00620061, 0x00000063};

TEST(ImageReader, WorkedExample) {
  image im(worked_example);
  ASSERT_TRUE(im.opened) << im.error();
  EXPECT_EQ(im.r.table_length, 3u);
  EXPECT_TRUE(im.r.table_fill);
  struct {
    std::u16string key;
    values_t expected;
  } cases[] = {
      {u"ab", {1, 2}}, {u"ac", {3}},     {u"a", {-999}},   {u"", {-999}},
      {u"b", {-999}},  {u"abc", {-999}}, {u"ad", {-999}}, {std::u16string(u"a\0", 2), {-999}},
  };
  for (const auto& c : cases) EXPECT_EQ(im.find(c.key), c.expected) << shown(c.key);
  content_t content;
  std::vector<std::u16string> order;
  ASSERT_TRUE(im.walk(&content, &order)) << im.error();
  EXPECT_EQ(content, (content_t{{u"ab", {1, 2}}, {u"ac", {3}}}));
  EXPECT_EQ(order, (std::vector<std::u16string>{u"ab", u"ac"}));

  image_stats stats{};
  ASSERT_TRUE(im.check(&stats)) << im.error();
  image_figure figures[image_figure_count];
  image_stats_figures(&stats, figures);
  const uint64_t expected[image_figure_count] = {48, 7, 2, 4, 4, 0, 2, 3, 3, 0, 3, 1, 2, 1, 1, 0, 0, 0, 3, 2};
  for (int i = 0; i < image_figure_count; ++i) EXPECT_EQ(figures[i].value, expected[i]) << figures[i].name;
}

TEST(ImageReader, EmptyTrie) {
  store s;
  image im(&s);
  ASSERT_TRUE(im.opened) << im.error();
  EXPECT_EQ(im.find(u"a"), values_t{-999});
  content_t content;
  EXPECT_TRUE(im.walk(&content)) << im.error();
  EXPECT_TRUE(content.empty());
  EXPECT_TRUE(im.check()) << im.error();
}

// The reader gives back what the store holds, for every value kind the
// packer picks, in narrow and wide nodes; a key with no values is absent.
TEST(ImageReader, ValueKindsRoundTrip) {
  const values_t cases[] = {
      {},
      {0},
      {5},
      {0xFFFFFE},
      {0xFFFFFF},
      {-1},  // kind 3: field 0 of kind 0 would read as no values
      {0xFFFE},
      {0xFFFF},
      {0, 255},
      {0, 256},
      {1, 2},
      {0, 4095},
      {0, 4096},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
      {0xFE, 0x100},
      {0xFF, 0x100},
      {300, 400},
      {300, 400, 500},
      {1, 2, 5000},
      {1, 0xFFFE},
      {65534, 65535},
      {70000, 70001, 70002},
      {-5, 3},
      {INT32_MIN, -1, 0, INT32_MAX},
  };
  for (int children : {0, 40}) {
    for (const values_t& values : cases) {
      store s;
      s.insert(u"k", values);
      for (int i = 0; i < children; ++i) s.insert(std::u16string{u'k', static_cast<char16_t>(0x100 + i)}, {i});
      image im(&s);
      ASSERT_TRUE(im.opened) << im.error();
      EXPECT_EQ(im.find(u"k"), s.find(u"k")) << children << " children, " << values.size() << " values";
      EXPECT_TRUE(im.check()) << im.error();
    }
  }
}

// A host that holds code points looks a key up as its UTF-16 units; one that
// holds 32-bit units cannot look up a unit past 0xFFFF at all.
TEST(ImageReader, KeysOfOtherUnitWidths) {
  store s;
  s.insert(u"\U0001F600x", {1});
  s.insert(u"caf\u00E9", {2});
  image im(&s);
  const uint32_t smiley[] = {0x1F600, u'x'};
  const uint32_t halves[] = {0xD83D, 0xDE00, u'x'};
  const uint8_t cafe[] = {'c', 'a', 'f', 0xE9};
  image_values v{};
  bool wide = false;
  EXPECT_EQ(image_find_utf32(&im.r, smiley, 2, &v, &im.e), image_lookup::found);
  EXPECT_EQ(image_value(&im.r, &v, 0), 1);
  EXPECT_EQ(image_find_utf32(&im.r, halves, 3, &v, &im.e), image_lookup::found);
  EXPECT_EQ(image_find_wide(&im.r, halves, 3, &v, &wide, &im.e), image_lookup::found);
  EXPECT_FALSE(wide);
  EXPECT_EQ(image_find_wide(&im.r, smiley, 2, &v, &wide, &im.e), image_lookup::absent);
  EXPECT_TRUE(wide);
  EXPECT_EQ(image_find_latin1(&im.r, cafe, 4, &v, &im.e), image_lookup::found);
  EXPECT_EQ(image_value(&im.r, &v, 0), 2);
}

TEST(ImageReader, LongListsAtTheKindBoundaries) {
  for (int32_t count : {510, 511, 512, 3000}) {
    store s;
    values_t values;
    for (int32_t v = 0; v < count; ++v) values.push_back(v);
    s.insert(u"k", values);
    image im(&s);
    EXPECT_EQ(im.find(u"k"), values) << count;
    EXPECT_TRUE(im.check()) << im.error();
  }
}

TEST(ImageReader, LongEdgesByIndexAndByDistance) {
  store s;
  for (int i = 0; i < 1100; ++i) s.insert(std::u16string(1, static_cast<char16_t>(0x4E00 + i)), {i});
  const std::u16string deep = u"b" + std::u16string(1100000, u'c');
  s.insert(u"a", {1});
  s.insert(deep, {2});
  image im(&s);
  ASSERT_TRUE(im.opened) << im.error();
  for (int i : {0, 1023, 1024, 1099}) {
    EXPECT_EQ(im.find(std::u16string(1, static_cast<char16_t>(0x4E00 + i))), values_t{i}) << i;
  }
  EXPECT_EQ(im.find(u"a"), values_t{1});
  EXPECT_EQ(im.find(deep), values_t{2});
  EXPECT_EQ(im.find(deep + u"c"), values_t{-999});
  EXPECT_EQ(im.find(deep.substr(0, 5000)), values_t{-999});
  image_stats stats{};
  ASSERT_TRUE(im.check(&stats)) << im.error();
  EXPECT_EQ(stats.long_edges, 79u + 1);  // indexes 0x400 to 1102 ("a", "b", "c" come first), and the root's edge to "a"
  EXPECT_EQ(stats.longest_key, deep.size());
  content_t content;
  ASSERT_TRUE(im.walk(&content)) << im.error();
  EXPECT_EQ(content.size(), 1102u);
  EXPECT_EQ(content[deep], values_t{2});
}

// Random tries: every key, its prefixes, its extensions and unrelated keys
// read as trie_find says; the walk gives exactly the keys with values, in
// label order; the check passes and counts what the store holds.
TEST(ImageReader, AgreesWithTheStoreOnRandomTries) {
  std::mt19937 rng(20261224);
  const uint32_t boundary[] = {0,      1,        0xFE,     0xFF,       0xFFE,      0xFFF,      0x1000,
                               0xFFFE, 0xFFFF,   0x10000,  0xFFFFFE,   0xFFFFFF,   0x7FFFFFFF, 0x80000000,
                               65534,  0xFFFFFFFF, 70000, 0xFFFFFFFB};
  auto unit = [&](int alphabet) -> char16_t {
    switch (alphabet) {
      case 0:
        return static_cast<char16_t>(u'a' + rng() % 4);  // shared prefixes
      case 1:
        return static_cast<char16_t>(0x100 + rng() % 48);  // wide nodes
      default:
        return static_cast<char16_t>(rng() % 4 ? rng() % 0x10000 : (rng() % 2 ? 0 : 0xFFFF));
    }
  };
  auto value = [&]() -> int32_t {
    switch (rng() % 3) {
      case 0:
        return static_cast<int32_t>(boundary[rng() % (sizeof boundary / sizeof boundary[0])]);
      case 1:
        return static_cast<int32_t>(rng() % 300);
      default:
        return static_cast<int32_t>(rng());
    }
  };
  for (int round = 0; round < 300; ++round) {
    store s;
    std::vector<std::u16string> keys;
    int alphabet = round % 3;
    int key_count = 1 + static_cast<int>(rng() % 80);
    for (int i = 0; i < key_count; ++i) {
      std::u16string key;
      size_t length = 1 + rng() % (round % 7 == 0 ? 40 : 6);
      for (size_t j = 0; j < length; ++j) key.push_back(unit(alphabet));
      values_t values;
      size_t n = rng() % 8 == 0 ? rng() % 700 : rng() % 4;
      for (size_t j = 0; j < n; ++j) values.push_back(value());
      s.insert(key, values);
      keys.push_back(key);
    }
    image im(&s);
    ASSERT_TRUE(im.opened) << im.error();
    content_t expected;
    for (const auto& key : keys) {
      values_t stored = s.find(key);
      if (stored != values_t{-999}) expected[key] = stored;
      ASSERT_EQ(im.find(key), stored) << "round " << round << ", key" << shown(key);
      for (size_t cut = 1; cut < key.size(); ++cut) {
        ASSERT_EQ(im.find(key.substr(0, cut)), s.find(key.substr(0, cut))) << "round " << round;
      }
      for (char16_t extra : {u'a', u'\0', u'\xFFFF', unit(alphabet)}) {
        ASSERT_EQ(im.find(key + extra), s.find(key + extra)) << "round " << round;
      }
      std::u16string other(1 + rng() % 5, u' ');
      for (auto& c : other) c = unit(alphabet);
      ASSERT_EQ(im.find(other), s.find(other)) << "round " << round;
    }
    content_t walked;
    std::vector<std::u16string> order;
    ASSERT_TRUE(im.walk(&walked, &order)) << "round " << round << ": " << im.error();
    ASSERT_EQ(walked, expected) << "round " << round;
    ASSERT_TRUE(std::is_sorted(order.begin(), order.end())) << "round " << round;
    image_stats stats{};
    ASSERT_TRUE(im.check(&stats)) << "round " << round << ": " << im.error();
    // One record per distinct prefix, the root's empty one included.
    std::set<std::u16string> prefixes = {u""};
    for (const auto& key : keys) {
      for (size_t cut = 1; cut <= key.size(); ++cut) prefixes.insert(key.substr(0, cut));
    }
    uint64_t value_total = 0;
    for (const auto& item : expected) value_total += item.second.size();
    EXPECT_EQ(stats.node_records, prefixes.size());
    EXPECT_EQ(stats.values, value_total);
    EXPECT_EQ(stats.node_records - stats.nodes_without_values, expected.size());
  }
}

// Opening looks at the header only: garbage past it is found by what reads it.
TEST(ImageReader, OpenChecksOnlyTheHeader) {
  words_t words = worked_example;
  words.resize(1 << 22, 0xFFFFFFFF);  // 16 MB of garbage past the header
  std::vector<uint8_t> bytes = bytes_of(words);
  image_reader r{};
  image_error e{};
  EXPECT_TRUE(image_open(&r, bytes.data(), bytes.size(), &e));
  EXPECT_EQ(r.table_length, 2 * ((1u << 22) - 10));
  image_error_clear(&e);
}

// ---------------------------------------------------------------------------
// Corrupt images

words_t patched(words_t words, std::initializer_list<std::pair<size_t, uint32_t>> changes) {
  for (const auto& change : changes) words[change.first] = change.second;
  return words;
}

words_t table_words(const std::vector<uint16_t>& labels) {
  std::vector<uint16_t> padded = labels;
  if (padded.size() % 2) padded.push_back(0);
  words_t out;
  for (size_t j = 0; j < padded.size(); j += 2) out.push_back(padded[j] | static_cast<uint32_t>(padded[j + 1]) << 16);
  return out;
}

// One single-unit key "a" whose node record is `record`.
words_t one_key(const words_t& record) {
  uint32_t root = 3 + static_cast<uint32_t>(record.size());
  words_t out = {0, root, root + 2};
  out.insert(out.end(), record.begin(), record.end());
  out.insert(out.end(), {0x01000000, 0x80000000 | static_cast<uint32_t>(record.size())});
  words_t table = table_words({0x61});
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

// One key "a" holding a kind 3 list of 0 to count - 1, with value `at` made `value`.
words_t long_list_one_key(uint32_t count, uint32_t at, uint32_t value) {
  words_t record = {0x60000000 | count};
  for (uint32_t v = 0; v < count; ++v) record.push_back(v);
  record[1 + at] = value;
  return one_key(record);
}

// A chain of `depth` records, each with two edges to the record before it:
// a walk that followed every edge would take 2^depth steps.
words_t diamond_chain(int depth) {
  words_t out = {0, 0, 0, 0x00000002};  // the leaf holds the value 1
  uint32_t previous = 3;
  for (int i = 0; i < depth; ++i) {
    uint32_t at = static_cast<uint32_t>(out.size());
    out.insert(out.end(), {0x02000000, 0x80000000 | (at - previous), 0x80200000 | (at - previous)});
    previous = at;
  }
  out[1] = previous;
  out[2] = static_cast<uint32_t>(out.size());
  words_t table = table_words({0x61, 0x62});
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

TEST(ImageReader, CorruptImages) {
  std::vector<uint8_t> odd_length = bytes_of(worked_example);
  odd_length.resize(46);
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;  // of image_open, or else of image_check
  } cases[] = {
      {"truncated to an odd length", odd_length, "image length 46 is not a multiple of 4"},
      {"truncated below the header", bytes_of({0, 3, 4}), "image length 12 is below the minimum of 16 bytes"},
      {"truncated inside the records", bytes_of(words_t(worked_example.begin(), worked_example.begin() + 9)),
       "word 2: table position 10 is past the end of the image (9 words)"},
      {"truncated inside the table", bytes_of(words_t(worked_example.begin(), worked_example.begin() + 11)),
       "word 7: table index 2 out of range (the table has 2 entries)"},
      {"header word 0", bytes_of(patched(worked_example, {{0, 1}})), "word 0: header word 0 is 0x00000001, not 0"},
      {"root before the records", bytes_of(patched(worked_example, {{1, 2}})),
       "word 1: root position 2 is outside the records (words 3 to 9)"},
      {"root at the table", bytes_of(patched(worked_example, {{1, 10}})),
       "word 1: root position 10 is outside the records (words 3 to 9)"},
      {"root not the last record", bytes_of(patched(worked_example, {{1, 5}})),
       "word 1: root position 5 is not the last record (which starts at word 8, directly before the table)"},
      {"table position inside the root's record", bytes_of(patched(worked_example, {{2, 9}})),
       "word 10: character table not strictly ascending at entry 2 (0x0061 after 0x8000)"},
      {"record runs into the table", bytes_of(patched(worked_example, {{8, 0x02000000}})),
       "word 10: record at word 8 runs into the character table (word 10)"},
      {"edge distance points before the records", bytes_of(patched(worked_example, {{7, 0x80400009}})),
       "word 7: edge distance 9 points before the first record"},
      {"edge distance into a record", bytes_of(patched(worked_example, {{9, 0x80000002}})),
       "word 9: edge distance 2 lands on word 6, which is not the start of a record"},
      {"edge to itself", bytes_of(patched(worked_example, {{9, 0x80000000}})),
       "word 9: edge distance 0 (children come before parents)"},
      {"two edges to one record", bytes_of(patched(worked_example, {{7, 0x80400002}})),
       "word 7: record at word 3 is reached twice (also from word 6)"},
      {"a chain of shared records", bytes_of(diamond_chain(40)), "word 6: record at word 3 is reached twice (also from word 5)"},
      {"table index out of range", bytes_of(patched(worked_example, {{9, 0x80600003}})),
       "word 9: table index 3 out of range (the table has 3 entries)"},
      {"labels out of order", bytes_of(patched(worked_example, {{6, 0x80400002}, {7, 0x80200001}})),
       "word 7: edge labels not in ascending order"},
      {"not post-order", bytes_of(patched(worked_example, {{3, 0x00000004}, {4, 0x20002001}, {6, 0x80200001}, {7, 0x80400002}})),
       "word 3: record out of post-order (the record at word 4 comes here)"},
      {"unused table entry", bytes_of(patched(worked_example, {{11, 0x00640063}})),
       "word 11: table entry 3 (0x0064) is not the label of any edge"},
      {"long edge marker", bytes_of(words_t{0, 4, 7, 0x00000002, 0x01000000, 0x00400000, 0x00000002, 0x00000061}),
       "word 6: long edge marker 0x02, not 0x01"},
      {"kind 2 without its end unit", bytes_of(one_key({0x40020005, 0x00030002, 0x00050004})),
       "word 3: values [1, 2, 3, 4, 4] are not in the store's order"},
      {"kind 2 runs into the table", bytes_of(one_key({0x40050005, 0x00030002})),
       "word 7: record at word 3 runs into the character table (word 7)"},
      {"kind 2 unit 0 inside", bytes_of(one_key({0x40020004, 0x00000002, 0x00000003})),
       "word 4: kind 2 unit 0 before the last unit"},
      {"kind 2 two final 0 units", bytes_of(one_key({0x40020004, 0x00030002, 0x00000000})),
       "word 5: kind 2 unit 0 before the last unit"},
      {"kind 2 where kind 1 fits", bytes_of(one_key({0x40010003, 0x00000002})),
       "word 3: values [1, 2] are written as kind 2, field 0x10003; the format writes kind 1, field 0x2001"},
      {"kind 2 inline not the largest", bytes_of(one_key({0x40010002, 0x00040003})),
       "word 3: values [1, 2, 3] are written as kind 2, field 0x10002; the format writes kind 2, field 0x10004"},
      {"kind 2 units out of order", bytes_of(one_key({0x40010004, 0x00020003})),
       "word 3: values [2, 1, 3] are not in the store's order"},
      {"kind 2 unit repeated", bytes_of(one_key({0x40020004, 0x00030002, 0x00000003})),
       "word 3: values [1, 2, 2, 3] are not in the store's order"},
      {"kind 3 count 0", bytes_of(one_key({0x60000000})), "word 3: kind 3 with a count of 0"},
      {"kind 3 where kind 0 fits", bytes_of(one_key({0x60000001, 5})),
       "word 3: values [5] are written as kind 3, field 0x1; the format writes kind 0, field 0x6"},
      {"kind 3 out of order", bytes_of(one_key({0x60000002, 0xFFFFFFFE, 0xFFFFFFFB})),
       "word 3: values [-2, -5] are not in the store's order"},
  };
  for (const auto& c : cases) {
    image im(c.bytes);
    if (!im.opened) {
      EXPECT_EQ(im.error(), c.message) << c.what;
      continue;
    }
    image_stats stats{};
    EXPECT_FALSE(im.check(&stats)) << c.what;
    EXPECT_EQ(im.error(), c.message) << c.what;
    // The walk refuses every image the check refuses, and is then explained
    // in the check's words.
    content_t content;
    EXPECT_FALSE(im.walk(&content)) << c.what;
    image_explain(&im.r, &im.e);
    EXPECT_EQ(im.error(), c.message) << c.what;
  }
}

// A lookup checks the records on its path and nothing else.
TEST(ImageReader, FindChecksWhatItReads) {
  struct {
    const char* what;
    words_t words;
    std::u16string key;
    values_t expected;
    const char* message;
  } cases[] = {
      {"bad edge on the path", patched(worked_example, {{7, 0x80400009}}), u"ac", {-888},
       "word 7: edge distance 9 points before the first record"},
      {"bad edge past the path", patched(worked_example, {{7, 0x80400009}}), u"ab", {1, 2}, ""},
      {"end node's values", one_key({0x60000000}), u"a", {-888}, "word 3: kind 3 with a count of 0"},
      {"end node's first edge", patched(worked_example, {{6, 0x80000000}}), u"a", {-888},
       "word 6: edge distance 0 (children come before parents)"},
      {"record into the table", patched(worked_example, {{8, 0x02000000}}), u"b", {-888},
       "word 10: record at word 8 runs into the character table (word 10)"},
      {"record into the table, off the path", patched(worked_example, {{8, 0x02000000}}), u"ab", {1, 2}, ""},
      {"a chain of shared records", diamond_chain(40), std::u16string(40, u'b'), {1}, ""},
  };
  for (auto& c : cases) {
    image im(c.words);
    ASSERT_TRUE(im.opened) << c.what;
    EXPECT_EQ(im.find(c.key), c.expected) << c.what;
    EXPECT_EQ(im.error(), c.message) << c.what;
  }
}

// A list too long for kind 2 has only its order to check, in one pass: one
// value out of place anywhere is found, unless the set spans 2^31, where
// the store keeps no signed order.
TEST(ImageReader, LongListsAreCheckedInFull) {
  for (uint32_t at : {1u, 300u, 599u}) {
    image im(long_list_one_key(600, at, at == 599 ? 0 : 599));
    EXPECT_EQ(im.find(u"a"), values_t{-888}) << at;
    EXPECT_EQ(im.error().rfind("word 3: values [0, ", 0), 0u) << im.error();
    EXPECT_NE(im.error().find("] are not in the store's order"), std::string::npos) << im.error();
  }
  values_t spanning;
  for (int32_t v = 0; v < 599; ++v) spanning.push_back(v);
  spanning.push_back(INT32_MIN);
  image im(long_list_one_key(600, 599, static_cast<uint32_t>(INT32_MIN)));
  EXPECT_EQ(im.find(u"a"), spanning) << im.error();
}

// ---------------------------------------------------------------------------
// The prefix table

// The table is built by reading records as lookups read them, so a lookup

// Overwrites `count` words of an image past its header, each a random word
// or one bit flipped: one in `near_end` anywhere, the others among the last
// `last` words (the top records and the character table).
void overwrite_words(std::vector<uint8_t>* image, std::mt19937* rng, int count, unsigned near_end, size_t last) {
  std::vector<uint8_t>& bytes = *image;
  size_t words = bytes.size() / 4;
  for (int change = 0; change < count; ++change) {
    size_t at = (*rng)() % near_end ? words - 1 - (*rng)() % std::min<size_t>(words - 3, last) : 3 + (*rng)() % (words - 3);
    uint32_t word = bytes[4 * at] | bytes[4 * at + 1] << 8 | bytes[4 * at + 2] << 16 | static_cast<uint32_t>(bytes[4 * at + 3]) << 24;
    word = (*rng)() % 2 ? static_cast<uint32_t>((*rng)()) : word ^ 1u << (*rng)() % 32;
    for (int b = 0; b < 4; ++b) bytes[4 * at + b] = static_cast<uint8_t>(word >> (8 * b));
  }
}

// The same answer and error for key with the prefix table as without it.
void expect_same_answer(image* with, image* without, const std::u16string& key, int round) {
  image_error_clear(&with->e);
  image_error_clear(&without->e);
  ASSERT_EQ(with->find(key), without->find(key)) << "round " << round << ", key" << shown(key);
  ASSERT_EQ(with->error(), without->error()) << "round " << round << ", key" << shown(key);
}

// that starts from it answers as one from the root would, message included:
// on random tries, and on the same images with a few words overwritten,
// mostly in the top records and the character table, which the table reads.
TEST(ImageReader, PrefixTableChangesNoAnswer) {
  std::mt19937 rng(822);
  int complete = 0;
  int incomplete = 0;
  for (int round = 0; round < 600; ++round) {
    store s;
    std::vector<std::u16string> keys;
    int key_count = 1 + static_cast<int>(rng() % 200);
    for (int i = 0; i < key_count; ++i) {
      std::u16string key(1 + rng() % 6, u' ');
      for (auto& c : key) c = static_cast<char16_t>(round % 2 ? u'a' + rng() % 6 : 0x100 + rng() % 40);
      s.insert(key, {i});
      keys.push_back(key);
    }
    std::vector<uint8_t> bytes = image::packed(&s);
    overwrite_words(&bytes, &rng, round % 4, 3, 24);
    image with(bytes);
    image without(bytes);
    if (!with.opened) continue;
    without.r.bytes_fixed = false;
    std::vector<std::u16string> probes = {u""};
    for (const auto& key : keys) {
      for (size_t cut = 1; cut <= key.size(); ++cut) probes.push_back(key.substr(0, cut));
      probes.push_back(key + u'a');
      std::u16string other = key;
      other[rng() % other.size()] = static_cast<char16_t>(rng() % 3 ? u'a' + rng() % 6 : 0x100 + rng() % 40);
      probes.push_back(other);
    }
    for (const auto& key : probes) ASSERT_NO_FATAL_FAILURE(expect_same_answer(&with, &without, key, round));
    image_prefix_figures figures = image_prefix_table_figures(&with.r);
    if (figures.depth > 0) ++(figures.complete ? complete : incomplete);
    EXPECT_EQ(image_prefix_table_figures(&without.r).bytes, 0u);
  }
  // Both kinds of table were met, or the test proves little.
  EXPECT_GT(complete, 100);
  EXPECT_GT(incomplete, 20);
}

// The table takes whole levels while they fit its entries, as deep as its
// slot's bits hold, and of the next level as many records as the rest of
// the entries: never more than 1 MB, and none at all when the root has no
// children.
TEST(ImageReader, PrefixTableIsBounded) {
  struct {
    const char* what;
    std::vector<std::u16string> keys;
    uint32_t depth;
    uint32_t entries;
    uint32_t partial;
  } cases[] = {
      {"empty trie", {}, 0, 0, 0},
      {"one long key", {u"abcdefgh"}, 8, 9, 0},
      {"a few keys", {u"ab", u"ac", u"b"}, 2, 5, 0},
      // 4,096 labels take 13 bits each of the slot, beside 14 of position.
      {"a long key over 4,096 labels", {}, 3, 4099, 0},
      {"40,000 keys of two units", {}, 2, 40201, 0},
      {"62,500 keys of two units", {}, 1, 24827, 24576},
  };
  for (char16_t label = 0; label < 4096; ++label) cases[3].keys.push_back(std::u16string(1, 0x1000 + label));
  cases[3].keys.push_back(u"\x1000\x1001\x1002\x1003\x1004\x1005");
  for (auto* c : {&cases[4], &cases[5]}) {
    char16_t side = c == &cases[4] ? 200 : 250;
    for (char16_t first = 0; first < side; ++first) {
      for (char16_t second = 0; second < side; ++second) {
        c->keys.push_back(std::u16string{static_cast<char16_t>(0x400 + first), static_cast<char16_t>(0x400 + second)});
      }
    }
  }
  for (const auto& c : cases) {
    store s;
    for (size_t i = 0; i < c.keys.size(); ++i) s.insert(c.keys[i], {static_cast<int32_t>(i)});
    image im(&s);
    ASSERT_TRUE(im.opened) << c.what;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      ASSERT_EQ(im.find(c.keys[i]), values_t{static_cast<int32_t>(i)}) << c.what << shown(c.keys[i]);
    }
    EXPECT_EQ(im.find(u"zz"), values_t{-999}) << c.what;
    image_prefix_figures figures = image_prefix_table_figures(&im.r);
    EXPECT_EQ(figures.depth, c.depth) << c.what;
    EXPECT_EQ(figures.entries, c.entries) << c.what;
    EXPECT_EQ(figures.partial, c.partial) << c.what;
    EXPECT_LE(figures.bytes, size_t{1} << 20) << c.what;
    EXPECT_EQ(figures.bytes > 0, c.depth > 0) << c.what;
  }
}

// A table with a partial level answers as the walk from the root does, on
// tries too large for whole levels and on the same images with words of the
// top records overwritten: the keys it lacks start from the whole levels.
TEST(ImageReader, PartialPrefixLevelChangesNoAnswer) {
  std::mt19937 rng(1021);
  int partial = 0;
  for (int round = 0; round < 6; ++round) {
    store s;
    std::vector<std::u16string> keys;
    for (int i = 0; i < 60000; ++i) {
      std::u16string key(3 + rng() % 3, u' ');
      for (auto& c : key) c = static_cast<char16_t>(u'0' + rng() % 25);
      s.insert(key, {i});
      keys.push_back(key);
    }
    std::vector<uint8_t> bytes = image::packed(&s);
    overwrite_words(&bytes, &rng, round % 3, 4, 4000);
    image with(bytes);
    image without(bytes);
    if (!with.opened) continue;
    without.r.bytes_fixed = false;
    for (const auto& key : keys) {
      std::u16string other = key;
      other[rng() % other.size()] = static_cast<char16_t>(u'0' + rng() % 26);
      for (const auto& probe : {key, other, key.substr(0, 3), key + u'0'}) {
        ASSERT_NO_FATAL_FAILURE(expect_same_answer(&with, &without, probe, round));
      }
    }
    if (image_prefix_table_figures(&with.r).partial > 0) ++partial;
  }
  EXPECT_GE(partial, 4);
}

// A bad image whose records share their children claims more keys at each
// level than it holds words: the root's 8,191 edges all lead to one record
// with 8,191 edges of its own, 67 million two-unit keys.  The table takes
// the level it can read and leaves the one past its bound, and answers as
// the walk does.
TEST(ImageReader, PrefixTableOverSharedRecords) {
  const uint32_t n = 8191;
  words_t words = {0, 0, 0, 0x00000001};  // the leaf at word 3: the value 0
  auto edges = [&](uint32_t from, uint32_t to) {
    words.push_back(0x80000000u | 0x1Fu << 24 | (n & 0xFF) << 16);  // wide, kind 0, n children
    for (uint32_t t = 0; t < n; ++t) {
      if (t <= 0x3FF) {
        words.push_back(0x80000000u | t << 21 | (from - to));
      } else {
        words.push_back(from - to);
        words.push_back(0x01u | t << 8);
      }
    }
  };
  uint32_t shared = 4;
  edges(shared, 3);
  uint32_t root = static_cast<uint32_t>(words.size());
  edges(root, shared);
  words[1] = root;
  words[2] = static_cast<uint32_t>(words.size());
  for (uint32_t t = 0; t < n; t += 2) words.push_back((0x1000 + t) | (t + 1 < n ? 0x1000 + t + 1 : 0) << 16);
  image with(words);
  image without(words);
  ASSERT_TRUE(with.opened) << with.error();
  without.r.bytes_fixed = false;
  for (const std::u16string& key : {std::u16string(u"\x1000\x1000"), std::u16string(u"\x1FFE\x1234"),
                                     std::u16string(u"\x1400"), std::u16string(u"\x1400\x1400\x1400"),
                                     std::u16string(u"\x0FFF\x1000")}) {
    EXPECT_EQ(with.find(key), without.find(key)) << shown(key);
    EXPECT_EQ(with.error(), without.error()) << shown(key);
  }
  EXPECT_EQ(with.find(u"\x1000\x1000"), values_t{0});
  image_prefix_figures figures = image_prefix_table_figures(&with.r);
  EXPECT_EQ(figures.depth, 1u);
  EXPECT_EQ(figures.entries, n + 1);
  EXPECT_EQ(figures.partial, 0u);
}

}  // namespace
