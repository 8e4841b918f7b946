// Fuzz target for the header block parser.  The first input byte's low bit
// is the lowercase_keys flag and its next bits pick the break scan's width
// (clamped to what the CPU runs); the rest is the header block.  Besides memory
// safety it checks that the fields are the byte-at-a-time model's, and what
// every result must satisfy: field names are printable ASCII without blanks
// or colons, values hold no line breaks or zero bytes, and the lowercased run
// reports the same fields with the names lowercased.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quillet/header_parser.h"
#include "tests/cpp/quillet_models.h"

namespace {

using fields = std::vector<std::pair<std::string, std::string>>;

bool collect(void* context, const char* name, size_t name_length, const char* value,
             size_t value_length) {
  static_cast<fields*>(context)->emplace_back(std::string(name, name_length),
                                              std::string(value, value_length));
  return true;
}

fields parse(const char* data, size_t size, bool lowercase) {
  fields out;
  header_sink sink{&out, collect, nullptr};
  CHECK(parse_header_block(data, size, lowercase, &sink) == parse_status::DONE);
  return out;
}

bool stop_after_first(void*, const char*, size_t, const char*, size_t) { return false; }

bool odd_names(void*, const char*, size_t name_length) { return name_length % 2 == 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool lowercase = data[0] & 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;
  static const break_scan_width widest = current_break_scan_width();
  set_break_scan_width(static_cast<break_scan_width>(data[0] / 2 % 3));

  fields got = parse(text, length, lowercase);
  CHECK(got == models::model_header(std::string(text, length), lowercase));
  size_t colons = 0;
  for (const char* p = text; p < input_end(text, length); ++p) colons += *p == ':';
  CHECK(got.size() <= colons);
  for (const auto& [name, value] : got) {
    CHECK(!name.empty());
    for (char c : name) {
      CHECK(c >= 0x21 && c <= 0x7E && c != ':');
      if (lowercase) CHECK(!(c >= 'A' && c <= 'Z'));
    }
    for (char c : value) CHECK(c != '\r' && c != '\n' && c != '\0');
  }

  // A sink that wants some fields gets those of the whole pass.
  fields wanted;
  header_sink some{&wanted, collect, odd_names};
  CHECK(parse_header_block(text, length, lowercase, &some) == parse_status::DONE);
  fields expected;
  for (const auto& field : got) {
    if (field.first.size() % 2 == 1) expected.push_back(field);
  }
  CHECK(wanted == expected);

  if (!lowercase) {
    fields lowered = parse(text, length, true);
    for (auto& field : got) lower_in_place(field.first.data(), field.first.size());
    CHECK(lowered == got);
  }

  // A sink that refuses ends the pass at once.
  header_sink refuse{nullptr, stop_after_first, nullptr};
  parse_status status = parse_header_block(text, length, lowercase, &refuse);
  CHECK(status == (got.empty() ? parse_status::DONE : parse_status::ABORTED));
  set_break_scan_width(widest);
  return 0;
}
