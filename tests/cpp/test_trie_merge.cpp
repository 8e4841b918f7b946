// The merge of packed images into a store, against a store filled with the
// union directly, and the key the packer's refusal is traced to.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pravik/image_reader.h"
#include "pravik/trie.h"
#include "pravik/trie_merge.h"

namespace {

using content = std::map<std::u16string, std::set<int32_t>>;

struct store {
  trie* t = trie_new();
  ~store() { trie_free(t); }
};

std::vector<uint8_t> pack(const content& c) {
  store s;
  for (const auto& item : c) {
    std::vector<int32_t> values(item.second.begin(), item.second.end());
    trie_insert(s.t, reinterpret_cast<const uint16_t*>(item.first.data()), item.first.size(), values.data(),
                values.size());
  }
  int32_t length = 0;
  const uint8_t* image = trie_pack(s.t, &length);
  return image ? std::vector<uint8_t>(image, image + length) : std::vector<uint8_t>();
}

struct opened {
  std::vector<uint8_t> bytes;
  image_reader reader{};
};

// Merges the images of parts with offsets; the status, and the image packed.
merge_status merge(std::vector<opened>& parts, const std::vector<int64_t>& offsets, std::vector<uint8_t>* out,
                   merge_report* report) {
  std::vector<merge_source> sources;
  for (size_t i = 0; i < parts.size(); ++i) {
    image_error e{};
    EXPECT_TRUE(image_open(&parts[i].reader, parts[i].bytes.data(), parts[i].bytes.size(), &e));
    sources.push_back(merge_source{&parts[i].reader, offsets[i]});
  }
  store s;
  merge_status status = trie_merge(s.t, sources.data(), sources.size(), report);
  if (status == merge_status::merged) {
    int32_t length = 0;
    const uint8_t* image = trie_pack(s.t, &length);
    out->assign(image, image + (image ? length : 0));
  }
  return status;
}

TEST(TrieMerge, RandomShardsEqualPackingTheUnion) {
  std::mt19937 rng(23);
  const char16_t alphabet[] = u"abc\u00e9\u4e2d\xd83d";
  for (int trial = 0; trial < 200; ++trial) {
    size_t count = 1 + rng() % 6;
    std::vector<opened> parts(count);
    std::vector<int64_t> offsets;
    content expected;
    int64_t at = rng() % 2 ? 0 : 0x7FFFFFFF - 6 * 100;
    for (size_t i = 0; i < count; ++i) {
      content part;
      size_t keys = rng() % 3 == 0 ? 0 : rng() % 30;  // some shards empty
      for (size_t k = 0; k < keys; ++k) {
        std::u16string key;
        for (size_t n = 1 + rng() % 5; n > 0; --n) key += alphabet[rng() % 6];
        for (size_t n = 1 + rng() % 4; n > 0; --n) {
          int32_t v = static_cast<int32_t>(rng() % 100);
          part[key].insert(v);
          expected[key].insert(static_cast<int32_t>(v + at));
        }
      }
      parts[i].bytes = pack(part);
      offsets.push_back(at);
      at += 100;
    }
    std::vector<uint8_t> merged;
    merge_report report{};
    ASSERT_EQ(merge(parts, offsets, &merged, &report), merge_status::merged) << trial;
    EXPECT_EQ(merged, pack(expected)) << trial;
    image_error_clear(&report.error);
  }
}

TEST(TrieMerge, RefusedRanges) {
  // (offsets of the images {a: 0, 5} and {a: 1}, status, image at fault)
  struct row {
    std::vector<int64_t> offsets;
    merge_status status;
    size_t source;
  } rows[] = {
      {{0, 6}, merge_status::merged, 0},
      {{0, 3}, merge_status::overlap, 1},
      {{10, 0}, merge_status::merged, 0},
      {{0x7FFFFFFF - 4, 0}, merge_status::out_of_range, 0},
      {{0, -2}, merge_status::out_of_range, 1},
  };
  for (const row& r : rows) {
    std::vector<opened> parts(2);
    parts[0].bytes = pack({{u"a", {0, 5}}});
    parts[1].bytes = pack({{u"a", {1}}});
    std::vector<uint8_t> merged;
    merge_report report{};
    EXPECT_EQ(merge(parts, r.offsets, &merged, &report), r.status) << r.offsets[0] << " " << r.offsets[1];
    if (r.status != merge_status::merged) {
      EXPECT_EQ(report.source, r.source);
    }
    image_error_clear(&report.error);
  }
}

TEST(TrieMerge, RefusalNamesTheKeyPastTheCaps) {
  // 40 continuations make "re" a wide node: 65,535 values at most.
  store s;
  std::vector<int32_t> values(70000);
  for (int32_t i = 0; i < 70000; ++i) values[i] = i;
  trie_insert(s.t, reinterpret_cast<const uint16_t*>(u"re"), 2, values.data(), values.size());
  for (char16_t c = 0x100; c < 0x100 + 40; ++c) {
    char16_t key[] = {u'r', u'e', c};
    int32_t one = 1;
    trie_insert(s.t, reinterpret_cast<const uint16_t*>(key), 3, &one, 1);
  }
  int32_t length = 0;
  ASSERT_EQ(trie_pack(s.t, &length), nullptr);
  pack_refusal refusal{};
  ASSERT_TRUE(trie_pack_refusal(s.t, &refusal));
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(refusal.key), refusal.key_length), u"re");
  EXPECT_EQ(refusal.value_count, 70000);
  EXPECT_EQ(refusal.child_count, 40);
  EXPECT_EQ(refusal.value_cap, 65535u);
  pack_refusal_clear(&refusal);

  store fits;
  trie_insert(fits.t, reinterpret_cast<const uint16_t*>(u"re"), 2, values.data(), 100);
  EXPECT_FALSE(trie_pack_refusal(fits.t, &refusal));
}

}  // namespace
