// The k-way merge of image walks into a store, and the diagnosis of a store
// the packer refuses.
#include "pravik/trie_merge.h"

#include <algorithm>
#include <cstring>

#include "pravik/trie_internal.h"

namespace {

const int64_t max_shifted = 0x7FFFFFFF;
const int32_t max_children = 8191;  // 13 bits of child count in a wide header
const int32_t max_narrow_children = 31;

struct merge_cursor {
  image_walk walk;
  image_entry entry;
  bool live;
  int64_t low;  // shifted values seen, for the overlap test
  int64_t high;
};

int compare_keys(const uint16_t* a, size_t a_length, const uint16_t* b, size_t b_length) {
  size_t n = std::min(a_length, b_length);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a_length < b_length ? -1 : a_length > b_length;
}

bool step(const merge_source* s, merge_cursor* c, merge_report* report, size_t index) {
  switch (image_walk_next(s->reader, &c->walk, &c->entry, &report->error)) {
    case walk_step::entry:
      c->live = true;
      return true;
    case walk_step::done:
      c->live = false;
      return true;
    case walk_step::malformed:
      break;
  }
  c->live = false;
  report->status = merge_status::malformed;
  report->source = index;
  return false;
}

struct grow_buffer {
  void* data;
  size_t capacity;
};

template <typename T>
T* reserve(grow_buffer* b, size_t count) {
  if (count > b->capacity) {
    size_t grown = std::max(count, 2 * b->capacity);
    b->data = checked_grow(b->data, sizeof(T), static_cast<ptrdiff_t>(b->capacity),
                           static_cast<ptrdiff_t>(grown - b->capacity), __FILE__, __LINE__);
    b->capacity = grown;
  }
  return static_cast<T*>(b->data);
}

}  // namespace

merge_status trie_merge(trie* t, const merge_source* sources, size_t count, merge_report* report) {
  *report = merge_report{merge_status::merged, 0, image_error{nullptr, -1}};
  merge_cursor* cursors = static_cast<merge_cursor*>(CHECKED_CALLOC(count ? count : 1, sizeof(merge_cursor)));
  grow_buffer values{nullptr, 0};
  grow_buffer previous{nullptr, 0};
  size_t previous_length = 0;
  trie_path path{nullptr, nullptr, 0, 0};
  bool ok = true;
  for (size_t i = 0; i < count && ok; ++i) {
    cursors[i].low = INT64_MAX;
    cursors[i].high = INT64_MIN;
    ok = step(&sources[i], &cursors[i], report, i);
  }
  while (ok) {
    // The least current key; sources are few, so a scan beats a heap.
    size_t least = count;
    for (size_t i = 0; i < count; ++i) {
      if (!cursors[i].live) continue;
      if (least == count || compare_keys(cursors[i].entry.key, cursors[i].entry.key_length,
                                         cursors[least].entry.key, cursors[least].entry.key_length) < 0) {
        least = i;
      }
    }
    if (least == count) break;
    const image_entry& first = cursors[least].entry;
    size_t key_length = first.key_length;
    uint16_t* key = reserve<uint16_t>(&previous, key_length + 1);
    size_t shared = 0;
    size_t limit = std::min(key_length, previous_length);
    while (shared < limit && key[shared] == first.key[shared]) ++shared;
    if (key_length > shared) memcpy(key + shared, first.key + shared, (key_length - shared) * sizeof *key);
    previous_length = key_length;

    size_t value_count = 0;
    for (size_t i = least; i < count && ok; ++i) {
      merge_cursor* c = &cursors[i];
      if (!c->live || compare_keys(c->entry.key, c->entry.key_length, key, key_length) != 0) continue;
      const image_values* v = &c->entry.values;
      int32_t* out = reserve<int32_t>(&values, value_count + v->count) + value_count;
      image_values_copy(sources[i].reader, v, 0, v->count, out);
      // Sets wider than 2^31 have no order the walk could check, so the
      // bounds are found, not taken from the ends.
      int32_t least_value = out[0];
      int32_t greatest_value = out[0];
      for (uint32_t j = 1; j < v->count; ++j) {
        least_value = std::min(least_value, out[j]);
        greatest_value = std::max(greatest_value, out[j]);
      }
      int64_t offset = sources[i].offset;
      int64_t low = int64_t{least_value} + offset;
      int64_t high = int64_t{greatest_value} + offset;
      if (low < 0 || high > max_shifted) {
        report->status = merge_status::out_of_range;
        report->source = i;
        ok = false;
        break;
      }
      if (offset != 0) {
        for (uint32_t j = 0; j < v->count; ++j) out[j] = static_cast<int32_t>(out[j] + offset);
      }
      c->low = std::min(c->low, low);
      c->high = std::max(c->high, high);
      value_count += v->count;
      ok = step(&sources[i], c, report, i);
    }
    // The store sorts a key's values and drops repeats, so a foreign
    // image's unsorted set merges as well as a sorted one.
    if (ok) trie_insert_along(t, &path, key, key_length, shared, static_cast<int32_t*>(values.data), value_count);
  }
  if (ok) {
    // Disjoint ranges: sorted by their lowest value, each ends before the next starts.
    size_t* order = static_cast<size_t*>(CHECKED_CALLOC(count ? count : 1, sizeof(size_t)));
    size_t ranged = 0;
    for (size_t i = 0; i < count; ++i) {
      if (cursors[i].low <= cursors[i].high) order[ranged++] = i;
    }
    std::sort(order, order + ranged, [cursors](size_t a, size_t b) { return cursors[a].low < cursors[b].low; });
    for (size_t i = 1; i < ranged && ok; ++i) {
      if (cursors[order[i]].low <= cursors[order[i - 1]].high) {
        report->status = merge_status::overlap;
        report->source = order[i];
        ok = false;
      }
    }
    CHECKED_FREE(order);
  }
  for (size_t i = 0; i < count; ++i) image_walk_free(&cursors[i].walk);
  CHECKED_FREE(cursors);
  CHECKED_FREE(values.data);
  CHECKED_FREE(previous.data);
  CHECKED_FREE(path.nodes);
  CHECKED_FREE(path.depths);
  return report->status;
}

