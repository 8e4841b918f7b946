// The indexing core without the interpreter: the block reader at every
// block size, the tokens of a header block, the merge, and whole runs at
// several job counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "indexer/index_run.h"
#include "indexer/mailbox_reader.h"
#include "indexer/message_tokens.h"
#include "indexer/postings.h"
#include "pravik/trie.h"

namespace {

// The charsets here all have native decoders; a call is a failure of the test.
bool no_decode(void*, const char*, size_t, const char*, size_t, code_points*) {
  ADD_FAILURE() << "host decode called";
  return false;
}
const text_host no_host = {nullptr, no_decode};

struct temp_file {
  std::string path;
  int fd;
  explicit temp_file(const std::string& data) {
    char name[] = "/tmp/test_indexer_XXXXXX";
    fd = mkstemp(name);
    path = name;
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  ~temp_file() {
    close(fd);
    unlink(path.c_str());
  }
};

// Where the envelope lines start, line by line.
std::vector<uint64_t> envelopes_by_lines(const std::string& data) {
  std::vector<uint64_t> starts;
  if (data.compare(0, 5, "From ") != 0) return starts;
  for (size_t at = 0; at < data.size();) {
    if (data.compare(at, 5, "From ") == 0) starts.push_back(at);
    size_t lf = data.find('\n', at);
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return starts;
}

const char* const MAILBOXES[] = {
    "",
    "From a\n",
    "From a",
    "From a\nSubject: one\n\nFrom b\nSubject: two\n",
    "From a\n\nFrom\nFrom \nFrom b\n>From c\n\n\nFrom d\r\nSubject: crlf\r\n\r\n",
    "From a\nSubject: x\nFrom b\nSubject: y\n\nbody\nbody From x\nFrom c\n",
    "From a\rSubject: cr\r\rFrom b\r",
    // A header cut short by a last envelope line without a line feed.
    "From a\nSubject: x\nFrom \x01 ",
    "Subject: saved\nFrom x\nTo: t@u\n\nFrom y\n",
    "From a\nSubject: a long body follows\n\n"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
    "From b\nSubject: after it\n\n",
};

struct run_result {
  index_outcome out;
  std::string image;
};

bool always(void*, index_control*) { return true; }

void run_mbox(const temp_file& f, size_t size, int jobs, size_t block, bool rows, run_result* r) {
  index_request rq{};
  rq.fd = f.fd;
  rq.start = 0;
  rq.end = size;
  rq.files = nullptr;
  rq.first_number = 1;
  rq.jobs = jobs;
  rq.rows = rows;
  rq.pack = true;
  rq.block = block;
  rq.host = no_host;
  index_control control;
  run_index(rq, &control, always, nullptr, &r->out);
  ASSERT_EQ(r->out.status, run_status::DONE);
  // The progress counters end at the run's totals, whatever the parts.
  EXPECT_EQ(control.messages.load(), r->out.messages);
  EXPECT_EQ(control.bytes.load(), r->out.bytes_read);
  r->image.assign(reinterpret_cast<const char*>(r->out.image), static_cast<size_t>(r->out.image_length));
  trie_free(r->out.store);
  r->out.store = nullptr;
}

// The reader's tests run once for each line scan, the narrower ones too
// where the CPU has a wider.
class MailboxReader : public testing::TestWithParam<scan_width> {
 protected:
  void SetUp() override {
    saved_ = current_scan_width();
    if (set_scan_width(GetParam()) != GetParam()) GTEST_SKIP() << "this CPU has no such scan";
  }
  void TearDown() override { set_scan_width(saved_); }

 private:
  scan_width saved_ = scan_width::BYTES;
};

INSTANTIATE_TEST_SUITE_P(Scans, MailboxReader,
                         testing::Values(scan_width::BYTES, scan_width::SSE2, scan_width::AVX2),
                         [](const testing::TestParamInfo<scan_width>& info) {
                           switch (info.param) {
                             case scan_width::BYTES:
                               return "Bytes";
                             case scan_width::SSE2:
                               return "SSE2";
                             case scan_width::AVX2:
                               return "AVX2";
                           }
                           return "";
                         });

TEST_P(MailboxReader, EveryBlockSizeFindsTheSameEnvelopesAndMessages) {
  for (const char* text : MAILBOXES) {
    std::string data(text);
    temp_file f(data);
    std::vector<uint64_t> expected = envelopes_by_lines(data);
    std::vector<uint64_t> found;
    int error = 0;
    ASSERT_TRUE(envelope_offsets(f.fd, 0, data.size(), &found, &error));
    EXPECT_EQ(found, expected) << data;
    run_result whole;
    run_mbox(f, data.size(), 1, 0, true, &whole);
    for (size_t block : {1, 2, 3, 5, 6, 7, 64}) {
      for (int jobs : {1, 2, 3, 8}) {
        run_result r;
        run_mbox(f, data.size(), jobs, block, true, &r);
        EXPECT_EQ(r.image, whole.image) << data << " block " << block << " jobs " << jobs;
        EXPECT_EQ(r.out.messages, whole.out.messages) << data;
        EXPECT_EQ(r.out.tokens, whole.out.tokens) << data;
        EXPECT_EQ(r.out.bytes_read, whole.out.bytes_read) << data << " block " << block << " jobs " << jobs;
        ASSERT_EQ(r.out.rows.size(), whole.out.rows.size()) << data;
        for (size_t i = 0; i < r.out.rows.size(); ++i) {
          EXPECT_EQ(r.out.rows[i].offset, whole.out.rows[i].offset) << data;
          EXPECT_EQ(r.out.rows[i].length, whole.out.rows[i].length) << data;
        }
      }
    }
    if (!expected.empty()) {
      ASSERT_EQ(whole.out.rows.size(), expected.size()) << data;
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(whole.out.rows[i].offset, expected[i]) << data;
    }
  }
}

// A body's envelope line found wherever it falls in the reader's sixteen-byte
// steps, the end of the file included, and near misses passed over.
TEST_P(MailboxReader, EnvelopesAtEveryPlaceInABody) {
  for (const char* tail : {"\nFrom b\n\nbody\nFro", "\nFrom ", "\nFrom", "\nFromFrom \nF\nFrom c\n"}) {
    for (size_t pad = 0; pad < 40; ++pad) {
      std::string data = "From a\n\n" + std::string(pad, 'x') + tail + std::string(pad % 7, 'y');
      temp_file f(data);
      std::vector<uint64_t> found;
      int error = 0;
      ASSERT_TRUE(envelope_offsets(f.fd, 0, data.size(), &found, &error));
      EXPECT_EQ(found, envelopes_by_lines(data)) << data;
    }
  }
}

// A message as the reader hands it over: where its envelope line starts,
// its header, and how that ended.
struct message_read {
  uint64_t offset;
  std::string header;
  bool complete;
  bool at_envelope;
  bool operator==(const message_read& o) const {
    return offset == o.offset && header == o.header && complete == o.complete && at_envelope == o.at_envelope;
  }
};

std::ostream& operator<<(std::ostream& out, const message_read& m) {
  return out << m.offset << " " << testing::PrintToString(m.header) << (m.complete ? " complete" : "")
             << (m.at_envelope ? " at_envelope" : "");
}

// The messages of an mbox, line by line: after an envelope line, the header
// runs to its first empty line (kept) or to the next envelope line (not).
std::vector<message_read> messages_by_lines(const std::string& data) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < data.size();) {
    size_t lf = data.find('\n', at);
    size_t stop = lf == std::string::npos ? data.size() : lf + 1;
    lines.push_back(data.substr(at, stop - at));
    at = stop;
  }
  auto envelope = [](const std::string& line) { return line.compare(0, 5, "From ") == 0; };
  std::vector<message_read> messages;
  uint64_t offset = 0;
  size_t i = 0;
  while (i < lines.size()) {
    if (!envelope(lines[i])) {
      offset += lines[i++].size();
      continue;
    }
    message_read m{offset, "", false, false};
    offset += lines[i++].size();
    for (; i < lines.size() && !m.complete; ++i) {
      if (envelope(lines[i])) {
        m.at_envelope = true;
        break;
      }
      m.header += lines[i];
      offset += lines[i].size();
      m.complete = lines[i] == "\n" || lines[i] == "\r\n";
    }
    messages.push_back(m);
  }
  return messages;
}

// The messages through the reader, as a worker reads them.
std::vector<message_read> messages_by_reader(int fd, size_t size, size_t block) {
  std::vector<message_read> messages;
  block_reader r;
  reader_open(&r, fd, 0, size, block);
  bool at_envelope = skip_to_envelope(&r);
  while (at_envelope) {
    message_read m{reader_offset(&r), "", false, false};
    const char* line;
    size_t length;
    EXPECT_TRUE(next_line(&r, &line, &length));
    char* header;
    size_t header_length;
    EXPECT_TRUE(header_in_place(&r, &header, &header_length, &m.complete, &m.at_envelope));
    m.header.assign(header, header_length);
    messages.push_back(m);
    at_envelope = m.at_envelope || skip_to_envelope(&r);
  }
  EXPECT_EQ(r.error, 0);
  return messages;
}

// The lines the header scan stops at or must look at twice (an 'F', a
// carriage return or a line feed after a line feed), at every place in its
// steps and around the ends of small read blocks.
TEST_P(MailboxReader, HeadersEndWhereALineByLineReadingEndsThem) {
  const char* const middles[] = {
      "",
      "From: f <f@g>\n",
      "F\nFr\nFro\nFrom\n",
      "\rX\n\r\r\nx\r\n",
      "Subject: cr\rFrom inside\r\rFrom\n",
      "\tFrom folded\n",
  };
  const char* const ends[] = {
      "\n",
      "\r\n",
      "From c\n",
      "From c",
      "From",
      "F",
      "\r",
      "",
      "\n\nFrom d\nSubject: x\n\n\nFrom e\n",
  };
  // Either the input ends there or more mail follows, so that the vectors
  // reach the end too.
  const std::string more = "\nbody " + std::string(80, 'y') + "\nFrom z\nSubject: z\n" + std::string(70, 'z') + "\n\n";
  for (size_t pad = 0; pad < 70; ++pad) {
    for (const char* middle : middles) {
      for (const char* end : ends) {
        std::string data = "From a\nX-Pad: " + std::string(pad, 'p') + "\n" + middle + end;
        if (pad % 2 == 1) data += more;
        if (pad % 3 == 1) data = "From 0\n\n" + std::string(pad, 'b') + "\n" + data;
        temp_file f(data);
        std::vector<message_read> expected = messages_by_lines(data);
        for (size_t block : {0, 1, 2, 5, 16, 33, 64, 65}) {
          if (block && block < 16 && pad % 5 != 0) continue;  // the slow sizes at some pads only
          EXPECT_EQ(messages_by_reader(f.fd, data.size(), block), expected)
              << testing::PrintToString(data) << " block " << block;
        }
      }
    }
  }
}

// A header line many blocks long, whose end the scan takes up again after
// each read, is read whole.
TEST_P(MailboxReader, AHeaderLineLongerThanManyBlocksIsReadWhole) {
  std::string line = "Subject: " + std::string(300000, 'w') + "\n";
  std::string data = "From a\n" + line + "From: x\n\nbody\nFrom b\n";
  temp_file f(data);
  std::vector<message_read> expected = {{0, line + "From: x\n\n", true, false},
                                        {data.size() - 7, "", false, false}};
  for (size_t block : {0, 100, 4096}) EXPECT_EQ(messages_by_reader(f.fd, data.size(), block), expected) << block;
}

TEST_P(MailboxReader, HeaderBlocksAreClosedAsTheParserNeedsThem) {
  struct row {
    const char* lines;
    bool saved;
    const char* header;
  } rows[] = {
      {"Subject: a\n\nbody\n", false, "Subject: a\n\n"},
      {"Subject: a\r\n\r\nbody\n", false, "Subject: a\r\n\r\n"},
      {"Subject: a", false, "Subject: a\n\n"},
      {"Subject: a\n", false, "Subject: a\n\n"},
      {"", false, "\n\n"},
      {"\n\nSubject: a\n\n", false, "\n"},
      {"\n\nSubject: a\n\n", true, "Subject: a\n\n"},
      {"\xEF\xBB\xBFSubject: a\n\n", true, "Subject: a\n\n"},
      {"\xEF\xBB\xBF\n\r\nSubject: a\n", true, "Subject: a\n\n"},
      {"\xEF\xBB\xBFSubject: a\n\n", false, "\xEF\xBB\xBFSubject: a\n\n"},
  };
  // One reader for every file, as a worker keeps its window from file to
  // file: nothing of a longer file read before may show through.
  block_reader reader;
  for (const row& r : rows) {
    temp_file f(r.lines);
    reader_open(&reader, f.fd, 0, std::string(r.lines).size(), 2);
    std::string header;
    ASSERT_TRUE(read_single_header(&reader, &header, r.saved));
    EXPECT_EQ(header, r.header) << r.lines;
  }
}

std::vector<std::string> tokens_of(const std::string& block, size_t* count = nullptr) {
  tokenizer tk;
  tokenizer_init(&tk, no_host);
  std::vector<std::string> found;
  token_sink sink = {&found, [](void* context, const uint16_t* units, size_t length) {
                       std::string s;
                       for (size_t i = 0; i < length; ++i) s.push_back(static_cast<char>(units[i]));
                       static_cast<std::vector<std::string>*>(context)->push_back(s);
                     },
                     nullptr, 0, nullptr};
  std::string copy = block;
  EXPECT_EQ(message_tokens(&tk, &copy[0], copy.size(), sink, nullptr), token_status::DONE);
  if (count) *count = tk.tokens;
  std::sort(found.begin(), found.end());
  return found;
}

TEST(MessageTokens, Rules) {
  struct row {
    const char* header;
    std::vector<std::string> tokens;  // sorted, repeats included
  } rows[] = {
      {"Subject: Re: Budget_2015 meeting-room\n\n", {"budget_2015", "meeting", "re", "room"}},
      {"X-Subject: no\nsubject: yes\n\n", {"yes"}},
      // Names match whatever their letters' case, their other bytes exactly.
      {"SUBJECT: a\nrePLY-tO: b@c\nReply\rTo: d@e\nT\x8f: h@i\nC\x03: j@k\n\n",
       {"a", "b", "c"}},
      {"From: Bob Jones <Bob@Example.ORG>\n\n", {"bob", "bob", "example.org", "jones"}},
      {"To: a@b, c@d\nCc: e@f\nReply-To: g@h\nBcc: no@no\n\n", {"a", "b", "c", "d", "e", "f", "g", "h"}},
      // Without an '@' the address is its own local part and domain.
      {"To: postmaster\n\n", {"postmaster", "postmaster"}},
      {"To: x@y@z\n\n", {"x@y", "z"}},
      // Adjacent encoded words of one charset are joined; blanks between
      // two encoded words are not text, a fold included.
      {"Subject: =?us-ascii?q?ab?= =?us-ascii?q?cd?=\n\n", {"abcd"}},
      {"Subject: =?us-ascii?q?ab?=  =?us-ascii?q?cd?=\n\n", {"abcd"}},
      {"Subject: =?us-ascii?q?ab?=\n =?us-ascii?q?cd?=\n\n", {"abcd"}},
      {"Subject: =?us-ascii?q?ab?=  =?iso-8859-1?q?cd?=\n\n", {"abcd"}},
      {"Subject: =?us-ascii?q?ab?= x =?us-ascii?q?cd?=\n\n", {"ab", "cd", "x"}},
      {"Subject: =?us-ascii?q?ab?=  x\n\n", {"ab", "x"}},
      {"Subject: a =?us-ascii?q?b?=c\n\n", {"a", "b", "c"}},
      {"Subject: =?us-ascii?b?aGVsbG8=?=\n\n", {"hello"}},
  };
  for (const row& r : rows) EXPECT_EQ(tokens_of(r.header), r.tokens) << r.header;
  // A zero byte stands in as a blank.
  std::string zero("Subject: a\0b\nTo: c@d\n\n", 22);
  EXPECT_EQ(tokens_of(zero), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(MessageTokens, LongWordsAreCutTo255Units) {
  size_t count = 0;
  std::vector<std::string> found = tokens_of("Subject: " + std::string(300, 'x') + " y\n\n", &count);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], std::string(255, 'x'));
  EXPECT_EQ(count, 2u);
}

void put_utf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void add_utf16_word(void* context, const uint32_t* start, size_t length) {
  std::u16string word;
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = start[i];
    if (c > 0xFFFF) {
      word.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      word.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      word.push_back(static_cast<char16_t>(c));
    }
  }
  static_cast<std::vector<std::u16string>*>(context)->push_back(word);
}

