// The pravik module: the Pravik type over one trie store, and the Image type
// over one packed image.  Arguments are checked and converted here; the
// store and the image reader never see a Python object.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/py_handle.h"
#include "pravik/image_reader.h"
#include "pravik/mapped_file.h"
#include "pravik/trie.h"

namespace {

struct pravik_object {
  PyObject_HEAD
  trie* store;
};

trie* store_of(PyObject* self) { return reinterpret_cast<pravik_object*>(self)->store; }

// Created once per process; the module holds it too.
PyObject* error_class = nullptr;

PyObject* value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return nullptr;
}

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

// Copies a Unicode object's code units; a wide build can hold units the
// 16-bit labels cannot.
bool copy_key(PyObject* key, uint16_t* out) {
  Py_ssize_t length = PyUnicode_GET_SIZE(key);
  const Py_UNICODE* text = PyUnicode_AS_UNICODE(key);
  for (Py_ssize_t i = 0; i < length; ++i) {
#if Py_UNICODE_SIZE > 2
    if (static_cast<uint32_t>(text[i]) > 0xFFFF) {
      value_error("pravik can only handle UCS-2 (16-bit) characters");
      return false;
    }
#endif
    out[i] = static_cast<uint16_t>(text[i]);
  }
  return true;
}

// Plain integers are 64-bit here: anything from -2^31 to 2^32 - 1 is taken as
// its 32-bit pattern, anything else refused rather than truncated.
bool copy_values(PyObject* tuple, int32_t* out) {
  Py_ssize_t count = PyTuple_GET_SIZE(tuple);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyTuple_GET_ITEM(tuple, i);
    int64_t value = PyInt_CheckExact(item) ? PyInt_AS_LONG(item) : 0;
    if (!PyInt_CheckExact(item) || value < INT32_MIN || value > static_cast<int64_t>(UINT32_MAX)) {
      value_error("values must be 32-bit unsigned integers (1)");
      return false;
    }
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(value));
  }
  return true;
}

// The checks of an added key and its values that come before any copying, in
// the order that decides which error a bad item raises.
bool check_item(PyObject* key, PyObject* values) {
  if (!PyTuple_CheckExact(values)) {
    value_error("values must a tuple of 32-bit unsigned integers");
    return false;
  }
  if (PyUnicode_Check(key) && PyUnicode_GET_SIZE(key) == 0) {
    value_error("key must be nonempty");
    return false;
  }
  if (!PyUnicode_CheckExact(key)) {
    value_error("key must be a unicode string");
    return false;
  }
  return true;
}

// Everything is checked and converted before the insertion, so a refused key
// leaves the trie as it was.
bool add_key(trie* store, PyObject* key, PyObject* values) {
  if (!check_item(key, values)) return false;
  key_units units;
  value_words words;
  uint16_t* unit_out = scratch_reserve(&units, static_cast<size_t>(PyUnicode_GET_SIZE(key)));
  int32_t* value_out = scratch_reserve(&words, static_cast<size_t>(PyTuple_GET_SIZE(values)));
  if (!copy_key(key, unit_out) || !copy_values(values, value_out)) return false;
  trie_insert(store, units.data, units.count, words.data, words.count);
  return true;
}

// The batch of a constructor call, released on every path.
struct batch_holder {
  trie_batch batch{};
  batch_holder() = default;
  batch_holder(const batch_holder&) = delete;
  batch_holder& operator=(const batch_holder&) = delete;
  ~batch_holder() { trie_batch_free(&batch); }
};

