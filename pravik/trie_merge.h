// Merges packed images into one store: a k-way merge of their walks in label
// order, each image's values shifted by its offset.  Packing the store then
// gives the image of the union of the images' keys.  Nothing here knows the
// interpreter.
#ifndef PRAVIK_TRIE_MERGE_H
#define PRAVIK_TRIE_MERGE_H

#include <cstddef>
#include <cstdint>

#include "pravik/image_reader.h"
#include "pravik/trie.h"

struct merge_source {
  const image_reader* reader;
  int64_t offset;
};

enum class merge_status { merged, malformed, out_of_range, overlap };

struct merge_report {
  merge_status status;
  size_t source;      // malformed, out_of_range: the image at fault
  image_error error;  // malformed: what its walk met (released by image_error_clear)
};

// Inserts every key of every source into t (an empty store).  A shifted value
// outside 0 .. 2^31 - 1, or two sources whose shifted value ranges overlap,
// stop it; t is then partly filled and only fit for trie_free.
merge_status trie_merge(trie* t, const merge_source* sources, size_t count, merge_report* report);

// Why trie_pack refused t: the first key in label order whose node the
// format cannot express.  False if every node fits (the image is too large).
struct pack_refusal {
  uint16_t* key;  // checked allocation, released by pack_refusal_clear
  size_t key_length;
  int32_t child_count;
  int32_t value_count;
  uint32_t value_cap;  // the most values the format holds at that node
};

bool trie_pack_refusal(const trie* t, pack_refusal* out);
void pack_refusal_clear(pack_refusal* r);

#endif  // PRAVIK_TRIE_MERGE_H
