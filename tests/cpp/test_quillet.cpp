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
  header_sink sink{c, collect_field};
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

TEST(InputEnd, StopsAtTheFirstZeroByte) {
  const char text[] = {'a', 'b', '\0', 'c'};
  EXPECT_EQ(input_end(text, 4), text + 2);
  EXPECT_EQ(input_end(text, 2), text + 2);
  EXPECT_EQ(input_end(text, 0), text);
  EXPECT_EQ(input_end(nullptr, 0), nullptr);
}

TEST(HeaderCore, ZeroByteEndsTheInputLikeTheTerminator) {
  EXPECT_EQ(header_of(with_zero("A: 1\nB: 2", "\nC: 3\n\n")), (pairs{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(header_of(with_zero("A: 1\n", " folded\n\n")), (pairs{{"A", "1"}}));
  EXPECT_EQ(header_of(with_zero("A", ": 1\n\n")), pairs{});
  EXPECT_EQ(header_of(with_zero("", "A: 1\n\n")), pairs{});
}

TEST(HeaderCore, LongNamesAndValuesAreKeptWhole) {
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

TEST(HeaderCore, LowercasesOnlyAsciiLetters) {
  collector c;
  ASSERT_EQ(run_header("AbC-\xC9Z: V\n\n", &c, true), parse_status::DONE);
  // 0xC9 stops the name, so nothing is stored.
  EXPECT_EQ(c.seen, pairs{});
  c.seen.clear();
  ASSERT_EQ(run_header("AbC-[Z]: V\n\n", &c, true), parse_status::DONE);
  EXPECT_EQ(c.seen, (pairs{{"abc-[z]", "V"}}));
}

TEST(HeaderCore, EnvelopeLinesAreSkippedWhereverTheyStand) {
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

TEST(HeaderCore, RefusingSinkAbortsThePass) {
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
  }
}

// Every prefix of inputs that end in awkward places (after a backslash, a
// ">", a break, inside each kind of bracket) through all three cores, in
// blocks of exactly the prefix's size.
TEST(AllCores, EveryPrefixStaysInsideItsSpan) {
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
    }
  }
}

// ---------------------------------------------------------------------------
// Literal models of the two state tables: one byte per step, std::string
// accumulators, none of the cores' bulk scans, slices or merged rows.  Random
// inputs over the bytes that matter must give the same results.

size_t text_end(const std::string& s) {
  size_t zero = s.find('\0');
  return zero == std::string::npos ? s.size() : zero;
}

bool model_blank(char c) { return c == ' ' || c == '\t'; }
bool model_break(char c) { return c == '\r' || c == '\n'; }

pairs model_header(const std::string& in, bool lowercase) {
  enum { LINE_START, SKIP_LINE, LINE_END, NEXT_LINE, NAME, VALUE_LEAD, FOLD_LEAD, VALUE } state =
      LINE_START;
  std::string name, value;
  size_t line_chars = 0;
  pairs out;
  auto store = [&] {
    std::string key = name;
    if (lowercase) lower_in_place(&key[0], key.size());
    out.emplace_back(key, value);
    name.clear();
    value.clear();
  };
  auto consume = [&](size_t* i) {
    ++*i;
    ++line_chars;
  };
  const size_t end = text_end(in);
  // What a line that starts at i is: an mbox envelope line, skipped; the
  // empty line; or a field.
  auto line_state = [&](size_t i) {
    if (end - i >= 5 && in.compare(i, 5, "From ") == 0) return SKIP_LINE;
    return model_break(in[i]) ? LINE_END : NAME;
  };
  size_t i = 0;
  while (i < end) {
    const char c = in[i];
    switch (state) {
      case LINE_START:
        state = line_state(i);
        break;
      case SKIP_LINE:
        if (model_break(c)) {
          state = LINE_END;
        } else {
          consume(&i);
        }
        break;
      case LINE_END:
        state = NEXT_LINE;
        if (line_chars == 0) return out;
        ++i;
        line_chars = 0;
        if (i < end && in[i] == (c == '\r' ? '\n' : '\r')) ++i;
        break;
      case NEXT_LINE:
        if (model_blank(c)) {
          state = FOLD_LEAD;
          break;
        }
        if (!name.empty()) store();
        state = line_state(i);
        break;
      case NAME:
        if (c == ':') {
          if (name.empty()) {
            state = SKIP_LINE;
            break;
          }
          while (!name.empty() && model_blank(name.back())) name.pop_back();
          state = VALUE_LEAD;
          consume(&i);
        } else if (c >= 0x21 && c <= 0x7E) {
          if (!name.empty() && model_blank(name.back())) return out;
          name += c;
          consume(&i);
        } else if (model_blank(c)) {
          name += c;
          consume(&i);
        } else {
          return out;
        }
        break;
      case VALUE_LEAD:
        if (model_blank(c)) {
          consume(&i);
        } else {
          state = VALUE;
        }
        break;
      case FOLD_LEAD:
        if (model_blank(c)) {
          consume(&i);
        } else {
          value += ' ';
          state = VALUE;
        }
        break;
      case VALUE:
        if (model_break(c)) {
          state = LINE_END;
        } else {
          value += c;
          consume(&i);
        }
        break;
    }
  }
  if (state != NAME && !name.empty()) store();  // the input ended after a colon
  return out;
}

int model_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int model_base64(char c) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t at = alphabet.find(c);
  return c != '\0' && at != std::string::npos ? static_cast<int>(at) : -1;
}

std::string model_q(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '=' && i + 2 < in.size()) {
      if (model_hex(in[i + 1]) >= 0 && model_hex(in[i + 2]) >= 0) {
        out += static_cast<char>(model_hex(in[i + 1]) * 16 + model_hex(in[i + 2]));
        i += 2;
      } else {
        out += '=';
      }
    } else {
      out += in[i] == '_' ? ' ' : in[i];
    }
  }
  return out;
}

