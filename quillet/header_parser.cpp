#include "quillet/header_parser.h"

#include <array>
#include <atomic>

#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BREAK_SCAN_AVX2 1
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

enum class header_state {
  LINE_START,  // first byte of the block
  SKIP_LINE,   // a line that starts with ':', or an envelope line, up to its break
  LINE_END,    // at the break that ends a line
  NEXT_LINE,   // first byte after a break: a fold, a new field or the end
  NAME,        // collecting a field name
  VALUE_LEAD,  // blanks after the colon
  FOLD_LEAD,   // blanks that open a continuation line
  VALUE,       // collecting a field value up to the break
};

enum byte_class : uint8_t { OTHER, BREAK, BLANK, COLON, NAME_BYTE };

constexpr std::array<uint8_t, 256> make_byte_classes() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0x21; c <= 0x7E; ++c) classes[c] = NAME_BYTE;
  classes[':'] = COLON;
  classes[' '] = BLANK;
  classes['\t'] = BLANK;
  classes['\r'] = BREAK;
  classes['\n'] = BREAK;
  return classes;
}

constexpr std::array<uint8_t, 256> byte_classes = make_byte_classes();

inline uint8_t class_of(char c) { return byte_classes[static_cast<unsigned char>(c)]; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline char partner_of(char brk) { return brk == '\r' ? '\n' : '\r'; }

// A field's text is nearly always one run of the input, so it is kept as a
// slice of it; it moves into the accumulator only when a piece that does not
// follow on arrives (the space of a fold, or a continuation line).
struct field_text {
  const char* run;  // the text while it is one run of the input
  size_t run_length;
  bool joined;  // the text lives in `pieces` instead
  text_buffer pieces;
};

const char* field_bytes(const field_text* t) {
  if (t->joined) return text_bytes(&t->pieces);
  return t->run_length ? t->run : "";
}

size_t field_length(const field_text* t) { return t->joined ? t->pieces.length : t->run_length; }

bool field_join(field_text* t) {
  t->joined = true;
  t->pieces.length = 0;
  return text_append(&t->pieces, t->run, t->run_length);
}

// Adds the input bytes [from, n) once the text is no longer one run; kept
// out of line so that the common case below stays small enough to inline.
__attribute__((noinline)) bool field_add_piece(field_text* t, const char* from, size_t n) {
  if (!t->joined && !field_join(t)) return false;
  return text_append(&t->pieces, from, n);
}

// Adds the input bytes [from, to).
inline bool field_add_run(field_text* t, const char* from, const char* to) {
  size_t n = static_cast<size_t>(to - from);
  if (!t->joined) {
    if (t->run_length == 0) t->run = from;
    if (t->run + t->run_length == from) {
      t->run_length += n;
      return true;
    }
  }
  return field_add_piece(t, from, n);
}

bool field_add_byte(field_text* t, char c) {
  if (!t->joined && !field_join(t)) return false;
  return text_push(&t->pieces, c);
}

void field_clear(field_text* t) {
  t->run_length = 0;
  t->joined = false;
  t->pieces.length = 0;
}

// What the pass collects and reports.  Kept apart from the walk's own state
// below, whose address no out-of-line call sees, so that the compiler can
// keep the walk's position in registers.
struct field_store {
  // A name is one run of its line (a blank ends it but before the colon, a
  // break ends the pass), so it stays a slice of the input.
  const char* name;
  size_t name_length;
  field_text value;
  text_buffer lowered;  // the lowercased key, when asked for
  bool lowercase;
  bool refused;  // the sink's `wants` refused the field being read
  const header_sink* sink;
  parse_status status;
};

// The break scan keeps the bits of the last sixty-four bytes it compared,
// so that a break in the block that found the previous one is found without
// touching the input again.  Apart from the walk's state for the same reason
// as the fields: the scan's out-of-line part sees it.
struct break_window;

// The scan past the kept block, one for each width: the first break or zero
// byte in [p, end), or end.
using blocks_scan = const char* (*)(break_window* w, const char* p, const char* end);

struct break_window {
  const char* begin;  // of the input
  uintptr_t block;    // address of the block `breaks` describes
  uint64_t breaks;    // a bit a byte of it, set at breaks and zero bytes
  blocks_scan scan;
};

struct header_parser {
  header_state state;
  const char* p;
  const char* end;
  const char* line_start;  // where the current line began; p there marks an empty line
  break_window* window;
  field_store* fields;
};

// End of the run of bytes of class `cls` that starts at p.
const char* skip_class(const char* p, const char* end, uint8_t cls) {
  while (p != end && class_of(*p) == cls) ++p;
  return p;
}

// End of the run of name bytes (printable ASCII but the colon) that starts
// at p: sixteen bytes a compare where SSE2 is there, as find_break below.
// A zero byte is no name byte, so the run stops at it.
const char* skip_name(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i below = _mm_set1_epi8(0x21);
  const __m128i above = _mm_set1_epi8(0x7E);
  const __m128i colon = _mm_set1_epi8(':');
  while (end - p >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compares: the bytes from 0x80 on are negative, below 0x21.
    __m128i outside = _mm_or_si128(_mm_cmplt_epi8(block, below), _mm_cmpgt_epi8(block, above));
    int hits = _mm_movemask_epi8(_mm_or_si128(outside, _mm_cmpeq_epi8(block, colon)));
    if (hits) return p + __builtin_ctz(static_cast<unsigned>(hits));
    p += 16;
  }
#endif
  return skip_class(p, end, NAME_BYTE);
}

// The first break or zero byte among the bytes at p that `hits` marks, or
// null.  The scans mark those bytes and no others, so the first mark is it:
// no byte is read again to tell a break from the tab of a continuation line.
inline const char* first_break(const char* p, uint64_t hits) {
  return hits ? p + __builtin_ctzll(hits) : nullptr;
}

// A byte at a time, for CPUs without vectors and as the tests' reference.
const char* find_break_in_bytes(break_window*, const char* p, const char* end) {
  while (p != end && class_of(*p) != BREAK && *p != '\0') ++p;
  return p;
}

#ifdef __SSE2__
// The bits of a 16-byte block's breaks and zero bytes.
inline uint64_t break_bits(const char* p) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i zeros = _mm_cmpeq_epi8(block, _mm_setzero_si128());
  const __m128i feeds = _mm_cmpeq_epi8(block, _mm_set1_epi8('\n'));
  const __m128i returns = _mm_cmpeq_epi8(block, _mm_set1_epi8('\r'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(zeros, feeds), returns)));
}