void add_token(void* context, const uint16_t* units, size_t length) {
  static_cast<std::vector<std::u16string>*>(context)->emplace_back(units, units + length);
}

TEST(MessageTokens, WordsAreThoseOfTheLoweredText) {
  // The tokenizer lowers and finds words in one pass; the reference lowers
  // the whole text first, then finds its words (the text-table tests hold
  // both steps to Python's).  Random subjects from characters whose
  // lowering changes the words: the final sigma and its case-ignorables,
  // İ (two code points), marks, letters past U+FFFF and their pairs.
  const uint32_t pool[] = {'a',    'Z',    '_',    '9',    ' ',    '.',    '\'',   '-',     0x3A3,
                           0x3C3,  0x391,  0x301,  0x345,  0xB7,   0x130,  0x131,  0x1E9E,  0xDF,
                           0x2126, 0xC5,   0x212A, 0x10400, 0x1E900, 0x20BB7, 0x1F600, 0x2160, 0xAD};
  uint32_t seed = 822;
  tokenizer tk;
  tokenizer_init(&tk, no_host);
  for (int round = 0; round < 3000; ++round) {
    code_points text;
    seed = seed * 1103515245u + 12345u;
    size_t length = 1 + (seed >> 16) % 14;
    for (size_t i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      text.push_back(pool[(seed >> 16) % (sizeof pool / sizeof pool[0])]);
    }
    std::vector<std::u16string> expected;
    code_points lowered;
    lower_words(text.data(), text.size(), &lowered, &expected, add_utf16_word);
    std::string block = "Subject: ";
    for (uint32_t c : text) put_utf8(&block, c);
    block += "\n\n";
    std::vector<std::u16string> found;
    token_sink sink = {&found, add_token, nullptr, 0, nullptr};
    ASSERT_EQ(message_tokens(&tk, &block[0], block.size(), sink, nullptr), token_status::DONE);
    ASSERT_EQ(found, expected) << block;
  }
}

