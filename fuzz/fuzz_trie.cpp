// Fuzz target for the trie store, its batch loader and the packer.  The
// input is decoded into insertions, applied one by one and as a batch; a
// model (the distinct keys in ascending order, each with its value set)
// predicts the store's shape and every key's values, and an image walker
// written here independently of the packer checks the packed image's
// structure against the model and finds every key's values in it.  The
// queries (walks below a prefix, the prefixes of a text, all_of and any_of)
// answer as the model does, from the store and from the image alike.
//
// A run allocates little of its own: the model, the image's records and the
// scratch lists live in vectors kept from run to run, so the sanitizer's
// allocator and fresh pages are paid for by the code under test only.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pravik/image_reader.h"
#include "pravik/trie.h"

namespace {

using values_t = std::vector<uint32_t>;

// ---------------------------------------------------------------------------
// Input decoding.  Each record starts with one byte h.
//   h == 0xFF: bulk: count byte c, 16-bit base u; inserts the c + 1 one-unit
//              keys u, u+1, ... (wrapping), key i with the value i.  Builds
//              wide nodes.
//   otherwise: key length L = 1 + (h & 7), alphabet (h >> 3) & 3, value count
//              h >> 5 (0..7; the record's key is stored even with none).
//              Alphabets: 0 a byte per unit, 1 two bytes per unit, 2 "a".."d"
//              (shared prefixes), 3 a long key: with h & 1 clear, one byte b
//              gives 1 + 2b units cycling over "x", "y", "z"; with it set, a
//              16-bit base u and a byte b give the 1 + 5b distinct units u,
//              u+1, ... (wrapping), so that one or two such keys make a
//              character table past 1024 entries (long edges).
// A run reads at most max_records records, stops taking them once it has
// max_units key units (the record that passes the mark is kept whole, so one
// long key still makes more than 1024 labels), and at most max_bulk_keys keys
// come from bulk records: every check then stays cheap, and each kind of node
// still fits.
// Each value starts with a selector s: s & 3 = 0 a byte, 1 two bytes, 2 four
// bytes, 3 one of the boundary values below (s >> 2).
struct reader {
  const uint8_t* p;
  const uint8_t* end;
  bool more() const { return p < end; }
  uint32_t take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes && p < end; ++i) v |= static_cast<uint32_t>(*p++) << (8 * i);
    return v;
  }
};

const uint32_t boundary_values[] = {0,          1,          4095,       4096,       0xFE,
                              0xFF,       0xFFFE,     0xFFFF,     0x10000,    0xFFFFFE,
                              0xFFFFFF,   0x1000000,  0x7FFFFFFF, 0x80000000, 0x80000001,
                              0xFFFFFFFE, 0xFFFFFFFF, 65534,      65535,      70000,
                              0xFFFFFFFB, 3,          7,          10};
constexpr size_t boundary_count = sizeof(boundary_values) / sizeof(boundary_values[0]);

uint32_t read_value(reader* r) {
  uint32_t s = r->take(1);
  switch (s & 3) {
    case 0: return r->take(1);
    case 1: return r->take(2);
    case 2: return r->take(4);
    default: return boundary_values[(s >> 2) % boundary_count];
  }
}

// Appends the record's key to *key.
void read_key(reader* r, uint32_t h, std::vector<uint16_t>* key) {
  uint32_t length = 1 + (h & 7);
  switch ((h >> 3) & 3) {
    case 0:
      for (uint32_t i = 0; i < length; ++i) key->push_back(static_cast<uint16_t>(r->take(1)));
      break;
    case 1:
      for (uint32_t i = 0; i < length; ++i) key->push_back(static_cast<uint16_t>(r->take(2)));
      break;
    case 2:
      for (uint32_t i = 0; i < length; ++i) key->push_back(static_cast<uint16_t>('a' + r->take(1) % 4));
      break;
    default:
      if (h & 1) {
        uint32_t base = r->take(2);
        length = 1 + 5 * r->take(1);
        for (uint32_t i = 0; i < length; ++i) key->push_back(static_cast<uint16_t>(base + i));
      } else {
        length = 1 + 2 * r->take(1);
        for (uint32_t i = 0; i < length; ++i) key->push_back(static_cast<uint16_t>('x' + i % 3));
      }
      break;
  }
}

