// Python binding of the header parsers: converts the argument, hands each
// parser a sink that builds the result objects, and turns a failed pass into
// an exception.
#include "common/py_handle.h"
#include "quillet/addresses.h"
#include "quillet/encoded_words.h"
#include "quillet/header_parser.h"

namespace {

// Created once per process; no function raises it.
PyObject* quillet_error = nullptr;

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

PyObject* bytes_of(const char* data, size_t length) {
  return api::bytes_from(data, static_cast<Py_ssize_t>(length));
}

// Length of the text that "s" converted from `arg`.  For a str, "s" hands
// out the object's own buffer, whose size is known (and free of zero bytes,
// which "s" checked); only other arguments, such as a converted unicode
// string, need the scan.
size_t argument_length(PyObject* arg, const char* text) {
  if (arg && PyString_Check(arg) && PyString_AS_STRING(arg) == text) {
    return static_cast<size_t>(PyString_GET_SIZE(arg));
  }
  return std::strlen(text);
}

// The first positional argument, or null (a keyword argument, say).
PyObject* first_argument(PyObject* args) {
  return PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
}

bool add_field(void* context, const char* name, size_t name_length, const char* value,
               size_t value_length) {
  PyObject* fields = static_cast<PyObject*>(context);
  py_ref key(bytes_of(name, name_length));
  if (!key) return false;
  PyObject* values = PyDict_GetItem(fields, key.get());  // borrowed
  if (!values) {
    py_ref fresh(api::list_new(0));
    if (!fresh || api::dict_set_item(fields, key.get(), fresh.get()) < 0) return false;
    values = fresh.get();  // the dictionary holds it now
  }
  py_ref text(bytes_of(value, value_length));
  return text && api::list_append(values, text.get()) == 0;
}

// Appends the pair (first, second) to `list`; the tuple takes both items.
bool add_pair(PyObject* list, py_ref* first, py_ref* second) {
  py_ref pair(api::tuple_new(2));
  if (!pair) return false;
  PyTuple_SET_ITEM(pair.get(), 0, first->release());
  PyTuple_SET_ITEM(pair.get(), 1, second->release());
  return api::list_append(list, pair.get()) == 0;
}

bool add_piece(void* context, const char* text, size_t text_length, const char* charset,
               size_t charset_length) {
  py_ref text_item(bytes_of(text, text_length));
  if (!text_item) return false;
  py_ref charset_item;
  if (charset) {
    charset_item.reset(bytes_of(charset, charset_length));
    if (!charset_item) return false;
  } else {
    Py_INCREF(Py_None);
    charset_item.reset(Py_None);
  }
  return add_pair(static_cast<PyObject*>(context), &text_item, &charset_item);
}

bool add_address(void* context, const char* name, size_t name_length, const char* address,
                 size_t address_length) {
  py_ref name_item(bytes_of(name, name_length));
  if (!name_item) return false;
  py_ref address_item(bytes_of(address, address_length));
  if (!address_item) return false;
  return add_pair(static_cast<PyObject*>(context), &name_item, &address_item);
}

PyObject* py_parse_header(PyObject*, PyObject* args, PyObject* kwargs) {
  static char header_kw[] = "header";
  static char lowercase_kw[] = "lowercase_keys";
  static char* keywords[] = {header_kw, lowercase_kw, nullptr};
  const char* header = nullptr;
  PyObject* lowercase_keys = nullptr;
  if (!api::parse_tuple_kw(args, kwargs, "s|O", keywords, &header, &lowercase_keys)) {
    return nullptr;
  }

  py_ref fields(api::dict_new());
  if (!fields) return nullptr;
  header_sink sink = {fields.get(), add_field};
  // Only the True object itself asks for lowercase keys, not any true value.
  size_t length = argument_length(first_argument(args), header);
  return finish(&fields, parse_header_block(header, length, lowercase_keys == Py_True, &sink));
}

PyObject* py_decode_header(PyObject*, PyObject* args) {
  const char* header = nullptr;
  if (!api::parse_tuple(args, "s", &header)) return nullptr;
  py_ref pieces(api::list_new(0));
  if (!pieces) return nullptr;
  word_sink sink = {pieces.get(), add_piece};
  size_t length = argument_length(first_argument(args), header);
  return finish(&pieces, decode_encoded_words(header, length, &sink));
}

PyObject* py_parse_addresses(PyObject*, PyObject* args) {
  const char* header = nullptr;
  if (!api::parse_tuple(args, "s", &header)) return nullptr;
  py_ref pairs(api::list_new(0));
  if (!pairs) return nullptr;
  address_sink sink = {pairs.get(), add_address};
  size_t length = argument_length(first_argument(args), header);
  return finish(&pairs, parse_address_line(header, length, &sink));
}

PyMethodDef quillet_methods[] = {
    FAULT_INJECTION_METHODS
    {"parse_header", as_cfunction(py_parse_header), METH_VARARGS | METH_KEYWORDS,
     "parse_header(header_string, lowercase_keys=False) -> \n"
     "Parse an RFC822-format header. Returns a dict where the keys are header names and the "
     "values are lists of strings.\n"},
    {"parse_addresses", as_cfunction(py_parse_addresses), METH_VARARGS,
     "parse_addresses(header_string) -> \n"
     "Parse an RFC822-format header line and return a list of addresses\n"},
    {"decode_header", as_cfunction(py_decode_header), METH_VARARGS,
     "decode_header(header_string) -> \n"
     "Parse an RFC822-format header line and return a list of (decoded_string, charset) pairs. "
     "This is just like email.utils.decode_header, only faster.\n"},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

MODULE_INIT initquillet(void) {
  PyObject* module = Py_InitModule4("quillet", quillet_methods,
                                    "C accelerators for rfc822 parsing.", nullptr,
                                    PYTHON_API_VERSION);
  if (!module) return;
  if (!quillet_error) {
    quillet_error = PyErr_NewException(const_cast<char*>("quillet.Error"), nullptr, nullptr);
    if (quillet_error) {
      // The module steals one reference; the global keeps its own.
      Py_INCREF(quillet_error);
      if (PyModule_AddObject(module, "Error", quillet_error) < 0) Py_DECREF(quillet_error);
    }
  }
}
