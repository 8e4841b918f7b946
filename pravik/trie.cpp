#include "pravik/trie.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Checked allocation

// The C library's functions until a host installs its own.  A zero size
// still gets a block, as the interpreter's allocator gives one.
static void* system_allocate(size_t size) { return malloc(size ? size : 1); }
static void* system_reallocate(void* block, size_t size) { return realloc(block, size ? size : 1); }
static void system_release(void* block) { free(block); }

static const trie_allocator system_allocator = {system_allocate, system_reallocate, system_release};
// Every interpreter of a process installs the same functions, possibly at
// once, hence the atomic; a relaxed load costs nothing next to the call.
static std::atomic<const trie_allocator*> allocator{&system_allocator};

void trie_set_allocator(const trie_allocator* a) {
  allocator.store(a ? a : &system_allocator, std::memory_order_relaxed);
}

static const trie_allocator* current_allocator() { return allocator.load(std::memory_order_relaxed); }

[[noreturn]] static void out_of_memory(const char* file, int line) {
  fprintf(stderr, "%s, line %d: out of memory\n", file, line);
  exit(-1);
}

void* checked_calloc(size_t count, size_t size, const char* file, int line) {
  if (count == 0 || size == 0) return nullptr;
  if (count > SIZE_MAX / size) out_of_memory(file, line);
  void* block = current_allocator()->allocate(count * size);
  if (!block) out_of_memory(file, line);
  memset(block, 0, count * size);
  return block;
}

void* checked_grow(void* array, size_t size, ptrdiff_t old_count, ptrdiff_t added,
                   const char* file, int line) {
  if (old_count < 0 || (added > 0 && added > PTRDIFF_MAX - old_count) || old_count + added < 0) {
    out_of_memory(file, line);
  }
  size_t new_count = static_cast<size_t>(old_count + added);
  if (!array || old_count == 0) {
    checked_free(array, file, line);
    return checked_calloc(new_count, size, file, line);
  }
  if (new_count == 0 || size == 0) {
    checked_free(array, file, line);
    return nullptr;
  }
  if (new_count > SIZE_MAX / size) out_of_memory(file, line);
  // Resizing in place (or by remapping pages) spares copying the kept part;
  // only the added tail needs zeros.
  void* block = current_allocator()->reallocate(array, new_count * size);
  if (!block) out_of_memory(file, line);
  if (added > 0) memset(static_cast<uint8_t*>(block) + old_count * size, 0, added * size);
  return block;
}

void checked_free(void* array, const char*, int) {
  if (array) current_allocator()->release(array);
}

// Like checked_grow without zero-filling the added tail: realloc of a large
// block remaps its pages, so slots nobody writes never become resident.
static void* grow_unzeroed(void* array, size_t size, size_t new_count, const char* file, int line) {
  if (new_count > SIZE_MAX / size) out_of_memory(file, line);
  void* block = current_allocator()->reallocate(array, new_count * size);
  if (!block) out_of_memory(file, line);
  return block;
}

// ---------------------------------------------------------------------------
// Store

template <typename T>
static inline int32_t search_sorted(const T* elements, int32_t count, int64_t key) {
  int32_t lo = 0;
  int32_t hi = count - 1;
  while (lo <= hi) {
    int32_t mid = static_cast<int32_t>((static_cast<uint32_t>(lo) + static_cast<uint32_t>(hi)) / 2);
    int64_t element = elements[mid];
    if (element < key) {
      lo = mid + 1;
    } else if (element > key) {
      hi = mid - 1;
    } else {
      return mid;
    }
  }
  return ~lo;
}

int32_t trie_search(const void* array, int32_t count, int element_size, int64_t key) {
  if (!array) return -1;
  switch (element_size) {
    case 1:
      return search_sorted(static_cast<const uint8_t*>(array), count, key);
    case 2:
      return search_sorted(static_cast<const uint16_t*>(array), count, key);
    default:
      return search_sorted(static_cast<const int32_t*>(array), count, key);
  }
}

