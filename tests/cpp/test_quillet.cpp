// The quillet cores without the interpreter: the text accumulator, spans
// that hold zero bytes or end without one, sinks that abort, and the limits
// that are awkward to reach from Python.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quillet/addresses.h"
#include "quillet/encoded_words.h"
#include "quillet/header_parser.h"
#include "tests/cpp/quillet_models.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// What a sink saw, plus how many calls it accepts before refusing.
struct collector {
  pairs seen;
  size_t accept = static_cast<size_t>(-1);
};

bool collect(collector* c, const char* a, size_t a_length, const char* b, size_t b_length) {
  if (c->seen.size() == c->accept) return false;
  c->seen.emplace_back(std::string(a, a_length), std::string(b, b_length));
  return true;
}

bool collect_field(void* context, const char* name, size_t name_length, const char* value,
                   size_t value_length) {
  return collect(static_cast<collector*>(context), name, name_length, value, value_length);
}

// Plain text shows its charset as "-", which no real charset is.
bool collect_piece(void* context, const char* text, size_t text_length, const char* charset,
                   size_t charset_length) {
  if (!charset) return collect(static_cast<collector*>(context), text, text_length, "-", 1);
  EXPECT_GT(charset_length, 0u);
  return collect(static_cast<collector*>(context), text, text_length, charset, charset_length);
}

bool collect_address(void* context, const char* name, size_t name_length, const char* address,
                     size_t address_length) {
  return collect(static_cast<collector*>(context), name, name_length, address, address_length);
}

// The input copied into a block of exactly its size, so that a read past
// the end is a heap overflow (caught by the sanitizer build).
struct exact_span {
  explicit exact_span(const std::string& s) : bytes(s.begin(), s.end()) {}
  const char* data() const { return bytes.empty() ? nullptr : bytes.data(); }
  size_t size() const { return bytes.size(); }
  std::vector<char> bytes;
};

parse_status run_header(const std::string& input, collector* c, bool lowercase = false) {
  exact_span span(input);
  header_sink sink{c, collect_field, nullptr};
  return parse_header_block(span.data(), span.size(), lowercase, &sink);
}

parse_status run_words(const std::string& input, collector* c) {
  exact_span span(input);
  word_sink sink{c, collect_piece};
  return decode_encoded_words(span.data(), span.size(), &sink);
}

parse_status run_addresses(const std::string& input, collector* c) {
  exact_span span(input);
  address_sink sink{c, collect_address};
  return parse_address_line(span.data(), span.size(), &sink);
}

pairs header_of(const std::string& input) {
  collector c;
  EXPECT_EQ(run_header(input, &c), parse_status::DONE) << input;
  return c.seen;
}

pairs words_of(const std::string& input) {
  collector c;
  EXPECT_EQ(run_words(input, &c), parse_status::DONE) << input;
  return c.seen;
}

pairs addresses_of(const std::string& input) {
  collector c;
  EXPECT_EQ(run_addresses(input, &c), parse_status::DONE) << input;
  return c.seen;
}

// The pairs of a line's value alone: the pairs of "To:" and the value.
pairs value_addresses_of(const std::string& value) {
  collector c;
  exact_span span(value);
  address_sink sink{&c, collect_address};
  EXPECT_EQ(parse_address_value(span.data(), span.size(), &sink), parse_status::DONE) << value;
  return c.seen;
}

std::string with_zero(const char* before, const char* after) {
  return std::string(before) + '\0' + after;
}

TEST(TextBuffer, GrowsThrough1024ThenDoublesAndZeroFills) {
  text_buffer t{};
  EXPECT_EQ(t.data, nullptr);
  EXPECT_STREQ(text_bytes(&t), "");
  ASSERT_TRUE(text_push(&t, 'a'));
  EXPECT_EQ(t.capacity, 1024u);
  std::string filler(1023, 'b');
  ASSERT_TRUE(text_append(&t, filler.data(), filler.size()));
  EXPECT_EQ(t.capacity, 1024u);
  ASSERT_TRUE(text_push(&t, 'c'));
  EXPECT_EQ(t.capacity, 2048u);
  EXPECT_EQ(t.length, 1025u);
  for (size_t i = t.length; i <= t.capacity; ++i) ASSERT_EQ(t.data[i], '\0') << i;
  EXPECT_EQ(t.data[0], 'a');
  EXPECT_EQ(t.data[1024], 'c');
  // One bulk append grows by as many doublings as it needs.
  std::string big(5000, 'd');
  ASSERT_TRUE(text_append(&t, big.data(), big.size()));
  EXPECT_EQ(t.capacity, 8192u);
  EXPECT_EQ(t.length, 6025u);
  text_free(&t);
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(t.capacity, 0u);
}

