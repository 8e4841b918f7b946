#include "indexer/message_tokens.h"

#include <array>
#include <cstring>

#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "quillet/addresses.h"
#include "quillet/encoded_words.h"
#include "quillet/header_parser.h"

namespace {

// Up to eight bytes of s, from the first, as one word (missing bytes 0).
template <size_t K>
inline uint64_t bytes_word(const char* s) {
  uint64_t w = 0;
  std::memcpy(&w, s, K);
  return w;
}

// The word of wanted's bytes [at, at + K); with case_bits, the mask of
// the letters among them instead: their case bit, which a name may have
// either way.
template <size_t K>
constexpr uint64_t wanted_word(const char* wanted, size_t at, bool case_bits) {
  uint64_t w = 0;
  for (size_t i = 0; i < K; ++i) {
    unsigned char c = static_cast<unsigned char>(wanted[at + i]);
    uint64_t byte = case_bits ? (c >= 'a' && c <= 'z' ? 0x20 : 0) : c;
    w |= byte << (8 * i);  // little-endian, as bytes_word loads
  }
  return w;
}

// Field names come as written: lowering every name of a block costs more
// than comparing the few that matter without regard to case.  Eight bytes
// a compare, letters by their case bit set; other bytes exactly.
template <size_t N>
bool names(const char* name, size_t length, const char (&wanted)[N]) {
  constexpr size_t L = N - 1;
  static_assert(L > 0 && L <= 16, "names compares at most two words");
  if (length != L) return false;
  constexpr size_t K1 = L < 8 ? L : 8;
  if ((bytes_word<K1>(name) | wanted_word<K1>(wanted, 0, true)) != wanted_word<K1>(wanted, 0, false)) return false;
  if constexpr (L > 8) {
    constexpr size_t K2 = L - 8;
    if ((bytes_word<K2>(name + 8) | wanted_word<K2>(wanted, 8, true)) != wanted_word<K2>(wanted, 8, false)) {
      return false;
    }
  }
  return true;
}

bool fail(tokenizer* tk, token_status status) {
  if (tk->status == token_status::DONE) tk->status = status;
  return false;
}

bool ascii_bytes(const char* data, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < length; ++i) {
    if (static_cast<unsigned char>(data[i]) >= 0x80) return false;
  }
  return true;
}

// Any 0x80-0xFF byte, '=' or zero byte in the eight bytes of word.
inline bool special_bytes(uint64_t word) {
  const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t equals = word ^ (ones * '=');
  return ((word | ((word - ones) & ~word) | ((equals - ones) & ~equals)) & highs) != 0;
}

// ASCII text without an encoded word or a zero byte: one plain piece that
// decodes to itself, so its words can be taken from the bytes.
bool plain_ascii(const char* data, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    if (special_bytes(word)) return false;
  }
  if (i == length) return true;
  if (length >= 8) {
    // The last eight bytes, overlapping the step before.
    uint64_t word;
    std::memcpy(&word, data + length - 8, 8);
    return !special_bytes(word);
  }
  for (; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80 || c == '=' || c == 0) return false;
  }
  return true;
}

// Most header text is ASCII, which is its own UTF-8.
void plain_text(const char* data, size_t length, code_points* out) {
  if (ascii_bytes(data, length)) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    out->insert(out->end(), p, p + length);
  } else {
    decode_plain(data, length, out);
  }
}

bool to_text(tokenizer* tk, const char* data, size_t length, const char* charset, size_t charset_length,
             code_points* out) {
  if (!charset) {
    plain_text(data, length, out);
    return true;
  }
  size_t kept = 0;
  while (kept < CHARSETS_KEPT && !(tk->charset_names[kept].size() == charset_length &&
                                   std::memcmp(tk->charset_names[kept].data(), charset, charset_length) == 0)) {
    ++kept;
  }
  if (kept == CHARSETS_KEPT) {
    kept = tk->charset_next;
    tk->charset_next = (kept + 1) % CHARSETS_KEPT;
    tk->charset_names[kept].assign(charset, charset_length);
    tk->charsets[kept] = charset_lookup(charset, charset_length);
  }
  const charset_codec& codec = tk->charsets[kept];
  if (codec.kind != charset_kind::OTHER) {
    decode_charset(codec, data, length, out);
    return true;
  }
  if (!tk->host.decode(tk->host.context, charset, charset_length, data, length, out)) {
    return fail(tk, token_status::HOST_FAILED);
  }
  return true;
}

