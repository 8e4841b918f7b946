// Charsets of header text: the codec Python's codecs.lookup finds for an
// encoded word's charset name, and native decoders that give exactly what
// bytes.decode(codec, "replace") gives, for UTF-8 and the single-byte codecs
// (ASCII, Latin-1, the ISO 8859 and Windows code pages, KOI8, Mac, ...).  The
// tables come from Python 3.13 through tools/make_text_tables.py.  A name
// these tables cannot settle is OTHER: the caller hands it to the
// interpreter, whose codecs decide.
#ifndef INDEXER_CHARSETS_H
#define INDEXER_CHARSETS_H

#include <cstddef>
#include <cstdint>
#include <vector>

using code_points = std::vector<uint32_t>;

enum class charset_kind { OTHER, UTF_8, SINGLE_BYTE };

struct charset_codec {
  charset_kind kind;
  const uint16_t* table;  // SINGLE_BYTE: the character of each byte
  const char* name;       // Python's name for the codec ("cp1252"); null for OTHER
};

// The length of the name the codec lookup sees: RFC 2231 lets a charset
// carry "*language", which is cut off.
size_t charset_name_length(const char* charset, size_t length);

// The codec for charset[0, length) as an encoded word gives it ("*language"
// included): what codecs.lookup finds for the name, by encodings.aliases and
// the encodings package's modules, where that is a native codec; else OTHER.
// Names with bytes past ASCII are OTHER too, since interpreters normalise
// them differently.
charset_codec charset_lookup(const char* charset, size_t length);

// bytes.decode(codec, "replace") for a native codec, appended to *out.
// UTF-8 replaces each maximal invalid subpart (an invalid byte, or the
// longest start of a sequence that could still be valid) by one U+FFFD, as
// CPython does.  OTHER appends nothing.
void decode_charset(const charset_codec& codec, const char* data, size_t length, code_points* out);

// Strict UTF-8 as Python's decoder takes it (no surrogates, no overlong
// forms, nothing past U+10FFFF); false leaves *out as it was.
bool decode_utf8_strict(const char* data, size_t length, code_points* out);
void decode_latin1(const char* data, size_t length, code_points* out);

// Text without a charset: UTF-8 if all of it is strict UTF-8, else Latin-1.
void decode_plain(const char* data, size_t length, code_points* out);

#endif  // INDEXER_CHARSETS_H
