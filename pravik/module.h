// What the binding's files share: the module state, the types' layouts, and
// the conversions of keys and value lists that both types make.
#ifndef PRAVIK_MODULE_H
#define PRAVIK_MODULE_H

#include <cstddef>
#include <cstdint>

#include "common/py_handle.h"
#include "pravik/trie.h"  // the checked allocation that scratch uses

struct image_reader;

namespace binding {

// What a module object keeps alive: its types and its Error class.
struct pravik_state {
  PyObject* type;
  PyObject* error;
  PyObject* image_type;
  PyObject* image_items_type;
};

inline pravik_state* state_of(PyObject* self) { return compat::type_state<pravik_state>(Py_TYPE(self)); }

extern compat::type_layout pravik_layout;       // pravik_type.cpp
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

}  // namespace binding

#endif  // PRAVIK_MODULE_H