// The tokens of a block in order, through the callback or through a
// batch that is emptied into the list whenever the tokenizer finds it full.
struct batch_tokens {
  token_batch batch;
  std::vector<std::u16string> tokens;
  std::vector<uint32_t> messages;
  size_t full_calls = 0;
};

void empty_batch(void* context, token_batch* b) {
  batch_tokens* found = static_cast<batch_tokens*>(context);
  EXPECT_EQ(b, &found->batch);
  EXPECT_LE(b->count, TOKEN_BATCH);
  EXPECT_LE(b->fill, TOKEN_BATCH_UNITS);
  const uint16_t* units = b->units;
  for (size_t i = 0; i < b->count; units += b->lengths[i++]) {
    found->tokens.emplace_back(units, units + b->lengths[i]);
    found->messages.push_back(b->messages[i]);
  }
  b->count = b->fill = 0;
  ++found->full_calls;
}

TEST(MessageTokens, BatchSinkGetsTheCallbacksTokens) {
  // Enough words to fill the batch's count several times, words cut at the
  // limit (one where a pair straddles it), lowering that splits a word,
  // addresses without and with non-ASCII bytes.
  // The first token takes all the room a token may take.
  std::string block = "Subject: =?utf-8?q?" + std::string(254, 'a') + "=F0=9F=98=80b?= " + std::string(300, 'Q');
  for (int i = 0; i < 700; ++i) block += " W" + std::to_string(i % 37);
  // "İX ΣΣ", then a plain piece in UTF-8.
  block += " =?utf-8?b?xLBYIM6jzqM=?= \xC3\xA9t\xC3\xA9\n";
  block += "To: Ren\xC3\xA9 <R\xC3\xA9N@Example.ORG>, postmaster, " + std::string(300, 'z') + "@Y\n\n";
  std::vector<std::u16string> expected;
  token_sink plain = {&expected,
                      [](void* context, const uint16_t* units, size_t length) {
                        static_cast<std::vector<std::u16string>*>(context)->emplace_back(units, units + length);
                      },
                      nullptr, 0, nullptr};
  tokenizer tk;
  tokenizer_init(&tk, no_host);
  std::string copy = block;
  ASSERT_EQ(message_tokens(&tk, &copy[0], copy.size(), plain, nullptr), token_status::DONE);
  ASSERT_GT(expected.size(), 2 * TOKEN_BATCH);

  // Each start: an empty batch, one with no room for a long token, one
  // with no count left.
  for (size_t start_fill : {size_t{0}, TOKEN_BATCH_UNITS - MAX_TOKEN_UNITS - 1, size_t{1}}) {
    batch_tokens found;
    found.batch.count = start_fill == 1 ? TOKEN_BATCH : 1;
    found.batch.fill = start_fill;
    for (size_t i = 0; i < found.batch.count; ++i) {
      found.batch.lengths[i] = i ? 0 : static_cast<uint32_t>(start_fill);
      found.batch.messages[i] = 7;
    }
    std::fill(found.batch.units, found.batch.units + start_fill, uint16_t{'#'});
    token_sink sink = {&found, nullptr, &found.batch, 8, empty_batch};
    tokenizer_init(&tk, no_host);
    copy = block;
    ASSERT_EQ(message_tokens(&tk, &copy[0], copy.size(), sink, nullptr), token_status::DONE);
    empty_batch(&found, &found.batch);
    size_t before = start_fill == 1 ? TOKEN_BATCH : 1;
    ASSERT_EQ(found.tokens.size(), before + expected.size()) << start_fill;
    EXPECT_EQ(std::vector<std::u16string>(found.tokens.begin() + before, found.tokens.end()), expected)
        << start_fill;
    EXPECT_EQ(std::count(found.messages.begin() + before, found.messages.end(), 8u),
              static_cast<ptrdiff_t>(expected.size()));
    EXPECT_EQ(tk.tokens, expected.size());
    EXPECT_GT(found.full_calls, 2u);
  }
}

