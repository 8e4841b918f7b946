// RFC 2047 encoded-word decoder: splits one header value into plain text and
// "=?charset?encoding?text?=" words and decodes the Q and B encodings.
#ifndef QUILLET_ENCODED_WORDS_H
#define QUILLET_ENCODED_WORDS_H

#include "quillet/parse_common.h"

// Receives the pieces in order.  `charset` is null for plain text, else the
// word's charset in lower case (never empty).  `text` is empty only when a
// non-empty encoded text decodes to nothing (a lone base64 symbol).  The
// pointers are valid only during the call; returning false aborts the pass
// with ABORTED.
struct word_sink {
  void* context;
  bool (*piece)(void* context, const char* text, size_t text_length, const char* charset,
                size_t charset_length);
};

// Decodes data[0, length), which ends early at its first zero byte.  An
// encoded word cut off before its text comes back as raw plain text; one cut
// off inside its text is decoded as it stands.  Any span is safe to pass.
parse_status decode_encoded_words(const char* data, size_t length, const word_sink* sink);

// The two decoders, in place: the output is never longer than the input.
// Both return the decoded length.
size_t q_decode(char* text, size_t length);
size_t b_decode(char* text, size_t length);

#endif  // QUILLET_ENCODED_WORDS_H
