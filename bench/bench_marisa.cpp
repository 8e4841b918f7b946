// marisa's build and lookup over the benchmark keys, behind a plain C++
// interface so that bench_cores itself stays free of exceptions.
#include "bench/bench_marisa.h"

#include <marisa.h>

size_t marisa_build_keys(const char* bytes, const size_t* starts, const size_t* lengths,
                         size_t count) {
  marisa::Keyset keyset;
  for (size_t i = 0; i < count; ++i) keyset.push_back(bytes + starts[i], lengths[i]);
  marisa::Trie trie;
  trie.build(keyset);
  return trie.io_size();
}