inline uint64_t block_breaks(const char* p) {
  return break_bits(p) | break_bits(p + 16) << 16 | break_bits(p + 32) << 32 | break_bits(p + 48) << 48;
}

// What is left once fewer than sixty-four bytes from p are unscanned: the
// sixty-four that end the input, whose bits before p are dropped, or, when
// the input is shorter, sixteen bytes a test and then single bytes.
inline const char* find_break_in_tail(break_window* w, const char* p, const char* end,
                                      uint64_t (*breaks)(const char*)) {
  if (p == end) return p;
  if (end - w->begin >= 64) {
    const char* last = end - 64;
    w->block = reinterpret_cast<uintptr_t>(last);
    w->breaks = breaks(last);
    const char* at = first_break(p, w->breaks >> (p - last));
    return at ? at : end;
  }
  while (end - p >= 16) {
    if (const char* at = first_break(p, break_bits(p))) return at;
    p += 16;
  }
  return find_break_in_bytes(w, p, end);
}

// Sixty-four bytes a test, never loading past `end`.  Each block compared
// becomes the kept one.
__attribute__((noinline)) const char* find_break_in_blocks(break_window* w, const char* p,
                                                          const char* end) {
  while (end - p >= 64) {
    w->block = reinterpret_cast<uintptr_t>(p);
    w->breaks = block_breaks(p);
    if (const char* at = first_break(p, w->breaks)) return at;
    p += 64;
  }
  return find_break_in_tail(w, p, end, block_breaks);
}
#endif

#ifdef BREAK_SCAN_AVX2
// The same sixty-four bytes in two compares: a byte is a break or a zero
// byte where a shuffle by its low half finds the byte itself.  '\0', '\n'
// and '\r' differ there; every other entry is 0xFF, which no byte that
// selects it (high bit clear) equals, and a byte with its high bit set
// shuffles to zero, never to itself.
__attribute__((target("avx2"))) inline __m256i breaks_of(__m256i bytes) {
  const __m256i breaks = _mm256_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, '\n', -1, -1, '\r', -1, -1,  //
                                          0, -1, -1, -1, -1, -1, -1, -1, -1, -1, '\n', -1, -1, '\r', -1, -1);
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(breaks, bytes), bytes);
}