static const int32_t initial_node_capacity = 256;

// ---------------------------------------------------------------------------
// Arena for small arrays (see trie_arena in trie.h)

// Small stores stay small; big ones cut few chunks.
static const size_t first_chunk_size = 4096;
static const size_t max_chunk_size = 256 * 1024;

static int size_class(int32_t capacity) {
  int k = 0;
  while ((1 << (k + 1)) - 1 < capacity) ++k;
  return k;
}

static void* arena_take(trie_arena* a, arena_pool* pool, size_t element_size, int32_t capacity) {
  if (capacity > arena_max_capacity) return CHECKED_CALLOC(capacity, element_size);
  arena_stack* stack = &pool->free_blocks[size_class(capacity)];
  if (stack->count > 0) return stack->blocks[--stack->count];
  size_t bytes = static_cast<size_t>(capacity) * element_size;
  if (pool->chunk_size - pool->chunk_used < bytes) {
    size_t size = pool->chunk_size ? std::min(2 * pool->chunk_size, max_chunk_size) : first_chunk_size;
    if (a->chunk_count == a->chunk_capacity) {
      int32_t added = a->chunk_capacity ? a->chunk_capacity : 16;
      a->chunks = static_cast<uint8_t**>(CHECKED_GROW(a->chunks, sizeof(uint8_t*), a->chunk_capacity, added));
      a->chunk_capacity += added;
    }
    pool->chunk = static_cast<uint8_t*>(CHECKED_CALLOC(size, 1));
    pool->chunk_used = 0;
    pool->chunk_size = size;
    a->chunks[a->chunk_count++] = pool->chunk;
  }
  void* block = pool->chunk + pool->chunk_used;
  pool->chunk_used += bytes;
  return block;
}

static void arena_give(arena_pool* pool, void* block, int32_t capacity) {
  if (!block) return;
  if (capacity > arena_max_capacity) {
    CHECKED_FREE(block);
    return;
  }
  arena_stack* stack = &pool->free_blocks[size_class(capacity)];
  if (stack->count == stack->capacity) {
    int32_t added = stack->capacity ? stack->capacity : 16;
    stack->blocks = static_cast<void**>(CHECKED_GROW(stack->blocks, sizeof(void*), stack->capacity, added));
    stack->capacity += added;
  }
  stack->blocks[stack->count++] = block;
}

// A block of new_capacity holding the first `count` elements of block.
static void* arena_regrow(trie_arena* a, arena_pool* pool, void* block, size_t element_size, int32_t count,
                          int32_t old_capacity, int32_t new_capacity) {
  if (old_capacity > arena_max_capacity) {
    return CHECKED_GROW(block, element_size, old_capacity, new_capacity - old_capacity);
  }
  void* grown = arena_take(a, pool, element_size, new_capacity);
  if (count > 0) memcpy(grown, block, static_cast<size_t>(count) * element_size);
  arena_give(pool, block, old_capacity);
  return grown;
}

static void arena_free(trie_arena* a) {
  for (int32_t i = 0; i < a->chunk_count; ++i) CHECKED_FREE(a->chunks[i]);
  CHECKED_FREE(a->chunks);
  for (arena_pool* pool : {&a->words, &a->units}) {
    for (arena_stack& stack : pool->free_blocks) CHECKED_FREE(stack.blocks);
  }
}

trie* trie_new() {
  trie* t = static_cast<trie*>(CHECKED_CALLOC(1, sizeof(trie)));
  t->nodes = static_cast<trie_node*>(CHECKED_CALLOC(initial_node_capacity, sizeof(trie_node)));
  t->node_capacity = initial_node_capacity;
  t->node_count = 1;
  return t;
}

