// The store: insertion, lookup and release of a path-compressed trie.
#include "pravik/trie.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "pravik/trie_internal.h"

// The index of key among count ascending elements, element(i) being the
// i-th, or ~insertion_point.
template <typename Element>
static inline int32_t search_sorted(int32_t count, int64_t key, Element element) {
  int32_t lo = 0;
  int32_t hi = count - 1;
  while (lo <= hi) {
    int32_t mid = static_cast<int32_t>((static_cast<uint32_t>(lo) + static_cast<uint32_t>(hi)) / 2);
    int64_t at = element(mid);
    if (at < key) {
      lo = mid + 1;
    } else if (at > key) {
      hi = mid - 1;
    } else {
      return mid;
    }
  }
  return ~lo;
}

template <typename T>
static inline int32_t search_array(const T* elements, int32_t count, int64_t key) {
  return search_sorted(count, key, [elements](int32_t i) -> int64_t { return elements[i]; });
}

int32_t trie_search(const void* array, int32_t count, int element_size, int64_t key) {
  if (!array) return -1;
  switch (element_size) {
    case 1:
      return search_array(static_cast<const uint8_t*>(array), count, key);
    case 2:
      return search_array(static_cast<const uint16_t*>(array), count, key);
    default:
      return search_array(static_cast<const int32_t*>(array), count, key);
  }
}

// ---------------------------------------------------------------------------
// Growing arrays.  Each doubles (from a small start) by realloc, which leaves
// pages nobody writes unmapped.

static const uint32_t initial_slots = 64;
static const uint32_t initial_units = 256;
static const uint32_t initial_words = 256;

// Grows *array to hold at least `needed` elements.
template <typename T>
static void grow_array(T** array, uint32_t* capacity, uint64_t needed, uint32_t initial, const char* file,
                       int line) {
  if (needed <= *capacity) return;
  // 32-bit indexes: an array that cannot be addressed by them is exhausted.
  if (needed > UINT32_MAX) out_of_memory(file, line);
  uint64_t grown = *capacity ? *capacity : initial;
  while (grown < needed) grown *= 2;
  if (grown > UINT32_MAX) grown = UINT32_MAX;
  *array = static_cast<T*>(grow_unzeroed(*array, sizeof(T), static_cast<size_t>(grown), file, line));
  *capacity = static_cast<uint32_t>(grown);
}

// Room for `size` more slots, words or units; returns the first.
static uint32_t take_slots(trie* t, uint32_t size) {
  grow_array(&t->nodes, &t->slot_capacity, uint64_t{t->slot_count} + size, initial_slots, __FILE__, __LINE__);
  uint32_t first = t->slot_count;
  t->slot_count += size;
  return first;
}

static uint32_t take_words(trie* t, uint32_t size) {
  grow_array(&t->words, &t->word_capacity, uint64_t{t->word_count} + size, initial_words, __FILE__, __LINE__);
  uint32_t first = t->word_count;
  t->word_count += size;
  return first;
}

// Appends units to the label array; returns where they start.
static uint32_t add_units(trie* t, const uint16_t* units, size_t length) {
  grow_array(&t->units, &t->unit_capacity, uint64_t{t->unit_count} + length, initial_units, __FILE__, __LINE__);
  uint32_t start = t->unit_count;
  if (length) memcpy(t->units + start, units, length * sizeof(uint16_t));
  t->unit_count += static_cast<uint32_t>(length);
  return start;
}

// A group of 2^k - 1 node slots for siblings, after the slots of its label
// array if it has one; returns the first node slot.
static uint32_t take_group(trie* t, int k) {
  if (k >= trie_classes) out_of_memory(__FILE__, __LINE__);
  uint32_t group = t->free_groups[k];
  if (group) {
    t->free_groups[k] = t->nodes[group].children;
    return group;
  }
  return take_slots(t, label_slots(k) + class_capacity(k)) + label_slots(k);
}

static void give_group(trie* t, uint32_t group, int k) {
  t->nodes[group].children = t->free_groups[k];
  t->free_groups[k] = group;
}

