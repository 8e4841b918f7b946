// The trie store behind every Pravik object: a character trie over keys of
// 16-bit code units whose end nodes hold sorted sets of 32-bit values, plus
// the packer that serialises it and the console diagnostics.  Nothing here
// knows the interpreter's objects; the binding converts arguments.
#ifndef PRAVIK_TRIE_H
#define PRAVIK_TRIE_H

#include <cstddef>
#include <cstdint>

struct trie_node {
  int32_t child_count;
  int32_t child_capacity;
  int32_t* child_nodes;   // index into trie::nodes of the node each edge reaches
  uint16_t* child_chars;  // edge labels, strictly ascending
  int32_t value_count;
  int32_t value_capacity;
  int32_t* values;  // ascending as signed 32-bit numbers; null until a value arrives
  uint8_t terminal;
  uint32_t pack_offset;  // word position of this node's record in packed_image
};

// Child and value arrays of capacity up to arena_max_capacity come from
// per-store chunks, one pool per element width, instead of one malloc each:
// most nodes have one child, and a 6-byte array would cost a 32-byte heap
// block.  Capacities are always 2^k - 1, one size class each; a block freed by
// growth waits on its class's stack for the next array of that capacity.
// Larger arrays use the checked helpers directly.
static const int arena_classes = 8;
static const int32_t arena_max_capacity = (1 << arena_classes) - 1;

struct arena_stack {
  void** blocks;
  int32_t count;
  int32_t capacity;
};

struct arena_pool {
  uint8_t* chunk;  // the chunk blocks are cut from, front to back
  size_t chunk_used;
  size_t chunk_size;
  arena_stack free_blocks[arena_classes];
};

struct trie_arena {
  arena_pool words;  // int32 arrays: child_nodes, values
  arena_pool units;  // uint16 arrays: child_chars
  uint8_t** chunks;  // every chunk of both pools, released by trie_free
  int32_t chunk_count;
  int32_t chunk_capacity;
};

struct trie {
  int32_t node_capacity;
  int32_t node_count;
  trie_node* nodes;  // node 0 is the root; nodes are referred to by index, the array moves
  uint8_t packed_valid;
  uint8_t* packed_image;
  int32_t packed_length;      // bytes
  int32_t char_table_length;  // entries
  trie_arena arena;
};

trie* trie_new();
void trie_insert(trie* t, const uint16_t* key, size_t key_length, const int32_t* values,
                 size_t value_count);
// The end node's value array (count in *value_count), or null if the key has
// no values; *value_count is left alone when the key runs off the trie.
const int32_t* trie_find(const trie* t, const uint16_t* key, size_t key_length,
                         int32_t* value_count);
// trie_find over 32-bit code units, as a host with wide strings holds them,
// without narrowing a copy first.  A unit above 0xFFFF anywhere in the key
// sets *wide and yields null, whether or not the units before it match.
const int32_t* trie_find_wide(const trie* t, const uint32_t* key, size_t key_length, int32_t* value_count,
                              bool* wide);
// trie_find over 8-bit code units (U+0000 to U+00FF), as a host with compact
// strings holds Latin-1 text, without widening a copy first.
const int32_t* trie_find_narrow(const trie* t, const uint8_t* key, size_t key_length, int32_t* value_count);
void trie_free(trie* t);

// Keys and values gathered for a bulk load.  Inserting them in key order
// instead of the caller's makes each insertion walk the path the previous one
// left in cache, and numbers the nodes close to the order the packer visits
// them; the trie itself does not depend on the order.
struct trie_batch_item {
  size_t key_start;  // into units
  size_t key_length;
  size_t value_start;  // into values
  size_t value_count;
};

// All arrays share one block (with room for the sort as well): a large block
// is mapped on its own, so releasing it returns every page, where arrays that
// grew one by one would leave holes in the heap.
struct trie_batch {
  uint8_t* block;
  trie_batch_item* items;
  size_t item_count;
  size_t item_capacity;
  int32_t* values;
  size_t value_count;
  size_t value_capacity;
  uint16_t* units;
  size_t unit_count;
  size_t unit_capacity;
};

// Room for at least this many items, key units and values in all; a caller
// that knows the totals reserves them once.
void trie_batch_reserve(trie_batch* b, size_t items, size_t units, size_t values);
// Appends an item with room for its key and values, which the caller fills
// in through *key and *values (valid until the next append or reserve).
void trie_batch_append(trie_batch* b, size_t key_length, size_t value_count, uint16_t** key,
                       int32_t** values);
// trie_insert of every item, in ascending key order.
void trie_insert_batch(trie* t, trie_batch* b);
void trie_batch_free(trie_batch* b);

// Binary search over a sorted array of 1-, 2- or 4-byte elements: the index of
// key, or ~insertion_point.  1- and 2-byte elements are unsigned, 4-byte ones
// signed, so values sort as signed 32-bit numbers.
int32_t trie_search(const void* array, int32_t count, int element_size, int64_t key);

// The packed image (length in bytes in *length), built unless the cached one
// is current.  Null, with nothing cached, if the format cannot express this
// trie (more than 8191 children at a node, a value count too large for its
// field, an image beyond 2^31 - 1 bytes).  The store owns the image.
const uint8_t* trie_pack(trie* t, int32_t* length);

// Console diagnostics on the C library's stdout, flushed before returning.
void trie_printstats(const trie* t);
void trie_dump(const trie* t);

// Every allocation of the store and the packer goes through these.  On
// exhaustion (an overflowing size counts) they print "FILE, line N: out of
// memory" to stderr and exit(-1).
void* checked_calloc(size_t count, size_t size, const char* file, int line);
void* checked_grow(void* array, size_t size, ptrdiff_t old_count, ptrdiff_t added,
                   const char* file, int line);
void checked_free(void* array, const char* file, int line);

// Where the checked helpers get their memory: the C library by default; the
// binding installs the interpreter's allocator before the first store exists,
// so that a store's memory is counted as the interpreter's.  Every block must
// be released through the allocator that gave it, so install it only once,
// before any allocation (installing the same one again is harmless).
struct trie_allocator {
  void* (*allocate)(size_t size);
  void* (*reallocate)(void* block, size_t size);
  void (*release)(void* block);
};
void trie_set_allocator(const trie_allocator* allocator);

#define CHECKED_CALLOC(count, size) checked_calloc((count), (size), __FILE__, __LINE__)
#define CHECKED_GROW(array, size, old_count, added) \
  checked_grow((array), (size), (old_count), (added), __FILE__, __LINE__)
#define CHECKED_FREE(array) checked_free((array), __FILE__, __LINE__)

#endif  // PRAVIK_TRIE_H
