// The store: insertion, lookup and release of a path-compressed trie.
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

// ---------------------------------------------------------------------------
// Growing arrays.  Each doubles (from a small start) by realloc, which leaves
// pages nobody writes unmapped.

static const uint32_t initial_slots = 64;
static const uint32_t initial_units = 256;
static const uint32_t initial_words = 256;

static void grow_array(void** array, uint32_t* capacity, uint32_t needed, uint32_t initial, size_t size,
                       const char* file, int line) {
  if (needed <= *capacity) return;
  uint64_t grown = *capacity ? *capacity : initial;
  while (grown < needed) grown *= 2;
  // 32-bit offsets: an array that cannot be addressed by them is exhausted.
  if (grown > UINT32_MAX) grown = UINT32_MAX;
  if (grown < needed) out_of_memory(file, line);
  *array = grow_unzeroed(*array, size, static_cast<size_t>(grown), file, line);
  *capacity = static_cast<uint32_t>(grown);
}

static uint32_t new_slot(trie* t) {
  if (t->slot_count == UINT32_MAX || t->slot_count >= static_cast<uint32_t>(INT32_MAX)) {
    out_of_memory(__FILE__, __LINE__);
  }
  void* nodes = t->nodes;
  grow_array(&nodes, &t->slot_capacity, t->slot_count + 1, initial_slots, sizeof(trie_node), __FILE__, __LINE__);
  t->nodes = static_cast<trie_node*>(nodes);
  uint32_t index = t->slot_count++;
  memset(&t->nodes[index], 0, sizeof(trie_node));
  return index;
}

// Appends units to the label array; returns where they start.
static uint32_t add_units(trie* t, const uint16_t* key, size_t length) {
  if (length > UINT32_MAX - t->unit_count) out_of_memory(__FILE__, __LINE__);
  void* units = t->units;
  grow_array(&units, &t->unit_capacity, t->unit_count + static_cast<uint32_t>(length), initial_units,
             sizeof(uint16_t), __FILE__, __LINE__);
  t->units = static_cast<uint16_t*>(units);
  uint32_t start = t->unit_count;
  memcpy(t->units + start, key, length * sizeof(uint16_t));
  t->unit_count += static_cast<uint32_t>(length);
  return start;
}

// ---------------------------------------------------------------------------
// Blocks in the word array

static uint32_t take_block(trie* t, uint32_t* free_list, uint32_t size) {
  if (*free_list) {
    uint32_t block = *free_list;
    *free_list = t->words[block];
    return block;
  }
  if (size > UINT32_MAX - t->word_count) out_of_memory(__FILE__, __LINE__);
  void* words = t->words;
  grow_array(&words, &t->word_capacity, t->word_count + size, initial_words, sizeof(uint32_t), __FILE__,
             __LINE__);
  t->words = static_cast<uint32_t*>(words);
  uint32_t block = t->word_count;
  t->word_count += size;
  return block;
}

static void give_block(trie* t, uint32_t* free_list, uint32_t block) {
  t->words[block] = *free_list;
  *free_list = block;
}

// The child labelled c, or a negative number.  Most nodes have a few
// children, where a scan of the labels costs less than halving the range.
static inline int32_t child_position(const uint16_t* labels, int32_t count, uint16_t c) {
  if (count <= 8) {
    for (int32_t i = 0; i < count; ++i) {
      if (labels[i] == c) return i;
    }
    return -1;
  }
  return trie_search(labels, count, 2, c);
}

// ---------------------------------------------------------------------------
// Store

trie* trie_new() {
  trie* t = static_cast<trie*>(CHECKED_CALLOC(1, sizeof(trie)));
  new_slot(t);  // the root
  t->word_count = 1;
  t->word_capacity = 0;
  void* words = nullptr;
  grow_array(&words, &t->word_capacity, 1, initial_words, sizeof(uint32_t), __FILE__, __LINE__);
  t->words = static_cast<uint32_t*>(words);
  t->words[0] = 0;
  t->node_count = 1;
  return t;
}

