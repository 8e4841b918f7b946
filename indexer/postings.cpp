#include "indexer/postings.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "pravik/trie.h"

namespace {

inline uint64_t load_units(const uint16_t* at) {
  uint64_t w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

// The length and the first three units (missing ones 0), where the hash
// starts: a key of up to three units is all there.
inline uint64_t key_head(const uint16_t* key, size_t length) {
  if (length >= 4) return (load_units(key) << 16) | length;
  uint64_t head = length;
  if (length > 0) head |= uint64_t{key[0]} << 16;
  if (length > 1) head |= uint64_t{key[1]} << 32;
  if (length > 2) head |= uint64_t{key[2]} << 48;
  return head;
}

// Four units a step, since tokens are short and a multiply a unit made the
// hash a long chain of dependent steps; the last four are read where the
// key ends, overlapping the step before, so no loop takes a tail unit by
// unit (the short keys' branches a mispredicted exit each).
inline uint32_t key_hash(const uint16_t* key, size_t length) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ key_head(key, length);
  if (length > 4) {
    size_t i = 0;
    do {
      h = (h ^ load_units(key + i)) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
      i += 4;
    } while (i + 4 < length);
  }
  if (length >= 4) h ^= load_units(key + length - 4);
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Tables with fewer entries keep their entries and units in the cache
// (a megabyte with the slots, at about eight units a key).
constexpr size_t CACHED_ENTRIES = size_t{1} << 15;

void rehash(token_table* t) {
  size_t size = t->slots.empty() ? 1024 : t->slots.size() * 2;
  t->slots.assign(size, token_slot{0, 0});
  size_t mask = size - 1;
  for (size_t i = 0; i < t->entries.size(); ++i) {
    const token_entry& e = t->entries[i];
    size_t s = e.hash & mask;
    while (t->slots[s].entry) s = (s + 1) & mask;
    t->slots[s] = token_slot{e.hash, static_cast<uint32_t>(i + 1)};
  }
}

// Whether two keys of one length hold the same units: four units a
// compare, the last four where the keys end.
inline bool same_units(const uint16_t* a, const uint16_t* b, size_t length) {
  if (length < 4) {
    for (size_t i = 0; i < length; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  // Most keys are done by the first four and the last four.
  if (load_units(a) != load_units(b)) return false;
  for (size_t i = 4; i + 4 < length; i += 4) {
    if (load_units(a + i) != load_units(b + i)) return false;
  }
  return load_units(a + length - 4) == load_units(b + length - 4);
}

// The token's number, adding it if it is new.
inline uint32_t find_or_add(token_table* t, const uint16_t* key, size_t length, uint32_t hash) {
  size_t mask = t->slots.size() - 1;
  size_t s = hash & mask;
  while (const uint32_t entry = t->slots[s].entry) {
    const token_slot& slot = t->slots[s];
    if (slot.hash == hash) {
      const token_entry& e = t->entries[entry - 1];
      if (e.length == length && same_units(t->units.data() + e.key, key, length)) return entry - 1;
    }
    s = (s + 1) & mask;
  }
  uint32_t at = static_cast<uint32_t>(t->units.size());
  t->units.insert(t->units.end(), key, key + length);
  t->entries.push_back(token_entry{at, static_cast<uint32_t>(length), hash, 0});
  uint32_t token = static_cast<uint32_t>(t->entries.size() - 1);
  t->slots[s] = token_slot{hash, token + 1};
  // At most half full, so that a probe for a missing key ends soon.
  if (t->entries.size() * 2 >= t->slots.size()) rehash(t);
  return token;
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
  if (m->keys.slots.empty()) rehash(&m->keys);
  for (size_t i = 0; i < tables.size(); ++i) {
    const token_table* t = tables[i];
    const grouped_postings* g = groups[i];
    const uint32_t begin = g->bucket_starts[b], end = g->bucket_starts[b + 1];
    for (uint32_t j = begin; j < end; ++j) {
      // The tables were filled on other cores: ask for a token's entry well
      // ahead, and for its units once the entry is likely in.
      if (j + 16 < end) __builtin_prefetch(&t->entries[g->tokens[j + 16]]);
      if (j + 8 < end) __builtin_prefetch(t->units.data() + t->entries[g->tokens[j + 8]].key);
      uint32_t k = g->tokens[j];
      const token_entry& e = t->entries[k];
      // The table keeps each token's hash: the same function, so it is the
      // key's hash here too.
      uint32_t key = find_or_add(&m->keys, t->units.data() + e.key, e.length, e.hash);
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
  // find_or_add appends each new key's units: they are already in item order.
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
      const uint32_t* from = g->messages.get() + g->starts[k];
      uint32_t count = g->starts[k + 1] - g->starts[k];
      int32_t* to = batch->values + at;
      for (uint32_t x = 0; x < count; ++x) to[x] = shift + static_cast<int32_t>(from[x]);
      at += count;
    }
  }
  std::vector<uint32_t>().swap(m->found);
}

}  // namespace

void token_post_batch(token_table* t, token_batch* b) {
  size_t n = b->count;
  if (n == 0) return;
  if (t->slots.empty()) rehash(t);
  const uint16_t* key = b->units;
  size_t mask = t->slots.size() - 1;
  // One round of misses for all the tokens, each load started as soon as
  // its address is known: the slots of the first probes, then the entries
  // they name, then those entries' units.  A small table's entries and
  // units stay in the cache, where the later rounds only cost.
  for (size_t i = 0; i < n; key += b->lengths[i++]) {
    b->hashes[i] = key_hash(key, b->lengths[i]);
    __builtin_prefetch(&t->slots[b->hashes[i] & mask]);
  }
  if (t->entries.size() >= CACHED_ENTRIES) {
    for (size_t i = 0; i < n; ++i) {
      uint32_t entry = t->slots[b->hashes[i] & mask].entry;
      if (entry) __builtin_prefetch(&t->entries[entry - 1]);
    }
    for (size_t i = 0; i < n; ++i) {
      const token_slot& slot = t->slots[b->hashes[i] & mask];
      if (slot.entry && slot.hash == b->hashes[i]) {
        __builtin_prefetch(t->units.data() + t->entries[slot.entry - 1].key);
      }
    }
  }
  // Written in place, a posting a token, the count moved on only for a
  // message's first: whether a token repeats in its message follows no
  // pattern a branch could learn.
  size_t first = t->post_tokens.size();
  t->post_tokens.resize(first + n);
  t->post_messages.resize(first + n);
  uint32_t* tokens = t->post_tokens.data() + first;
  uint32_t* messages = t->post_messages.data() + first;
  size_t posted = 0;
  key = b->units;
  for (size_t i = 0; i < n; key += b->lengths[i++]) {
    uint32_t token = find_or_add(t, key, b->lengths[i], b->hashes[i]);
    uint32_t message = b->messages[i];
    token_entry& e = t->entries[token];
    tokens[posted] = token;
    messages[posted] = message;
    posted += e.last_message != message + 1;
    e.last_message = message + 1;
  }
  t->post_tokens.resize(first + posted);
  t->post_messages.resize(first + posted);
  b->count = 0;
  b->fill = 0;
}

void group_postings(token_table* t, size_t buckets, grouped_postings* out) {
  size_t n = t->entries.size();
  out->starts.assign(n + 1, 0);
  for (uint32_t token : t->post_tokens) ++out->starts[token + 1];
  for (size_t k = 0; k < n; ++k) out->starts[k + 1] += out->starts[k];
  out->messages.reset(new uint32_t[t->post_tokens.size()]);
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

void table_postings(token_table* t, uint32_t first, merged_postings* out) {
  size_t n = t->entries.size();
  size_t count = t->post_tokens.size();
  trie_batch* batch = &out->batch;
  trie_batch_reserve(batch, n, t->units.size(), count);
  if (!t->units.empty()) std::memcpy(batch->units, t->units.data(), t->units.size() * sizeof(uint16_t));
  // Each token's messages go where the merge of one table would put them:
  // the tokens in the order of first appearance, their messages ascending.
  std::vector<uint32_t> next(n, 0);
  for (uint32_t token : t->post_tokens) ++next[token];
  uint32_t unit_end = 0, value_end = 0;
  for (size_t k = 0; k < n; ++k) {
    unit_end += t->entries[k].length;
    batch->key_ends[k] = unit_end;
    uint32_t messages = next[k];
    next[k] = value_end;
    value_end += messages;
    batch->value_ends[k] = value_end;
  }
  const int32_t shift = static_cast<int32_t>(first);
  for (size_t p = 0; p < count; ++p) {
    batch->values[next[t->post_tokens[p]]++] = shift + static_cast<int32_t>(t->post_messages[p]);
  }
  batch->item_count = n;
  batch->unit_count = t->units.size();
  batch->value_count = count;
  std::vector<uint32_t>().swap(t->post_tokens);
  std::vector<uint32_t>().swap(t->post_messages);
}

trie* postings_trie(merged_postings* m, size_t threads) {
  trie* t = trie_new();
  trie_insert_batch_spread(t, &m->batch, static_cast<int>(std::min<size_t>(threads, INT32_MAX)));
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