std::string model_b(const std::string& in) {
  std::vector<int> symbols;
  for (char c : in) {
    if (model_base64(c) >= 0) symbols.push_back(model_base64(c));
  }
  std::string out;
  for (size_t i = 1; i < symbols.size(); ++i) {
    int previous = symbols[i - 1];
    int s = symbols[i];
    switch (i % 4) {
      case 1:
        out += static_cast<char>((previous << 2 | s >> 4) & 0xFF);
        break;
      case 2:
        out += static_cast<char>((previous << 4 | s >> 2) & 0xFF);
        break;
      case 3:
        out += static_cast<char>((previous << 6 | s) & 0xFF);
        break;
    }
  }
  return out;
}

pairs model_words(const std::string& in) {
  enum { TEXT, CHARSET, ENCODING, ENCODED } state = TEXT;
  std::string text, charset, encoding;
  size_t word_start = 0;
  pairs out;
  auto flush = [&] {
    if (text.empty()) return;
    std::string decoded = text;
    if (encoding.size() == 1 && ascii_lower(encoding[0]) == 'q') decoded = model_q(text);
    if (encoding.size() == 1 && ascii_lower(encoding[0]) == 'b') decoded = model_b(text);
    std::string lowered = charset;
    lower_in_place(&lowered[0], lowered.size());
    out.emplace_back(decoded, charset.empty() ? "-" : lowered);
  };
  auto empty_all = [&] {
    text.clear();
    charset.clear();
    encoding.clear();
  };
  const size_t end = text_end(in);
  size_t i = 0;
  while (i < end) {
    const char c = in[i];
    const char next = i + 1 < end ? in[i + 1] : '\0';
    if (state == TEXT && c == '=' && next == '?') {
      flush();
      empty_all();
      word_start = i;
      i += 2;
      state = CHARSET;
    } else if (state == ENCODED && c == '?' && next == '=') {
      flush();
      empty_all();
      i += 2;
      if (i < end && is_space(static_cast<unsigned char>(in[i]))) ++i;
      state = TEXT;
    } else if (state == CHARSET && c == '?') {
      state = ENCODING;
      ++i;
    } else if (state == ENCODING && c == '?') {
      state = ENCODED;
      ++i;
    } else {
      (state == CHARSET ? charset : state == ENCODING ? encoding : text) += c;
      ++i;
    }
  }
  if (state == TEXT || (state == ENCODED && !text.empty())) {
    flush();
  } else {
    out.emplace_back(in.substr(word_start, end - word_start), "-");  // an unfinished word
  }
  return out;
}

// Quoted whitespace is marked in a parallel vector, fresh for every token.
struct model_token {
  std::string bytes;
  std::vector<bool> quoted;

  void add(char c, bool mark) {
    if (bytes.size() == ADDRESS_TOKEN_LIMIT) return;
    bytes += c;
    quoted.push_back(mark);
  }
  bool plain_space(size_t i) const {
    return is_space(static_cast<unsigned char>(bytes[i])) && !quoted[i];
  }
  void clear() {
    bytes.clear();
    quoted.clear();
  }
};