static uint32_t take_value_block(trie* t, int k) {
  if (k >= trie_classes) out_of_memory(__FILE__, __LINE__);
  uint32_t block = t->free_values[k];
  if (block) {
    t->free_values[k] = t->words[block];
    return block;
  }
  return take_words(t, class_capacity(k));
}

static void give_value_block(trie* t, uint32_t block, int k) {
  t->words[block] = t->free_values[k];
  t->free_values[k] = block;
}

// Gives node an incoming edge of `length` labels whose later ones are
// rest[0 .. length - 1): kept in place if few, else in the label array,
// where rest may already lie (a split shares the labels of the old edge).
static void set_edge(trie* t, uint32_t node, uint16_t label, const uint16_t* rest, uint32_t length) {
  trie_node* n = &t->nodes[node];
  n->label = label;
  n->edge_length = length;
  if (length <= inline_edge) {
    n->edge.index = 0;
    for (uint32_t j = 0; j + 1 < length; ++j) n->edge.units[j] = rest[j];
  } else if (t->units && rest >= t->units && rest < t->units + t->unit_count) {
    n->edge.index = static_cast<uint32_t>(rest - t->units);
  } else {
    uint32_t start = add_units(t, rest, length - 1);
    t->nodes[node].edge.index = start;
  }
}

// The child of node labelled c, or ~insertion point.  Up to 31 children are
// scanned in place; more have their labels side by side before the group,
// where halving the range reads a line or two.
static inline int32_t child_position(const trie* t, const trie_node* node, uint16_t c) {
  int32_t count = node->child_count;
  if (node->child_class < labelled_class) {
    const trie_node* children = t->nodes + node->children;
    int32_t i = 0;
    while (i < count && children[i].label < c) ++i;
    return i < count && children[i].label == c ? i : ~i;
  }
  const uint16_t* labels = group_labels(t, node);
  return search_sorted(count, c, [labels](int32_t i) -> int64_t { return labels[i]; });
}

void trie_reserve(trie* t, uint64_t slots, uint64_t units, uint64_t words) {
  grow_array(&t->nodes, &t->slot_capacity, std::min<uint64_t>(slots, UINT32_MAX), initial_slots, __FILE__,
             __LINE__);
  grow_array(&t->units, &t->unit_capacity, std::min<uint64_t>(units, UINT32_MAX), initial_units, __FILE__,
             __LINE__);
  grow_array(&t->words, &t->word_capacity, std::min<uint64_t>(words, UINT32_MAX), initial_words, __FILE__,
             __LINE__);
}

void path_push(trie_path* path, uint32_t node, size_t depth) {
  if (path->count == path->capacity) {
    ptrdiff_t added = path->capacity > 0 ? static_cast<ptrdiff_t>(path->capacity) : 64;
    ptrdiff_t old = static_cast<ptrdiff_t>(path->capacity);
    path->nodes = static_cast<uint32_t*>(CHECKED_GROW(path->nodes, sizeof(uint32_t), old, added));
    path->depths = static_cast<size_t*>(CHECKED_GROW(path->depths, sizeof(size_t), old, added));
    path->capacity += static_cast<size_t>(added);
  }
  path->nodes[path->count] = node;
  path->depths[path->count] = depth;
  ++path->count;
}

// ---------------------------------------------------------------------------
// Store

trie* trie_new() {
  trie* t = static_cast<trie*>(CHECKED_CALLOC(1, sizeof(trie)));
  uint32_t root = take_slots(t, 1);
  memset(&t->nodes[root], 0, sizeof(trie_node));
  take_words(t, 1);  // word 0 stands for "no block"
  t->node_count = 1;
  return t;
}