// A part's tokens posted to its worker's table in batches, as a worker
// posts them.
struct batch_poster {
  token_batch batch;
  token_table* table;
  part_postings* part;
  batch_poster(token_table* t, part_postings* p) : table(t), part(p) {
    batch.count = batch.fill = 0;
    token_part_begin(t, p);
  }
  void post(const uint16_t* key, size_t length, uint32_t message) {
    if (!token_batch_room(&batch, length)) token_post_batch(table, part, &batch);
    std::copy(key, key + length, batch.units + batch.fill);
    token_batch_commit(&batch, length, message);
  }
  void end(uint32_t messages) {
    token_post_batch(table, part, &batch);
    token_part_end(table, part, messages);
  }
};

// The merged keys and their values, keyed by units.
std::map<std::u16string, std::vector<int32_t>> merged_map(const merged_postings& m) {
  std::map<std::u16string, std::vector<int32_t>> found;
  const trie_batch& b = m.batch;
  for (size_t i = 0; i < b.item_count; ++i) {
    size_t key = i ? b.key_ends[i - 1] : 0;
    size_t value = i ? b.value_ends[i - 1] : 0;
    std::u16string units(b.units + key, b.units + b.key_ends[i]);
    EXPECT_EQ(found.count(units), 0u) << "a key merged twice";
    found[units].assign(b.values + value, b.values + b.value_ends[i]);
  }
  return found;
}

