// Bulk load: the items of a constructor call, inserted in key order.
#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>

#include "pravik/trie.h"
#include "pravik/trie_internal.h"

static size_t checked_sum(size_t a, size_t b) {
  if (b > SIZE_MAX - a) out_of_memory(__FILE__, __LINE__);
  return a + b;
}

// The batch lives only while the store is built.  The C library maps a
// block of more than 32 MiB on its own (smaller ones may come from the heap,
// whose freed holes stay resident), so a large part is given at least that
// much room: releasing it returns every page, and pages never written were
// never resident.
static const size_t large_part = size_t{1} << 20;
static const size_t mapped_part = (size_t{32} << 20) + 4096;

static size_t part_bytes(size_t bytes) { return bytes >= large_part ? std::max(bytes, mapped_part) : bytes; }

// Grows one of the batch's arrays to at least `needed` elements, doubling.
static void* grow_part(void* array, size_t* capacity, size_t needed, size_t size, const char* file, int line) {
  if (needed <= *capacity) return array;
  // Offsets into the parts are 32-bit.
  if (needed > UINT32_MAX) out_of_memory(file, line);
  size_t grown = std::max(needed, std::min<size_t>(2 * *capacity, UINT32_MAX));
  grown = std::min<size_t>(part_bytes(grown * size) / size, UINT32_MAX);
  *capacity = grown;
  // Never read before written, so not zero-filled.
  return grow_unzeroed(array, size, grown, file, line);
}

void trie_batch_reserve(trie_batch* b, size_t items, size_t units, size_t values) {
  if (items > b->item_capacity) {
    size_t capacity = b->item_capacity;
    b->key_ends = static_cast<uint32_t*>(grow_part(b->key_ends, &capacity, items, sizeof(uint32_t), __FILE__,
                                                   __LINE__));
    capacity = b->item_capacity;
    b->value_ends = static_cast<uint32_t*>(grow_part(b->value_ends, &capacity, items, sizeof(uint32_t),
                                                     __FILE__, __LINE__));
    b->item_capacity = capacity;
  }
  b->units = static_cast<uint16_t*>(grow_part(b->units, &b->unit_capacity, units, sizeof(uint16_t), __FILE__,
                                              __LINE__));
  b->values = static_cast<int32_t*>(grow_part(b->values, &b->value_capacity, values, sizeof(int32_t), __FILE__,
                                              __LINE__));
}

void trie_batch_append(trie_batch* b, size_t key_length, size_t value_count, uint16_t** key,
                       int32_t** values) {
  trie_batch_reserve(b, checked_sum(b->item_count, 1), checked_sum(b->unit_count, key_length),
                     checked_sum(b->value_count, value_count));
  *key = b->units + b->unit_count;
  *values = b->values + b->value_count;
  b->unit_count += key_length;
  b->value_count += value_count;
  b->key_ends[b->item_count] = static_cast<uint32_t>(b->unit_count);
  b->value_ends[b->item_count] = static_cast<uint32_t>(b->value_count);
  ++b->item_count;
}

static inline size_t start_of(const uint32_t* ends, size_t i) { return i ? ends[i - 1] : 0; }

// An item's first four units, big-endian and zero-padded.  Ordering by these
// alone (ties in the caller's order) brings nearly every key next to its
// neighbours without reading the keys again; the exact order does not matter,
// since the trie is the same for any order.
static uint64_t prefix_word(const uint16_t* key, size_t length) {
  uint64_t word = 0;
  for (size_t j = 0; j < 4; ++j) word = word << 16 | (j < length ? key[j] : 0);
  return word;
}

