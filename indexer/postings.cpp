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
    units += m.keys.units.size();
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
