// Which messages hold which token.  Each worker fills its own table with
// message numbers local to its part of the mailbox; the merge renumbers them
// and joins the tables in mailbox order, so the result does not depend on
// how the work was split.
#ifndef INDEXER_POSTINGS_H
#define INDEXER_POSTINGS_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct trie;

struct token_entry {
  uint32_t key;  // where its units start in token_table::units
  uint32_t length;
  uint32_t hash;
  uint32_t last_message;  // the last message it was posted for, plus 1 (0: none)
};

// A slot of the open-addressing set: the key's hash, length and first units
// beside its entry number, so that a probe for a short key reads nothing
// else and one for a longer key compares only the units past the head.
struct token_slot {
  uint32_t hash;
  uint32_t entry;  // entry number + 1; 0 for an empty slot
  uint64_t head;   // length | first three units << 16, 32, 48 (missing ones 0)
};

// An open-addressing set of tokens (UTF-16 keys), numbered from 0 in order
// of first appearance, and the (token, message) postings in message order.
struct token_table {
  std::vector<uint16_t> units;
  std::vector<token_entry> entries;
  std::vector<token_slot> slots;
  std::vector<uint32_t> post_tokens;
  std::vector<uint32_t> post_messages;
};

// The token's number, adding it if it is new.
uint32_t token_intern(token_table* t, const uint16_t* key, size_t length);
// Posts the token for a message; a message's repeats are posted once.
// Messages come in ascending order.
void token_post(token_table* t, const uint16_t* key, size_t length, uint32_t message);

// The postings of every table, tables in mailbox order, table i's local
// message numbers shifted by first[i].
struct merged_postings {
  token_table keys;                    // the tokens, no postings
  std::vector<uint64_t> value_starts;  // token i's messages: values[value_starts[i], value_starts[i + 1])
  std::vector<int32_t> values;
};
void merge_postings(const std::vector<const token_table*>& tables, const std::vector<uint32_t>& first,
                    merged_postings* out);

// Loads the postings into a trie store (the caller frees it).
trie* postings_trie(const merged_postings& m);

// A key whose values the image format cannot hold at its node: the one with
// the most values (ties: the first in key order).  False if there is none.
bool overfull_key(const trie* t, const merged_postings& m, uint32_t* token, uint64_t* count);

#endif  // INDEXER_POSTINGS_H
