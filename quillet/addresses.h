// Address list parser: the (display name, address) pairs of one address
// header line such as a "To:" line, field name included.
#ifndef QUILLET_ADDRESSES_H
#define QUILLET_ADDRESSES_H

#include "quillet/parse_common.h"

// Longest display name or address kept; longer ones are cut to this many
// bytes.
constexpr size_t ADDRESS_TOKEN_LIMIT = 8191;

// Receives the pairs in order.  `name` is empty when the address has no
// display name; neither pointer is null and both are valid only during the
// call.  Returning false aborts the pass with ABORTED.
struct address_sink {
  void* context;
  bool (*pair)(void* context, const char* name, size_t name_length, const char* address,
               size_t address_length);
};

// Parses the header line in data[0, length), which ends early at its first
// zero byte or at a line feed not followed by a blank.  A group
// ("Team: a@x, b@y;") gives its members; its display name is dropped.  Bytes
// 0x80-0xFF are kept as they are.  Needs no heap: its buffers are locals of
// the call, so it returns DONE or ABORTED only.  Any span is safe to pass.
parse_status parse_address_line(const char* data, size_t length, const address_sink* sink);

// The pairs of a line's value alone, as parse_address_line gives them for
// the line of a field name, a colon and then data[0, length).  Spares a
// caller that holds the value the copy of a line.
parse_status parse_address_value(const char* data, size_t length, const address_sink* sink);

#endif  // QUILLET_ADDRESSES_H
