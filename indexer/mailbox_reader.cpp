#include "indexer/mailbox_reader.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define READER_AVX2 1
#include <immintrin.h>
#elif defined(__SSE2__)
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

scan_width widest_scan() {
#ifdef READER_AVX2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return scan_width::AVX2;
#endif
#ifdef __SSE2__
  return scan_width::SSE2;
#else
  return scan_width::BYTES;
#endif
}

const scan_width WIDEST = widest_scan();
std::atomic<scan_width> chosen_width{WIDEST};

constexpr size_t NO_LINE = SIZE_MAX;

// Whether the line at p (`left` bytes of it or more in the window, one at
// least) may end a header: an empty line or an envelope line, or too few
// bytes there to tell.  Only a line feed, a carriage return or an 'F' can
// start one, which is what the vector scans look for after each line feed.
inline bool may_stop_header(const char* p, size_t left) {
  switch (p[0]) {
    case '\n':
      return true;
    case '\r':
      return left < 2 || p[1] == '\n';
    case 'F':
      return left < 5 || std::memcmp(p, "From ", 5) == 0;
    default:
      return false;
  }
}

// The vector scans over data[*at, fill): the start of the first line that
// may end a header among those whose line feed they compare, else NO_LINE
// with *at moved past the bytes compared.  Each step reads one byte past
// itself, the first of the next line.
#ifdef __SSE2__
size_t header_stop_sse2(const char* data, size_t* at, size_t fill) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i f = _mm_set1_epi8('F');
  size_t i = *at;
  for (; fill - i >= 17; i += 16) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    __m128i starts = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(next, cr)), _mm_cmpeq_epi8(next, f));
    unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lf), starts)));
    for (; hits; hits &= hits - 1) {
      size_t line = i + static_cast<size_t>(__builtin_ctz(hits)) + 1;
      if (may_stop_header(data + line, fill - line)) return line;
    }
  }
  *at = i;
  return NO_LINE;
}
#endif

#ifdef READER_AVX2
// The bytes that may start such a line, marked where a shuffle by each
// byte's low half finds the byte itself: '\n', '\r' and 'F' differ there,
// every other entry differs from the bytes that select it, and a byte with
// its high bit set shuffles to zero, never to itself.
__attribute__((target("avx2"))) inline __m256i may_start_stop(__m256i bytes) {
  const __m256i starts = _mm256_setr_epi8(1, 0, 0, 0, 0, 0, 'F', 0, 0, 0, '\n', 0, 0, '\r', 0, 0,  //
                                          1, 0, 0, 0, 0, 0, 'F', 0, 0, 0, '\n', 0, 0, '\r', 0, 0);
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(starts, bytes), bytes);
}

// Sixty-four bytes a step, the last few left to the caller's line search.
__attribute__((target("avx2"))) size_t header_stop_avx2(const char* data, size_t* at, size_t fill) {
  const __m256i lf = _mm256_set1_epi8('\n');
  size_t i = *at;
  for (; fill - i >= 65; i += 64) {
    const __m256i* p = reinterpret_cast<const __m256i*>(data + i);
    const __m256i* q = reinterpret_cast<const __m256i*>(data + i + 1);
    __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(p), lf), may_start_stop(_mm256_loadu_si256(q)));
    __m256i high =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(p + 1), lf), may_start_stop(_mm256_loadu_si256(q + 1)));
    uint64_t hits = static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
                    static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32;
    for (; hits; hits &= hits - 1) {
      size_t line = i + static_cast<size_t>(__builtin_ctzll(hits)) + 1;
      if (may_stop_header(data + line, fill - line)) return line;
    }
  }
  *at = i;
  return NO_LINE;
}
#endif

