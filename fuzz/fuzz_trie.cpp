// Fuzz target for the trie store, its batch loader and the packer.  The
// input is decoded into insertions, applied one by one and as a batch; a small model (a trie of std::maps and each key's value set)
// predicts the store's shape and every key's values, and an image walker
// written here independently of the packer checks the packed image's
// structure against the store and finds every key's values in it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pravik/trie.h"

namespace {

using key_t16 = std::u16string;
using value_list = std::vector<uint32_t>;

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
// A run reads at most max_records records and max_units key units, and at
// most max_bulk_keys keys come from bulk records: every check then stays
// cheap, and each kind of node still fits.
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

key_t16 read_key(reader* r, uint32_t h) {
  key_t16 key;
  uint32_t length = 1 + (h & 7);
  switch ((h >> 3) & 3) {
    case 0:
      for (uint32_t i = 0; i < length; ++i) key.push_back(static_cast<char16_t>(r->take(1)));
      break;
    case 1:
      for (uint32_t i = 0; i < length; ++i) key.push_back(static_cast<char16_t>(r->take(2)));
      break;
    case 2:
      for (uint32_t i = 0; i < length; ++i) key.push_back(static_cast<char16_t>(u'a' + r->take(1) % 4));
      break;
    default:
      if (h & 1) {
        uint32_t base = r->take(2);
        length = 1 + 5 * r->take(1);
        for (uint32_t i = 0; i < length; ++i) key.push_back(static_cast<char16_t>(base + i));
      } else {
        length = 1 + 2 * r->take(1);
        for (uint32_t i = 0; i < length; ++i) key.push_back(static_cast<char16_t>(u'x' + i % 3));
      }
      break;
  }
  return key;
}

// ---------------------------------------------------------------------------
// The model: for every key ever inserted, its value set.  The store keeps a
// node's values in signed 32-bit order (pravik/trie.h), a total order, so the
// set in that order is exactly what trie_find must return.
struct insertion {
  key_t16 key;
  std::vector<int32_t> values;
};

struct model {
  std::vector<insertion> log;  // every insertion, in input order
  std::map<key_t16, std::set<int32_t>> keys;
  // The shape the store must have: node 0 is the root, children by label;
  // a node where a key ended points to that key's set in `keys`.
  struct node {
    std::map<char16_t, size_t> children;
    const std::set<int32_t>* values = nullptr;
  };
  std::vector<node> nodes{1};
  std::set<char16_t> labels;
};

void apply(trie* t, model* m, const key_t16& key, const value_list& values) {
  std::vector<int32_t> raw(values.begin(), values.end());
  trie_insert(t, reinterpret_cast<const uint16_t*>(key.data()), key.size(),
              raw.empty() ? nullptr : raw.data(), raw.size());
  std::set<int32_t>& set = m->keys[key];
  set.insert(raw.begin(), raw.end());
  m->log.push_back(insertion{key, raw});
  size_t node = 0;
  for (char16_t c : key) {
    auto [child, added] = m->nodes[node].children.emplace(c, m->nodes.size());
    node = child->second;
    if (added) m->nodes.emplace_back();
  }
  m->nodes[node].values = &set;
  for (char16_t c : key) m->labels.insert(c);
}

// The same insertions through the batch path that Pravik(d) takes, which
// inserts in key order; with reserve_exact the totals are reserved up front,
// otherwise the batch grows append by append.
trie* build_batch(const model& m, bool reserve_exact) {
  trie_batch b{};
  if (reserve_exact) {
    size_t units = 0, values = 0;
    for (const insertion& in : m.log) {
      units += in.key.size();
      values += in.values.size();
    }
    trie_batch_reserve(&b, m.log.size(), units, values);
  }
  for (const insertion& in : m.log) {
    uint16_t* key = nullptr;
    int32_t* values = nullptr;
    trie_batch_append(&b, in.key.size(), in.values.size(), &key, &values);
    for (size_t i = 0; i < in.key.size(); ++i) key[i] = static_cast<uint16_t>(in.key[i]);
    for (size_t i = 0; i < in.values.size(); ++i) values[i] = in.values[i];
  }
  trie* t = trie_new();
  trie_insert_batch(t, &b);
  trie_batch_free(&b);
  return t;
}

// ---------------------------------------------------------------------------
// The store's shape, read one node per code unit through its views, walked
// side by side with the model: every model node is there with exactly the
// model's labels, terminal exactly where a key ended, with exactly its key's
// values, and values only at terminal nodes.
void check_store(const trie* t, const model& m) {
  CHECK(t->node_count == static_cast<int32_t>(m.nodes.size()));
  trie_node_view root{};
  CHECK(trie_view(t, nullptr, 0, &root));
  std::vector<std::pair<size_t, trie_node_view>> pending{{0, root}};
  size_t seen = 0;
  while (!pending.empty()) {
    auto [node, view] = pending.back();
    pending.pop_back();
    ++seen;
    const model::node& n = m.nodes[node];
    CHECK(view.child_count == static_cast<int32_t>(n.children.size()));
    int32_t i = 0;
    for (const auto& [label, child] : n.children) {
      CHECK(trie_view_label(t, &view, i) == static_cast<uint16_t>(label));
      trie_node_view below{};
      CHECK(trie_view_child(t, &view, i++, &below));
      pending.emplace_back(child, below);
    }
    CHECK(view.terminal == (n.values != nullptr));
    CHECK(view.value_count == 0 || view.terminal);
    CHECK((view.values == nullptr) == (view.value_count == 0));
    value_list stored(view.values, view.values + view.value_count);
    CHECK(stored == (n.values ? value_list(n.values->begin(), n.values->end()) : value_list()));
  }
  CHECK(seen == m.nodes.size());
}

void report_values(const key_t16& key, const value_list& stored, const value_list& expected) {
  std::fprintf(stderr, "key");
  for (char16_t c : key) std::fprintf(stderr, " %04x", static_cast<unsigned>(c));
  std::fprintf(stderr, "\nstored  ");
  for (uint32_t v : stored) std::fprintf(stderr, " %08x", v);
  std::fprintf(stderr, "\nexpected");
  for (uint32_t v : expected) std::fprintf(stderr, " %08x", v);
  std::fprintf(stderr, "\n");
}

bool model_has_path(const model& m, const key_t16& key) {
  size_t node = 0;
  for (char16_t c : key) {
    auto child = m.nodes[node].children.find(c);
    if (child == m.nodes[node].children.end()) return false;
    node = child->second;
  }
  return true;
}

void check_find(const trie* t, const model& m) {
  for (const auto& [key, set] : m.keys) {
    int32_t count = -1;
    const int32_t* found = trie_find(t, reinterpret_cast<const uint16_t*>(key.data()), key.size(), &count);
    CHECK((found == nullptr) == set.empty());
    CHECK(count >= 0 && (found != nullptr || count == 0));
    value_list stored(found, found + count), expected(set.begin(), set.end());
    if (stored != expected) report_values(key, stored, expected);
    CHECK(stored == expected);
    // One unit past the key: absent unless a longer key continues with it.
    key_t16 longer = key + u'\x7f';
    count = -1;
    found = trie_find(t, reinterpret_cast<const uint16_t*>(longer.data()), longer.size(), &count);
    if (!model_has_path(m, longer)) CHECK(found == nullptr && count == -1);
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
  value_list values;
  bool has_inline = false;
  uint32_t inline_value = 0;
  bool maybe_all_ones = false;  // kind 0 with F = 0: no values
};

decoded_values decode_values(const record& r, const records& rs) {
  const uint32_t* extension = rs.extension.data() + r.extension_at;
  decoded_values d;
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
      std::vector<uint32_t> units;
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
  return d;
}

// The kind and field the format prescribes for these values at this width.
void expected_encoding(const value_list& v, uint32_t width, uint32_t* kind, uint32_t* field) {
  const uint64_t field_max = (uint64_t{1} << width) - 1;
  const uint32_t half_max = (1u << (width / 2)) - 1;
  const uint32_t inline_limit = (1u << (width - 8)) - 1;
  size_t k = v.size();
  *kind = 0;
  *field = 0;
  if (k == 0) return;
  *kind = 3;
  *field = static_cast<uint32_t>(k & field_max);
  bool all_short = true, found_inline = false;
  uint32_t inline_value = 0;
  for (uint32_t x : v) {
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

struct walk {
  const model& m;
  const records& rs;
  const std::vector<uint16_t>& table;
  size_t visited = 0;
};

// The record must encode exactly these values, in the format's chosen kind.
void check_values(const record& r, const records& rs, const value_list& stored) {
  uint32_t kind, field;
  expected_encoding(stored, r.width, &kind, &field);
  CHECK(r.kind == kind && r.field == field);

  decoded_values d = decode_values(r, rs);
  if (d.maybe_all_ones) {
    CHECK(stored.empty());  // a lone 0xFFFFFFFF is written as kind 3
  } else if (r.kind == 2 && d.has_inline) {
    value_list rest = stored;
    bool removed = false;
    for (size_t i = 0; i < rest.size() && !removed; ++i) {
      if (rest[i] == d.inline_value) {
        rest.erase(rest.begin() + i);
        removed = true;
      }
    }
    CHECK(removed && rest == d.values);
  } else {
    CHECK(stored == d.values);
  }
}

// Walks image and model together: the record at `position` belongs to model
// node `node`, its edges to the node's children in order.
void walk_record(walk* w, uint32_t position, size_t node) {
  const record* found = w->rs.find(position);
  CHECK(found != nullptr);
  const record& r = *found;
  const model::node& n = w->m.nodes[node];
  const auto& children = n.children;
  ++w->visited;
  check_values(r, w->rs, n.values ? value_list(n.values->begin(), n.values->end()) : value_list());
  CHECK(r.child_count == children.size());
  uint32_t previous_child = 0;
  size_t i = 0;
  for (const auto& [label, child_node] : children) {
    const edge& e = w->rs.edge_of(r, i);
    CHECK(e.label_index < w->table.size());
    CHECK(w->table[e.label_index] == static_cast<uint16_t>(label));
    // Each child's subtree was written before the next child's.
    uint32_t child = position - e.distance;
    CHECK(i == 0 || child > previous_child);
    previous_child = child;
    walk_record(w, child, child_node);
    ++i;
  }
}

// Finds a key by following labels from the root, as a reader would: a
// binary search over each node's edges, which ascend by label.
const record* find_in_image(const walk& w, uint32_t root, const key_t16& key) {
  const record* r = w.rs.find(root);
  CHECK(r != nullptr);
  for (char16_t c : key) {
    size_t lo = 0, hi = r->child_count;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (w.table[w.rs.edge_of(*r, mid).label_index] < static_cast<uint16_t>(c)) lo = mid + 1;
      else hi = mid;
    }
    if (lo == r->child_count || w.table[w.rs.edge_of(*r, lo).label_index] != static_cast<uint16_t>(c)) {
      return nullptr;
    }
    r = w.rs.find(r->position - w.rs.edge_of(*r, lo).distance);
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
  std::vector<uint16_t> table;
  for (uint32_t i = 0; i < (table_entries + 1) / 2; ++i) {
    uint32_t w = im.word(table_position + i);
    table.push_back(static_cast<uint16_t>(w & 0xFFFF));
    table.push_back(static_cast<uint16_t>(w >> 16));
  }
  if (table_entries % 2) {
    CHECK(table.back() == 0);
    table.pop_back();
  }
  CHECK(std::vector<uint16_t>(m.labels.begin(), m.labels.end()) == table);

  // Records tile the space between the header and the table; the last is
  // the root.
  records rs;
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

  walk w{m, rs, table};
  walk_record(&w, root, 0);
  CHECK(w.visited == rs.list.size());  // a tree: every record reached once

  for (const auto& entry : m.keys) {
    const key_t16& key = entry.first;
    const record* r = find_in_image(w, root, key);
    CHECK(r != nullptr);
    int32_t count = -1;
    const int32_t* found = trie_find(t, reinterpret_cast<const uint16_t*>(key.data()), key.size(), &count);
    check_values(*r, rs, found ? value_list(found, found + count) : value_list());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // trie_dump and trie_printstats write to stdout; only their safety matters here.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t max_records = 128, max_units = 2048, max_bulk_keys = 96;
  reader r{data, data + size};
  trie* t = trie_new();
  model m;
  size_t records = 0, bulk_keys = 0, units = 0;
  while (r.more() && records < max_records && units < max_units) {
    ++records;
    uint32_t h = r.take(1);
    if (h == 0xFF) {
      uint32_t count = 1 + r.take(1);
      uint32_t base = r.take(2);
      for (uint32_t i = 0; i < count && bulk_keys < max_bulk_keys; ++i, ++bulk_keys) {
        apply(t, &m, key_t16(1, static_cast<char16_t>(base + i)), value_list{i});
        ++units;
      }
      continue;
    }
    key_t16 key = read_key(&r, h);
    value_list values;
    for (uint32_t i = 0; i < (h >> 5); ++i) values.push_back(read_value(&r));
    apply(t, &m, key, values);
    units += key.size();
  }

  check_store(t, m);
  check_find(t, m);

  int32_t length = 0;
  const uint8_t* image_bytes = trie_pack(t, &length);
  check_image(t, m, image_bytes, length);
  std::vector<uint8_t> first(image_bytes, image_bytes + length);
  int32_t again_length = 0;
  CHECK(trie_pack(t, &again_length) == image_bytes && again_length == length);  // cached

  // An insertion that adds nothing still makes the image stale; the rebuilt
  // image is the same.
  if (!m.keys.empty()) {
    const key_t16& key = m.keys.begin()->first;
    trie_insert(t, reinterpret_cast<const uint16_t*>(key.data()), key.size(), nullptr, 0);
    CHECK(!t->packed_valid);
    const uint8_t* rebuilt = trie_pack(t, &again_length);
    CHECK(rebuilt && std::vector<uint8_t>(rebuilt, rebuilt + again_length) == first);
  }

  // The batch-built store has the same content, so the same image, whatever
  // its node numbering.
  trie* batched = build_batch(m, size % 2 == 1);
  check_store(batched, m);
  check_find(batched, m);
  int32_t batched_length = 0;
  const uint8_t* batched_image = trie_pack(batched, &batched_length);
  CHECK(batched_image && std::vector<uint8_t>(batched_image, batched_image + batched_length) == first);
  trie_free(batched);

  trie_printstats(t);
  trie_dump(t);
  trie_free(t);
  return 0;
}
