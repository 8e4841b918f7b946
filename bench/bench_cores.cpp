// Google Benchmark over the two cores, next to plain passes over the same
// bytes, so a reader sees how far the parsers are from what memory allows.
//
//   bench_cores --headers=F --subjects=F --addresses=F --tokens=F [benchmark flags]
//
// The corpus files are written by bench.py: one item after another, each
// ended by a zero byte (the parsers take zero-terminated strings, as the
// bindings pass them).  The token file is make_tokens.py's UTF-8 text.
#include <benchmark/benchmark.h>

#include "pravik/image_reader.h"
#include "pravik/trie.h"
#include "quillet/addresses.h"
#include "quillet/encoded_words.h"
#include "quillet/header_parser.h"
#ifdef HAVE_MARISA
#include "bench/bench_marisa.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Zero-separated items of one corpus file, held in one buffer.
struct corpus {
  std::vector<char> bytes;
  std::vector<size_t> starts;  // offset of each item in bytes
  std::vector<size_t> lengths;
  size_t payload = 0;          // sum of lengths, the MB/s denominator
};

corpus g_headers;
corpus g_subjects;
corpus g_addresses;

// Keys as 16-bit units and their values, flattened.
struct token_set {
  std::vector<uint16_t> units;
  std::vector<size_t> key_start;
  std::vector<size_t> key_length;
  std::vector<int32_t> values;
  std::vector<size_t> value_start;
  std::vector<size_t> value_count;
  std::vector<char> utf8;  // the keys again as UTF-8, for byte-keyed tries
  std::vector<size_t> utf8_start;
  std::vector<size_t> utf8_length;
  size_t count() const { return key_start.size(); }
};

token_set g_tokens;
// Every key index once, in an order unrelated to the file's or any trie's,
// so that the lookups below meet the caches as a user's queries would.
std::vector<size_t> g_shuffled;

void shuffle_keys() {
  g_shuffled.resize(g_tokens.count());
  for (size_t i = 0; i < g_shuffled.size(); ++i) g_shuffled[i] = i;
  std::mt19937_64 rng(20240611);
  std::shuffle(g_shuffled.begin(), g_shuffled.end(), rng);
}

bool read_file(const char* path, std::vector<char>* out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool load_corpus(const char* path, corpus* c) {
  if (!read_file(path, &c->bytes)) return false;
  size_t start = 0;
  for (size_t i = 0; i < c->bytes.size(); ++i) {
    if (c->bytes[i] != '\0') continue;
    c->starts.push_back(start);
    c->lengths.push_back(i - start);
    c->payload += i - start;
    start = i + 1;
  }
  return !c->starts.empty();
}

// UTF-8 to 16-bit units; the generator writes only characters of the BMP.
size_t decode_utf8(const unsigned char* s, size_t n, std::vector<uint16_t>* out) {
  size_t units = 0;
  for (size_t i = 0; i < n; ++units) {
    unsigned c = s[i];
    if (c < 0x80) {
      out->push_back(static_cast<uint16_t>(c));
      i += 1;
    } else if (c < 0xE0 && i + 1 < n) {
      out->push_back(static_cast<uint16_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
      i += 2;
    } else if (i + 2 < n) {
      out->push_back(static_cast<uint16_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) |
                                           (s[i + 2] & 0x3F)));
      i += 3;
    } else {
      break;
    }
  }
  return units;
}

