// Text rules the indexer needs from Unicode: decoding a header piece into
// code points, lower-casing and splitting words.  This version knows ASCII,
// Latin-1 and strict UTF-8 only; each function returns false for text it
// cannot handle, and the caller then asks its host (the interpreter).
#ifndef INDEXER_TEXT_STANDIN_H
#define INDEXER_TEXT_STANDIN_H

#include <cstddef>
#include <cstdint>
#include <vector>

using code_points = std::vector<uint32_t>;

// Strict UTF-8 as Python's decoder takes it (no surrogates, no overlong
// forms, nothing past U+10FFFF); false leaves *out as it was.
bool decode_utf8_strict(const char* data, size_t length, code_points* out);
void decode_latin1(const char* data, size_t length, code_points* out);

// A charset the native decoders know, by its lower-case name as an encoded
// word gives it; OTHER when the host's codecs must decode it.
enum class charset_id { OTHER, US_ASCII, LATIN_1 };
charset_id charset_lookup(const char* name, size_t length);
// bytes.decode(codec, "replace") for a known charset.
void decode_charset(charset_id id, const char* data, size_t length, code_points* out);

// str.lower() of text, appended to *out; false (nothing appended) where the
// table does not reach.
bool text_lower(const uint32_t* text, size_t length, code_points* out);

// Calls word(context, start, length) for each run that re.findall(r"\w+")
// finds in already lower-cased text; false (nothing reported) where the table
// does not reach.
bool text_words(const uint32_t* text, size_t length, void* context,
                void (*word)(void* context, const uint32_t* start, size_t length));

#endif  // INDEXER_TEXT_STANDIN_H