bool collect_piece(void* context, const char* text, size_t text_length, const char* charset,
                   size_t charset_length) {
  tokenizer* tk = static_cast<tokenizer*>(context);
  header_piece piece;
  piece.text = tk->piece_bytes.size();
  piece.text_length = text_length;
  tk->piece_bytes.append(text, text_length);
  piece.encoded = charset != nullptr;
  piece.charset = tk->piece_bytes.size();
  piece.charset_length = charset_length;
  if (charset) tk->piece_bytes.append(charset, charset_length);
  tk->pieces.push_back(piece);
  return true;
}

bool blank_only(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!is_space(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool same_charset(const tokenizer* tk, const header_piece& a, const header_piece& b) {
  return a.encoded && b.encoded && a.charset_length == b.charset_length &&
         std::memcmp(tk->piece_bytes.data() + a.charset, tk->piece_bytes.data() + b.charset,
                     a.charset_length) == 0;
}

// A header value with its encoded words decoded, into *out.  Adjacent
// encoded words of one charset are joined before decoding, since many
// senders split a character's bytes across two words; blanks between two
// encoded words are not text (RFC 2047 6.2), so they are dropped first.  The
// decoder swallows the blank after an encoded word; one is put back before
// plain text, so the word that follows does not run into it.
bool decoded(tokenizer* tk, const char* value, size_t length, code_points* out) {
  tk->piece_bytes.clear();
  tk->pieces.clear();
  word_sink sink = {tk, collect_piece};
  if (decode_encoded_words(value, length, &sink) == parse_status::NO_MEMORY) {
    return fail(tk, token_status::NO_MEMORY);
  }
  const std::vector<header_piece>& pieces = tk->pieces;
  const char* bytes = tk->piece_bytes.data();
  if (pieces.size() == 1) {
    const header_piece& p = pieces[0];
    return to_text(tk, bytes + p.text, p.text_length, p.encoded ? bytes + p.charset : nullptr,
                   p.charset_length, out);
  }
  std::vector<size_t>& kept = tk->kept;
  kept.clear();
  for (size_t i = 0; i < pieces.size(); ++i) {
    const header_piece& p = pieces[i];
    bool between_words = i > 0 && i + 1 < pieces.size() && pieces[i - 1].encoded && pieces[i + 1].encoded;
    if (!p.encoded && between_words && blank_only(bytes + p.text, p.text_length)) continue;
    kept.push_back(i);
  }
  bool after_word = false;
  for (size_t k = 0; k < kept.size();) {
    const header_piece& p = pieces[kept[k]];
    tk->run_bytes.assign(bytes + p.text, p.text_length);
    size_t next = k + 1;
    while (next < kept.size() && same_charset(tk, p, pieces[kept[next]])) {
      const header_piece& q = pieces[kept[next]];
      tk->run_bytes.append(bytes + q.text, q.text_length);
      ++next;
    }
    if (after_word && !p.encoded) out->push_back(' ');
    if (!to_text(tk, tk->run_bytes.data(), tk->run_bytes.size(), p.encoded ? bytes + p.charset : nullptr,
                 p.charset_length, out)) {
      return false;
    }
    after_word = p.encoded;
    k = next;
  }
  return true;
}

// Each ASCII character's unit in a lowered word, 0 where it is no word
// character: one load in place of four compares and a lowering.
constexpr std::array<uint8_t, 128> make_word_units() {
  std::array<uint8_t, 128> units{};
  for (int c = 0; c < 128; ++c) {
    if (is_ascii_word(static_cast<uint32_t>(c))) units[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return units;
}

constexpr std::array<uint8_t, 128> word_units = make_word_units();

constexpr size_t TOKEN_ROOM = MAX_TOKEN_UNITS + 2;

// Where the next token's units go: room for the cut and one pair past it.
uint16_t* token_room(tokenizer* tk) {
  if (token_batch* b = tk->sink.batch) return b->units + b->fill;
  std::vector<uint16_t>& units = tk->units;
  if (units.size() < TOKEN_ROOM) units.resize(TOKEN_ROOM);
  return units.data();
}

// Appends c to the units at out + *n: one unit, or a pair past U+FFFF.
inline void put_code_point(uint16_t* out, size_t* n, uint32_t c) {
  if (c > 0xFFFF) {
    c -= 0x10000;
    out[(*n)++] = static_cast<uint16_t>(0xD800 + (c >> 10));
    out[(*n)++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
  } else {
    out[(*n)++] = static_cast<uint16_t>(c);
  }
}

// Reports the n units at out, written where token_room said, as a token.
inline void commit_token(tokenizer* tk, const uint16_t* out, size_t n) {
  ++tk->tokens;
  if (token_batch* b = tk->sink.batch) {
    token_batch_commit(b, n, tk->sink.message);
    if (!token_batch_room(b, TOKEN_ROOM)) tk->sink.full(tk->sink.context, b);
  } else {
    tk->sink.token(tk->sink.context, out, n);
  }
}

// Sends the n units at out as a token, cut to MAX_TOKEN_UNITS, never
// between the two halves of a pair; nothing when there are none.
inline void send_token(tokenizer* tk, const uint16_t* out, size_t n) {
  if (n > MAX_TOKEN_UNITS) {
    n = MAX_TOKEN_UNITS;
    if (out[n - 1] >= 0xD800 && out[n - 1] < 0xDC00) --n;
  }
  if (n == 0) return;
  commit_token(tk, out, n);
}

void emit(tokenizer* tk, const uint32_t* word, size_t length) {
  uint16_t* out = token_room(tk);
  size_t n = 0;
  for (size_t i = 0; i < length && n <= MAX_TOKEN_UNITS; ++i) put_code_point(out, &n, word[i]);
  send_token(tk, out, n);
}

// Adds c to the word being built at *out (its units so far in *length),
// starting one if there is none.
inline void word_code_point(tokenizer* tk, uint16_t** out, size_t* length, uint32_t c) {
  if (!*out) {
    *out = token_room(tk);
    *length = 0;
  }
  if (*length <= MAX_TOKEN_UNITS) put_code_point(*out, length, c);
}

// Ends the word being built, if any.
inline void word_end(tokenizer* tk, uint16_t** out, size_t length) {
  if (!*out) return;
  send_token(tk, *out, length);
  *out = nullptr;
}

// The words of the lowered text (re.findall(r"\w+", text.lower())), each
// cut and sent as emit does.  Each code point is lowered as the words are
// found, no lowered copy kept; lowering can split a word ("İx" lowers to
// "i", U+0307, "x"), so the words are those of the lowered code points.
void add_words(tokenizer* tk, const code_points& text) {
  const uint32_t* p = text.data();
  size_t n = text.size();
  uint16_t* out = nullptr;  // the word being built, null between words
  size_t length = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = p[i];
    if (c < 0x80) {
      uint8_t unit = word_units[c];
      if (!unit) {
        word_end(tk, &out, length);
        continue;
      }
      if (!out) {
        out = token_room(tk);
        length = 0;
      }
      // The word's run of ASCII at once, as far as the cut; past it the
      // run is only walked over.
      size_t left = length <= MAX_TOKEN_UNITS ? MAX_TOKEN_UNITS + 1 - length : 0;
      size_t stop = n - i < left ? n : i + left;
      for (; i < stop && p[i] < 0x80 && (unit = word_units[p[i]]) != 0; ++i) out[length++] = unit;
      while (i < n && p[i] < 0x80 && word_units[p[i]]) ++i;
      --i;
      continue;
    }
    uint32_t mapped[LOWER_MAX];
    size_t m = lower_in_text(p, n, i, mapped);
    for (size_t k = 0; k < m; ++k) {
      if (is_word(mapped[k])) {
        word_code_point(tk, &out, &length, mapped[k]);
      } else {
        word_end(tk, &out, length);
      }
    }
  }
  word_end(tk, &out, length);
}

// The words of ASCII bytes, lowered by ASCII's rules, which the full ones
// agree with there: one unit a byte, so they go out as units at once.
void ascii_words(tokenizer* tk, const unsigned char* text, size_t n) {
  size_t i = 0;
  for (;;) {
    while (i < n && !word_units[text[i]]) ++i;
    if (i == n) return;
    uint16_t* out = token_room(tk);
    // Past the cut the word is only walked over.
    size_t stop = n - i > MAX_TOKEN_UNITS ? i + MAX_TOKEN_UNITS : n;
    const unsigned char* start = text + i;
    for (uint8_t unit; i < stop && (unit = word_units[text[i]]) != 0; ++i) out[text + i - start] = unit;
    size_t length = static_cast<size_t>(text + i - start);
    while (i < n && word_units[text[i]]) ++i;
    commit_token(tk, out, length);
  }
}

// The words of a header value (encoded words decoded), lower-cased.
bool add_value_words(tokenizer* tk, const char* value, size_t length) {
  if (plain_ascii(value, length)) {
    ascii_words(tk, reinterpret_cast<const unsigned char*>(value), length);
    return true;
  }
  tk->text.clear();
  if (!decoded(tk, value, length, &tk->text)) return false;
  add_words(tk, tk->text);
  return true;
}

// Lowers the ASCII bytes of text[0, n) into units, eight a step; false at
// a byte past ASCII, the units then partly written.
bool ascii_lower_units(const char* text, size_t n, uint16_t* units) {
  const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  size_t i = 0;
  // The last step overlaps the one before where n is no multiple of eight.
  while (n >= 8 && i < n) {
    size_t at = n - i < 8 ? n - 8 : i;
    uint64_t w;
    std::memcpy(&w, text + at, 8);
    if (w & highs) return false;
    // Below 0x80 no byte carries into the next: each byte's high bit tells
    // whether it is at least 'A', or past 'Z'.
    uint64_t upper = (w + ones * (0x80 - 'A')) & ~(w + ones * (0x80 - 'Z' - 1)) & highs;
    w |= upper >> 2;
#ifdef __SSE2__
    _mm_storeu_si128(reinterpret_cast<__m128i*>(units + at),
                     _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(w)), _mm_setzero_si128()));
#else
    for (size_t k = 0; k < 8; ++k) units[at + k] = static_cast<uint16_t>((w >> (8 * k)) & 0xFF);
#endif
    i = at + 8;
  }
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return false;
    units[i] = static_cast<uint16_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return true;
}

// A local part or a domain: one token, lower-cased whole.
bool add_part(tokenizer* tk, const char* part, size_t length) {
  if (length == 0) return true;
  // ASCII lowers by ASCII's rules, one unit a byte: no decoding, no pairs.
  uint16_t* units = token_room(tk);
  size_t n = length < MAX_TOKEN_UNITS ? length : MAX_TOKEN_UNITS;
  if (ascii_lower_units(part, n, units) && (n == length || ascii_bytes(part + n, length - n))) {
    commit_token(tk, units, n);
    return true;
  }
  tk->text.clear();
  plain_text(part, length, &tk->text);
  tk->lowered.clear();
  text_lower(tk->text.data(), tk->text.size(), &tk->lowered);
  emit(tk, tk->lowered.data(), tk->lowered.size());
  return true;
}

bool add_address(void* context, const char* name, size_t name_length, const char* address,
                 size_t address_length) {
  tokenizer* tk = static_cast<tokenizer*>(context);
  if (name_length && !add_value_words(tk, name, name_length)) return false;
  const char* at = address_length ? static_cast<const char*>(memrchr(address, '@', address_length)) : nullptr;
  // Without an '@' the address is both the local part and the domain (the
  // reference path's rpartition), so its count has it twice.
  if (!at) return add_part(tk, address, address_length) && add_part(tk, address, address_length);
  return add_part(tk, address, static_cast<size_t>(at - address)) &&
         add_part(tk, at + 1, static_cast<size_t>(address + address_length - at - 1));
}

bool add_field(void* context, const char* name, size_t name_length, const char* value,
               size_t value_length) {
  tokenizer* tk = static_cast<tokenizer*>(context);
  message_fields* f = tk->fields;
  if (names(name, name_length, "subject")) {
    if (!f || f->has_subject) return add_value_words(tk, value, value_length);
    tk->text.clear();
    if (!decoded(tk, value, value_length, &tk->text)) return false;
    f->subject = tk->text;
    f->has_subject = true;
    add_words(tk, tk->text);
    return true;
  }
  bool from = names(name, name_length, "from");
  if (from || names(name, name_length, "to") || names(name, name_length, "cc") ||
      names(name, name_length, "reply-to")) {
    if (from && f && !f->has_from) {
      f->from.clear();
      if (!decoded(tk, value, value_length, &f->from)) return false;
      f->has_from = true;
    }
    address_sink sink = {tk, add_address};
    return parse_address_value(value, value_length, &sink) == parse_status::DONE;
  }
  if (f && !f->has_message_id && names(name, name_length, "message-id")) {
    f->message_id.assign(value, value_length);
    f->has_message_id = true;
  } else if (f && !f->has_date && names(name, name_length, "date")) {
    f->date.assign(value, value_length);
    f->has_date = true;
  }
  return true;
}

// The fields add_field reads; the parser walks over the others (Received,
// signatures) without collecting them.
bool wanted_field(void* context, const char* name, size_t length) {
  const tokenizer* tk = static_cast<const tokenizer*>(context);
  switch (length) {
    case 2:
      return names(name, length, "to") || names(name, length, "cc");
    case 4:
      return names(name, length, "from") || (tk->fields && names(name, length, "date"));
    case 7:
      return names(name, length, "subject");
    case 8:
      return names(name, length, "reply-to");
    case 10:
      return tk->fields && names(name, length, "message-id");
    default:
      return false;
  }
}

}  // namespace

void tokenizer_init(tokenizer* tk, const text_host& host) {
  tk->host = host;
  tk->sink = {nullptr, nullptr, nullptr, 0, nullptr};
  tk->fields = nullptr;
  tk->status = token_status::DONE;
  tk->tokens = 0;
  for (size_t i = 0; i < CHARSETS_KEPT; ++i) {
    tk->charset_names[i].clear();
    tk->charsets[i] = charset_lookup("", 0);
  }
  tk->charset_next = 0;
}

token_status message_tokens(tokenizer* tk, char* header, size_t length, const token_sink& sink,
                            message_fields* fields) {
  for (char* zero = static_cast<char*>(std::memchr(header, 0, length)); zero;
       zero = static_cast<char*>(std::memchr(zero, 0, static_cast<size_t>(header + length - zero)))) {
    *zero = ' ';
  }
  tk->sink = sink;
  if (sink.batch && !token_batch_room(sink.batch, TOKEN_ROOM)) sink.full(sink.context, sink.batch);
  tk->fields = fields;
  tk->status = token_status::DONE;
  if (fields) {
    fields->has_message_id = fields->has_date = fields->has_from = fields->has_subject = false;
    fields->message_id.clear();
    fields->date.clear();
    fields->from.clear();
    fields->subject.clear();
  }
  header_sink fields_sink = {tk, add_field, wanted_field};
  parse_status status = parse_header_block(header, length, false, &fields_sink);
  if (status == parse_status::NO_MEMORY) return token_status::NO_MEMORY;
  return tk->status;
}
