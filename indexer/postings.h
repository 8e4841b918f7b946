// Which messages hold which token.  Each worker fills its own table with
// message numbers local to its part of the mailbox; the merge renumbers them
// and joins the tables in mailbox order, so the result does not depend on
// how the work was split.
#ifndef INDEXER_POSTINGS_H
#define INDEXER_POSTINGS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct trie;

struct token_entry {
  uint32_t key;  // where its units start in token_table::units
  uint32_t length;
  uint32_t hash;
  uint32_t last_message;  // the last message it was posted for, plus 1 (0: none)
};

// A slot of the open-addressing set: the key's hash beside its entry
// number, eight bytes, so that the set of a mailbox's tokens stays in the
// cache as far as it can.
struct token_slot {
  uint32_t hash;
  uint32_t entry;  // entry number + 1; 0 for an empty slot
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

// Tokens gathered before they are posted, with their messages.  A lookup is
// a chain of loads that mostly miss the cache (slot, entry, units); posting
// a batch starts the loads of all its tokens before it waits for any.
constexpr size_t TOKEN_BATCH = 256;
constexpr size_t TOKEN_BATCH_UNITS = 8192;
struct token_batch {
  size_t count;
  size_t fill;  // units used
  uint32_t lengths[TOKEN_BATCH];
  uint32_t messages[TOKEN_BATCH];
  uint32_t hashes[TOKEN_BATCH];
  uint16_t units[TOKEN_BATCH_UNITS];
};

inline bool token_batch_room(const token_batch* b, size_t length) {
  return b->count < TOKEN_BATCH && length <= TOKEN_BATCH_UNITS - b->fill;
}

// Takes in the token whose units were written at units + fill.
inline void token_batch_commit(token_batch* b, size_t length, uint32_t message) {
  b->fill += length;
  b->messages[b->count] = message;
  b->lengths[b->count++] = static_cast<uint32_t>(length);
}

// Adds a token for which there is room.
inline void token_batch_add(token_batch* b, const uint16_t* key, size_t length, uint32_t message) {
  // Four units a copy, the last four where the key ends: a call to memcpy
  // costs more than most tokens take.
  uint16_t* to = b->units + b->fill;
  if (length >= 4) {
    uint64_t w;
    for (size_t i = 0; i + 4 < length; i += 4) {
      std::memcpy(&w, key + i, sizeof w);
      std::memcpy(to + i, &w, sizeof w);
    }
    std::memcpy(&w, key + length - 4, sizeof w);
    std::memcpy(to + length - 4, &w, sizeof w);
  } else {
    for (size_t i = 0; i < length; ++i) to[i] = key[i];
  }
  token_batch_commit(b, length, message);
}

// token_post for each token of the batch in order; the batch is left empty.
void token_post_batch(token_table* t, token_batch* b);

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