// ---------------------------------------------------------------------------
// The model.  The log keeps every insertion in input order, keys and values
// in flat arrays; after the last one the distinct keys are sorted, each with
// the union of its insertions' values.  The store keeps a node's values in
// signed 32-bit order (pravik/trie.h), a total order, so that sorted,
// duplicate-free union is exactly what trie_find must return.
//
// Sorted keys describe the trie: key i adds the nodes for its units past the
// prefix it shares with key i - 1, so the list of (depth, label, key ending
// there) for those units, key by key, is the trie in pre-order with children
// ascending.  The store's and the image's walks are compared with that list.
struct span {
  uint32_t at;
  uint32_t length;
};

struct model_key {
  span key;     // in model::units
  span values;  // in model::values, ascending as signed, no duplicates
};

struct model_node {
  uint32_t depth;  // the root is depth 0 and not listed
  uint16_t label;
  int32_t key;  // the key ending here, or -1
};

struct model {
  std::vector<uint16_t> units;  // every insertion's key, then nothing else
  std::vector<span> log_keys;   // per insertion, in input order
  std::vector<int32_t> log_values;
  std::vector<span> log_value_spans;

  std::vector<uint32_t> order;  // insertions by key
  std::vector<model_key> keys;  // distinct keys, ascending
  std::vector<int32_t> values;
  std::vector<model_node> nodes;  // pre-order, root excluded
  std::vector<uint16_t> labels;   // every label, ascending, once

  void clear() {
    units.clear();
    log_keys.clear();
    log_values.clear();
    log_value_spans.clear();
    order.clear();
    keys.clear();
    values.clear();
    nodes.clear();
    labels.clear();
  }
  const uint16_t* key_units(const model_key& k) const { return units.data() + k.key.at; }
  const int32_t* key_values(const model_key& k) const { return values.data() + k.values.at; }
};

bool units_less(const uint16_t* a, size_t an, const uint16_t* b, size_t bn) {
  return std::lexicographical_compare(a, a + an, b, b + bn);
}

bool units_equal(const uint16_t* a, size_t an, const uint16_t* b, size_t bn) {
  return an == bn && std::equal(a, a + an, b);
}

// Inserts the key at units[key_at ..] with the values values[value_at ..]
// into the store and logs it.
void apply(trie* t, model* m, uint32_t key_at, uint32_t value_at) {
  span key{key_at, static_cast<uint32_t>(m->units.size() - key_at)};
  span values{value_at, static_cast<uint32_t>(m->log_values.size() - value_at)};
  trie_insert(t, m->units.data() + key.at, key.length, values.length ? m->log_values.data() + values.at : nullptr,
              values.length);
  m->log_keys.push_back(key);
  m->log_value_spans.push_back(values);
}

void finish_model(model* m) {
  const size_t n = m->log_keys.size();
  for (uint32_t i = 0; i < n; ++i) m->order.push_back(i);
  std::sort(m->order.begin(), m->order.end(), [m](uint32_t a, uint32_t b) {
    const span& x = m->log_keys[a];
    const span& y = m->log_keys[b];
    return units_less(m->units.data() + x.at, x.length, m->units.data() + y.at, y.length);
  });
  for (size_t i = 0; i < n;) {
    const span& key = m->log_keys[m->order[i]];
    const uint16_t* units = m->units.data() + key.at;
    uint32_t values_at = static_cast<uint32_t>(m->values.size());
    size_t j = i;
    for (; j < n; ++j) {
      const span& other = m->log_keys[m->order[j]];
      if (!units_equal(units, key.length, m->units.data() + other.at, other.length)) break;
      const span& v = m->log_value_spans[m->order[j]];
      m->values.insert(m->values.end(), m->log_values.begin() + v.at, m->log_values.begin() + v.at + v.length);
    }
    std::sort(m->values.begin() + values_at, m->values.end());
    m->values.erase(std::unique(m->values.begin() + values_at, m->values.end()), m->values.end());
    m->keys.push_back(model_key{key, span{values_at, static_cast<uint32_t>(m->values.size() - values_at)}});
    i = j;
  }
  for (size_t i = 0; i < m->keys.size(); ++i) {
    const model_key& k = m->keys[i];
    const uint16_t* units = m->key_units(k);
    uint32_t shared = 0;
    if (i > 0) {
      const model_key& before = m->keys[i - 1];
      const uint16_t* previous = m->key_units(before);
      while (shared < before.key.length && shared < k.key.length && previous[shared] == units[shared]) ++shared;
      CHECK(shared < k.key.length);  // ascending and distinct: the earlier key is no longer
    }
    for (uint32_t d = shared; d < k.key.length; ++d) {
      m->nodes.push_back(model_node{d + 1, units[d], d + 1 == k.key.length ? static_cast<int32_t>(i) : -1});
    }
  }
  // A bit per possible label, cleared again as it is read out.
  static uint64_t present[1024];
  for (uint16_t u : m->units) present[u >> 6] |= uint64_t{1} << (u & 63);
  for (uint32_t w = 0; w < 1024; ++w) {
    for (uint64_t bits = present[w]; bits != 0; bits &= bits - 1) {
      m->labels.push_back(static_cast<uint16_t>(w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits))));
    }
    present[w] = 0;
  }
}

