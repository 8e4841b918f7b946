// Checked allocation: the one place the trie module allocates, on the
// allocator the host installs (the binding installs the interpreter's).
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pravik/trie.h"
#include "pravik/trie_internal.h"

// The C library's functions until a host installs its own.  As the
// interpreter's allocator does, a zero size still gets a block and a size
// beyond PTRDIFF_MAX gets none.
static void* system_allocate(size_t size) { return size > PTRDIFF_MAX ? nullptr : malloc(size ? size : 1); }
static void* system_reallocate(void* block, size_t size) {
  return size > PTRDIFF_MAX ? nullptr : realloc(block, size ? size : 1);
}
static void system_release(void* block) { free(block); }

static const trie_allocator system_allocator = {system_allocate, system_reallocate, system_release};
// Every interpreter of a process installs the same functions, possibly at
// once, hence the atomic; a relaxed load costs nothing next to the call.
static std::atomic<const trie_allocator*> allocator{&system_allocator};

void trie_set_allocator(const trie_allocator* a) {
  allocator.store(a ? a : &system_allocator, std::memory_order_relaxed);
}

static const trie_allocator* current_allocator() { return allocator.load(std::memory_order_relaxed); }

[[noreturn]] void out_of_memory(const char* file, int line) {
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



void* grow_unzeroed(void* array, size_t size, size_t new_count, const char* file, int line) {
  if (new_count > SIZE_MAX / size) out_of_memory(file, line);
  void* block = current_allocator()->reallocate(array, new_count * size);
  if (!block) out_of_memory(file, line);
  return block;
}