TEST(TextBuffer, LentFirstBlockHoldsTheFirst1024BytesThenMovesToTheHeap) {
  char block[TEXT_FIRST_CAPACITY + 1];
  std::memset(block, 'x', sizeof block);
  text_buffer t{};
  text_lend_first_block(&t, block);
  ASSERT_TRUE(text_push(&t, 'a'));
  EXPECT_EQ(t.data, block);
  EXPECT_EQ(t.capacity, 1024u);
  EXPECT_EQ(block[1], '\0');  // zero-filled like a heap block
  std::string filler(1023, 'b');
  ASSERT_TRUE(text_append(&t, filler.data(), filler.size()));
  EXPECT_EQ(t.data, block);
  ASSERT_TRUE(text_push(&t, 'c'));
  EXPECT_NE(t.data, block);
  EXPECT_EQ(t.capacity, 2048u);
  EXPECT_EQ(std::string(t.data, t.length), "a" + filler + "c");
  text_free(&t);  // frees the heap block only (the sanitizer build checks)

  // A first append larger than the block goes straight to the heap.
  text_buffer big{};
  text_lend_first_block(&big, block);
  std::string text(3000, 'd');
  ASSERT_TRUE(text_append(&big, text.data(), text.size()));
  EXPECT_NE(big.data, block);
  EXPECT_EQ(big.capacity, 4096u);
  text_free(&big);
}

TEST(TextBuffer, RefusesSizesThatCannotBeAllocated) {
  text_buffer t{};
  ASSERT_TRUE(text_append(&t, "abc", 3));
  EXPECT_FALSE(text_reserve(&t, SIZE_MAX));
  EXPECT_FALSE(text_reserve(&t, SIZE_MAX / 2));
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator aborts instead of returning null
  EXPECT_FALSE(text_reserve(&t, SIZE_MAX / 4));
#endif
  EXPECT_EQ(t.length, 3u);
  EXPECT_EQ(t.capacity, 1024u);
  EXPECT_EQ(std::string(t.data, t.length), "abc");
  text_free(&t);
}

// The tests of the header parser run once for each width of its break
// scan that this CPU runs, the narrower ones skipped where it runs them not.
class ScanWidth : public testing::TestWithParam<break_scan_width> {
 protected:
  void SetUp() override {
    saved_ = current_break_scan_width();
    if (set_break_scan_width(GetParam()) != GetParam()) GTEST_SKIP() << "this CPU has no such scan";
  }
  void TearDown() override { set_break_scan_width(saved_); }

 private:
  break_scan_width saved_ = break_scan_width::BYTES;
};

std::string width_name(const testing::TestParamInfo<break_scan_width>& info) {
  switch (info.param) {
    case break_scan_width::BYTES:
      return "Bytes";
    case break_scan_width::SSE2:
      return "SSE2";
    case break_scan_width::AVX2:
      return "AVX2";
  }
  return "Unknown";
}

#define EVERY_SCAN_WIDTH(suite)                                                                    \
  INSTANTIATE_TEST_SUITE_P(Widths, suite,                                                          \
                           testing::Values(break_scan_width::BYTES, break_scan_width::SSE2,        \
                                           break_scan_width::AVX2),                                \
                           width_name)

class HeaderCore : public ScanWidth {};
class AllCores : public ScanWidth {};
class HeaderModelComparison : public ScanWidth {};
EVERY_SCAN_WIDTH(HeaderCore);
EVERY_SCAN_WIDTH(AllCores);
EVERY_SCAN_WIDTH(HeaderModelComparison);

