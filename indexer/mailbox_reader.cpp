#include "indexer/mailbox_reader.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Room for `size` bytes at least, the first `keep` of them kept; doubling,
// so that a window that keeps a line across reads grows once, not each time.
void grow(read_buffer* b, size_t keep, size_t size) {
  if (size < 2 * b->capacity) size = 2 * b->capacity;
  std::unique_ptr<char[]> bigger(new char[size]);
  if (keep) std::memcpy(bigger.get(), b->bytes.get(), keep);
  b->bytes = std::move(bigger);
  b->capacity = size;
}

// Reads more of the file behind the unread bytes, moving them to the front
// and growing the window when it is full.  False when nothing more came.
bool refill(block_reader* r) {
  if (r->eof) return false;
  if (r->begin > 0) {
    std::memmove(r->data.data(), r->data.data() + r->begin, r->fill - r->begin);
    r->position += r->begin;
    r->fill -= r->begin;
    r->begin = 0;
  }
  if (r->data.size() - r->fill < r->block) grow(&r->data, r->fill, r->fill + (r->fill > r->block ? r->fill : r->block));
  uint64_t at = r->position + r->fill;
  if (at >= r->end) {
    r->eof = true;
    return false;
  }
  size_t want = r->data.size() - r->fill;
  if (want > r->block) want = r->block;
  if (want > r->end - at) want = static_cast<size_t>(r->end - at);
  for (;;) {
    ssize_t got = pread(r->fd, r->data.data() + r->fill, want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      r->error = errno;
      r->eof = true;
      return false;
    }
    if (got == 0) {  // the file is shorter than it was: it ends here
      r->eof = true;
      return false;
    }
    r->fill += static_cast<size_t>(got);
    return true;
  }
}

// The offset past the whole lines from `end` on in data[0, fill) that
// neither start with "From " nor are empty: most of a header, found
// sixteen bytes a compare instead of a call a line.  The caller reads the
// line it stops at (and any past the last full block) itself.
size_t skip_plain_lines(const char* data, size_t end, size_t fill) {
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n');
  for (size_t at = end; fill - at >= 16; at += 16) {
    unsigned hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)), lf)));
    for (; hits; hits &= hits - 1) {
      size_t stop = at + static_cast<size_t>(__builtin_ctz(hits)) + 1;
      if (is_envelope(data + end, stop - end) || is_empty_line(data + end, stop - end)) return end;
      end = stop;
    }
  }
#else
  (void)data;
  (void)fill;
#endif
  return end;
}

// The first "\nFrom " wholly inside data[0, length), or null: memmem's
// answer, found by the pairs of a line feed and an 'F' sixteen bytes at a
// time, as a body has few of those.
const char* find_envelope_break(const char* data, size_t length) {
  size_t at = 0;
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i f = _mm_set1_epi8('F');
  for (; length - at >= 17; at += 16) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
    unsigned hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lf), _mm_cmpeq_epi8(next, f))));
    for (; hits; hits &= hits - 1) {
      size_t hit = at + static_cast<size_t>(__builtin_ctz(hits));
      if (length - hit >= 6 && std::memcmp(data + hit, "\nFrom ", 6) == 0) return data + hit;
    }
  }
#endif
  const void* hit = length - at >= 6 ? memmem(data + at, length - at, "\nFrom ", 6) : nullptr;
  return static_cast<const char*>(hit);
}

}  // namespace

void reader_open(block_reader* r, int fd, uint64_t start, uint64_t end, size_t block) {
  r->fd = fd;
  r->position = start;
  r->end = end < start ? start : end;
  r->begin = 0;
  r->fill = 0;
  r->block = block ? block : READ_BLOCK;
  r->eof = false;
  r->line_start = true;
  r->error = 0;
}

bool next_line(block_reader* r, const char** line, size_t* length) {
  size_t searched = r->begin;
  for (;;) {
    const char* base = r->data.data();
    const void* lf = r->fill > searched ? std::memchr(base + searched, '\n', r->fill - searched) : nullptr;
    if (lf) {
      size_t stop = static_cast<size_t>(static_cast<const char*>(lf) - base) + 1;
      *line = base + r->begin;
      *length = stop - r->begin;
      r->begin = stop;
      r->line_start = true;
      return true;
    }
    size_t unread = r->fill - r->begin;
    if (!refill(r)) {
      if (r->error || r->begin == r->fill) return false;
      *line = r->data.data() + r->begin;
      *length = r->fill - r->begin;
      r->begin = r->fill;
      return true;
    }
    searched = unread;  // the window moved to the front
  }
}

