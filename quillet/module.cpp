// Python binding of the header parsers: takes the argument's bytes, hands
// each parser a sink that builds the result objects, and turns a failed pass
// into an exception.
#include <cstdint>
#include <cstring>

#include "common/py_handle.h"
#include "common/version.h"
#include "quillet/addresses.h"
#include "quillet/encoded_words.h"
#include "quillet/header_parser.h"

namespace {

constexpr size_t shared_slots = 128;
constexpr size_t longest_shared_text = 64;  // longer ones are not kept alive

// What a module object keeps alive: its Error class, which no function
// raises, and the field names and charset names made last, by a hash of
// their bytes.
struct quillet_state {
  PyObject* error;
  PyObject* shared[shared_slots];
};

// A sink's context: the result being built, whether its texts are str (for
// a str argument, decoded as it was encoded) or bytes, and the module's
// shared texts.
struct result_builder {
  PyObject* result;
  bool as_str;
  PyObject** shared;
  const compat::text_argument* whole;  // decode_header's argument, or null
};

// A slot only has to tell a few dozen names apart, and a collision costs
// no more than a new object: the length and three bytes do, without a loop
// over every byte of every name.
uint32_t text_hash(const char* data, size_t length) {
  if (length == 0) return 0;
  auto byte = [data](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  uint32_t hash = static_cast<uint32_t>(length) * 0x9E3779B1u;
  hash ^= byte(0) | (byte(length / 2) << 8) | (byte(length - 1) << 16);
  hash *= 0x85EBCA6Bu;
  return hash ^ (hash >> 15);
}

enum class text_kind { BYTES, NATIVE };

bool holds_text(PyObject* obj, text_kind kind, const char* data, size_t length) {
  const char* held = nullptr;
  size_t held_length = 0;
  if (!obj) return false;
  bool exact = kind == text_kind::BYTES ? compat::exact_bytes(obj, &held, &held_length)
                                        : compat::exact_ascii_native(obj, &held, &held_length);
  return exact && held_length == length && std::memcmp(held, data, length) == 0;
}

bool is_ascii(const char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(data[i]) >= 0x80) return false;
  }
  return true;
}

PyObject* make_text(text_kind kind, const char* data, size_t length) {
  Py_ssize_t size = static_cast<Py_ssize_t>(length);
  return kind == text_kind::BYTES ? api::bytes_from(data, size) : api::native_from(data, size);
}

// A text of the result, of the argument's own type.
PyObject* text_of(const result_builder* builder, const char* data, size_t length) {
  return make_text(builder->as_str ? text_kind::NATIVE : text_kind::BYTES, data, length);
}

// A mailbox's blocks share a few dozen field names and a few charsets, so
// such a text is the object made for an earlier call while either of its two
// slots still holds it: no allocation, and its hash is already known.  The
// texts are immutable, so sharing one between results changes no result.
PyObject* shared_text(PyObject** table, text_kind kind, const char* data, size_t length) {
  bool shareable = fault::reuse_across_calls && length <= longest_shared_text &&
                   (kind == text_kind::BYTES || is_ascii(data, length));
  if (!shareable) return make_text(kind, data, length);
  uint32_t hash = text_hash(data, length) ^ static_cast<uint32_t>(kind);
  PyObject** first = &table[hash % shared_slots];
  PyObject** second = &table[(hash / shared_slots) % shared_slots];
  PyObject* held = holds_text(*first, kind, data, length)    ? *first
                   : holds_text(*second, kind, data, length) ? *second
                                                             : nullptr;
  if (held) {
    Py_INCREF(held);
    return held;
  }
  PyObject* made = make_text(kind, data, length);
  if (!made) return nullptr;
  PyObject** slot = !*first || *second ? first : second;
  PyObject* old = *slot;
  Py_INCREF(made);
  *slot = made;
  Py_XDECREF(old);  // a string: freeing it runs no Python code
  return made;
}

// A field name: shared when it is bytes.
PyObject* key_of(const result_builder* builder, const char* name, size_t length) {
  if (builder->as_str) return text_of(builder, name, length);
  return shared_text(builder->shared, text_kind::BYTES, name, length);
}

