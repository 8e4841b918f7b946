// The pravik module: the Pravik type over one trie store, and the Image type
// over one packed image.  Arguments are checked and converted here; the
// store and the image reader never see a Python object.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/py_handle.h"
#include "common/version.h"
#include "pravik/image_reader.h"
#include "pravik/mapped_file.h"
#include "pravik/trie.h"

namespace {

struct pravik_object {
  PyObject_HEAD
  trie* store;
};

trie* store_of(PyObject* self) { return reinterpret_cast<pravik_object*>(self)->store; }

// What a module object keeps alive: its types and its Error class.
struct pravik_state {
  PyObject* type;
  PyObject* error;
  PyObject* image_type;
  PyObject* image_items_type;
};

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

// The key's length in 16-bit units: where the host splits code points above
// U+FFFF into surrogate pairs, each counts two.
size_t key_length(const compat::text_units& key) {
  if (key.width < 4 || !compat::astral_as_surrogate_pair) return key.length;
  const uint32_t* units = static_cast<const uint32_t*>(key.data);
  size_t length = key.length;
  for (size_t i = 0; i < key.length; ++i) length += units[i] > 0xFFFF;
  return length;
}

// Copies a key's code units as 16-bit units (key_length of them).  A code
// point above U+FFFF becomes a surrogate pair, or is refused where the host
// keeps it as one unit that no 16-bit label can match.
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

// Plain integers are 64-bit here: anything from -2^31 to 2^32 - 1 is taken as
// its 32-bit pattern, anything else refused rather than truncated.
bool copy_values(PyObject* tuple, int32_t* out) {
  Py_ssize_t count = PyTuple_GET_SIZE(tuple);
  for (Py_ssize_t i = 0; i < count; ++i) {
    int64_t value = 0;
    if (!compat::exact_int(PyTuple_GET_ITEM(tuple, i), &value) || value < INT32_MIN ||
        value > static_cast<int64_t>(UINT32_MAX)) {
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
  if (PyUnicode_Check(key) && compat::is_empty_text(key)) {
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
  compat::text_units text{};
  if (!compat::units_of(key, &text)) return false;
  key_units units;
  value_words words;
  uint16_t* unit_out = scratch_reserve(&units, key_length(text));
  int32_t* value_out = scratch_reserve(&words, static_cast<size_t>(PyTuple_GET_SIZE(values)));
  if (!copy_key(text, unit_out) || !copy_values(values, value_out)) return false;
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

// The dictionary's items, read a window ahead of the loop that converts them.
// A key, its units, its tuple and the tuple's numbers lie wherever their
// makers left them, and in a dictionary's order (2.7's is by hash) nearly
// every one is a cache miss.  Asking for them early lets those misses run
// side by side: the objects themselves `ahead` items before their turn, what
// they point to (known only once an object is in) `ahead / 2` items before.
// No Python code runs while the loop goes, so the borrowed references held
// in the window stay valid.
struct item_window {
  static const size_t size = 32;  // a power of two above `ahead`
  static const size_t ahead = 16;
  PyObject* dict;
  Py_ssize_t pos;
  size_t read;   // items taken from the dictionary
  size_t given;  // items handed to the loop
  bool done;
  PyObject* keys[size];
  PyObject* values[size];
};

void fetch_contents(PyObject* key, PyObject* values) {
  if (PyUnicode_CheckExact(key)) compat::prefetch_units(key);
  if (PyTuple_CheckExact(values)) {
    // Numbers made one after another share lines; the first few suffice.
    Py_ssize_t count = std::min<Py_ssize_t>(PyTuple_GET_SIZE(values), 4);
    for (Py_ssize_t i = 0; i < count; ++i) __builtin_prefetch(PyTuple_GET_ITEM(values, i));
  }
}

bool next_item(item_window* w, PyObject** key, PyObject** values) {
  while (!w->done && w->read <= w->given + item_window::ahead) {
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    if (!PyDict_Next(w->dict, &w->pos, &k, &v)) {
      w->done = true;
      break;
    }
    __builtin_prefetch(k);
    __builtin_prefetch(v);
    w->keys[w->read % item_window::size] = k;
    w->values[w->read % item_window::size] = v;
    ++w->read;
  }
  if (w->given == w->read) return false;
  size_t later = w->given + item_window::ahead / 2;
  if (later < w->read) fetch_contents(w->keys[later % item_window::size], w->values[later % item_window::size]);
  *key = w->keys[w->given % item_window::size];
  *values = w->values[w->given % item_window::size];
  ++w->given;
  return true;
}

// Every item is checked and converted in the dictionary's order, so the first
// bad item is the one that raises; only then is anything inserted, in key
// order (see trie_batch).
bool load_tokens(trie* store, PyObject* tokens) {
  batch_holder holder;
  // Each key and tuple is read once: the item count is known, the batch's
  // keys and values grow as they come.
  item_window window{};
  window.dict = tokens;
  PyObject* key = nullptr;
  PyObject* values = nullptr;
  compat::text_units text{};
  trie_batch_reserve(&holder.batch, static_cast<size_t>(PyDict_Size(tokens)), 0, 0);
  while (next_item(&window, &key, &values)) {
    if (!check_item(key, values) || !compat::units_of(key, &text)) return false;
    uint16_t* unit_out = nullptr;
    int32_t* value_out = nullptr;
    trie_batch_append(&holder.batch, key_length(text), static_cast<size_t>(PyTuple_GET_SIZE(values)),
                      &unit_out, &value_out);
    if (!copy_key(text, unit_out) || !copy_values(values, value_out)) return false;
  }
  trie_insert_batch(store, &holder.batch);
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
    // A name from **kwargs may be unicode on 2.7; the interpreter's own
    // keyword parsing matches it like the str, so this does too.
    if (compat::name_is(name, "tokens")) return value;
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
  compat::free_instance(self);
}

PyObject* pravik_add(PyObject* self, PyObject* args) {
  PyObject* key = nullptr;
  PyObject* values = nullptr;
  if (!api::parse_tuple(args, "OO", &key, &values)) return nullptr;
  if (!add_key(store_of(self), key, values)) return nullptr;
  Py_RETURN_NONE;
}

// A list of values that nothing the list's creation runs can change.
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

// One argument, taken directly (METH_O): lookups are the hot path.
PyObject* pravik_find(PyObject* self, PyObject* key) {
  if (!PyUnicode_Check(key)) return value_error("key must be a unicode string");
  if (compat::is_empty_text(key)) return value_error("key must be nonempty");
  compat::text_units text{};
  if (!compat::units_of(key, &text)) return nullptr;
  // The lookup reads the string's own units: no copy on the hot path, but
  // for the code points that become surrogate pairs.
  const trie* store = store_of(self);
  int32_t count = 0;
  const int32_t* values = nullptr;
  switch (text.width) {
    case 1:
      values = trie_find_narrow(store, static_cast<const uint8_t*>(text.data), text.length, &count);
      break;
    case 2:
      values = trie_find(store, static_cast<const uint16_t*>(text.data), text.length, &count);
      break;
    default:
      if (compat::astral_as_surrogate_pair) {
        key_units units;
        uint16_t* unit_out = scratch_reserve(&units, key_length(text));
        copy_key(text, unit_out);
        values = trie_find(store, units.data, units.count, &count);
      } else {
        bool wide = false;
        values = trie_find_wide(store, static_cast<const uint32_t*>(text.data), text.length, &count, &wide);
        if (wide) return value_error("pravik can only handle UCS-2 (16-bit) characters");
      }
      break;
  }
  if (!values) Py_RETURN_NONE;
  // Creating the list can run a collection, and the __del__ methods it runs
  // may add to this trie and move the value array: read the values out first.
  value_words copy;
  int32_t* found = scratch_reserve(&copy, static_cast<size_t>(count));
  memcpy(found, values, static_cast<size_t>(count) * sizeof *found);
  return int_list(found, copy.count);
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

// Python code printed before must come out first; flushing sys.stdout can
// run Python code, so the store is looked at only after it.
PyObject* pravik_printstats(PyObject* self, PyObject*) {
  if (!compat::flush_python_stdout()) return nullptr;
  trie_printstats(store_of(self));
  Py_RETURN_NONE;
}

PyObject* pravik_dump(PyObject* self, PyObject*) {
  if (!compat::flush_python_stdout()) return nullptr;
  trie_dump(store_of(self));
  Py_RETURN_NONE;
}

// A trie cannot be rebuilt from what the default reduction saves (nothing:
// the store is not an attribute), so copying or pickling would hand back an
// empty trie.  Refuse it as the interpreter refuses its own unpicklable types;
// a subclass that defines its own reduction gets that instead.
PyObject* pravik_reduce(PyObject* self, PyObject*) { return compat::refuse_pickling(self); }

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

compat::type_slot pravik_slots[] = {
    {compat::slot_dealloc, reinterpret_cast<void*>(pravik_dealloc)},
    {compat::slot_doc, const_cast<char*>("pravik objects")},
    {compat::slot_methods, pravik_methods},
    {compat::slot_init, reinterpret_cast<void*>(pravik_init)},
    {compat::slot_new, reinterpret_cast<void*>(pravik_new)},
    {0, nullptr},
};

compat::type_layout pravik_layout = {"pravik.Pravik", sizeof(pravik_object), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, pravik_slots};

// The store takes its memory from the interpreter, as the objects do.
const trie_allocator interpreter_allocator = {PyMem_Malloc, PyMem_Realloc, PyMem_Free};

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
  PyObject* pair;  // owned: the last pair returned, reused once its caller let go of it
  bool running;    // a collection inside a step may run Python code that steps again
};

image_object* as_image(PyObject* self) { return reinterpret_cast<image_object*>(self); }

PyObject* image_failure(PyObject* image, image_error* e) {
  PyErr_SetString(compat::type_state<pravik_state>(Py_TYPE(image))->error, e->message);
  image_error_clear(e);
  return nullptr;
}

// Looks a key up in its own storage, with Pravik.find's refusals.  False
// with an exception set if the key is refused or the image is malformed.
bool image_lookup_key(PyObject* self, PyObject* key, image_lookup* result, image_values* values) {
  if (!PyUnicode_Check(key)) {
    value_error("key must be a unicode string");
    return false;
  }
  if (compat::is_empty_text(key)) {
    value_error("key must be nonempty");
    return false;
  }
  compat::text_units text{};
  if (!compat::units_of(key, &text)) return false;
  const image_reader* reader = &as_image(self)->reader;
  image_error e{};
  switch (text.width) {
    case 1:
      *result = image_find_latin1(reader, static_cast<const uint8_t*>(text.data), text.length, values, &e);
      break;
    case 2:
      *result = image_find(reader, static_cast<const uint16_t*>(text.data), text.length, values, &e);
      break;
    default:
      if (compat::astral_as_surrogate_pair) {
        *result = image_find_utf32(reader, static_cast<const uint32_t*>(text.data), text.length, values, &e);
      } else {
        bool wide = false;
        *result = image_find_wide(reader, static_cast<const uint32_t*>(text.data), text.length, values, &wide, &e);
        if (wide) {
          value_error("pravik can only handle UCS-2 (16-bit) characters");
          return false;
        }
      }
      break;
  }
  if (*result == image_lookup::malformed) {
    image_failure(self, &e);
    return false;
  }
  return true;
}

// The buffer stays exported, but a bytearray may still be written to by
// code a collection runs: the values are read out first.
PyObject* image_value_list(const image_reader* reader, const image_values* values) {
  value_words copy;
  int32_t* out = scratch_reserve(&copy, values->count);
  for (uint32_t i = 0; i < values->count; ++i) out[i] = image_value(reader, values, i);
  return int_list(out, copy.count);
}

PyObject* image_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static char data_name[] = "data";
  static char* keywords[] = {data_name, nullptr};
  PyObject* data = nullptr;
  if (!api::parse_tuple_kw(args, kwargs, "O:Image", keywords, &data)) return nullptr;
  if (compat::refuse_text_buffer(data)) return nullptr;
  py_ref self(api::type_alloc(type));
  if (!self) return nullptr;
  image_object* image = as_image(self.get());
  if (api::get_buffer(data, &image->view, PyBUF_SIMPLE) < 0) return nullptr;
  image_error e{};
  if (!image_open(&image->reader, static_cast<const uint8_t*>(image->view.buf),
                  static_cast<size_t>(image->view.len), &e)) {
    return image_failure(self.get(), &e);
  }
  return self.release();
}

PyObject* image_open_file(PyObject* cls, PyObject* args) {
  compat::path_argument path;
  if (!api::parse_tuple(args, COMPAT_PATH_FORMAT ":open", COMPAT_PATH_TARGETS(path))) return nullptr;
  mapped_file map{};
  int error_number = 0;
  if (!map_file(path.path(), &map, &error_number)) {
    errno = error_number;
    return PyErr_SetFromErrnoWithFilename(PyExc_IOError, path.path());
  }
  py_ref self(api::type_alloc(reinterpret_cast<PyTypeObject*>(cls)));
  if (!self) {
    unmap_file(&map);
    return nullptr;
  }
  image_object* image = as_image(self.get());
  image->map = map;
  image_error e{};
  if (!image_open(&image->reader, map.data, map.length, &e)) return image_failure(self.get(), &e);
  return self.release();
}

void image_dealloc(PyObject* self) {
  image_object* image = as_image(self);
  if (image->view.obj) PyBuffer_Release(&image->view);
  unmap_file(&image->map);
  compat::free_instance(self);
}

PyObject* image_find_method(PyObject* self, PyObject* key) {
  image_lookup result = image_lookup::absent;
  image_values values{};
  if (!image_lookup_key(self, key, &result, &values)) return nullptr;
  if (result != image_lookup::found) Py_RETURN_NONE;
  return image_value_list(&as_image(self)->reader, &values);
}

int image_contains(PyObject* self, PyObject* key) {
  image_lookup result = image_lookup::absent;
  image_values values{};
  if (!image_lookup_key(self, key, &result, &values)) return -1;
  return result == image_lookup::found;
}

// The figures come from one full check, kept for later calls.
bool image_checked(PyObject* self) {
  image_object* image = as_image(self);
  if (image->checked) return true;
  image_error e{};
  if (!image_check(&image->reader, &image->stats, &e)) {
    image_failure(self, &e);
    return false;
  }
  image->checked = true;
  return true;
}

Py_ssize_t image_length(PyObject* self) {
  if (!image_checked(self)) return -1;
  const image_stats& stats = as_image(self)->stats;
  return static_cast<Py_ssize_t>(stats.node_records - stats.nodes_without_values);
}

PyObject* image_check_method(PyObject* self, PyObject*) {
  if (!image_checked(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* image_stats_method(PyObject* self, PyObject*) {
  if (!image_checked(self)) return nullptr;
  image_figure figures[image_figure_count];
  image_stats_figures(&as_image(self)->stats, figures);
  py_ref dict(api::dict_new());
  if (!dict) return nullptr;
  for (const image_figure& figure : figures) {
    py_ref name(api::native_from(figure.name, static_cast<Py_ssize_t>(strlen(figure.name))));
    if (!name) return nullptr;
    py_ref value(api::int_from(static_cast<long>(figure.value)));
    if (!value || api::dict_set_item(dict.get(), name.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* image_items_method(PyObject* self, PyObject*) {
  PyObject* type = compat::type_state<pravik_state>(Py_TYPE(self))->image_items_type;
  py_ref items(api::type_alloc(reinterpret_cast<PyTypeObject*>(type)));
  if (!items) return nullptr;
  image_items_object* it = reinterpret_cast<image_items_object*>(items.get());
  Py_INCREF(self);
  it->image = self;
  return items.release();
}

void image_items_dealloc(PyObject* self) {
  image_items_object* it = reinterpret_cast<image_items_object*>(self);
  image_walk_free(&it->walk);
  Py_XDECREF(it->pair);
  Py_XDECREF(it->image);
  compat::free_instance(self);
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
  switch (image_walk_next(reader, &it->walk, &entry, &e)) {
    case walk_step::done:
      return nullptr;
    case walk_step::malformed:
      image_explain(reader, &e);
      return image_failure(it->image, &e);
    case walk_step::entry:
      break;
  }
  it->running = true;
  py_ref key(api::text_from_units(entry.key, entry.key_length));
  py_ref values(key ? image_value_list(reader, &entry.values) : nullptr);
  if (values && it->pair && Py_REFCNT(it->pair) == 1) {
    // As the interpreter's dict iterators do.  The values list is tracked by
    // the collector, so the collector never untracks the pair that holds it.
    PyObject* old_key = PyTuple_GET_ITEM(it->pair, 0);
    PyObject* old_values = PyTuple_GET_ITEM(it->pair, 1);
    PyTuple_SET_ITEM(it->pair, 0, key.release());
    PyTuple_SET_ITEM(it->pair, 1, values.release());
    Py_INCREF(it->pair);
    it->running = false;
    Py_DECREF(old_key);
    Py_DECREF(old_values);
    return it->pair;
  }
  py_ref pair(values ? api::tuple_new(2) : nullptr);
  it->running = false;
  if (!pair) return nullptr;
  PyTuple_SET_ITEM(pair.get(), 0, key.release());
  PyTuple_SET_ITEM(pair.get(), 1, values.release());
  Py_XDECREF(it->pair);
  Py_INCREF(pair.get());
  it->pair = pair.get();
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

const char image_doc[] =
    "Image(data) -> a packed trie image, read in place.\n"
    "\n"
    "data holds the bytes Pravik.pack returned: bytes, or any object with a read-only buffer. The Image keeps "
    "that buffer exported and does not copy it; creating one checks only the header words. find, in and items "
    "read the image as Pravik.find reads the trie that was packed, except that a key stored without values "
    "reads as absent: the format gives it the same record as an inner node. A malformed image raises "
    "pravik.Error, naming the word position, wherever it is read; check() reads all of it.";

compat::type_slot image_slots[] = {
    {compat::slot_dealloc, reinterpret_cast<void*>(image_dealloc)},
    {compat::slot_doc, const_cast<char*>(image_doc)},
    {compat::slot_methods, image_methods},
    {compat::slot_new, reinterpret_cast<void*>(image_new)},
    {compat::slot_length, reinterpret_cast<void*>(image_length)},
    {compat::slot_contains, reinterpret_cast<void*>(image_contains)},
    {0, nullptr},
};

compat::type_layout image_layout = {"pravik.Image", sizeof(image_object), 0, Py_TPFLAGS_DEFAULT, image_slots};

compat::type_slot image_items_slots[] = {
    {compat::slot_dealloc, reinterpret_cast<void*>(image_items_dealloc)},
    {compat::slot_doc, const_cast<char*>("Iterator over the (key, values) pairs of an Image.")},
    {compat::slot_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {compat::slot_iternext, reinterpret_cast<void*>(image_items_next)},
    {0, nullptr},
};

compat::type_layout image_items_layout = {"pravik.ImageItems", sizeof(image_items_object), 0, Py_TPFLAGS_DEFAULT,
                                        image_items_slots};

PyMethodDef module_functions[] = {FAULT_INJECTION_METHODS{nullptr, nullptr, 0, nullptr}};

// The type and the Error class are made once per module object (once per
// process on 2.7, where the state is static).
int pravik_exec(PyObject* module) {
  trie_set_allocator(&interpreter_allocator);
  pravik_state* state = compat::module_state<pravik_state>(module);
  if (!state->type) state->type = compat::type_from_layout(module, &pravik_layout);
  if (!state->type || compat::add_object(module, "Pravik", state->type) < 0) return -1;
  if (!state->image_type) state->image_type = compat::type_from_layout(module, &image_layout);
  if (!state->image_type || compat::add_object(module, "Image", state->image_type) < 0) return -1;
  if (!state->image_items_type) state->image_items_type = compat::type_from_layout(module, &image_items_layout);
  if (!state->image_items_type) return -1;
  compat::forbid_instances(state->image_items_type);  // made by Image.items only
  if (!state->error) state->error = PyErr_NewException(const_cast<char*>("pravik.Error"), nullptr, nullptr);
  if (!state->error) return -1;
  if (PyModule_AddStringConstant(module, "__version__", PRAVIK_QUILLET_VERSION) < 0) return -1;
  compat::note_state<pravik_state>(module);
  return compat::add_object(module, "Error", state->error);
}

}  // namespace

DEFINE_MODULE(pravik, "C trie implementation", module_functions, pravik_state, pravik_exec)