static void grow_children(trie* t, trie_node* node) {
  int32_t capacity = 2 * node->child_capacity + 1;
  trie_arena* a = &t->arena;
  node->child_nodes = static_cast<int32_t*>(arena_regrow(a, &a->words, node->child_nodes, sizeof(int32_t),
                                                         node->child_count, node->child_capacity, capacity));
  node->child_chars = static_cast<uint16_t*>(arena_regrow(a, &a->units, node->child_chars, sizeof(uint16_t),
                                                          node->child_count, node->child_capacity, capacity));
  node->child_capacity = capacity;
}

// Appends a node reached from `parent` by label c at child position p; returns its index.
static int32_t add_child(trie* t, int32_t parent, int32_t p, uint16_t c) {
  trie_node* node = &t->nodes[parent];
  if (node->child_count == node->child_capacity) grow_children(t, node);
  if (t->node_count == t->node_capacity) {
    // Node indexes are 32-bit: a store that cannot double any more is exhausted.
    if (t->node_capacity > INT32_MAX / 2) out_of_memory(__FILE__, __LINE__);
    // The new half is not zeroed here: each slot is zeroed as it is appended
    // below, and slots at or past node_count are never read.  A store of 4.8M
    // nodes in 8.4M slots then keeps only the used ones resident.
    size_t doubled = 2 * static_cast<size_t>(t->node_capacity);
    t->nodes = static_cast<trie_node*>(grow_unzeroed(t->nodes, sizeof(trie_node), doubled, __FILE__, __LINE__));
    t->node_capacity *= 2;
    node = &t->nodes[parent];
  }
  int32_t tail = node->child_count - p;
  memmove(node->child_chars + p + 1, node->child_chars + p, tail * sizeof(uint16_t));
  memmove(node->child_nodes + p + 1, node->child_nodes + p, tail * sizeof(int32_t));
  int32_t index = t->node_count++;
  memset(&t->nodes[index], 0, sizeof(trie_node));
  node->child_chars[p] = c;
  node->child_nodes[p] = index;
  node->child_count++;
  return index;
}

// Merges values into node's set.  Sorting the new values first makes a big
// tuple cost a sort and one merge instead of one shifted insertion each; the
// resulting set is the same.
static void merge_values(trie* t, trie_node* node, const int32_t* values, size_t count) {
  int32_t local[16];
  int32_t* fresh = count <= 16 ? local : static_cast<int32_t*>(CHECKED_CALLOC(count, sizeof(int32_t)));
  memcpy(fresh, values, count * sizeof(int32_t));
  std::sort(fresh, fresh + count);
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (kept > 0 && fresh[kept - 1] == fresh[i]) continue;
    if (trie_search(node->values, node->value_count, 4, fresh[i]) >= 0) continue;
    fresh[kept++] = fresh[i];
  }
  if (kept > 0) {
    int64_t needed = static_cast<int64_t>(node->value_count) + static_cast<int64_t>(kept);
    if (needed > INT32_MAX) out_of_memory(__FILE__, __LINE__);
    int64_t capacity = node->value_capacity;
    while (capacity < needed) capacity = 2 * capacity + 1;  // stops at 2^31 - 1 at the latest
    if (capacity > node->value_capacity) {
      trie_arena* a = &t->arena;
      void* grown = arena_regrow(a, &a->words, node->values, sizeof(int32_t), node->value_count,
                                 node->value_capacity, static_cast<int32_t>(capacity));
      node->values = static_cast<int32_t*>(grown);
      node->value_capacity = static_cast<int32_t>(capacity);
    }
    int64_t from = node->value_count - 1;
    int64_t add = static_cast<int64_t>(kept) - 1;
    int64_t to = needed - 1;
    while (add >= 0) {
      if (from >= 0 && node->values[from] > fresh[add]) {
        node->values[to--] = node->values[from--];
      } else {
        node->values[to--] = fresh[add--];
      }
    }
    node->value_count = static_cast<int32_t>(needed);
  }
  if (fresh != local) CHECKED_FREE(fresh);
}