TEST(Postings, MergeRenumbersInMailboxOrderForEveryBucketCount) {
  // Three parts of a mailbox sharing some of their words, the first and the
  // last run by one worker, so that its table goes on from part to part;
  // some messages, the parts' last among them, have no words.  The
  // reference is the postings of the whole mailbox in order.  The worker's
  // table also starts its second part as if after so many messages that
  // their numbers would pass 2^32.
  const uint32_t first[] = {1, 41, 101};
  const uint32_t messages[] = {40, 60, 35};
  const std::vector<size_t> owners = {0, 1, 0};
  for (uint32_t numbered : {0u, 0xFFFFFFF0u}) {
    for (size_t buckets : {1, 2, 3, 8}) {
      worker_tokens workers[2];
      part_postings parts[3];
      grouped_postings groups[3];
      std::map<std::u16string, std::vector<int32_t>> expected;
      uint32_t seed = 822;
      for (int i = 0; i < 3; ++i) {
        worker_tokens* w = &workers[owners[i]];
        if (i == 2) w->table.numbered = std::max(w->table.numbered, numbered);
        std::unique_ptr<batch_poster> poster(new batch_poster(&w->table, &parts[i]));
        for (uint32_t message = 0; message < messages[i]; ++message) {
          if (message % 13 == 12 || message + 1 == messages[i]) continue;
          for (int n = 0; n < 12; ++n) {
            seed = seed * 1103515245u + 12345u;
            uint32_t word = (seed >> 16) % (i == 1 ? 300 : 150);
            std::u16string key = u"w" + std::u16string(1, static_cast<char16_t>(u'a' + word % 26)) +
                                 std::u16string(word / 26, u'x');
            const uint16_t* units = reinterpret_cast<const uint16_t*>(key.data());
            poster->post(units, key.size(), message);
            std::vector<int32_t>& values = expected[key];
            int32_t number = static_cast<int32_t>(first[i] + message);
            if (values.empty() || values.back() != number) values.push_back(number);
          }
        }
        poster->end(messages[i]);
        group_postings(w, &parts[i], buckets, &groups[i]);
        EXPECT_TRUE(parts[i].posts.empty());
      }
      for (worker_tokens& w : workers) group_tokens(&w, buckets);
      merged_postings m;
      merge_postings({&workers[0], &workers[1]}, {&groups[0], &groups[1], &groups[2]}, owners,
                     {first[0], first[1], first[2]}, &m);
      EXPECT_TRUE(merged_map(m) == expected) << buckets << " buckets, numbered " << numbered;
    }
  }
}