bool load_tokens(const char* path, token_set* t) {
  std::vector<char> text;
  if (!read_file(path, &text)) return false;
  size_t line = 0;
  while (line < text.size()) {
    const char* begin = text.data() + line;
    const char* end = static_cast<const char*>(std::memchr(begin, '\n', text.size() - line));
    if (!end) end = text.data() + text.size();
    const char* tab = static_cast<const char*>(std::memchr(begin, '\t', end - begin));
    if (!tab) return false;
    t->key_start.push_back(t->units.size());
    t->key_length.push_back(
        decode_utf8(reinterpret_cast<const unsigned char*>(begin), tab - begin, &t->units));
    t->utf8_start.push_back(t->utf8.size());
    t->utf8_length.push_back(tab - begin);
    t->utf8.insert(t->utf8.end(), begin, tab);
    t->value_start.push_back(t->values.size());
    const char* p = tab + 1;
    while (p < end) {
      char* next = nullptr;
      long v = std::strtol(p, &next, 10);
      if (next == p) break;
      t->values.push_back(static_cast<int32_t>(v));
      p = next;
    }
    t->value_count.push_back(t->values.size() - t->value_start.back());
    line = (end - text.data()) + 1;
  }
  return t->count() > 0;
}

void report_bytes(benchmark::State& state, const corpus& c) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.payload));
  state.counters["items"] = static_cast<double>(c.starts.size());
}

// ---------------------------------------------------------------------------
// Plain passes: what any reader of these bytes pays at least.

