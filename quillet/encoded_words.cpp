#include "quillet/encoded_words.h"

#include <array>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

enum class word_state {
  TEXT,      // plain text, up to the "=?" that opens a word
  CHARSET,   // the charset name, up to the first '?'
  ENCODING,  // the encoding name, up to the second '?'
  ENCODED,   // the encoded text, up to the closing "?="
};

constexpr uint8_t NO_VALUE = 0xFF;

constexpr std::array<uint8_t, 256> make_hex_digits() {
  std::array<uint8_t, 256> digits{};
  for (int c = 0; c < 256; ++c) digits[c] = NO_VALUE;
  for (int c = '0'; c <= '9'; ++c) digits[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) digits[c] = static_cast<uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) digits[c] = static_cast<uint8_t>(c - 'a' + 10);
  return digits;
}

// RFC 2045 alphabet; '=' padding is not a symbol.
constexpr std::array<uint8_t, 256> make_base64_symbols() {
  std::array<uint8_t, 256> symbols{};
  for (int c = 0; c < 256; ++c) symbols[c] = NO_VALUE;
  for (int c = 'A'; c <= 'Z'; ++c) symbols[c] = static_cast<uint8_t>(c - 'A');
  for (int c = 'a'; c <= 'z'; ++c) symbols[c] = static_cast<uint8_t>(c - 'a' + 26);
  for (int c = '0'; c <= '9'; ++c) symbols[c] = static_cast<uint8_t>(c - '0' + 52);
  symbols['+'] = 62;
  symbols['/'] = 63;
  return symbols;
}

constexpr std::array<uint8_t, 256> hex_digits = make_hex_digits();
constexpr std::array<uint8_t, 256> base64_symbols = make_base64_symbols();

inline uint8_t hex_digit(char c) { return hex_digits[static_cast<unsigned char>(c)]; }
inline uint8_t base64_symbol(char c) { return base64_symbols[static_cast<unsigned char>(c)]; }

// The decoders write from `in` to `out`, which may be `in` itself: each
// writes at or behind the byte it reads.
size_t q_decode_into(char* out, const char* in, size_t length) {
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = in[i];
    if (c == '=' && i + 2 < length) {
      uint8_t high = hex_digit(in[i + 1]);
      uint8_t low = hex_digit(in[i + 2]);
      if ((high | low) < 16) {  // both are digits
        out[n++] = static_cast<char>((high << 4) | low);
        i += 2;
        continue;
      }
    }
    out[n++] = c == '_' ? ' ' : c;
  }
  return n;
}

size_t b_decode_into(char* out, const char* in, size_t length) {
  size_t n = 0;
  unsigned position = 0;  // of the symbol within its group of four
  unsigned previous = 0;
  size_t i = 0;
  for (;;) {
    // At a group's start, four symbols in a row are three bytes at once.
    while (position == 0 && length - i >= 4) {
      unsigned s0 = base64_symbol(in[i]);
      unsigned s1 = base64_symbol(in[i + 1]);
      unsigned s2 = base64_symbol(in[i + 2]);
      unsigned s3 = base64_symbol(in[i + 3]);
      if ((s0 | s1 | s2 | s3) >= 64) break;
      uint32_t group = (s0 << 18) | (s1 << 12) | (s2 << 6) | s3;
      out[n] = static_cast<char>(group >> 16);
      out[n + 1] = static_cast<char>((group >> 8) & 0xFF);
      out[n + 2] = static_cast<char>(group & 0xFF);
      n += 3;
      i += 4;
    }
    if (i == length) break;
    unsigned symbol = base64_symbol(in[i++]);
    if (symbol == NO_VALUE) continue;  // padding and whitespace included
    switch (position) {
      case 1:
        out[n++] = static_cast<char>(((previous << 2) | (symbol >> 4)) & 0xFF);
        break;
      case 2:
        out[n++] = static_cast<char>(((previous << 4) | (symbol >> 2)) & 0xFF);
        break;
      case 3:
        out[n++] = static_cast<char>(((previous << 6) | symbol) & 0xFF);
        break;
      default:
        break;
    }
    previous = symbol;
    position = (position + 1) & 3;
  }
  return n;
}