TEST(InputEnd, StopsAtTheFirstZeroByte) {
  const char text[] = {'a', 'b', '\0', 'c'};
  EXPECT_EQ(input_end(text, 4), text + 2);
  EXPECT_EQ(input_end(text, 2), text + 2);
  EXPECT_EQ(input_end(text, 0), text);
  EXPECT_EQ(input_end(nullptr, 0), nullptr);
}

TEST_P(HeaderCore, ZeroByteEndsTheInputLikeTheTerminator) {
  EXPECT_EQ(header_of(with_zero("A: 1\nB: 2", "\nC: 3\n\n")), (pairs{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(header_of(with_zero("A: 1\n", " folded\n\n")), (pairs{{"A", "1"}}));
  EXPECT_EQ(header_of(with_zero("A", ": 1\n\n")), pairs{});
  EXPECT_EQ(header_of(with_zero("", "A: 1\n\n")), pairs{});
}

TEST_P(HeaderCore, LongNamesAndValuesAreKeptWhole) {
  // One run of the input: reported as it stands.
  std::string value(100000, 'v');
  std::string name(3000, 'N');
  EXPECT_EQ(header_of(name + ": " + value + "\r\n\r\n"), (pairs{{name, value}}));

  // Folded, the value is joined in the accumulator, which grows through
  // 1024, 2048, ... on the way; so does the lowercased copy of the name.
  std::string folded = "A: ";
  std::string joined;
  for (int line = 0; line < 100; ++line) {
    std::string piece(997, static_cast<char>('a' + line % 26));
    folded += (line ? "\r\n\t" : "") + piece;
    joined += (line ? " " : "") + piece;
  }
  EXPECT_EQ(header_of(folded + "\r\n\r\n"), (pairs{{"A", joined}}));
  collector c;
  ASSERT_EQ(run_header(name + ":" + folded.substr(2), &c, true), parse_status::DONE);
  EXPECT_EQ(c.seen, (pairs{{std::string(3000, 'n'), joined}}));
}

TEST_P(HeaderCore, LowercasesOnlyAsciiLetters) {
  collector c;
  ASSERT_EQ(run_header("AbC-\xC9Z: V\n\n", &c, true), parse_status::DONE);
  // 0xC9 stops the name, so nothing is stored.
  EXPECT_EQ(c.seen, pairs{});
  c.seen.clear();
  ASSERT_EQ(run_header("AbC-[Z]: V\n\n", &c, true), parse_status::DONE);
  EXPECT_EQ(c.seen, (pairs{{"abc-[z]", "V"}}));
}

TEST_P(HeaderCore, EnvelopeLinesAreSkippedWhereverTheyStand) {
  EXPECT_EQ(header_of("From a@b Thu Jan  1 00:00:00 2026\nA: 1\n\n"), (pairs{{"A", "1"}}));
  EXPECT_EQ(header_of("From \r\nA: 1\r\n\r\n"), (pairs{{"A", "1"}}));
  EXPECT_EQ(header_of("From a\n\nA: 1\n\n"), pairs{});
  EXPECT_EQ(header_of("A: 1\nFrom a\nB: 2\n\n"), (pairs{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(header_of("A: 1\rFrom a\rB: 2\r\r"), (pairs{{"A", "1"}, {"B", "2"}}));
  // The five bytes must all be there: a zero byte ends the input first.
  EXPECT_EQ(header_of(with_zero("From", " a\nA: 1\n\n")), pairs{});
  EXPECT_EQ(header_of(with_zero("A: 1\nFrom", " a\nB: 2\n\n")), (pairs{{"A", "1"}}));
  EXPECT_EQ(header_of("From"), pairs{});
  EXPECT_EQ(header_of("From "), pairs{});
  EXPECT_EQ(header_of("A: 1\nFrom "), (pairs{{"A", "1"}}));
  EXPECT_EQ(header_of("A: 1\nFrom"), (pairs{{"A", "1"}}));
}

// Fields whose names have an odd length.
bool odd_names(void*, const char*, size_t name_length) { return name_length % 2 == 1; }

TEST_P(HeaderCore, RefusedFieldsAreWalkedOverAndNotReported) {
  // Each block's fields that `wants` accepts are what the whole pass
  // reports of them: folds, continuations of a skipped line (which belong
  // to the next field), envelope lines and a field cut off by the end.
  const char* blocks[] = {
      "Ab: 1\nAbc: 2\n\n",
      "Ab: 1\n  folded\n\tagain\nAbc: 2\n  fold\n\n",
      ": skipped\n continued\nAb: 1\nAbc: 2\n\n",
      ": skipped\n continued\nAbc: 2\nAb: 1\n\n",
      "From a\n more\nAbc: 2\n\n",
      "Ab : 1\r\nAbc\t: 2\r\n\r\n",
      "Abc: 2\nAb: 1\n folded",
      "Ab: 1\nAbc: 2",
      "Ab:\nAbc:\n\n",
      "Abcd: 1\rAbc: 2\r\r",
      " :x\r\nB: y\r\n\r\n",
      " :x\r\nBc: y\r\nB: z\r\n\r\n",
  };
  for (const char* block : blocks) {
    pairs all = header_of(block);
    pairs wanted;
    for (const auto& field : all) {
      if (field.first.size() % 2 == 1) wanted.push_back(field);
    }
    for (bool lowercase : {false, true}) {
      collector c;
      exact_span span(block);
      header_sink sink{&c, collect_field, odd_names};
      ASSERT_EQ(parse_header_block(span.data(), span.size(), lowercase, &sink), parse_status::DONE) << block;
      pairs expected = wanted;
      for (auto& field : expected) {
        if (lowercase) lower_in_place(&field.first[0], field.first.size());
      }
      EXPECT_EQ(c.seen, expected) << block;
    }
  }
}

TEST_P(HeaderCore, RefusingSinkAbortsThePass) {
  for (size_t accept = 0; accept < 3; ++accept) {
    collector c;
    c.accept = accept;
    EXPECT_EQ(run_header("A: 1\nB: 2\nC: 3\n\n", &c), parse_status::ABORTED) << accept;
    EXPECT_EQ(c.seen.size(), accept);
  }
  // The field kept at the end of the input goes through the sink as well.
  collector c;
  c.accept = 1;
  EXPECT_EQ(run_header("A: 1\nB: 2", &c), parse_status::ABORTED);
}

TEST(WordsCore, ZeroByteEndsTheInput) {
  EXPECT_EQ(words_of(with_zero("ab", "cd")), (pairs{{"ab", "-"}}));
  EXPECT_EQ(words_of(with_zero("=?a?q?x", "?=")), (pairs{{"x", "a"}}));
  EXPECT_EQ(words_of(with_zero("=?a?q", "?x?=")), (pairs{{"=?a?q", "-"}}));
  EXPECT_EQ(words_of(with_zero("=", "?a?q?x?=")), (pairs{{"=", "-"}}));
  EXPECT_EQ(words_of(with_zero("=?a?q?x?", "=")), (pairs{{"x?", "a"}}));
}

TEST(WordsCore, DecodersWorkInPlace) {
  struct row {
    const char* in;
    const char* q;
    const char* b;
  };
  const row rows[] = {
      {"", "", ""},
      {"=41=4", "A=4", "\xe3^"},
      {"a_b", "a b", "i"},
      {"SGVsbG8=", "SGVsbG8=", "Hello"},
      {"=3d=3D", "==", "\xdd\xdd\xc3"},
  };
  for (const row& r : rows) {
    std::string q(r.in);
    q.resize(q_decode(&q[0], q.size()));
    EXPECT_EQ(q, r.q) << r.in;
    std::string b(r.in);
    b.resize(b_decode(&b[0], b.size()));
    EXPECT_EQ(b, r.b) << r.in;
  }
}

TEST(WordsCore, RefusingSinkAbortsThePass) {
  for (size_t accept = 0; accept < 4; ++accept) {
    collector c;
    c.accept = accept;
    EXPECT_EQ(run_words("x =?a?q?y?= z =?b", &c), parse_status::ABORTED) << accept;
    EXPECT_EQ(c.seen.size(), accept);
  }
}

TEST(AddressCore, TokensKeepTheirFirst8191Bytes) {
  std::string name(ADDRESS_TOKEN_LIMIT, 'n');
  std::string address(ADDRESS_TOKEN_LIMIT, 'a');
  EXPECT_EQ(addresses_of("To: " + name + "XYZ <" + address + "XYZ>, b@c"),
            (pairs{{name, address}, {"", "b@c"}}));
  // The cut falls on a quoted blank: the kept blanks stay protected.
  std::string blanks(ADDRESS_TOKEN_LIMIT - 1, ' ');
  EXPECT_EQ(addresses_of("To: \"x" + blanks + "  \" <a>"), (pairs{{"x" + blanks, "a"}}));
  // After the cut a new address starts from an empty token again.
  EXPECT_EQ(addresses_of("To: " + address + "bbbb, \"q q\" c <d>"),
            (pairs{{"", address}, {"q qc", "d"}}));
}

TEST(AddressCore, QuotedBlankMarksDoNotLeakIntoLaterBytes) {
  // The second token reuses the positions where the first one held quoted
  // blanks; its own blanks must be dropped as usual.
  EXPECT_EQ(addresses_of("To: \"  \" <a>, <b  c>"), (pairs{{"  ", "a"}, {"", "bc"}}));
  EXPECT_EQ(addresses_of("To: \"a  b\" <c>, d  e"), (pairs{{"a  b", "c"}, {"", "de"}}));
}

TEST(AddressCore, ZeroByteEndsTheInput) {
  EXPECT_EQ(addresses_of(with_zero("To: a@b", ", c@d")), (pairs{{"", "a@b"}}));
  EXPECT_EQ(addresses_of(with_zero("To: <a@b>", "x")), (pairs{{"", "a@b"}}));
  EXPECT_EQ(addresses_of(with_zero("To: a\\", "b")), pairs{});
  EXPECT_EQ(addresses_of(with_zero("To", ": a@b")), pairs{});
}

TEST(AddressCore, RefusingSinkAbortsThePass) {
  for (size_t accept = 0; accept < 3; ++accept) {
    collector c;
    c.accept = accept;
    EXPECT_EQ(run_addresses("To: a, <b>, c\n", &c), parse_status::ABORTED) << accept;
    EXPECT_EQ(c.seen.size(), accept);
    collector v;
    v.accept = accept;
    address_sink sink{&v, collect_address};
    const std::string value = " a, <b>, c\n";
    EXPECT_EQ(parse_address_value(value.data(), value.size(), &sink), parse_status::ABORTED) << accept;
    EXPECT_EQ(v.seen.size(), accept);
  }
}

// Every prefix of inputs that end in awkward places (after a backslash, a
// ">", a break, inside each kind of bracket) through all three cores, in
// blocks of exactly the prefix's size.
TEST_P(AllCores, EveryPrefixStaysInsideItsSpan) {
  const std::string inputs[] = {
      "To: \"A \\\"B\\\"\" <a@b>, (c (d) \\) e) f@g,\n h <i<j>\n\r\nK: l\r\n\r\n",
      "Subject: =?UTF-8?Q?a_b=3D?= =?x?B?SGVsbG8=?=\r\n\tmore\n\rX:y\r\r",
      ":bad\r\n cont\r\nA B: x\r\n \\\n=?a?q?=4",
      "A: \xe9\x80\xff\x7f\x01<>\"()\\",
      "From a@b Thu Jan  1\r\nTo: G: <\"a b\"@c>x(y), \"q\"; d;\n",
  };
  for (const std::string& input : inputs) {
    for (size_t n = 0; n <= input.size(); ++n) {
      std::string prefix = input.substr(0, n);
      collector c;
      EXPECT_EQ(run_header(prefix, &c), parse_status::DONE) << prefix;
      EXPECT_EQ(run_header(prefix, &c, true), parse_status::DONE) << prefix;
      EXPECT_EQ(run_words(prefix, &c), parse_status::DONE) << prefix;
      EXPECT_EQ(run_addresses(prefix, &c), parse_status::DONE) << prefix;
      address_sink sink{&c, collect_address};
      exact_span span(prefix);
      EXPECT_EQ(parse_address_value(span.data(), span.size(), &sink), parse_status::DONE) << prefix;
    }
  }
}

// ---------------------------------------------------------------------------
// Literal models of the state tables: one byte per step, std::string
// accumulators, none of the cores' bulk scans, slices or merged rows.  Random
// inputs over the bytes that matter must give the same results.  The models
// are in quillet_models.h, which the fuzz targets check every input against
// as well.

using models::model_header;
using models::model_addresses;
using models::model_words;

std::string random_text(std::mt19937* random, const std::string& alphabet, size_t max_length) {
  std::string out(std::uniform_int_distribution<size_t>(0, max_length)(*random), ' ');
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (char& c : out) c = alphabet[pick(*random)];
  return out;
}

TEST_P(HeaderModelComparison, HeaderCoreMatchesTheLiteralTable) {
  std::mt19937 random(20240501);
  const char bytes[] = "Ab:: \t\r\n\r\n\0\xe9x-";
  const std::string alphabet(bytes, sizeof bytes - 1);
  // Lines that open near the envelope line "From ", which random bytes
  // never spell, at the start and after later breaks.
  const std::string openings[] = {"", "", "From ", "From", "From:", "From\t", "Fro", "from "};
  std::uniform_int_distribution<size_t> opening(0, sizeof openings / sizeof openings[0] - 1);
  std::uniform_int_distribution<int> pieces(1, 3);
  for (int round = 0; round < 30000; ++round) {
    std::string input = openings[opening(random)] + random_text(&random, alphabet, 40);
    for (int more = pieces(random) - 1; more > 0; --more) {
      input += "\n" + openings[opening(random)] + random_text(&random, alphabet, 20);
    }
    for (bool lowercase : {false, true}) {
      collector c;
      ASSERT_EQ(run_header(input, &c, lowercase), parse_status::DONE);
      ASSERT_EQ(c.seen, model_header(input, lowercase)) << testing::PrintToString(input);
    }
  }
}

// Blocks of many lines, long and short, with folds, blank-only
// continuations and every kind of break: the fields a `wants` accepts are
// those of the full pass, whether the refused ones between them are walked
// over or not, and whatever the lines' lengths around the value scan's
// blocks of sixty-four bytes.
TEST_P(HeaderModelComparison, RefusedFieldsMatchTheLiteralTable) {
  std::mt19937 random(20240504);
  const char bytes[] = "Ab: \t\r\n\0x";
  const std::string noise(bytes, sizeof bytes - 1);
  const std::string names[] = {"A", "Ab", "Abc", "Receiv", "Subject", "", " ", "From "};
  const std::string breaks[] = {"\n", "\n", "\r\n", "\r", "\n\r", std::string(1, '\0')};
  const std::string folds[] = {"", "", " ", "\t", "  \t"};
  std::uniform_int_distribution<size_t> name(0, sizeof names / sizeof names[0] - 1);
  std::uniform_int_distribution<size_t> brk(0, sizeof breaks / sizeof breaks[0] - 1);
  std::uniform_int_distribution<size_t> fold(0, sizeof folds / sizeof folds[0] - 1);
  std::uniform_int_distribution<int> lines(1, 12);
  std::uniform_int_distribution<size_t> length(0, 140);
  std::uniform_int_distribution<int> odds(0, 19);
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    for (int line = lines(random); line > 0; --line) {
      const std::string f = folds[fold(random)];
      input += f.empty() ? names[name(random)] + ":" : f;
      input += std::string(length(random), 'v');
      if (odds(random) == 0) input += random_text(&random, noise, 6);
      input += breaks[odds(random) < 18 ? 0 : brk(random)];
    }
    if (odds(random) < 10) input += "\n";
    pairs expected;
    for (const auto& field : header_of(input)) {
      if (field.first.size() % 2 == 1) expected.push_back(field);
    }
    collector c;
    exact_span span(input);
    header_sink sink{&c, collect_field, odd_names};
    ASSERT_EQ(parse_header_block(span.data(), span.size(), false, &sink), parse_status::DONE);
    ASSERT_EQ(c.seen, expected) << testing::PrintToString(input);
    ASSERT_EQ(header_of(input), model_header(input, false)) << testing::PrintToString(input);
  }
}

TEST(ModelComparison, EncodedWordsCoreMatchesTheLiteralTable) {
  std::mt19937 random(20240502);
  const char bytes[] = "==??qQbBUaSG41_ \t\0\xff";
  const std::string alphabet(bytes, sizeof bytes - 1);
  for (int round = 0; round < 30000; ++round) {
    std::string input = random_text(&random, alphabet, 40);
    ASSERT_EQ(words_of(input), model_words(input)) << testing::PrintToString(input);
  }
}

TEST(ModelComparison, AddressCoreMatchesTheLiteralTable) {
  std::mt19937 random(20240503);
  const char bytes[] = "::;\"\"(),<>\\\n\n\t  \va@\xe9=?\0";
  const std::string alphabet(bytes, sizeof bytes - 1);
  for (int round = 0; round < 30000; ++round) {
    std::string input = random_text(&random, alphabet, 40);
    ASSERT_EQ(addresses_of(input), model_addresses(input)) << testing::PrintToString(input);
    ASSERT_EQ(value_addresses_of(input), model_addresses("To:" + input)) << testing::PrintToString(input);
  }
  // Long tokens, for the cut and for marks left behind by earlier tokens.
  const std::string fill = "aaaaaaaa   \t\"";
  const std::string separators = ",<>(),;:";
  std::uniform_int_distribution<size_t> separator(0, separators.size() - 1);
  for (int round = 0; round < 200; ++round) {
    std::string input = "To:";
    for (int part = 0; part < 4; ++part) {
      input += random_text(&random, fill, 10000) + separators[separator(random)];
    }
    ASSERT_EQ(addresses_of(input), model_addresses(input)) << round;
    ASSERT_EQ(value_addresses_of(input.substr(3)), model_addresses(input)) << round;
  }
}

// ---------------------------------------------------------------------------
// The edges of the bulk scans: runs of every length around two of the
// scans' blocks (thirty-two bytes for addresses, sixteen for the names and
// values of header fields), in inputs shorter and longer than one block
// (the last bytes are read through the block that ends the input), each
// ended by every byte that ends a run (an escape and a zero byte included);
// "=" and "=?" at every offset and at the end; encoded words around the
// decoder's 512 bytes of scratch room; base64 groups broken at each of their
// four places.

TEST(ModelComparison, AddressRunEdgesMatchTheLiteralTable) {
  // Runs right after the colon, a bare address's separator or a '>' start
  // from the rows that chain addresses; the others from the table.
  const std::string openings[] = {"To: ",    "To: \"",       "To: <",    "To: (",
                                  "To: x <", "To: \"a b\" c", "To:",      "To:\"",
                                  "To: a,",  "To: a ;\n ",    "To: <a>,", "To: \"q\"<a>\"b\""};
  const std::string stops[] = {"\\,", "\\\\", "\\", "\"", "(", ")", "<", ">", ",", ";", ":",
                               "\n", "\n ", " ", "\t", "\r", "=?", "?= ", " =?", "\xe9",
                               std::string(1, '\0'), std::string("\"\0", 2)};
  for (const std::string& opening : openings) {
    for (size_t run = 0; run <= 66; ++run) {
      for (const std::string& stop : stops) {
        for (const char* rest : {"", "b@c", "b@c>, d", " (e) f\"g\" <h>"}) {
          std::string input = opening + std::string(run, 'a') + stop + rest;
          ASSERT_EQ(addresses_of(input), model_addresses(input)) << testing::PrintToString(input);
          ASSERT_EQ(value_addresses_of(input.substr(3)), model_addresses(input)) << testing::PrintToString(input);
        }
      }
    }
  }
}

TEST_P(HeaderModelComparison, HeaderRunEdgesMatchTheLiteralTable) {
  // A name's run, then a value's, each of every length around the blocks
  // of their scans and ended by every byte that ends one.
  const std::string name_stops[] = {":", " :", "\t:", "::", " ", "a b:", "\r", "\n", "\x7f:",
                                    "\xe9:", std::string(1, '\0'), std::string(":\0", 2)};
  const std::string value_stops[] = {"", "\n", "\r", "\r\n", "\n\r", "\n\n", "\r\n\r\n",
                                     "\n ", "\n\t x", "\r\n  \r\n", "\n\0", "\n \0",
                                     std::string(1, '\0'), std::string("\r\0", 2)};
  // Values are scanned four blocks a test, then one: runs around each.
  for (size_t run = 0; run <= 132; ++run) {
    for (const std::string& stop : name_stops) {
      if (run > 34) break;
      for (const char* rest : {"", " v", " v\nB: w\n\n", "\n"}) {
        std::string input = std::string(run, 'N') + stop + rest;
        for (bool lowercase : {false, true}) {
          collector c;
          ASSERT_EQ(run_header(input, &c, lowercase), parse_status::DONE);
          ASSERT_EQ(c.seen, model_header(input, lowercase)) << testing::PrintToString(input);
        }
      }
    }
    for (const std::string& stop : value_stops) {
      for (const char* opening : {"A:", "A: ", "A:\t ", "From x\nA: "}) {
        for (const char* rest : {"", "B: w", "\tfold", "From y\nC: z\n\n"}) {
          std::string input = opening + std::string(run, 'v') + stop + rest;
          collector c;
          ASSERT_EQ(run_header(input, &c), parse_status::DONE);
          ASSERT_EQ(c.seen, model_header(input, false)) << testing::PrintToString(input);
        }
      }
    }
  }
}

TEST_P(HeaderModelComparison, EveryByteAtEveryOffsetOfTheBreakScan) {
  // Each byte value in a value at every offset of the scan's block and of
  // its halves, near the break or far from it: only a break or a zero byte
  // ends the line, not the bytes that share their low bits or their half.
  for (int byte = 0; byte < 256; ++byte) {
    for (size_t at = 0; at < 72; ++at) {
      for (size_t after : {0, 1, 40}) {
        for (const char* rest : {"", "\n", "x\r\nB: w\n\n", "\n\tfold\nC: z"}) {
          std::string input = "A:" + std::string(at, 'v') + static_cast<char>(byte) +
                              std::string(after, 'v') + rest;
          collector c;
          ASSERT_EQ(run_header(input, &c), parse_status::DONE);
          ASSERT_EQ(c.seen, model_header(input, false)) << testing::PrintToString(input);
        }
      }
    }
  }
}

TEST(ModelComparison, EncodedWordEdgesMatchTheLiteralTable) {
  const std::string tails[] = {"=", "?", "=?", "==?", "=?a", "=?a?", "=?a?q", "=?a?q?", "=?a?q?x",
                               "=?a?q?x?", "=?a?q?x?=", "=?a?q?=4", "=?a?q?=41", "=?A?B?QUJD",
                               "=?a?b?QUJDRA=?=", "=?a?q?x?= ", "=?a?q?x?=  y",
                               std::string(1, '\0'), std::string("=\0?", 3), std::string("=?a?q?x\0?=", 11)};
  for (size_t run = 0; run <= 34; ++run) {
    for (const std::string& tail : tails) {
      for (const char* after : {"", "z", "=", "=?b?q?y?="}) {
        std::string input = std::string(run, 'x') + tail + after;
        ASSERT_EQ(words_of(input), model_words(input)) << testing::PrintToString(input);
      }
    }
  }
  // Words whose lowered charset and decoded text just fit the scratch
  // room, and just do not.
  for (size_t text = 500; text <= 515; ++text) {
    for (const char* opening : {"=?UTF-8?Q?", "=?utf-8?b?", "=?ABCDEFGHIJ?B?", "=?a?x?"}) {
      std::string input = opening + std::string(text, 'Q') + "?= z";
      ASSERT_EQ(words_of(input), model_words(input)) << text << opening;
    }
  }
  // A group of four symbols broken by padding, a blank or a stray byte at
  // each of its places, after each number of whole groups.
  for (size_t groups = 0; groups <= 3; ++groups) {
    for (size_t at = 0; at <= 4; ++at) {
      for (char stray : {'=', ' ', '\xff', '.'}) {
        std::string symbols = std::string(groups * 4, 'Q') + "SGVsbG8gd29y";
        symbols.insert(groups * 4 + at, 1, stray);
        std::string input = "=?a?b?" + symbols + "?=";
        ASSERT_EQ(words_of(input), model_words(input)) << testing::PrintToString(input);
      }
    }
  }
}

}  // namespace
