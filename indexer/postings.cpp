#include "indexer/postings.h"

#include <algorithm>
#include <cstring>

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
  if (length >= 4) {
    for (size_t i = 0; i + 4 < length; i += 4) {
      h = (h ^ load_units(key + i)) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    h ^= load_units(key + length - 4);
  }
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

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
  for (size_t i = 0; i + 4 < length; i += 4) {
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

int compare_keys(const token_table& t, uint32_t a, uint32_t b) {
  const token_entry& x = t.entries[a];
  const token_entry& y = t.entries[b];
  size_t n = std::min(x.length, y.length);
  const uint16_t* p = t.units.data() + x.key;
  const uint16_t* q = t.units.data() + y.key;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  }
  return x.length == y.length ? 0 : (x.length < y.length ? -1 : 1);
}

inline void post(token_table* t, uint32_t token, uint32_t message) {
  token_entry& e = t->entries[token];
  if (e.last_message == message + 1) return;
  e.last_message = message + 1;
  t->post_tokens.push_back(token);
  t->post_messages.push_back(message);
}

}  // namespace

uint32_t token_intern(token_table* t, const uint16_t* key, size_t length) {
  if (t->slots.empty()) rehash(t);
  return find_or_add(t, key, length, key_hash(key, length));
}

void token_post(token_table* t, const uint16_t* key, size_t length, uint32_t message) {
  post(t, token_intern(t, key, length), message);
}

void token_post_batch(token_table* t, token_batch* b) {
  size_t n = b->count;
  if (n == 0) return;
  if (t->slots.empty()) rehash(t);
  const uint16_t* key = b->units;
  size_t mask = t->slots.size() - 1;
  // One round of misses for all the tokens, each load started as soon as
  // its address is known: the slots of the first probes, then the entries
  // they name, then those entries' units.
  for (size_t i = 0; i < n; key += b->lengths[i++]) {
    b->hashes[i] = key_hash(key, b->lengths[i]);
    __builtin_prefetch(&t->slots[b->hashes[i] & mask]);
  }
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
  key = b->units;
  for (size_t i = 0; i < n; key += b->lengths[i++]) {
    post(t, find_or_add(t, key, b->lengths[i], b->hashes[i]), b->messages[i]);
  }
  b->count = 0;
  b->fill = 0;
}

void merge_postings(const std::vector<const token_table*>& tables, const std::vector<uint32_t>& first,
                    merged_postings* out) {
  std::vector<std::vector<uint32_t>> global(tables.size());
  std::vector<uint64_t> counts;
  for (size_t i = 0; i < tables.size(); ++i) {
    const token_table* t = tables[i];
    global[i].resize(t->entries.size());
    for (size_t k = 0; k < t->entries.size(); ++k) {
      const token_entry& e = t->entries[k];
      global[i][k] = token_intern(&out->keys, t->units.data() + e.key, e.length);
    }
    counts.resize(out->keys.entries.size(), 0);
    for (uint32_t token : t->post_tokens) ++counts[global[i][token]];
  }
  size_t n = out->keys.entries.size();
  out->value_starts.assign(n + 1, 0);
  for (size_t g = 0; g < n; ++g) out->value_starts[g + 1] = out->value_starts[g] + counts[g];
  out->values.resize(out->value_starts[n]);
  std::vector<uint64_t> next(out->value_starts.begin(), out->value_starts.end() - 1);
  for (size_t i = 0; i < tables.size(); ++i) {
    const token_table* t = tables[i];
    const std::vector<uint32_t>& map = global[i];
    for (size_t p = 0; p < t->post_tokens.size(); ++p) {
      out->values[next[map[t->post_tokens[p]]]++] = static_cast<int32_t>(first[i] + t->post_messages[p]);
    }
  }
}

trie* postings_trie(const merged_postings& m) {
  trie_batch batch{};
  size_t n = m.keys.entries.size();
  trie_batch_reserve(&batch, n, m.keys.units.size(), m.values.size());
  for (size_t g = 0; g < n; ++g) {
    const token_entry& e = m.keys.entries[g];
    uint16_t* key;
    int32_t* values;
    size_t count = static_cast<size_t>(m.value_starts[g + 1] - m.value_starts[g]);
    trie_batch_append(&batch, e.length, count, &key, &values);
    std::memcpy(key, m.keys.units.data() + e.key, e.length * sizeof(uint16_t));
    std::memcpy(values, m.values.data() + m.value_starts[g], count * sizeof(int32_t));
  }
  trie* t = trie_new();
  trie_insert_batch(t, &batch);
  trie_batch_free(&batch);
  return t;
}

bool overfull_key(const trie* t, const merged_postings& m, uint32_t* token, uint64_t* count) {
  bool found = false;
  for (size_t g = 0; g < m.keys.entries.size(); ++g) {
    uint64_t values = m.value_starts[g + 1] - m.value_starts[g];
    if (values < 0x10000) continue;
    const token_entry& e = m.keys.entries[g];
    trie_node_view view;
    if (!trie_view(t, m.keys.units.data() + e.key, e.length, &view)) continue;
    uint64_t cap = view.child_count >= 32 ? 0xFFFF : 0xFFFFFF;
    if (values <= cap) continue;
    uint32_t g32 = static_cast<uint32_t>(g);
    if (!found || values > *count || (values == *count && compare_keys(m.keys, g32, *token) < 0)) {
      *token = g32;
      *count = values;
      found = true;
    }
  }
  return found;
}
