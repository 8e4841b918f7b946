// The indexer's text rules as a filter, for tests/python/test_text_tables.py
// to compare with an interpreter's own.  Each request on standard input is
// one mode byte, a 32-bit little-endian payload length and the payload; each
// answer on standard output is a 32-bit length and its bytes.  Code points
// travel as 32-bit little-endian units.
//   L  text -> text_lower(text)
//   W  text -> the words of lower_words(text), each followed by 0xFFFFFFFF
//   P  code points -> four units each: flags (1 word, 2 cased, 4 case-ignorable,
//      the lower-case length times 16), then lower_full's code points, 0-padded
//   C  charset name, a zero byte, data -> the codec's Python name ("" for
//      OTHER), a zero byte, then decode_charset's code points
//   N  data -> decode_plain(data)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "indexer/charsets.h"
#include "indexer/unicode_words.h"

namespace {

bool read_exact(void* to, size_t n) { return std::fread(to, 1, n, stdin) == n; }

uint32_t unit_at(const std::string& bytes, size_t i) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_unit(std::string* out, uint32_t u) {
  for (int k = 0; k < 4; ++k) out->push_back(static_cast<char>((u >> (8 * k)) & 0xFF));
}

void put_units(std::string* out, const code_points& units) {
  for (uint32_t u : units) put_unit(out, u);
}

code_points units_of(const std::string& payload) {
  code_points text(payload.size() / 4);
  for (size_t i = 0; i < text.size(); ++i) text[i] = unit_at(payload, i);
  return text;
}

void add_word(void* context, const uint32_t* start, size_t length) {
  std::string* out = static_cast<std::string*>(context);
  for (size_t i = 0; i < length; ++i) put_unit(out, start[i]);
  put_unit(out, 0xFFFFFFFFu);
}

std::string answer(char mode, const std::string& payload) {
  std::string out;
  code_points result;
  switch (mode) {
    case 'L': {
      code_points text = units_of(payload);
      text_lower(text.data(), text.size(), &result);
      put_units(&out, result);
      break;
    }
    case 'W': {
      code_points text = units_of(payload);
      lower_words(text.data(), text.size(), &result, &out, add_word);
      break;
    }
    case 'P': {
      for (uint32_t c : units_of(payload)) {
        uint32_t lower[LOWER_MAX] = {0, 0, 0};
        size_t n = lower_full(c, lower);
        put_unit(&out, (is_word(c) ? 1u : 0u) | (is_cased(c) ? 2u : 0u) |
                           (is_case_ignorable(c) ? 4u : 0u) | static_cast<uint32_t>(n << 4));
        for (uint32_t u : lower) put_unit(&out, u);
      }
      break;
    }
    case 'C': {
      size_t zero = payload.find('\0');
      if (zero == std::string::npos) zero = payload.size();
      charset_codec codec = charset_lookup(payload.data(), zero);
      if (codec.name) out += codec.name;
      out.push_back('\0');
      const char* data = payload.data() + std::min(zero + 1, payload.size());
      decode_charset(codec, data, payload.size() - std::min(zero + 1, payload.size()), &result);
      put_units(&out, result);
      break;
    }
    case 'N':
      decode_plain(payload.data(), payload.size(), &result);
      put_units(&out, result);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

int main() {
  char mode;
  while (read_exact(&mode, 1)) {
    unsigned char size[4];
    if (!read_exact(size, 4)) return 1;
    size_t length = size[0] | (size[1] << 8) | (size[2] << 16) | (static_cast<size_t>(size[3]) << 24);
    std::string payload(length, '\0');
    if (length && !read_exact(&payload[0], length)) return 1;
    std::string out = answer(mode, payload);
    uint32_t n = static_cast<uint32_t>(out.size());
    unsigned char head[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                             static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    if (std::fwrite(head, 1, 4, stdout) != 4) return 1;
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
    std::fflush(stdout);
  }
  return 0;
}