namespace {

struct view_frame {
  trie_node_view view;
  int32_t next_child;
};

bool refused(const trie_node_view& v, uint32_t* cap) {
  uint32_t width = v.child_count <= max_narrow_children ? 24 : 16;
  *cap = (1u << width) - 1;
  return v.child_count > max_children || static_cast<uint32_t>(v.value_count) > *cap;
}

}  // namespace

bool trie_pack_refusal(const trie* t, pack_refusal* out) {
  *out = pack_refusal{nullptr, 0, 0, 0, 0};
  grow_buffer frames{nullptr, 0};
  grow_buffer key{nullptr, 0};
  size_t depth = 0;
  view_frame* stack = reserve<view_frame>(&frames, 1);
  if (!trie_view(t, nullptr, 0, &stack[0].view)) return false;
  stack[0].next_child = 0;
  depth = 1;
  bool found = false;
  uint32_t cap = 0;
  if (refused(stack[0].view, &cap)) found = true;
  while (depth > 0 && !found) {
    view_frame* top = &static_cast<view_frame*>(frames.data)[depth - 1];
    if (top->next_child >= top->view.child_count) {
      --depth;
      continue;
    }
    int32_t i = top->next_child++;
    uint16_t* units = reserve<uint16_t>(&key, depth);
    units[depth - 1] = trie_view_label(t, &top->view, i);
    trie_node_view child{};
    trie_view_child(t, &top->view, i, &child);
    view_frame* grown = reserve<view_frame>(&frames, depth + 1);
    grown[depth].view = child;
    grown[depth].next_child = 0;
    ++depth;
    if (refused(child, &cap)) found = true;
  }
  if (found) {
    out->key_length = depth - 1;
    out->key = static_cast<uint16_t*>(CHECKED_CALLOC(out->key_length + 1, sizeof(uint16_t)));
    if (out->key_length) memcpy(out->key, key.data, out->key_length * sizeof(uint16_t));
    const trie_node_view& v = static_cast<view_frame*>(frames.data)[depth - 1].view;
    out->child_count = v.child_count;
    out->value_count = v.value_count;
    out->value_cap = cap;
  }
  CHECKED_FREE(frames.data);
  CHECKED_FREE(key.data);
  return found;
}

void pack_refusal_clear(pack_refusal* r) {
  CHECKED_FREE(r->key);
  *r = pack_refusal{nullptr, 0, 0, 0, 0};
}