TEST(Postings, KeysAreHashedAndComparedUpToTheirEnds) {
  // Whatever follows a key in its buffer never counts, and a unit that
  // differs anywhere in it always does.
  for (size_t length = 1; length <= 70; ++length) {
    std::vector<uint16_t> a(length + KEY_PAD, 0), b(length + KEY_PAD, 0xFFFF);
    for (size_t i = 0; i < length; ++i) a[i] = b[i] = static_cast<uint16_t>(0x61 + (i * 5 + length) % 26);
    EXPECT_TRUE(same_token_keys(a.data(), b.data(), length)) << length;
    EXPECT_EQ(token_key_hash(a.data(), length), token_key_hash(b.data(), length)) << length;
    EXPECT_NE(token_key_hash(a.data(), length), token_key_hash(a.data(), length + 1)) << length;
    for (size_t at = 0; at < length; ++at) {
      b[at] ^= 0x100;
      EXPECT_FALSE(same_token_keys(a.data(), b.data(), length)) << length << " at " << at;
      EXPECT_NE(token_key_hash(a.data(), length), token_key_hash(b.data(), length)) << length << " at " << at;
      b[at] ^= 0x100;
    }
  }
}

TEST(Postings, KeysApartByOneUnitAnywhereStayApart) {
  // Keys are hashed and compared sixteen units at a time with the units past
  // their ends masked off: keys of every length up to the cut, each beside
  // keys that differ from it only in one unit (the last, or one at a chunk's
  // edge) or only in their length, posted by two workers over three parts
  // and merged, and the same keys from one part straight to the batch.
  std::vector<std::u16string> keys;
  for (size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 100, 255}) {
    std::u16string base(length, u'k');
    for (size_t i = 0; i < length; ++i) base[i] = static_cast<char16_t>(u'a' + (i * 7 + length) % 26);
    keys.push_back(base);
    for (size_t at : {length - 1, size_t{0}, size_t{15}, size_t{16}, size_t{31}, size_t{32}}) {
      if (at >= length) continue;
      std::u16string other = base;
      other[at] = static_cast<char16_t>(0xD800 + at);  // a unit no key has there
      keys.push_back(other);
    }
    keys.push_back(base + u'\0');  // a key's padding holds zeros
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto units = [](const std::u16string& key) { return reinterpret_cast<const uint16_t*>(key.data()); };

  const uint32_t first[] = {1, 31, 71};
  const uint32_t messages[] = {30, 40, 25};
  const std::vector<size_t> owners = {0, 1, 0};
  worker_tokens workers[2];
  part_postings parts[3];
  grouped_postings groups[3];
  std::map<std::u16string, std::vector<int32_t>> expected;
  uint32_t seed = 822;
  for (int i = 0; i < 3; ++i) {
    worker_tokens* w = &workers[owners[i]];
    std::unique_ptr<batch_poster> poster(new batch_poster(&w->table, &parts[i]));
    for (uint32_t message = 0; message < messages[i]; ++message) {
      for (int n = 0; n < 40; ++n) {
        seed = seed * 1103515245u + 12345u;
        const std::u16string& key = keys[(seed >> 16) % keys.size()];
        poster->post(units(key), key.size(), message);
        std::vector<int32_t>& values = expected[key];
        int32_t number = static_cast<int32_t>(first[i] + message);
        if (values.empty() || values.back() != number) values.push_back(number);
      }
    }
    poster->end(messages[i]);
    group_postings(w, &parts[i], 3, &groups[i]);
  }
  for (worker_tokens& w : workers) group_tokens(&w, 3);
  merged_postings merged;
  merge_postings({&workers[0], &workers[1]}, {&groups[0], &groups[1], &groups[2]}, owners,
                 {first[0], first[1], first[2]}, &merged);
  EXPECT_TRUE(merged_map(merged) == expected);

  worker_tokens one;
  part_postings part;
  std::map<std::u16string, std::vector<int32_t>> alone;
  std::unique_ptr<batch_poster> poster(new batch_poster(&one.table, &part));
  for (uint32_t message = 0; message < 20; ++message) {
    for (size_t k = message % 3; k < keys.size(); k += 3) {
      poster->post(units(keys[k]), keys[k].size(), message);
      alone[keys[k]].push_back(static_cast<int32_t>(5 + message));
    }
  }
  poster->end(20);
  merged_postings straight;
  table_postings(&one.table, &part, 5, &straight);
  EXPECT_TRUE(merged_map(straight) == alone);
  EXPECT_EQ(one.table.entries.size(), keys.size());
}

