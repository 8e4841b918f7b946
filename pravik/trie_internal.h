// What the store's own files share and the binding does not see.
#ifndef PRAVIK_TRIE_INTERNAL_H
#define PRAVIK_TRIE_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "pravik/trie.h"

// "FILE, line N: out of memory" on stderr, then exit(-1).
[[noreturn]] void out_of_memory(const char* file, int line);

// Like checked_grow without zero-filling the added tail: realloc of a large
// block remaps its pages, so slots nobody writes never become resident.
void* grow_unzeroed(void* array, size_t size, size_t new_count, const char* file, int line);

// Room in the store's arrays for this many node slots, label units and value
// words, so that a bulk load grows none of them from small: a large block
// is mapped on its own and its untouched pages cost nothing.
void trie_reserve(trie* t, uint64_t slots, uint64_t units, uint64_t words);

// The stored nodes a key passed, each with the key units up to its end, the
// root (0 units) first.
struct trie_path {
  uint32_t* nodes;
  size_t* depths;
  size_t count;
  size_t capacity;
};

void path_push(trie_path* path, uint32_t node, size_t depth);

// trie_insert for a key whose first `shared` units are those of the key last
// inserted along `path`: the walk starts where that key's path leaves off,
// and records this key's path for the next.
void trie_insert_along(trie* t, trie_path* path, const uint16_t* key, size_t key_length, size_t shared,
                       const int32_t* values, size_t value_count);
// Its two halves: the key (its node made terminal; the node returned), and
// the values merged into that node's set as trie_insert merges them.
uint32_t trie_insert_key_along(trie* t, trie_path* path, const uint16_t* key, size_t key_length, size_t shared);
void trie_merge_values(trie* t, uint32_t node, const int32_t* values, size_t count);

// A node without values given a block for `count` (more than two) values,
// which the node counts from now on and the caller writes in later, strictly
// ascending: a bulk load takes its blocks on one thread and fills them on
// several.  Returns the block's first word.
uint32_t trie_take_values(trie* t, uint32_t node, size_t count);
// Undoes trie_take_values, for values that turned out not to be a set.
void trie_give_back_values(trie* t, uint32_t node);

// Depth-first walks without recursion: keys may be millions of units long.

struct walk_frame {
  uint32_t node;
  int32_t next_child;
  size_t depth;  // code units from the root to the node
};

struct walk_stack {
  walk_frame* frames;
  ptrdiff_t depth;
  ptrdiff_t capacity;
};

inline void walk_push(walk_stack* s, uint32_t node, size_t depth) {
  if (s->depth == s->capacity) {
    ptrdiff_t added = s->capacity > 0 ? s->capacity : 64;
    s->frames = static_cast<walk_frame*>(CHECKED_GROW(s->frames, sizeof(walk_frame), s->capacity, added));
    s->capacity += added;
  }
  s->frames[s->depth++] = walk_frame{node, 0, depth};
}


// Size classes of sibling groups and value blocks: capacities run 2^k - 1.
inline uint32_t class_capacity(int k) { return (uint32_t{1} << k) - 1; }

// The smallest class whose capacity is at least count.
inline int class_for(uint64_t count) {
  int k = 0;
  while (class_capacity(k) < count) ++k;
  return k;
}

// A group of this class or larger (32 children or more) has its children's
// labels side by side in the slots before it.  A smaller group is searched
// through its nodes: their lines are all known at once, so their misses
// overlap, where a label array would cost a miss before the child's own.
static const int labelled_class = 6;

inline uint32_t label_slots(int k) {
  if (k < labelled_class) return 0;
  return static_cast<uint32_t>((class_capacity(k) * sizeof(uint16_t) + sizeof(trie_node) - 1) / sizeof(trie_node));
}

inline uint16_t* group_labels(const trie* t, const trie_node* node) {
  return reinterpret_cast<uint16_t*>(t->nodes + (node->children - label_slots(node->child_class)));
}

// Edges of up to this many labels keep their later labels in the node.
static const uint32_t inline_edge = 3;

// Labels 2 to edge_length of the node's incoming edge.
inline const uint16_t* edge_rest(const trie* t, const trie_node* node) {
  if (node->edge_length <= inline_edge) return node->edge.units;
  return t->units + node->edge.index;
}

// Whether values[0, count) lie in the store's own value blocks, which
// taking a block may move.
inline bool values_in_words(const trie* t, const int32_t* values, size_t count) {
  uintptr_t from = reinterpret_cast<uintptr_t>(values);
  uintptr_t end = from + count * sizeof(int32_t);
  uintptr_t words = reinterpret_cast<uintptr_t>(t->words);
  return count > 0 && from < words + uintptr_t{t->word_capacity} * sizeof(uint32_t) && end > words;
}

inline const int32_t* values_of(const trie* t, const trie_node* node) {
  if (node->value_count <= 2) return node->values.inline_values;
  return reinterpret_cast<const int32_t*>(t->words + node->values.out.block);
}

#endif  // PRAVIK_TRIE_INTERNAL_H