// A new node labelled c, zero-filled otherwise, at position p of parent's
// children (moving them to a larger group when theirs is full); returns it.
static uint32_t add_child(trie* t, uint32_t parent, int32_t p, uint16_t c) {
  trie_node* node = &t->nodes[parent];
  int32_t count = node->child_count;
  uint32_t group = node->children;
  bool moved = count == 0 || static_cast<uint32_t>(count) == class_capacity(node->child_class);
  if (moved) {
    int k = node->child_class + 1;
    uint32_t grown = take_group(t, k);
    node = &t->nodes[parent];
    if (count > 0) {
      // Children before p keep their places, the rest move up one.
      memcpy(&t->nodes[grown], &t->nodes[group], p * sizeof(trie_node));
      memcpy(&t->nodes[grown + p + 1], &t->nodes[group + p], (count - p) * sizeof(trie_node));
      give_group(t, group, node->child_class);
    }
    node->children = grown;
    node->child_class = static_cast<uint8_t>(k);
  } else {
    memmove(&t->nodes[group + p + 1], &t->nodes[group + p], (count - p) * sizeof(trie_node));
  }
  node->child_count = count + 1;
  uint32_t child = node->children + p;
  memset(&t->nodes[child], 0, sizeof(trie_node));
  t->nodes[child].label = c;
  if (node->child_class >= labelled_class) {
    uint16_t* labels = group_labels(t, node);
    if (moved) {
      for (int32_t i = 0; i <= count; ++i) labels[i] = t->nodes[node->children + i].label;
    } else {
      memmove(labels + p + 1, labels + p, (count - p) * sizeof(uint16_t));
      labels[p] = c;
    }
  }
  return child;
}

uint32_t trie_take_values(trie* t, uint32_t at, size_t count) {
  int k = class_for(static_cast<uint64_t>(count));
  uint32_t block = take_value_block(t, k);
  trie_node* node = &t->nodes[at];
  node->values.out.block = block;
  node->values.out.value_class = static_cast<uint32_t>(k);
  node->value_count = static_cast<int32_t>(count);
  ++t->key_count;
  return block;
}

void trie_give_back_values(trie* t, uint32_t at) {
  trie_node* node = &t->nodes[at];
  give_value_block(t, node->values.out.block, static_cast<int>(node->values.out.value_class));
  node->values.out.block = 0;
  node->values.out.value_class = 0;
  node->value_count = 0;
  --t->key_count;
}

// Merges values into node's set.  Sorting the new values first makes a big
// tuple cost a sort and one merge instead of one shifted insertion each; the
// resulting set is the same.
void trie_merge_values(trie* t, uint32_t at, const int32_t* values, size_t count) {
  // A node without values that gets a strictly ascending set, as a bulk load
  // of postings brings each key's: the set goes in as it comes, with no copy
  // to sort or to thin out.
  // (Not for values inside this store's own blocks, which taking a block
  // may move.)
  if (t->nodes[at].value_count == 0 && count > 0 && count <= INT32_MAX && !values_in_words(t, values, count)) {
    if (values_ascending(values, count)) {
      if (count > 2) {
        uint32_t block = trie_take_values(t, at, count);
        memcpy(t->words + block, values, count * sizeof(int32_t));
        return;
      }
      memcpy(t->nodes[at].values.inline_values, values, count * sizeof(int32_t));
      ++t->key_count;
      t->nodes[at].value_count = static_cast<int32_t>(count);
      return;
    }
  }
  int32_t local[16];
  int32_t* fresh = count <= 16 ? local : static_cast<int32_t*>(CHECKED_CALLOC(count, sizeof(int32_t)));
  memcpy(fresh, values, count * sizeof(int32_t));
  // Batches mostly come in order already (postings in message order).
  if (!values_ascending(fresh, count)) std::sort(fresh, fresh + count);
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
    bool in_block = node->value_count > 2;
    if (needed > 2 && (!in_block || class_capacity(static_cast<int>(node->values.out.value_class)) < needed)) {
      int k = class_for(static_cast<uint64_t>(needed));
      uint32_t block = take_value_block(t, k);
      node = &t->nodes[at];
      set = reinterpret_cast<int32_t*>(t->words + block);
      memcpy(set, values_of(t, node), node->value_count * sizeof(int32_t));
      if (in_block) give_value_block(t, node->values.out.block, static_cast<int>(node->values.out.value_class));
      node->values.out.block = block;
      node->values.out.value_class = static_cast<uint32_t>(k);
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
    if (node->value_count == 0) ++t->key_count;
    node->value_count = static_cast<int32_t>(needed);
  }
  if (fresh != local) CHECKED_FREE(fresh);
}