std::string model_clean_name(const model_token& t) {
  size_t b = 0;
  size_t e = t.bytes.size();
  while (b < e && t.plain_space(b)) ++b;
  bool opened = b < e && t.bytes[b] == '"';
  if (opened) ++b;
  if (b < e) {
    size_t last = e - 1;
    while (last > b && t.plain_space(last)) --last;
    e = opened && t.bytes[last] == '"' ? last : last + 1;
  }
  return t.bytes.substr(b, e - b);
}

std::string model_clean_address(const model_token& t) {
  const std::string& s = t.bytes;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    bool after_word = i >= 2 && s[i - 2] == '?' && s[i - 1] == '=';
    bool before_word = i + 2 < s.size() && s[i + 1] == '=' && s[i + 2] == '?';
    if (!t.plain_space(i) || after_word || before_word) out += s[i];
  }
  return out;
}

pairs model_addresses(const std::string& in) {
  enum { BEFORE_COLON, BETWEEN, PHRASE, QUOTED, COMMENT, ANGLE, DONE } state = BEFORE_COLON;
  auto resume = BETWEEN;
  int depth = 0;
  model_token token, name;
  pairs out;
  const size_t end = text_end(in);
  auto at = [&](size_t i) { return i < end ? in[i] : '\0'; };
  auto emit = [&] {
    out.emplace_back(name.bytes.empty() ? "" : model_clean_name(name), model_clean_address(token));
    name.clear();
    token.clear();
  };
  auto open_angle = [&] {
    if (!token.bytes.empty()) name = token;
    token.clear();
    state = ANGLE;
  };
  for (size_t p = 0;;) {
    const char c = at(p);
    if (c == '\n' && at(p + 1) != ' ' && at(p + 1) != '\t') {
      state = DONE;
      if (token.bytes.empty()) return out;
      while (!token.bytes.empty() && token.plain_space(token.bytes.size() - 1)) {
        token.bytes.pop_back();
        token.quoted.pop_back();
      }
      emit();
    } else if (c == '\\') {
      if (p + 1 >= end) return out;
      if (state != COMMENT) token.add(at(p + 1), false);
      ++p;
    } else {
      switch (state) {
        case BEFORE_COLON:
          if (c == ':') state = BETWEEN;
          break;
        case BETWEEN:
          if (c == '"') {
            resume = BETWEEN;
            state = QUOTED;
          } else if (c == '(') {
            depth = 1;
            resume = BETWEEN;
            state = COMMENT;
          } else if (c == '<') {
            open_angle();
          } else if (c == ':') {
            token.clear();  // a group's display name
          } else if (c == ',' || c == ';') {
            if (!token.bytes.empty()) emit();
          } else if (!is_space(static_cast<unsigned char>(c))) {
            state = PHRASE;
            continue;  // the same byte again
          }
          break;
        case PHRASE:
          if (c == '\0' || c == ',' || c == ';') {
            if (!token.bytes.empty()) {
              emit();
              state = BETWEEN;
            }
          } else if (c == ':') {
            token.clear();  // a group's display name
            state = BETWEEN;
          } else if (c == '(') {
            depth = 1;
            resume = PHRASE;
            state = COMMENT;
          } else if (c == '<') {
            open_angle();
          } else {
            token.add(c, false);
            if (c == '"') {
              resume = PHRASE;
              state = QUOTED;
            }
          }
          break;
        case QUOTED:
          if (c == '"') {
            if (resume != BETWEEN) token.add(c, false);
            state = resume;
          } else {
            token.add(c, is_space(static_cast<unsigned char>(c)));
          }
          break;
        case COMMENT:
          if (c == '(') ++depth;
          if (c == ')' && --depth == 0) state = resume;
          break;
        case ANGLE:
          if (c == '>') {
            state = BETWEEN;
            emit();
          } else if (c == '(') {
            depth = 1;
            resume = ANGLE;
            state = COMMENT;
          } else if (c == '<') {
            token.clear();
          } else {
            token.add(c, false);
            if (c == '"') {
              resume = ANGLE;
              state = QUOTED;
            }
          }
          break;
        case DONE:
          break;
      }
    }
    if (at(p) == '\0') return out;
    ++p;
    if (state == DONE) return out;
  }
}

std::string random_text(std::mt19937* random, const std::string& alphabet, size_t max_length) {
  std::string out(std::uniform_int_distribution<size_t>(0, max_length)(*random), ' ');
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (char& c : out) c = alphabet[pick(*random)];
  return out;
}

TEST(ModelComparison, HeaderCoreMatchesTheLiteralTable) {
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
  }
}

}  // namespace
