// The store: insertion, lookup and release of a character trie.
#include "pravik/trie.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "pravik/trie_internal.h"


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