void trie_insert(trie* t, const uint16_t* key, size_t key_length, const int32_t* values,
                 size_t value_count) {
  t->packed_valid = 0;
  int32_t current = 0;
  for (size_t i = 0; i < key_length; ++i) {
    const trie_node* node = &t->nodes[current];
    int32_t found = trie_search(node->child_chars, node->child_count, 2, key[i]);
    current = found >= 0 ? node->child_nodes[found] : add_child(t, current, ~found, key[i]);
  }
  trie_node* end = &t->nodes[current];
  if (value_count > 0) merge_values(t, end, values, value_count);
  end->terminal = 1;
}

// The edge labelled c, or a negative number.  Most nodes have one to four
// children, where a scan of the labels costs less than halving the range.
static inline int32_t child_position(const trie_node* node, uint16_t c) {
  if (node->child_count <= 4) {
    for (int32_t i = 0; i < node->child_count; ++i) {
      if (node->child_chars[i] == c) return i;
    }
    return -1;
  }
  return trie_search(node->child_chars, node->child_count, 2, c);
}

template <typename Unit>
static const int32_t* find_units(const trie* t, const Unit* key, size_t key_length, int32_t* value_count,
                                 bool* wide) {
  int32_t current = 0;
  for (size_t i = 0; i < key_length; ++i) {
    const trie_node* node = &t->nodes[current];
    if (sizeof(Unit) > 2 && key[i] > 0xFFFF) {
      *wide = true;
      return nullptr;
    }
    int32_t found = child_position(node, static_cast<uint16_t>(key[i]));
    if (found < 0) {
      for (size_t j = i + 1; sizeof(Unit) > 2 && j < key_length; ++j) {
        if (key[j] > 0xFFFF) *wide = true;
      }
      return nullptr;
    }
    current = node->child_nodes[found];
  }
  const trie_node* end = &t->nodes[current];
  *value_count = end->value_count;
  return end->values;
}

const int32_t* trie_find(const trie* t, const uint16_t* key, size_t key_length, int32_t* value_count) {
  bool wide = false;
  return find_units(t, key, key_length, value_count, &wide);
}

const int32_t* trie_find_wide(const trie* t, const uint32_t* key, size_t key_length, int32_t* value_count,
                              bool* wide) {
  *wide = false;
  return find_units(t, key, key_length, value_count, wide);
}

const int32_t* trie_find_narrow(const trie* t, const uint8_t* key, size_t key_length, int32_t* value_count) {
  bool wide = false;
  return find_units(t, key, key_length, value_count, &wide);
}

// Small arrays go with the arena's chunks; only the large ones were
// allocated one by one, and every node's arrays are reached from its slot.
void trie_free(trie* t) {
  if (!t) return;
  for (int32_t i = 0; i < t->node_count; ++i) {
    trie_node* node = &t->nodes[i];
    if (node->child_capacity > arena_max_capacity) {
      CHECKED_FREE(node->child_nodes);
      CHECKED_FREE(node->child_chars);
    }
    if (node->value_capacity > arena_max_capacity) CHECKED_FREE(node->values);
  }
  arena_free(&t->arena);
  CHECKED_FREE(t->nodes);
  CHECKED_FREE(t->packed_image);
  CHECKED_FREE(t);
}

// ---------------------------------------------------------------------------
// Bulk load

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

// ---------------------------------------------------------------------------
// Depth-first walks without recursion: keys may be millions of units long.

struct walk_frame {
  int32_t node;
  int32_t next_child;
};

struct walk_stack {
  walk_frame* frames;
  ptrdiff_t depth;
  ptrdiff_t capacity;
};

static void walk_push(walk_stack* s, int32_t node) {
  if (s->depth == s->capacity) {
    ptrdiff_t added = s->capacity > 0 ? s->capacity : 64;
    s->frames = static_cast<walk_frame*>(CHECKED_GROW(s->frames, sizeof(walk_frame), s->capacity, added));
    s->capacity += added;
  }
  s->frames[s->depth++] = walk_frame{node, 0};
}

// ---------------------------------------------------------------------------
// Packer

