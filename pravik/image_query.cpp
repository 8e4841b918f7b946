// The image reader as the source of a query's value sets.  The values of
// kinds 0 to 2 are decoded as they are read, long lists read in place; a set
// that is not ascending (the format lets a set that spans 2^31 keep any
// order) is sorted in a copy.
#include "pravik/image_reader.h"

#include <cstdint>

// A long list (kind 3) is an array of little-endian words: on a
// little-endian host, where the image's words are aligned, it is read in
// place once it is known to be a set.
typedef int32_t __attribute__((may_alias)) image_word;

static void append_run(const image_reader* r, const image_values* v, value_runs* runs) {
  if (v->kind == 3 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    const uint8_t* at = r->data + 4 * v->first_word;
    if (reinterpret_cast<uintptr_t>(at) % alignof(int32_t) == 0) {
      const image_word* words = reinterpret_cast<const image_word*>(at);
      if (v->seen_ascending || values_ascending(words, v->count)) {
        value_runs_add_in_place(runs, words, v->count);
        return;
      }
    }
  }
  value_runs_open(runs);
  value_list_reserve(&runs->pool, v->count);
  int32_t* out = runs->pool.values + runs->pool.count;
  for (uint32_t i = 0; i < v->count; ++i) out[i] = image_value(r, v, i);
  runs->pool.count += v->count;
  value_runs_close(runs);
}

static bool image_key_values(void* context, const uint16_t* key, size_t length, value_runs* runs) {
  image_source* s = static_cast<image_source*>(context);
  image_values v{};
  image_lookup found = image_find(s->reader, key, length, &v, s->error);
  if (found == image_lookup::malformed) return false;
  if (found == image_lookup::absent) v.count = 0;
  append_run(s->reader, &v, runs);
  return true;
}

static bool image_prefix_values(void* context, const uint16_t* prefix, size_t length, value_runs* runs) {
  image_source* s = static_cast<image_source*>(context);
  image_walk w{};
  image_entry entry{};
  bool ok = true;
  image_lookup start = image_walk_prefix(s->reader, &w, prefix, length, s->error);
  if (start == image_lookup::malformed) {
    ok = false;
  } else if (start == image_lookup::found) {
    for (;;) {
      walk_step step = image_walk_next(s->reader, &w, &entry, s->error);
      if (step == walk_step::done) break;
      if (step == walk_step::malformed) {
        image_explain(s->reader, s->error);
        ok = false;
        break;
      }
      append_run(s->reader, &entry.values, runs);
    }
  }
  image_walk_free(&w);
  return ok;
}

value_source image_value_source(image_source* s) { return value_source{image_key_values, image_prefix_values, s}; }
