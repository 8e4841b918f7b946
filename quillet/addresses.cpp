#include "quillet/addresses.h"

#include <array>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

enum class address_state {
  BEFORE_COLON,  // the field name: only escapes are collected
  BETWEEN,       // between addresses
  PHRASE,        // a bare address or the words of a display name
  QUOTED,        // inside a quoted string
  COMMENT,       // inside a (possibly nested) comment
  ANGLE,         // inside <...>
  DONE,          // the header line has ended
};

// Stop sets of the states that collect or skip runs: a run ends at a byte
// the state's table row treats specially, and always at a line feed (which
// may end the line), a backslash (which escapes the next byte) and a zero
// byte (which ends the input, so the input needs no scan for one first).
enum byte_flag : uint8_t {
  STOP_BEFORE_COLON = 1,
  STOP_PHRASE = 2,
  STOP_QUOTED = 4,
  STOP_COMMENT = 8,
  STOP_ANGLE = 16,
  BETWEEN_BLANK = 32,  // whitespace that BETWEEN skips, the line feed excepted
  SEPARATOR = 64,      // "," and ";", which end a pending address
  SPACE = 128,         // whitespace, which the address cleaner drops
};

constexpr uint8_t STOP_ALWAYS =
    STOP_BEFORE_COLON | STOP_PHRASE | STOP_QUOTED | STOP_COMMENT | STOP_ANGLE;

constexpr std::array<uint8_t, 256> make_byte_flags() {
  std::array<uint8_t, 256> flags{};
  for (char c : {' ', '\t', '\v', '\f', '\r'})
    flags[static_cast<unsigned char>(c)] = STOP_QUOTED | BETWEEN_BLANK | SPACE;
  flags['\n'] = STOP_ALWAYS | SPACE;
  flags[0] = STOP_ALWAYS;
  flags['\\'] = STOP_ALWAYS;
  flags[':'] = STOP_BEFORE_COLON | STOP_PHRASE;
  flags[','] = STOP_PHRASE | SEPARATOR;
  flags[';'] = STOP_PHRASE | SEPARATOR;
  flags['"'] = STOP_PHRASE | STOP_QUOTED | STOP_ANGLE;
  flags['('] = STOP_PHRASE | STOP_COMMENT | STOP_ANGLE;
  flags[')'] = STOP_COMMENT;
  flags['<'] = STOP_PHRASE | STOP_ANGLE;
  flags['>'] = STOP_ANGLE;
  return flags;
}

constexpr std::array<uint8_t, 256> byte_flags = make_byte_flags();

inline uint8_t flags_of(char c) { return byte_flags[static_cast<unsigned char>(c)]; }

// The bytes that carry a flag, for the block scan below, as ranges of
// consecutive bytes: a range of several (the whitespace from tab to carriage
// return, ':' to '<') costs one comparison as a single byte does.
struct stop_set {
  unsigned char low[16];
  unsigned char size[16];  // bytes in the range
  unsigned count;
};

constexpr stop_set stops_of(uint8_t flag) {
  stop_set set{};
  for (int c = 0; c < 256; ++c) {
    if (!(byte_flags[c] & flag)) continue;
    if (set.count > 0 && set.low[set.count - 1] + set.size[set.count - 1] == c) {
      ++set.size[set.count - 1];
    } else if (set.count < 16) {
      set.low[set.count] = static_cast<unsigned char>(c);
      set.size[set.count++] = 1;
    }
  }
  return set;
}

#ifdef __SSE2__
// The bytes at p that lie in one range: moved so the range starts at the
// lowest signed byte, they are those below its size, in one signed compare.
inline __m128i in_range(__m128i block, unsigned char low, unsigned char size) {
  if (size == 1) return _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(low)));
  const __m128i moved = _mm_add_epi8(block, _mm_set1_epi8(static_cast<char>(0x80 - low)));
  return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(0x80 + size)));
}

