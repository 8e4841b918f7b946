// The packer: the whole store as one packed image, cached until the next
// insertion.
#include <climits>
#include <cstring>

#include "pravik/trie.h"
#include "pravik/trie_internal.h"


static const size_t initial_image_capacity = 65536;
static const int32_t max_children = 8191;  // 13 bits of child count in a wide header
static const uint32_t max_narrow_children = 31;
static const uint32_t max_short_distance = 0x1FFFFF;
static const uint32_t max_short_index = 0x3FF;

struct image_buffer {
  uint8_t* data;
  size_t length;
  size_t capacity;
};

static void image_reserve(image_buffer* b, size_t more) {
  while (b->capacity - b->length < more) {
    if (b->capacity > (SIZE_MAX - 4) / 2) out_of_memory(__FILE__, __LINE__);
    size_t grown = 2 * b->capacity + 4;
    b->data = static_cast<uint8_t*>(grow_unzeroed(b->data, 1, grown, __FILE__, __LINE__));
    b->capacity = grown;
  }
}

// The put_*_reserved writers take room that the caller reserved.
static inline void put_unit_reserved(image_buffer* b, uint16_t unit) {
  b->data[b->length] = static_cast<uint8_t>(unit);
  b->data[b->length + 1] = static_cast<uint8_t>(unit >> 8);
  b->length += 2;
}

static void put_unit(image_buffer* b, uint16_t unit) {
  image_reserve(b, 2);
  put_unit_reserved(b, unit);
}

static void store_word(uint8_t* out, uint32_t word) {
  out[0] = static_cast<uint8_t>(word);
  out[1] = static_cast<uint8_t>(word >> 8);
  out[2] = static_cast<uint8_t>(word >> 16);
  out[3] = static_cast<uint8_t>(word >> 24);
}

static inline void put_word_reserved(image_buffer* b, uint32_t word) {
  store_word(b->data + b->length, word);
  b->length += 4;
}

static void put_word(image_buffer* b, uint32_t word) {
  image_reserve(b, 4);
  put_word_reserved(b, word);
}

// Writes the header word and the value extension words of one node with
// child_count children and the values v[0 .. k).
static void put_header_and_values(image_buffer* b, uint32_t child_count, const uint32_t* v, uint32_t k) {
  uint32_t n = child_count;
  bool narrow = n <= max_narrow_children;
  uint32_t width = narrow ? 24 : 16;  // W, the width of the value field
  uint32_t field_max = (1u << width) - 1;

  enum class value_kind : uint32_t { single = 0, pair = 1, short_list = 2, long_list = 3 };
  value_kind kind = value_kind::long_list;
  uint32_t field = k;
  bool has_inline = false;
  uint32_t inline_at = 0;
  uint32_t extension_words = 0;
  if (k == 0) {
    kind = value_kind::single;
    field = 0;
  } else if (k == 1 && v[0] + 1 <= field_max && v[0] != 0xFFFFFFFFu) {
    // 0xFFFFFFFF would wrap to field 0, which reads as "no values": it goes to
    // kind 3 instead, so a lone -1 survives the image.
    kind = value_kind::single;
    field = v[0] + 1;
  } else if (k == 2 && v[0] <= (field_max >> (width / 2)) && v[1] <= (field_max >> (width / 2))) {
    kind = value_kind::pair;
    field = v[0] | (v[1] << (width / 2));
  } else if (k <= 511) {  // e <= 255 needs at most 510 units plus an inline value
    bool small = true;
    uint32_t inline_limit = (1u << (width - 8)) - 1;
    for (uint32_t i = 0; i < k && small; ++i) {
      small = v[i] < 0xFFFF;
      if (v[i] < inline_limit && (!has_inline || v[i] > v[inline_at])) {
        has_inline = true;
        inline_at = i;
      }
    }
    uint32_t units = has_inline ? k - 1 : k;
    extension_words = (units + 1) / 2;
    if (small && extension_words <= 255) {
      kind = value_kind::short_list;
      field = (extension_words << (width - 8)) | (has_inline ? v[inline_at] + 1 : 0);
    }
  }
  uint32_t header = static_cast<uint32_t>(kind) << 29;
  header |= narrow ? (n << 24) : (0x80000000u | (n << 16));
  // Room for the whole record at once: a word a value at most.
  image_reserve(b, 4 + 4 * size_t{k});
  put_word_reserved(b, header | field);

  switch (kind) {
    case value_kind::single:
    case value_kind::pair:
      break;
    case value_kind::short_list: {
      uint32_t written = 0;
      for (uint32_t i = 0; i < k; ++i) {
        if (has_inline && i == inline_at) continue;
        put_unit_reserved(b, static_cast<uint16_t>(v[i] + 1));
        ++written;
      }
      if (written % 2) put_unit_reserved(b, 0);  // every real unit is >= 1, so 0 marks the end
      break;
    }
    case value_kind::long_list:
      for (uint32_t i = 0; i < k; ++i) put_word_reserved(b, v[i]);
      break;
  }
}