// Every sink failure comes from an api:: call, which has set the exception;
// only an accumulator that cannot grow needs one set here.
PyObject* finish(py_ref* result, parse_status status) {
  switch (status) {
    case parse_status::DONE:
      return result->release();
    case parse_status::NO_MEMORY:
      return PyErr_NoMemory();
    case parse_status::ABORTED:
      break;
  }
  return nullptr;
}

bool add_field(void* context, const char* name, size_t name_length, const char* value,
               size_t value_length) {
  const result_builder* builder = static_cast<const result_builder*>(context);
  PyObject* fields = builder->result;
  py_ref key(key_of(builder, name, name_length));
  if (!key) return false;
  py_ref text(text_of(builder, value, value_length));
  if (!text) return false;
  // Borrowed: the dictionary, which only this call can reach, holds it.
  PyObject* values = PyDict_GetItem(fields, key.get());
  if (values) return api::list_append(values, text.get()) == 0;
  // Most fields have one value: its list is made holding it, in one piece.
  py_ref fresh(api::list_new(1));
  if (!fresh) return false;
  PyList_SET_ITEM(fresh.get(), 0, text.release());
  return api::dict_set_item(fields, key.get(), fresh.get()) == 0;
}

// Appends the pair (first, second) to `list`; the tuple takes both items.
bool add_pair(PyObject* list, py_ref* first, py_ref* second) {
  py_ref pair(api::tuple_new(2));
  if (!pair) return false;
  PyTuple_SET_ITEM(pair.get(), 0, first->release());
  PyTuple_SET_ITEM(pair.get(), 1, second->release());
  return api::list_append(list, pair.get()) == 0;
}

// A decoded text is in its own charset, so it is bytes whatever the
// argument was; the charset's name is the native string.
bool add_piece(void* context, const char* text, size_t text_length, const char* charset,
               size_t charset_length) {
  const result_builder* builder = static_cast<const result_builder*>(context);
  py_ref text_item;
  const compat::text_argument* whole = builder->whole;
  const char* ignored_data = nullptr;
  size_t ignored_length = 0;
  if (!charset && whole && whole->object && text == whole->data && text_length == whole->length &&
      compat::exact_bytes(whole->object, &ignored_data, &ignored_length)) {
    // The whole argument is one plain piece: the argument is that text, and
    // a byte string is immutable.
    Py_INCREF(whole->object);
    text_item.reset(whole->object);
  } else {
    text_item.reset(api::bytes_from(text, static_cast<Py_ssize_t>(text_length)));
    if (!text_item) return false;
  }
  py_ref charset_item;
  if (charset) {
    charset_item.reset(shared_text(builder->shared, text_kind::NATIVE, charset, charset_length));
    if (!charset_item) return false;
  } else {
    Py_INCREF(Py_None);
    charset_item.reset(Py_None);
  }
  return add_pair(builder->result, &text_item, &charset_item);
}

bool add_address(void* context, const char* name, size_t name_length, const char* address,
                 size_t address_length) {
  const result_builder* builder = static_cast<const result_builder*>(context);
  py_ref name_item(text_of(builder, name, name_length));
  if (!name_item) return false;
  py_ref address_item(text_of(builder, address, address_length));
  if (!address_item) return false;
  return add_pair(builder->result, &name_item, &address_item);
}

PyObject* py_parse_header(PyObject* module, COMPAT_KEYWORDS_PARAMS) {
  static char header_kw[] = "header";
  static char lowercase_kw[] = "lowercase_keys";
  static char* keywords[] = {header_kw, lowercase_kw, nullptr};
  const compat::positional args = COMPAT_KEYWORDS;
  py_ref tuple;  // outlives the argument, which 2.7 may read from it
  py_ref kwargs;
  compat::text_argument header;
  PyObject* lowercase_keys = nullptr;
  // Positional arguments with a plain byte string first are taken as they
  // are; any other call takes the interpreter's own parsing, whose errors
  // are the ones promised.
  if (!compat::has_keywords(args) && (args.count == 1 || args.count == 2) &&
      compat::take_exact_bytes(args.items[0], &header)) {
    if (args.count == 2) lowercase_keys = args.items[1];
  } else {
    tuple.reset(compat::args_tuple(args));
    if (!tuple || !compat::keywords_dict(args, &kwargs) ||
        !api::parse_tuple_kw(tuple.get(), kwargs.get(), COMPAT_TEXT_FORMAT "|O", keywords,
                             COMPAT_TEXT_TARGET(header), &lowercase_keys) ||
        !compat::hold_text(&header, tuple.get())) {
      return nullptr;
    }
  }
  py_ref fields(api::dict_new());
  if (!fields) return nullptr;
  result_builder builder = {fields.get(), header.is_str,
                            compat::module_state<quillet_state>(module)->shared, nullptr};
  header_sink sink = {&builder, add_field, nullptr};
  // Only the True object itself asks for lowercase keys, not any true value.
  return finish(&fields, parse_header_block(header.data, header.length, lowercase_keys == Py_True, &sink));
}