static const size_t initial_image_capacity = 65536;
static const int32_t max_children = 8191;  // 13 bits of child count in a wide header
static const uint32_t max_narrow_children = 31;
static const uint32_t max_short_distance = 0x1FFFFF;
static const uint32_t max_short_index = 0x3FF;

struct image_buffer {
  uint8_t* data;
  size_t length;
  size_t capacity;
};

static void image_reserve(image_buffer* b, size_t more) {
  while (b->capacity - b->length < more) {
    if (b->capacity > (SIZE_MAX - 4) / 2) out_of_memory(__FILE__, __LINE__);
    size_t grown = 2 * b->capacity + 4;
    b->data = static_cast<uint8_t*>(CHECKED_GROW(b->data, 1, b->capacity, grown - b->capacity));
    b->capacity = grown;
  }
}

static void put_unit(image_buffer* b, uint16_t unit) {
  image_reserve(b, 2);
  b->data[b->length] = static_cast<uint8_t>(unit);
  b->data[b->length + 1] = static_cast<uint8_t>(unit >> 8);
  b->length += 2;
}

static void store_word(uint8_t* out, uint32_t word) {
  out[0] = static_cast<uint8_t>(word);
  out[1] = static_cast<uint8_t>(word >> 8);
  out[2] = static_cast<uint8_t>(word >> 16);
  out[3] = static_cast<uint8_t>(word >> 24);
}

static void put_word(image_buffer* b, uint32_t word) {
  image_reserve(b, 4);
  store_word(b->data + b->length, word);
  b->length += 4;
}

// Writes the header word and the value extension words of one node.
static void put_header_and_values(image_buffer* b, const trie_node* node) {
  uint32_t n = static_cast<uint32_t>(node->child_count);
  bool narrow = n <= max_narrow_children;
  uint32_t width = narrow ? 24 : 16;  // W, the width of the value field
  uint32_t field_max = (1u << width) - 1;
  uint32_t k = static_cast<uint32_t>(node->value_count);
  const uint32_t* v = reinterpret_cast<const uint32_t*>(node->values);  // kind tests are unsigned

  enum class value_kind : uint32_t { single = 0, pair = 1, short_list = 2, long_list = 3 };
  value_kind kind = value_kind::long_list;
  uint32_t field = k;
  bool has_inline = false;
  uint32_t inline_at = 0;
  uint32_t extension_words = 0;
  if (k == 0) {
    kind = value_kind::single;
    field = 0;
  } else if (k == 1 && v[0] + 1 <= field_max && v[0] != 0xFFFFFFFFu) {
    // 0xFFFFFFFF would wrap to field 0, which reads as "no values": it goes to
    // kind 3 instead, so a lone -1 survives the image.
    kind = value_kind::single;
    field = v[0] + 1;
  } else if (k == 2 && v[0] <= (field_max >> (width / 2)) && v[1] <= (field_max >> (width / 2))) {
    kind = value_kind::pair;
    field = v[0] | (v[1] << (width / 2));
  } else if (k <= 511) {  // e <= 255 needs at most 510 units plus an inline value
    bool small = true;
    uint32_t inline_limit = (1u << (width - 8)) - 1;
    for (uint32_t i = 0; i < k && small; ++i) {
      small = v[i] < 0xFFFF;
      if (v[i] < inline_limit && (!has_inline || v[i] > v[inline_at])) {
        has_inline = true;
        inline_at = i;
      }
    }
    uint32_t units = has_inline ? k - 1 : k;
    extension_words = (units + 1) / 2;
    if (small && extension_words <= 255) {
      kind = value_kind::short_list;
      field = (extension_words << (width - 8)) | (has_inline ? v[inline_at] + 1 : 0);
    }
  }
  uint32_t header = static_cast<uint32_t>(kind) << 29;
  header |= narrow ? (n << 24) : (0x80000000u | (n << 16));
  put_word(b, header | field);

  switch (kind) {
    case value_kind::single:
    case value_kind::pair:
      break;
    case value_kind::short_list: {
      uint32_t written = 0;
      for (uint32_t i = 0; i < k; ++i) {
        if (has_inline && i == inline_at) continue;
        put_unit(b, static_cast<uint16_t>(v[i] + 1));
        ++written;
      }
      if (written % 2) put_unit(b, 0);  // every real unit is >= 1, so 0 marks the end
      break;
    }
    case value_kind::long_list:
      for (uint32_t i = 0; i < k; ++i) put_word(b, v[i]);
      break;
  }
}