// Every item is checked and converted in the dictionary's order, so the first
// bad item is the one that raises; only then is anything inserted, in key
// order (see trie_batch).
bool load_tokens(trie* store, PyObject* tokens) {
  batch_holder holder;
  // One reservation of the exact totals: the batch is then one block, which
  // goes back to the system whole when released.  Items the loop below
  // refuses may be counted wrongly or not at all; it stops at the first.
  size_t units = 0;
  size_t words = 0;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* values = nullptr;
  while (PyDict_Next(tokens, &pos, &key, &values)) {
    if (PyUnicode_Check(key)) units += static_cast<size_t>(PyUnicode_GET_SIZE(key));
    if (PyTuple_Check(values)) words += static_cast<size_t>(PyTuple_GET_SIZE(values));
  }
  trie_batch_reserve(&holder.batch, static_cast<size_t>(PyDict_Size(tokens)), units, words);
  // The items' objects lie wherever their maker left them; fetching the
  // entries a few slots ahead overlaps those cache misses.
  const PyDictEntry* table = reinterpret_cast<PyDictObject*>(tokens)->ma_table;
  Py_ssize_t last = reinterpret_cast<PyDictObject*>(tokens)->ma_mask;
  pos = 0;
  while (PyDict_Next(tokens, &pos, &key, &values)) {
    if (pos + 16 <= last) {
      __builtin_prefetch(table[pos + 16].me_key);
      __builtin_prefetch(table[pos + 16].me_value);
    }
    if (pos + 8 <= last) {
      PyObject* ahead_key = table[pos + 8].me_key;
      PyObject* ahead_values = table[pos + 8].me_value;
      if (ahead_values && PyUnicode_CheckExact(ahead_key)) __builtin_prefetch(PyUnicode_AS_UNICODE(ahead_key));
      if (ahead_values && PyTuple_CheckExact(ahead_values) && PyTuple_GET_SIZE(ahead_values) > 0) {
        __builtin_prefetch(PyTuple_GET_ITEM(ahead_values, 0));
      }
    }
    if (!check_item(key, values)) return false;
    uint16_t* unit_out = nullptr;
    int32_t* value_out = nullptr;
    trie_batch_append(&holder.batch, static_cast<size_t>(PyUnicode_GET_SIZE(key)),
                      static_cast<size_t>(PyTuple_GET_SIZE(values)), &unit_out, &value_out);
    if (!copy_key(key, unit_out) || !copy_values(values, value_out)) return false;
  }
  trie_insert_batch(store, &holder.batch);
  return true;
}

// A keyword name from **kwargs may be unicode; the interpreter's own keyword
// parsing matches it like the str, so this does too.
bool is_tokens_name(PyObject* name) {
  static const char tokens_name[] = "tokens";
  const Py_ssize_t length = sizeof tokens_name - 1;
  if (PyString_Check(name)) {
    return PyString_GET_SIZE(name) == length && memcmp(PyString_AS_STRING(name), tokens_name, length) == 0;
  }
  if (!PyUnicode_Check(name) || PyUnicode_GET_SIZE(name) != length) return false;
  const Py_UNICODE* units = PyUnicode_AS_UNICODE(name);
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (units[i] != static_cast<Py_UNICODE>(tokens_name[i])) return false;
  }
  return true;
}

// Pravik(tokens=d) is Pravik(d); any other keyword is left to subclasses.
// Scanning the keywords needs no allocation, so it cannot fail.
PyObject* keyword_tokens(PyObject* kwargs) {
  if (!kwargs) return nullptr;
  Py_ssize_t pos = 0;
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &pos, &name, &value)) {
    if (is_tokens_name(name)) return value;
  }
  return nullptr;
}

PyObject* pravik_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* tokens = nullptr;
  if (!api::parse_tuple(args, "|O", &tokens)) return nullptr;
  if (PyObject* named = keyword_tokens(kwargs)) {
    if (tokens) {
      PyErr_SetString(PyExc_TypeError, "Argument given by name ('tokens') and position (1)");
      return nullptr;
    }
    tokens = named;
  }
  py_ref self(api::type_alloc(type));
  if (!self) return nullptr;
  trie* store = trie_new();
  reinterpret_cast<pravik_object*>(self.get())->store = store;
  if (!tokens) return self.release();
  if (!PyDict_CheckExact(tokens)) return value_error("tokens must be a dict");
  if (!load_tokens(store, tokens)) return nullptr;
  return self.release();
}

int pravik_init(PyObject*, PyObject*, PyObject*) { return 0; }

void pravik_dealloc(PyObject* self) {
  trie_free(store_of(self));
  Py_TYPE(self)->tp_free(self);
}

PyObject* pravik_add(PyObject* self, PyObject* args) {
  PyObject* key = nullptr;
  PyObject* values = nullptr;
  if (!api::parse_tuple(args, "OO", &key, &values)) return nullptr;
  if (!add_key(store_of(self), key, values)) return nullptr;
  Py_RETURN_NONE;
}