// Passes over the lines from data[end] (a line start) on that can end no
// header: most of one, in bulk instead of a call a line.  Returns the start
// of the line to read next, one that may end the header or one the scan did
// not see the end of.  No line feed lies in data[end, *searched) on the way
// in, and in data[returned, *searched) on the way out, so that a long line
// is searched once, not again after each read.
size_t skip_plain_lines(const char* data, size_t end, size_t fill, size_t* searched) {
  if (*searched < end) *searched = end;
  if (end == fill || may_stop_header(data + end, fill - end)) return end;
  size_t at = *searched;
  size_t line = NO_LINE;
  switch (chosen_width.load(std::memory_order_relaxed)) {
    case scan_width::AVX2:
#ifdef READER_AVX2
      line = header_stop_avx2(data, &at, fill);
      break;
#else
      [[fallthrough]];
#endif
    case scan_width::SSE2:
#ifdef __SSE2__
      line = header_stop_sse2(data, &at, fill);
      break;
#else
      [[fallthrough]];
#endif
    case scan_width::BYTES:
      return end;
  }
  if (line != NO_LINE) {
    *searched = line;
    return line;
  }
  // Every line that ended in the bytes compared was plain: go on from the
  // start of the last one.
  const void* last = at > *searched ? memrchr(data + *searched, '\n', at - *searched) : nullptr;
  *searched = at;
  return last ? static_cast<size_t>(static_cast<const char*>(last) - data) + 1 : end;
}

// The vector scans for a line feed followed by an 'F', as a body has few of
// those: the first "\nFrom " wholly inside data[0, length), else null with
// *at past the bytes compared.
#ifdef __SSE2__
const char* envelope_break_sse2(const char* data, size_t length, size_t* at) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i f = _mm_set1_epi8('F');
  size_t i = *at;
  for (; length - i >= 17; i += 16) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lf), _mm_cmpeq_epi8(next, f))));
    for (; hits; hits &= hits - 1) {
      size_t hit = i + static_cast<size_t>(__builtin_ctz(hits));
      if (length - hit >= 6 && std::memcmp(data + hit, "\nFrom ", 6) == 0) return data + hit;
    }
  }
  *at = i;
  return nullptr;
}
#endif

#ifdef READER_AVX2
__attribute__((target("avx2"))) const char* envelope_break_avx2(const char* data, size_t length, size_t* at) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i f = _mm256_set1_epi8('F');
  size_t i = *at;
  for (; length - i >= 33; i += 32) {
    __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
    unsigned hits =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(here, lf), _mm256_cmpeq_epi8(next, f))));
    for (; hits; hits &= hits - 1) {
      size_t hit = i + static_cast<size_t>(__builtin_ctz(hits));
      if (length - hit >= 6 && std::memcmp(data + hit, "\nFrom ", 6) == 0) return data + hit;
    }
  }
  *at = i;
  return nullptr;
}
#endif

// memmem's answer for "\nFrom " in data[0, length), the vectors first.
const char* find_envelope_break(const char* data, size_t length) {
  size_t at = 0;
  const char* hit = nullptr;
  switch (chosen_width.load(std::memory_order_relaxed)) {
    case scan_width::AVX2:
#ifdef READER_AVX2
      hit = envelope_break_avx2(data, length, &at);
      break;
#else
      [[fallthrough]];
#endif
    case scan_width::SSE2:
#ifdef __SSE2__
      hit = envelope_break_sse2(data, length, &at);
      break;
#else
      [[fallthrough]];
#endif
    case scan_width::BYTES:
      break;
  }
  if (hit || length - at < 6) return hit;
  return static_cast<const char*>(memmem(data + at, length - at, "\nFrom ", 6));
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
  size_t end = r->begin;  // the header so far is data[begin, end)
  size_t searched = end;  // no line feed in data[end, searched)
  for (;;) {
    end = skip_plain_lines(r->data.data(), end, r->fill, &searched);
    const char* base = r->data.data();
    const void* lf = r->fill > searched ? std::memchr(base + searched, '\n', r->fill - searched) : nullptr;
    size_t stop;
    if (lf) {
      stop = static_cast<size_t>(static_cast<const char*>(lf) - base) + 1;
    } else {
      size_t before = r->begin;
      searched = r->fill;
      bool more = refill(r);
      end -= before - r->begin;  // the window may have moved to the front, more or not
      searched -= before - r->begin;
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

scan_width set_scan_width(scan_width width) {
  if (static_cast<int>(width) > static_cast<int>(WIDEST)) width = WIDEST;
  chosen_width.store(width, std::memory_order_relaxed);
  return width;
}

scan_width current_scan_width() { return chosen_width.load(std::memory_order_relaxed); }
