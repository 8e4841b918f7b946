#include "indexer/unicode_words.h"

#include <algorithm>

namespace {

#include "indexer/unicode_tables.inc"

static_assert(CHAR_LOWER_MAX <= LOWER_MAX, "a lower-case mapping longer than the API allows");

constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;
constexpr uint32_t CAPITAL_SIGMA = 0x3A3;
constexpr uint32_t SMALL_SIGMA = 0x3C3;
constexpr uint32_t FINAL_SIGMA = 0x3C2;

// Room for `extra` more code points without giving up the vector's doubling: a caller
// that appends piece after piece must not reallocate on every piece.
void reserve_more(code_points* out, size_t extra) {
  if (out->capacity() - out->size() < extra) {
    out->reserve(std::max(out->size() + extra, 2 * out->capacity()));
  }
}

// Values past U+10FFFF are no characters: no flags, no mapping.
constexpr char_record NO_CHARACTER = {0, 0};

const char_record& record_of(uint32_t c) {
  if (c > MAX_CODE_POINT) return NO_CHARACTER;
  uint32_t block = char_index1[c >> CHAR_SHIFT];
  return char_records[char_index2[(block << CHAR_SHIFT) + (c & ((1u << CHAR_SHIFT) - 1))]];
}

inline bool word_char(uint32_t c) {
  return c < 0x80 ? is_ascii_word(c) : (record_of(c).flags & CHAR_WORD) != 0;
}

// CPython's handle_capital_sigma: text[i] is U+03A3.
bool final_sigma(const uint32_t* text, size_t length, size_t i) {
  size_t j = i;
  while (j > 0 && is_case_ignorable(text[j - 1])) --j;
  if (j == 0 || !is_cased(text[j - 1])) return false;
  j = i + 1;
  while (j < length && is_case_ignorable(text[j])) ++j;
  return j == length || !is_cased(text[j]);
}

}  // namespace

const char* unicode_tables_version() { return UNICODE_TABLES_VERSION; }

bool is_word(uint32_t c) { return word_char(c); }

bool is_cased(uint32_t c) { return (record_of(c).flags & CHAR_CASED) != 0; }

bool is_case_ignorable(uint32_t c) { return (record_of(c).flags & CHAR_CASE_IGNORABLE) != 0; }

size_t lower_full(uint32_t c, uint32_t out[LOWER_MAX]) {
  const char_record& r = record_of(c);
  if (!(r.flags & CHAR_LOWER_EXTENDED)) {
    out[0] = static_cast<uint32_t>(static_cast<int32_t>(c) + r.lower);
    return 1;
  }
  const uint32_t* mapped = char_lower_extended + r.lower;
  size_t n = mapped[0];
  for (size_t k = 0; k < n; ++k) out[k] = mapped[k + 1];
  return n;
}

size_t lower_in_text(const uint32_t* text, size_t length, size_t i, uint32_t out[LOWER_MAX]) {
  uint32_t c = text[i];
  if (c < 0x80) {
    out[0] = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    return 1;
  }
  if (c == CAPITAL_SIGMA) {
    out[0] = final_sigma(text, length, i) ? FINAL_SIGMA : SMALL_SIGMA;
    return 1;
  }
  return lower_full(c, out);
}

void text_lower(const uint32_t* text, size_t length, code_points* out) {
  reserve_more(out, length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t mapped[LOWER_MAX];
    size_t n = lower_in_text(text, length, i, mapped);
    out->insert(out->end(), mapped, mapped + n);
  }
}

void text_words(const uint32_t* text, size_t length, void* context,
                void (*word)(void* context, const uint32_t* start, size_t length)) {
  size_t i = 0;
  while (i < length) {
    while (i < length && !word_char(text[i])) ++i;
    size_t start = i;
    while (i < length && word_char(text[i])) ++i;
    if (i > start) word(context, text + start, i - start);
  }
}

void lower_words(const uint32_t* text, size_t length, code_points* lowered, void* context,
                 void (*word)(void* context, const uint32_t* start, size_t length)) {
  lowered->clear();
  text_lower(text, length, lowered);
  text_words(lowered->data(), lowered->size(), context, word);
}