// Every piece (plain text, a charset, an encoding name, an encoded text) is
// one run of the input, so the pass only marks where each begins and ends;
// the accumulator receives just what has to change, the lowercased charset
// and the decoded text.
struct word_decoder {
  word_state state;
  const char* text_start;  // plain text in TEXT, the encoded text in ENCODED
  const char* charset_start;
  const char* charset_end;
  const char* encoding_start;
  const char* encoding_end;
  const char* word_start;  // the "=?" of the word being read
  text_buffer output;      // the charset, then the text, of a word too large for scratch room
  const word_sink* sink;
  const char* begin;
  const char* p;
  const char* end;  // the input's end, or its first zero byte once found
  parse_status status;
};

#ifdef __SSE2__
// One bit a byte of the sixteen at p, set where the byte is c or zero.
inline unsigned stop_mask(const char* p, char c) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8(c)),
                                   _mm_cmpeq_epi8(block, _mm_setzero_si128()));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first c or zero byte at or after p, or end; the input begins at
// `begin`.  The zero byte that ends the input is found on the way, so the
// input needs no scan for one first.  Where SSE2 is there (every x86-64),
// sixteen bytes a compare, and the last few through the sixteen that end
// the input, whose bits before p are dropped.
const char* find_stop(const char* p, const char* begin, const char* end, char c) {
#ifdef __SSE2__
  while (end - p >= 16) {
    const unsigned mask = stop_mask(p, c);
    if (mask) return p + __builtin_ctz(mask);
    p += 16;
  }
  if (p != end && end - begin >= 16) {
    const unsigned mask = stop_mask(end - 16, c) >> (16 - (end - p));
    return mask ? p + __builtin_ctz(mask) : end;
  }
#else
  (void)begin;
#endif
  while (p != end && *p != c && *p != '\0') ++p;
  return p;
}

// The same for the few bytes of a charset or an encoding name.
const char* find_near(const char* p, const char* end, char c) {
  while (p != end && *p != c && *p != '\0') ++p;
  return p;
}

// Scratch room for a word's lowered charset and decoded text; a larger word
// goes through the accumulator.
constexpr size_t WORD_SCRATCH = 512;

bool report(word_decoder* wd, const char* text, size_t text_length, const char* charset,
            size_t charset_length) {
  if (wd->sink->piece(wd->sink->context, text, text_length, charset, charset_length)) return true;
  wd->status = parse_status::ABORTED;
  return false;
}

bool out_of_memory(word_decoder* wd) {
  wd->status = parse_status::NO_MEMORY;
  return false;
}

bool has_upper(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') return true;
  }
  return false;
}

// Plain text is reported as it stands, with no charset.
bool flush_text(word_decoder* wd, const char* to) {
  if (to == wd->text_start) return true;
  return report(wd, wd->text_start, static_cast<size_t>(to - wd->text_start), nullptr, 0);
}

// An encoded word whose text runs up to `to`; nothing when the text is empty.
// The lowered charset and the decoded text are written once, straight from
// the input, into scratch room or, for a large word, the accumulator.
bool flush_word(word_decoder* wd, const char* to) {
  size_t text_length = static_cast<size_t>(to - wd->text_start);
  if (text_length == 0) return true;
  const char* charset = wd->charset_start;
  size_t charset_length = static_cast<size_t>(wd->charset_end - wd->charset_start);
  const char* text = wd->text_start;

  // Only a one-letter encoding name is recognised; anything else stays raw.
  char encoding = 0;
  if (wd->encoding_end - wd->encoding_start == 1) encoding = ascii_lower(*wd->encoding_start);
  bool decode = encoding == 'q' || encoding == 'b';
  bool lower = has_upper(charset, charset_length);

  size_t needed = (lower ? charset_length : 0) + (decode ? text_length : 0);
  char scratch[WORD_SCRATCH];
  char* room = scratch;
  if (needed > sizeof scratch) {
    text_buffer* out = &wd->output;
    out->length = 0;
    if (!text_reserve(out, needed)) return out_of_memory(wd);
    room = out->data;
  }
  if (lower) {
    for (size_t i = 0; i < charset_length; ++i) room[i] = ascii_lower(charset[i]);
    charset = room;
    room += charset_length;
  }
  if (decode) {
    text_length = encoding == 'q' ? q_decode_into(room, text, text_length)
                                  : b_decode_into(room, text, text_length);
    text = room;
  }
  return report(wd, text, text_length, charset_length ? charset : nullptr, charset_length);
}

