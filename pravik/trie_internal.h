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


// Blocks in the word array: capacities run 2^k - 1.
inline uint32_t class_capacity(int k) { return (uint32_t{1} << k) - 1; }

// The smallest class whose capacity is at least count.
inline int class_for(uint64_t count) {
  int k = 0;
  while (class_capacity(k) < count) ++k;
  return k;
}

inline uint32_t label_words(int k) { return (class_capacity(k) + 1) / 2; }
inline uint32_t child_block_words(int k) { return label_words(k) + class_capacity(k); }

inline const uint16_t* child_labels(const trie* t, const trie_node* node) {
  return reinterpret_cast<const uint16_t*>(t->words + node->children);
}

inline const uint32_t* child_nodes(const trie* t, const trie_node* node) {
  return t->words + node->children + label_words(node->child_class);
}

inline const int32_t* values_of(const trie* t, const trie_node* node) {
  if (node->value_class == 0) return node->values.inline_values;
  return reinterpret_cast<const int32_t*>(t->words + node->values.block);
}

#endif  // PRAVIK_TRIE_INTERNAL_H