// One argument, taken directly (METH_O): lookups are the hot path.
PyObject* pravik_find(PyObject* self, PyObject* key) {
  if (!PyUnicode_Check(key)) return value_error("key must be a unicode string");
  if (PyUnicode_GET_SIZE(key) == 0) return value_error("key must be nonempty");
  // The lookup reads the string's own units: no copy on the hot path.
  size_t length = static_cast<size_t>(PyUnicode_GET_SIZE(key));
  int32_t count = 0;
#if Py_UNICODE_SIZE == 2
  const int32_t* values =
      trie_find(store_of(self), reinterpret_cast<const uint16_t*>(PyUnicode_AS_UNICODE(key)), length, &count);
#else
  static_assert(sizeof(Py_UNICODE) == sizeof(uint32_t), "a wide build holds 32-bit units");
  bool wide = false;
  const uint32_t* units = reinterpret_cast<const uint32_t*>(PyUnicode_AS_UNICODE(key));
  const int32_t* values = trie_find_wide(store_of(self), units, length, &count, &wide);
  if (wide) return value_error("pravik can only handle UCS-2 (16-bit) characters");
#endif
  if (!values) Py_RETURN_NONE;
  // Creating the list can run a collection, and the __del__ methods it runs
  // may add to this trie and move the value array: read the values out first.
  value_words copy;
  int32_t* found = scratch_reserve(&copy, static_cast<size_t>(count));
  memcpy(found, values, static_cast<size_t>(count) * sizeof *found);
  values = nullptr;
  py_ref list(api::list_new(count));
  if (!list) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    PyObject* item = api::int_from(found[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), i, item);
  }
  return list.release();
}

PyObject* pravik_pack(PyObject* self, PyObject* args, PyObject* kwargs) {
  static char path_compression[] = "path_compression";
  static char* keywords[] = {path_compression, nullptr};
  PyObject* compress = nullptr;
  if (!api::parse_tuple_kw(args, kwargs, "|O", keywords, &compress)) return nullptr;
  if (compress && compress != Py_False) return value_error("path compression is not supported");
  int32_t length = 0;
  const uint8_t* image = trie_pack(store_of(self), &length);
  if (!image || length == 0) return value_error("could not pack this trie");
  // A byte string is not tracked by the collector, so copying the cached
  // image into one runs no Python code that could repack or free it.
  return api::bytes_from(reinterpret_cast<const char*>(image), length);
}

PyObject* pravik_printstats(PyObject* self, PyObject*) {
  trie_printstats(store_of(self));
  Py_RETURN_NONE;
}

PyObject* pravik_dump(PyObject* self, PyObject*) {
  trie_dump(store_of(self));
  Py_RETURN_NONE;
}

// A trie cannot be rebuilt from what the default reduction saves (nothing:
// the store is not an attribute), so copying or pickling would hand back an
// empty trie.  Refuse it as the interpreter refuses its own unpicklable types;
// a subclass that defines its own reduction gets that instead.
PyObject* pravik_reduce(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "can't pickle Pravik objects");
  return nullptr;
}

PyMethodDef pravik_methods[] = {
    {"add", pravik_add, METH_VARARGS, "Add a key and associated values to the trie."},
    {"find", pravik_find, METH_O,
     "Find a key in the trie and return a list of its associated values, or None if the key is "
     "not in the tire."},
    {"find_packed", pravik_find, METH_O, "Deprecated."},
    {"pack", as_cfunction(pravik_pack), METH_VARARGS | METH_KEYWORDS,
     "Pack a trie into a sequence of bytes."},
    {"raw", as_cfunction(pravik_pack), METH_VARARGS | METH_KEYWORDS,
     "Return the raw bytes of a packed trie."},
    {"printstats", pravik_printstats, METH_VARARGS, "Print trie stats to the console."},
    {"dump", pravik_dump, METH_VARARGS, "Dump trie to console for debugging."},
    {"__reduce__", pravik_reduce, METH_NOARGS, "Pravik objects cannot be copied or pickled."},
    {nullptr, nullptr, 0, nullptr},
};

