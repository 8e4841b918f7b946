// What the binding's files share: the module state, the types' layouts, and
// the conversions of keys and value lists that both types make.
#ifndef PRAVIK_MODULE_H
#define PRAVIK_MODULE_H

#include <cstddef>
#include <cstdint>

#include "common/py_handle.h"
#include "pravik/trie.h"  // the checked allocation that scratch uses
#include "pravik/value_sets.h"

struct image_reader;

namespace binding {

// What a module object keeps alive: its types and its Error class.
struct pravik_state {
  PyObject* type;
  PyObject* error;
  PyObject* image_type;
  PyObject* image_items_type;
  PyObject* items_type;  // the Pravik's iterator
};

inline pravik_state* state_of(PyObject* self) { return compat::type_state<pravik_state>(Py_TYPE(self)); }

extern compat::type_layout pravik_layout;       // pravik_type.cpp
extern compat::type_layout items_layout;        // pravik_type.cpp
extern compat::type_layout image_layout;        // image_type.cpp
extern compat::type_layout image_items_layout;  // image_type.cpp

PyObject* value_error(const char* message);

// Room for a short key or value tuple on the stack; longer ones go to the heap.
template <typename T, size_t N>
struct scratch {
  T local[N];
  T* data = local;
  size_t count = 0;
  scratch() = default;
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  ~scratch() {
    if (data != local) CHECKED_FREE(data);
  }
};

template <typename T, size_t N>
T* scratch_reserve(scratch<T, N>* s, size_t count) {
  if (count > N) s->data = static_cast<T*>(CHECKED_CALLOC(count, sizeof(T)));
  s->count = count;
  return s->data;
}

using key_units = scratch<uint16_t, 128>;
using value_words = scratch<int32_t, 16>;

using key_units = scratch<uint16_t, 128>;

// The key's length in 16-bit units: where the host splits code points above
// U+FFFF into surrogate pairs, each counts two.
size_t key_length(const compat::text_units& key);

// Copies a key's code units as 16-bit units (key_length of them).  A code
// point above U+FFFF becomes a surrogate pair, or is refused where the host
// keeps it as one unit that no 16-bit label can match.
bool copy_key(const compat::text_units& key, uint16_t* out);

// A list of values that nothing the list's creation runs can change.
PyObject* int_list(const int32_t* values, size_t count);

// The reader of a pravik.Image of this module; null with TypeError set for
// anything else.  Valid while the Image lives.
const image_reader* image_reader_of(PyObject* module, PyObject* obj);

// pravik.merge(images, offsets, path=None), in merge_function.cpp.
PyObject* merge_images(PyObject* module, PyObject* args, PyObject* kwargs);

// ---------------------------------------------------------------------------
// The query methods' arguments (query_arguments.cpp).  Every argument is
// converted to units of our own before the store or the image is read, so
// that no Python code runs (an iterable's own, a collection's) between the
// read and the result.

// A key as find takes it, or a prefix (which may be empty), appended to *out.
bool add_query_key(PyObject* key, bool prefix, key_list* out);

// The keys of all_of(keys, prefixes=(), exclude=(), exclude_prefixes=())
// or any_of(keys, prefixes=()): lists 0 to 3 in that order.
struct query_arguments {
  key_list lists[4]{};
  query_arguments() = default;
  query_arguments(const query_arguments&) = delete;
  query_arguments& operator=(const query_arguments&) = delete;
  ~query_arguments() {
    for (key_list& l : lists) key_list_free(&l);
  }
};

enum class query_kind { all_of, any_of };
bool parse_query(PyObject* args, PyObject* kwargs, query_kind kind, query_arguments* out);

// The one optional text argument of keys(prefix=""), items(prefix=""), or
// the one required one of longest_prefix(text) and prefixes(text).
bool parse_text(PyObject* args, PyObject* kwargs, const char* format, char* name, key_list* out);

// A (key, values) pair from copies the caller owns.
PyObject* key_values_pair(const uint16_t* key, size_t key_length, const int32_t* values, size_t count);

}  // namespace binding

#endif  // PRAVIK_MODULE_H
