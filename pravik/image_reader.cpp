#include "pravik/image_reader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pravik/trie.h"  // the checked allocation helpers

static const uint32_t header_words = 3;
static const size_t min_image_bytes = 16;  // the header words and an empty root record
static const uint32_t max_narrow_children = 31;
static const uint32_t max_short_distance = 0x1FFFFF;
static const uint32_t max_short_index = 0x3FF;
static const uint32_t long_edge_mark = 0x01;
static const uint32_t max_unit_value = 0xFFFE;  // kind 2 holds values below 0xFFFF
static const uint32_t max_short_list_words = 255;
static const size_t max_table_length = 65536;  // strictly ascending 16-bit labels

// ---------------------------------------------------------------------------
// Messages

void image_error_clear(image_error* e) {
  CHECKED_FREE(e->message);
  e->message = nullptr;
  e->word = -1;
}

struct text {
  char* data;
  size_t length;
  size_t capacity;
};

static void text_vappend(text* t, const char* format, va_list va) {
  va_list again;
  va_copy(again, va);
  int needed = vsnprintf(nullptr, 0, format, va);
  if (needed < 0) needed = 0;
  size_t want = t->length + static_cast<size_t>(needed) + 1;
  if (want > t->capacity) {
    size_t grown = t->capacity ? 2 * t->capacity : 128;
    if (grown < want) grown = want;
    t->data = static_cast<char*>(CHECKED_GROW(t->data, 1, t->capacity, grown - t->capacity));
    t->capacity = grown;
  }
  vsnprintf(t->data + t->length, t->capacity - t->length, format, again);
  t->length += static_cast<size_t>(needed);
  va_end(again);
}

__attribute__((format(printf, 2, 3))) static void text_append(text* t, const char* format, ...) {
  va_list va;
  va_start(va, format);
  text_vappend(t, format, va);
  va_end(va);
}

static bool fail_with(image_error* e, int64_t word, text* t) {
  CHECKED_FREE(e->message);
  e->message = t->data;
  e->word = word;
  *t = text{};
  return false;
}

// Sets the message and returns false, so that a check reads as one line.
__attribute__((format(printf, 3, 4))) static bool fail(image_error* e, int64_t word, const char* format, ...) {
  text t{};
  va_list va;
  va_start(va, format);
  text_vappend(&t, format, va);
  va_end(va);
  return fail_with(e, word, &t);
}

typedef unsigned long long ull;

// ---------------------------------------------------------------------------
// Words and units, little-endian at any alignment

// On a little-endian host a word is its bytes as they lie, which lets the
// compiler turn the passes over long value lists into vector loads.
static inline uint32_t load_word(const uint8_t* data, uint64_t pos) {
  const uint8_t* p = data + 4 * pos;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint32_t word;
  memcpy(&word, p, sizeof word);
  return word;
#else
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
#endif
}