void bm_memchr_lines(benchmark::State& state, const corpus* c) {
  for (auto _ : state) {
    size_t lines = 0;
    for (size_t i = 0; i < c->starts.size(); ++i) {
      const char* p = c->bytes.data() + c->starts[i];
      const char* end = p + c->lengths[i];
      while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
        ++lines;
        ++p;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  report_bytes(state, *c);
}

enum class pass_state { NAME, VALUE };

// One switch per byte with a state carried from byte to byte, the way a
// naive header scanner runs; the carried state keeps it byte-at-a-time.
void bm_switch_loop(benchmark::State& state, const corpus* c) {
  for (auto _ : state) {
    size_t fields = 0;
    size_t folds = 0;
    for (size_t i = 0; i < c->starts.size(); ++i) {
      const unsigned char* p =
          reinterpret_cast<const unsigned char*>(c->bytes.data() + c->starts[i]);
      pass_state s = pass_state::NAME;
      for (unsigned char ch; (ch = *p) != 0; ++p) {
        switch (s) {
          case pass_state::NAME:
            if (ch == ':') {
              ++fields;
              s = pass_state::VALUE;
            } else if (ch == ' ' || ch == '\t') {
              ++folds;
              s = pass_state::VALUE;
            }
            break;
          case pass_state::VALUE:
            if (ch == '\n' || ch == '\r') s = pass_state::NAME;
            break;
        }
      }
    }
    benchmark::DoNotOptimize(fields);
    benchmark::DoNotOptimize(folds);
  }
  report_bytes(state, *c);
}

// ---------------------------------------------------------------------------
// The parser cores, with sinks that only count, so the figure is the pass
// itself and not the building of Python objects.

struct tally {
  size_t items;
  size_t bytes;
};

bool count_pair(void* context, const char*, size_t a, const char*, size_t b) {
  tally* t = static_cast<tally*>(context);
  ++t->items;
  t->bytes += a + b;
  return true;
}

void set_callback(header_sink* sink) { sink->field = count_pair; }
void set_callback(word_sink* sink) { sink->piece = count_pair; }
void set_callback(address_sink* sink) { sink->pair = count_pair; }

template <typename Sink, typename Run>
void run_core(benchmark::State& state, const corpus* c, Run run) {
  for (auto _ : state) {
    tally t = {0, 0};
    Sink sink{};  // a header_sink's `wants` stays null: every field
    sink.context = &t;
    set_callback(&sink);
    for (size_t i = 0; i < c->starts.size(); ++i) {
      run(c->bytes.data() + c->starts[i], c->lengths[i], &sink);
    }
    benchmark::DoNotOptimize(t);
  }
  report_bytes(state, *c);
}

void bm_parse_header(benchmark::State& state, const corpus* c) {
  run_core<header_sink>(state, c, [](const char* p, size_t n, const header_sink* sink) {
    parse_header_block(p, n, false, sink);
  });
}

void bm_decode_header(benchmark::State& state, const corpus* c) {
  run_core<word_sink>(state, c, [](const char* p, size_t n, const word_sink* sink) {
    decode_encoded_words(p, n, sink);
  });
}

void bm_parse_addresses(benchmark::State& state, const corpus* c) {
  run_core<address_sink>(state, c, [](const char* p, size_t n, const address_sink* sink) {
    parse_address_line(p, n, sink);
  });
}

// ---------------------------------------------------------------------------
// The trie core over the token set.

// Key by key, as `add` inserts.
trie* insert_each(const token_set& ts) {
  trie* t = trie_new();
  for (size_t i = 0; i < ts.count(); ++i) {
    trie_insert(t, ts.units.data() + ts.key_start[i], ts.key_length[i],
                ts.values.data() + ts.value_start[i], ts.value_count[i]);
  }
  return t;
}

// Through a batch, as Pravik(d) loads its dictionary: copied in, then
// inserted in key order.
trie* insert_batch(const token_set& ts) {
  trie* t = trie_new();
  trie_batch batch{};
  for (size_t i = 0; i < ts.count(); ++i) {
    uint16_t* key = nullptr;
    int32_t* values = nullptr;
    trie_batch_append(&batch, ts.key_length[i], ts.value_count[i], &key, &values);
    std::memcpy(key, ts.units.data() + ts.key_start[i], ts.key_length[i] * sizeof(uint16_t));
    std::memcpy(values, ts.values.data() + ts.value_start[i], ts.value_count[i] * sizeof(int32_t));
  }
  trie_insert_batch(t, &batch);
  trie_batch_free(&batch);
  return t;
}

// Building and packing; freeing the store is left out of the time.
void bm_trie_build_pack(benchmark::State& state, trie* (*build)(const token_set&)) {
  for (auto _ : state) {
    trie* t = build(g_tokens);
    int32_t length = 0;
    benchmark::DoNotOptimize(trie_pack(t, &length));
    state.PauseTiming();
    trie_free(t);
    state.ResumeTiming();
  }
  state.counters["keys"] = static_cast<double>(g_tokens.count());
}

// The packer alone: the store is built once and its cached image dropped
// before every pass.
void bm_trie_pack(benchmark::State& state) {
  trie* t = insert_batch(g_tokens);
  int32_t length = 0;
  for (auto _ : state) {
    t->packed_valid = 0;
    benchmark::DoNotOptimize(trie_pack(t, &length));
  }
  state.counters["image_bytes"] = static_cast<double>(length);
  trie_free(t);
}

void bm_trie_find(benchmark::State& state) {
  trie* t = insert_batch(g_tokens);
  for (auto _ : state) {
    size_t found = 0;
    for (size_t i = 0; i < g_tokens.count(); ++i) {
      int32_t n = 0;
      if (trie_find(t, g_tokens.units.data() + g_tokens.key_start[i], g_tokens.key_length[i], &n))
        found += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["keys"] = static_cast<double>(g_tokens.count());
  trie_free(t);
}

// The same keys, shuffled, on the trie and on the packed image read in place.
void bm_trie_find_shuffled(benchmark::State& state) {
  trie* t = insert_batch(g_tokens);
  for (auto _ : state) {
    size_t found = 0;
    for (size_t i : g_shuffled) {
      int32_t n = 0;
      if (trie_find(t, g_tokens.units.data() + g_tokens.key_start[i], g_tokens.key_length[i], &n))
        found += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["keys"] = static_cast<double>(g_tokens.count());
  trie_free(t);
}

// One pass of image_find over the shuffled keys; *missing counts the keys
// it did not find.
void image_find_pass(const image_reader* r, image_error* e, size_t* missing) {
  size_t found = 0;
  for (size_t i : g_shuffled) {
    image_values v;
    if (image_find(r, g_tokens.units.data() + g_tokens.key_start[i], g_tokens.key_length[i], &v, e) ==
        image_lookup::found)
      found += v.count;
    else
      ++*missing;
  }
  benchmark::DoNotOptimize(found);
}

// The tokens' trie, packed, and a reader over its image; `opened` false if
// the image does not open.
struct token_image {
  trie* t = insert_batch(g_tokens);
  int32_t length = 0;
  image_reader r;
  image_error e = {nullptr, 0};
  bool opened = false;
  token_image() {
    const uint8_t* data = trie_pack(t, &length);
    opened = data && image_open(&r, data, static_cast<size_t>(length), &e);
  }
  token_image(const token_image&) = delete;
  token_image& operator=(const token_image&) = delete;
  ~token_image() {
    if (opened) image_close(&r);
    image_error_clear(&e);
    trie_free(t);
  }
};

void bm_image_find_shuffled(benchmark::State& state) {
  token_image im;
  if (!im.opened) {
    state.SkipWithError("the packed image does not open");
    return;
  }
  size_t missing = 0;
  for (auto _ : state) image_find_pass(&im.r, &im.e, &missing);
  if (missing) state.SkipWithError("the image misses keys of the trie it was packed from");
  state.counters["keys"] = static_cast<double>(g_tokens.count());
  state.counters["image_bytes"] = static_cast<double>(im.length);
}

#ifdef HAVE_MARISA
marisa_index* marisa_of_tokens() {
  return marisa_index_build(g_tokens.utf8.data(), g_tokens.utf8_start.data(),
                            g_tokens.utf8_length.data(), g_tokens.count(), g_tokens.values.data(),
                            g_tokens.value_start.data(), g_tokens.value_count.data());
}

// Keyset, build and the value arrays by key id: what trie_insert_batch +
// trie_pack give, a trie that answers with the values.
void bm_marisa_build_values(benchmark::State& state) {
  size_t saved = 0;
  for (auto _ : state) {
    marisa_index* index = marisa_of_tokens();
    state.PauseTiming();
    if (!index) {
      state.SkipWithError("marisa failed to build");
      break;
    }
    saved = marisa_index_saved_bytes(index);
    marisa_index_free(index);
    state.ResumeTiming();
  }
  state.counters["keys"] = static_cast<double>(g_tokens.count());
  state.counters["saved_bytes"] = static_cast<double>(saved);
}

// One pass of marisa's lookup over the shuffled keys; `with_values` reads
// each key's values span too, as trie_find answers with it.
void marisa_lookup_pass(marisa_index* index, bool with_values, size_t* missing) {
  size_t found = 0;
  for (size_t i : g_shuffled) {
    uint32_t id = marisa_index_lookup(index, g_tokens.utf8.data() + g_tokens.utf8_start[i],
                                      g_tokens.utf8_length[i]);
    if (id == marisa_absent) {
      ++*missing;
    } else if (with_values) {
      size_t n = 0;
      found += static_cast<size_t>(*marisa_index_values(index, id, &n)) + n;
    } else {
      found += id;
    }
  }
  benchmark::DoNotOptimize(found);
}

void bm_marisa_lookup(benchmark::State& state, bool with_values) {
  marisa_index* index = marisa_of_tokens();
  if (!index) {
    state.SkipWithError("marisa failed to build");
    return;
  }
  size_t missing = 0;
  for (auto _ : state) marisa_lookup_pass(index, with_values, &missing);
  if (missing) state.SkipWithError("marisa misses keys it was built from");
  state.counters["keys"] = static_cast<double>(g_tokens.count());
  marisa_index_free(index);
}

// image_find and marisa's lookup of the shuffled keys in turn, in one
// process, pass after pass: on a shared machine the load swings by a third
// between separate runs, so the ratio is taken from passes that alternate,
// each side's median of `rounds` passes.
void bm_image_marisa_in_turn(benchmark::State& state) {
  token_image im;
  marisa_index* index = marisa_of_tokens();
  if (!im.opened || !index) {
    state.SkipWithError("the image or marisa failed to build");
    if (index) marisa_index_free(index);
    return;
  }
  const int rounds = 5;
  std::vector<double> image_ns, marisa_ns;
  size_t missing = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      auto started = std::chrono::steady_clock::now();
      image_find_pass(&im.r, &im.e, &missing);
      auto middle = std::chrono::steady_clock::now();
      marisa_lookup_pass(index, false, &missing);
      auto ended = std::chrono::steady_clock::now();
      image_ns.push_back(std::chrono::duration<double, std::nano>(middle - started).count());
      marisa_ns.push_back(std::chrono::duration<double, std::nano>(ended - middle).count());
    }
  }
  if (missing) state.SkipWithError("a lookup missed a key it was built from");
  std::sort(image_ns.begin(), image_ns.end());
  std::sort(marisa_ns.begin(), marisa_ns.end());
  double keys = static_cast<double>(g_tokens.count());
  state.counters["image_ns_per_key"] = image_ns[image_ns.size() / 2] / keys;
  state.counters["marisa_ns_per_key"] = marisa_ns[marisa_ns.size() / 2] / keys;
  state.counters["keys"] = keys;
  marisa_index_free(index);
}
#endif

const char* flag_value(const char* arg, const char* name) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) == 0 && arg[n] == '=') return arg + n + 1;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* headers = nullptr;
  const char* subjects = nullptr;
  const char* addresses = nullptr;
  const char* tokens = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* v;
    if ((v = flag_value(argv[i], "--headers"))) headers = v;
    else if ((v = flag_value(argv[i], "--subjects"))) subjects = v;
    else if ((v = flag_value(argv[i], "--addresses"))) addresses = v;
    else if ((v = flag_value(argv[i], "--tokens"))) tokens = v;
    else {
      std::fprintf(stderr, "bench_cores: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  using core_fn = void (*)(benchmark::State&, const corpus*);
  struct {
    const char* path;
    corpus* c;
    const char* name;
    const char* core_name;
    core_fn core;
  } inputs[] = {{headers, &g_headers, "headers", "parse_header", bm_parse_header},
                {subjects, &g_subjects, "subjects", "decode_header", bm_decode_header},
                {addresses, &g_addresses, "addresses", "parse_addresses", bm_parse_addresses}};
  for (auto& in : inputs) {
    if (!in.path) continue;
    if (!load_corpus(in.path, in.c)) {
      std::fprintf(stderr, "bench_cores: cannot read %s\n", in.path);
      return 1;
    }
    benchmark::RegisterBenchmark((std::string(in.core_name) + "/" + in.name).c_str(), in.core,
                                 in.c);
    benchmark::RegisterBenchmark((std::string("memchr_lines/") + in.name).c_str(),
                                 bm_memchr_lines, in.c);
    benchmark::RegisterBenchmark((std::string("switch_loop/") + in.name).c_str(),
                                 bm_switch_loop, in.c);
  }
  if (tokens && !load_tokens(tokens, &g_tokens)) {
    std::fprintf(stderr, "bench_cores: cannot read %s\n", tokens);
    return 1;
  }
  if (tokens) {
    shuffle_keys();
    benchmark::RegisterBenchmark("trie_insert_pack", bm_trie_build_pack, insert_each)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("trie_batch_pack", bm_trie_build_pack, insert_batch)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("trie_pack", bm_trie_pack)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("trie_find", bm_trie_find)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("trie_find_shuffled", bm_trie_find_shuffled)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("image_find_shuffled", bm_image_find_shuffled)
        ->Unit(benchmark::kMillisecond);
#ifdef HAVE_MARISA
    benchmark::RegisterBenchmark("marisa_build_values", bm_marisa_build_values)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("marisa_lookup", bm_marisa_lookup, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("marisa_lookup_values", bm_marisa_lookup, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("image_marisa_in_turn", bm_image_marisa_in_turn)
        ->Unit(benchmark::kMillisecond);
#endif
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
