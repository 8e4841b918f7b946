#include "indexer/postings.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "pravik/trie.h"

namespace {

inline uint64_t load_units(const uint16_t* at) {
  uint64_t w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

// Keys are read sixteen units at a time, the units past a key's end masked
// off, so that neither the hash nor the compare takes a branch on a
// token's length, which no predictor learns: a batch and a table keep
// KEY_PAD readable units past their last key.
constexpr size_t CHUNK = 16;
static_assert(KEY_PAD >= CHUNK, "a chunk is read whole");

struct chunk_mask {
  uint64_t words[4];
};

// The words of a chunk that hold its first n units, for n in 0..16.
constexpr std::array<chunk_mask, CHUNK + 1> make_chunk_masks() {
  std::array<chunk_mask, CHUNK + 1> masks{};
  for (size_t n = 0; n <= CHUNK; ++n) {
    for (size_t w = 0; w < 4; ++w) {
      size_t units = n > 4 * w ? n - 4 * w : 0;
      if (units > 4) units = 4;
      masks[n].words[w] = units == 4 ? ~uint64_t{0} : (uint64_t{1} << (16 * units)) - 1;
    }
  }
  return masks;
}

constexpr std::array<chunk_mask, CHUNK + 1> chunk_masks = make_chunk_masks();

// The 128-bit product folded to 64 bits: one multiply mixes two words.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) {
#ifdef __SIZEOF_INT128__
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
#else
  // Weaker without the high half; the hash only spreads the keys.
  uint64_t r = (a ^ (b >> 32)) * (b | 1);
  return r ^ (r >> 31);
#endif
}

// Most keys are one chunk: two multiplies for it and one to finish.
inline uint32_t key_hash(const uint16_t* key, size_t length) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
  size_t at = 0;
  for (; length - at > CHUNK; at += CHUNK) {
    h = fold_multiply(load_units(key + at) ^ h ^ 0xA0761D6478BD642Full, load_units(key + at + 4) ^ 0xE7037ED1A0B428DBull) ^
        fold_multiply(load_units(key + at + 8) ^ 0x8EBC6AF09C88C6E3ull, load_units(key + at + 12) ^ 0x589965CC75374CC3ull);
  }
  const chunk_mask& m = chunk_masks[length - at];
  h = fold_multiply((load_units(key + at) & m.words[0]) ^ h ^ 0xA0761D6478BD642Full,
                    (load_units(key + at + 4) & m.words[1]) ^ 0xE7037ED1A0B428DBull) ^
      fold_multiply((load_units(key + at + 8) & m.words[2]) ^ 0x8EBC6AF09C88C6E3ull,
                    (load_units(key + at + 12) & m.words[3]) ^ 0x589965CC75374CC3ull);
  h = fold_multiply(h ^ 0x1D8E4E27C47D124Full, 0x9E3779B97F4A7C15ull ^ length);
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

// Whether two keys of one length hold the same units, a chunk at a time.
inline bool same_units(const uint16_t* a, const uint16_t* b, size_t length) {
  size_t at = 0;
  for (; length - at > CHUNK; at += CHUNK) {
    if (std::memcmp(a + at, b + at, CHUNK * sizeof(uint16_t)) != 0) return false;
  }
  const chunk_mask& m = chunk_masks[length - at];
  uint64_t differ = ((load_units(a + at) ^ load_units(b + at)) & m.words[0]) |
                    ((load_units(a + at + 4) ^ load_units(b + at + 4)) & m.words[1]) |
                    ((load_units(a + at + 8) ^ load_units(b + at + 8)) & m.words[2]) |
                    ((load_units(a + at + 12) ^ load_units(b + at + 12)) & m.words[3]);
  return differ == 0;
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
  uint32_t at = static_cast<uint32_t>(key_units(*t));
  t->units.resize(at + length + KEY_PAD);  // the pad's units are zeros
  std::memcpy(t->units.data() + at, key, length * sizeof(uint16_t));
  t->entries.push_back(token_entry{at, static_cast<uint32_t>(length), hash, 0, 0});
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

// One merge thread's share: the tokens of its bucket over every worker, and
// where its items, units and values go in the batch.
struct merge_bucket {
  token_table keys;            // numbered in the order the workers' tables come
  std::vector<uint64_t> next;  // messages of each key; then where its next ones go
  size_t first_item;
  size_t first_unit;
  size_t first_value;
  size_t value_count;
};

void intern_bucket(const std::vector<worker_tokens*>& workers, size_t b, merge_bucket* m) {
  size_t values = 0;
  if (m->keys.slots.empty()) rehash(&m->keys);
  for (worker_tokens* w : workers) {
    const token_table& t = w->table;
    const uint32_t* tokens = w->tokens.data();
    const uint32_t begin = w->bucket_starts[b], end = w->bucket_starts[b + 1];
    for (uint32_t j = begin; j < end; ++j) {
      // The tables were filled on other cores: ask for a token's entry well
      // ahead, and for its units once the entry is likely in.
      if (j + 16 < end) __builtin_prefetch(&t.entries[tokens[j + 16]]);
      if (j + 8 < end) __builtin_prefetch(t.units.data() + t.entries[tokens[j + 8]].key);
      uint32_t k = tokens[j];
      const token_entry& e = t.entries[k];
      // The table keeps each token's hash: the same function, so it is the
      // key's hash here too.
      uint32_t key = find_or_add(&m->keys, t.units.data() + e.key, e.length, e.hash);
      if (key == m->next.size()) m->next.push_back(0);
      m->next[key] += w->counts[k];
      values += w->counts[k];
      w->keys[k] = key;
    }
  }
  m->value_count = values;
}

void fill_bucket(const std::vector<worker_tokens*>& workers, const std::vector<const grouped_postings*>& parts,
                 const std::vector<size_t>& owners, const std::vector<uint32_t>& first, size_t b, merge_bucket* m,
                 trie_batch* batch) {
  const token_table& keys = m->keys;
  // find_or_add appends each new key's units: they are already in item order.
  if (!keys.units.empty()) {
    std::memcpy(batch->units + m->first_unit, keys.units.data(), key_units(keys) * sizeof(uint16_t));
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
  for (size_t i = 0; i < parts.size(); ++i) {
    const grouped_postings* g = parts[i];
    const uint32_t* key_of = workers[owners[i]]->keys.data();
    const int32_t shift = static_cast<int32_t>(first[i]);
    for (uint32_t j = g->bucket_starts[b]; j < g->bucket_starts[b + 1]; ++j) {
      uint64_t& at = m->next[key_of[g->tokens[j]]];
      const uint32_t* from = g->messages.get() + g->starts[j];
      uint32_t count = g->starts[j + 1] - g->starts[j];
      int32_t* to = batch->values + at;
      for (uint32_t x = 0; x < count; ++x) to[x] = shift + static_cast<int32_t>(from[x]);
      at += count;
    }
  }
}

// A message's postings end not yet written: it had no tokens so far.
constexpr uint32_t NO_END = UINT32_MAX;

// f(post, message) for each of an ended part's postings, message by message.
template <typename F>
inline void each_posting(const part_postings& p, F f) {
  const uint32_t* posts = p.posts.data();
  uint32_t from = 0;
  for (size_t m = 0; m < p.message_ends.size(); ++m) {
    const uint32_t to = p.message_ends[m];
    for (uint32_t i = from; i < to; ++i) f(posts[i], static_cast<uint32_t>(m));
    from = to;
  }
}

// Table numbers stay below 2^32 with a part of up to 2^31 messages on top.
constexpr uint32_t RENUMBER_PAST = uint32_t{1} << 30;

}  // namespace

uint32_t token_key_hash(const uint16_t* key, size_t length) { return key_hash(key, length); }
bool same_token_keys(const uint16_t* a, const uint16_t* b, size_t length) { return same_units(a, b, length); }

void token_part_begin(token_table* t, part_postings* p) {
  if (t->numbered > RENUMBER_PAST) {
    for (token_entry& e : t->entries) e.last_message = 0;
    t->numbered = 0;
  }
  p->base = t->numbered;
  p->tokens.clear();
  p->posts.clear();
  p->message_ends.clear();
}

void token_post_batch(token_table* t, part_postings* p, token_batch* b) {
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
  // message's first, and a token's part number given only at its first in
  // the part: neither follows a pattern a branch could learn.  A message's
  // end is written at each of its postings; the last write stands.
  uint32_t last = b->messages[n - 1];
  if (p->message_ends.size() <= last) p->message_ends.resize(size_t{last} + 1, NO_END);
  size_t posted = p->posts.size();
  p->posts.resize(posted + n);
  size_t known = p->tokens.size();
  p->tokens.resize(known + n);
  uint32_t* posts = p->posts.data();
  uint32_t* part_tokens = p->tokens.data();
  uint32_t* ends = p->message_ends.data();
  const uint32_t base = p->base;
  key = b->units;
  for (size_t i = 0; i < n; key += b->lengths[i++]) {
    uint32_t token = find_or_add(t, key, b->lengths[i], b->hashes[i]);
    uint32_t message = b->messages[i];
    uint32_t number = base + message + 1;
    token_entry& e = t->entries[token];
    bool in_part = e.last_message > base;
    part_tokens[known] = token;
    uint32_t part_token = in_part ? e.part_token : static_cast<uint32_t>(known);
    known += !in_part;
    e.part_token = part_token;
    posts[posted] = part_token;
    posted += e.last_message != number;
    e.last_message = number;
    ends[message] = static_cast<uint32_t>(posted);
  }
  p->posts.resize(posted);
  p->tokens.resize(known);
  b->count = 0;
  b->fill = 0;
}

void token_part_end(token_table* t, part_postings* p, uint32_t messages) {
  p->message_ends.resize(messages, NO_END);
  uint32_t end = 0;
  for (uint32_t& at : p->message_ends) {
    if (at == NO_END) at = end;
    end = at;
  }
  t->numbered += messages;
}

void group_postings(worker_tokens* w, part_postings* p, size_t buckets, grouped_postings* out) {
  const token_table& t = w->table;
  size_t n = p->tokens.size();
  if (buckets < 1) buckets = 1;
  // Where each of the part's tokens goes, bucket by bucket.
  std::vector<uint32_t> place(n);
  out->bucket_starts.assign(buckets + 1, 0);
  for (size_t k = 0; k < n; ++k) {
    place[k] = static_cast<uint32_t>(bucket_of(t.entries[p->tokens[k]].hash, buckets));
    ++out->bucket_starts[place[k] + 1];
  }
  for (size_t b = 0; b < buckets; ++b) out->bucket_starts[b + 1] += out->bucket_starts[b];
  std::vector<uint32_t> next(out->bucket_starts.begin(), out->bucket_starts.end() - 1);
  out->tokens.resize(n);
  for (size_t k = 0; k < n; ++k) {
    uint32_t j = next[place[k]]++;
    place[k] = j;
    out->tokens[j] = p->tokens[k];
  }
  // Each token's messages, in that order.
  out->starts.assign(n + 1, 0);
  for (uint32_t& post : p->posts) {
    post = place[post];
    ++out->starts[post + 1];
  }
  for (size_t j = 0; j < n; ++j) out->starts[j + 1] += out->starts[j];
  out->messages.reset(new uint32_t[p->posts.size()]);
  next.assign(out->starts.begin(), out->starts.end() - 1);
  each_posting(*p, [&](uint32_t post, uint32_t message) { out->messages[next[post]++] = message; });
  if (w->counts.size() < t.entries.size()) w->counts.resize(t.entries.size(), 0);
  for (size_t j = 0; j < n; ++j) w->counts[out->tokens[j]] += out->starts[j + 1] - out->starts[j];
  p->tokens.clear();
  p->posts.clear();
  p->message_ends.clear();
}

void group_tokens(worker_tokens* w, size_t buckets) {
  const std::vector<token_entry>& entries = w->table.entries;
  size_t n = entries.size();
  if (buckets < 1) buckets = 1;
  w->bucket_starts.assign(buckets + 1, 0);
  for (const token_entry& e : entries) ++w->bucket_starts[bucket_of(e.hash, buckets) + 1];
  for (size_t b = 0; b < buckets; ++b) w->bucket_starts[b + 1] += w->bucket_starts[b];
  w->tokens.resize(n);
  std::vector<uint32_t> next(w->bucket_starts.begin(), w->bucket_starts.end() - 1);
  for (size_t k = 0; k < n; ++k) w->tokens[next[bucket_of(entries[k].hash, buckets)]++] = static_cast<uint32_t>(k);
  w->counts.resize(n, 0);
  w->keys.assign(n, 0);
}

void merge_postings(const std::vector<worker_tokens*>& workers, const std::vector<const grouped_postings*>& parts,
                    const std::vector<size_t>& owners, const std::vector<uint32_t>& first, merged_postings* out) {
  size_t buckets = parts.empty() ? 0 : parts[0]->bucket_starts.size() - 1;
  std::vector<merge_bucket> shares(buckets);
  auto each_bucket = [&](auto step) {
    std::vector<std::thread> threads;
    for (size_t b = 1; b < buckets; ++b) threads.emplace_back(step, b);
    if (buckets) step(0);
    for (std::thread& thread : threads) thread.join();
  };
  each_bucket([&](size_t b) { intern_bucket(workers, b, &shares[b]); });
  size_t items = 0, units = 0, values = 0;
  for (merge_bucket& m : shares) {
    m.first_item = items;
    m.first_unit = units;
    m.first_value = values;
    items += m.keys.entries.size();
    units += key_units(m.keys);
    values += m.value_count;
  }
  trie_batch* batch = &out->batch;
  trie_batch_reserve(batch, items, units, values);
  each_bucket([&](size_t b) { fill_bucket(workers, parts, owners, first, b, &shares[b], batch); });
  batch->item_count = items;
  batch->unit_count = units;
  batch->value_count = values;
}

void table_postings(const token_table* t, part_postings* p, uint32_t first, merged_postings* out) {
  size_t n = p->tokens.size();
  size_t count = p->posts.size();
  size_t units = 0;
  for (uint32_t token : p->tokens) units += t->entries[token].length;
  trie_batch* batch = &out->batch;
  trie_batch_reserve(batch, n, units, count);
  // Each token's messages go where the merge of one part would put them:
  // the tokens in the part's order, their messages ascending.
  std::vector<uint32_t> next(n, 0);
  for (uint32_t post : p->posts) ++next[post];
  uint32_t unit_end = 0, value_end = 0;
  for (size_t k = 0; k < n; ++k) {
    const token_entry& e = t->entries[p->tokens[k]];
    std::memcpy(batch->units + unit_end, t->units.data() + e.key, e.length * sizeof(uint16_t));
    unit_end += e.length;
    batch->key_ends[k] = unit_end;
    uint32_t messages = next[k];
    next[k] = value_end;
    value_end += messages;
    batch->value_ends[k] = value_end;
  }
  const int32_t shift = static_cast<int32_t>(first);
  each_posting(*p, [&](uint32_t post, uint32_t message) {
    batch->values[next[post]++] = shift + static_cast<int32_t>(message);
  });
  batch->item_count = n;
  batch->unit_count = units;
  batch->value_count = count;
  *p = part_postings();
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
