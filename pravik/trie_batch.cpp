// Bulk load: the items of a constructor call, inserted in key order.
#include <algorithm>
#include <climits>
#include <cstring>

#include "pravik/trie.h"
#include "pravik/trie_internal.h"

// An item's first eight units, big-endian and zero-padded.  Sorting by these
// alone (ties in the caller's order) brings nearly every key next to its
// neighbours without reading the keys again; the exact order does not matter,
// since the trie is the same for any order.
struct batch_order {
  uint64_t high;  // units 0-3
  uint64_t low;   // units 4-7
  size_t item;
};

static uint64_t prefix_word(const uint16_t* key, size_t length, size_t from) {
  uint64_t word = 0;
  for (size_t j = from; j < from + 4; ++j) word = word << 16 | (j < length ? key[j] : 0);
  return word;
}

static size_t checked_sum(size_t a, size_t b) {
  if (b > SIZE_MAX - a) out_of_memory(__FILE__, __LINE__);
  return a + b;
}

static size_t checked_product(size_t count, size_t size) {
  if (size && count > SIZE_MAX / size) out_of_memory(__FILE__, __LINE__);
  return count * size;
}

// Block layout: the sort's order array, the items, the values, the units.
void trie_batch_reserve(trie_batch* b, size_t items, size_t units, size_t values) {
  if (items <= b->item_capacity && units <= b->unit_capacity && values <= b->value_capacity) return;
  size_t item_capacity = items > b->item_capacity ? std::max(items, 2 * b->item_capacity) : b->item_capacity;
  size_t unit_capacity = units > b->unit_capacity ? std::max(units, 2 * b->unit_capacity) : b->unit_capacity;
  size_t value_capacity = values > b->value_capacity ? std::max(values, 2 * b->value_capacity) : b->value_capacity;
  size_t items_at = checked_product(item_capacity, sizeof(batch_order));
  size_t values_at = checked_sum(items_at, checked_product(item_capacity, sizeof(trie_batch_item)));
  size_t units_at = checked_sum(values_at, checked_product(value_capacity, sizeof(int32_t)));
  size_t size = checked_sum(units_at, checked_product(unit_capacity, sizeof(uint16_t)));
  // Never read before written, so not zero-filled: untouched pages stay unmapped.
  uint8_t* block = static_cast<uint8_t*>(grow_unzeroed(nullptr, 1, std::max<size_t>(size, 1), __FILE__, __LINE__));
  trie_batch grown = *b;
  grown.block = block;
  grown.items = reinterpret_cast<trie_batch_item*>(block + items_at);
  grown.values = reinterpret_cast<int32_t*>(block + values_at);
  grown.units = reinterpret_cast<uint16_t*>(block + units_at);
  grown.item_capacity = item_capacity;
  grown.value_capacity = value_capacity;
  grown.unit_capacity = unit_capacity;
  if (b->item_count) memcpy(grown.items, b->items, b->item_count * sizeof(trie_batch_item));
  if (b->value_count) memcpy(grown.values, b->values, b->value_count * sizeof(int32_t));
  if (b->unit_count) memcpy(grown.units, b->units, b->unit_count * sizeof(uint16_t));
  CHECKED_FREE(b->block);
  *b = grown;
}

void trie_batch_append(trie_batch* b, size_t key_length, size_t value_count, uint16_t** key,
                       int32_t** values) {
  trie_batch_reserve(b, checked_sum(b->item_count, 1), checked_sum(b->unit_count, key_length),
                     checked_sum(b->value_count, value_count));
  b->items[b->item_count++] = trie_batch_item{b->unit_count, key_length, b->value_count, value_count};
  *key = b->units + b->unit_count;
  *values = b->values + b->value_count;
  b->unit_count += key_length;
  b->value_count += value_count;
}

// How far ahead the insertion loop fetches the items, then their keys and
// values, which lie in the caller's order: each is a cache miss otherwise.
static const size_t item_lookahead = 16;
static const size_t data_lookahead = 8;

void trie_insert_batch(trie* t, trie_batch* b) {
  size_t count = b->item_count;
  if (count == 0) return;
  batch_order* order = reinterpret_cast<batch_order*>(b->block);
  for (size_t i = 0; i < count; ++i) {
    const trie_batch_item& item = b->items[i];
    const uint16_t* key = b->units + item.key_start;
    order[i] = batch_order{prefix_word(key, item.key_length, 0), prefix_word(key, item.key_length, 4), i};
  }
  std::sort(order, order + count, [](const batch_order& x, const batch_order& y) {
    if (x.high != y.high) return x.high < y.high;
    if (x.low != y.low) return x.low < y.low;
    return x.item < y.item;
  });
  for (size_t i = 0; i < count; ++i) {
    if (i + item_lookahead < count) __builtin_prefetch(&b->items[order[i + item_lookahead].item]);
    if (i + data_lookahead < count) {
      const trie_batch_item& ahead = b->items[order[i + data_lookahead].item];
      __builtin_prefetch(b->units + ahead.key_start);
      __builtin_prefetch(b->values + ahead.value_start);
    }
    const trie_batch_item& item = b->items[order[i].item];
    trie_insert(t, b->units + item.key_start, item.key_length, b->values + item.value_start, item.value_count);
  }
}

void trie_batch_free(trie_batch* b) {
  CHECKED_FREE(b->block);
  *b = trie_batch{};
}

