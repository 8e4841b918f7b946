#include "indexer/charsets.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

#include "indexer/charset_tables.inc"

constexpr uint32_t REPLACEMENT = 0xFFFD;
// Longer than every alias and module name; a longer name is left to Python.
constexpr size_t MAX_NORMALISED = 64;

// Room for `extra` more code points without giving up the vector's doubling: a caller
// that appends piece after piece must not reallocate on every piece.
void reserve_more(code_points* out, size_t extra) {
  if (out->capacity() - out->size() < extra) {
    out->reserve(std::max(out->size() + extra, 2 * out->capacity()));
  }
}

// What codecs.lookup makes of an ASCII name before the search function
// sees it (both steps, the C one and encodings.normalize_encoding): lower
// case, letters, digits and dots kept, each run of anything else one "_"
// between them.  False when the result would not fit.
bool normalise(const char* name, size_t length, char* out, size_t* out_length) {
  size_t n = 0;
  bool punct = false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    if (!keep) {
      punct = true;
      continue;
    }
    if (punct && n > 0) {
      if (n == MAX_NORMALISED) return false;
      out[n++] = '_';
    }
    punct = false;
    if (n == MAX_NORMALISED) return false;
    out[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  *out_length = n;
  return true;
}

// The entry of a sorted table whose name is key[0, length), or null.
template <size_t N>
const codec_alias* find_name(const codec_alias (&table)[N], const char* key, size_t length) {
  size_t low = 0, high = N;
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    const char* name = table[mid].alias;
    int order = std::strncmp(name, key, length);
    if (order == 0 && name[length] != '\0') order = 1;
    if (order == 0) return &table[mid];
    if (order < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return nullptr;
}

charset_codec codec_at(int index) {
  if (index == NO_NATIVE_CODEC) return charset_codec{charset_kind::OTHER, nullptr, nullptr};
  const native_codec& codec = native_codecs[index];
  return charset_codec{codec.table ? charset_kind::SINGLE_BYTE : charset_kind::UTF_8, codec.table,
                       codec.name};
}

// One step of the UTF-8 decoder at p < end: returns the bytes it takes.
// When *valid, *c is their code point; otherwise they are one maximal
// invalid subpart (an invalid byte, or the longest start of a sequence that
// could still have been valid), which "replace" makes one U+FFFD.
size_t utf8_step(const unsigned char* p, const unsigned char* end, uint32_t* c, bool* valid) {
  unsigned char lead = *p;
  *valid = false;
  if (lead < 0x80) {
    *c = lead;
    *valid = true;
    return 1;
  }
  size_t need;
  uint32_t cp;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 1;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (p + k == end) return k;  // cut short: the rest is one subpart
    unsigned char b = p[k];
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return k;
    cp = (cp << 6) | (b & 0x3F);
  }
  *c = cp;
  *valid = true;
  return need + 1;
}

// The eight bytes of w, in memory order, as code points at to.
inline void widen_ascii(uint64_t w, uint32_t* to) {
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  __m128i units = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(w)), zero);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi16(units, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4), _mm_unpackhi_epi16(units, zero));
#else
  unsigned char bytes[8];
  std::memcpy(bytes, &w, 8);
  for (size_t k = 0; k < 8; ++k) to[k] = bytes[k];
#endif
}

// UTF-8 at data[0, length) appended to *out, each maximal invalid subpart
// one U+FFFD when `replace`, else the end of it (false, *out as it was).
// A byte makes at most one code point: room for all is made first and the
// code points written in place.
bool decode_utf8(const char* data, size_t length, bool replace, code_points* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* end = p + length;
  size_t first = out->size();
  reserve_more(out, length);
  out->resize(first + length);
  uint32_t* to = out->data() + first;
  uint32_t* written = to;
  while (p < end) {
    if (*p < 0x80) {
      // Header text is mostly ASCII: eight bytes a step while it lasts.
      uint64_t w;
      if (end - p >= 8 && (std::memcpy(&w, p, 8), (w & 0x8080808080808080ull) == 0)) {
        widen_ascii(w, written);
        written += 8;
        p += 8;
      } else {
        *written++ = *p++;
      }
      continue;
    }
    // Two-byte sequences, and three-byte ones without a range limit on
    // their second byte (E0 and ED have one), decoded here; the rest by
    // utf8_step.
    unsigned char lead = *p;
    if (lead >= 0xC2 && lead <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
      *written++ = (uint32_t{lead & 0x1Fu} << 6) | (p[1] & 0x3Fu);
      p += 2;
      continue;
    }
    if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
        (p[2] & 0xC0) == 0x80) {
      *written++ = (uint32_t{lead & 0x0Fu} << 12) | (uint32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
      p += 3;
      continue;
    }
    uint32_t c = 0;
    bool valid;
    p += utf8_step(p, end, &c, &valid);
    if (!valid && !replace) {
      out->resize(first);
      return false;
    }
    *written++ = valid ? c : REPLACEMENT;
  }
  out->resize(first + static_cast<size_t>(written - to));
  return true;
}

void decode_single_byte(const uint16_t* table, const char* data, size_t length, code_points* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  size_t first = out->size();
  out->resize(first + length);
  uint32_t* to = out->data() + first;
  for (size_t i = 0; i < length; ++i) to[i] = table[p[i]];
}

}  // namespace

size_t charset_name_length(const char* charset, size_t length) {
  const void* star = std::memchr(charset, '*', length);
  return star ? static_cast<size_t>(static_cast<const char*>(star) - charset) : length;
}

charset_codec charset_lookup(const char* charset, size_t length) {
  const charset_codec other = {charset_kind::OTHER, nullptr, nullptr};
  length = charset_name_length(charset, length);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(charset[i]);
    if (c >= 0x80 || c == 0) return other;
  }
  char name[MAX_NORMALISED];
  size_t n;
  if (!normalise(charset, length, name, &n) || n == 0) return other;
  // encodings.search_function: the alias of the name, else of the name
  // with its dots made "_", else the module of that name (never one with a
  // dot).
  const codec_alias* found = find_name(codec_aliases, name, n);
  if (!found && std::memchr(name, '.', n)) {
    char undotted[MAX_NORMALISED];
    for (size_t i = 0; i < n; ++i) undotted[i] = name[i] == '.' ? '_' : name[i];
    found = find_name(codec_aliases, undotted, n);
  }
  if (!found && !std::memchr(name, '.', n)) found = find_name(codec_modules, name, n);
  return found ? codec_at(found->codec) : other;
}

void decode_charset(const charset_codec& codec, const char* data, size_t length, code_points* out) {
  switch (codec.kind) {
    case charset_kind::UTF_8:
      decode_utf8(data, length, true, out);
      break;
    case charset_kind::SINGLE_BYTE:
      decode_single_byte(codec.table, data, length, out);
      break;
    case charset_kind::OTHER:
      break;
  }
}

bool decode_utf8_strict(const char* data, size_t length, code_points* out) {
  return decode_utf8(data, length, false, out);
}

void decode_latin1(const char* data, size_t length, code_points* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  out->insert(out->end(), p, p + length);
}

void decode_plain(const char* data, size_t length, code_points* out) {
  if (!decode_utf8_strict(data, length, out)) decode_latin1(data, length, out);
}