TEST(Postings, AKeyPastItsNodesCapIsNamed) {
  // 70,000 values at a node with 40 children: more than its 16-bit field.
  worker_tokens w;
  part_postings p;
  std::unique_ptr<batch_poster> poster(new batch_poster(&w.table, &p));
  const uint16_t re[] = {'r', 'e', 0};
  for (uint32_t m = 0; m < 70000; ++m) poster->post(re, 2, m);
  for (uint16_t c = 0; c < 40; ++c) {
    uint16_t key[] = {'r', 'e', static_cast<uint16_t>('A' + c)};
    poster->post(key, 3, 70000 + c);
  }
  poster->end(70040);
  grouped_postings g;
  group_postings(&w, &p, 3, &g);
  group_tokens(&w, 3);
  merged_postings m;
  merge_postings({&w}, {&g}, {0}, {1}, &m);
  trie* store = postings_trie(&m, 1);
  size_t item = 0;
  uint64_t count = 0;
  ASSERT_TRUE(overfull_key(store, m, &item, &count));
  EXPECT_EQ(m.batch.key_ends[item] - (item ? m.batch.key_ends[item - 1] : 0), 2u);
  EXPECT_EQ(count, 70000u);
  int32_t length = 0;
  EXPECT_EQ(trie_pack(store, &length), nullptr);
  trie_free(store);
}

