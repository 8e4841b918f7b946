#include "indexer/text_standin.h"

#include <cstring>

namespace {

bool all_ascii(const uint32_t* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] >= 0x80) return false;
  }
  return true;
}

bool ascii_word_char(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

inline bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool decode_utf8_strict(const char* data, size_t length, code_points* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* end = p + length;
  size_t first = out->size();
  out->reserve(first + length);
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      out->push_back(c);
      ++p;
      continue;
    }
    uint32_t cp;
    size_t need;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      need = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      need = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      out->resize(first);
      return false;
    }
    if (static_cast<size_t>(end - p) <= need || p[1] < low || p[1] > high) {
      out->resize(first);
      return false;
    }
    for (size_t i = 1; i <= need; ++i) {
      if (!continuation(p[i])) {
        out->resize(first);
        return false;
      }
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    out->push_back(cp);
    p += need + 1;
  }
  return true;
}

void decode_latin1(const char* data, size_t length, code_points* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  out->insert(out->end(), p, p + length);
}

charset_id charset_lookup(const char* name, size_t length) {
  struct alias {
    const char* name;
    charset_id id;
  };
  static const alias aliases[] = {
      {"us-ascii", charset_id::US_ASCII}, {"ascii", charset_id::US_ASCII},
      {"iso-8859-1", charset_id::LATIN_1}, {"latin1", charset_id::LATIN_1},
  };
  for (const alias& a : aliases) {
    if (std::strlen(a.name) == length && std::memcmp(a.name, name, length) == 0) return a.id;
  }
  return charset_id::OTHER;
}

void decode_charset(charset_id id, const char* data, size_t length, code_points* out) {
  switch (id) {
    case charset_id::US_ASCII:
      for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        out->push_back(c < 0x80 ? c : 0xFFFD);
      }
      return;
    case charset_id::LATIN_1:
    case charset_id::OTHER:
      decode_latin1(data, length, out);
      return;
  }
}

bool text_lower(const uint32_t* text, size_t length, code_points* out) {
  if (!all_ascii(text, length)) return false;
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = text[i];
    out->push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return true;
}

bool text_words(const uint32_t* text, size_t length, void* context,
                void (*word)(void* context, const uint32_t* start, size_t length)) {
  if (!all_ascii(text, length)) return false;
  size_t i = 0;
  while (i < length) {
    while (i < length && !ascii_word_char(text[i])) ++i;
    size_t start = i;
    while (i < length && ascii_word_char(text[i])) ++i;
    if (i > start) word(context, text + start, i - start);
  }
  return true;
}