// The one text argument of decode_header and parse_addresses, taken as
// parse_header takes its first.  Any other call goes through a tuple of
// its arguments and the interpreter's own parsing.
bool parse_text(const compat::positional& args, const char* function, compat::text_argument* text,
                py_ref* tuple) {
  if (!compat::refuse_keywords(args, function)) return false;
  if (args.count == 1 && compat::take_exact_bytes(args.items[0], text)) return true;
  tuple->reset(compat::args_tuple(args));
  return *tuple && api::parse_tuple(tuple->get(), COMPAT_TEXT_FORMAT, COMPAT_TEXT_TARGET(*text)) &&
         compat::hold_text(text, tuple->get());
}

PyObject* py_decode_header(PyObject* module, COMPAT_POSITIONAL_PARAMS) {
  py_ref tuple;  // outlives the argument, which 2.7 may read from it
  compat::text_argument header;
  if (!parse_text(COMPAT_POSITIONAL, "decode_header", &header, &tuple)) return nullptr;
  py_ref pieces(api::list_new(0));
  if (!pieces) return nullptr;
  result_builder builder = {pieces.get(), header.is_str,
                            compat::module_state<quillet_state>(module)->shared, &header};
  word_sink sink = {&builder, add_piece};
  return finish(&pieces, decode_encoded_words(header.data, header.length, &sink));
}

PyObject* py_parse_addresses(PyObject*, COMPAT_POSITIONAL_PARAMS) {
  py_ref tuple;
  compat::text_argument header;
  if (!parse_text(COMPAT_POSITIONAL, "parse_addresses", &header, &tuple)) return nullptr;
  py_ref pairs(api::list_new(0));
  if (!pairs) return nullptr;
  result_builder builder = {pairs.get(), header.is_str, nullptr, nullptr};
  address_sink sink = {&builder, add_address};
  return finish(&pairs, parse_address_line(header.data, header.length, &sink));
}

PyMethodDef quillet_methods[] = {
    FAULT_INJECTION_METHODS
    {"parse_header", as_cfunction(py_parse_header), COMPAT_KEYWORDS_FLAGS,
     "parse_header(header_string, lowercase_keys=False) -> \n"
     "Parse an RFC822-format header. Returns a dict where the keys are header names and the "
     "values are lists of strings.\n"},
    {"parse_addresses", as_cfunction(py_parse_addresses), COMPAT_POSITIONAL_FLAGS,
     "parse_addresses(header_string) -> \n"
     "Parse an RFC822-format header line and return a list of addresses\n"},
    {"decode_header", as_cfunction(py_decode_header), COMPAT_POSITIONAL_FLAGS,
     "decode_header(header_string) -> \n"
     "Parse an RFC822-format header line and return a list of (decoded_string, charset) pairs. "
     "This is just like email.utils.decode_header, only faster.\n"},
    {nullptr, nullptr, 0, nullptr}};

int quillet_exec(PyObject* module) {
  quillet_state* state = compat::module_state<quillet_state>(module);
  if (!state->error) state->error = PyErr_NewException(const_cast<char*>("quillet.Error"), nullptr, nullptr);
  if (!state->error) return -1;
  if (PyModule_AddStringConstant(module, "__version__", PRAVIK_QUILLET_VERSION) < 0) return -1;
  return compat::add_object(module, "Error", state->error);
}

}  // namespace

DEFINE_MODULE(quillet, "C accelerators for rfc822 parsing.", quillet_methods, quillet_state, quillet_exec)