// Puts `child`, whose edge starts with label c, at position p of parent's children.
static void add_child(trie* t, uint32_t parent, int32_t p, uint16_t c, uint32_t child) {
  trie_node* node = &t->nodes[parent];
  int32_t count = node->child_count;
  if (count == 0 || static_cast<uint32_t>(count) == class_capacity(node->child_class)) {
    int k = node->child_class + 1;
    if (k >= trie_classes) out_of_memory(__FILE__, __LINE__);
    uint32_t block = take_block(t, &t->free_children[k], child_block_words(k));
    node = &t->nodes[parent];
    uint16_t* labels = reinterpret_cast<uint16_t*>(t->words + block);
    uint32_t* nodes = t->words + block + label_words(k);
    if (count > 0) {
      memcpy(labels, child_labels(t, node), count * sizeof(uint16_t));
      memcpy(nodes, child_nodes(t, node), count * sizeof(uint32_t));
      give_block(t, &t->free_children[node->child_class], node->children);
    }
    node->children = block;
    node->child_class = static_cast<uint8_t>(k);
  }
  uint16_t* labels = reinterpret_cast<uint16_t*>(t->words + node->children);
  uint32_t* nodes = t->words + node->children + label_words(node->child_class);
  int32_t tail = count - p;
  memmove(labels + p + 1, labels + p, tail * sizeof(uint16_t));
  memmove(nodes + p + 1, nodes + p, tail * sizeof(uint32_t));
  labels[p] = c;
  nodes[p] = child;
  node->child_count = count + 1;
}

// Merges values into node's set.  Sorting the new values first makes a big
// tuple cost a sort and one merge instead of one shifted insertion each; the
// resulting set is the same.
static void merge_values(trie* t, uint32_t at, const int32_t* values, size_t count) {
  int32_t local[16];
  int32_t* fresh = count <= 16 ? local : static_cast<int32_t*>(CHECKED_CALLOC(count, sizeof(int32_t)));
  memcpy(fresh, values, count * sizeof(int32_t));
  std::sort(fresh, fresh + count);
  trie_node* node = &t->nodes[at];
  const int32_t* old = values_of(t, node);
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (kept > 0 && fresh[kept - 1] == fresh[i]) continue;
    if (node->value_count > 0 && trie_search(old, node->value_count, 4, fresh[i]) >= 0) continue;
    fresh[kept++] = fresh[i];
  }
  if (kept > 0) {
    int64_t needed = static_cast<int64_t>(node->value_count) + static_cast<int64_t>(kept);
    if (needed > INT32_MAX) out_of_memory(__FILE__, __LINE__);
    int32_t* set = const_cast<int32_t*>(old);
    if (needed > 2 && (node->value_class == 0 || class_capacity(node->value_class) < needed)) {
      int k = class_for(static_cast<uint64_t>(needed));
      uint32_t block = take_block(t, &t->free_values[k], class_capacity(k));
      node = &t->nodes[at];
      int32_t* grown = reinterpret_cast<int32_t*>(t->words + block);
      memcpy(grown, values_of(t, node), node->value_count * sizeof(int32_t));
      if (node->value_class) give_block(t, &t->free_values[node->value_class], node->values.block);
      node->values.block = block;
      node->value_class = static_cast<uint8_t>(k);
      set = grown;
    }
    int64_t from = node->value_count - 1;
    int64_t add = static_cast<int64_t>(kept) - 1;
    int64_t to = needed - 1;
    while (add >= 0) {
      if (from >= 0 && set[from] > fresh[add]) {
        set[to--] = set[from--];
      } else {
        set[to--] = fresh[add--];
      }
    }
    node->value_count = static_cast<int32_t>(needed);
  }
  if (fresh != local) CHECKED_FREE(fresh);
}

void trie_insert(trie* t, const uint16_t* key, size_t key_length, const int32_t* values,
                 size_t value_count) {
  t->packed_valid = 0;
  uint32_t current = 0;
  size_t i = 0;
  while (i < key_length) {
    const trie_node* node = &t->nodes[current];
    int32_t found = node->child_count ? child_position(child_labels(t, node), node->child_count, key[i]) : -1;
    if (found < 0) {
      // The rest of the key becomes one new edge.
      int32_t p = node->child_count ? ~trie_search(child_labels(t, node), node->child_count, 2, key[i]) : 0;
      size_t rest = key_length - i;
      if (rest > static_cast<size_t>(INT32_MAX - t->node_count)) out_of_memory(__FILE__, __LINE__);
      uint32_t leaf = new_slot(t);
      uint32_t edge = add_units(t, key + i, rest);
      t->nodes[leaf].edge = edge;
      t->nodes[leaf].edge_length = static_cast<uint32_t>(rest);
      add_child(t, current, p, key[i], leaf);
      t->node_count += static_cast<int32_t>(rest);
      current = leaf;
      break;
    }
    uint32_t child = child_nodes(t, node)[found];
    const trie_node* next = &t->nodes[child];
    const uint16_t* labels = t->units + next->edge;
    size_t length = next->edge_length;
    size_t limit = std::min(length, key_length - i);
    size_t same = 1;
    while (same < limit && labels[same] == key[i + same]) ++same;
    if (same == length) {
      current = child;
      i += length;
      continue;
    }
    // The key leaves (or ends) inside the edge: a new node takes the first
    // `same` labels and the old node keeps the rest below it.
    uint32_t split = new_slot(t);
    trie_node* upper = &t->nodes[split];
    trie_node* lower = &t->nodes[child];
    upper->edge = lower->edge;
    upper->edge_length = static_cast<uint32_t>(same);
    lower->edge += static_cast<uint32_t>(same);
    lower->edge_length -= static_cast<uint32_t>(same);
    add_child(t, split, 0, t->units[lower->edge], child);
    const trie_node* parent = &t->nodes[current];
    t->words[parent->children + label_words(parent->child_class) + found] = split;
    current = split;
    i += same;
  }
  if (value_count > 0) merge_values(t, current, values, value_count);
  t->nodes[current].terminal = 1;
}

