// One indexing run: a mailbox range or a list of message files cut into
// parts, several a worker thread, each thread with its own token table,
// reader and tokenizer; then one merge in mailbox order (a thread for each
// range of token hashes), the trie and its packed image.  The caller's
// thread only waits, calling `tick` about every 0.25 s (progress, signals).
#ifndef INDEXER_INDEX_RUN_H
#define INDEXER_INDEX_RUN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "indexer/message_tokens.h"

struct trie;

// Message numbers are 32-bit values that stay positive.
constexpr uint64_t MAX_MESSAGES = 0x7FFFFFFF;
constexpr double TICK_SECONDS = 0.25;

enum class run_status {
  DONE,
  CANCELLED,    // tick said stop
  READ_FAILED,  // error_number, error_path
  TOO_MANY,     // more messages than MAX_MESSAGES can number
  NO_MEMORY,    // a parser's buffer could not grow
  HOST_FAILED,  // the host's decoder failed; it holds the error
  OVERFULL,     // a key holds more values than its node can (overfull_token, overfull_count)
  TOO_LARGE,    // the image format cannot express this trie otherwise
};

struct message_row {
  uint64_t offset;
  uint64_t length;
  message_fields fields;
};

struct index_request {
  // An mbox: the messages whose envelope lines start in [start, end).
  int fd;
  uint64_t start;
  uint64_t end;
  // Or, when `files` is not null, each file one message.
  const std::vector<std::string>* files;
  uint32_t first_number;
  int jobs;
  bool rows;
  bool pack;
  size_t block;  // read size, 0 for READ_BLOCK
  text_host host;
};

struct index_outcome {
  run_status status;
  int error_number;
  size_t error_path;  // index in files
  uint64_t messages;
  uint64_t tokens;
  uint64_t bytes_read;
  uint64_t distinct_tokens;
  int32_t trie_nodes;
  trie* store;  // holds the packed image when packed; the caller frees it
  const uint8_t* image;
  int32_t image_length;
  std::vector<uint16_t> overfull_token;
  uint64_t overfull_count;
  std::vector<message_row> rows;
  std::vector<size_t> vanished;  // indexes in files
  // Wall-clock seconds of the phases: reading to merged postings, loading
  // the store, packing.
  double parallel_seconds;
  double store_seconds;
  double pack_seconds;
};

struct index_control {
  std::atomic<bool> cancel{false};
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> bytes{0};
};

// Runs the request; tick(context, control) is called from this thread about
// every TICK_SECONDS while the work goes on, and returning false cancels it.
void run_index(const index_request& request, index_control* control,
               bool (*tick)(void* context, index_control* control), void* tick_context, index_outcome* out);

// The envelope lines that start in [start, end), ascending; false on a read
// error (*error_number).  A file whose first line is not one has none.
bool envelope_offsets(int fd, uint64_t start, uint64_t end, std::vector<uint64_t>* offsets,
                      int* error_number);

// Where part i of `count` starts in `units` of work (bytes or files), from
// 0 (i == 0) to units (i == count).  The parts shrink toward the end, so
// that the last ones, taken while the other threads finish, are short and
// the threads end about together.
uint64_t part_point(uint64_t units, size_t i, size_t count);

// memcpy over up to `jobs` threads: into a fresh block of tens of megabytes
// the page faults cost more than the copy, and those of several threads
// overlap.
void copy_spread(void* to, const void* from, size_t length, int jobs);

#endif  // INDEXER_INDEX_RUN_H