// The same insertions through the batch path that Pravik(d) takes, which
// inserts in key order; with reserve_exact the totals are reserved up front,
// otherwise the batch grows append by append.  With threads > 1 it is the
// indexer's spread load: blocks taken first, values copied in after.
trie* build_batch(const model& m, bool reserve_exact, int threads) {
  trie_batch b{};
  if (reserve_exact) trie_batch_reserve(&b, m.log_keys.size(), m.units.size(), m.log_values.size());
  for (size_t i = 0; i < m.log_keys.size(); ++i) {
    const span& k = m.log_keys[i];
    const span& v = m.log_value_spans[i];
    uint16_t* key = nullptr;
    int32_t* values = nullptr;
    trie_batch_append(&b, k.length, v.length, &key, &values);
    std::copy(m.units.begin() + k.at, m.units.begin() + k.at + k.length, key);
    std::copy(m.log_values.begin() + v.at, m.log_values.begin() + v.at + v.length, values);
  }
  trie* t = trie_new();
  if (threads > 1) {
    trie_insert_batch_spread(t, &b, threads);
  } else {
    trie_insert_batch(t, &b);
  }
  trie_batch_free(&b);
  return t;
}

// ---------------------------------------------------------------------------
// The store's shape, read one node per code unit through its views in
// pre-order, children ascending, against the model's list: every node is
// there at its depth with its label, terminal exactly where a key ended,
// with exactly its key's values, and values only at terminal nodes.
struct view_frame {
  trie_node_view view;
  int32_t next_child;
};

void check_view_values(const trie_node_view& view, const model& m, int32_t key) {
  CHECK(view.terminal == (key >= 0));
  CHECK(view.value_count == 0 || view.terminal);
  CHECK((view.values == nullptr) == (view.value_count == 0));
  if (key < 0) return;
  const model_key& k = m.keys[key];
  CHECK(view.value_count == static_cast<int32_t>(k.values.length));
  CHECK(std::equal(view.values, view.values + view.value_count, m.key_values(k)));
}

void check_store(const trie* t, const model& m) {
  CHECK(t->node_count == static_cast<int32_t>(m.nodes.size() + 1));
  static std::vector<view_frame> stack;
  stack.clear();
  trie_node_view root{};
  CHECK(trie_view(t, nullptr, 0, &root));
  check_view_values(root, m, -1);
  stack.push_back(view_frame{root, 0});
  size_t next = 0;  // in m.nodes
  while (!stack.empty()) {
    view_frame& top = stack.back();
    if (top.next_child == top.view.child_count) {
      trie_node_view none{};
      CHECK(!trie_view_child(t, &top.view, top.next_child, &none));
      stack.pop_back();
      continue;
    }
    int32_t i = top.next_child++;
    CHECK(next < m.nodes.size());
    const model_node& expected = m.nodes[next++];
    CHECK(expected.depth == stack.size());
    CHECK(trie_view_label(t, &top.view, i) == expected.label);
    trie_node_view below{};
    CHECK(trie_view_child(t, &top.view, i, &below));
    check_view_values(below, m, expected.key);
    stack.push_back(view_frame{below, 0});  // top is not used after this
  }
  CHECK(next == m.nodes.size());
}

void report_values(const uint16_t* key, size_t length, const int32_t* stored, int32_t stored_count,
                   const int32_t* expected, size_t expected_count) {
  std::fprintf(stderr, "key");
  for (size_t i = 0; i < length; ++i) std::fprintf(stderr, " %04x", static_cast<unsigned>(key[i]));
  std::fprintf(stderr, "\nstored  ");
  for (int32_t i = 0; i < stored_count; ++i) std::fprintf(stderr, " %08x", static_cast<uint32_t>(stored[i]));
  std::fprintf(stderr, "\nexpected");
  for (size_t i = 0; i < expected_count; ++i) std::fprintf(stderr, " %08x", static_cast<uint32_t>(expected[i]));
  std::fprintf(stderr, "\n");
}

// Whether some key of the model starts with these units: the first key not
// below them, in the sorted list.
bool model_has_path(const model& m, const uint16_t* units, size_t length) {
  auto at = std::lower_bound(m.keys.begin(), m.keys.end(), 0, [&](const model_key& k, int) {
    return units_less(m.key_units(k), k.key.length, units, length);
  });
  return at != m.keys.end() && at->key.length >= length && std::equal(units, units + length, m.key_units(*at));
}

