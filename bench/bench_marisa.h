// marisa behind a plain interface, so that bench_cores itself stays free of
// exceptions.  Built only where Debian's libmarisa-dev is installed
// (HAVE_MARISA).
#ifndef BENCH_BENCH_MARISA_H
#define BENCH_BENCH_MARISA_H

#include <cstddef>
#include <cstdint>

// A marisa trie of the keys and, by key id, their values: one flat int32
// array and an array of offsets into it, the compact mapping a user of
// marisa would write next to it.
struct marisa_index;

// Null if marisa throws.  keys: UTF-8, key i at bytes + starts[i];
// its values at values + value_starts[i].
marisa_index* marisa_index_build(const char* bytes, const size_t* starts, const size_t* lengths,
                                 size_t count, const int32_t* values, const size_t* value_starts,
                                 const size_t* value_counts);
void marisa_index_free(marisa_index* index);

// What saving it takes: the trie's own file plus the two arrays.
size_t marisa_index_saved_bytes(const marisa_index* index);

static const uint32_t marisa_absent = UINT32_MAX;

// The key's id, or marisa_absent.
uint32_t marisa_index_lookup(marisa_index* index, const char* key, size_t length);

// The values of key id, *count of them.
const int32_t* marisa_index_values(const marisa_index* index, uint32_t id, size_t* count);

#endif  // BENCH_BENCH_MARISA_H
