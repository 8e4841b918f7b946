#include "indexer/postings.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "pravik/trie.h"

namespace {

// Four units a step: tokens are short, and a multiply a unit made the hash
// a long chain of dependent steps.
uint32_t key_hash(const uint16_t* key, size_t length) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    uint64_t w;
    std::memcpy(&w, key + i, sizeof w);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  for (unsigned shift = 0; i < length; ++i, shift += 16) w |= uint64_t{key[i]} << shift;
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

uint64_t key_head(const uint16_t* key, size_t length) {
  uint64_t head = length;
  size_t n = length < 3 ? length : 3;
  for (size_t i = 0; i < n; ++i) head |= uint64_t{key[i]} << (16 * (i + 1));
  return head;
}

void rehash(token_table* t) {
  size_t size = t->slots.empty() ? 1024 : t->slots.size() * 2;
  t->slots.assign(size, token_slot{0, 0, 0});
  size_t mask = size - 1;
  for (size_t i = 0; i < t->entries.size(); ++i) {
    const token_entry& e = t->entries[i];
    size_t s = e.hash & mask;
    while (t->slots[s].entry) s = (s + 1) & mask;
    t->slots[s] = token_slot{e.hash, static_cast<uint32_t>(i + 1), key_head(t->units.data() + e.key, e.length)};
  }
}

inline bool same_units(const uint16_t* a, const uint16_t* b, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint64_t x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    if (x != y) return false;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline size_t start_of(const uint32_t* ends, size_t i) { return i ? ends[i - 1] : 0; }

int compare_items(const trie_batch& b, size_t x, size_t y) {
  size_t px = start_of(b.key_ends, x);
  size_t py = start_of(b.key_ends, y);
  size_t lx = b.key_ends[x] - px;
  size_t ly = b.key_ends[y] - py;
  size_t n = std::min(lx, ly);
  for (size_t i = 0; i < n; ++i) {
    if (b.units[px + i] != b.units[py + i]) return b.units[px + i] < b.units[py + i] ? -1 : 1;
  }
  return lx == ly ? 0 : (lx < ly ? -1 : 1);
}

// The merge bucket of a token: the high bits of its hash, which the tables'
// own slots (indexed by the low bits) do not favour.
inline size_t bucket_of(uint32_t hash, size_t buckets) {
  return static_cast<size_t>((uint64_t{hash} * buckets) >> 32);
}

// One merge thread's share: the tokens of its bucket over every table, and
// where its items, units and values go in the batch.
struct merge_bucket {
  token_table keys;             // numbered in mailbox order of first appearance
  std::vector<uint32_t> found;  // the key of each of the bucket's tokens, table by table
  std::vector<uint64_t> next;   // messages of each key; then where its next ones go
  size_t first_item;
  size_t first_unit;
  size_t first_value;
  size_t value_count;
};

void intern_bucket(const std::vector<const token_table*>& tables, const std::vector<const grouped_postings*>& groups,
                   size_t b, merge_bucket* m) {
  size_t values = 0;
  for (size_t i = 0; i < tables.size(); ++i) {
    const token_table* t = tables[i];
    const grouped_postings* g = groups[i];
    for (uint32_t j = g->bucket_starts[b]; j < g->bucket_starts[b + 1]; ++j) {
      uint32_t k = g->tokens[j];
      const token_entry& e = t->entries[k];
      uint32_t key = token_intern(&m->keys, t->units.data() + e.key, e.length);
      if (key == m->next.size()) m->next.push_back(0);
      uint32_t count = g->starts[k + 1] - g->starts[k];
      m->next[key] += count;
      values += count;
      m->found.push_back(key);
    }
  }
  m->value_count = values;
}

void fill_bucket(const std::vector<const grouped_postings*>& groups, const std::vector<uint32_t>& first, size_t b,
                 merge_bucket* m, trie_batch* batch) {
  const token_table& keys = m->keys;
  // token_intern appends each new key's units: they are already in item order.
  if (!keys.units.empty()) {
    std::memcpy(batch->units + m->first_unit, keys.units.data(), keys.units.size() * sizeof(uint16_t));
  }
  size_t unit_end = m->first_unit;
  size_t value_end = m->first_value;
  for (size_t key = 0; key < keys.entries.size(); ++key) {
    unit_end += keys.entries[key].length;
    batch->key_ends[m->first_item + key] = static_cast<uint32_t>(unit_end);
    uint64_t count = m->next[key];
    m->next[key] = value_end;
    value_end += count;
    batch->value_ends[m->first_item + key] = static_cast<uint32_t>(value_end);
  }
  const uint32_t* found = m->found.data();
  for (size_t i = 0; i < groups.size(); ++i) {
    const grouped_postings* g = groups[i];
    const int32_t shift = static_cast<int32_t>(first[i]);
    for (uint32_t j = g->bucket_starts[b]; j < g->bucket_starts[b + 1]; ++j) {
      uint32_t k = g->tokens[j];
      uint64_t& at = m->next[*found++];
      const uint32_t* from = g->messages.data() + g->starts[k];
      uint32_t count = g->starts[k + 1] - g->starts[k];
      int32_t* to = batch->values + at;
      for (uint32_t x = 0; x < count; ++x) to[x] = shift + static_cast<int32_t>(from[x]);
      at += count;
    }
  }
  std::vector<uint32_t>().swap(m->found);
}

}  // namespace

uint32_t token_intern(token_table* t, const uint16_t* key, size_t length) {
  if (t->entries.size() * 2 >= t->slots.size()) rehash(t);
  uint32_t hash = key_hash(key, length);
  uint64_t head = key_head(key, length);
  size_t mask = t->slots.size() - 1;
  size_t s = hash & mask;
  while (const uint32_t entry = t->slots[s].entry) {
    const token_slot& slot = t->slots[s];
    if (slot.hash == hash && slot.head == head) {
      if (length <= 3) return entry - 1;
      const token_entry& e = t->entries[entry - 1];
      if (same_units(t->units.data() + e.key + 3, key + 3, length - 3)) return entry - 1;
    }
    s = (s + 1) & mask;
  }
  uint32_t at = static_cast<uint32_t>(t->units.size());
  t->units.insert(t->units.end(), key, key + length);
  t->entries.push_back(token_entry{at, static_cast<uint32_t>(length), hash, 0});
  t->slots[s] = token_slot{hash, static_cast<uint32_t>(t->entries.size()), head};
  return static_cast<uint32_t>(t->entries.size() - 1);
}

void token_post(token_table* t, const uint16_t* key, size_t length, uint32_t message) {
  uint32_t token = token_intern(t, key, length);
  token_entry& e = t->entries[token];
  if (e.last_message == message + 1) return;
  e.last_message = message + 1;
  t->post_tokens.push_back(token);
  t->post_messages.push_back(message);
}

void group_postings(token_table* t, size_t buckets, grouped_postings* out) {
  size_t n = t->entries.size();
  out->starts.assign(n + 1, 0);
  for (uint32_t token : t->post_tokens) ++out->starts[token + 1];
  for (size_t k = 0; k < n; ++k) out->starts[k + 1] += out->starts[k];
  out->messages.resize(t->post_tokens.size());
  std::vector<uint32_t> next(out->starts.begin(), out->starts.end() - 1);
  for (size_t p = 0; p < t->post_tokens.size(); ++p) out->messages[next[t->post_tokens[p]]++] = t->post_messages[p];
  std::vector<uint32_t>().swap(t->post_tokens);
  std::vector<uint32_t>().swap(t->post_messages);

  if (buckets < 1) buckets = 1;
  out->bucket_starts.assign(buckets + 1, 0);
  for (const token_entry& e : t->entries) ++out->bucket_starts[bucket_of(e.hash, buckets) + 1];
  for (size_t b = 0; b < buckets; ++b) out->bucket_starts[b + 1] += out->bucket_starts[b];
  out->tokens.resize(n);
  next.assign(out->bucket_starts.begin(), out->bucket_starts.end() - 1);
  for (size_t k = 0; k < n; ++k) out->tokens[next[bucket_of(t->entries[k].hash, buckets)]++] = static_cast<uint32_t>(k);
}

void merge_postings(const std::vector<const token_table*>& tables, const std::vector<const grouped_postings*>& groups,
                    const std::vector<uint32_t>& first, merged_postings* out) {
  size_t buckets = groups.empty() ? 0 : groups[0]->bucket_starts.size() - 1;
  std::vector<merge_bucket> shares(buckets);
  auto each_bucket = [&](auto step) {
    std::vector<std::thread> threads;
    for (size_t b = 1; b < buckets; ++b) threads.emplace_back(step, b);
    if (buckets) step(0);
    for (std::thread& thread : threads) thread.join();
  };
  each_bucket([&](size_t b) { intern_bucket(tables, groups, b, &shares[b]); });
  size_t items = 0, units = 0, values = 0;
  for (merge_bucket& m : shares) {
    m.first_item = items;
    m.first_unit = units;
    m.first_value = values;
    items += m.keys.entries.size();
    units += m.keys.units.size();
    values += m.value_count;
  }
  trie_batch* batch = &out->batch;
  trie_batch_reserve(batch, items, units, values);
  each_bucket([&](size_t b) { fill_bucket(groups, first, b, &shares[b], batch); });
  batch->item_count = items;
  batch->unit_count = units;
  batch->value_count = values;
}

trie* postings_trie(merged_postings* m) {
  trie* t = trie_new();
  trie_insert_batch(t, &m->batch);
  return t;
}

bool overfull_key(const trie* t, const merged_postings& m, size_t* item, uint64_t* count) {
  const trie_batch& b = m.batch;
  bool found = false;
  for (size_t i = 0; i < b.item_count; ++i) {
    uint64_t values = b.value_ends[i] - start_of(b.value_ends, i);
    if (values < 0x10000) continue;
    size_t key = start_of(b.key_ends, i);
    trie_node_view view;
    if (!trie_view(t, b.units + key, b.key_ends[i] - key, &view)) continue;
    uint64_t cap = view.child_count >= 32 ? 0xFFFF : 0xFFFFFF;
    if (values <= cap) continue;
    if (!found || values > *count || (values == *count && compare_items(b, i, *item) < 0)) {
      *item = i;
      *count = values;
      found = true;
    }
  }
  return found;
}