__attribute__((target("avx2"))) inline uint64_t block_breaks_avx2(const char* p) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return static_cast<uint32_t>(_mm256_movemask_epi8(breaks_of(first))) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(breaks_of(second)))) << 32;
}

__attribute__((target("avx2"), noinline)) const char* find_break_in_blocks_avx2(
    break_window* w, const char* p, const char* end) {
  while (end - p >= 64) {
    w->block = reinterpret_cast<uintptr_t>(p);
    w->breaks = block_breaks_avx2(p);
    if (const char* at = first_break(p, w->breaks)) return at;
    p += 64;
  }
  return find_break_in_tail(w, p, end, block_breaks_avx2);
}
#endif

break_scan_width widest_break_scan() {
#ifdef BREAK_SCAN_AVX2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return break_scan_width::AVX2;
#endif
#ifdef __SSE2__
  return break_scan_width::SSE2;
#else
  return break_scan_width::BYTES;
#endif
}

blocks_scan scan_of(break_scan_width width) {
  switch (width) {
    case break_scan_width::AVX2:
#ifdef BREAK_SCAN_AVX2
      return find_break_in_blocks_avx2;
#else
      [[fallthrough]];
#endif
    case break_scan_width::SSE2:
#ifdef __SSE2__
      return find_break_in_blocks;
#else
      [[fallthrough]];
#endif
    case break_scan_width::BYTES:
      break;
  }
  return find_break_in_bytes;
}

const break_scan_width WIDEST = widest_break_scan();
std::atomic<break_scan_width> chosen_width{WIDEST};

// First break or zero byte at or after p (or end).  Values are the bulk of
// a header block, so this is the parser's hot path; looking for the zero
// byte here spares the whole block a scan for it up front.  The end only
// ever moves back to a zero byte, where the pass stops, so the kept bits
// never describe bytes past it while they are read.
inline const char* find_break(header_parser* hp, const char* p) {
  break_window* w = hp->window;
  const uintptr_t offset = reinterpret_cast<uintptr_t>(p) - w->block;
  if (offset < 64) {
    if (const char* at = first_break(p, w->breaks >> offset)) return at;
    p = reinterpret_cast<const char*>(w->block + 64);
  }
  return w->scan(w, p, hp->end);
}

// Where the walk over a refused field stops: the break that ends its last
// continuation line, or the end of the input.  Nothing of the field is
// kept, so its lines are passed with the break scan alone, without a step
// for each; LINE_END then takes that break as it takes any other.
const char* refused_field_end(header_parser* hp, const char* p) {
  for (;;) {
    const char* brk = find_break(hp, p);
    if (brk == hp->end || *brk == '\0') return brk;
    const char* next = brk + 1;
    if (next != hp->end && *next == partner_of(*brk)) ++next;
    if (next == hp->end || !is_blank(*next)) return brk;
    p = skip_class(next, hp->end, BLANK);
    if (p == hp->end || *p == '\0') return p;
  }
}

// Whether the input ends at p.  The first zero byte ends it exactly as the
// terminator would; it is met where a run stops, and from there on it is
// the end.  Every run stops at it (no class but OTHER holds it), so this is
// asked wherever a run has stopped, before the byte there is read.
inline bool at_end(header_parser* hp) {
  if (hp->p == hp->end) return true;
  if (*hp->p != '\0') return false;
  hp->end = hp->p;
  return true;
}

inline void consume(header_parser* hp, const char* to) { hp->p = to; }

bool out_of_memory(field_store* fs) {
  fs->status = parse_status::NO_MEMORY;
  return false;
}

// Adds the bytes from p up to `to` to the value and consumes them.
inline bool add_value_run(header_parser* hp, const char* to) {
  field_store* fs = hp->fields;
  if (!field_add_run(&fs->value, hp->p, to)) return out_of_memory(fs);
  consume(hp, to);
  return true;
}

