// Pieces the three header parsers share: how a pass ends, where the input
// ends, the C-locale byte tests, and the growable text accumulator.  No
// Python API here; the binding turns a parse_status into an exception.
#ifndef QUILLET_PARSE_COMMON_H
#define QUILLET_PARSE_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// How a pass ended.  Malformed text is never a failure: the pass just stops
// and DONE is returned with whatever was reported so far.
enum class parse_status {
  DONE,       // the pass ran to its end (or to a rule that stops it)
  NO_MEMORY,  // an accumulator could not grow; nothing more was reported
  ABORTED,    // a sink callback returned false; the caller knows why
};

// The formats are defined over zero-terminated strings, so the first zero
// byte of a span ends the input exactly as the terminator would.  The cores
// never look at a byte at or past the returned end.
inline const char* input_end(const char* data, size_t length) {
  if (length == 0) return data;
  const void* zero = std::memchr(data, 0, length);
  return zero ? static_cast<const char*>(zero) : data + length;
}

// isspace() and tolower() of the "C" locale, without depending on the
// process's current locale.
inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
inline void lower_in_place(char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) s[i] = ascii_lower(s[i]);
}

// Text accumulator: starts empty with no block; the first append reserves
// 1024 bytes and the capacity doubles from there.  The block always holds
// capacity + 1 bytes, the bytes past `length` zero, so the text can be
// terminated in place.  Lives for one parser call; text_free releases it.
//
// A parser may lend it a first block (text_lend_first_block), a local array
// of its own call, so that short texts never reach the heap; growing past it
// moves the text to a heap block as usual.
constexpr size_t TEXT_FIRST_CAPACITY = 1024;

struct text_buffer {
  char* data;  // null, first_block or a heap block
  size_t length;
  size_t capacity;
  char* first_block;  // TEXT_FIRST_CAPACITY + 1 bytes lent by the caller, or null
};

inline void text_lend_first_block(text_buffer* t, char (&block)[TEXT_FIRST_CAPACITY + 1]) {
  t->first_block = block;
}

// Makes room for `extra` more bytes; false (buffer unchanged) when the size
// would overflow or the allocator refuses.
inline bool text_reserve(text_buffer* t, size_t extra) {
  if (extra <= t->capacity - t->length) return true;
  if (extra > SIZE_MAX / 2 - t->length) return false;
  size_t needed = t->length + extra;
  size_t capacity = t->capacity == 0 ? TEXT_FIRST_CAPACITY : t->capacity;
  while (capacity < needed) capacity *= 2;
  char* block;
  if (t->capacity == 0 && t->first_block && capacity == TEXT_FIRST_CAPACITY) {
    block = t->first_block;
  } else if (t->data && t->data == t->first_block) {
    block = static_cast<char*>(std::malloc(capacity + 1));
    if (block) std::memcpy(block, t->data, t->length);
  } else {
    block = static_cast<char*>(std::realloc(t->data, capacity + 1));
  }
  if (!block) return false;
  std::memset(block + t->length, 0, capacity + 1 - t->length);
  t->data = block;
  t->capacity = capacity;
  return true;
}

inline bool text_append(text_buffer* t, const char* s, size_t n) {
  if (n == 0) return true;
  if (!text_reserve(t, n)) return false;
  std::memcpy(t->data + t->length, s, n);
  t->length += n;
  return true;
}

inline bool text_push(text_buffer* t, char c) { return text_append(t, &c, 1); }

// The text as a pointer that is never null, so an empty text can be handed
// to code that copies `length` bytes from it.
inline const char* text_bytes(const text_buffer* t) { return t->data ? t->data : ""; }

inline void text_free(text_buffer* t) {
  if (t->data != t->first_block) std::free(t->data);
  t->data = nullptr;
  t->length = 0;
  t->capacity = 0;
}

#endif  // QUILLET_PARSE_COMMON_H
