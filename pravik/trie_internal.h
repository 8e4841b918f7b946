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
  int32_t node;
  int32_t next_child;
};

struct walk_stack {
  walk_frame* frames;
  ptrdiff_t depth;
  ptrdiff_t capacity;
};

inline void walk_push(walk_stack* s, int32_t node) {
  if (s->depth == s->capacity) {
    ptrdiff_t added = s->capacity > 0 ? s->capacity : 64;
    s->frames = static_cast<walk_frame*>(CHECKED_GROW(s->frames, sizeof(walk_frame), s->capacity, added));
    s->capacity += added;
  }
  s->frames[s->depth++] = walk_frame{node, 0};
}


#endif  // PRAVIK_TRIE_INTERNAL_H