// Filled in field by field at import: C++ has no designated initializers for
// the interpreter's long type record.
PyTypeObject pravik_type;

int ready_type() {
  PyTypeObject* type = &pravik_type;
  Py_REFCNT(type) = 1;  // static, never released
  type->tp_name = "pravik.Pravik";
  type->tp_basicsize = sizeof(pravik_object);
  type->tp_itemsize = 0;
  type->tp_dealloc = pravik_dealloc;
  type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  type->tp_doc = "pravik objects";
  type->tp_methods = pravik_methods;
  type->tp_init = pravik_init;
  type->tp_new = pravik_new;
  return PyType_Ready(type);
}

// ---------------------------------------------------------------------------
// Image: a packed image read in place

struct image_object {
  PyObject_HEAD
  Py_buffer view;   // held exported while the Image lives; view.obj is null for a mapped file
  mapped_file map;  // Image.open's mapping
  image_reader reader;
  bool checked;  // stats holds the figures of a full check
  image_stats stats;
};

struct image_items_object {
  PyObject_HEAD
  PyObject* image;  // owned: keeps the buffer exported while the walk reads it
  image_walk walk;
  bool running;  // a collection inside a step may run Python code that steps again
};

image_object* as_image(PyObject* self) { return reinterpret_cast<image_object*>(self); }

PyTypeObject image_type;
PyTypeObject image_items_type;

PyObject* image_failure(image_error* e) {
  PyErr_SetString(error_class, e->message);
  image_error_clear(e);
  return nullptr;
}

// Looks a key up by its own storage, with the same refusals as Pravik.find.
// False with an exception set if the key is refused or the image is malformed.
bool image_lookup_key(image_object* self, PyObject* key, image_lookup* result, image_values* values) {
  if (!PyUnicode_Check(key)) {
    value_error("key must be a unicode string");
    return false;
  }
  if (PyUnicode_GET_SIZE(key) == 0) {
    value_error("key must be nonempty");
    return false;
  }
  image_error e{};
  size_t length = static_cast<size_t>(PyUnicode_GET_SIZE(key));
#if Py_UNICODE_SIZE == 2
  *result = image_find(&self->reader, reinterpret_cast<const uint16_t*>(PyUnicode_AS_UNICODE(key)), length, values, &e);
#else
  bool wide = false;
  *result = image_find_wide(&self->reader, reinterpret_cast<const uint32_t*>(PyUnicode_AS_UNICODE(key)), length,
                            values, &wide, &e);
  if (wide) {
    value_error("pravik can only handle UCS-2 (16-bit) characters");
    return false;
  }
#endif
  if (*result == image_lookup::malformed) {
    image_failure(&e);
    return false;
  }
  return true;
}

// A key read from the image, as the text type of the interpreter.
PyObject* image_key_text(const uint16_t* units, size_t length) {
  py_ref text(api::unicode_new(static_cast<Py_ssize_t>(length)));
  if (!text) return nullptr;
  Py_UNICODE* out = PyUnicode_AS_UNICODE(text.get());
  for (size_t i = 0; i < length; ++i) out[i] = units[i];
  return text.release();
}

// The buffer stays exported, so the values cannot move while the list is built.
PyObject* image_value_list(const image_reader* reader, const image_values* values) {
  py_ref list(api::list_new(values->count));
  if (!list) return nullptr;
  for (uint32_t i = 0; i < values->count; ++i) {
    PyObject* item = api::int_from(image_value(reader, values, i));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), i, item);
  }
  return list.release();
}

PyObject* image_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static char data_name[] = "data";
  static char* keywords[] = {data_name, nullptr};
  PyObject* data = nullptr;
  if (!api::parse_tuple_kw(args, kwargs, "O:Image", keywords, &data)) return nullptr;
  // A unicode object exposes its internal units as a buffer: not an image.
  if (PyUnicode_Check(data)) {
    PyErr_SetString(PyExc_TypeError, "a bytes-like object is required, not 'unicode'");
    return nullptr;
  }
  py_ref self(api::type_alloc(type));
  if (!self) return nullptr;
  image_object* image = as_image(self.get());
  if (api::get_buffer(data, &image->view, PyBUF_SIMPLE) < 0) return nullptr;
  image_error e{};
  if (!image_open(&image->reader, static_cast<const uint8_t*>(image->view.buf),
                  static_cast<size_t>(image->view.len), &e)) {
    return image_failure(&e);
  }
  return self.release();
}