bool next_is(const word_decoder* wd, char c) { return wd->end - wd->p >= 2 && wd->p[1] == c; }

// One row of the state table at the current byte; false ends the pass.  A
// byte that cannot change the state is skipped together with the run
// after it, up to the next byte that might.
bool word_step(word_decoder* wd) {
  const char c = *wd->p;
  if (c == '\0') {
    wd->end = wd->p;  // the input ends here
    return false;
  }
  switch (wd->state) {
    case word_state::TEXT:
      if (c == '=' && next_is(wd, '?')) {
        if (!flush_text(wd, wd->p)) return false;
        wd->word_start = wd->p;
        wd->p += 2;
        wd->charset_start = wd->p;
        wd->state = word_state::CHARSET;
        return true;
      }
      wd->p = find_stop(wd->p + 1, wd->begin, wd->end, '=');
      return true;

    case word_state::CHARSET:
      if (c == '?') {
        wd->charset_end = wd->p;
        wd->encoding_start = ++wd->p;
        wd->state = word_state::ENCODING;
        return true;
      }
      wd->p = find_near(wd->p + 1, wd->end, '?');
      return true;

    case word_state::ENCODING:
      if (c == '?') {
        wd->encoding_end = wd->p;
        wd->text_start = ++wd->p;
        wd->state = word_state::ENCODED;
        return true;
      }
      wd->p = find_near(wd->p + 1, wd->end, '?');
      return true;

    case word_state::ENCODED:
      if (c == '?' && next_is(wd, '=')) {
        if (!flush_word(wd, wd->p)) return false;
        wd->p += 2;
        // One blank between adjacent words belongs to neither.
        if (wd->p != wd->end && is_space(static_cast<unsigned char>(*wd->p))) ++wd->p;
        wd->text_start = wd->p;
        wd->state = word_state::TEXT;
        return true;
      }
      wd->p = find_stop(wd->p + 1, wd->begin, wd->end, '?');
      return true;
  }
  return false;
}

// At the end of the input: a word that got no encoded text yet is not a word
// at all, so its bytes come back as they were, as plain text.
void finish(word_decoder* wd) {
  if (wd->state == word_state::TEXT) {
    flush_text(wd, wd->end);
  } else if (wd->state == word_state::ENCODED && wd->end != wd->text_start) {
    flush_word(wd, wd->end);
  } else {
    wd->text_start = wd->word_start;
    flush_text(wd, wd->end);
  }
}

}  // namespace

size_t q_decode(char* text, size_t length) { return q_decode_into(text, text, length); }

size_t b_decode(char* text, size_t length) { return b_decode_into(text, text, length); }

parse_status decode_encoded_words(const char* data, size_t length, const word_sink* sink) {
  // Every member set one by one: a decoder zeroed as a whole costs a block
  // fill that is dearer than most calls' whole pass.  Words too large for
  // flush_word's scratch room take the accumulator, on the heap.
  word_decoder wd;
  wd.state = word_state::TEXT;
  wd.text_start = data;
  wd.charset_start = data;
  wd.charset_end = data;
  wd.encoding_start = data;
  wd.encoding_end = data;
  wd.word_start = data;
  wd.output = text_buffer{nullptr, 0, 0, nullptr};
  wd.sink = sink;
  wd.begin = data;
  wd.p = data;
  wd.end = data + length;
  wd.status = parse_status::DONE;

  while (wd.p != wd.end && word_step(&wd)) {
  }
  if (wd.status == parse_status::DONE) finish(&wd);

  text_free(&wd.output);
  return wd.status;
}