// Walks key[i ..] down from `current`, which the first i units lead to,
// adding what is missing; returns the key's node.  With a path, every node
// passed is recorded with the key units up to its end.
static uint32_t insert_from(trie* t, uint32_t current, size_t i, const uint16_t* key, size_t key_length,
                            trie_path* path) {
  while (i < key_length) {
    const trie_node* node = &t->nodes[current];
    int32_t found = child_position(t, node, key[i]);
    if (found < 0) {
      // The rest of the key becomes one new edge.
      size_t rest = key_length - i;
      if (rest > static_cast<size_t>(INT32_MAX - t->node_count) || rest > UINT32_MAX) {
        out_of_memory(__FILE__, __LINE__);
      }
      for (size_t j = i; j < key_length; ++j) {
        t->labels[key[j] >> 6] |= uint64_t{1} << (key[j] & 63);
        t->label_words[key[j] >> 12] |= uint64_t{1} << ((key[j] >> 6) & 63);
      }
      uint32_t leaf = add_child(t, current, ~found, key[i]);
      set_edge(t, leaf, key[i], key + i + 1, static_cast<uint32_t>(rest));
      t->node_count += static_cast<int32_t>(rest);
      current = leaf;
      i = key_length;
      if (path) path_push(path, current, i);
      break;
    }
    uint32_t child = node->children + static_cast<uint32_t>(found);
    const trie_node* next = &t->nodes[child];
    const uint16_t* labels = edge_rest(t, next);
    size_t length = next->edge_length;
    size_t limit = std::min(length, key_length - i);
    size_t same = 1;
    while (same < limit && labels[same - 1] == key[i + same]) ++same;
    if (same == length) {
      current = child;
      i += length;
      if (path) path_push(path, current, i);
      continue;
    }
    // The key leaves (or ends) inside the edge: the node in its place takes
    // the first `same` labels, and the old node, below it, keeps the rest.
    trie_node old = *next;
    uint16_t local[inline_edge - 1];
    if (old.edge_length <= inline_edge) {
      memcpy(local, old.edge.units, sizeof local);
      labels = local;
    }
    uint32_t lower = take_group(t, 1);
    t->nodes[lower] = old;
    set_edge(t, lower, labels[same - 1], labels + same, static_cast<uint32_t>(length - same));
    memset(&t->nodes[child], 0, sizeof(trie_node));
    set_edge(t, child, old.label, labels, static_cast<uint32_t>(same));
    t->nodes[child].children = lower;
    t->nodes[child].child_count = 1;
    t->nodes[child].child_class = 1;
    current = child;
    i += same;
    if (path) path_push(path, current, i);
  }
  return current;
}

void trie_insert(trie* t, const uint16_t* key, size_t key_length, const int32_t* values,
                 size_t value_count) {
  t->packed_valid = 0;
  uint32_t end = insert_from(t, 0, 0, key, key_length, nullptr);
  if (value_count > 0) trie_merge_values(t, end, values, value_count);
  t->nodes[end].terminal = 1;
}

// Nodes are only ever added below the node an insertion reaches or splits,
// and a node keeps its index unless its parent gains a child: so the path
// of the previous key, cut back to the shared units, still leads there.
uint32_t trie_insert_key_along(trie* t, trie_path* path, const uint16_t* key, size_t key_length, size_t shared) {
  t->packed_valid = 0;
  while (path->count > 0 && path->depths[path->count - 1] > shared) --path->count;
  if (path->count == 0) path_push(path, 0, 0);
  uint32_t start = path->nodes[path->count - 1];
  uint32_t end = insert_from(t, start, path->depths[path->count - 1], key, key_length, path);
  t->nodes[end].terminal = 1;
  return end;
}