// The items in ascending order of their prefix words, ties in the caller's
// order: a least-significant-digit radix sort, passes whose digit is the same
// for every item skipped.  Digits are 16 bits for a large batch and 8 for a
// small one, whose histograms would otherwise cost more than its passes.
// The returned array has b->item_count entries; the caller releases it.
static uint32_t* batch_order(const trie_batch* b) {
  size_t count = b->item_count;
  const int bits = count >= 65536 ? 16 : 8;
  const int passes = 64 / bits;
  const uint32_t buckets = uint32_t{1} << bits;
  const uint64_t mask = buckets - 1;
  uint32_t* order = static_cast<uint32_t*>(grow_unzeroed(nullptr, 1, part_bytes(count * sizeof(uint32_t)),
                                                         __FILE__, __LINE__));
  // The prefixes and a second order array for the passes in between.
  size_t scratch_bytes = count * (2 * sizeof(uint64_t) + sizeof(uint32_t));
  uint8_t* scratch = static_cast<uint8_t*>(grow_unzeroed(nullptr, 1, part_bytes(scratch_bytes), __FILE__, __LINE__));
  uint64_t* prefixes = reinterpret_cast<uint64_t*>(scratch);
  uint32_t* histogram = static_cast<uint32_t*>(CHECKED_CALLOC(passes * buckets, sizeof(uint32_t)));
  uint64_t* from_prefix = prefixes;
  uint64_t* to_prefix = prefixes + count;
  uint32_t* from_item = order;
  uint32_t* to_item = reinterpret_cast<uint32_t*>(scratch + 2 * count * sizeof(uint64_t));
  for (size_t i = 0; i < count; ++i) {
    size_t start = start_of(b->key_ends, i);
    uint64_t word = prefix_word(b->units + start, b->key_ends[i] - start);
    from_prefix[i] = word;
    from_item[i] = static_cast<uint32_t>(i);
    for (int pass = 0; pass < passes; ++pass) ++histogram[pass * buckets + ((word >> (bits * pass)) & mask)];
  }
  for (int pass = 0; pass < passes; ++pass) {
    uint32_t* counts = histogram + pass * buckets;
    if (counts[(from_prefix[0] >> (bits * pass)) & mask] == count) continue;  // one digit for all
    uint32_t sum = 0;
    for (uint32_t digit = 0; digit < buckets; ++digit) {
      uint32_t n = counts[digit];
      counts[digit] = sum;
      sum += n;
    }
    for (size_t i = 0; i < count; ++i) {
      uint32_t at = counts[(from_prefix[i] >> (bits * pass)) & mask]++;
      to_prefix[at] = from_prefix[i];
      to_item[at] = from_item[i];
    }
    std::swap(from_prefix, to_prefix);
    std::swap(from_item, to_item);
  }
  if (from_item != order) memcpy(order, from_item, count * sizeof(uint32_t));
  CHECKED_FREE(histogram);
  CHECKED_FREE(scratch);
  return order;
}

// An item's place in the batch, gathered in insertion order.
struct batch_entry {
  uint32_t key_start;
  uint32_t key_length;
  uint32_t value_start;
  uint32_t value_count;
};

// The items' offsets in insertion order, in one pass of independent loads
// (so their cache misses overlap) instead of two misses inside each
// insertion.  The caller releases the array.
static batch_entry* gather_entries(const trie_batch* b, const uint32_t* order) {
  size_t count = b->item_count;
  batch_entry* entries = static_cast<batch_entry*>(grow_unzeroed(nullptr, 1, part_bytes(count * sizeof(batch_entry)),
                                                                 __FILE__, __LINE__));
  for (size_t i = 0; i < count; ++i) {
    size_t item = order[i];
    uint32_t key_start = static_cast<uint32_t>(start_of(b->key_ends, item));
    uint32_t value_start = static_cast<uint32_t>(start_of(b->value_ends, item));
    entries[i] = batch_entry{key_start, b->key_ends[item] - key_start, value_start, b->value_ends[item] - value_start};
  }
  return entries;
}

// How far ahead the insertion loop fetches the keys and values, which lie in
// the caller's order: each is a cache miss otherwise.
static const size_t data_lookahead = 8;

// The common prefix of a key with the one inserted before it.
static inline size_t shared_prefix(const uint16_t* key, size_t length, const uint16_t* previous,
                                   size_t previous_length) {
  size_t shared = 0;
  size_t limit = std::min(length, previous_length);
  while (shared < limit && key[shared] == previous[shared]) ++shared;
  return shared;
}