static inline uint16_t load_unit(const uint8_t* data, uint64_t unit_pos) {
  const uint8_t* p = data + 2 * unit_pos;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

static inline uint16_t table_label(const image_reader* r, size_t index) {
  return load_unit(r->data, 2 * static_cast<uint64_t>(r->table_position) + index);
}

// The index of label in the character table, or -1.  The search has no
// branch that depends on the labels it meets: most keys are a few units of a
// small alphabet, where mispredicted halvings would cost more than the loads.
static inline int64_t table_index(const image_reader* r, uint32_t label) {
  if (label < 256) return r->narrow_index[label];
  size_t base = r->narrow_count;
  size_t count = r->table_length - base;
  while (count > 1) {
    size_t half = count / 2;
    base = table_label(r, base + half) <= label ? base + half : base;
    count -= half;
  }
  return count == 1 && table_label(r, base) == label ? static_cast<int64_t>(base) : -1;
}

// ---------------------------------------------------------------------------
// Opening

bool image_open(image_reader* r, const uint8_t* data, size_t length, image_error* e) {
  *r = image_reader{};
  if (length % 4) return fail(e, -1, "image length %zu is not a multiple of 4", length);
  if (length < min_image_bytes) {
    return fail(e, -1, "image length %zu is below the minimum of %zu bytes", length, min_image_bytes);
  }
  size_t word_count = length / 4;
  uint32_t zero = load_word(data, 0);
  uint32_t root = load_word(data, 1);
  uint32_t table_position = load_word(data, 2);
  if (zero != 0) return fail(e, 0, "word 0: header word 0 is 0x%08X, not 0", zero);
  if (table_position > word_count) {
    return fail(e, 2, "word 2: table position %u is past the end of the image (%zu words)", table_position,
                word_count);
  }
  if (table_position <= header_words) {
    return fail(e, 2, "word 2: table position %u leaves no room for the root record", table_position);
  }
  if (root < header_words || root >= table_position) {
    return fail(e, 1, "word 1: root position %u is outside the records (words %u to %u)", root, header_words,
                table_position - 1);
  }
  // The table is strictly ascending, so a 0 label can only be its first
  // entry: a final 0 unit is always the fill.
  size_t units = 2 * (word_count - table_position);
  r->data = data;
  r->word_count = word_count;
  r->root = root;
  r->table_position = table_position;
  r->table_fill = units > 0 && load_unit(data, 2 * static_cast<uint64_t>(word_count) - 1) == 0;
  r->table_length = units - (r->table_fill ? 1 : 0);
  r->bytes_fixed = true;
  for (int16_t& index : r->narrow_index) index = -1;
  while (r->narrow_count < r->table_length && r->narrow_count < 256) {
    uint16_t label = table_label(r, r->narrow_count);
    if (label >= 256) break;
    if (r->narrow_index[label] < 0) r->narrow_index[label] = static_cast<int16_t>(r->narrow_count);
    ++r->narrow_count;
  }
  return true;
}

static bool check_table(const image_reader* r, image_error* e) {
  for (size_t j = 1; j < r->table_length; ++j) {
    uint16_t before = table_label(r, j - 1);
    uint16_t label = table_label(r, j);
    if (label <= before) {
      uint64_t at = r->table_position + j / 2;
      return fail(e, static_cast<int64_t>(at),
                  "word %llu: character table not strictly ascending at entry %zu (0x%04X after 0x%04X)",
                  static_cast<ull>(at), j, label, before);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Records

struct record_head {
  uint32_t start;
  uint32_t limit;  // every word of the record lies below this
  uint32_t kind;
  uint32_t field;
  uint32_t width;  // of the value field: 24 narrow, 16 wide
  uint32_t child_count;
  bool wide;
  uint64_t values_end;  // the first word after the value extension words
};

static bool runs_over(const image_reader* r, const record_head* h, uint64_t pos, image_error* e) {
  if (h->limit == r->table_position) {
    return fail(e, static_cast<int64_t>(pos), "word %llu: record at word %u runs into the character table (word %u)",
                static_cast<ull>(pos), h->start, h->limit);
  }
  return fail(e, static_cast<int64_t>(pos), "word %llu: record at word %u runs into its parent's record (word %u)",
              static_cast<ull>(pos), h->start, h->limit);
}

static bool record_word(const image_reader* r, const record_head* h, uint64_t pos, uint32_t* out, image_error* e) {
  if (pos >= h->limit) return runs_over(r, h, pos, e);
  *out = load_word(r->data, pos);
  return true;
}

static inline bool read_head(const image_reader* r, uint32_t start, uint32_t limit, record_head* h,
                             image_error* e) {
  h->start = start;
  h->limit = limit;
  uint32_t head = 0;
  if (!record_word(r, h, start, &head, e)) return false;
  h->wide = head >> 31;
  h->kind = (head >> 29) & 3;
  if (h->wide) {
    h->child_count = (head >> 16) & 0x1FFF;
    h->field = head & 0xFFFF;
    h->width = 16;
    if (h->child_count <= max_narrow_children) {
      return fail(e, start, "word %u: wide header for %u children (a narrow header holds up to %u)", start,
                  h->child_count, max_narrow_children);
    }
  } else {
    h->child_count = (head >> 24) & 0x1F;
    h->field = head & 0xFFFFFF;
    h->width = 24;
  }
  uint64_t extension = h->kind == 2 ? h->field >> (h->width - 8) : h->kind == 3 ? h->field : 0;
  h->values_end = static_cast<uint64_t>(start) + 1 + extension;
  return true;
}

int32_t image_value(const image_reader* r, const image_values* v, uint32_t i) {
  switch (v->kind) {
    case 0:
      return static_cast<int32_t>(v->field - 1);
    case 1:
      return static_cast<int32_t>(i == 0 ? v->field & ((1u << v->half) - 1) : v->field >> v->half);
    case 2: {
      if (i == v->inline_at) return static_cast<int32_t>(v->inline_value);
      uint32_t unit = i > v->inline_at ? i - 1 : i;
      return static_cast<int32_t>(load_unit(r->data, 2 * v->first_word + unit)) - 1;
    }
    default:
      return static_cast<int32_t>(load_word(r->data, v->first_word + i));
  }
}

void image_values_copy(const image_reader* r, const image_values* v, uint32_t first, uint32_t count, int32_t* out) {
  switch (v->kind) {
    case 2:
      // A whole short list is read unit after unit, the inline value in its
      // place, without finding each unit's position anew.
      if (first == 0 && count == v->count) {
        for (uint32_t i = 0, unit = 0; i < count; ++i) {
          out[i] = i == v->inline_at ? static_cast<int32_t>(v->inline_value)
                                     : static_cast<int32_t>(load_unit(r->data, 2 * v->first_word + unit++)) - 1;
        }
        return;
      }
      break;
    case 3: {
      uint64_t at = v->first_word + first;
      for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<int32_t>(load_word(r->data, at + i));
      return;
    }
    default:
      break;
  }
  for (uint32_t i = 0; i < count; ++i) out[i] = image_value(r, v, first + i);
}

static void append_values(text* t, const image_reader* r, const image_values* v) {
  text_append(t, "[");
  for (uint32_t i = 0; i < v->count; ++i) text_append(t, i ? ", %d" : "%d", image_value(r, v, i));
  text_append(t, "]");
}

// What one pass over a value set shows, enough to tell its store order and
// the encoding the format prescribes for it.
struct value_summary {
  uint32_t first;
  uint32_t second;
  uint32_t largest;  // unsigned
  int32_t smallest_signed;
  int32_t largest_signed;
  bool ascending;  // strictly, as signed numbers
  bool has_below;  // a value below the inline limit of kind 2
  uint32_t largest_below;
};

// More values than kind 2 can hold in its 255 words, one of them inline.
static const uint32_t kind_3_only_count = 2 * max_short_list_words + 2;

// summarise for a kind 3 list of kind_3_only_count values or more, the long
// lists a lookup of a frequent key checks in full.  The format writes such a
// list as kind 3 whatever its values, so only the order matters: a strictly
// ascending list (one branchless, vectorisable pass) has its extremes at
// its ends; any other is measured in a second pass.  The figures only kind 2
// needs are left at zero.
static value_summary summarise_long_list(const image_reader* r, const image_values* v) {
  value_summary s{0, 0, 0, INT32_MAX, INT32_MIN, true, false, 0};
  const uint64_t first_word = v->first_word;
  uint32_t descents = 0;
  for (uint32_t i = 1; i < v->count; ++i) {
    // The word before is loaded again rather than carried, which keeps the
    // loop free of a recurrence the vectoriser refuses.
    descents += static_cast<int32_t>(load_word(r->data, first_word + i - 1)) >=
                static_cast<int32_t>(load_word(r->data, first_word + i));
  }
  s.first = load_word(r->data, first_word);
  s.second = load_word(r->data, first_word + 1);
  s.ascending = descents == 0;
  if (s.ascending) {
    s.smallest_signed = static_cast<int32_t>(s.first);
    s.largest_signed = static_cast<int32_t>(load_word(r->data, first_word + v->count - 1));
    return s;
  }
  for (uint32_t i = 0; i < v->count; ++i) {
    int32_t value = static_cast<int32_t>(load_word(r->data, first_word + i));
    s.smallest_signed = value < s.smallest_signed ? value : s.smallest_signed;
    s.largest_signed = value > s.largest_signed ? value : s.largest_signed;
  }
  return s;
}

static value_summary summarise(const image_reader* r, const image_values* v, uint32_t width) {
  if (v->kind == 3 && v->count >= kind_3_only_count) return summarise_long_list(r, v);
  value_summary s{0, 0, 0, INT32_MAX, INT32_MIN, true, false, 0};
  uint32_t inline_limit = (1u << (width - 8)) - 1;
  int32_t previous = 0;
  for (uint32_t i = 0; i < v->count; ++i) {
    int32_t value = image_value(r, v, i);
    uint32_t bits = static_cast<uint32_t>(value);
    if (i == 0) s.first = bits;
    if (i == 1) s.second = bits;
    if (bits > s.largest) s.largest = bits;
    if (value < s.smallest_signed) s.smallest_signed = value;
    if (value > s.largest_signed) s.largest_signed = value;
    if (i > 0 && previous >= value) s.ascending = false;
    if (bits < inline_limit && (!s.has_below || bits > s.largest_below)) {
      s.has_below = true;
      s.largest_below = bits;
    }
    previous = value;
  }
  return s;
}

// Values fewer than 2^31 apart compare consistently, so the store holds them
// strictly ascending; wider sets have no order to check.
static bool in_store_order(const value_summary& s, uint32_t count) {
  if (count < 2) return true;
  if (static_cast<int64_t>(s.largest_signed) - s.smallest_signed > 0x7FFFFFFF) return true;
  return s.ascending;
}

// The kind and field the packer writes for these values.  Kinds 0 and 1 cost
// no words and kind 2 never costs more than kind 3, so the first applicable
// kind in number order is the cheapest.
static void prescribed_encoding(const value_summary& s, uint32_t count, uint32_t width, uint32_t* kind,
                                uint32_t* field) {
  uint32_t half = width / 2;
  if (count == 0) {
    *kind = 0;
    *field = 0;
  } else if (count == 1 && s.first != 0xFFFFFFFFu && static_cast<uint64_t>(s.first) + 1 < (uint64_t{1} << width)) {
    *kind = 0;
    *field = s.first + 1;
  } else if (count == 2 && s.largest < (1u << half)) {
    *kind = 1;
    *field = s.first | s.second << half;
  } else {
    uint32_t others = count - (s.has_below ? 1 : 0);
    uint32_t words = others / 2 + others % 2;
    if (s.largest <= max_unit_value && words <= max_short_list_words) {
      *kind = 2;
      *field = (s.has_below ? s.largest_below + 1 : 0) | words << (width - 8);
    } else {
      *kind = 3;
      *field = count & ((1u << width) - 1);
    }
  }
}

// Decodes and checks the value set of the record h heads.
__attribute__((noinline)) static bool read_listed_values(const image_reader* r, const record_head* h,
                                                         image_values* v, image_error* e) {
  *v = image_values{};
  v->kind = h->kind;
  v->field = h->field;
  v->first_word = static_cast<uint64_t>(h->start) + 1;
  switch (h->kind) {
    case 0:
      v->count = h->field ? 1 : 0;
      break;
    case 1:
      v->count = 2;
      v->half = h->width / 2;
      break;
    case 2: {
      if (h->values_end > h->limit) return runs_over(r, h, h->limit, e);
      uint64_t words = h->values_end - v->first_word;
      uint64_t units = 2 * words;
      if (units > 0 && load_unit(r->data, 2 * h->values_end - 1) == 0) --units;  // the end of an odd count
      uint32_t inline_field = h->field & ((1u << (h->width - 8)) - 1);
      uint32_t below = 0;
      bool counting = true;
      for (uint64_t j = 0; j < units; ++j) {
        uint16_t unit = load_unit(r->data, 2 * v->first_word + j);
        if (unit == 0) {
          uint64_t at = v->first_word + j / 2;
          return fail(e, static_cast<int64_t>(at), "word %llu: kind 2 unit 0 before the last unit",
                      static_cast<ull>(at));
        }
        // The inline value goes before the first stored value not below it.
        if (counting && static_cast<uint32_t>(unit - 1) < inline_field - 1) {
          ++below;
        } else {
          counting = false;
        }
      }
      v->count = static_cast<uint32_t>(units);
      v->inline_at = v->count;
      if (inline_field) {
        v->inline_at = below;
        v->inline_value = inline_field - 1;
        ++v->count;
      }
      break;
    }
    default:
      if (h->field == 0) return fail(e, h->start, "word %u: kind 3 with a count of 0", h->start);
      if (h->values_end > h->limit) return runs_over(r, h, h->limit, e);
      v->count = h->field;
      break;
  }
  value_summary s = summarise(r, v, h->width);
  v->seen_ascending = s.ascending;
  if (!in_store_order(s, v->count)) {
    text t{};
    text_append(&t, "word %u: values ", h->start);
    append_values(&t, r, v);
    text_append(&t, " are not in the store's order");
    return fail_with(e, h->start, &t);
  }
  uint32_t kind = 0;
  uint32_t field = 0;
  prescribed_encoding(s, v->count, h->width, &kind, &field);
  if (kind != h->kind || field != h->field) {
    text t{};
    text_append(&t, "word %u: values ", h->start);
    append_values(&t, r, v);
    text_append(&t, " are written as kind %u, field 0x%X; the format writes kind %u, field 0x%X", h->kind, h->field,
                kind, field);
    return fail_with(e, h->start, &t);
  }
  return true;
}


// A short list under a narrow header in the one shape the packer gives it:
// every value is below the inline limit, so the largest is the inline one
// and the others are units ascending below it.  False for anything else,
// which read_listed_values then decodes and checks.
static inline bool read_narrow_short_list(const image_reader* r, const record_head* h, image_values* v) {
  uint32_t inline_field = h->field & 0xFFFF;
  if (h->wide || inline_field == 0 || h->values_end > h->limit) return false;
  uint64_t first_word = static_cast<uint64_t>(h->start) + 1;
  uint64_t units = 2 * (h->values_end - first_word);
  if (units > 0 && load_unit(r->data, 2 * h->values_end - 1) == 0) --units;
  uint32_t previous = 0;  // units are values + 1: nonzero and strictly ascending
  for (uint64_t j = 0; j < units; ++j) {
    uint32_t unit = load_unit(r->data, 2 * first_word + j);
    if (unit <= previous) return false;
    previous = unit;
  }
  // One value is a single, and a pair of values below 2^12 is kind 1.
  if (units == 0 || previous >= inline_field || (units == 1 && inline_field - 1 < (1u << 12))) return false;
  uint32_t count = static_cast<uint32_t>(units);
  *v = image_values{count + 1, 2, h->field, 0, first_word, count, inline_field - 1};
  return true;
}

// read_listed_values for every record, with the common ones inline: a
// single value always has the field the format prescribes, and a pair does
// whenever it is in order.
static inline bool read_values(const image_reader* r, const record_head* h, image_values* v, image_error* e) {
  if (h->kind == 0) {
    *v = image_values{h->field ? 1u : 0u, 0, h->field, 0, 0, 0, 0};
    return true;
  }
  uint32_t half = h->width / 2;
  if (h->kind == 1 && (h->field & ((1u << half) - 1)) < (h->field >> half)) {
    *v = image_values{2, 1, h->field, half, 0, 0, 0};
    return true;
  }
  if (h->kind == 2 && read_narrow_short_list(r, h, v)) return true;
  return read_listed_values(r, h, v, e);
}

struct edge_entry {
  uint64_t at;
  uint32_t index;
  uint32_t target;
  bool long_form;
};

// Reads the edge at *pos of the record h heads and moves *pos past it;
// *last_index is the previous edge's table index (-1 before the first).
// Checks in the reader CLI's order, so the first fault is the one it names.
__attribute__((noinline, cold)) static bool read_edge_checked(const image_reader* r, const record_head* h,
                                                              uint64_t* pos, int64_t* last_index,
                                                              edge_entry* out, image_error* e) {
  uint64_t at = *pos;
  uint32_t first = 0;
  if (!record_word(r, h, at, &first, e)) return false;
  uint32_t index = 0;
  uint32_t distance = 0;
  out->long_form = !(first >> 31);
  if (!out->long_form) {
    index = (first >> 21) & 0x3FF;
    distance = first & 0x1FFFFF;
    *pos = at + 1;
  } else {
    uint32_t mark = 0;
    if (!record_word(r, h, at + 1, &mark, e)) return false;
    if ((mark & 0xFF) != long_edge_mark) {
      return fail(e, static_cast<int64_t>(at + 1), "word %llu: long edge marker 0x%02X, not 0x%02X",
                  static_cast<ull>(at + 1), mark & 0xFF, long_edge_mark);
    }
    distance = first;
    index = mark >> 8;
    *pos = at + 2;
    if (distance <= max_short_distance && index <= max_short_index) {
      return fail(e, static_cast<int64_t>(at),
                  "word %llu: long edge form for distance %u and index %u, which the short form holds",
                  static_cast<ull>(at), distance, index);
    }
  }
  if (distance == 0) {
    return fail(e, static_cast<int64_t>(at), "word %llu: edge distance 0 (children come before parents)",
                static_cast<ull>(at));
  }
  if (static_cast<int64_t>(h->start) - distance < header_words) {
    return fail(e, static_cast<int64_t>(at), "word %llu: edge distance %u points before the first record",
                static_cast<ull>(at), distance);
  }
  if (index >= r->table_length) {
    return fail(e, static_cast<int64_t>(at), "word %llu: table index %u out of range (the table has %zu entries)",
                static_cast<ull>(at), index, r->table_length);
  }
  if (static_cast<int64_t>(index) <= *last_index) {
    return fail(e, static_cast<int64_t>(at), "word %llu: edge labels not in ascending order", static_cast<ull>(at));
  }
  *last_index = index;
  out->at = at;
  out->index = index;
  out->target = h->start - distance;
  return true;
}

// read_edge_checked's outcome for a well-formed edge in a few instructions;
// anything else goes the checked way.  Long edges are common too: in an
// image past 8 MB every edge from the top records to their first children is
// long.
static inline bool read_edge(const image_reader* r, const record_head* h, uint64_t* pos, int64_t* last_index,
                             edge_entry* out, image_error* e) {
  uint64_t at = *pos;
  if (at >= h->limit) return read_edge_checked(r, h, pos, last_index, out, e);
  uint32_t first = load_word(r->data, at);
  bool long_form = !(first >> 31);
  uint32_t index = (first >> 21) & 0x3FF;
  uint32_t distance = first & 0x1FFFFF;
  uint64_t next = at + 1;
  if (long_form) {
    if (next >= h->limit) return read_edge_checked(r, h, pos, last_index, out, e);
    uint32_t mark = load_word(r->data, next);
    index = mark >> 8;
    distance = first;
    ++next;
    if ((mark & 0xFF) != long_edge_mark || (distance <= max_short_distance && index <= max_short_index)) {
      return read_edge_checked(r, h, pos, last_index, out, e);
    }
  }
  if (distance == 0 || distance > h->start - header_words || index >= r->table_length ||
      static_cast<int64_t>(index) <= *last_index) {
    return read_edge_checked(r, h, pos, last_index, out, e);
  }
  *pos = next;
  *last_index = index;
  out->at = at;
  out->index = index;
  out->target = h->start - distance;
  out->long_form = long_form;
  return true;
}

// ---------------------------------------------------------------------------
// Prefix table
//
// The top records are the widest (the root of a mail index has a child for
// nearly every first character) and every lookup scans them, one edge after
// another.  The table holds the record each key of the first levels leads
// to, as many whole levels as fit max_prefix_entries, and of the next level
// the records with the largest subtrees, as many as the slots left hold, so
// that a lookup starts at the deepest of them.  It is built by reading
// the records the way a lookup reads them, so a lookup that starts from it
// does exactly what the whole walk would have done after that point:
//   - only edges that a lookup can take are entered: their label's table
//     index must be the edge's own (a repeated label in a bad table is not);
//   - a record that fails to read, head or edge, gives no children past the
//     failure, and marks the table incomplete: then a key missing from the
//     table walks from the root, and meets the failure as it always did.
// A complete table answers a key missing from its whole levels as absent:
// the walk would have found no edge at some record that the build read
// whole.  A key missing from the partial level starts from the whole ones.
//
// A slot is one 64-bit word, so that twice the entries of a wider slot fit
// in the same cache: the key as its labels' table indexes plus one,
// label_bits each, the first in the low bits, above node_bits of the record's
// position.  The levels the word holds bound the depth.

static const uint32_t max_prefix_entries = 49152;
static const size_t max_prefix_slots = 65536;  // 8 bytes a slot: 512 KB

// The whole levels take the least power of two of slots at most 3/4 full,
// the partial level the largest power of two of the slots left, 3/4 full.
static_assert(4 * max_prefix_entries <= 3 * max_prefix_slots && max_prefix_slots * sizeof(uint64_t) <= 1 << 20,
              "the table stays within 1 MB");

struct prefix_slots {
  uint64_t* slots;  // 0 for a free slot: records start at word 3
  size_t mask;
};

struct image_prefix_table {
  // The partial level apart, so that the lookups it serves, most of them,
  // meet fewer lines.
  prefix_slots whole;
  prefix_slots below;
  uint32_t node_bits;
  uint32_t label_bits;
  uint32_t depth;    // whole levels
  uint32_t partial;  // entries of the level below them
  uint32_t entries;
  bool complete;
};

static inline uint32_t bit_width(uint64_t n) { return n ? 64 - static_cast<uint32_t>(__builtin_clzll(n)) : 0; }

static inline size_t prefix_hash(uint64_t key, size_t mask) {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & mask;
}

static inline bool prefix_find(const image_prefix_table* t, const prefix_slots* part, uint64_t key,
                               uint32_t* node) {
  for (size_t i = prefix_hash(key, part->mask);; i = (i + 1) & part->mask) {
    uint64_t slot = part->slots[i];
    if (slot == 0) return false;
    if (slot >> t->node_bits == key) {
      *node = static_cast<uint32_t>(slot & ((uint64_t{1} << t->node_bits) - 1));
      return true;
    }
  }
}

// A key in the building.  Post-order puts a record's subtree right after
// its previous sibling's record: `begin` is where it starts, so a child's
// subtree size in words is known from its parent's edges alone.
struct prefix_entry {
  uint64_t key;
  uint32_t node;
  uint32_t begin;
};

struct prefix_list {
  prefix_entry* entries;
  size_t count;
  size_t capacity;
};

static void prefix_list_add(prefix_list* l, const prefix_entry& entry) {
  if (l->count == l->capacity) {
    size_t added = l->capacity ? l->capacity : 256;
    l->entries = static_cast<prefix_entry*>(
        CHECKED_GROW(l->entries, sizeof(prefix_entry), static_cast<ptrdiff_t>(l->capacity), added));
    l->capacity += added;
  }
  l->entries[l->count++] = entry;
}

// Calls visit(child, words) for each child of the record of parent, a key of
// `length` units, that a lookup can reach; false if the record did not read
// whole.  parent is a copy: visit may grow the list it came from.
template <typename Visit>
static bool visit_children(const image_reader* r, prefix_entry parent, uint32_t length, uint32_t label_bits,
                           Visit visit) {
  image_error e{};
  record_head h{};
  bool whole = read_head(r, parent.node, r->table_position, &h, &e);
  uint64_t pos = h.values_end;
  int64_t last_index = -1;
  edge_entry edge{};
  uint32_t begin = parent.begin;
  for (uint32_t c = 0; whole && c < h.child_count; ++c) {
    if (!read_edge(r, &h, &pos, &last_index, &edge, &e)) {
      whole = false;
      break;
    }
    uint32_t words = edge.target >= begin ? edge.target + 1 - begin : 0;  // 0 where a bad image overlaps
    uint16_t label = table_label(r, edge.index);
    if (table_index(r, label) == edge.index) {
      uint64_t digit = static_cast<uint64_t>(edge.index) + 1;
      visit(prefix_entry{parent.key | digit << (label_bits * length), edge.target, begin}, words);
    }
    begin = edge.target + 1;
  }
  image_error_clear(&e);
  return whole;
}

// The number of children the record at node claims, 0 if its head does not read.
static uint32_t claimed_children(const image_reader* r, uint32_t node) {
  record_head h{};
  image_error ignored{};
  bool ok = read_head(r, node, r->table_position, &h, &ignored);
  image_error_clear(&ignored);
  return ok ? h.child_count : 0;
}

// The partial level reads at most this many edges, twice.
static const uint64_t max_partial_edges = 16 * uint64_t{max_prefix_entries};

// Of the children of the level from first to end, the `room` with the most
// words below them (the most keys, so the most lookups pass there): a count
// of the children by the bit width of their size finds the least width
// taken, and a second pass takes them, those of that width in edge order.
static size_t add_partial_level(const image_reader* r, size_t first, size_t end, uint32_t length,
                                uint32_t label_bits, size_t room, prefix_list* l) {
  uint64_t by_width[33] = {};
  for (size_t i = first; i < end; ++i) {
    visit_children(r, l->entries[i], length, label_bits,
                   [&](const prefix_entry&, uint32_t words) { ++by_width[bit_width(words)]; });
  }
  uint32_t least = 33;
  uint64_t above = 0;  // children of width least or more
  while (least > 0 && above + by_width[least - 1] <= room) above += by_width[--least];
  // Every child of width least or more fits; of width least - 1, what room is left.
  uint64_t at_edge = least > 0 ? room - above : 0;
  size_t before = l->count;
  for (size_t i = first; i < end; ++i) {
    visit_children(r, l->entries[i], length, label_bits, [&](const prefix_entry& child, uint32_t words) {
      uint32_t width = bit_width(words);
      if (width >= least) {
        prefix_list_add(l, child);
      } else if (width + 1 == least && at_edge > 0) {
        prefix_list_add(l, child);
        --at_edge;
      }
    });
  }
  return l->count - before;
}

// The least power of two of slots at most 3/4 full with count entries.
static size_t slots_for(size_t count) {
  size_t slot_count = 2;
  while (3 * slot_count < 4 * count) slot_count *= 2;
  return slot_count;
}

static void fill_slots(prefix_slots* part, const prefix_entry* entries, size_t count, uint32_t node_bits) {
  size_t slot_count = slots_for(count);
  part->slots = static_cast<uint64_t*>(CHECKED_CALLOC(slot_count, sizeof(uint64_t)));
  part->mask = slot_count - 1;
  for (size_t i = 0; i < count; ++i) {
    size_t at = prefix_hash(entries[i].key, part->mask);
    while (part->slots[at] != 0) at = (at + 1) & part->mask;
    part->slots[at] = entries[i].key << node_bits | entries[i].node;
  }
}

static image_prefix_table* build_prefix_table(const image_reader* r) {
  if (r->table_length == 0) return nullptr;  // no record has a child a lookup can take
  uint32_t node_bits = bit_width(r->table_position - 1);
  uint32_t label_bits = bit_width(r->table_length);
  uint32_t max_depth = (64 - node_bits) / label_bits;
  prefix_list l{};
  prefix_list_add(&l, prefix_entry{0, r->root, header_words});
  size_t level_begin = 0;
  uint32_t depth = 0;
  size_t partial = 0;
  bool complete = true;
  while (depth < max_depth) {
    size_t level_end = l.count;
    // A level goes in whole or not at all, so that a complete table holds
    // every text of up to `depth` units that leads to a record.
    uint64_t claimed = 0;
    for (size_t i = level_begin; i < level_end; ++i) claimed += claimed_children(r, l.entries[i].node);
    if (claimed == 0) break;
    if (level_end + claimed > max_prefix_entries) {
      size_t left = max_prefix_slots - slots_for(level_end);
      size_t room = left ? 3 * (size_t{1} << (bit_width(left) - 1)) / 4 : 0;
      if (depth > 0 && claimed <= max_partial_edges && room > 0) {
        partial = add_partial_level(r, level_begin, level_end, depth, label_bits, room, &l);
      }
      break;
    }
    for (size_t i = level_begin; i < level_end; ++i) {
      bool whole = visit_children(r, l.entries[i], depth, label_bits,
                                  [&](const prefix_entry& child, uint32_t) { prefix_list_add(&l, child); });
      complete = complete && whole;
    }
    level_begin = level_end;
    ++depth;
  }
  if (depth == 0) {
    CHECKED_FREE(l.entries);
    return nullptr;
  }
  size_t whole_count = l.count - partial;
  image_prefix_table* t = static_cast<image_prefix_table*>(CHECKED_CALLOC(1, sizeof(image_prefix_table)));
  fill_slots(&t->whole, l.entries, whole_count, node_bits);
  if (partial) fill_slots(&t->below, l.entries + whole_count, partial, node_bits);
  t->node_bits = node_bits;
  t->label_bits = label_bits;
  t->depth = depth;
  t->partial = static_cast<uint32_t>(partial);
  t->entries = static_cast<uint32_t>(l.count);
  t->complete = complete;
  CHECKED_FREE(l.entries);
  return t;
}

static inline const image_prefix_table* prefix_table_of(const image_reader* r) {
  if (!r->prefix_table_tried && r->bytes_fixed) {
    r->prefix_table_tried = true;
    r->prefix_table = build_prefix_table(r);
  }
  return r->prefix_table;
}

void image_close(image_reader* r) {
  if (r->prefix_table) {
    CHECKED_FREE(r->prefix_table->whole.slots);
    CHECKED_FREE(r->prefix_table->below.slots);
    CHECKED_FREE(r->prefix_table);
  }
  r->prefix_table = nullptr;
  r->prefix_table_tried = false;
}

image_prefix_figures image_prefix_table_figures(const image_reader* r) {
  const image_prefix_table* t = r->prefix_table;
  if (!t) return image_prefix_figures{0, 0, 0, 0, false};
  size_t slots = t->whole.mask + 1 + (t->below.slots ? t->below.mask + 1 : 0);
  return image_prefix_figures{slots * sizeof(uint64_t), t->depth, t->entries, t->partial, t->complete};
}

// Where the table lets a lookup of key start: *node and *start (units
// consumed), or absent when a complete table proves the key absent.  Found
// with the root and 0 when the table does not help.
template <typename Unit>
static inline image_lookup prefix_start(const image_reader* r, const image_prefix_table* t, const Unit* key,
                                        size_t key_length, uint32_t* node, size_t* start) {
  size_t reach = t->depth + (t->partial ? 1 : 0);
  if (key_length < reach) reach = key_length;
  uint64_t key_at[2] = {0, 0};  // the key's first reach - 1 and reach units
  uint64_t key_bits = 0;
  for (size_t j = 0; j < reach; ++j) {
    int64_t index = table_index(r, key[j]);
    if (index < 0) {
      // No record has an edge with this label: a walk that reads the
      // records above it whole says absent.
      if (j < t->depth && t->complete) return image_lookup::absent;
      reach = j;
      break;
    }
    key_at[0] = key_bits;
    key_bits |= static_cast<uint64_t>(index + 1) << (t->label_bits * j);
  }
  key_at[1] = key_bits;
  if (reach > t->depth) {  // the partial level, then the whole ones
    if (prefix_find(t, &t->below, key_at[1], node)) {
      *start = reach;
      return image_lookup::found;
    }
    key_at[1] = key_at[0];
    --reach;
  }
  if (reach == 0) return image_lookup::found;
  if (prefix_find(t, &t->whole, key_at[1], node)) {
    *start = reach;
    return image_lookup::found;
  }
  return t->complete ? image_lookup::absent : image_lookup::found;
}

// ---------------------------------------------------------------------------
// Lookups

template <typename Unit>
static image_lookup find_units(const image_reader* r, const Unit* key, size_t key_length, image_values* values,
                               bool* wide, image_error* e) {
  for (size_t i = 0; sizeof(Unit) > 2 && i < key_length; ++i) {
    if (key[i] > 0xFFFF) {
      *wide = true;
      return image_lookup::absent;
    }
  }
  uint32_t node = r->root;
  size_t i = 0;
  if (const image_prefix_table* t = prefix_table_of(r)) {
    if (prefix_start(r, t, key, key_length, &node, &i) == image_lookup::absent) return image_lookup::absent;
  }
  record_head h{};
  for (; i < key_length; ++i) {
    int64_t wanted = table_index(r, key[i]);
    if (wanted < 0) return image_lookup::absent;
    if (!read_head(r, node, r->table_position, &h, e)) return image_lookup::malformed;
    // Labels ascend, so the scan stops at the first edge not below the one wanted.
    uint64_t pos = h.values_end;
    int64_t last_index = -1;
    edge_entry edge{};
    bool found = false;
    for (uint32_t c = 0; c < h.child_count; ++c) {
      if (!read_edge(r, &h, &pos, &last_index, &edge, e)) return image_lookup::malformed;
      if (edge.index >= wanted) {
        found = edge.index == wanted;
        break;
      }
    }
    if (!found) return image_lookup::absent;
    node = edge.target;
    // The next record is likely a cache miss: start it while the next unit's
    // table index is looked up, and with it the lines just below it, where
    // post-order puts the child's own subtree (the rest of the walk, for
    // most keys) and the line after it, where its edges may run on.  A
    // prefetch never faults, wherever it points (the address is worked out
    // as a number: the lines below may lie before the image).
    uintptr_t at = reinterpret_cast<uintptr_t>(r->data) + 4 * static_cast<uintptr_t>(node);
    const intptr_t offsets[] = {0, 64, -64, -128, -192};
    for (intptr_t offset : offsets) __builtin_prefetch(reinterpret_cast<const void*>(at + offset));
  }
  if (!read_head(r, node, r->table_position, &h, e) || !read_values(r, &h, values, e)) {
    return image_lookup::malformed;
  }
  if (h.child_count > 0) {  // the reader CLI reads the end node's first edge too
    uint64_t pos = h.values_end;
    int64_t last_index = -1;
    edge_entry edge{};
    if (!read_edge(r, &h, &pos, &last_index, &edge, e)) return image_lookup::malformed;
  }
  return values->count ? image_lookup::found : image_lookup::absent;
}

// The record that key's units lead to, whether or not it has values, and the
// record above it (the limit below which it lies; the table for the root).
// At each record passed, *on_path gets its values if given, for the keys
// that the key starts with.
struct path_sink {
  size_t* lengths;
  image_values* values;
  size_t count;
};

static image_lookup descend(const image_reader* r, const uint16_t* key, size_t key_length, uint32_t* node_out,
                            uint32_t* limit_out, path_sink* on_path, image_error* e) {
  uint32_t node = r->root;
  uint32_t limit = r->table_position;
  record_head h{};
  for (size_t i = 0; i < key_length; ++i) {
    if (!read_head(r, node, r->table_position, &h, e)) return image_lookup::malformed;
    if (on_path && i > 0) {
      image_values v{};
      if (!read_values(r, &h, &v, e)) return image_lookup::malformed;
      if (v.count) {
        on_path->lengths[on_path->count] = i;
        on_path->values[on_path->count++] = v;
      }
    }
    int64_t wanted = table_index(r, key[i]);
    if (wanted < 0) return image_lookup::absent;
    uint64_t pos = h.values_end;
    int64_t last_index = -1;
    edge_entry edge{};
    bool found = false;
    for (uint32_t c = 0; c < h.child_count; ++c) {
      if (!read_edge(r, &h, &pos, &last_index, &edge, e)) return image_lookup::malformed;
      if (edge.index >= wanted) {
        found = edge.index == wanted;
        break;
      }
    }
    if (!found) return image_lookup::absent;
    limit = node;
    node = edge.target;
  }
  if (on_path && key_length > 0) {
    image_values v{};
    if (!read_head(r, node, r->table_position, &h, e) || !read_values(r, &h, &v, e)) return image_lookup::malformed;
    if (v.count) {
      on_path->lengths[on_path->count] = key_length;
      on_path->values[on_path->count++] = v;
    }
  }
  *node_out = node;
  *limit_out = limit;
  return image_lookup::found;
}

image_lookup image_walk_prefix(const image_reader* r, image_walk* w, const uint16_t* prefix, size_t prefix_length,
                               image_error* e) {
  image_walk_free(w);
  if (prefix_length == 0) {
    w->state = walk_state::unstarted;
    return image_lookup::found;
  }
  uint32_t node = 0;
  uint32_t limit = 0;
  image_lookup result = descend(r, prefix, prefix_length, &node, &limit, nullptr, e);
  if (result != image_lookup::found) return result;
  w->key = static_cast<uint16_t*>(CHECKED_CALLOC(prefix_length, sizeof(uint16_t)));
  memcpy(w->key, prefix, prefix_length * sizeof(uint16_t));
  w->prefix_length = prefix_length;
  w->subtree_root = node;
  w->subtree_limit = limit;
  w->state = walk_state::below_prefix;
  return image_lookup::found;
}

image_lookup image_prefixes(const image_reader* r, const uint16_t* key, size_t key_length, size_t* lengths,
                            image_values* values, size_t* count, image_error* e) {
  path_sink sink{lengths, values, 0};
  uint32_t node = 0;
  uint32_t limit = 0;
  image_lookup result = descend(r, key, key_length, &node, &limit, &sink, e);
  *count = sink.count;
  return result == image_lookup::malformed ? result : image_lookup::found;
}

image_lookup image_find(const image_reader* r, const uint16_t* key, size_t key_length, image_values* values,
                        image_error* e) {
  bool wide = false;
  return find_units(r, key, key_length, values, &wide, e);
}

image_lookup image_find_latin1(const image_reader* r, const uint8_t* key, size_t key_length,
                               image_values* values, image_error* e) {
  bool wide = false;
  return find_units(r, key, key_length, values, &wide, e);
}

image_lookup image_find_wide(const image_reader* r, const uint32_t* key, size_t key_length,
                             image_values* values, bool* wide, image_error* e) {
  *wide = false;
  return find_units(r, key, key_length, values, wide, e);
}

image_lookup image_find_utf32(const image_reader* r, const uint32_t* key, size_t key_length,
                              image_values* values, image_error* e) {
  size_t astral = 0;
  for (size_t i = 0; i < key_length; ++i) astral += key[i] > 0xFFFF;
  bool wide = false;
  if (astral == 0) return find_units(r, key, key_length, values, &wide, e);
  uint16_t local[128];
  size_t length = key_length + astral;
  uint16_t* units = length <= 128 ? local : static_cast<uint16_t*>(CHECKED_CALLOC(length, sizeof(uint16_t)));
  size_t at = 0;
  for (size_t i = 0; i < key_length; ++i) {
    uint32_t c = key[i];
    if (c > 0xFFFF) {
      units[at++] = static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10));
      units[at++] = static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units[at++] = static_cast<uint16_t>(c);
    }
  }
  image_lookup result = find_units(r, units, length, values, &wide, e);
  if (units != local) CHECKED_FREE(units);
  return result;
}

// ---------------------------------------------------------------------------
// Walk

static void walk_push(image_walk* w, uint32_t start) {
  if (w->depth == w->capacity) {
    size_t added = w->capacity ? w->capacity : 64;
    w->frames = static_cast<image_walk_frame*>(
        CHECKED_GROW(w->frames, sizeof(image_walk_frame), static_cast<ptrdiff_t>(w->capacity), added));
    w->key = static_cast<uint16_t*>(
        CHECKED_GROW(w->key, sizeof(uint16_t), static_cast<ptrdiff_t>(w->prefix_length + w->capacity), added));
    w->capacity += added;
  }
  w->frames[w->depth++] = image_walk_frame{start, 0, w->child_total, 0, 0};
  if (w->depth - 1 > w->deepest) w->deepest = w->depth - 1;
}

// Room for count more children, so that adding each one checks nothing.
static void reserve_children(image_walk* w, size_t count) {
  if (w->child_capacity - w->child_total >= count) return;
  size_t added = w->child_capacity ? w->child_capacity : 256;
  if (added < count) added = count;
  w->children = static_cast<image_walk_child*>(
      CHECKED_GROW(w->children, sizeof(image_walk_child), static_cast<ptrdiff_t>(w->child_capacity), added));
  w->child_capacity += added;
}

// Reads the record at start, which lies below limit, with its values and
// every edge; pushes its frame.
static bool enter(const image_reader* r, image_walk* w, uint32_t start, uint32_t limit, image_values* values,
                  image_error* e) {
  record_head h{};
  if (!read_head(r, start, limit, &h, e) || !read_values(r, &h, values, e)) return false;
  walk_push(w, start);
  image_walk_frame* frame = &w->frames[w->depth - 1];
  uint64_t pos = h.values_end;
  int64_t last_index = -1;
  edge_entry edge{};
  reserve_children(w, h.child_count);
  for (uint32_t c = 0; c < h.child_count; ++c) {
    if (!read_edge(r, &h, &pos, &last_index, &edge, e)) return false;
    w->used_labels[edge.index / 64] |= uint64_t{1} << (edge.index % 64);
    w->children[w->child_total++] = image_walk_child{edge.target, table_label(r, edge.index)};
  }
  frame->child_count = h.child_count;
  frame->end = static_cast<uint32_t>(pos);
  return true;
}

static walk_step walk_fail(image_walk* w) {
  w->state = walk_state::finished;
  return walk_step::malformed;
}

// The walk's end: every record was left in order, so the last one must end
// at the table, and every table entry must have labelled an edge.
static walk_step walk_finish(const image_reader* r, image_walk* w, image_error* e) {
  w->state = walk_state::finished;
  if (w->expected != r->table_position) {
    fail(e, static_cast<int64_t>(w->expected), "word %llu: record is not reachable from the root",
         static_cast<ull>(w->expected));
    return walk_step::malformed;
  }
  for (size_t j = 0; j < r->table_length; ++j) {
    if (!(w->used_labels[j / 64] >> (j % 64) & 1)) {
      uint64_t at = r->table_position + j / 2;
      fail(e, static_cast<int64_t>(at), "word %llu: table entry %zu (0x%04X) is not the label of any edge",
           static_cast<ull>(at), j, table_label(r, j));
      return walk_step::malformed;
    }
  }
  return walk_step::done;
}

walk_step image_walk_next(const image_reader* r, image_walk* w, image_entry* out, image_error* e) {
  switch (w->state) {
    case walk_state::finished:
      return walk_step::done;
    case walk_state::unstarted:
      w->state = walk_state::walking;
      w->expected = header_words;
      w->anchored = true;
      if (!check_table(r, e) || !enter(r, w, r->root, r->table_position, &out->values, e)) return walk_fail(w);
      if (out->values.count) {
        out->key = w->key;
        out->key_length = 0;
        return walk_step::entry;
      }
      break;
    case walk_state::below_prefix: {
      // Only the prefix's subtree is walked: its records follow one another,
      // from the first one left to the subtree's root.
      w->state = walk_state::walking;
      w->expected = 0;
      w->anchored = false;
      if (!enter(r, w, w->subtree_root, w->subtree_limit, &out->values, e)) return walk_fail(w);
      if (out->values.count) {
        out->key = w->key;
        out->key_length = w->prefix_length;
        return walk_step::entry;
      }
      break;
    }
    case walk_state::walking:
      break;
  }
  while (w->depth > 0) {
    image_walk_frame* top = &w->frames[w->depth - 1];
    if (top->next_child < top->child_count) {
      image_walk_child child = w->children[top->first_child + top->next_child++];
      // Records left so far fill the words from 3 up to `expected`: a child
      // below that was walked already, through another edge.
      if (child.target < w->expected) {
        fail(e, static_cast<int64_t>(child.target), "word %u: record reached again, through another edge",
             child.target);
        return walk_fail(w);
      }
      if (top->next_child < top->child_count) {
        // The next sibling comes after this child's subtree, often a few records on.
        __builtin_prefetch(r->data + 4 * static_cast<uint64_t>(w->children[top->first_child + top->next_child].target));
      }
      size_t depth = w->depth;
      // A child's record lies below its parent's, so nothing is read twice on one path.
      if (!enter(r, w, child.target, top->start, &out->values, e)) return walk_fail(w);
      w->key[w->prefix_length + depth - 1] = child.label;
      if (out->values.count) {
        out->key = w->key;
        out->key_length = w->prefix_length + depth;
        // The caller does its own work with the entry before the next step,
        // which starts at the first child, often far below this record.
        const image_walk_frame* entered = &w->frames[w->depth - 1];
        if (entered->child_count > 0) {
          __builtin_prefetch(r->data + 4 * static_cast<uint64_t>(w->children[entered->first_child].target));
        }
        return walk_step::entry;
      }
      continue;
    }
    if (top->start != w->expected && w->anchored) {
      fail(e, static_cast<int64_t>(w->expected),
           "word %llu: record out of post-order (the record at word %u comes here)", static_cast<ull>(w->expected),
           top->start);
      return walk_fail(w);
    }
    w->anchored = true;
    w->expected = top->end;
    w->child_total = top->first_child;
    --w->depth;
  }
  if (w->prefix_length > 0 || w->subtree_root != 0) {
    w->state = walk_state::finished;
    return walk_step::done;
  }
  return walk_finish(r, w, e);
}

void image_walk_free(image_walk* w) {
  CHECKED_FREE(w->frames);
  CHECKED_FREE(w->key);
  CHECKED_FREE(w->children);
  w->frames = nullptr;
  w->key = nullptr;
  w->children = nullptr;
  w->depth = 0;
  w->capacity = 0;
  w->prefix_length = 0;
  w->subtree_root = 0;
  w->child_total = 0;
  w->child_capacity = 0;
  w->state = walk_state::finished;
}

// ---------------------------------------------------------------------------
// Check

struct bitmap {
  uint64_t* words;
};

static bitmap bitmap_new(uint64_t bits) {
  return bitmap{static_cast<uint64_t*>(CHECKED_CALLOC(static_cast<size_t>(bits / 64 + 1), sizeof(uint64_t)))};
}

static inline bool bit(const bitmap& b, uint64_t i) { return b.words[i / 64] >> (i % 64) & 1; }
static inline void set_bit(bitmap* b, uint64_t i) { b->words[i / 64] |= uint64_t{1} << (i % 64); }

// The position of the first edge, in image order, that reaches target.
static uint64_t first_edge_to(const image_reader* r, uint32_t target) {
  uint64_t pos = header_words;
  image_error ignored{};
  while (pos < r->table_position) {
    record_head h{};
    if (!read_head(r, static_cast<uint32_t>(pos), r->table_position, &h, &ignored)) break;
    uint64_t at = h.values_end;
    int64_t last_index = -1;
    edge_entry edge{};
    for (uint32_t c = 0; c < h.child_count; ++c) {
      if (!read_edge(r, &h, &at, &last_index, &edge, &ignored)) break;
      if (edge.target == target) {
        image_error_clear(&ignored);
        return edge.at;
      }
    }
    pos = at;
  }
  image_error_clear(&ignored);
  return 0;
}

// Every record in image order, read and checked on its own; marks the
// starts and gathers the figures.  The last start goes to *last.
static bool check_records(const image_reader* r, bitmap* starts, image_stats* s, uint32_t* last, image_error* e) {
  uint64_t pos = header_words;
  while (pos < r->table_position) {
    record_head h{};
    image_values values{};
    if (!read_head(r, static_cast<uint32_t>(pos), r->table_position, &h, e) || !read_values(r, &h, &values, e)) {
      return false;
    }
    uint64_t at = h.values_end;
    int64_t last_index = -1;
    edge_entry edge{};
    for (uint32_t c = 0; c < h.child_count; ++c) {
      if (!read_edge(r, &h, &at, &last_index, &edge, e)) return false;
      if (edge.long_form) ++s->long_edges;
    }
    set_bit(starts, pos);
    *last = h.start;
    ++s->node_records;
    ++(h.wide ? s->wide_headers : s->narrow_headers);
    if (h.child_count == 0) ++s->leaves;
    s->edges += h.child_count;
    s->value_extension_words += h.values_end - h.start - 1;
    s->values += values.count;
    if (values.count == 0) {
      ++s->nodes_without_values;
    } else {
      uint64_t* kinds[] = {&s->kind_single, &s->kind_pair, &s->kind_short_list, &s->kind_long_list};
      ++*kinds[h.kind];
    }
    pos = at;
  }
  s->short_edges = s->edges - s->long_edges;
  return true;
}

// Every edge lands on the start of a record, no record is reached twice;
// marks the records reached and the labels used.
static bool check_edges(const image_reader* r, const bitmap& starts, bitmap* reached, bitmap* used, image_error* e) {
  uint64_t pos = header_words;
  while (pos < r->table_position) {
    record_head h{};
    if (!read_head(r, static_cast<uint32_t>(pos), r->table_position, &h, e)) return false;
    uint64_t at = h.values_end;
    int64_t last_index = -1;
    edge_entry edge{};
    for (uint32_t c = 0; c < h.child_count; ++c) {
      if (!read_edge(r, &h, &at, &last_index, &edge, e)) return false;
      if (!bit(starts, edge.target)) {
        return fail(e, static_cast<int64_t>(edge.at),
                    "word %llu: edge distance %u lands on word %u, which is not the start of a record",
                    static_cast<ull>(edge.at), h.start - edge.target, edge.target);
      }
      if (bit(*reached, edge.target)) {
        return fail(e, static_cast<int64_t>(edge.at), "word %llu: record at word %u is reached twice (also from word %llu)",
                    static_cast<ull>(edge.at), edge.target, static_cast<ull>(first_edge_to(r, edge.target)));
      }
      set_bit(reached, edge.target);
      set_bit(used, edge.index);
    }
    pos = at;
  }
  return true;
}

static bool check_structure(const image_reader* r, image_stats* s, image_error* e) {
  if (!check_table(r, e)) return false;
  *s = image_stats{};
  bitmap starts = bitmap_new(r->table_position);
  bitmap reached = bitmap_new(r->table_position);
  bitmap used = bitmap_new(max_table_length);
  uint32_t last = 0;
  bool ok = check_records(r, &starts, s, &last, e);
  if (ok && last != r->root) {
    ok = fail(e, 1, "word 1: root position %u is not the last record (which starts at word %u, directly before the table)",
              r->root, last);
  }
  ok = ok && check_edges(r, starts, &reached, &used, e);
  for (uint64_t pos = header_words; ok && pos < last; ++pos) {
    if (bit(starts, pos) && !bit(reached, pos)) {
      ok = fail(e, static_cast<int64_t>(pos), "word %llu: record is not reachable from the root", static_cast<ull>(pos));
    }
  }
  for (size_t j = 0; ok && j < r->table_length; ++j) {
    if (!bit(used, j)) {
      uint64_t at = r->table_position + j / 2;
      ok = fail(e, static_cast<int64_t>(at), "word %llu: table entry %zu (0x%04X) is not the label of any edge",
                static_cast<ull>(at), j, table_label(r, j));
    }
  }
  CHECKED_FREE(starts.words);
  CHECKED_FREE(reached.words);
  CHECKED_FREE(used.words);
  if (!ok) return false;
  // A tree by now, with every record reached once: what is left is the order.
  image_walk w{};
  image_entry entry{};
  walk_step step = walk_step::entry;
  while (step == walk_step::entry) step = image_walk_next(r, &w, &entry, e);
  s->longest_key = w.deepest;
  image_walk_free(&w);
  s->image_bytes = 4 * static_cast<uint64_t>(r->word_count);
  s->record_words = r->table_position - header_words;
  s->table_words = r->word_count - r->table_position;
  s->table_entries = r->table_length;
  s->table_fill_units = r->table_fill ? 1 : 0;
  return step == walk_step::done;
}

bool image_check(const image_reader* r, image_stats* stats, image_error* e) {
  image_stats local{};
  return check_structure(r, stats ? stats : &local, e);
}

void image_explain(const image_reader* r, image_error* e) {
  image_error first{};
  if (!image_check(r, nullptr, &first)) {
    image_error_clear(e);
    *e = first;
  }
}

void image_stats_figures(const image_stats* s, image_figure out[image_figure_count]) {
  const image_figure figures[image_figure_count] = {
      {"image bytes", s->image_bytes},
      {"record words", s->record_words},
      {"table words", s->table_words},
      {"node records", s->node_records},
      {"narrow headers", s->narrow_headers},
      {"wide headers", s->wide_headers},
      {"leaves", s->leaves},
      {"edges", s->edges},
      {"short edges", s->short_edges},
      {"long edges", s->long_edges},
      {"table entries", s->table_entries},
      {"table fill units", s->table_fill_units},
      {"nodes without values", s->nodes_without_values},
      {"kind 0 single", s->kind_single},
      {"kind 1 pair", s->kind_pair},
      {"kind 2 short list", s->kind_short_list},
      {"kind 3 long list", s->kind_long_list},
      {"value extension words", s->value_extension_words},
      {"values", s->values},
      {"longest key", s->longest_key},
  };
  for (int i = 0; i < image_figure_count; ++i) out[i] = figures[i];
}
