// Reads packed trie images (what trie_pack writes) in place, without
// unpacking them: lookups, a walk over every key, and a check of the whole
// structure.  The bytes may be anything at all: every word read is checked
// against the bounds of the image, every walk is bounded by its size, and a
// malformed image yields a message naming the word position, worded as
// tools/pravik_image.py words it.  Nothing here knows the interpreter.
#ifndef PRAVIK_IMAGE_READER_H
#define PRAVIK_IMAGE_READER_H

#include <cstddef>
#include <cstdint>

#include "pravik/value_sets.h"

struct image_prefix_table;

// An opened image: the caller keeps the bytes alive and unchanged, and
// image_close releases what lookups built.
struct image_reader {
  const uint8_t* data;
  size_t word_count;
  uint32_t root;            // position of the root's record
  uint32_t table_position;  // the character table's first word, the end of the records
  size_t table_length;      // labels, the fill unit not counted
  bool table_fill;
  // The table index of each label below 256, or -1: in an ascending table
  // they are its first entries, so opening reads at most 256 of them.
  // Lookups of other labels search the entries from narrow_count on.
  int16_t narrow_index[256];
  size_t narrow_count;
  // True from image_open: the bytes stay as they are while the reader
  // lives, so lookups may keep what they learn of them.  A caller whose
  // bytes may change (a writable buffer read in place) clears it after
  // image_open, and every lookup then reads the bytes as they are.
  bool bytes_fixed;
  // With fixed bytes, the records of the first few levels by their keys,
  // built by the first lookup and used by every later one, so that a lookup
  // skips the scans of the widest records.  Lookups on one reader must not
  // run concurrently.
  mutable bool prefix_table_tried;
  mutable image_prefix_table* prefix_table;
};

struct image_error {
  char* message;  // null until a failure; released by image_error_clear
  int64_t word;   // the position the message names, -1 for the image length
};

void image_error_clear(image_error* e);

// Checks the length, the three header words and the table position, and
// indexes the table's first labels: O(1), whatever the image size.
// Everything else is checked as it is read.
bool image_open(image_reader* r, const uint8_t* data, size_t length, image_error* e);

// Releases the prefix table; the reader may then be opened again.  Harmless
// on a reader that failed to open or was closed already.
void image_close(image_reader* r);

// The prefix table's figures: its size in bytes (at most 1 MB), the key
// length its whole levels cover, and its entries, those of the partial
// level below them among them; all 0 until a lookup built one.
struct image_prefix_figures {
  size_t bytes;
  uint32_t depth;
  uint32_t entries;
  uint32_t partial;
  bool complete;  // every record above its last whole level read whole
};
image_prefix_figures image_prefix_table_figures(const image_reader* r);

// One record's value set, read in place; image_value(r, v, i) is the i-th
// value in the store's order.
struct image_values {
  uint32_t count;
  uint32_t kind;
  uint32_t field;        // kinds 0 and 1
  uint32_t half;         // kind 1: bits per value
  uint64_t first_word;   // kinds 2 and 3: the first extension word
  uint32_t inline_at;    // kind 2: index of the inline value, count when there is none
  uint32_t inline_value;
  bool seen_ascending = false;  // the reader read every value and saw them strictly ascending as signed
};

int32_t image_value(const image_reader* r, const image_values* v, uint32_t i);
// Values first to first + count - 1 of v, in the store's order, into out.
void image_values_copy(const image_reader* r, const image_values* v, uint32_t first, uint32_t count, int32_t* out);

enum class image_lookup { found, absent, malformed };

// The values of key, as trie_find gives them for the trie that was packed.
// A key without values reads as absent: its record is the one of an inner
// node.  Checks the records on the key's path, as far as it reads them.
image_lookup image_find(const image_reader* r, const uint16_t* key, size_t key_length, image_values* values,
                        image_error* e);
// The same over 8-bit units (a Latin-1 string's own).
image_lookup image_find_latin1(const image_reader* r, const uint8_t* key, size_t key_length,
                               image_values* values, image_error* e);
// The same over 32-bit units; a unit above 0xFFFF anywhere in the key sets
// *wide and yields absent, whether or not the units before it match.
image_lookup image_find_wide(const image_reader* r, const uint32_t* key, size_t key_length,
                             image_values* values, bool* wide, image_error* e);