void check_find(const trie* t, const model& m) {
  static std::vector<uint16_t> longer;
  for (const model_key& k : m.keys) {
    const uint16_t* units = m.key_units(k);
    int32_t count = -1;
    const int32_t* found = trie_find(t, units, k.key.length, &count);
    CHECK((found == nullptr) == (k.values.length == 0));
    CHECK(count >= 0 && (found != nullptr || count == 0));
    const int32_t* expected = m.key_values(k);
    if (count != static_cast<int32_t>(k.values.length) || !std::equal(found, found + count, expected)) {
      report_values(units, k.key.length, found, count, expected, k.values.length);
      CHECK(false);
    }
    // One unit past the key: absent unless a longer key continues with it.
    longer.assign(units, units + k.key.length);
    longer.push_back(0x7f);
    count = -1;
    found = trie_find(t, longer.data(), longer.size(), &count);
    if (!model_has_path(m, longer.data(), longer.size())) CHECK(found == nullptr && count == -1);
  }
}

// ---------------------------------------------------------------------------
// Image walker.  Reads the format as documented for readers: three header
// words, post-order node records, the character table.
struct edge {
  uint32_t label_index;
  uint32_t distance;
};

struct record {
  uint32_t position;
  uint32_t words;
  uint32_t kind;
  uint32_t field;
  uint32_t width;  // value field width W: 24 narrow, 16 wide
  uint32_t child_count;
  uint32_t extension_count;
  size_t extension_at;  // into records::extension
  size_t edge_at;       // into records::edges, child_count of them
};

// Every record of an image, its extension words and edges in shared pools
// (one allocation per image, not three per record), found by position.
struct records {
  std::vector<record> list;
  std::vector<int32_t> at;  // index in list of the record at each word position, or -1
  std::vector<uint32_t> extension;
  std::vector<edge> edges;
  const record* find(uint32_t position) const {
    return position < at.size() && at[position] >= 0 ? &list[at[position]] : nullptr;
  }
  const edge& edge_of(const record& r, size_t i) const { return edges[r.edge_at + i]; }
  void clear() {
    list.clear();
    at.clear();
    extension.clear();
    edges.clear();
  }
};

struct image {
  const uint8_t* bytes;
  uint32_t words;
  uint32_t word(uint32_t i) const {
    CHECK(i < words);
    uint32_t w;
    std::memcpy(&w, bytes + 4 * static_cast<size_t>(i), 4);
    return w;  // the format is little-endian, as is every host this builds on
  }
};

record read_record(const image& im, uint32_t position, uint32_t limit, records* rs) {
  record r{};
  r.extension_at = rs->extension.size();
  r.edge_at = rs->edges.size();
  r.position = position;
  uint32_t p = position;
  CHECK(p < limit);
  uint32_t h = im.word(p++);
  r.kind = (h >> 29) & 3;
  if (h >> 31) {
    r.width = 16;
    r.child_count = (h >> 16) & 0x1FFF;
    r.field = h & 0xFFFF;
    CHECK(r.child_count >= 32);
  } else {
    r.width = 24;
    r.child_count = (h >> 24) & 0x1F;
    r.field = h & 0xFFFFFF;
  }
  uint32_t extension = 0;
  if (r.kind == 2) extension = r.field >> (r.width - 8);
  if (r.kind == 3) extension = r.field;
  for (uint32_t i = 0; i < extension; ++i) {
    CHECK(p < limit);
    rs->extension.push_back(im.word(p++));
  }
  r.extension_count = extension;
  for (uint32_t i = 0; i < r.child_count; ++i) {
    CHECK(p < limit);
    uint32_t w = im.word(p++);
    edge e;
    if (w >> 31) {
      e.label_index = (w >> 21) & 0x3FF;
      e.distance = w & 0x1FFFFF;
    } else {
      CHECK(p < limit);
      uint32_t second = im.word(p++);
      CHECK((second & 0xFF) == 0x01);
      e.distance = w;
      e.label_index = second >> 8;
      // The long form only where the short one cannot hold the edge.
      CHECK(e.distance > 0x1FFFFF || e.label_index > 0x3FF);
    }
    CHECK(e.distance > 0 && e.distance <= position);
    rs->edges.push_back(e);
  }
  r.words = p - position;
  return r;
}

// The values a record holds, in stored order where the format keeps it; for
// kind 2 the inline value is returned separately (its place is not stored).
struct decoded_values {
  values_t values;
  bool has_inline = false;
  uint32_t inline_value = 0;
  bool maybe_all_ones = false;  // kind 0 with F = 0: no values
};

