// Tokens gathered before they are posted, with their messages: the
// tokenizer writes each one straight in, and the worker posts the batch to
// its token table when it is full.
#ifndef INDEXER_TOKEN_BATCH_H
#define INDEXER_TOKEN_BATCH_H

#include <cstddef>
#include <cstdint>

// A lookup is a chain of loads that mostly miss the cache (slot, entry,
// units); posting a batch starts the loads of all its tokens before it
// waits for any.
constexpr size_t TOKEN_BATCH = 256;
constexpr size_t TOKEN_BATCH_UNITS = 8192;
// Units readable past a key's end, in a batch and in a token table: keys
// are compared and hashed sixteen units a step.
constexpr size_t KEY_PAD = 16;
struct token_batch {
  size_t count;
  size_t fill;  // units used
  uint32_t lengths[TOKEN_BATCH];
  uint32_t messages[TOKEN_BATCH];
  uint32_t hashes[TOKEN_BATCH];
  uint16_t units[TOKEN_BATCH_UNITS + KEY_PAD];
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

#endif  // INDEXER_TOKEN_BATCH_H
