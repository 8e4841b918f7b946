// Literal models of the header, encoded-word and address state tables: one
// byte per step, std::string accumulators, none of the cores' bulk scans,
// slices or merged rows.  The cores must give what they give, on the tests'
// random inputs and on every fuzz input.
#ifndef TESTS_CPP_QUILLET_MODELS_H
#define TESTS_CPP_QUILLET_MODELS_H

#include <string>
#include <utility>
#include <vector>

#include "quillet/addresses.h"
#include "quillet/encoded_words.h"
#include "quillet/header_parser.h"

namespace models {

// Pieces and pairs as the models give them; plain text shows its charset
// as "-", which no real charset is.
using pairs = std::vector<std::pair<std::string, std::string>>;

// The input ends at its first zero byte.
inline size_t text_end(const std::string& s) {
  size_t zero = s.find('\0');
  return zero == std::string::npos ? s.size() : zero;
}

inline int model_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline int model_base64(char c) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t at = alphabet.find(c);
  return c != '\0' && at != std::string::npos ? static_cast<int>(at) : -1;
}

inline std::string model_q(const std::string& in) {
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

inline std::string model_b(const std::string& in) {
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

inline pairs model_words(const std::string& in) {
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

inline std::string model_clean_name(const model_token& t) {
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

inline std::string model_clean_address(const model_token& t) {
  const std::string& s = t.bytes;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    bool after_word = i >= 2 && s[i - 2] == '?' && s[i - 1] == '=';
    bool before_word = i + 2 < s.size() && s[i + 1] == '=' && s[i + 2] == '?';
    if (!t.plain_space(i) || after_word || before_word) out += s[i];
  }
  return out;
}

inline pairs model_addresses(const std::string& in) {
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

// The fields of a header block, names lowercased when asked.
inline bool model_blank(char c) { return c == ' ' || c == '\t'; }
inline bool model_break(char c) { return c == '\r' || c == '\n'; }

inline pairs model_header(const std::string& in, bool lowercase) {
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

}  // namespace models

#endif  // TESTS_CPP_QUILLET_MODELS_H
