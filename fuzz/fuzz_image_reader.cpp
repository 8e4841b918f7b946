// Fuzz target for the image reader: the input is the image, any bytes at
// all.  Beyond never reading out of bounds or running away, the reader's
// three views must agree: the walk refuses exactly the images the check
// refuses, and on an image that passes, a lookup of any key finds exactly
// what the walk gave for it.  The queries (walks below a prefix, the
// prefixes of a text, all_of and any_of) end on every image, and on an image
// that passes they answer as a model built from the same walk.  Every lookup
// is made again on a reader without the prefix table, which must answer the
// same, message included.  Merged on its own, an image that passes gives a
// store that holds what the walk gave.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pravik/image_reader.h"
#include "pravik/trie.h"
#include "pravik/trie_merge.h"

namespace {

using key_t16 = std::u16string;
using values_t = std::vector<int32_t>;

values_t values_of(const image_reader* r, const image_values* v) {
  values_t out;
  for (uint32_t i = 0; i < v->count; ++i) out.push_back(image_value(r, v, i));
  return out;
}

// Looks key up through every unit width, and in plain (the same image
// without the prefix table); they must agree.  Returns the 16-bit lookup's
// result and its values.
image_lookup find_all_widths(const image_reader* r, const image_reader* plain, const key_t16& key,
                             values_t* out) {
  image_error e{};
  image_values v{};
  image_lookup result = image_find(r, reinterpret_cast<const uint16_t*>(key.data()), key.size(), &v, &e);
  CHECK((result == image_lookup::malformed) == (e.message != nullptr));
  *out = result == image_lookup::found ? values_of(r, &v) : values_t{};

  image_error plain_error{};
  image_values plain_values{};
  CHECK(image_find(plain, reinterpret_cast<const uint16_t*>(key.data()), key.size(), &plain_values, &plain_error) ==
        result);
  if (result == image_lookup::found) CHECK(values_of(plain, &plain_values) == *out);
  if (result == image_lookup::malformed) CHECK(strcmp(plain_error.message, e.message) == 0);
  image_error_clear(&plain_error);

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

using content_t = std::map<key_t16, values_t>;

const uint16_t* units(const key_t16& key) { return reinterpret_cast<const uint16_t*>(key.data()); }

bool starts(const key_t16& key, const key_t16& prefix) { return key.compare(0, prefix.size(), prefix) == 0; }

std::set<int32_t> model_set(const content_t& content, const key_t16& key, bool prefix) {
  std::set<int32_t> out;
  for (const auto& [k, values] : content) {
    if (prefix ? starts(k, key) : k == key) out.insert(values.begin(), values.end());
  }
  return out;
}

// The walk below prefix, the prefixes of the prefix as a text, and one
// all_of and one any_of from the probes; checked against the model only
// where the image passed its check.
void check_queries(const image_reader* r, const content_t& content, bool checked, const std::vector<key_t16>& probes,
                   size_t at) {
  const key_t16& prefix = probes[at % probes.size()];
  image_walk w{};
  image_entry entry{};
  image_error e{};
  content_t below;
  image_lookup start = image_walk_prefix(r, &w, units(prefix), prefix.size(), &e);
  walk_step step = walk_step::done;
  if (start == image_lookup::found) {
    while ((step = image_walk_next(r, &w, &entry, &e)) == walk_step::entry) {
      key_t16 key(reinterpret_cast<const char16_t*>(entry.key), entry.key_length);
      // In label order only if the table is ascending, which the walk below a prefix does not read.
      CHECK(!checked || below.empty() || below.rbegin()->first < key);
      CHECK(starts(key, prefix));
      below[key] = values_of(r, &entry.values);
    }
  }
  image_walk_free(&w);
  image_error_clear(&e);
  if (checked) {
    CHECK(start != image_lookup::malformed && step == walk_step::done);
    content_t expected;
    for (const auto& kv : content) {
      if (starts(kv.first, prefix)) expected.insert(kv);
    }
    CHECK(below == expected);
  }

  std::vector<size_t> lengths(prefix.size() + 1);
  std::vector<image_values> values(prefix.size() + 1);
  size_t count = 0;
  image_lookup found = image_prefixes(r, units(prefix), prefix.size(), lengths.data(), values.data(), &count, &e);
  image_error_clear(&e);
  if (checked) {
    CHECK(found == image_lookup::found);
    size_t i = 0;
    for (size_t n = 1; n <= prefix.size(); ++n) {
      auto known = content.find(prefix.substr(0, n));
      if (known == content.end()) continue;
      CHECK(i < count && lengths[i] == n && values_of(r, &values[i]) == known->second);
      ++i;
    }
    CHECK(i == count);
  }

  key_list lists[4] = {};
  std::vector<key_t16> picked[4];
  for (int g = 0; g < 4; ++g) {
    for (size_t k = 0; k < (at + g) % 3; ++k) {
      key_t16 key = probes[(at * 7 + g * 5 + k * 3) % probes.size()];
      if (key.empty() && g % 2 == 0) continue;  // keys are nonempty
      picked[g].push_back(key);
      std::copy(key.begin(), key.end(), key_list_add(&lists[g], key.size()));
    }
  }
  image_source source{r, &e};
  value_source from_image = image_value_source(&source);
  ::value_list all{}, any{};
  bool all_ok = query_all_of(&from_image, &lists[0], &lists[1], &lists[2], &lists[3], &all);
  image_error_clear(&e);
  bool any_ok = query_any_of(&from_image, &lists[0], &lists[1], &any);
  image_error_clear(&e);
  if (checked) {
    CHECK(all_ok && any_ok);
    std::vector<std::set<int32_t>> terms;
    for (int g = 0; g < 2; ++g) {
      for (const key_t16& key : picked[g]) terms.push_back(model_set(content, key, g == 1));
    }
    std::set<int32_t> expected_all, expected_any;
    if (!terms.empty()) expected_all = terms[0];
    for (const auto& t : terms) {
      std::set<int32_t> kept;
      for (int32_t v : t) {
        expected_any.insert(v);
        if (expected_all.count(v)) kept.insert(v);
      }
      expected_all = kept;
    }
    for (int g = 2; g < 4; ++g) {
      for (const key_t16& key : picked[g]) {
        for (int32_t v : model_set(content, key, g == 3)) expected_all.erase(v);
      }
    }
    CHECK(values_t(all.values, all.values + all.count) == values_t(expected_all.begin(), expected_all.end()));
    CHECK(values_t(any.values, any.values + any.count) == values_t(expected_any.begin(), expected_any.end()));
  }
  value_list_free(&all);
  value_list_free(&any);
  for (key_list& l : lists) key_list_free(&l);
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

  image_reader plain = r;
  plain.bytes_fixed = false;

  image_stats stats{};
  image_error check_error{};
  bool checked = image_check(&r, &stats, &check_error);
  CHECK(checked == (check_error.message == nullptr));

  std::map<key_t16, values_t> content;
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
      values_t found;
      CHECK(find_all_widths(&r, &plain, key, &found) == image_lookup::found && found == values);
      key_t16 longer = key + u'\x7f';
      CHECK(find_all_widths(&r, &plain, longer, &found) != image_lookup::malformed);
      CHECK(content.count(longer) ? found == content[longer] : found.empty());
    }
  }
  std::vector<key_t16> probes = probe_keys(&r, data, size);
  for (const auto& kv : content) {
    if (probes.size() > 40) break;
    probes.push_back(kv.first.substr(0, kv.first.size() / 2 + 1));
  }
  for (size_t at = 0; at < 8; ++at) check_queries(&r, content, checked, probes, at);
  for (const key_t16& key : probe_keys(&r, data, size)) {
    values_t found;
    image_lookup result = find_all_widths(&r, &plain, key, &found);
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
      values_t sorted = values;
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      int32_t count = 0;
      const int32_t* stored = trie_find(t, reinterpret_cast<const uint16_t*>(key.data()), key.size(), &count);
      CHECK(stored && values_t(stored, stored + count) == sorted);
    }
    image_error_clear(&report.error);
    trie_free(t);
  }
  image_close(&r);
  image_error_clear(&check_error);
  image_error_clear(&e);
  return 0;
}
