// Bulk load: the items of a constructor call, inserted in key order.
#include <algorithm>
#include <climits>
#include <cstring>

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

void trie_insert_batch(trie* t, trie_batch* b) {
  size_t count = b->item_count;
  if (count == 0) return;
  // Every key adds at most two stored nodes and its units beyond the first
  // (sibling groups take some slack); value blocks at most twice the values.
  trie_reserve(t, t->slot_count + 3 * uint64_t{count}, t->unit_count + uint64_t{b->unit_count},
               t->word_count + 2 * uint64_t{b->value_count});
  uint32_t* order = batch_order(b);
  batch_entry* entries = gather_entries(b, order);
  CHECKED_FREE(order);
  for (size_t i = 0; i < count; ++i) {
    if (i + data_lookahead < count) {
      __builtin_prefetch(b->units + entries[i + data_lookahead].key_start);
      __builtin_prefetch(b->values + entries[i + data_lookahead].value_start);
    }
    const batch_entry& e = entries[i];
    trie_insert(t, b->units + e.key_start, e.key_length, b->values + e.value_start, e.value_count);
  }
  CHECKED_FREE(entries);
}

void trie_batch_free(trie_batch* b) {
  CHECKED_FREE(b->key_ends);
  CHECKED_FREE(b->value_ends);
  CHECKED_FREE(b->units);
  CHECKED_FREE(b->values);
  *b = trie_batch{};
}