bool skip_to_envelope(block_reader* r) {
  for (;;) {
    const char* base = r->data.data();
    size_t unread = r->fill - r->begin;
    if (r->line_start && unread < 5 && !r->eof) {
      refill(r);
      continue;
    }
    if (r->line_start && is_envelope(base + r->begin, unread)) return true;
    const char* hit = find_envelope_break(base + r->begin, unread);
    if (hit) {
      r->begin = static_cast<size_t>(hit - base) + 1;
      r->line_start = true;
      return true;
    }
    // Keep a last line too short to tell yet; everything else is read.
    const void* last = unread ? memrchr(base + r->begin, '\n', unread) : nullptr;
    size_t after = last ? static_cast<size_t>(static_cast<const char*>(last) - base) + 1 : r->fill;
    if (last && r->fill - after < 5) {
      r->begin = after;
      r->line_start = true;
    } else if (last || !r->line_start || unread >= 5) {
      r->begin = r->fill;
      r->line_start = false;
    }
    if (!refill(r)) {
      r->begin = r->fill;
      return false;
    }
  }
}

bool header_in_place(block_reader* r, char** header, size_t* length, bool* complete, bool* at_envelope) {
  *complete = false;
  *at_envelope = false;
  size_t end = skip_plain_lines(r->data.data(), r->begin, r->fill);  // the header so far is data[begin, end)
  for (;;) {
    const char* base = r->data.data();
    const void* lf = r->fill > end ? std::memchr(base + end, '\n', r->fill - end) : nullptr;
    size_t stop;
    if (lf) {
      stop = static_cast<size_t>(static_cast<const char*>(lf) - base) + 1;
    } else {
      size_t before = r->begin;
      bool more = refill(r);
      end -= before - r->begin;  // the window may have moved to the front, more or not
      if (more) continue;
      if (r->error) return false;
      stop = r->fill;  // the last line, without a line feed
      if (stop == end) break;
    }
    const char* line = r->data.data() + end;
    size_t line_length = stop - end;
    if (is_envelope(line, line_length)) {
      *at_envelope = true;
      break;
    }
    end = stop;
    if (is_empty_line(line, line_length)) {
      *complete = true;
      break;
    }
    if (!lf) break;
  }
  *header = r->data.data() + r->begin;
  *length = end - r->begin;
  r->begin = end;
  r->line_start = true;
  return true;
}

void close_header(std::string* header, bool has_empty_line) {
  if (has_empty_line) return;
  if (header->empty() || header->back() != '\n') header->push_back('\n');
  header->push_back('\n');
}

bool read_single_header(block_reader* r, std::string* header, bool saved_message) {
  header->clear();
  const char* line;
  size_t length;
  bool first = true;
  while (next_line(r, &line, &length)) {
    if (saved_message && first && length >= 3 && std::memcmp(line, "\xEF\xBB\xBF", 3) == 0) {
      line += 3;
      length -= 3;
    }
    first = false;
    if (saved_message && header->empty() && is_empty_line(line, length)) continue;
    header->append(line, length);
    if (is_empty_line(line, length)) {
      close_header(header, true);
      return true;
    }
  }
  close_header(header, false);
  return r->error == 0;
}

int64_t next_envelope(block_reader* scratch, int fd, uint64_t from, uint64_t end, size_t block, int* error) {
  if (from >= end) return static_cast<int64_t>(end);
  block_reader& r = *scratch;
  // Start a byte early, so that the search sees whether `from` starts a line.
  reader_open(&r, fd, from == 0 ? 0 : from - 1, end, block);
  r.line_start = from == 0;
  bool found = skip_to_envelope(&r);
  if (r.error) {
    *error = r.error;
    return -1;
  }
  return found ? static_cast<int64_t>(reader_offset(&r)) : static_cast<int64_t>(end);
}
