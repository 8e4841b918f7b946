// Fuzz target for the address list parser.  Checks memory safety on inputs
// of any length (the token buffers are fixed at 8192 bytes), that the pairs
// are the byte-at-a-time model's, and their shape: both strings within the
// token limit, no zero bytes, and, unless quoted whitespace is involved, an
// address holds whitespace only next to "?=" or "=?"; and that the bytes
// parsed as a line's value give the pairs of that line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quillet/addresses.h"
#include "tests/cpp/quillet_models.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

bool collect(void* context, const char* name, size_t name_length, const char* address,
             size_t address_length) {
  static_cast<pairs*>(context)->emplace_back(std::string(name, name_length),
                                             std::string(address, address_length));
  return true;
}

bool kept_whitespace(const std::string& a, size_t i) {
  return (i >= 2 && a[i - 2] == '?' && a[i - 1] == '=') ||
         (i + 2 < a.size() && a[i + 1] == '=' && a[i + 2] == '?');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  pairs got;
  address_sink sink{&got, collect};
  CHECK(parse_address_line(text, size, &sink) == parse_status::DONE);
  CHECK(got == models::model_addresses(std::string(text, size)));
  std::string whole(text, static_cast<size_t>(input_end(text, size) - text));
  bool quotes = whole.find('"') != std::string::npos;
  for (const auto& [name, address] : got) {
    CHECK(name.size() <= ADDRESS_TOKEN_LIMIT && address.size() <= ADDRESS_TOKEN_LIMIT);
    CHECK(name.find('\0') == std::string::npos && address.find('\0') == std::string::npos);
    for (size_t i = 0; i < address.size(); ++i) {
      if (!quotes && is_space(static_cast<unsigned char>(address[i]))) CHECK(kept_whitespace(address, i));
    }
  }
  // The same bytes as a line's value alone: the pairs of "To:" and them.
  pairs value;
  sink.context = &value;
  CHECK(parse_address_value(text, size, &sink) == parse_status::DONE);
  CHECK(value == models::model_addresses("To:" + std::string(text, size)));
  return 0;
}
