// Fuzz target for the image reader: the input is the image, any bytes at
// all.  Beyond never reading out of bounds or running away, the reader's
// three views must agree: the walk refuses exactly the images the check
// refuses, and on an image that passes, a lookup of any key finds exactly
// what the walk gave for it.  Merged on its own, an image that passes gives
// a store that holds what the walk gave.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pravik/image_reader.h"
#include "pravik/trie.h"
#include "pravik/trie_merge.h"

namespace {

using key_t16 = std::u16string;
using value_vector = std::vector<int32_t>;

value_vector values_of(const image_reader* r, const image_values* v) {
  value_vector out;
  for (uint32_t i = 0; i < v->count; ++i) out.push_back(image_value(r, v, i));
  return out;
}

// Looks key up through every unit width; they must agree.  Returns the
// 16-bit lookup's result and its values.
image_lookup find_all_widths(const image_reader* r, const key_t16& key, value_vector* out) {
  image_error e{};
  image_values v{};
  image_lookup result = image_find(r, reinterpret_cast<const uint16_t*>(key.data()), key.size(), &v, &e);
  CHECK((result == image_lookup::malformed) == (e.message != nullptr));
  *out = result == image_lookup::found ? values_of(r, &v) : value_vector{};

  std::vector<uint32_t> wide(key.begin(), key.end());
  image_error wide_error{};
  image_values wide_values{};
  bool too_wide = true;
  image_lookup wide_result = image_find_wide(r, wide.data(), wide.size(), &wide_values, &too_wide, &wide_error);
  CHECK(!too_wide && wide_result == result);
  if (result == image_lookup::found) CHECK(values_of(r, &wide_values) == *out);
  if (result == image_lookup::malformed) CHECK(strcmp(wide_error.message, e.message) == 0);

  // As code points: each surrogate pair joined into one.
  std::vector<uint32_t> code_points;
  for (size_t i = 0; i < key.size(); ++i) {
    uint32_t c = key[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < key.size() && key[i + 1] >= 0xDC00 && key[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (key[++i] - 0xDC00);
    }
    code_points.push_back(c);
  }
  image_error utf32_error{};
  image_values utf32_values{};
  CHECK(image_find_utf32(r, code_points.data(), code_points.size(), &utf32_values, &utf32_error) == result);
  if (result == image_lookup::found) CHECK(values_of(r, &utf32_values) == *out);
  image_error_clear(&utf32_error);

  bool narrow = true;
  for (char16_t c : key) narrow = narrow && c <= 0xFF;
  if (narrow) {
    std::vector<uint8_t> latin1(key.begin(), key.end());
    image_error latin1_error{};
    image_values latin1_values{};
    CHECK(image_find_latin1(r, latin1.data(), latin1.size(), &latin1_values, &latin1_error) == result);
    if (result == image_lookup::found) CHECK(values_of(r, &latin1_values) == *out);
    image_error_clear(&latin1_error);
  }
  image_error_clear(&wide_error);
  image_error_clear(&e);
  return result;
}

// Keys made of the image's own labels, chosen by a generator seeded from the
// bytes, so that lookups get past the table most of the time.
std::vector<key_t16> probe_keys(const image_reader* r, const uint8_t* data, size_t size) {
  uint32_t state = 2166136261u;
  for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 16777619u;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  std::vector<key_t16> keys = {key_t16(), key_t16(1, u'a'), key_t16(1, u'\xFFFF')};
  for (int k = 0; k < 16; ++k) {
    key_t16 key;
    size_t length = 1 + next() % 6;
    for (size_t j = 0; j < length; ++j) {
      uint32_t pick = next();
      if (r->table_length > 0 && pick % 8 != 0) {
        size_t index = pick / 8 % r->table_length;
        const uint8_t* unit = r->data + 4 * static_cast<size_t>(r->table_position) + 2 * index;
        key.push_back(static_cast<char16_t>(unit[0] | unit[1] << 8));
      } else {
        key.push_back(static_cast<char16_t>(pick >> 16));
      }
    }
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image_reader r{};
  image_error e{};
  if (!image_open(&r, data, size, &e)) {
    CHECK(e.message != nullptr);
    image_error_clear(&e);
    return 0;
  }

  image_stats stats{};
  image_error check_error{};
  bool checked = image_check(&r, &stats, &check_error);
  CHECK(checked == (check_error.message == nullptr));

  std::map<key_t16, value_vector> content;
  image_walk w{};
  image_entry entry{};
  walk_step step;
  while ((step = image_walk_next(&r, &w, &entry, &e)) == walk_step::entry) {
    key_t16 key(reinterpret_cast<const char16_t*>(entry.key), entry.key_length);
    CHECK(entry.values.count > 0);
    CHECK(content.empty() || content.rbegin()->first < key);  // label order, each key once
    content[key] = values_of(&r, &entry.values);
  }
  image_walk_free(&w);
  CHECK((step == walk_step::done) == checked);
  if (!checked) {
    image_explain(&r, &e);
    CHECK(strcmp(e.message, check_error.message) == 0);
  }

  if (checked) {
    CHECK(stats.node_records - stats.nodes_without_values == content.size());
    CHECK(stats.short_edges + stats.long_edges == stats.edges);
    for (const auto& [key, values] : content) {
      CHECK(key.size() <= stats.longest_key);
      value_vector found;
      CHECK(find_all_widths(&r, key, &found) == image_lookup::found && found == values);
      key_t16 longer = key + u'\x7f';
      CHECK(find_all_widths(&r, longer, &found) != image_lookup::malformed);
      CHECK(content.count(longer) ? found == content[longer] : found.empty());
    }
  }
  for (const key_t16& key : probe_keys(&r, data, size)) {
    value_vector found;
    image_lookup result = find_all_widths(&r, key, &found);
    if (!checked) continue;
    auto known = content.find(key);
    CHECK(result == (known == content.end() ? image_lookup::absent : image_lookup::found));
    if (known != content.end()) CHECK(found == known->second);
  }
  if (checked) {
    trie* t = trie_new();
    merge_source source{&r, 0};
    merge_report report{};
    merge_status status = trie_merge(t, &source, 1, &report);
    bool negative = false;
    for (const auto& item : content) {
      for (int32_t v : item.second) negative = negative || v < 0;
    }
    CHECK((status == merge_status::out_of_range) == negative);
    CHECK(status == merge_status::merged || status == merge_status::out_of_range);
    for (const auto& [key, values] : content) {
      if (status != merge_status::merged) break;
      value_vector sorted = values;
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      int32_t count = 0;
      const int32_t* stored = trie_find(t, reinterpret_cast<const uint16_t*>(key.data()), key.size(), &count);
      CHECK(stored && value_vector(stored, stored + count) == sorted);
    }
    image_error_clear(&report.error);
    trie_free(t);
  }
  image_error_clear(&check_error);
  image_error_clear(&e);
  return 0;
}
