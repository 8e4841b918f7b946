// Set algebra over sorted value arrays, shared by the store and the image
// reader: the intersection (less what is excluded) and the union of the value
// sets of several keys.  Every set is an array ascending as signed 32-bit
// numbers without repeats; an array read from elsewhere that is not is
// sorted in a copy first (values_make_set).  Nothing here knows the
// interpreter, the store or the image format.
#ifndef PRAVIK_VALUE_SETS_H
#define PRAVIK_VALUE_SETS_H

#include <cstddef>
#include <cstdint>

// A growing array of values, owned.
struct value_list {
  int32_t* values;
  size_t count;
  size_t capacity;
};

void value_list_reserve(value_list* l, size_t added);  // room for `added` more
void value_list_free(value_list* l);

inline void value_list_append(value_list* l, int32_t value) {
  if (l->count == l->capacity) value_list_reserve(l, 1);
  l->values[l->count++] = value;
}

// One set, read in place (the caller keeps it alive and unchanged).
struct value_run {
  const int32_t* values;
  size_t count;
};

// Several sets: set i is places[i][0 .. counts[i]) where places[i] is set,
// read in place, else pool.values[starts[i] .. starts[i] + counts[i]), in
// the pool, which moves as it grows.
struct value_runs {
  value_list pool;
  size_t* starts;
  size_t* counts;
  const int32_t** places;
  size_t run_count;
  size_t run_capacity;
};

// Opens a run at the pool's end; the values appended to the pool until the
// next call belong to it.  values_close_run makes it a set.
void value_runs_open(value_runs* r);
void value_runs_close(value_runs* r);
// A set read where it lies, which the caller keeps alive and unchanged.
void value_runs_add_in_place(value_runs* r, const int32_t* values, size_t count);
void value_runs_free(value_runs* r);
inline value_run value_runs_get(const value_runs* r, size_t i) {
  const int32_t* place = r->places[i];
  return value_run{place ? place : r->pool.values + r->starts[i], r->counts[i]};
}

bool values_ascending(const int32_t* values, size_t count);
// Sorts values and drops repeats, unless they are a set already; the new count.
size_t values_make_set(int32_t* values, size_t count);

// The union of every run of `runs`, appended to *out as a set.  The runs are
// merged through a heap, or through a bitmap over their value range where
// that is no larger than the values themselves.
void values_union(const value_runs* runs, value_list* out);

// The values in every one of `terms` and in none of `excluded`, appended to
// *out ascending.  The smallest term drives; the others, and the excluded
// sets, are searched forwards by galloping, so a small term against a large
// one costs about the small one's size times the log of the gaps.  No terms:
// nothing.
void values_intersect(const value_run* terms, size_t term_count, const value_run* excluded,
                      size_t excluded_count, value_list* out);

// The first index at or after `from` whose value is not below `value`
// (count if none): an exponential search forwards, then a binary one.
size_t values_gallop(const int32_t* values, size_t count, size_t from, int32_t value);

// ---------------------------------------------------------------------------
// Queries over the value sets of keys and of prefixes (a prefix's set is the
// union of the sets of the keys that start with it)

// Keys of 16-bit units in one buffer: key i is units[start(i) .. ends[i]).
struct key_list {
  uint16_t* units;
  size_t unit_count;
  size_t unit_capacity;
  size_t* ends;
  size_t count;
  size_t capacity;
};

// Room for a key of `length` units, which the caller fills in (valid until the next add).
uint16_t* key_list_add(key_list* k, size_t length);
void key_list_free(key_list* k);
inline const uint16_t* key_list_key(const key_list* k, size_t i, size_t* length) {
  size_t start = i ? k->ends[i - 1] : 0;
  *length = k->ends[i] - start;
  return k->units + start;
}

// Where the sets come from: the store or an image.  Each call appends runs
// to *runs, each made a set: key_values one run (an empty one for a key
// without values), prefix_values one a key.  False if the source is
// malformed, which ends the query; the source keeps its own report.
struct value_source {
  bool (*key_values)(void* context, const uint16_t* key, size_t length, value_runs* runs);
  bool (*prefix_values)(void* context, const uint16_t* prefix, size_t length, value_runs* runs);
  void* context;
};

// The values held by every key and every prefix of the first two lists and by
// none of the last two, ascending, appended to *out.  With no keys and no
// prefixes to intersect: nothing.
bool query_all_of(const value_source* source, const key_list* keys, const key_list* prefixes,
                  const key_list* exclude, const key_list* exclude_prefixes, value_list* out);
// The values held by any of the keys or the prefixes, ascending.
bool query_any_of(const value_source* source, const key_list* keys, const key_list* prefixes, value_list* out);

#endif  // PRAVIK_VALUE_SETS_H
