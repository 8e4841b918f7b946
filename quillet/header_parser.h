// RFC 822 header block parser: one forward pass that unfolds continuation
// lines and reports each field as (name, value) in order of appearance.
#ifndef QUILLET_HEADER_PARSER_H
#define QUILLET_HEADER_PARSER_H

#include "quillet/parse_common.h"

// Receives the fields.  `field` gets the name (lowercased when asked) and the
// unfolded value; both pointers are valid only during the call and are never
// null.  Returning false aborts the pass with ABORTED.  `wants`, when not
// null, is asked at each field's colon with the name as written (no blanks
// before the colon); a field it refuses is walked over but neither
// collected nor reported, which spares a caller that needs a few fields the
// copying of the others (folded Received lines, signatures).
struct header_sink {
  void* context;
  bool (*field)(void* context, const char* name, size_t name_length, const char* value,
                size_t value_length);
  bool (*wants)(void* context, const char* name, size_t name_length);
};

// Parses the header block in data[0, length), stopping early at the first
// zero byte, at the empty line that closes the block or at the first byte no
// rule accepts.  Every line that begins with "From " (an mbox envelope
// line) is skipped.  A field whose colon has been read is reported even when
// the input ends before the next line begins.  Any span is safe to pass.
parse_status parse_header_block(const char* data, size_t length, bool lowercase_keys,
                                const header_sink* sink);

// How many bytes a step the break scan compares: the widest this CPU runs,
// chosen once when the library loads.
enum class break_scan_width { BYTES, SSE2, AVX2 };

// For tests, to run the narrower scans too: sets the width (never wider than
// the CPU runs) and returns the one in effect.  Not while a pass runs.
break_scan_width set_break_scan_width(break_scan_width width);
break_scan_width current_break_scan_width();

#endif  // QUILLET_HEADER_PARSER_H
