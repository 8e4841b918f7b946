// Checked allocation: the one place the trie module allocates, on the
// interpreter's allocator.
#include <Python.h>  // PyMem_Malloc/PyMem_Free only

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pravik/trie.h"
#include "pravik/trie_internal.h"


[[noreturn]] void out_of_memory(const char* file, int line) {
  fprintf(stderr, "%s, line %d: out of memory\n", file, line);
  exit(-1);
}

void* checked_calloc(size_t count, size_t size, const char* file, int line) {
  if (count == 0 || size == 0) return nullptr;
  if (count > SIZE_MAX / size) out_of_memory(file, line);
  void* block = PyMem_Malloc(count * size);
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
  void* block = PyMem_Realloc(array, new_count * size);
  if (!block) out_of_memory(file, line);
  if (added > 0) memset(static_cast<uint8_t*>(block) + old_count * size, 0, added * size);
  return block;
}

void checked_free(void* array, const char*, int) {
  if (array) PyMem_Free(array);
}



void* grow_unzeroed(void* array, size_t size, size_t new_count, const char* file, int line) {
  if (new_count > SIZE_MAX / size) out_of_memory(file, line);
  void* block = PyMem_Realloc(array, new_count * size);
  if (!block) out_of_memory(file, line);
  return block;
}