// The character table as a 65,536-bit set of labels plus, per 64-bit word,
// the number of labels in the words before it: a label's table index is then
// one popcount away, and a small trie does not pay for 65,536 table slots.
struct char_table {
  uint64_t present[1024];
  uint32_t below[1024];
  int32_t length;
};

// Without -mpopcnt the builtin is a library call; this stays inline.
static inline uint32_t count_bits(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

static inline uint32_t char_table_index(const char_table* table, uint16_t label) {
  uint64_t word = table->present[label >> 6];
  uint64_t lower = word & ((uint64_t{1} << (label & 63)) - 1);
  return table->below[label >> 6] + count_bits(lower);
}

// One pass over the node array: marks every label and refuses nodes the
// format cannot express.  False for such a trie.
static bool build_char_table(const trie* t, char_table* table) {
  for (int32_t i = 0; i < t->node_count; ++i) {
    const trie_node* node = &t->nodes[i];
    if (node->child_count > max_children) return false;
    // Only the long list can hold more than 511 values; its count field is W bits.
    uint32_t width = node->child_count <= static_cast<int32_t>(max_narrow_children) ? 24 : 16;
    if (static_cast<uint32_t>(node->value_count) >= (1u << width)) return false;
    for (int32_t c = 0; c < node->child_count; ++c) {
      uint16_t label = node->child_chars[c];
      table->present[label >> 6] |= uint64_t{1} << (label & 63);
    }
  }
  uint32_t count = 0;
  for (int w = 0; w < 1024; ++w) {
    table->below[w] = count;
    count += count_bits(table->present[w]);
  }
  table->length = static_cast<int32_t>(count);
  return true;
}

// Appends the table's labels, ascending, one 16-bit unit each.
static void put_char_table(image_buffer* b, const char_table* table) {
  for (int w = 0; w < 1024; ++w) {
    for (uint64_t word = table->present[w]; word != 0; word &= word - 1) {
      put_unit(b, static_cast<uint16_t>(w * 64 + __builtin_ctzll(word)));
    }
  }
}

// Writes every record in post-order into b, each node's position into offsets.
// False if the image would outgrow the store's 32-bit byte length (which also
// keeps every backward distance far below 2^31 words).
static bool put_records(image_buffer* b, const trie* t, const char_table* table, uint32_t* offsets,
                        uint32_t* root_position) {
  walk_stack stack{nullptr, 0, 0};
  walk_push(&stack, 0);
  bool ok = true;
  while (stack.depth > 0) {
    walk_frame* top = &stack.frames[stack.depth - 1];
    const trie_node* node = &t->nodes[top->node];
    if (top->next_child < node->child_count) {
      walk_push(&stack, node->child_nodes[top->next_child++]);
      continue;
    }
    if (b->length > INT32_MAX) {
      ok = false;
      break;
    }
    uint32_t position = static_cast<uint32_t>(b->length / 4);
    offsets[top->node] = position;
    *root_position = position;
    put_header_and_values(b, node);
    for (int32_t i = 0; i < node->child_count; ++i) {
      uint32_t index = char_table_index(table, node->child_chars[i]);
      uint32_t distance = position - offsets[node->child_nodes[i]];
      if (distance <= max_short_distance && index <= max_short_index) {
        put_word(b, 0x80000000u | (index << 21) | distance);
      } else {
        put_word(b, distance);
        put_word(b, 0x01u | (index << 8));
      }
    }
    --stack.depth;
  }
  CHECKED_FREE(stack.frames);
  return ok;
}

const uint8_t* trie_pack(trie* t, int32_t* length) {
  if (t->packed_valid) {
    *length = t->packed_length;
    return t->packed_image;
  }
  image_buffer b{static_cast<uint8_t*>(CHECKED_CALLOC(initial_image_capacity, 1)), 0, initial_image_capacity};
  char_table* table = static_cast<char_table*>(CHECKED_CALLOC(1, sizeof(char_table)));
  uint32_t* offsets = static_cast<uint32_t*>(CHECKED_CALLOC(t->node_count, sizeof(uint32_t)));
  for (int i = 0; i < 3; ++i) put_word(&b, 0);

  uint32_t root_position = 0;
  bool ok = build_char_table(t, table) && put_records(&b, t, table, offsets, &root_position);
  if (ok) {
    uint32_t table_position = static_cast<uint32_t>(b.length / 4);
    put_char_table(&b, table);
    if (table->length % 2) put_unit(&b, 0);
    store_word(b.data + 4, root_position);
    store_word(b.data + 8, table_position);
    ok = b.length <= INT32_MAX;
  }
  if (ok) {
    CHECKED_FREE(t->packed_image);
    t->packed_image = b.data;
    t->packed_length = static_cast<int32_t>(b.length);
    t->char_table_length = table->length;
    for (int32_t i = 0; i < t->node_count; ++i) t->nodes[i].pack_offset = offsets[i];
    t->packed_valid = 1;
  } else {
    CHECKED_FREE(b.data);
  }
  CHECKED_FREE(offsets);
  CHECKED_FREE(table);
  if (!ok) return nullptr;
  *length = t->packed_length;
  return t->packed_image;
}

// ---------------------------------------------------------------------------
// Console diagnostics

void trie_printstats(const trie* t) {
  printf("trie has %d nodes; string table len = %d, packed length = %d\n", t->node_count,
         t->char_table_length, t->packed_length);
  fflush(stdout);
}

static void put_indent(size_t depth) {
  static const char spaces[] = "                                                                ";
  size_t left = 2 * depth;
  while (left > 0) {
    size_t run = std::min(left, sizeof spaces - 1);
    fwrite(spaces, 1, run, stdout);
    left -= run;
  }
}

static void dump_values(const trie_node* node, size_t depth, char* path) {
  path[depth] = '\0';
  put_indent(depth);
  fputs("values: [", stdout);
  for (int32_t i = 0; i < node->value_count; ++i) printf(i ? " %d" : "%d", node->values[i]);
  printf("] [%s]\n", path);
}

// The path grows with the walk, so keys of any length show in full.
void trie_dump(const trie* t) {
  walk_stack stack{nullptr, 0, 0};
  char* path = nullptr;
  ptrdiff_t path_capacity = 0;
  walk_push(&stack, 0);
  while (stack.depth > 0) {
    size_t depth = static_cast<size_t>(stack.depth - 1);
    walk_frame* top = &stack.frames[depth];
    const trie_node* node = &t->nodes[top->node];
    if (static_cast<ptrdiff_t>(depth) >= path_capacity) {
      ptrdiff_t added = path_capacity > 0 ? path_capacity : 256;
      path = static_cast<char*>(CHECKED_GROW(path, 1, path_capacity, added));
      path_capacity += added;
    }
    if (top->next_child == 0 && node->terminal) dump_values(node, depth, path);
    if (top->next_child == node->child_count) {
      --stack.depth;
      continue;
    }
    uint16_t label = node->child_chars[top->next_child];
    char ch = label >= 0x20 && label <= 0x7F ? static_cast<char>(label) : '?';
    put_indent(depth);
    printf("%c\n", ch);
    path[depth] = ch;
    walk_push(&stack, node->child_nodes[top->next_child++]);
  }
  CHECKED_FREE(path);
  CHECKED_FREE(stack.frames);
  fflush(stdout);
}
