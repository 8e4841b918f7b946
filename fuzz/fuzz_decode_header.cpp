// Fuzz target for the encoded-word decoder and its Q and B decoders.  Checks
// memory safety, that the pieces are the byte-at-a-time model's, and the
// result's shape: charsets are non-empty and lower case, nothing grows, text
// without "=?" comes back whole, and the B decoder yields exactly the bytes
// its symbol count allows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quillet/encoded_words.h"
#include "tests/cpp/quillet_models.h"

namespace {

struct piece {
  std::string text;
  bool has_charset;
  std::string charset;
};

bool collect(void* context, const char* text, size_t text_length, const char* charset,
             size_t charset_length) {
  static_cast<std::vector<piece>*>(context)->push_back(
      piece{std::string(text, text_length), charset != nullptr,
            charset ? std::string(charset, charset_length) : std::string()});
  return true;
}

bool is_base64(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t length = static_cast<size_t>(input_end(text, size) - text);

  std::vector<piece> pieces;
  word_sink sink{&pieces, collect};
  CHECK(decode_encoded_words(text, size, &sink) == parse_status::DONE);
  size_t total = 0;
  for (const piece& p : pieces) {
    total += p.text.size();
    if (p.has_charset) {
      CHECK(!p.charset.empty());
      for (char c : p.charset) CHECK(!(c >= 'A' && c <= 'Z'));
    }
  }
  CHECK(total <= length);
  models::pairs seen;
  for (const piece& p : pieces) seen.emplace_back(p.text, p.has_charset ? p.charset : "-");
  CHECK(seen == models::model_words(std::string(text, size)));
  std::string whole(text, length);
  if (whole.find("=?") == std::string::npos) {
    CHECK(pieces.size() == (length ? 1u : 0u));
    if (length) CHECK(pieces[0].text == whole && !pieces[0].has_charset);
  }

  // The decoders work in place on exactly `length` bytes.
  std::vector<char> q(text, text + length), b(text, text + length);
  size_t q_length = q_decode(q.data(), q.size());
  CHECK(q_length <= length);
  if (whole.find_first_of("=_") == std::string::npos) {
    CHECK(std::string(q.data(), q_length) == whole);
  }
  size_t symbols = 0;
  for (char c : whole) symbols += is_base64(static_cast<unsigned char>(c));
  size_t b_length = b_decode(b.data(), b.size());
  CHECK(b_length == 3 * (symbols / 4) + (symbols % 4 ? symbols % 4 - 1 : 0));
  return 0;
}