// Into *d, whose lists keep their room from record to record.
void decode_values(const record& r, const records& rs, decoded_values* out) {
  const uint32_t* extension = rs.extension.data() + r.extension_at;
  decoded_values& d = *out;
  d.values.clear();
  d.has_inline = false;
  d.inline_value = 0;
  d.maybe_all_ones = false;
  switch (r.kind) {
    case 0:
      if (r.field == 0) d.maybe_all_ones = true;
      else d.values.push_back(r.field - 1);
      break;
    case 1: {
      uint32_t half = r.width / 2;
      d.values.push_back(r.field & ((1u << half) - 1));
      d.values.push_back(r.field >> half);
      break;
    }
    case 2: {
      uint32_t inline_field = r.field & ((1u << (r.width - 8)) - 1);
      if (inline_field) {
        d.has_inline = true;
        d.inline_value = inline_field - 1;
      }
      static std::vector<uint32_t> units;
      units.clear();
      for (uint32_t i = 0; i < r.extension_count; ++i) {
        units.push_back(extension[i] & 0xFFFF);
        units.push_back(extension[i] >> 16);
      }
      if (!units.empty() && units.back() == 0) units.pop_back();  // odd count: final 0
      for (uint32_t u : units) {
        CHECK(u != 0);
        d.values.push_back(u - 1);
      }
      break;
    }
    default:
      d.values.assign(extension, extension + r.extension_count);
      break;
  }
}

// The kind and field the format prescribes for these values at this width.
void expected_encoding(const uint32_t* v, size_t k, uint32_t width, uint32_t* kind, uint32_t* field) {
  const uint64_t field_max = (uint64_t{1} << width) - 1;
  const uint32_t half_max = (1u << (width / 2)) - 1;
  const uint32_t inline_limit = (1u << (width - 8)) - 1;
  *kind = 0;
  *field = 0;
  if (k == 0) return;
  *kind = 3;
  *field = static_cast<uint32_t>(k & field_max);
  bool all_short = true, found_inline = false;
  uint32_t inline_value = 0;
  for (size_t i = 0; i < k; ++i) {
    uint32_t x = v[i];
    all_short = all_short && x < 0xFFFF;
    if (x < inline_limit && (!found_inline || x > inline_value)) {
      found_inline = true;
      inline_value = x;
    }
  }
  uint64_t m = k - (found_inline ? 1 : 0);
  uint64_t e = (m + 1) / 2;
  // Kinds 0 and 1 cost nothing and kind 2 (e words) never costs more than
  // kind 3 (k words), so the first applicable kind in number order is the
  // cheapest, ties going to the smaller number.
  struct { bool applicable; uint32_t field; } kinds[3] = {
      {k == 1 && v[0] != 0xFFFFFFFFu && uint64_t{v[0] + 1} <= field_max, v[0] + 1},
      {k == 2 && v[0] <= half_max && v[1] <= half_max, k == 2 ? (v[0] | (v[1] << (width / 2))) : 0},
      {all_short && e <= 255, static_cast<uint32_t>((e << (width - 8)) | (found_inline ? inline_value + 1 : 0))},
  };
  for (uint32_t kd = 0; kd < 3; ++kd) {
    if (kinds[kd].applicable) {
      *kind = kd;
      *field = kinds[kd].field;
      return;
    }
  }
}

// The record must encode exactly the values v[0 .. k), in the format's
// chosen kind.
void check_values(const record& r, const records& rs, const int32_t* signed_values, size_t k) {
  const uint32_t* v = reinterpret_cast<const uint32_t*>(signed_values);  // kind tests are unsigned
  uint32_t kind, field;
  expected_encoding(v, k, r.width, &kind, &field);
  CHECK(r.kind == kind && r.field == field);

  static decoded_values d;
  decode_values(r, rs, &d);
  if (d.maybe_all_ones) {
    CHECK(k == 0);  // a lone 0xFFFFFFFF is written as kind 3
  } else if (r.kind == 2 && d.has_inline) {
    // v without its first copy of the inline value, in order.
    const uint32_t* inline_at = std::find(v, v + k, d.inline_value);
    CHECK(inline_at != v + k && d.values.size() == k - 1);
    size_t skip = static_cast<size_t>(inline_at - v);
    CHECK(std::equal(v, inline_at, d.values.begin()) && std::equal(inline_at + 1, v + k, d.values.begin() + skip));
  } else {
    CHECK(d.values.size() == k && std::equal(v, v + k, d.values.begin()));
  }
}

