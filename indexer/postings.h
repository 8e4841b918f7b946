// Which messages hold which token.  Each worker fills its own table with
// message numbers local to its part of the mailbox and groups it by token;
// the merge renumbers them and joins the tables in mailbox order, a thread
// for each range of token hashes, so the result does not depend on how the
// work was split.
#ifndef INDEXER_POSTINGS_H
#define INDEXER_POSTINGS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "indexer/token_batch.h"
#include "pravik/trie.h"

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

// A worker's postings grouped by token, and its tokens grouped by the merge
// bucket their hash falls in, so that each merge thread reads only its own
// tokens and each token's messages as one run.
struct grouped_postings {
  std::vector<uint32_t> starts;         // token k's messages: messages[starts[k], starts[k + 1])
  std::unique_ptr<uint32_t[]> messages;  // local numbers, ascending for each token (never zeroed first)
  std::vector<uint32_t> bucket_starts;  // bucket b's tokens: tokens[bucket_starts[b], bucket_starts[b + 1])
  std::vector<uint32_t> tokens;         // ascending in each bucket
};

// Posts each token of the batch for its message, in order: a message's
// repeats are posted once, and messages come in ascending order.  The batch
// is left empty.
void token_post_batch(token_table* t, token_batch* b);
// Groups the table's postings for a merge over `buckets` threads, and frees
// them in the table (its tokens stay).
void group_postings(token_table* t, size_t buckets, grouped_postings* out);

// The postings of every table as a bulk load of the store: table i's local
// message numbers shifted by first[i], each key's messages in mailbox order.
// The keys come bucket by bucket; the trie does not depend on their order.
struct merged_postings {
  trie_batch batch{};
  merged_postings() = default;
  merged_postings(const merged_postings&) = delete;
  merged_postings& operator=(const merged_postings&) = delete;
  ~merged_postings() { trie_batch_free(&batch); }
};
// Tables in mailbox order, each grouped for the same number of buckets; one
// thread a bucket.
void merge_postings(const std::vector<const token_table*>& tables, const std::vector<const grouped_postings*>& groups,
                    const std::vector<uint32_t>& first, merged_postings* out);

// The same batch from a run's only table, straight from its postings,
// numbered from `first`: no grouped copy and no merge.  Frees the table's
// postings (its tokens stay).
void table_postings(token_table* t, uint32_t first, merged_postings* out);

// Loads the postings into a trie store (the caller frees it) on up to
// `threads` threads; the batch stays.
trie* postings_trie(merged_postings* m, size_t threads);

// A key whose values the image format cannot hold at its node: the one with
// the most values (ties: the first in key order), as its item in the batch.
// False if there is none.
bool overfull_key(const trie* t, const merged_postings& m, size_t* item, uint64_t* count);

#endif  // INDEXER_POSTINGS_H
