// Built only where Debian's libmarisa-dev is installed (HAVE_MARISA).
#ifndef BENCH_BENCH_MARISA_H
#define BENCH_BENCH_MARISA_H

#include <cstddef>

// Builds a marisa trie of the keys and returns its serialised size in bytes.
size_t marisa_build_keys(const char* bytes, const size_t* starts, const size_t* lengths,
                         size_t count);

#endif  // BENCH_BENCH_MARISA_H