// The same over code points, each above 0xFFFF taken as its UTF-16
// surrogate pair, as a host that holds code points stores such a key.
image_lookup image_find_utf32(const image_reader* r, const uint32_t* key, size_t key_length,
                              image_values* values, image_error* e);

// A depth-first walk over every record, children in label order, giving each
// key that has values.  It checks what it reads and that the records it
// leaves follow one another from word 3 to the table (post-order), which
// bounds it by the image size whatever the edges say.  Zero-initialise, then
// call image_walk_next until it says done or malformed; image_walk_free
// releases it at any point.
struct image_walk_frame {
  uint32_t start;
  uint32_t end;        // of the record, past its last edge
  size_t first_child;  // its children's entries in image_walk::children
  uint32_t child_count;
  uint32_t next_child;
};

// A record's edges are read when it is entered, so that its words are not
// visited again between its children's subtrees.
struct image_walk_child {
  uint32_t target;
  uint16_t label;
};

enum class walk_state : uint8_t { unstarted, below_prefix, walking, finished };

struct image_walk {
  image_walk_frame* frames;
  uint16_t* key;  // the prefix, then key[prefix_length + i], the label from frames[i] to frames[i + 1]
  size_t prefix_length;
  uint32_t subtree_root;   // of a walk below a prefix
  uint32_t subtree_limit;  // the record above it
  bool anchored;           // the walk knows where the next record to be left must start
  size_t depth;
  size_t capacity;
  image_walk_child* children;  // of every record on the path, by frame
  size_t child_total;
  size_t child_capacity;
  size_t deepest;     // the longest key seen so far
  uint64_t expected;  // where the next record to be left must start
  walk_state state;
  uint64_t used_labels[1024];
};

struct image_entry {
  const uint16_t* key;  // valid until the next step
  size_t key_length;
  image_values values;
};

enum class walk_step { entry, done, malformed };

walk_step image_walk_next(const image_reader* r, image_walk* w, image_entry* out, image_error* e);
void image_walk_free(image_walk* w);

// Makes w (zero-initialised or freed) a walk over the keys that start with
// prefix, in the same order; with an empty prefix, the walk of every record
// above.  Absent, with a walk that yields nothing, if no record has that
// key.  A walk below a prefix checks what it reads and that the records it
// leaves follow one another, up to the prefix's record, which bounds it as
// the whole walk is bounded; what lies outside the subtree it does not read
// (the character table included, so the label order is the table's order,
// which only a check of the table proves ascending).
image_lookup image_walk_prefix(const image_reader* r, image_walk* w, const uint16_t* prefix, size_t prefix_length,
                               image_error* e);

// The keys with values that key starts with (itself included, the empty key
// never), shortest first: lengths[i] units, values[i].  Both arrays have room
// for key_length entries.  Found or malformed.
image_lookup image_prefixes(const image_reader* r, const uint16_t* key, size_t key_length, size_t* lengths,
                            image_values* values, size_t* count, image_error* e);

// The image as the source of a query's sets (see value_sets.h), reporting
// a malformed image's first fault into *error (image_query.cpp).
struct image_source {
  const image_reader* reader;
  image_error* error;
};
value_source image_value_source(image_source* s);


// Size figures of a checked image, the reader CLI's list.
struct image_stats {
  uint64_t image_bytes;
  uint64_t record_words;
  uint64_t table_words;
  uint64_t node_records;
  uint64_t narrow_headers;
  uint64_t wide_headers;
  uint64_t leaves;
  uint64_t edges;
  uint64_t short_edges;
  uint64_t long_edges;
  uint64_t table_entries;
  uint64_t table_fill_units;
  uint64_t nodes_without_values;
  uint64_t kind_single;
  uint64_t kind_pair;
  uint64_t kind_short_list;
  uint64_t kind_long_list;
  uint64_t value_extension_words;
  uint64_t values;
  uint64_t longest_key;
};

struct image_figure {
  const char* name;
  uint64_t value;
};

static const int image_figure_count = 20;

// The figures with the CLI's names, in its order.
void image_stats_figures(const image_stats* s, image_figure out[image_figure_count]);

// Checks everything the format promises, in tools/pravik_image.py's order,
// so the first fault found is the one it reports.  Fills *stats if given.
bool image_check(const image_reader* r, image_stats* stats, image_error* e);

// A walk that failed reports what it met first, which need not be the first
// fault in the image's order; this replaces e with image_check's report.
void image_explain(const image_reader* r, image_error* e);

#endif  // PRAVIK_IMAGE_READER_H
