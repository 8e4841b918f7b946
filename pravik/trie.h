// The trie store behind every Pravik object: a character trie over keys of
// 16-bit code units whose end nodes hold sorted sets of 32-bit values, plus
// the packer that serialises it and the console diagnostics.  Nothing here
// knows the interpreter's objects; the binding converts arguments.
#ifndef PRAVIK_TRIE_H
#define PRAVIK_TRIE_H

#include <cstddef>
#include <cstdint>

#include "pravik/value_sets.h"

// The store is path-compressed: a run of nodes with one child and no values
// is kept as one node whose incoming edge holds all of the run's labels, so a
// key's path touches a few cache lines.  Everything outside the store still
// sees one node per code unit (node_count, the packed image, dump).
//
// A node's children lie side by side in the node array, ascending by label,
// so finding a child reads the children themselves; a node is referred to
// only by its parent, which lets a group of siblings move when it grows.
// All links are 32-bit indexes into arrays that move when they grow.
struct trie_node {
  // Labels 2 to edge_length of the incoming edge: in place when there are at
  // most two of them (edge_length <= 3), else where they start in trie::units.
  union {
    uint16_t units[2];
    uint32_t index;
  } edge;
  uint32_t edge_length;  // 0 at the root only
  uint32_t children;     // index in trie::nodes of the first child
  int32_t child_count;
  int32_t value_count;
  uint16_t label;       // the first label of the incoming edge
  uint8_t terminal;
  uint8_t child_class;  // the children's group has room for 2^child_class - 1 nodes
  union {
    int32_t inline_values[2];  // up to two values, ascending as signed 32-bit numbers
    struct {
      uint32_t block;  // more: in trie::words, room for 2^value_class - 1
      uint32_t value_class;
    } out;
  } values;
};

// Growing arrays are realloc'd by doubling; a group of sibling nodes or a
// value block that outgrows its size class goes on that class's free list,
// linked through its first word (index 0 means none).
static const int trie_classes = 32;

struct trie {
  int32_t node_count;  // one per code unit on any path, the root included
  trie_node* nodes;    // node 0 is the root
  uint32_t slot_count;
  uint32_t slot_capacity;
  uint16_t* units;  // labels of the longer edges
  uint32_t unit_count;
  uint32_t unit_capacity;
  uint32_t* words;  // value blocks; word 0 is never handed out
  uint32_t word_count;
  uint32_t word_capacity;
  uint64_t labels[1024];     // the set of every edge label, one bit each: the packer's character table
  uint64_t label_words[16];  // which words of labels are not zero
  uint32_t free_groups[trie_classes];
  uint32_t free_values[trie_classes];
  uint64_t key_count;  // keys with values
  uint8_t packed_valid;
  uint8_t* packed_image;
  int32_t packed_length;      // bytes
  int32_t char_table_length;  // entries
};

trie* trie_new();
void trie_insert(trie* t, const uint16_t* key, size_t key_length, const int32_t* values,
                 size_t value_count);
// The end node's value array (count in *value_count), or null if the key has
// no values; *value_count is left alone when the key runs off the trie.  The
// array stays valid until the next insertion.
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

// One node of the trie as counted one per code unit, for callers that walk
// its shape (tests, checks).  Valid until the next insertion.
struct trie_node_view {
  int32_t child_count;
  int32_t value_count;
  const int32_t* values;  // null when the node has none
  bool terminal;
  uint32_t node;   // where the view is: a stored node,
  uint32_t depth;  // and how many labels of its edge lead to the viewed one
};

// The node the key leads to; false if the key runs off the trie.
bool trie_view(const trie* t, const uint16_t* key, size_t key_length, trie_node_view* view);
// The label of the viewed node's child i, children ascending.
uint16_t trie_view_label(const trie* t, const trie_node_view* view, int32_t i);
// The view of that child; false if there is no child i.
bool trie_view_child(const trie* t, const trie_node_view* view, int32_t i, trie_node_view* child);
// The view one label further along; false if no child has that label.
bool trie_view_step(const trie* t, const trie_node_view* view, uint16_t label, trie_node_view* next);

// A walk over the keys with values that start with a prefix, in label order
// (a key before the keys it is a prefix of).  Zero-initialise, start, then
// call trie_walk_next until it says false; trie_walk_free releases it at any
// point.  What it holds of the store is valid until the next insertion: a
// caller that lets the trie change stops the walk.
struct trie_walk_frame {
  trie_node_view view;
  int32_t next_child;  // -1 before the node's own entry
};

struct trie_walk {
  trie_walk_frame* frames;
  uint16_t* key;  // the prefix, then key[prefix_length + i] from frames[i] to frames[i + 1]
  size_t prefix_length;
  size_t depth;
  size_t capacity;
};

struct trie_entry {
  const uint16_t* key;  // valid until the next step
  size_t key_length;
  const int32_t* values;
  int32_t value_count;
};

// False, with a walk that yields nothing, if no key starts with the prefix.
bool trie_walk_start(const trie* t, trie_walk* w, const uint16_t* prefix, size_t prefix_length);
bool trie_walk_next(const trie* t, trie_walk* w, trie_entry* out);
void trie_walk_free(trie_walk* w);

// The keys with values that key starts with (itself included, the empty key
// never), shortest first, into out (room for key_length); their count.
struct trie_prefix {
  size_t length;
  const int32_t* values;
  int32_t value_count;
};
size_t trie_prefixes(const trie* t, const uint16_t* key, size_t key_length, trie_prefix* out);

// The store as the source of a query's sets (see value_sets.h).
value_source trie_value_source(const trie* t);

// Keys and values gathered for a bulk load.  Inserting them in key order
// instead of the caller's makes each insertion walk the path the previous one
// left in cache, and numbers the nodes close to the order the packer visits
// them; the trie itself does not depend on the order.
//
// Item i's key is units[key_ends[i - 1] .. key_ends[i]) and its values
// values[value_ends[i - 1] .. value_ends[i]), with 0 before the first item.
// Each array grows on its own by realloc, which moves no bytes once it is
// large; offsets are 32-bit, as in the store.
struct trie_batch {
  uint32_t* key_ends;
  uint32_t* value_ends;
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
// The same store, its values copied in on up to `threads` threads (the
// caller's among them): a large batch's values fill fresh pages, whose faults
// cost more than the copy and overlap across threads.  One thread: exactly
// trie_insert_batch.
void trie_insert_batch_spread(trie* t, trie_batch* b, int threads);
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
// trie_pack writing into `block`, `capacity` bytes from this allocator that
// the store takes over (freed if it is not used): a caller done with a big
// array, such as a batch's values, spares the image faulting in new pages.
const uint8_t* trie_pack_in(trie* t, void* block, size_t capacity, int32_t* length);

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
