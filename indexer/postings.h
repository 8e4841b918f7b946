// Which messages hold which token.  Each worker keeps one token table over
// all the parts it runs, so that a token is learnt once a worker; a part
// records its postings against it, message by message with numbers local to
// the part, and groups them by token.  The merge interns each worker's
// table once, renumbers the messages and joins the parts in mailbox order,
// a thread for each range of token hashes, so the result does not depend on
// how the work was split.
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
  uint32_t last_message;  // the table's number of the last message it was posted for, plus 1 (0: none)
  uint32_t part_token;    // its number in the part it was last posted in
};

// A slot of the open-addressing set: the key's hash beside its entry
// number, eight bytes, so that the set of a mailbox's tokens stays in the
// cache as far as it can.
struct token_slot {
  uint32_t hash;
  uint32_t entry;  // entry number + 1; 0 for an empty slot
};

// An open-addressing set of tokens (UTF-16 keys), numbered from 0 in order
// of first appearance.  Its messages are numbered on from part to part.
struct token_table {
  std::vector<uint16_t> units;  // the keys', then KEY_PAD zeros (once there is a key)
  std::vector<token_entry> entries;
  std::vector<token_slot> slots;
  uint32_t numbered = 0;  // messages of the parts ended so far (since the last renumbering)
};

// The units of a table's keys, without the pad after them.
inline size_t key_units(const token_table& t) { return t.units.empty() ? 0 : t.units.size() - KEY_PAD; }

// A part's postings against its worker's table: the part's own numbers for
// its tokens, and where each message's postings end, so that no posting
// holds its message.
struct part_postings {
  uint32_t base;                       // the table's number of the part's first message
  std::vector<uint32_t> tokens;        // the table's token of each of the part's tokens
  std::vector<uint32_t> posts;         // the part's token of each posting, message by message
  std::vector<uint32_t> message_ends;  // message m's postings end at posts[message_ends[m]]
};

// A worker's tokens over all its parts, as the merge reads them.
struct worker_tokens {
  token_table table;
  part_postings part;  // of the part it runs: grouped at its end, the arrays kept for the next
  std::vector<uint32_t> counts;         // each token's postings over the parts grouped
  std::vector<uint32_t> bucket_starts;  // bucket b's tokens: tokens[bucket_starts[b], bucket_starts[b + 1])
  std::vector<uint32_t> tokens;
  std::vector<uint32_t> keys;  // each token's key in its bucket, which the merge sets
};

// A part's postings grouped by token, and its tokens grouped by the merge
// bucket their hash falls in, so that each merge thread reads only its own
// tokens and each token's messages as one run.
struct grouped_postings {
  std::vector<uint32_t> bucket_starts;   // bucket b's tokens: tokens[bucket_starts[b], bucket_starts[b + 1])
  std::vector<uint32_t> tokens;          // the worker's token of each, bucket by bucket
  std::vector<uint32_t> starts;          // token j's messages: messages[starts[j], starts[j + 1])
  std::unique_ptr<uint32_t[]> messages;  // local numbers, ascending for each token (never zeroed first)
};

// A table's hash of a key, and whether two keys of one length are the same
// (both with KEY_PAD units readable past their ends, whatever those hold);
// the table's own inline copies, for the tests.
uint32_t token_key_hash(const uint16_t* key, size_t length);
bool same_token_keys(const uint16_t* a, const uint16_t* b, size_t length);

// Starts a part on the table: its messages are numbered from 0 in the part.
void token_part_begin(token_table* t, part_postings* p);
// Posts each token of the batch for its message, in order: a message's
// repeats are posted once, and messages come in ascending order.  The batch
// is left empty.
void token_post_batch(token_table* t, part_postings* p, token_batch* b);
// Ends the part, which held `messages` messages (the last ones may have had
// no tokens).
void token_part_end(token_table* t, part_postings* p, uint32_t messages);

// Groups an ended part's postings for a merge over `buckets` threads, adds
// them to the worker's counts and empties them (their room stays).
void group_postings(worker_tokens* w, part_postings* p, size_t buckets, grouped_postings* out);
// Groups the worker's tokens by bucket, once its parts are grouped.
void group_tokens(worker_tokens* w, size_t buckets);

// The postings of every part as a bulk load of the store, each key's
// messages in mailbox order.
// The keys come bucket by bucket; the trie does not depend on their order.
struct merged_postings {
  trie_batch batch{};
  merged_postings() = default;
  merged_postings(const merged_postings&) = delete;
  merged_postings& operator=(const merged_postings&) = delete;
  ~merged_postings() { trie_batch_free(&batch); }
};
// Parts in mailbox order, part i run by workers[owners[i]] and its local
// message numbers shifted by first[i]; every part and worker grouped for the
// same number of buckets.  One thread a bucket.
void merge_postings(const std::vector<worker_tokens*>& workers, const std::vector<const grouped_postings*>& parts,
                    const std::vector<size_t>& owners, const std::vector<uint32_t>& first, merged_postings* out);

// The same batch from a run's only part, straight from its postings,
// numbered from `first`: no grouped copy and no merge.  Frees the part's
// postings.
void table_postings(const token_table* t, part_postings* p, uint32_t first, merged_postings* out);

// Loads the postings into a trie store (the caller frees it) on up to
// `threads` threads; the batch stays.
trie* postings_trie(merged_postings* m, size_t threads);

// A key whose values the image format cannot hold at its node: the one with
// the most values (ties: the first in key order), as its item in the batch.
// False if there is none.
bool overfull_key(const trie* t, const merged_postings& m, size_t* item, uint64_t* count);

#endif  // INDEXER_POSTINGS_H