// Walks the records from the root in pre-order, children by their edges in
// order, against the model's list: each record has its node's depth, label
// and values, each child's subtree was written before the next child's, and
// every record is reached exactly once.
struct image_frame {
  const record* r;
  uint32_t next_edge;
  uint32_t previous_child;
};

void walk_image(const records& rs, const std::vector<uint16_t>& table, const model& m, uint32_t root) {
  static std::vector<image_frame> stack;
  static std::vector<uint8_t> reached;
  stack.clear();
  reached.assign(rs.list.size(), 0);
  const record* r = rs.find(root);
  CHECK(r != nullptr);
  check_values(*r, rs, nullptr, 0);
  reached[rs.at[root]] = 1;
  stack.push_back(image_frame{r, 0, 0});
  size_t next = 0;  // in m.nodes
  while (!stack.empty()) {
    image_frame& top = stack.back();
    if (top.next_edge == top.r->child_count) {
      stack.pop_back();
      continue;
    }
    uint32_t i = top.next_edge++;
    const edge& e = rs.edge_of(*top.r, i);
    CHECK(next < m.nodes.size());
    const model_node& expected = m.nodes[next++];
    CHECK(expected.depth == stack.size());
    CHECK(e.label_index < table.size());
    CHECK(table[e.label_index] == expected.label);
    uint32_t child = top.r->position - e.distance;
    CHECK(i == 0 || child > top.previous_child);
    top.previous_child = child;
    const record* below = rs.find(child);
    CHECK(below != nullptr);
    CHECK(!reached[rs.at[child]]);
    reached[rs.at[child]] = 1;
    if (expected.key >= 0) {
      const model_key& k = m.keys[expected.key];
      check_values(*below, rs, m.key_values(k), k.values.length);
    } else {
      check_values(*below, rs, nullptr, 0);
    }
    stack.push_back(image_frame{below, 0, 0});  // top is not used after this
  }
  CHECK(next == m.nodes.size());
}

// Finds a key by following labels from the root, as a reader would: a
// binary search over each node's edges, which ascend by label.
const record* find_in_image(const records& rs, const std::vector<uint16_t>& table, uint32_t root,
                            const uint16_t* key, size_t length) {
  const record* r = rs.find(root);
  CHECK(r != nullptr);
  for (size_t u = 0; u < length; ++u) {
    uint16_t c = key[u];
    size_t lo = 0, hi = r->child_count;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (table[rs.edge_of(*r, mid).label_index] < c) lo = mid + 1;
      else hi = mid;
    }
    if (lo == r->child_count || table[rs.edge_of(*r, lo).label_index] != c) return nullptr;
    r = rs.find(r->position - rs.edge_of(*r, lo).distance);
    CHECK(r != nullptr);
  }
  return r;
}

void check_image(trie* t, const model& m, const uint8_t* bytes, int32_t length) {
  CHECK(bytes != nullptr && length >= 16 && length % 4 == 0);
  image im{bytes, static_cast<uint32_t>(length / 4)};
  uint32_t root = im.word(1), table_position = im.word(2);
  CHECK(im.word(0) == 0);
  CHECK(root >= 3 && root < table_position && table_position <= im.words);

  uint32_t table_entries = static_cast<uint32_t>(t->char_table_length);
  CHECK(table_entries == m.labels.size());
  CHECK(im.words == table_position + (table_entries + 1) / 2);
  static std::vector<uint16_t> table;
  table.clear();
  for (uint32_t i = 0; i < (table_entries + 1) / 2; ++i) {
    uint32_t w = im.word(table_position + i);
    table.push_back(static_cast<uint16_t>(w & 0xFFFF));
    table.push_back(static_cast<uint16_t>(w >> 16));
  }
  if (table_entries % 2) {
    CHECK(table.back() == 0);
    table.pop_back();
  }
  CHECK(m.labels == table);

  // Records tile the space between the header and the table; the last is
  // the root.
  static records rs;
  rs.clear();
  rs.at.assign(table_position, -1);
  uint32_t p = 3, last = 0;
  while (p < table_position) {
    record r = read_record(im, p, table_position, &rs);
    last = p;
    p += r.words;
    rs.at[r.position] = static_cast<int32_t>(rs.list.size());
    rs.list.push_back(r);
  }
  CHECK(p == table_position && last == root);
  CHECK(rs.list.size() == static_cast<size_t>(t->node_count));

  walk_image(rs, table, m, root);

  for (const model_key& k : m.keys) {
    const record* r = find_in_image(rs, table, root, m.key_units(k), k.key.length);
    CHECK(r != nullptr);
    int32_t count = -1;
    const int32_t* found = trie_find(t, m.key_units(k), k.key.length, &count);
    check_values(*r, rs, found, found ? static_cast<size_t>(count) : 0);
  }
}