// One bit a byte of the sixteen at p, set where the byte is in `stops`.
inline unsigned stop_mask(const char* p, const stop_set& stops) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = in_range(block, stops.low[0], stops.size[0]);
  for (unsigned k = 1; k < stops.count; ++k) {
    hit = _mm_or_si128(hit, in_range(block, stops.low[k], stops.size[k]));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// First byte at or after p that carries one of the `Stop` flags; the input
// begins at `begin`.  Where SSE2 is there (every x86-64), thirty-two bytes
// are compared with every stop byte at once, and the last few through the
// thirty-two that end the input, whose bits before p are dropped; elsewhere
// eight bytes are tested through the table at once.  Most names and
// addresses end within thirty-two bytes, so the branch that leaves the scan
// is usually taken at the first block, which the predictor learns; with
// sixteen it depended on each run's length.
template <uint8_t Stop>
const char* run_end(const char* p, const char* begin, const char* end) {
#ifdef __SSE2__
  constexpr stop_set stops = stops_of(Stop);
  static_assert(stops.count > 0 && stops.count < 16, "a stop set fits one block");
  while (end - p >= 32) {
    const unsigned mask = stop_mask(p, stops) | stop_mask(p + 16, stops) << 16;
    if (mask) return p + __builtin_ctz(mask);
    p += 32;
  }
  if (p != end && end - begin >= 32) {
    const char* last = end - 32;
    const unsigned mask =
        (stop_mask(last, stops) | stop_mask(last + 16, stops) << 16) >> (32 - (end - p));
    return mask ? p + __builtin_ctz(mask) : end;
  }
  while (end - p >= 16) {
    const unsigned mask = stop_mask(p, stops);
    if (mask) return p + __builtin_ctz(mask);
    p += 16;
  }
  if (p != end && end - begin >= 16) {
    const unsigned mask = stop_mask(end - 16, stops) >> (16 - (end - p));
    return mask ? p + __builtin_ctz(mask) : end;
  }
#else
  (void)begin;
  while (end - p >= 8) {
    unsigned hits = 0;
    for (unsigned k = 0; k < 8; ++k) hits |= static_cast<unsigned>((flags_of(p[k]) & Stop) != 0) << k;
    if (hits) return p + __builtin_ctz(hits);
    p += 8;
  }
#endif
  while (p != end && !(flags_of(*p) & Stop)) ++p;
  return p;
}

// First byte at or after p without the `flag`.
const char* run_of(const char* p, const char* end, uint8_t flag) {
  while (p != end && (flags_of(*p) & flag)) ++p;
  return p;
}

// First byte at or after p that BETWEEN does not ignore: blanks, folds (a
// line feed before a blank is no line end, just whitespace) and, when no
// address is pending, separators are skipped as one run.
const char* skip_between(const char* p, const char* end, bool pending) {
  const uint8_t skip = pending ? BETWEEN_BLANK : BETWEEN_BLANK | SEPARATOR;
  for (;;) {
    p = run_of(p, end, skip);
    if (end - p < 2 || *p != '\n' || (p[1] != ' ' && p[1] != '\t')) return p;
    ++p;
  }
}

constexpr size_t TOKEN_SIZE = ADDRESS_TOKEN_LIMIT + 1;
constexpr size_t MARK_BITS = 64;

// Collected bytes plus one mark per byte, set on whitespace read inside
// quotes: both cleaners keep marked bytes, so quoted blanks survive.  Only
// the marks below `marked_end` are kept exact (for the bytes below
// `length`); a byte at or above it is unmarked whatever its bit says, so a
// call starts without clearing the marks.
//
// Most tokens are one run of the input, or runs that follow each other
// there: such a token is only a slice of the input, copied nowhere, until a
// byte arrives from elsewhere (after an escape or a comment, say) or a
// marked one; then the slice moves into `bytes` and the token grows there.
struct token_buffer {
  char bytes[TOKEN_SIZE];
  uint64_t quoted[(TOKEN_SIZE + MARK_BITS - 1) / MARK_BITS];
  size_t length;
  size_t marked_end;   // no mark is set at or above this index
  const char* slice;   // the token's bytes in the input, or null: in `bytes`
};

inline const char* token_data(const token_buffer* t) { return t->slice ? t->slice : t->bytes; }

inline void token_clear(token_buffer* t) {
  t->length = 0;
  t->slice = nullptr;
}

inline bool is_marked(const token_buffer* t, size_t i) {
  return i < t->marked_end && ((t->quoted[i / MARK_BITS] >> (i % MARK_BITS)) & 1u);
}

// Sets or clears the marks of the bytes in [from, to), a word at a time.
void set_marks(token_buffer* t, size_t from, size_t to, bool on) {
  while (from < to) {
    const size_t word = from / MARK_BITS;
    const size_t low = from % MARK_BITS;
    const size_t high = to - word * MARK_BITS < MARK_BITS ? to - word * MARK_BITS : MARK_BITS;
    const uint64_t below_high = high == MARK_BITS ? ~uint64_t{0} : (uint64_t{1} << high) - 1;
    const uint64_t bits = below_high & ~((uint64_t{1} << low) - 1);
    if (on) {
      t->quoted[word] |= bits;
    } else {
      t->quoted[word] &= ~bits;
    }
    from = word * MARK_BITS + high;
  }
}

// Whitespace that the cleaners and the line-end trim may drop.
inline bool plain_space(const token_buffer* t, const char* data, size_t i) {
  return is_space(static_cast<unsigned char>(data[i])) && !is_marked(t, i);
}

// Bytes past the limit are dropped, so a token keeps its first 8191 bytes.
// `s` points into the input, which a slice may keep.
void token_append(token_buffer* t, const char* s, size_t n, bool quoted) {
  size_t room = ADDRESS_TOKEN_LIMIT - t->length;
  if (n > room) n = room;
  if (!quoted && (t->length == 0 || (t->slice && t->slice + t->length == s))) {
    // A slice holds no marks.
    if (t->length == 0) {
      t->slice = s;
      t->marked_end = 0;
    }
    t->length += n;
    return;
  }
  if (t->slice) {
    std::memcpy(t->bytes, t->slice, t->length);  // unmarked, as marked_end says
    t->slice = nullptr;
  }
  std::memcpy(t->bytes + t->length, s, n);
  size_t from = t->length;
  size_t to = from + n;
  if (quoted) {
    // The unmarked bytes between the exact marks and these get exact marks.
    set_marks(t, t->marked_end, from, false);
    set_marks(t, from, to, true);
    if (to > t->marked_end) t->marked_end = to;
  } else {
    set_marks(t, from, to < t->marked_end ? to : t->marked_end, false);
  }
  t->length = to;
}

void token_copy(token_buffer* to, const token_buffer* from) {
  to->length = from->length;
  if (from->slice) {
    to->slice = from->slice;
    to->marked_end = 0;
    return;
  }
  std::memcpy(to->bytes, from->bytes, from->length);
  size_t marked = from->marked_end < from->length ? from->marked_end : from->length;
  std::memcpy(to->quoted, from->quoted, (marked + MARK_BITS - 1) / MARK_BITS * sizeof(uint64_t));
  to->marked_end = marked;
  to->slice = nullptr;
}

void trim_trailing_space(token_buffer* t) {
  const char* data = token_data(t);
  while (t->length > 0 && plain_space(t, data, t->length - 1)) --t->length;
}

// Cleaned name: the slice left after dropping outer whitespace and a pair of
// surrounding quotes.  A final quote goes only with a leading one, so a name
// such as `x "y"` keeps its quotes paired.  The first remaining byte is never
// dropped as whitespace.
void clean_name(const token_buffer* t, size_t* begin, size_t* end) {
  const char* data = token_data(t);
  size_t b = 0;
  size_t e = t->length;
  while (b < e && plain_space(t, data, b)) ++b;
  const bool opened = b < e && data[b] == '"';
  if (opened) ++b;
  if (b < e) {
    size_t last = e - 1;
    while (last > b && plain_space(t, data, last)) --last;
    e = opened && data[last] == '"' ? last : last + 1;
  }
  *begin = b;
  *end = e;
}

// Cleaned address: whitespace goes, except a byte right after "?=" or right
// before "=?", which keeps encoded words apart.  An address without
// whitespace (most) is the token as it stands; any other is compacted into
// `bytes`, whose write index never passes the read index, so only the two
// bytes behind it need remembering.  `input` is where the input begins (a
// slice lies in it).
size_t clean_address(token_buffer* t, const char* input, const char** address) {
  const char* s = token_data(t);
  size_t n = t->length;
  *address = s;
  size_t i = static_cast<size_t>(run_end<SPACE>(s, t->slice ? input : t->bytes, s + n) - s);
  if (i == n) return n;
  char* out = t->bytes;
  if (s != out) std::memcpy(out, s, i);
  *address = out;
  size_t kept = i;
  char back2 = i >= 2 ? s[i - 2] : 0;
  char back1 = i >= 1 ? s[i - 1] : 0;
  for (; i < n; ++i) {
    char c = s[i];
    bool keep = !plain_space(t, s, i) || (i >= 2 && back2 == '?' && back1 == '=') ||
                (i + 2 < n && s[i + 1] == '=' && s[i + 2] == '?');
    back2 = back1;
    back1 = c;
    if (keep) out[kept++] = c;
  }
  return kept;
}

struct address_parser {
  address_state state;
  address_state resume;  // where QUOTED and COMMENT return to
  size_t depth;          // comment nesting
  token_buffer token;
  token_buffer name;  // display name of the current address; empty if none
  const address_sink* sink;
  const char* begin;
  const char* p;
  const char* end;
  parse_status status;
};

bool emit(address_parser* ap) {
  size_t name_begin = 0;
  size_t name_end = 0;
  if (ap->name.length > 0) clean_name(&ap->name, &name_begin, &name_end);
  const char* address = nullptr;
  size_t address_length = clean_address(&ap->token, ap->begin, &address);
  bool ok = ap->sink->pair(ap->sink->context, token_data(&ap->name) + name_begin,
                           name_end - name_begin, address, address_length);
  token_clear(&ap->name);
  token_clear(&ap->token);
  if (!ok) ap->status = parse_status::ABORTED;
  return ok;
}

// A group's display name ("Team:" in "Team: a@x, b@y;") is dropped, as the
// standard library's getaddresses drops it; its members are read as plain
// addresses.
void end_group_name(address_parser* ap) {
  token_clear(&ap->token);
  ap->state = address_state::BETWEEN;
}

// What was collected before "<" becomes the display name.
void open_angle(address_parser* ap) {
  if (ap->token.length > 0) token_copy(&ap->name, &ap->token);
  token_clear(&ap->token);
  ap->state = address_state::ANGLE;
}

void open_comment(address_parser* ap) {
  ap->depth = 1;
  ap->resume = ap->state;
  ap->state = address_state::COMMENT;
}

void open_quote(address_parser* ap) {
  ap->resume = ap->state;
  ap->state = address_state::QUOTED;
}

// Appends the current byte and the rest of its run, up to a `Stop` byte.
template <uint8_t Stop>
void append_run(address_parser* ap) {
  const char* to = run_end<Stop>(ap->p + 1, ap->begin, ap->end);
  token_append(&ap->token, ap->p, static_cast<size_t>(to - ap->p), false);
  ap->p = to;
}

// The rows that most addresses go through one after the other.  Each runs
// the next row at once when the byte it stops at is the one that row takes
// (a byte that is no line end, escape or end of input, which every run
// stops at): a prediction that usually holds, in place of a dispatch.

// ANGLE's row for '>': the address is complete; the byte after it is read
// between addresses, where a blank, a fold or a separator is skipped.
bool close_angle(address_parser* ap) {
  ap->state = address_state::BETWEEN;
  ++ap->p;
  if (!emit(ap)) return false;
  ap->p = skip_between(ap->p, ap->end, false);
  return true;
}

// ANGLE's row for ordinary bytes: a run, usually up to the closing '>'.
bool angle_run(address_parser* ap) {
  append_run<STOP_ANGLE>(ap);
  if (ap->p != ap->end && *ap->p == '>') return close_angle(ap);
  return true;
}

// The '<' row of BETWEEN and PHRASE: usually the address follows.
bool angle_open(address_parser* ap) {
  open_angle(ap);
  ++ap->p;
  if (ap->p != ap->end && !(flags_of(*ap->p) & STOP_ANGLE)) return angle_run(ap);
  return true;
}

// QUOTED's row for '"'.  Inside a phrase or angle brackets the opening
// quote was kept, so the closing one is too and the pair survives; a quoted
// string between addresses keeps neither, and is usually a display name:
// blanks and a '<' follow.
bool close_quote(address_parser* ap) {
  if (ap->resume != address_state::BETWEEN) token_append(&ap->token, ap->p, 1, false);
  ap->state = ap->resume;
  ++ap->p;
  if (ap->state == address_state::BETWEEN) {
    ap->p = skip_between(ap->p, ap->end, ap->token.length > 0);
    if (ap->p != ap->end && *ap->p == '<') return angle_open(ap);
  }
  return true;
}

// QUOTED's rows for ordinary bytes and for whitespace other than a line
// feed (which may end the line): runs, and the marked blanks between them,
// usually up to the closing quote.
bool quoted_run(address_parser* ap) {
  for (;;) {
    if (!(flags_of(*ap->p) & BETWEEN_BLANK)) append_run<STOP_QUOTED>(ap);
    while (ap->p != ap->end && (flags_of(*ap->p) & BETWEEN_BLANK)) {
      token_append(&ap->token, ap->p, 1, true);
      ++ap->p;
    }
    if (ap->p == ap->end) return true;
    if (*ap->p == '"') return close_quote(ap);
    if (flags_of(*ap->p) & STOP_QUOTED) return true;  // a line feed, an escape or a zero byte
  }
}

// The '"' row of BETWEEN, PHRASE and ANGLE (which keep the quote), with
// the quoted text that usually follows.
bool open_quote_run(address_parser* ap, bool keep) {
  if (keep) token_append(&ap->token, ap->p, 1, false);
  open_quote(ap);
  ++ap->p;
  if (ap->p != ap->end && !(flags_of(*ap->p) & STOP_ALWAYS) && *ap->p != '"') return quoted_run(ap);
  return true;
}

// PHRASE's row for ordinary bytes: a run, often up to a '<', or in a list
// of bare addresses up to the separator, which ends the address the run
// left pending; what follows is read between addresses, as after a '>'.
bool phrase_run(address_parser* ap) {
  append_run<STOP_PHRASE>(ap);
  if (ap->p == ap->end) return true;
  if (*ap->p == '<') return angle_open(ap);
  if (flags_of(*ap->p) & SEPARATOR) {
    ap->state = address_state::BETWEEN;
    ++ap->p;
    if (!emit(ap)) return false;
    ap->p = skip_between(ap->p, ap->end, false);
  }
  return true;
}

// BETWEEN's rows for the bytes that begin an address ('<', '"' and the
// ordinary ones), taken address after address while the rows above leave
// the parser between addresses: one short test a byte in place of a step
// through the whole table.  Any other byte is left to the table.
bool between_run(address_parser* ap) {
  while (ap->state == address_state::BETWEEN && ap->p != ap->end) {
    const char c = *ap->p;
    bool ok;
    if (!(flags_of(c) & (STOP_PHRASE | BETWEEN_BLANK))) {
      ap->state = address_state::PHRASE;
      ok = phrase_run(ap);
    } else if (c == '<') {
      ok = angle_open(ap);
    } else if (c == '"') {
      ok = open_quote_run(ap, false);
    } else {
      return true;
    }
    if (!ok) return false;
  }
  return true;
}

// The state table for the current byte, which is neither an escape nor a
// line end.  Moves p past what it handled; false ends the pass.
bool act(address_parser* ap, char c) {
  switch (ap->state) {
    case address_state::BEFORE_COLON:
      if (c == ':') {
        ap->state = address_state::BETWEEN;
        ap->p = skip_between(ap->p + 1, ap->end, ap->token.length > 0);
        return between_run(ap);
      } else {
        ap->p = run_end<STOP_BEFORE_COLON>(ap->p + 1, ap->begin, ap->end);
      }
      return true;

    case address_state::BETWEEN:
      if (c == '(') {
        open_comment(ap);
        ++ap->p;
      } else if (c == ':') {
        end_group_name(ap);
        ++ap->p;
      } else if ((flags_of(c) & SEPARATOR) || is_space(static_cast<unsigned char>(c))) {
        const bool pending = ap->token.length > 0;
        if (pending && (flags_of(c) & SEPARATOR)) {
          // A quoted string or an escape left an address pending: the
          // separator ends it, as in a phrase, instead of letting it join
          // the next address.
          ++ap->p;
          return emit(ap);
        }
        // Blanks and separators are skipped as one run, which stops at the
        // separator of a pending address.
        ap->p = skip_between(ap->p + 1, ap->end, pending);
      }
      // '<', '"' and the bytes that start a run, at once.
      return between_run(ap);

    case address_state::PHRASE:
      switch (c) {
        case ',':
        case ';':
          ++ap->p;
          if (ap->token.length == 0) return true;
          ap->state = address_state::BETWEEN;
          return emit(ap);
        case ':':
          end_group_name(ap);
          ++ap->p;
          return true;
        case '(':
          open_comment(ap);
          ++ap->p;
          return true;
        case '<':
          return angle_open(ap);
        case '"':
          return open_quote_run(ap, true);
        default:
          return phrase_run(ap);
      }

    case address_state::QUOTED:
      if (c == '"') return close_quote(ap);
      if (c == '\n') {  // a fold: whitespace like any other here
        token_append(&ap->token, ap->p, 1, true);
        ++ap->p;
        return true;
      }
      return quoted_run(ap);

    case address_state::COMMENT:
      if (c == '(') {
        ++ap->depth;
        ++ap->p;
      } else if (c == ')') {
        if (--ap->depth == 0) ap->state = ap->resume;
        ++ap->p;
      } else {
        ap->p = run_end<STOP_COMMENT>(ap->p + 1, ap->begin, ap->end);
      }
      return true;

    case address_state::ANGLE:
      switch (c) {
        case '>':
          return close_angle(ap);
        case '(':
          open_comment(ap);
          ++ap->p;
          return true;
        case '<':
          token_clear(&ap->token);
          ++ap->p;
          return true;
        case '"':
          return open_quote_run(ap, true);
        default:
          return angle_run(ap);
      }

    case address_state::DONE:
      break;
  }
  return false;
}

// One step at the current byte: the end of input, a line end, an escape or
// a row of the state table.  False ends the pass.
bool address_step(address_parser* ap) {
  if (ap->p == ap->end || *ap->p == '\0') {
    // Only a bare phrase is complete at the end; quotes, comments and angle
    // brackets left open lose the pending address.
    bool phrase = ap->state == address_state::BETWEEN || ap->state == address_state::PHRASE;
    if (phrase && ap->token.length > 0) emit(ap);
    return false;
  }
  const char c = *ap->p;
  if (c == '\n') {
    const char* after = ap->p + 1;
    bool fold = after != ap->end && (*after == ' ' || *after == '\t');
    if (!fold) {
      ap->state = address_state::DONE;
      if (ap->token.length == 0) return false;
      trim_trailing_space(&ap->token);
      emit(ap);
      return false;
    }
  }
  if (c == '\\') {
    if (ap->p + 1 == ap->end || ap->p[1] == '\0') return false;  // nothing left to escape
    if (ap->state != address_state::COMMENT) token_append(&ap->token, ap->p + 1, 1, false);
    ap->p += 2;
    return true;
  }
  return act(ap, c);
}

void parser_init(address_parser* ap, const char* data, size_t length, const address_sink* sink) {
  ap->state = address_state::BEFORE_COLON;
  ap->resume = address_state::BETWEEN;
  ap->depth = 0;
  token_clear(&ap->token);
  ap->token.marked_end = 0;
  token_clear(&ap->name);
  ap->name.marked_end = 0;
  ap->sink = sink;
  ap->begin = data;
  ap->p = data;
  ap->end = data + length;  // or its first zero byte, where every run stops
  ap->status = parse_status::DONE;
}

}  // namespace

// Flattened: every row is inlined into the one loop, so a change of row is
// a jump, not a call that passes the parser through memory; only the sink
// and memcpy are called.
__attribute__((flatten)) parse_status parse_address_line(const char* data, size_t length,
                                                         const address_sink* sink) {
  address_parser ap;
  parser_init(&ap, data, length, sink);
  while (address_step(&ap)) {
  }
  return ap.status;
}

// As the line's colon leaves the field name.
__attribute__((flatten)) parse_status parse_address_value(const char* data, size_t length,
                                                          const address_sink* sink) {
  address_parser ap;
  parser_init(&ap, data, length, sink);
  ap.state = address_state::BETWEEN;
  ap.p = skip_between(ap.p, ap.end, false);
  if (!between_run(&ap)) return ap.status;
  while (address_step(&ap)) {
  }
  return ap.status;
}
