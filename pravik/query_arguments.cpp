// The arguments of the query methods that Pravik and Image share: keys and
// prefixes converted to units of our own, from strings or from iterables.
#include <cstring>

#include "pravik/module.h"

namespace binding {

bool add_query_key(PyObject* key, bool prefix, key_list* out) {
  if (!PyUnicode_Check(key)) {
    value_error("key must be a unicode string");
    return false;
  }
  if (!prefix && compat::is_empty_text(key)) {
    value_error("key must be nonempty");
    return false;
  }
  compat::text_units text{};
  if (!compat::units_of(key, &text)) return false;
  size_t length = key_length(text);
  uint16_t* room = key_list_add(out, length);
  if (copy_key(text, room)) return true;
  --out->count;  // refused: the key's room is given back
  out->unit_count -= length;
  return false;
}

namespace {

// Every key of an iterable.  A string is one key, not an iterable of its
// characters: refused, as a caller who meant [word] gets a clear error.
bool add_keys(PyObject* iterable, const char* name, bool prefixes, key_list* out) {
  if (PyUnicode_Check(iterable) || PyBytes_Check(iterable)) {
    PyErr_Format(PyExc_TypeError, "%s must be an iterable of strings, not a string", name);
    return false;
  }
  py_ref iterator(PyObject_GetIter(iterable));
  if (!iterator) return false;
  while (py_ref item{PyIter_Next(iterator.get())}) {
    if (!add_query_key(item.get(), prefixes, out)) return false;
  }
  return !PyErr_Occurred();
}

}  // namespace

bool parse_query(PyObject* args, PyObject* kwargs, query_kind kind, query_arguments* out) {
  static char keys[] = "keys";
  static char prefixes[] = "prefixes";
  static char exclude[] = "exclude";
  static char exclude_prefixes[] = "exclude_prefixes";
  static char* all_keywords[] = {keys, prefixes, exclude, exclude_prefixes, nullptr};
  static char* any_keywords[] = {keys, prefixes, nullptr};
  PyObject* given[4] = {nullptr, nullptr, nullptr, nullptr};
  bool all = kind == query_kind::all_of;
  if (!api::parse_tuple_kw(args, kwargs, all ? "O|OOO:all_of" : "O|O:any_of", all ? all_keywords : any_keywords,
                           &given[0], &given[1], &given[2], &given[3])) {
    return false;
  }
  const char* names[] = {keys, prefixes, exclude, exclude_prefixes};
  for (int i = 0; i < 4; ++i) {
    if (given[i] && !add_keys(given[i], names[i], i % 2 == 1, &out->lists[i])) return false;
  }
  return true;
}

bool parse_text(PyObject* args, PyObject* kwargs, const char* format, char* name, key_list* out) {
  char* keywords[] = {name, nullptr};
  PyObject* text = nullptr;
  if (!api::parse_tuple_kw(args, kwargs, format, keywords, &text)) return false;
  if (!text) {
    key_list_add(out, 0);
    return true;
  }
  return add_query_key(text, true, out);
}

PyObject* key_values_pair(const uint16_t* key, size_t key_length, const int32_t* values, size_t count) {
  py_ref text(api::text_from_units(key, key_length));
  if (!text) return nullptr;
  py_ref list(int_list(values, count));
  if (!list) return nullptr;
  PyObject* pair = api::tuple_new(2);
  if (!pair) return nullptr;
  PyTuple_SET_ITEM(pair, 0, text.release());
  PyTuple_SET_ITEM(pair, 1, list.release());
  return pair;
}

}  // namespace binding
