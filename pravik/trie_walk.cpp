// Walks over the store's keys below a prefix, for listings and prefix terms.
#include <cstring>

#include "pravik/trie.h"

static void walk_push(trie_walk* w, const trie_node_view& view) {
  if (w->depth == w->capacity) {
    size_t added = w->capacity ? w->capacity : 32;
    ptrdiff_t old = static_cast<ptrdiff_t>(w->capacity);
    w->frames = static_cast<trie_walk_frame*>(
        CHECKED_GROW(w->frames, sizeof(trie_walk_frame), old, static_cast<ptrdiff_t>(added)));
    w->key = static_cast<uint16_t*>(CHECKED_GROW(w->key, sizeof(uint16_t), static_cast<ptrdiff_t>(w->prefix_length) + old,
                                                 static_cast<ptrdiff_t>(added)));
    w->capacity += added;
  }
  w->frames[w->depth++] = trie_walk_frame{view, -1};
}

bool trie_walk_start(const trie* t, trie_walk* w, const uint16_t* prefix, size_t prefix_length) {
  trie_walk_free(w);
  trie_node_view view{};
  if (!trie_view(t, prefix, prefix_length, &view)) return false;
  w->key = static_cast<uint16_t*>(CHECKED_CALLOC(prefix_length + 1, sizeof(uint16_t)));
  if (prefix_length > 0) memcpy(w->key, prefix, prefix_length * sizeof(uint16_t));
  w->prefix_length = prefix_length;
  walk_push(w, view);
  return true;
}

bool trie_walk_next(const trie* t, trie_walk* w, trie_entry* out) {
  while (w->depth > 0) {
    trie_walk_frame* top = &w->frames[w->depth - 1];
    if (top->next_child < 0) {
      top->next_child = 0;
      if (top->view.value_count > 0) {
        *out = trie_entry{w->key, w->prefix_length + w->depth - 1, top->view.values, top->view.value_count};
        return true;
      }
    }
    if (top->next_child < top->view.child_count) {
      int32_t i = top->next_child++;
      uint16_t label = trie_view_label(t, &top->view, i);
      trie_node_view child{};
      trie_view_child(t, &top->view, i, &child);
      walk_push(w, child);
      w->key[w->prefix_length + w->depth - 2] = label;
      continue;
    }
    --w->depth;
  }
  return false;
}

void trie_walk_free(trie_walk* w) {
  CHECKED_FREE(w->frames);
  CHECKED_FREE(w->key);
  *w = trie_walk{};
}

// The store's sets are ascending without repeats: they are read in place,
// valid until the next insertion, which no query makes.
static bool store_key_values(void* context, const uint16_t* key, size_t length, value_runs* runs) {
  int32_t count = 0;
  const int32_t* values = trie_find(static_cast<const trie*>(context), key, length, &count);
  value_runs_add_in_place(runs, values, values ? static_cast<size_t>(count) : 0);
  return true;
}

static bool store_prefix_values(void* context, const uint16_t* prefix, size_t length, value_runs* runs) {
  const trie* t = static_cast<const trie*>(context);
  trie_walk w{};
  trie_entry entry{};
  if (trie_walk_start(t, &w, prefix, length)) {
    while (trie_walk_next(t, &w, &entry)) {
      value_runs_add_in_place(runs, entry.values, static_cast<size_t>(entry.value_count));
    }
  }
  trie_walk_free(&w);
  return true;
}

value_source trie_value_source(const trie* t) {
  return value_source{store_key_values, store_prefix_values, const_cast<trie*>(t)};
}

size_t trie_prefixes(const trie* t, const uint16_t* key, size_t key_length, trie_prefix* out) {
  trie_node_view view{};
  trie_view(t, key, 0, &view);
  size_t count = 0;
  for (size_t i = 0; i < key_length; ++i) {
    if (!trie_view_step(t, &view, key[i], &view)) break;
    if (view.value_count > 0) out[count++] = trie_prefix{i + 1, view.values, view.value_count};
  }
  return count;
}
