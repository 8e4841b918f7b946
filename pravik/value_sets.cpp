#include "pravik/value_sets.h"

#include <algorithm>
#include <cstring>

#include "pravik/trie.h"  // the checked allocation

void value_list_reserve(value_list* l, size_t added) {
  if (l->capacity - l->count >= added) return;
  size_t grow = std::max(added, l->capacity ? l->capacity : size_t{16});
  l->values = static_cast<int32_t*>(
      CHECKED_GROW(l->values, sizeof(int32_t), static_cast<ptrdiff_t>(l->capacity), static_cast<ptrdiff_t>(grow)));
  l->capacity += grow;
}

void value_list_free(value_list* l) {
  CHECKED_FREE(l->values);
  *l = value_list{};
}

void value_runs_open(value_runs* r) {
  if (r->run_count == r->run_capacity) {
    size_t grow = r->run_capacity ? r->run_capacity : 16;
    ptrdiff_t old = static_cast<ptrdiff_t>(r->run_capacity);
    r->starts = static_cast<size_t*>(CHECKED_GROW(r->starts, sizeof(size_t), old, static_cast<ptrdiff_t>(grow)));
    r->counts = static_cast<size_t*>(CHECKED_GROW(r->counts, sizeof(size_t), old, static_cast<ptrdiff_t>(grow)));
    r->places = static_cast<const int32_t**>(
        CHECKED_GROW(r->places, sizeof(const int32_t*), old, static_cast<ptrdiff_t>(grow)));
    r->run_capacity += grow;
  }
  r->starts[r->run_count] = r->pool.count;
  r->counts[r->run_count] = 0;
  r->places[r->run_count] = nullptr;
  ++r->run_count;
}

void value_runs_add_in_place(value_runs* r, const int32_t* values, size_t count) {
  value_runs_open(r);
  r->counts[r->run_count - 1] = count;
  r->places[r->run_count - 1] = count ? values : nullptr;
}

void value_runs_close(value_runs* r) {
  size_t i = r->run_count - 1;
  size_t count = values_make_set(r->pool.values + r->starts[i], r->pool.count - r->starts[i]);
  r->counts[i] = count;
  r->pool.count = r->starts[i] + count;
}

void value_runs_free(value_runs* r) {
  value_list_free(&r->pool);
  CHECKED_FREE(r->starts);
  CHECKED_FREE(r->counts);
  CHECKED_FREE(r->places);
  *r = value_runs{};
}

bool values_ascending(const int32_t* values, size_t count) {
  bool ascending = true;
  for (size_t i = 1; i < count; ++i) ascending &= values[i - 1] < values[i];  // no branch: it vectorises
  return ascending;
}

size_t values_make_set(int32_t* values, size_t count) {
  if (values_ascending(values, count)) return count;
  std::sort(values, values + count);
  return static_cast<size_t>(std::unique(values, values + count) - values);
}