// Adds the input bytes from p up to `to`, which follow the name's so far,
// to the name and consumes them.
inline void add_name_run(header_parser* hp, const char* to) {
  field_store* fs = hp->fields;
  if (fs->name_length == 0) fs->name = hp->p;
  fs->name_length += static_cast<size_t>(to - hp->p);
  consume(hp, to);
}

inline bool name_ends_in_blank(const field_store* fs) {
  return fs->name_length > 0 && is_blank(fs->name[fs->name_length - 1]);
}

// The only place where the value is emptied, so the continuation lines of a
// skipped line end up in the next stored field.
bool store_field(field_store* fs) {
  if (fs->refused) {
    fs->refused = false;
    fs->name_length = 0;
    field_clear(&fs->value);
    return true;
  }
  const char* name = fs->name;
  size_t name_length = fs->name_length;
  if (fs->lowercase) {
    fs->lowered.length = 0;
    if (!text_append(&fs->lowered, name, name_length)) return out_of_memory(fs);
    lower_in_place(fs->lowered.data, name_length);
    name = fs->lowered.data;
  }
  bool ok = fs->sink->field(fs->sink->context, name, name_length, field_bytes(&fs->value),
                            field_length(&fs->value));
  fs->name_length = 0;
  field_clear(&fs->value);
  if (!ok) fs->status = parse_status::ABORTED;
  return ok;
}

// A field whose colon has been read and that is not stored yet.
bool field_pending(const header_parser* hp) {
  return hp->state != header_state::NAME && hp->fields->name_length > 0;
}

// A header block cut from an mbox file often still opens with the file's
// "From sender date" line, and list software and forwarders leave more such
// lines further down; the blank in each would stop the pass.  Both of the
// standard library's header parsers skip them, so every line that starts
// with these five bytes is skipped, as a line that starts with ':' is.
bool is_envelope_line(const char* p, const char* end) {
  static const char envelope[] = "From ";
  const size_t n = sizeof envelope - 1;
  return *p == 'F' && static_cast<size_t>(end - p) >= n && std::memcmp(p, envelope, n) == 0;
}

// The state that reads a line starting at p: the empty line ends the
// block, an envelope line is skipped, anything else opens a field.
header_state line_opening(const char* p, const char* end) {
  if (class_of(*p) == BREAK) return header_state::LINE_END;
  return is_envelope_line(p, end) ? header_state::SKIP_LINE : header_state::NAME;
}