// The model's keys with values that start with prefix (or, with `exact`, that are it).
std::vector<const model_key*> model_below(const model& m, const std::vector<uint16_t>& prefix, bool exact) {
  std::vector<const model_key*> out;
  for (const model_key& k : m.keys) {
    if (k.values.length == 0 || k.key.length < prefix.size() || (exact && k.key.length != prefix.size())) continue;
    if (std::equal(prefix.begin(), prefix.end(), m.key_units(k))) out.push_back(&k);
  }
  return out;
}

std::vector<int32_t> model_union(const model& m, const std::vector<const model_key*>& keys) {
  std::vector<int32_t> out;
  for (const model_key* k : keys) out.insert(out.end(), m.key_values(*k), m.key_values(*k) + k->values.length);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Probes: some keys' first halves, keys and one unit more, and the empty prefix.
void check_queries(const trie* t, const model& m, const std::vector<uint8_t>& bytes) {
  size_t with_values = 0;
  for (const model_key& k : m.keys) with_values += k.values.length > 0;
  CHECK(t->key_count == with_values);
  image_reader r{};
  image_error e{};
  CHECK(image_open(&r, bytes.data(), bytes.size(), &e));
  std::vector<std::vector<uint16_t>> probes = {{}};
  // A few probes: the checks cost a model scan each, and the store's own checks come first.
  for (size_t i = 0; i < m.keys.size() && probes.size() < 13; i += 1 + m.keys.size() / 6) {
    const uint16_t* u = m.key_units(m.keys[i]);
    size_t n = m.keys[i].key.length;
    probes.emplace_back(u, u + n / 2);
    probes.emplace_back(u, u + n);
    probes.back().push_back(0x61);
  }
  for (const auto& prefix : probes) {
    std::vector<const model_key*> expected = model_below(m, prefix, false);
    trie_walk w{};
    trie_entry entry{};
    size_t at = 0;
    if (trie_walk_start(t, &w, prefix.data(), prefix.size())) {
      while (trie_walk_next(t, &w, &entry)) {
        CHECK(at < expected.size());
        const model_key& k = *expected[at++];
        CHECK(units_equal(entry.key, entry.key_length, m.key_units(k), k.key.length));
        CHECK(units_equal(reinterpret_cast<const uint16_t*>(entry.values), 2 * entry.value_count,
                          reinterpret_cast<const uint16_t*>(m.key_values(k)), 2 * k.values.length));
      }
    }
    trie_walk_free(&w);
    CHECK(at == expected.size());
    image_walk iw{};
    image_entry ie{};
    at = 0;
    CHECK(image_walk_prefix(&r, &iw, prefix.data(), prefix.size(), &e) != image_lookup::malformed);
    walk_step step;
    while ((step = image_walk_next(&r, &iw, &ie, &e)) == walk_step::entry) {
      CHECK(at < expected.size());
      const model_key& k = *expected[at++];
      CHECK(units_equal(ie.key, ie.key_length, m.key_units(k), k.key.length) && ie.values.count == k.values.length);
    }
    image_walk_free(&iw);
    CHECK(step == walk_step::done && at == expected.size());

    std::vector<trie_prefix> found(prefix.size() + 1);
    size_t count = trie_prefixes(t, prefix.data(), prefix.size(), found.data());
    size_t i = 0;
    for (size_t n = 1; n <= prefix.size(); ++n) {
      std::vector<uint16_t> head(prefix.begin(), prefix.begin() + static_cast<ptrdiff_t>(n));
      if (model_below(m, head, true).empty()) continue;
      CHECK(i < count && found[i].length == n);
      ++i;
    }
    CHECK(i == count);
  }
  // all_of and any_of over groups of probes, from both sources.
  image_source is{&r, &e};
  value_source sources[] = {trie_value_source(t), image_value_source(&is)};
  for (size_t q = 0; q < probes.size(); ++q) {
    key_list lists[4] = {};
    std::vector<std::vector<int32_t>> sets[4];
    for (int g = 0; g < 4; ++g) {
      for (size_t k = 0; k < (q + g) % 3; ++k) {
        const std::vector<uint16_t>& key = probes[(q * 5 + g * 3 + k) % probes.size()];
        if (key.empty() && g % 2 == 0) continue;
        std::copy(key.begin(), key.end(), key_list_add(&lists[g], key.size()));
        sets[g].push_back(model_union(m, model_below(m, key, g % 2 == 0)));
      }
    }
    std::vector<int32_t> all, any;
    bool first = true;
    for (int g = 0; g < 2; ++g) {
      for (const auto& s : sets[g]) {
        std::vector<int32_t> merged, kept;
        std::set_union(any.begin(), any.end(), s.begin(), s.end(), std::back_inserter(merged));
        any = merged;
        if (first) {
          all = s;
        } else {
          std::set_intersection(all.begin(), all.end(), s.begin(), s.end(), std::back_inserter(kept));
          all = kept;
        }
        first = false;
      }
    }
    for (int g = 2; g < 4; ++g) {
      for (const auto& s : sets[g]) {
        std::vector<int32_t> kept;
        std::set_difference(all.begin(), all.end(), s.begin(), s.end(), std::back_inserter(kept));
        all = kept;
      }
    }
    for (const value_source& source : sources) {
      value_list got_all{}, got_any{};
      CHECK(query_all_of(&source, &lists[0], &lists[1], &lists[2], &lists[3], &got_all));
      CHECK(query_any_of(&source, &lists[0], &lists[1], &got_any));
      CHECK(std::vector<int32_t>(got_all.values, got_all.values + got_all.count) == all);
      CHECK(std::vector<int32_t>(got_any.values, got_any.values + got_any.count) == any);
      value_list_free(&got_all);
      value_list_free(&got_any);
    }
    for (key_list& l : lists) key_list_free(&l);
  }
  image_close(&r);
  image_error_clear(&e);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // trie_dump and trie_printstats write to stdout; only their safety matters
  // here.  A large buffer keeps a deep trie's dump from costing a write per
  // few lines.
  static char buffer[1 << 20];
  if (!std::freopen("/dev/null", "w", stdout) || std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer) != 0) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t max_records = 128, max_units = 1024, max_bulk_keys = 96;
  reader r{data, data + size};
  trie* t = trie_new();
  static model m;
  m.clear();
  size_t records = 0, bulk_keys = 0;
  while (r.more() && records < max_records && m.units.size() < max_units) {
    ++records;
    uint32_t h = r.take(1);
    if (h == 0xFF) {
      uint32_t count = 1 + r.take(1);
      uint32_t base = r.take(2);
      for (uint32_t i = 0; i < count && bulk_keys < max_bulk_keys; ++i, ++bulk_keys) {
        uint32_t key_at = static_cast<uint32_t>(m.units.size());
        uint32_t value_at = static_cast<uint32_t>(m.log_values.size());
        m.units.push_back(static_cast<uint16_t>(base + i));
        m.log_values.push_back(static_cast<int32_t>(i));
        apply(t, &m, key_at, value_at);
      }
      continue;
    }
    uint32_t key_at = static_cast<uint32_t>(m.units.size());
    uint32_t value_at = static_cast<uint32_t>(m.log_values.size());
    read_key(&r, h, &m.units);
    for (uint32_t i = 0; i < (h >> 5); ++i) m.log_values.push_back(static_cast<int32_t>(read_value(&r)));
    apply(t, &m, key_at, value_at);
  }
  finish_model(&m);

  check_store(t, m);
  check_find(t, m);

  int32_t length = 0;
  const uint8_t* image_bytes = trie_pack(t, &length);
  check_image(t, m, image_bytes, length);
  static std::vector<uint8_t> first;
  first.assign(image_bytes, image_bytes + length);
  check_queries(t, m, first);
  int32_t again_length = 0;
  CHECK(trie_pack(t, &again_length) == image_bytes && again_length == length);  // cached

  // An insertion that adds nothing still makes the image stale; the rebuilt
  // image is the same.
  if (!m.keys.empty()) {
    const model_key& k = m.keys.front();
    trie_insert(t, m.key_units(k), k.key.length, nullptr, 0);
    CHECK(!t->packed_valid);
    const uint8_t* rebuilt = trie_pack(t, &again_length);
    CHECK(rebuilt && again_length == length && std::equal(rebuilt, rebuilt + length, first.begin()));
  }

  // The batch-built store has the same content, so the same image, whatever
  // its node numbering.
  trie* batched = build_batch(m, size % 2 == 1, size % 4 >= 2 ? 3 : 1);
  check_store(batched, m);
  check_find(batched, m);
  int32_t batched_length = 0;
  const uint8_t* batched_image = trie_pack(batched, &batched_length);
  CHECK(batched_image && batched_length == length && std::equal(batched_image, batched_image + length, first.begin()));
  trie_free(batched);

  trie_printstats(t);
  trie_dump(t);
  trie_free(t);
  return 0;
}