PyObject* image_open_file(PyObject* cls, PyObject* args) {
  char* path = nullptr;
  if (!api::parse_tuple(args, "et:open", Py_FileSystemDefaultEncoding, &path)) return nullptr;
  mapped_file map{};
  int error_number = 0;
  bool mapped = map_file(path, &map, &error_number);
  if (!mapped) {
    errno = error_number;
    PyErr_SetFromErrnoWithFilename(PyExc_IOError, path);
  }
  PyMem_Free(path);
  if (!mapped) return nullptr;
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
  py_ref self(api::type_alloc(type));
  if (!self) {
    unmap_file(&map);
    return nullptr;
  }
  image_object* image = as_image(self.get());
  image->map = map;
  image_error e{};
  if (!image_open(&image->reader, map.data, map.length, &e)) return image_failure(&e);
  return self.release();
}

void image_dealloc(PyObject* self) {
  image_object* image = as_image(self);
  if (image->view.obj) PyBuffer_Release(&image->view);
  unmap_file(&image->map);
  Py_TYPE(self)->tp_free(self);
}

PyObject* image_find_method(PyObject* self, PyObject* key) {
  image_lookup result = image_lookup::absent;
  image_values values{};
  if (!image_lookup_key(as_image(self), key, &result, &values)) return nullptr;
  if (result != image_lookup::found) Py_RETURN_NONE;
  return image_value_list(&as_image(self)->reader, &values);
}

int image_contains(PyObject* self, PyObject* key) {
  image_lookup result = image_lookup::absent;
  image_values values{};
  if (!image_lookup_key(as_image(self), key, &result, &values)) return -1;
  return result == image_lookup::found;
}

// The figures come from one full check, kept for later calls.
bool image_checked(image_object* image) {
  if (image->checked) return true;
  image_error e{};
  if (!image_check(&image->reader, &image->stats, &e)) {
    image_failure(&e);
    return false;
  }
  image->checked = true;
  return true;
}

Py_ssize_t image_length(PyObject* self) {
  image_object* image = as_image(self);
  if (!image_checked(image)) return -1;
  return static_cast<Py_ssize_t>(image->stats.node_records - image->stats.nodes_without_values);
}