size_t values_gallop(const int32_t* values, size_t count, size_t from, int32_t value) {
  if (from >= count || values[from] >= value) return from;
  // values[low] < value throughout; the answer lies in (low, high].
  size_t low = from;
  size_t step = 1;
  size_t high = from + 1;
  while (high < count && values[high] < value) {
    low = high;
    step *= 2;
    high = from + step;
  }
  if (high > count) high = count;
  while (high - low > 1) {
    size_t middle = low + (high - low) / 2;
    if (values[middle] < value) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return high;
}

namespace {

struct heap_entry {
  int32_t value;
  size_t run;
  size_t at;
};

// A min-heap by value, as std::push_heap keeps a max-heap by its comparison.
bool heap_after(const heap_entry& a, const heap_entry& b) { return a.value > b.value; }

// Appends to *out after its `start` values, which are another set's.
void union_by_heap(const value_runs* runs, value_list* out, size_t start) {
  heap_entry* heap = static_cast<heap_entry*>(CHECKED_CALLOC(runs->run_count, sizeof(heap_entry)));
  size_t size = 0;
  for (size_t i = 0; i < runs->run_count; ++i) {
    if (runs->counts[i] == 0) continue;
    heap[size++] = heap_entry{value_runs_get(runs, i).values[0], i, 0};
    std::push_heap(heap, heap + size, heap_after);
  }
  while (size > 0) {
    std::pop_heap(heap, heap + size, heap_after);
    heap_entry& e = heap[size - 1];
    if (out->count == start || out->values[out->count - 1] != e.value) value_list_append(out, e.value);
    if (++e.at < runs->counts[e.run]) {
      e.value = value_runs_get(runs, e.run).values[e.at];
      std::push_heap(heap, heap + size, heap_after);
    } else {
      --size;
    }
  }
  CHECKED_FREE(heap);
}

}  // namespace

void values_union(const value_runs* runs, value_list* out) {
  size_t total = 0;
  size_t nonempty = 0;
  int64_t lowest = INT32_MAX;
  int64_t highest = INT32_MIN;
  for (size_t i = 0; i < runs->run_count; ++i) {
    size_t count = runs->counts[i];
    if (count == 0) continue;
    ++nonempty;
    total += count;
    const int32_t* values = value_runs_get(runs, i).values;
    lowest = std::min<int64_t>(lowest, values[0]);
    highest = std::max<int64_t>(highest, values[count - 1]);
  }
  if (nonempty == 0) return;
  size_t start = out->count;
  if (nonempty == 1) {
    for (size_t i = 0; i < runs->run_count; ++i) {
      if (runs->counts[i] == 0) continue;
      value_list_reserve(out, runs->counts[i]);
      memcpy(out->values + start, value_runs_get(runs, i).values, runs->counts[i] * sizeof(int32_t));
      out->count += runs->counts[i];
    }
    return;
  }
  // A bit a value in the range costs no more than the 32 bits a value of the runs.
  uint64_t range = static_cast<uint64_t>(highest - lowest) + 1;
  if (range > 32 * static_cast<uint64_t>(total)) {
    union_by_heap(runs, out, start);
    return;
  }
  size_t word_count = static_cast<size_t>((range + 63) / 64);
  uint64_t* bits = static_cast<uint64_t*>(CHECKED_CALLOC(word_count, sizeof(uint64_t)));
  for (size_t i = 0; i < runs->run_count; ++i) {
    const int32_t* values = value_runs_get(runs, i).values;
    for (size_t j = 0; j < runs->counts[i]; ++j) {
      uint64_t bit = static_cast<uint64_t>(values[j] - lowest);
      bits[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
  size_t distinct = 0;
  for (size_t w = 0; w < word_count; ++w) distinct += static_cast<size_t>(__builtin_popcountll(bits[w]));
  value_list_reserve(out, distinct);
  for (size_t w = 0; w < word_count; ++w) {
    for (uint64_t word = bits[w]; word; word &= word - 1) {
      int64_t value = lowest + static_cast<int64_t>(64 * w) + __builtin_ctzll(word);
      out->values[out->count++] = static_cast<int32_t>(value);
    }
  }
  CHECKED_FREE(bits);
}

void values_intersect(const value_run* terms, size_t term_count, const value_run* excluded,
                      size_t excluded_count, value_list* out) {
  if (term_count == 0) return;
  // The others in ascending size: the smaller a set, the likelier it refuses a candidate.
  value_run* others = static_cast<value_run*>(CHECKED_CALLOC(term_count, sizeof(value_run)));
  memcpy(others, terms, term_count * sizeof(value_run));
  std::sort(others, others + term_count, [](const value_run& a, const value_run& b) { return a.count < b.count; });
  size_t* at = static_cast<size_t*>(CHECKED_CALLOC(term_count + excluded_count, sizeof(size_t)));
  size_t* excluded_at = at + term_count;
  const value_run driver = others[0];
  size_t i = 0;
  while (i < driver.count) {
    int32_t candidate = driver.values[i];
    bool held = true;
    for (size_t t = 1; t < term_count; ++t) {
      const value_run& other = others[t];
      at[t] = values_gallop(other.values, other.count, at[t], candidate);
      if (at[t] == other.count) {
        i = driver.count;  // this set holds nothing further
        held = false;
        break;
      }
      if (other.values[at[t]] != candidate) {
        // No value below the other set's next one can be held by both.
        i = values_gallop(driver.values, driver.count, i + 1, other.values[at[t]]);
        held = false;
        break;
      }
    }
    if (!held) continue;
    for (size_t x = 0; x < excluded_count; ++x) {
      excluded_at[x] = values_gallop(excluded[x].values, excluded[x].count, excluded_at[x], candidate);
      if (excluded_at[x] < excluded[x].count && excluded[x].values[excluded_at[x]] == candidate) {
        held = false;
        break;
      }
    }
    if (held) value_list_append(out, candidate);
    ++i;
  }
  CHECKED_FREE(at);
  CHECKED_FREE(others);
}

// ---------------------------------------------------------------------------
// Queries

uint16_t* key_list_add(key_list* k, size_t length) {
  if (k->count == k->capacity) {
    size_t grow = k->capacity ? k->capacity : 8;
    k->ends = static_cast<size_t*>(CHECKED_GROW(k->ends, sizeof(size_t), static_cast<ptrdiff_t>(k->capacity),
                                                static_cast<ptrdiff_t>(grow)));
    k->capacity += grow;
  }
  if (k->unit_capacity - k->unit_count < length) {
    size_t grow = std::max(length, k->unit_capacity ? k->unit_capacity : size_t{64});
    k->units = static_cast<uint16_t*>(CHECKED_GROW(k->units, sizeof(uint16_t),
                                                   static_cast<ptrdiff_t>(k->unit_capacity),
                                                   static_cast<ptrdiff_t>(grow)));
    k->unit_capacity += grow;
  }
  uint16_t* room = k->units + k->unit_count;
  k->unit_count += length;
  k->ends[k->count++] = k->unit_count;
  return room;
}

void key_list_free(key_list* k) {
  CHECKED_FREE(k->units);
  CHECKED_FREE(k->ends);
  *k = key_list{};
}

namespace {

// The sets a query reads, each freed on every path.
struct query_sets {
  value_runs keys{};       // a run a key
  value_runs prefixes{};   // a run a key below each prefix; merged below
  value_list merged{};     // the prefixes' unions, one after another
  value_run* terms = nullptr;
  size_t term_count = 0;
  query_sets() = default;
  query_sets(const query_sets&) = delete;
  query_sets& operator=(const query_sets&) = delete;
  ~query_sets() {
    value_runs_free(&keys);
    value_runs_free(&prefixes);
    value_list_free(&merged);
    CHECKED_FREE(terms);
  }
};

bool gather_keys(const value_source* source, const key_list* keys, value_runs* runs) {
  for (size_t i = 0; i < keys->count; ++i) {
    size_t length = 0;
    const uint16_t* key = key_list_key(keys, i, &length);
    if (!source->key_values(source->context, key, length, runs)) return false;
  }
  return true;
}

// Each prefix's union, appended to sets->merged; spans[i] is where prefix i's lies.
bool gather_prefixes(const value_source* source, const key_list* prefixes, query_sets* sets, size_t* spans) {
  for (size_t i = 0; i < prefixes->count; ++i) {
    size_t length = 0;
    const uint16_t* prefix = key_list_key(prefixes, i, &length);
    sets->prefixes.pool.count = 0;
    sets->prefixes.run_count = 0;
    if (!source->prefix_values(source->context, prefix, length, &sets->prefixes)) return false;
    values_union(&sets->prefixes, &sets->merged);
    spans[i] = sets->merged.count;
  }
  return true;
}

// The runs of `runs`, then the unions of merged between the spans, as terms.
void add_terms(query_sets* sets, const value_runs* runs, const size_t* spans, size_t span_count, size_t from) {
  for (size_t i = 0; i < runs->run_count; ++i) sets->terms[sets->term_count++] = value_runs_get(runs, i);
  size_t start = from;
  for (size_t i = 0; i < span_count; ++i) {
    sets->terms[sets->term_count++] = value_run{sets->merged.values + start, spans[i] - start};
    start = spans[i];
  }
}

}  // namespace

bool query_all_of(const value_source* source, const key_list* keys, const key_list* prefixes,
                  const key_list* exclude, const key_list* exclude_prefixes, value_list* out) {
  if (keys->count == 0 && prefixes->count == 0) return true;
  query_sets sets;
  value_runs excluded_keys{};
  size_t span_count = prefixes->count + exclude_prefixes->count;
  size_t* spans = static_cast<size_t*>(CHECKED_CALLOC(span_count + 1, sizeof(size_t)));
  bool ok = gather_keys(source, keys, &sets.keys);
  bool empty = false;  // a key without values: nothing more need be read
  for (size_t i = 0; ok && i < sets.keys.run_count; ++i) empty = empty || sets.keys.counts[i] == 0;
  if (empty) {
    CHECKED_FREE(spans);
    return true;
  }
  ok = ok && gather_prefixes(source, prefixes, &sets, spans);
  size_t included_end = prefixes->count ? spans[prefixes->count - 1] : 0;
  ok = ok && gather_keys(source, exclude, &excluded_keys) &&
       gather_prefixes(source, exclude_prefixes, &sets, spans + prefixes->count);
  if (ok) {
    // The spans index `merged` only now that it has stopped moving.
    size_t term_total = sets.keys.run_count + span_count + excluded_keys.run_count;
    sets.terms = static_cast<value_run*>(CHECKED_CALLOC(term_total + 1, sizeof(value_run)));
    add_terms(&sets, &sets.keys, spans, prefixes->count, 0);
    size_t included = sets.term_count;
    add_terms(&sets, &excluded_keys, spans + prefixes->count, exclude_prefixes->count, included_end);
    values_intersect(sets.terms, included, sets.terms + included, sets.term_count - included, out);
  }
  value_runs_free(&excluded_keys);
  CHECKED_FREE(spans);
  return ok;
}

bool query_any_of(const value_source* source, const key_list* keys, const key_list* prefixes, value_list* out) {
  value_runs runs{};
  bool ok = gather_keys(source, keys, &runs);
  for (size_t i = 0; ok && i < prefixes->count; ++i) {
    size_t length = 0;
    const uint16_t* prefix = key_list_key(prefixes, i, &length);
    ok = source->prefix_values(source->context, prefix, length, &runs);
  }
  if (ok) values_union(&runs, out);
  value_runs_free(&runs);
  return ok;
}