static void insert_serially(trie* t, const trie_batch* b, const batch_entry* entries) {
  size_t count = b->item_count;
  // Keys in order share long prefixes with the key before: each insertion
  // starts where the previous key's path and its own part.
  trie_path path{nullptr, nullptr, 0, 0};
  const uint16_t* previous = nullptr;
  size_t previous_length = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i + data_lookahead < count) {
      __builtin_prefetch(b->units + entries[i + data_lookahead].key_start);
      __builtin_prefetch(b->values + entries[i + data_lookahead].value_start);
    }
    const batch_entry& e = entries[i];
    const uint16_t* key = b->units + e.key_start;
    size_t shared = shared_prefix(key, e.key_length, previous, previous_length);
    trie_insert_along(t, &path, key, e.key_length, shared, b->values + e.value_start, e.value_count);
    previous = key;
    previous_length = e.key_length;
  }
  CHECKED_FREE(path.nodes);
  CHECKED_FREE(path.depths);
}

// ---------------------------------------------------------------------------
// The spread load.  Pass 1, on the caller's thread, inserts the keys and
// gives each key that is new and gets more than two values its block; pass
// 2 copies those values into their blocks on several threads, each a run of
// blocks taken one after another, so each faults in pages of its own.  Values
// that are not strictly ascending are not a set as they come: their node
// gives its block back and they go in as trie_insert puts them.

// A value block pass 1 took, to be filled from an item.
struct pending_copy {
  uint32_t entry;  // the item, in insertion order
  uint32_t block;  // 0 once its values are found not to be a set
};

struct pending_copies {
  pending_copy* copies;
  size_t count;
  size_t capacity;
  uint64_t values;  // in all
};

static void add_pending(pending_copies* p, uint32_t entry, uint32_t block, uint32_t values) {
  if (p->count == p->capacity) {
    size_t grown = p->capacity ? 2 * p->capacity : 1024;
    p->copies = static_cast<pending_copy*>(grow_unzeroed(p->copies, sizeof(pending_copy), grown, __FILE__, __LINE__));
    p->capacity = grown;
  }
  p->copies[p->count++] = pending_copy{entry, block};
  p->values += values;
}

// Copies the values into `to` if they are strictly ascending; false (and
// `to` partly written) if not.  A piece is checked, then copied while it is
// still in the cache.
static bool copy_set(int32_t* to, const int32_t* from, size_t count) {
  static const size_t piece = 2048;
  for (size_t at = 0; at < count; at += piece) {
    size_t n = std::min(piece, count - at);
    size_t before = at ? 1 : 0;  // the last value of the piece before
    if (!values_ascending(from + at - before, n + before)) return false;
    memcpy(to + at, from + at, n * sizeof(int32_t));
  }
  return true;
}

// Pass 2 over copies[from, to): writes only the blocks and the copies'
// marks, so that several of these run at once.  Whether any was no set.
static bool copy_pending(int32_t* words, const trie_batch* b, const batch_entry* entries, pending_copy* copies,
                         size_t from, size_t to) {
  bool redo = false;
  for (size_t j = from; j < to; ++j) {
    if (j + 1 < to) __builtin_prefetch(b->values + entries[copies[j + 1].entry].value_start);
    const batch_entry& e = entries[copies[j].entry];
    if (!copy_set(words + copies[j].block, b->values + e.value_start, e.value_count)) {
      copies[j].block = 0;
      redo = true;
    }
  }
  return redo;
}

// The items whose values were no set, put in as trie_insert puts them.
static void redo_pending(trie* t, const trie_batch* b, const batch_entry* entries, const pending_copies* p) {
  for (size_t j = 0; j < p->count; ++j) {
    if (p->copies[j].block) continue;
    const batch_entry& e = entries[p->copies[j].entry];
    trie_node_view view;
    trie_view(t, b->units + e.key_start, e.key_length, &view);
    trie_give_back_values(t, view.node);
    trie_merge_values(t, view.node, b->values + e.value_start, e.value_count);
  }
}

// Each thread copies at least this many values: fewer are not worth one.
static const uint64_t spread_share = uint64_t{1} << 16;
static const int spread_threads = 64;  // at most