// One row of the state table at the current byte; false ends the pass.  The
// rows of a plain field line follow one another (NAME at its colon,
// VALUE_LEAD, VALUE, LINE_END, NEXT_LINE, and FOLD_LEAD when the next line
// continues the field), so each of these falls through to the next row when
// it moves on, which is what the next step would do at the same byte anyway.
bool header_step(header_parser* hp) {
  field_store* fs = hp->fields;
  switch (hp->state) {
    case header_state::LINE_START:
      hp->state = line_opening(hp->p, hp->end);
      return true;

    case header_state::SKIP_LINE:
      if (class_of(*hp->p) == BREAK) {
        hp->state = header_state::LINE_END;
        return true;
      }
      consume(hp, find_break(hp, hp->p));
      return true;

    case header_state::NAME:
      switch (class_of(*hp->p)) {
        case NAME_BYTE:
          // A blank inside a name is not allowed, only before the colon.
          if (name_ends_in_blank(fs)) return false;
          add_name_run(hp, skip_name(hp->p, hp->end));
          // Nearly every name runs up to its colon: on to it at once.  (A
          // zero byte is no colon: the next step ends the pass there.)
          if (hp->p == hp->end || *hp->p != ':') return true;
          break;
        case BLANK:
          add_name_run(hp, skip_class(hp->p, hp->end, BLANK));
          return true;
        case COLON:
          break;
        default:
          return false;
      }
      if (fs->name_length == 0) {
        hp->state = header_state::SKIP_LINE;
        return true;
      }
      while (name_ends_in_blank(fs)) --fs->name_length;
      // What was collected for the value so far (continuation lines of a
      // skipped line) is this field's: a refused field drops it with its own.
      // A name of blanks only is no field: its value goes on to the next.
      if (fs->sink->wants && fs->name_length > 0 &&
          !fs->sink->wants(fs->sink->context, fs->name, fs->name_length)) {
        fs->refused = true;
      }
      hp->state = header_state::VALUE_LEAD;
      consume(hp, hp->p + 1);
      // A zero byte from here to the line's end is no blank, no break and
      // no value byte, so the rows below stop at it as at the end; only
      // the end itself is tested for until the value's run has stopped.
      if (hp->p == hp->end) return true;
      [[fallthrough]];

    case header_state::VALUE_LEAD:
      if (class_of(*hp->p) == BLANK) consume(hp, skip_class(hp->p, hp->end, BLANK));
      hp->state = header_state::VALUE;
      if (hp->p == hp->end) return true;
      [[fallthrough]];

    case header_state::VALUE:
      // The run stops at the break (or the end), so the line ends there.
      if (fs->refused) {
        consume(hp, refused_field_end(hp, hp->p));
      } else if (class_of(*hp->p) != BREAK && !add_value_run(hp, find_break(hp, hp->p))) {
        return false;
      }
      hp->state = header_state::LINE_END;
      if (at_end(hp)) return true;
      [[fallthrough]];

    case header_state::LINE_END: {
      const char brk = *hp->p;
      hp->state = header_state::NEXT_LINE;
      if (hp->p == hp->line_start) return false;  // the empty line closes the block
      ++hp->p;
      if (at_end(hp)) return true;
      if (*hp->p == partner_of(brk)) {
        ++hp->p;
        if (at_end(hp)) return true;
      }
      hp->line_start = hp->p;
    }
      [[fallthrough]];

    case header_state::NEXT_LINE:
      if (class_of(*hp->p) != BLANK) {
        if (fs->name_length > 0 && !store_field(fs)) return false;
        hp->state = line_opening(hp->p, hp->end);
        return true;
      }
      hp->state = header_state::FOLD_LEAD;
      [[fallthrough]];

    case header_state::FOLD_LEAD:
      consume(hp, skip_class(hp->p, hp->end, BLANK));
      if (at_end(hp)) return true;
      // The break and the leading blanks of the continuation become one space.
      if (!fs->refused && !field_add_byte(&fs->value, ' ')) return out_of_memory(fs);
      hp->state = header_state::VALUE;
      return true;
  }
  return false;
}

void text_start(text_buffer* t, char* first_block) {
  t->data = nullptr;
  t->length = 0;
  t->capacity = 0;
  t->first_block = first_block;
}

void field_start(field_text* t, char* first_block) {
  t->run = nullptr;
  t->run_length = 0;
  t->joined = false;
  text_start(&t->pieces, first_block);
}

}  // namespace

// The state is set up member by member: zeroing it whole costs more than a
// short block takes to parse.
parse_status parse_header_block(const char* data, size_t length, bool lowercase_keys,
                                const header_sink* sink) {
  char value_block[TEXT_FIRST_CAPACITY + 1];
  char lowered_block[TEXT_FIRST_CAPACITY + 1];
  field_store fs;
  fs.name = data;
  fs.name_length = 0;
  field_start(&fs.value, value_block);
  text_start(&fs.lowered, lowered_block);
  fs.lowercase = lowercase_keys;
  fs.refused = false;
  fs.sink = sink;
  fs.status = parse_status::DONE;
  header_parser hp;
  hp.state = header_state::LINE_START;
  hp.p = data;
  hp.end = length ? data + length : data;
  hp.line_start = data;
  // No block kept yet: p - block is never below 64.
  break_window window;
  window.begin = data;
  window.block = reinterpret_cast<uintptr_t>(data) - 64;
  window.breaks = 0;
  window.scan = scan_of(chosen_width.load(std::memory_order_relaxed));
  hp.window = &window;
  hp.fields = &fs;

  while (!at_end(&hp) && header_step(&hp)) {
  }
  // A block need not close with an empty line: keep the field in progress.
  if (hp.p == hp.end && fs.status == parse_status::DONE && field_pending(&hp)) store_field(&fs);

  text_free(&fs.value.pieces);
  text_free(&fs.lowered);
  return fs.status;
}

break_scan_width set_break_scan_width(break_scan_width width) {
  if (static_cast<int>(width) > static_cast<int>(WIDEST)) width = WIDEST;
  chosen_width.store(width, std::memory_order_relaxed);
  return width;
}

break_scan_width current_break_scan_width() { return chosen_width.load(std::memory_order_relaxed); }
