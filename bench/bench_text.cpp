// Google Benchmark over the indexer's text rules: table lookups per second
// (is_word, lower_full), whole-text lowering and splitting, charset name
// lookup and the native decoders, on a fixed mix of scripts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "indexer/charsets.h"
#include "indexer/unicode_words.h"

namespace {

// Subject-like text: mostly ASCII words, some accented Latin, Greek,
// Cyrillic, CJK and a character past U+FFFF.
code_points mixed_text() {
  const std::u32string pieces[] = {
      U"Re: Quarterly budget meeting ", U"for \u00c1ngela M\u00fcller ", U"\u039f\u0394\u039f\u03a3 ",
      U"\u041f\u0440\u0438\u0432\u0435\u0442, ", U"\u65e5\u672c\u8a9e\u306e\u30e1\u30fc\u30eb ",
      U"caf\u00e9 na\u00efve \U0002B837 ", U"[ANNOUNCE] v2.1_rc3 released! ",
  };
  code_points text;
  for (int round = 0; round < 64; ++round) {
    for (const std::u32string& p : pieces) text.insert(text.end(), p.begin(), p.end());
  }
  return text;
}

const code_points& sample() {
  static const code_points text = mixed_text();
  return text;
}

void BM_is_word(benchmark::State& state) {
  const code_points& text = sample();
  for (auto _ : state) {
    size_t n = 0;
    for (uint32_t c : text) n += is_word(c);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_is_word);

void BM_is_word_every_code_point(benchmark::State& state) {
  for (auto _ : state) {
    size_t n = 0;
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) n += is_word(c);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 0x110000));
}
BENCHMARK(BM_is_word_every_code_point);

void BM_lower_full(benchmark::State& state) {
  const code_points& text = sample();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t c : text) {
      uint32_t out[LOWER_MAX];
      sum += out[lower_full(c, out) - 1];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_lower_full);

void count_word(void* context, const uint32_t*, size_t length) { *static_cast<size_t*>(context) += length; }

// Items are the text's code points.
void BM_lower_words(benchmark::State& state) {
  const code_points& text = sample();
  code_points lowered;
  for (auto _ : state) {
    size_t n = 0;
    lower_words(text.data(), text.size(), &lowered, &n, count_word);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_lower_words);

void BM_charset_lookup(benchmark::State& state) {
  const char* names[] = {"utf-8", "iso-8859-1", "windows-1252", "us-ascii", "iso-8859-15", "koi8-r",
                         "gb2312", "x-unknown"};
  for (auto _ : state) {
    for (const char* name : names) benchmark::DoNotOptimize(charset_lookup(name, std::strlen(name)));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 8));
}
BENCHMARK(BM_charset_lookup);

std::string utf8_of(const code_points& text) {
  std::string out;
  for (uint32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Bytes per second through a decoder.
void decode_bench(benchmark::State& state, const char* charset, const std::string& data) {
  charset_codec codec = charset_lookup(charset, std::strlen(charset));
  code_points out;
  for (auto _ : state) {
    out.clear();
    decode_charset(codec, data.data(), data.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_decode_utf8(benchmark::State& state) { decode_bench(state, "utf-8", utf8_of(sample())); }
BENCHMARK(BM_decode_utf8);

void BM_decode_cp1252(benchmark::State& state) {
  std::string data;
  for (size_t i = 0; i < 16384; ++i) data.push_back(static_cast<char>(i * 37 + (i >> 3)));
  decode_bench(state, "windows-1252", data);
}
BENCHMARK(BM_decode_cp1252);

}  // namespace

BENCHMARK_MAIN();