void trie_insert_along(trie* t, trie_path* path, const uint16_t* key, size_t key_length, size_t shared,
                       const int32_t* values, size_t value_count) {
  uint32_t end = trie_insert_key_along(t, path, key, key_length, shared);
  if (value_count > 0) trie_merge_values(t, end, values, value_count);
}

// Walks the key over the compressed edges.  A miss leaves as soon as the key
// diverges; a key that ends inside an edge reaches a node without values.
template <typename Unit>
static const int32_t* find_units(const trie* t, const Unit* key, size_t key_length, int32_t* value_count) {
  const trie_node* nodes = t->nodes;
  const trie_node* node = nodes;
  size_t i = 0;
  while (i < key_length) {
    int32_t found = child_position(t, node, static_cast<uint16_t>(key[i]));
    if (found < 0) return nullptr;
    node = nodes + node->children + found;
    size_t length = node->edge_length;
    size_t left = key_length - i;
    // A key that outruns a node without children runs off the trie whether
    // or not the edge matches, so the edge's labels (often a line of their
    // own) are left unread.
    if (left > length && node->child_count == 0) return nullptr;
    size_t limit = length < left ? length : left;
    if (limit > 1) {
      const uint16_t* rest = edge_rest(t, node);
      const Unit* from = key + i + 1;
      for (size_t j = 0; j + 1 < limit; ++j) {
        if (rest[j] != from[j]) return nullptr;
      }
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

// The view of stored node `node` with `depth` labels of its edge behind it.
static trie_node_view view_at(const trie* t, uint32_t node, uint32_t depth) {
  const trie_node* n = &t->nodes[node];
  if (depth < n->edge_length) return trie_node_view{1, 0, nullptr, false, node, depth};
  return trie_node_view{n->child_count, n->value_count, n->value_count ? values_of(t, n) : nullptr,
                        n->terminal != 0, node, depth};
}

bool trie_view(const trie* t, const uint16_t* key, size_t key_length, trie_node_view* view) {
  uint32_t node = 0;
  uint32_t depth = 0;  // labels of node's edge consumed
  for (size_t i = 0; i < key_length; ++i) {
    const trie_node* n = &t->nodes[node];
    if (depth < n->edge_length) {
      if (edge_rest(t, n)[depth - 1] != key[i]) return false;
      ++depth;
      continue;
    }
    int32_t found = child_position(t, n, key[i]);
    if (found < 0) return false;
    node = n->children + static_cast<uint32_t>(found);
    depth = 1;
  }
  *view = view_at(t, node, depth);
  return true;
}

bool trie_view_step(const trie* t, const trie_node_view* view, uint16_t label, trie_node_view* next) {
  const trie_node* n = &t->nodes[view->node];
  if (view->depth < n->edge_length) {
    if (edge_rest(t, n)[view->depth - 1] != label) return false;
    *next = view_at(t, view->node, view->depth + 1);
    return true;
  }
  int32_t found = child_position(t, n, label);
  if (found < 0) return false;
  *next = view_at(t, n->children + static_cast<uint32_t>(found), 1);
  return true;
}

uint16_t trie_view_label(const trie* t, const trie_node_view* view, int32_t i) {
  const trie_node* n = &t->nodes[view->node];
  if (view->depth < n->edge_length) return edge_rest(t, n)[view->depth - 1];
  return t->nodes[n->children + static_cast<uint32_t>(i)].label;
}

bool trie_view_child(const trie* t, const trie_node_view* view, int32_t i, trie_node_view* child) {
  if (i < 0 || i >= view->child_count) return false;
  const trie_node* n = &t->nodes[view->node];
  if (view->depth < n->edge_length) {
    *child = view_at(t, view->node, view->depth + 1);
  } else {
    *child = view_at(t, n->children + static_cast<uint32_t>(i), 1);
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
