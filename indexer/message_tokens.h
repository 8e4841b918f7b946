// The tokens of one header block, by the indexer's rules: the words of the
// Subject and of the display names in From, To, Cc and Reply-To (encoded
// words decoded), and the local part and domain of each address there, all
// lower-cased, each cut to MAX_TOKEN_UNITS UTF-16 units.
#ifndef INDEXER_MESSAGE_TOKENS_H
#define INDEXER_MESSAGE_TOKENS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "indexer/charsets.h"
#include "indexer/token_batch.h"
#include "indexer/unicode_words.h"

// Longer keys are cut: a runaway "word" (a pasted base64 blob in a Subject)
// is nothing anyone searches for.
constexpr size_t MAX_TOKEN_UNITS = 255;

// What the host (the interpreter) does for the core, each call made from any
// thread; false stops the run, the host keeping its error.
struct text_host {
  void* context;
  // A piece in a charset no native decoder knows, decoded as the host's
  // reference path does (charset as the encoded word gives it, lower case).
  bool (*decode)(void* context, const char* charset, size_t charset_length, const char* data,
                 size_t length, code_points* out);
};

// Receives the tokens, one of two ways.  With `batch` null, token() is
// called with each one's units, valid during the call.  Otherwise each token
// is written straight into the batch as `message`'s, and full() is called
// whenever the batch lacks room for the longest (MAX_TOKEN_UNITS + 2
// units, a pair past the cut): it must empty the batch.
struct token_sink {
  void* context;
  void (*token)(void* context, const uint16_t* units, size_t length);
  token_batch* batch;
  uint32_t message;
  void (*full)(void* context, token_batch* batch);
};

// The fields a message's row shows; filled only when asked for.
struct message_fields {
  std::string message_id;  // the first one's bytes as written
  std::string date;
  code_points from;  // the first one, decoded
  code_points subject;
  bool has_message_id, has_date, has_from, has_subject;
};

enum class token_status { DONE, NO_MEMORY, HOST_FAILED };

// One piece of decode_encoded_words's output, in the tokenizer's arena.
struct header_piece {
  size_t text;  // offsets into tokenizer::piece_bytes
  size_t text_length;
  size_t charset;
  size_t charset_length;
  bool encoded;
};

constexpr size_t CHARSETS_KEPT = 4;

// Working buffers reused from message to message, so that a message
// allocates nothing once they have grown to its size.
struct tokenizer {
  text_host host;
  token_sink sink;
  message_fields* fields;  // null when no row is wanted
  token_status status;
  size_t tokens;  // reported so far, repeats included
  std::string piece_bytes;
  std::vector<header_piece> pieces;
  std::vector<size_t> kept;  // the pieces left once blanks between words are dropped
  std::string run_bytes;
  code_points text;
  code_points lowered;
  std::vector<uint16_t> units;
  // The charsets looked up last: a mailbox's encoded words mostly take a
  // few, often two in turns (a name in UTF-8, a subject in Latin-1).
  std::string charset_names[CHARSETS_KEPT];
  charset_codec charsets[CHARSETS_KEPT];
  size_t charset_next;  // the entry to replace next
};

void tokenizer_init(tokenizer* tk, const text_host& host);

// Reports every token of header[0, length) to sink, repeats included.  The
// block's zero bytes are made blanks in place first (the parsers end at a
// zero byte, which would lose the rest of the block).
token_status message_tokens(tokenizer* tk, char* header, size_t length, const token_sink& sink,
                            message_fields* fields);

#endif  // INDEXER_MESSAGE_TOKENS_H
