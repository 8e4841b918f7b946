// Words and lower case as Python 3.13 has them (Unicode 15.1.0), from the
// tables tools/make_text_tables.py generates: re.findall(r"\w+", ...) on a
// str and str.lower(), whichever interpreter hosts the indexer, so every
// Python 3 builds the same index.  Text is code points, lone surrogates
// included (a Python str may hold them).
#ifndef INDEXER_UNICODE_WORDS_H
#define INDEXER_UNICODE_WORDS_H

#include <cstddef>
#include <cstdint>
#include <vector>

using code_points = std::vector<uint32_t>;

// The Unicode version of the tables ("15.1.0").
const char* unicode_tables_version();

// re's \w on a str pattern: str.isalnum() or "_".  False past U+10FFFF.
bool is_word(uint32_t c);

// is_word below U+0080, where it needs no table.
constexpr bool is_ascii_word(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Properties lower()'s final-sigma rule reads.
bool is_cased(uint32_t c);
bool is_case_ignorable(uint32_t c);

// The full lower-case mapping of one code point (U+0130 becomes "i" and
// U+0307): writes 1 to LOWER_MAX code points to out, returns how many.  U+03A3
// maps to U+03C3 here; only text_lower knows when it is final.  A value past
// U+10FFFF maps to itself.
constexpr size_t LOWER_MAX = 3;
size_t lower_full(uint32_t c, uint32_t out[LOWER_MAX]);

// The lower case of text[i] in text[0, length): lower_full's, but U+03A3 as
// U+03C2 where it ends a word (the Final_Sigma context CPython tests: cased
// letter, case-ignorables, the sigma, and no cased letter after the
// case-ignorables that follow).  Writes 1 to LOWER_MAX code points to out,
// returns how many.
size_t lower_in_text(const uint32_t* text, size_t length, size_t i, uint32_t out[LOWER_MAX]);

// str.lower() of text[0, length), appended to *out: lower_in_text of each
// code point.
void text_lower(const uint32_t* text, size_t length, code_points* out);

// Calls word(context, start, length) for each run re.findall(r"\w+") finds in
// text[0, length), in order.
void text_words(const uint32_t* text, size_t length, void* context,
                void (*word)(void* context, const uint32_t* start, size_t length));

// re.findall(r"\w+", text.lower()): the words of the lowered text, which
// *lowered holds (replaced) while the calls run.  Lowering comes first
// because it can split a word: "İx" lowers to "i", U+0307, "x".
void lower_words(const uint32_t* text, size_t length, code_points* lowered, void* context,
                 void (*word)(void* context, const uint32_t* start, size_t length));

#endif  // INDEXER_UNICODE_WORDS_H