// Walks the key over the compressed edges.  A miss leaves as soon as the key
// diverges; a key that ends inside an edge reaches a node without values.
template <typename Unit>
static const int32_t* find_units(const trie* t, const Unit* key, size_t key_length, int32_t* value_count) {
  const trie_node* node = t->nodes;
  size_t i = 0;
  while (i < key_length) {
    int32_t count = node->child_count;
    if (count == 0) return nullptr;
    const uint16_t* labels = child_labels(t, node);
    uint16_t c = static_cast<uint16_t>(key[i]);
    int32_t found = -1;
    if (count <= 8) {
      for (int32_t j = 0; j < count; ++j) {
        if (labels[j] == c) {
          found = j;
          break;
        }
      }
    } else {
      found = search_sorted(labels, count, c);
    }
    if (found < 0) return nullptr;
    node = &t->nodes[t->words[node->children + label_words(node->child_class) + found]];
    const uint16_t* edge = t->units + node->edge;
    size_t length = node->edge_length;
    size_t left = key_length - i;
    size_t limit = length < left ? length : left;
    for (size_t j = 1; j < limit; ++j) {
      if (edge[j] != key[i + j]) return nullptr;
    }
    if (left < length) {
      *value_count = 0;
      return nullptr;
    }
    i += length;
  }
  *value_count = node->value_count;
  return node->value_count ? values_of(t, node) : nullptr;
}

const int32_t* trie_find(const trie* t, const uint16_t* key, size_t key_length, int32_t* value_count) {
  return find_units(t, key, key_length, value_count);
}

const int32_t* trie_find_narrow(const trie* t, const uint8_t* key, size_t key_length, int32_t* value_count) {
  return find_units(t, key, key_length, value_count);
}

const int32_t* trie_find_wide(const trie* t, const uint32_t* key, size_t key_length, int32_t* value_count,
                              bool* wide) {
  *wide = false;
  for (size_t i = 0; i < key_length; ++i) {
    if (key[i] > 0xFFFF) {
      *wide = true;
      return nullptr;
    }
  }
  return find_units(t, key, key_length, value_count);
}

bool trie_view(const trie* t, const uint16_t* key, size_t key_length, trie_node_view* view) {
  const trie_node* node = t->nodes;
  size_t depth = 0;  // labels of node's edge consumed
  for (size_t i = 0; i < key_length; ++i) {
    if (depth < node->edge_length) {
      if (t->units[node->edge + depth] != key[i]) return false;
      ++depth;
      continue;
    }
    int32_t found = node->child_count ? child_position(child_labels(t, node), node->child_count, key[i]) : -1;
    if (found < 0) return false;
    node = &t->nodes[child_nodes(t, node)[found]];
    depth = 1;
  }
  if (depth < node->edge_length) {
    *view = trie_node_view{1, t->units + node->edge + depth, 0, nullptr, false};
  } else {
    *view = trie_node_view{node->child_count, node->child_count ? child_labels(t, node) : nullptr,
                           node->value_count, node->value_count ? values_of(t, node) : nullptr,
                           node->terminal != 0};
  }
  return true;
}

void trie_free(trie* t) {
  if (!t) return;
  CHECKED_FREE(t->nodes);
  CHECKED_FREE(t->units);
  CHECKED_FREE(t->words);
  CHECKED_FREE(t->packed_image);
  CHECKED_FREE(t);
}
