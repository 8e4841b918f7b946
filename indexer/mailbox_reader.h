// Reading mailboxes in large blocks with pread, never by mapping: a mailbox
// that another process truncates or appends to while it is read only ends
// the read early (or is read up to where it ended at the start), where a
// mapping would take SIGBUS on the pages that vanished.
#ifndef INDEXER_MAILBOX_READER_H
#define INDEXER_MAILBOX_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr size_t READ_BLOCK = 1 << 20;

// How many bytes a step the line scans compare: the widest this CPU runs,
// chosen once when the library loads.
enum class scan_width { BYTES, SSE2, AVX2 };

// For tests, to run the narrower paths too: sets the width (never wider than
// the CPU runs) and returns the one in effect.  Not while a run reads.
scan_width set_scan_width(scan_width width);
scan_width current_scan_width();

// The bytes a reader holds.  Never cleared to zeros (pread fills them), and
// kept from one reader_open to the next, so a worker reading part after
// part allocates and faults in its window once.
struct read_buffer {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
  char* data() { return bytes.get(); }
  const char* data() const { return bytes.get(); }
  size_t size() const { return capacity; }
};

// A window of the file over [position, end), read forward.  Lines are split
// after each line feed, as Python's binary file iteration splits them.
struct block_reader {
  int fd;
  uint64_t position;  // the file offset of data[0]
  uint64_t end;       // bytes at or past this are never read
  read_buffer data;
  size_t begin;  // the unread part is data[begin, fill)
  size_t fill;
  size_t block;  // bytes asked for per read at most (smaller in tests)
  bool eof;
  bool line_start;  // data[begin] starts a line
  int error;        // errno of a failed read, else 0
};

void reader_open(block_reader* r, int fd, uint64_t start, uint64_t end, size_t block);
inline uint64_t reader_offset(const block_reader* r) { return r->position + r->begin; }

// The next line, line feed included (the last one may have none); valid
// until the next call.  False at the end, or on a read error (r->error).
bool next_line(block_reader* r, const char** line, size_t* length);

// Moves to the next line that starts with "From " (the current one
// included when it starts a line); false when there is none before the end.
bool skip_to_envelope(block_reader* r);

// True for an envelope line (an mbox separator).
inline bool is_envelope(const char* line, size_t length) {
  return length >= 5 && line[0] == 'F' && line[1] == 'r' && line[2] == 'o' && line[3] == 'm' && line[4] == ' ';
}

inline bool is_empty_line(const char* line, size_t length) {
  return (length == 1 && line[0] == '\n') || (length == 2 && line[0] == '\r' && line[1] == '\n');
}

// The header that starts at the reader's position, in place: its lines up
// to and including the first empty line (*complete), or up to the next
// envelope line (*at_envelope, the reader left at it) or the end.  The
// reader moves past it; *header stays valid until the next read.  False on
// a read error.
bool header_in_place(block_reader* r, char** header, size_t* length, bool* complete, bool* at_envelope);

// A header cut short (by the end of the input or the next envelope line)
// gets its closing empty line, for the parser stores a field only once the
// next line begins.
void close_header(std::string* header, bool has_empty_line);

// Reads one message's header from r: its lines up to and including the
// first empty line.  The reader is left after that line.  A saved message
// (an mbox file without an envelope line) may open with a UTF-8 byte-order
// mark or blank lines, as editors write them; those are not its header.
bool read_single_header(block_reader* r, std::string* header, bool saved_message);

// The offset of the first envelope line that starts at or after `from`
// within [from, end), or `end` if there is none.  -1 on a read error.  The
// search reads through `scratch` (its buffer is kept).
int64_t next_envelope(block_reader* scratch, int fd, uint64_t from, uint64_t end, size_t block, int* error);

#endif  // INDEXER_MAILBOX_READER_H