PyObject* image_check_method(PyObject* self, PyObject*) {
  if (!image_checked(as_image(self))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* image_stats_method(PyObject* self, PyObject*) {
  image_object* image = as_image(self);
  if (!image_checked(image)) return nullptr;
  image_figure figures[image_figure_count];
  image_stats_figures(&image->stats, figures);
  py_ref dict(api::dict_new());
  if (!dict) return nullptr;
  for (const image_figure& figure : figures) {
    py_ref name(api::text_from_ascii(figure.name));
    if (!name) return nullptr;
    py_ref value(api::int_from(static_cast<long>(figure.value)));
    if (!value || api::dict_set_item(dict.get(), name.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* image_items_method(PyObject* self, PyObject*) {
  py_ref items(api::type_alloc(&image_items_type));
  if (!items) return nullptr;
  image_items_object* it = reinterpret_cast<image_items_object*>(items.get());
  Py_INCREF(self);
  it->image = self;
  return items.release();
}

void image_items_dealloc(PyObject* self) {
  image_items_object* it = reinterpret_cast<image_items_object*>(self);
  image_walk_free(&it->walk);
  Py_XDECREF(it->image);
  Py_TYPE(self)->tp_free(self);
}

// One (key, values) pair per step; a malformed image raises where the walk
// meets the fault, with the message of the image's first fault.
PyObject* image_items_next(PyObject* self) {
  image_items_object* it = reinterpret_cast<image_items_object*>(self);
  if (it->running) {
    PyErr_SetString(PyExc_RuntimeError, "Image items iterator already running");
    return nullptr;
  }
  const image_reader* reader = &as_image(it->image)->reader;
  image_entry entry{};
  image_error e{};
  walk_step step = image_walk_next(reader, &it->walk, &entry, &e);
  switch (step) {
    case walk_step::done:
      return nullptr;
    case walk_step::malformed:
      image_explain(reader, &e);
      return image_failure(&e);
    case walk_step::entry:
      break;
  }
  it->running = true;
  py_ref key(image_key_text(entry.key, entry.key_length));
  py_ref values(key ? image_value_list(reader, &entry.values) : nullptr);
  py_ref pair(values ? api::tuple_new(2) : nullptr);
  it->running = false;
  if (!pair) return nullptr;
  PyTuple_SET_ITEM(pair.get(), 0, key.release());
  PyTuple_SET_ITEM(pair.get(), 1, values.release());
  return pair.release();
}

PyMethodDef image_methods[] = {
    {"open", image_open_file, METH_VARARGS | METH_CLASS,
     "Image.open(path) -> Image of the file at path, mapped read-only and shared; the mapping lasts as long "
     "as the Image."},
    {"find", image_find_method, METH_O,
     "Find a key in the image and return a list of its associated values, or None if the key is not in the "
     "image or has no values."},
    {"items", image_items_method, METH_NOARGS,
     "Return an iterator over (key, values) for every key that has values, in the image's order (by label)."},
    {"check", image_check_method, METH_NOARGS,
     "Check the whole image; raise pravik.Error naming the word position of its first fault."},
    {"stats", image_stats_method, METH_NOARGS, "Return a dict of the image's size figures."},
    {nullptr, nullptr, 0, nullptr},
};

PySequenceMethods image_sequence;

const char image_doc[] =
    "Image(data) -> a packed trie image, read in place.\n"
    "\n"
    "data holds the bytes Pravik.pack returned: bytes, or any object with a read-only buffer. The Image keeps "
    "that buffer exported and does not copy it; creating one checks only the header words. find, in and items "
    "read the image as Pravik.find reads the trie that was packed, except that a key stored without values "
    "reads as absent: the format gives it the same record as an inner node. A malformed image raises "
    "pravik.Error, naming the word position, wherever it is read; check() reads all of it.";

int ready_image_types() {
  PyTypeObject* type = &image_type;
  Py_REFCNT(type) = 1;  // static, never released
  type->tp_name = "pravik.Image";
  type->tp_basicsize = sizeof(image_object);
  type->tp_dealloc = image_dealloc;
  type->tp_flags = Py_TPFLAGS_DEFAULT;
  type->tp_doc = image_doc;
  type->tp_methods = image_methods;
  type->tp_new = image_new;
  image_sequence.sq_length = image_length;
  image_sequence.sq_contains = image_contains;
  type->tp_as_sequence = &image_sequence;
  if (PyType_Ready(type) < 0) return -1;

  PyTypeObject* items = &image_items_type;
  Py_REFCNT(items) = 1;
  items->tp_name = "pravik.ImageItems";
  items->tp_basicsize = sizeof(image_items_object);
  items->tp_dealloc = image_items_dealloc;
  items->tp_flags = Py_TPFLAGS_DEFAULT;
  items->tp_doc = "Iterator over the (key, values) pairs of an Image.";
  items->tp_iter = PyObject_SelfIter;
  items->tp_iternext = image_items_next;
  return PyType_Ready(items);
}

PyMethodDef module_functions[] = {FAULT_INJECTION_METHODS{nullptr, nullptr, 0, nullptr}};

}  // namespace

MODULE_INIT initpravik(void) {
  if (ready_type() < 0 || ready_image_types() < 0) return;
  PyObject* module = Py_InitModule4("pravik", module_functions, "C trie implementation", nullptr,
                                    PYTHON_API_VERSION);
  if (!module) return;
  Py_INCREF(&pravik_type);
  if (PyModule_AddObject(module, "Pravik", reinterpret_cast<PyObject*>(&pravik_type)) < 0) return;
  Py_INCREF(&image_type);
  if (PyModule_AddObject(module, "Image", reinterpret_cast<PyObject*>(&image_type)) < 0) return;
  if (!error_class) error_class = PyErr_NewException(const_cast<char*>("pravik.Error"), nullptr, nullptr);
  if (!error_class) return;
  Py_INCREF(error_class);
  PyModule_AddObject(module, "Error", error_class);
}