// Pass 2 over every pending copy, on up to `threads` threads; then the
// pending list is empty.
static void settle_pending(trie* t, const trie_batch* b, const batch_entry* entries, pending_copies* p,
                           int threads) {
  if (p->count == 0) return;
  int32_t* words = reinterpret_cast<int32_t*>(t->words);
  uint64_t wanted = std::max<uint64_t>(1, p->values / spread_share);
  int used = static_cast<int>(std::min<uint64_t>(wanted, std::min(std::max(threads, 1), spread_threads)));
  // Cut where the values run past each thread's share, so that the threads
  // copy about as much each, give or take an item.
  size_t cuts[spread_threads + 1];
  for (int k = 0; k <= used; ++k) cuts[k] = p->count;
  cuts[0] = 0;
  uint64_t share = (p->values + used - 1) / used;
  uint64_t done = 0;
  int next = 1;
  for (size_t j = 0; j < p->count && next < used; ++j) {
    done += entries[p->copies[j].entry].value_count;
    while (next < used && done >= next * share) cuts[next++] = j + 1;
  }
  bool redo[spread_threads] = {};
  std::thread helpers[spread_threads];
  for (int k = 1; k < used; ++k) {
    helpers[k] = std::thread([words, b, entries, p, from = cuts[k], to = cuts[k + 1], out = &redo[k]] {
      *out = copy_pending(words, b, entries, p->copies, from, to);
    });
  }
  redo[0] = copy_pending(words, b, entries, p->copies, cuts[0], cuts[1]);
  bool any = redo[0];
  for (int k = 1; k < used; ++k) {
    helpers[k].join();
    any = any || redo[k];
  }
  if (any) redo_pending(t, b, entries, p);
  p->count = 0;
  p->values = 0;
}

static void insert_spread(trie* t, const trie_batch* b, const batch_entry* entries, int threads) {
  size_t count = b->item_count;
  pending_copies pending{nullptr, 0, 0, 0};
  trie_path path{nullptr, nullptr, 0, 0};
  const uint16_t* previous = nullptr;
  size_t previous_length = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i + data_lookahead < count) {
      const batch_entry& ahead = entries[i + data_lookahead];
      __builtin_prefetch(b->units + ahead.key_start);
      if (ahead.value_count <= 2) __builtin_prefetch(b->values + ahead.value_start);
    }
    const batch_entry& e = entries[i];
    const uint16_t* key = b->units + e.key_start;
    size_t shared = shared_prefix(key, e.key_length, previous, previous_length);
    uint32_t end = trie_insert_key_along(t, &path, key, e.key_length, shared);
    previous = key;
    previous_length = e.key_length;
    if (e.value_count == 0) continue;
    if (t->nodes[end].value_count == 0 && e.value_count > 2 && e.value_count <= INT32_MAX) {
      add_pending(&pending, static_cast<uint32_t>(i), trie_take_values(t, end, e.value_count), e.value_count);
      continue;
    }
    // Merging reads the node's values, which may be pending still.
    if (t->nodes[end].value_count > 0) settle_pending(t, b, entries, &pending, 1);
    trie_merge_values(t, end, b->values + e.value_start, e.value_count);
  }
  settle_pending(t, b, entries, &pending, threads);
  CHECKED_FREE(pending.copies);
  CHECKED_FREE(path.nodes);
  CHECKED_FREE(path.depths);
}

void trie_insert_batch_spread(trie* t, trie_batch* b, int threads) {
  size_t count = b->item_count;
  if (count == 0) return;
  // Every key adds at most two stored nodes and its units beyond the first
  // (sibling groups take some slack); value blocks at most twice the values.
  trie_reserve(t, t->slot_count + 3 * uint64_t{count}, t->unit_count + uint64_t{b->unit_count},
               t->word_count + 2 * uint64_t{b->value_count});
  uint32_t* order = batch_order(b);
  batch_entry* entries = gather_entries(b, order);
  CHECKED_FREE(order);
  // Values in the store's own blocks are the caller's own doing (no batch
  // function puts them there): they go in one at a time.
  if (threads > 1 && !values_in_words(t, b->values, b->value_count)) {
    insert_spread(t, b, entries, threads);
  } else {
    insert_serially(t, b, entries);
  }
  CHECKED_FREE(entries);
}

void trie_insert_batch(trie* t, trie_batch* b) { trie_insert_batch_spread(t, b, 1); }

void trie_batch_free(trie_batch* b) {
  CHECKED_FREE(b->key_ends);
  CHECKED_FREE(b->value_ends);
  CHECKED_FREE(b->units);
  CHECKED_FREE(b->values);
  *b = trie_batch{};
}