TEST(IndexRun, PartsShrinkTowardTheEnd) {
  // (units, parts): the points run from 0 to the end without going back,
  // and the last part is a small share of the first.
  const struct {
    uint64_t units;
    size_t count;
  } cases[] = {{1, 1}, {2, 2}, {100, 3}, {1000, 16}, {155577586, 128}, {777887930, 96}, {uint64_t{1} << 44, 4096}};
  for (const auto& c : cases) {
    EXPECT_EQ(part_point(c.units, 0, c.count), 0u);
    EXPECT_EQ(part_point(c.units, c.count, c.count), c.units);
    for (size_t i = 0; i < c.count; ++i) {
      ASSERT_LE(part_point(c.units, i, c.count), part_point(c.units, i + 1, c.count)) << c.units << " " << i;
    }
    uint64_t first = part_point(c.units, 1, c.count);
    uint64_t last = c.units - part_point(c.units, c.count - 1, c.count);
    if (c.count >= 16) {
      EXPECT_LE(last * 5, first) << c.units << " in " << c.count;
    }
  }
}

TEST(IndexRun, FilesAreMessagesAndVanishedOnesAreSkipped) {
  temp_file a("Subject: first\n\n");
  temp_file b("From x\nSubject: second\n\n");
  std::vector<std::string> files = {a.path, "/tmp/test_indexer_absent_file", b.path};
  for (int jobs : {1, 2, 3}) {
    index_request rq{};
    rq.files = &files;
    rq.first_number = 1;
    rq.jobs = jobs;
    rq.pack = true;
    rq.rows = true;
    rq.host = no_host;
    index_control control;
    index_outcome out;
    run_index(rq, &control, always, nullptr, &out);
    ASSERT_EQ(out.status, run_status::DONE);
    EXPECT_EQ(out.messages, 2u);
    EXPECT_EQ(out.vanished, std::vector<size_t>{1});
    const uint16_t second[] = {'s', 'e', 'c', 'o', 'n', 'd'};
    int32_t n = 0;
    const int32_t* v = trie_find(out.store, second, 6, &n);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::vector<int32_t>(v, v + n), std::vector<int32_t>{2});
    trie_free(out.store);
  }
}

TEST(IndexRun, TheLastNumberIsTheLargest32BitValue) {
  temp_file f("From a\nSubject: x\n\nFrom b\nSubject: y\n\n");
  for (uint32_t first : {0x7FFFFFFEu, 0x7FFFFFFFu}) {
    index_request rq{};
    rq.fd = f.fd;
    rq.end = 38;
    rq.first_number = first;
    rq.jobs = 2;
    rq.pack = true;
    rq.host = no_host;
    index_control control;
    index_outcome out;
    run_index(rq, &control, always, nullptr, &out);
    EXPECT_EQ(out.status, first == 0x7FFFFFFEu ? run_status::DONE : run_status::TOO_MANY);
    if (out.store) trie_free(out.store);
  }
}

}  // namespace