// The character table as a 65,536-bit set of labels plus, per 64-bit word,
// the number of labels in the words before it: a label's table index is then
// one popcount away, and a small trie does not pay for 65,536 table slots.
struct char_table {
  uint64_t present[1024];
  uint32_t below[1024];
  int32_t length;
};

// Without -mpopcnt the builtin is a library call; this stays inline.
static inline uint32_t count_bits(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

static inline uint32_t char_table_index(const char_table* table, uint16_t label) {
  uint64_t word = table->present[label >> 6];
  uint64_t lower = word & ((uint64_t{1} << (label & 63)) - 1);
  return table->below[label >> 6] + count_bits(lower);
}

// The store keeps the set of labels as they arrive; the table adds the
// counts.  Only words holding labels are visited (and only those are ever
// read from the table), so a small trie's table costs little.
static void build_char_table(const trie* t, char_table* table) {
  uint32_t count = 0;
  for (int s = 0; s < 16; ++s) {
    for (uint64_t words = t->label_words[s]; words != 0; words &= words - 1) {
      int w = s * 64 + __builtin_ctzll(words);
      table->present[w] = t->labels[w];
      table->below[w] = count;
      count += count_bits(t->labels[w]);
    }
  }
  table->length = static_cast<int32_t>(count);
}

// Appends the table's labels, ascending, one 16-bit unit each.
static void put_char_table(image_buffer* b, const trie* t) {
  for (int s = 0; s < 16; ++s) {
    for (uint64_t words = t->label_words[s]; words != 0; words &= words - 1) {
      int w = s * 64 + __builtin_ctzll(words);
      for (uint64_t word = t->labels[w]; word != 0; word &= word - 1) {
        put_unit(b, static_cast<uint16_t>(w * 64 + __builtin_ctzll(word)));
      }
    }
  }
}

static void put_edge(image_buffer* b, uint32_t index, uint32_t distance) {
  if (distance <= max_short_distance && index <= max_short_index) {
    put_word(b, 0x80000000u | (index << 21) | distance);
  } else {
    put_word(b, distance);
    put_word(b, 0x01u | (index << 8));
  }
}

// Writes every record in post-order into b.  A compressed node's record comes
// first, then one record per further label of its edge, bottom up: a narrow
// header with one child and no values, and the edge to the record before it.
// offsets[node] is the record its parent's edge reaches, the edge's top.
// False for a node the format cannot express, or if the image would outgrow
// the store's 32-bit byte length (which also keeps every backward distance
// far below 2^31 words).
static bool put_records(image_buffer* b, const trie* t, const char_table* table, uint32_t* offsets,
                        uint32_t* root_position) {
  walk_stack stack{nullptr, 0, 0};
  walk_push(&stack, 0, 0);
  bool ok = true;
  while (stack.depth > 0) {
    walk_frame* top = &stack.frames[stack.depth - 1];
    const trie_node* node = &t->nodes[top->node];
    if (top->next_child < node->child_count) {
      walk_push(&stack, node->children + top->next_child++, 0);
      continue;
    }
    if (b->length > INT32_MAX) {
      ok = false;
      break;
    }
    // Nodes the format cannot express refuse the whole trie.  Only the long
    // list can hold more than 511 values; its count field is W bits.
    uint32_t width = node->child_count <= static_cast<int32_t>(max_narrow_children) ? 24 : 16;
    if (node->child_count > max_children || static_cast<uint32_t>(node->value_count) >= (1u << width)) {
      ok = false;
      break;
    }
    uint32_t position = static_cast<uint32_t>(b->length / 4);
    put_header_and_values(b, static_cast<uint32_t>(node->child_count),
                          reinterpret_cast<const uint32_t*>(values_of(t, node)),  // kind tests are unsigned
                          static_cast<uint32_t>(node->value_count));
    for (int32_t i = 0; i < node->child_count; ++i) {
      uint32_t child = node->children + static_cast<uint32_t>(i);
      put_edge(b, char_table_index(table, t->nodes[child].label), position - offsets[child]);
    }
    const uint16_t* rest = edge_rest(t, node);
    for (uint32_t j = node->edge_length; j > 1; --j) {
      if (b->length > INT32_MAX) {
        ok = false;
        break;
      }
      uint32_t above = static_cast<uint32_t>(b->length / 4);
      put_word(b, 1u << 24);
      put_edge(b, char_table_index(table, rest[j - 2]), above - position);
      position = above;
    }
    if (!ok) break;
    offsets[top->node] = position;
    *root_position = position;
    --stack.depth;
  }
  CHECKED_FREE(stack.frames);
  return ok;
}

static const uint8_t* pack_into(trie* t, image_buffer b, int32_t* length) {
  char_table* table = static_cast<char_table*>(grow_unzeroed(nullptr, sizeof(char_table), 1, __FILE__, __LINE__));
  uint32_t* offsets = static_cast<uint32_t*>(CHECKED_CALLOC(t->slot_count, sizeof(uint32_t)));
  for (int i = 0; i < 3; ++i) put_word(&b, 0);

  uint32_t root_position = 0;
  build_char_table(t, table);
  bool ok = put_records(&b, t, table, offsets, &root_position);
  if (ok) {
    uint32_t table_position = static_cast<uint32_t>(b.length / 4);
    put_char_table(&b, t);
    if (table->length % 2) put_unit(&b, 0);
    store_word(b.data + 4, root_position);
    store_word(b.data + 8, table_position);
    ok = b.length <= INT32_MAX;
  }
  if (ok) {
    CHECKED_FREE(t->packed_image);
    t->packed_image = b.data;
    t->packed_length = static_cast<int32_t>(b.length);
    t->char_table_length = table->length;
    t->packed_valid = 1;
  } else {
    CHECKED_FREE(b.data);
  }
  CHECKED_FREE(offsets);
  CHECKED_FREE(table);
  if (!ok) return nullptr;
  *length = t->packed_length;
  return t->packed_image;
}

const uint8_t* trie_pack(trie* t, int32_t* length) {
  if (t->packed_valid) {
    *length = t->packed_length;
    return t->packed_image;
  }
  // Neither is read before written: no zero-fill, and pages the image never
  // reaches are never touched.
  image_buffer b{static_cast<uint8_t*>(grow_unzeroed(nullptr, 1, initial_image_capacity, __FILE__, __LINE__)), 0,
                 initial_image_capacity};
  return pack_into(t, b, length);
}

const uint8_t* trie_pack_in(trie* t, void* block, size_t capacity, int32_t* length) {
  if (t->packed_valid || !block || capacity < initial_image_capacity) {
    CHECKED_FREE(block);
    return trie_pack(t, length);
  }
  return pack_into(t, image_buffer{static_cast<uint8_t*>(block), 0, capacity}, length);
}

