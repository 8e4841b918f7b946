// The pravik module: creates the module's types and its Error class, and
// holds the conversions its types share.  Each type lives in its own file:
// Pravik in pravik_type.cpp, Image and its iterator in image_type.cpp.
#include <cstdint>
#include <cstring>

#include "common/py_handle.h"
#include "common/version.h"
#include "pravik/module.h"
#include "pravik/trie.h"

namespace binding {

PyObject* value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return nullptr;
}

size_t key_length(const compat::text_units& key) {
  if (key.width < 4 || !compat::astral_as_surrogate_pair) return key.length;
  const uint32_t* units = static_cast<const uint32_t*>(key.data);
  size_t length = key.length;
  for (size_t i = 0; i < key.length; ++i) length += units[i] > 0xFFFF;
  return length;
}

bool copy_key(const compat::text_units& key, uint16_t* out) {
  switch (key.width) {
    case 1: {
      const uint8_t* units = static_cast<const uint8_t*>(key.data);
      for (size_t i = 0; i < key.length; ++i) out[i] = units[i];
      return true;
    }
    case 2:
      if (key.length > 0) memcpy(out, key.data, key.length * sizeof *out);
      return true;
    default:
      break;
  }
  const uint32_t* units = static_cast<const uint32_t*>(key.data);
  for (size_t i = 0; i < key.length; ++i) {
    uint32_t c = units[i];
    if (c <= 0xFFFF) {
      *out++ = static_cast<uint16_t>(c);
    } else if (!compat::astral_as_surrogate_pair) {
      value_error("pravik can only handle UCS-2 (16-bit) characters");
      return false;
    } else {
      c -= 0x10000;
      *out++ = static_cast<uint16_t>(0xD800 | (c >> 10));
      *out++ = static_cast<uint16_t>(0xDC00 | (c & 0x3FF));
    }
  }
  return true;
}

PyObject* int_list(const int32_t* values, size_t count) {
  py_ref list(api::list_new(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    PyObject* item = api::int_from(values[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace binding

namespace {

using binding::pravik_state;

// The store takes its memory from the interpreter, as the objects do.
const trie_allocator interpreter_allocator = {PyMem_Malloc, PyMem_Realloc, PyMem_Free};

// The module's own functions: one entry a function.
PyMethodDef module_functions[] = {
    {"merge", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(binding::merge_images)),
     METH_VARARGS | METH_KEYWORDS,
     "merge(images, offsets, path=None) -> the packed image of the union of images (pravik.Image objects), "
     "each image's values shifted by its offset; bytes, or None once written to path (under a temporary name, "
     "then renamed). ValueError where a shifted value leaves 0..2**31-1 or two images' shifted ranges "
     "overlap; pravik.Error naming the key where the union passes the format's caps."},
    FAULT_INJECTION_METHODS{nullptr, nullptr, 0, nullptr}};

// The type and the Error class are made once per module object (once per
// process on 2.7, where the state is static).
int pravik_exec(PyObject* module) {
  trie_set_allocator(&interpreter_allocator);
  pravik_state* state = compat::module_state<pravik_state>(module);
  if (!state->type) state->type = compat::type_from_layout(module, &binding::pravik_layout);
  if (!state->type || compat::add_object(module, "Pravik", state->type) < 0) return -1;
  if (!state->image_type) state->image_type = compat::type_from_layout(module, &binding::image_layout);
  if (!state->image_type || compat::add_object(module, "Image", state->image_type) < 0) return -1;
  if (!state->image_items_type) {
    state->image_items_type = compat::type_from_layout(module, &binding::image_items_layout);
  }
  if (!state->image_items_type) return -1;
  compat::forbid_instances(state->image_items_type);  // made by Image.keys and Image.items only
  if (!state->items_type) state->items_type = compat::type_from_layout(module, &binding::items_layout);
  if (!state->items_type) return -1;
  compat::forbid_instances(state->items_type);  // made by Pravik.keys and Pravik.items only
  if (!state->error) state->error = PyErr_NewException(const_cast<char*>("pravik.Error"), nullptr, nullptr);
  if (!state->error) return -1;
  if (PyModule_AddStringConstant(module, "__version__", PRAVIK_QUILLET_VERSION) < 0) return -1;
  compat::note_state<pravik_state>(module);
  return compat::add_object(module, "Error", state->error);
}

}  // namespace

DEFINE_MODULE(pravik, "C trie implementation", module_functions, pravik_state, pravik_exec)
