// marisa's build and lookup over the benchmark keys.  marisa reports errors
// by throwing; nothing thrown leaves this file.
#include "bench/bench_marisa.h"

#include <marisa.h>

#include <vector>

struct marisa_index {
  marisa::Trie trie;
  marisa::Agent agent;  // reused, as a caller doing many lookups would
  std::vector<uint32_t> offsets;  // by key id; offsets[id + 1] ends its values
  std::vector<int32_t> values;
};

marisa_index* marisa_index_build(const char* bytes, const size_t* starts, const size_t* lengths,
                                 size_t count, const int32_t* values, const size_t* value_starts,
                                 const size_t* value_counts) {
  marisa_index* index = nullptr;
  try {
    index = new marisa_index;
    marisa::Keyset keyset;
    for (size_t i = 0; i < count; ++i) keyset.push_back(bytes + starts[i], lengths[i]);
    index->trie.build(keyset);
    // The build gives each key of the keyset its id: the values go in that order.
    std::vector<uint32_t> by_id(count);
    for (size_t i = 0; i < count; ++i) by_id[keyset[i].id()] = static_cast<uint32_t>(i);
    index->offsets.reserve(count + 1);
    index->offsets.push_back(0);
    for (size_t id = 0; id < count; ++id) {
      size_t i = by_id[id];
      index->values.insert(index->values.end(), values + value_starts[i],
                           values + value_starts[i] + value_counts[i]);
      index->offsets.push_back(static_cast<uint32_t>(index->values.size()));
    }
    return index;
  } catch (...) {
    delete index;
    return nullptr;
  }
}

void marisa_index_free(marisa_index* index) { delete index; }

size_t marisa_index_saved_bytes(const marisa_index* index) {
  return index->trie.io_size() + index->offsets.size() * sizeof(uint32_t) +
         index->values.size() * sizeof(int32_t);
}

uint32_t marisa_index_lookup(marisa_index* index, const char* key, size_t length) {
  try {
    index->agent.set_query(key, length);
    if (!index->trie.lookup(index->agent)) return marisa_absent;
    return static_cast<uint32_t>(index->agent.key().id());
  } catch (...) {
    return marisa_absent;
  }
}

const int32_t* marisa_index_values(const marisa_index* index, uint32_t id, size_t* count) {
  *count = index->offsets[id + 1] - index->offsets[id];
  return index->values.data() + index->offsets[id];
}
