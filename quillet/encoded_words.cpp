#include "quillet/encoded_words.h"

#include <array>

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

struct word_decoder {
  word_state state;
  text_buffer text;  // plain text in TEXT, the encoded text in ENCODED
  text_buffer charset;
  text_buffer encoding;
  const char* word_start;  // the "=?" of the word being read
  const word_sink* sink;
  const char* p;
  const char* end;
  parse_status status;
};

const char* find_byte(const char* p, const char* end, char c) {
  const void* hit = std::memchr(p, c, static_cast<size_t>(end - p));
  return hit ? static_cast<const char*>(hit) : end;
}

// Appends the current byte and the run after it that cannot change the
// state, i.e. up to the next `stop` byte.
bool append_run(word_decoder* wd, text_buffer* t, char stop) {
  const char* to = find_byte(wd->p + 1, wd->end, stop);
  if (!text_append(t, wd->p, static_cast<size_t>(to - wd->p))) {
    wd->status = parse_status::NO_MEMORY;
    return false;
  }
  wd->p = to;
  return true;
}

bool report(word_decoder* wd, const char* text, size_t text_length, const char* charset,
            size_t charset_length) {
  if (wd->sink->piece(wd->sink->context, text, text_length, charset, charset_length)) return true;
  wd->status = parse_status::ABORTED;
  return false;
}

bool flush(word_decoder* wd) {
  if (wd->text.length == 0) return true;
  const char* charset = nullptr;
  if (wd->charset.length > 0) {
    lower_in_place(wd->charset.data, wd->charset.length);
    charset = wd->charset.data;
  }
  // Only a one-letter encoding name is recognised; anything else stays raw.
  if (wd->encoding.length == 1) {
    char name = ascii_lower(wd->encoding.data[0]);
    if (name == 'q') wd->text.length = q_decode(wd->text.data, wd->text.length);
    if (name == 'b') wd->text.length = b_decode(wd->text.data, wd->text.length);
  }
  return report(wd, wd->text.data, wd->text.length, charset, wd->charset.length);
}

void empty_all(word_decoder* wd) {
  wd->text.length = 0;
  wd->charset.length = 0;
  wd->encoding.length = 0;
}

bool next_is(const word_decoder* wd, char c) { return wd->end - wd->p >= 2 && wd->p[1] == c; }

// One row of the state table at the current byte; false ends the pass.
bool word_step(word_decoder* wd) {
  const char c = *wd->p;
  switch (wd->state) {
    case word_state::TEXT:
      if (c == '=' && next_is(wd, '?')) {
        if (!flush(wd)) return false;
        empty_all(wd);
        wd->word_start = wd->p;
        wd->p += 2;
        wd->state = word_state::CHARSET;
        return true;
      }
      return append_run(wd, &wd->text, '=');

    case word_state::CHARSET:
      if (c == '?') {
        wd->state = word_state::ENCODING;
        ++wd->p;
        return true;
      }
      return append_run(wd, &wd->charset, '?');

    case word_state::ENCODING:
      if (c == '?') {
        wd->state = word_state::ENCODED;
        ++wd->p;
        return true;
      }
      return append_run(wd, &wd->encoding, '?');

    case word_state::ENCODED:
      if (c == '?' && next_is(wd, '=')) {
        if (!flush(wd)) return false;
        empty_all(wd);
        wd->p += 2;
        // One blank between adjacent words belongs to neither.
        if (wd->p != wd->end && is_space(static_cast<unsigned char>(*wd->p))) ++wd->p;
        wd->state = word_state::TEXT;
        return true;
      }
      return append_run(wd, &wd->text, '?');
  }
  return false;
}

// At the end of the input: a word that got no encoded text yet is not a word
// at all, so its bytes come back as they were, as plain text.
void finish(word_decoder* wd) {
  bool has_text = wd->state == word_state::TEXT || wd->text.length > 0;
  if (has_text) {
    flush(wd);
  } else {
    report(wd, wd->word_start, static_cast<size_t>(wd->end - wd->word_start), nullptr, 0);
  }
}

}  // namespace

size_t q_decode(char* text, size_t length) {
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '=' && i + 2 < length) {
      uint8_t high = hex_digit(text[i + 1]);
      uint8_t low = hex_digit(text[i + 2]);
      if (high != NO_VALUE && low != NO_VALUE) {
        text[out++] = static_cast<char>((high << 4) | low);
        i += 2;
        continue;
      }
    }
    text[out++] = c == '_' ? ' ' : c;
  }
  return out;
}

size_t b_decode(char* text, size_t length) {
  size_t out = 0;
  unsigned position = 0;  // of the symbol within its group of four
  unsigned previous = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned symbol = base64_symbol(text[i]);
    if (symbol == NO_VALUE) continue;  // padding and whitespace included
    switch (position) {
      case 1:
        text[out++] = static_cast<char>(((previous << 2) | (symbol >> 4)) & 0xFF);
        break;
      case 2:
        text[out++] = static_cast<char>(((previous << 4) | (symbol >> 2)) & 0xFF);
        break;
      case 3:
        text[out++] = static_cast<char>(((previous << 6) | symbol) & 0xFF);
        break;
      default:
        break;
    }
    previous = symbol;
    position = (position + 1) & 3;
  }
  return out;
}

parse_status decode_encoded_words(const char* data, size_t length, const word_sink* sink) {
  word_decoder wd{};
  wd.state = word_state::TEXT;
  wd.sink = sink;
  wd.p = data;
  wd.end = input_end(data, length);
  wd.word_start = data;
  wd.status = parse_status::DONE;

  while (wd.p != wd.end && word_step(&wd)) {
  }
  if (wd.status == parse_status::DONE) finish(&wd);

  text_free(&wd.text);
  text_free(&wd.charset);
  text_free(&wd.encoding);
  return wd.status;
}
