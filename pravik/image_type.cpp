// The Image type: a packed image read in place, from a buffer or a mapped
// file, and the iterator over its items.  The image reader never sees a
// Python object.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "pravik/image_reader.h"
#include "pravik/mapped_file.h"
#include "pravik/module.h"

namespace binding {
namespace {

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
  bool keys_only;  // keys(), not items()
};

image_object* as_image(PyObject* self) { return reinterpret_cast<image_object*>(self); }

PyObject* image_failure(PyObject* image, image_error* e) {
  PyErr_SetString(state_of(image)->error, e->message);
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
// code a collection runs: its values are read out first.  Fixed bytes are
// read as the list fills, a block at a time, which spares a copy of a long
// list.
PyObject* image_value_list(const image_reader* reader, const image_values* values) {
  if (!reader->bytes_fixed) {
    value_words copy;
    int32_t* out = scratch_reserve(&copy, values->count);
    image_values_copy(reader, values, 0, values->count, out);
    return int_list(out, copy.count);
  }
  py_ref list(api::list_new(static_cast<Py_ssize_t>(values->count)));
  if (!list) return nullptr;
  int32_t block[256];
  for (uint32_t at = 0; at < values->count; at += 256) {
    uint32_t count = values->count - at < 256 ? values->count - at : 256;
    image_values_copy(reader, values, at, count, block);
    for (uint32_t i = 0; i < count; ++i) {
      PyObject* item = api::int_from(block[i]);
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(at + i), item);
    }
  }
  return list.release();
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
  // A writable buffer is read in place as it changes.
  image->reader.bytes_fixed = image->view.readonly != 0;
  return self.release();
}

PyObject* image_open_file(PyObject* cls, PyObject* args) {
  compat::path_argument path;
  if (!api::parse_tuple(args, COMPAT_PATH_FORMAT ":open", COMPAT_PATH_TARGETS(path))) return nullptr;
  mapped_file map{};
  int error_number = 0;
  bool not_regular = false;
  bool mapped = false;
  // Opening and mapping can wait on a network file system: other threads run meanwhile.
  Py_BEGIN_ALLOW_THREADS
  mapped = map_file(path.path(), &map, &error_number, &not_regular);
  Py_END_ALLOW_THREADS
  if (!mapped && not_regular) return compat::set_path_error(error_number, "not a regular file", path.path());
  if (!mapped) {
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
  image_close(&image->reader);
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

// A full check; the figures of the first one that passes are kept for len()
// and stats(), which describe the image as it was checked.  check() itself
// reads the image again each time: the buffer under it may have changed.
bool image_checked(PyObject* self, bool again) {
  image_object* image = as_image(self);
  if (image->checked && !again) return true;
  image_error e{};
  image_stats stats{};
  if (!image_check(&image->reader, &stats, &e)) {
    image_failure(self, &e);
    return false;
  }
  if (!image->checked) image->stats = stats;
  image->checked = true;
  return true;
}

Py_ssize_t image_length(PyObject* self) {
  if (!image_checked(self, false)) return -1;
  const image_stats& stats = as_image(self)->stats;
  return static_cast<Py_ssize_t>(stats.node_records - stats.nodes_without_values);
}

PyObject* image_check_method(PyObject* self, PyObject*) {
  if (!image_checked(self, true)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* image_stats_method(PyObject* self, PyObject*) {
  if (!image_checked(self, false)) return nullptr;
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

// keys(prefix="") and items(prefix=""): the walk starts at the prefix's
// record, found now; a prefix that no key starts with gives an empty walk.
PyObject* image_listing(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, bool keys_only) {
  static char prefix_name[] = "prefix";
  key_list prefix{};
  struct freed {
    key_list* k;
    ~freed() { key_list_free(k); }
  } prefix_freed{&prefix};
  if (!parse_text(args, kwargs, format, prefix_name, &prefix)) return nullptr;
  PyObject* type = state_of(self)->image_items_type;
  py_ref items(api::type_alloc(reinterpret_cast<PyTypeObject*>(type)));
  if (!items) return nullptr;
  image_items_object* it = reinterpret_cast<image_items_object*>(items.get());
  Py_INCREF(self);
  it->image = self;
  it->keys_only = keys_only;
  image_error e{};
  if (prefix.unit_count > 0 &&
      image_walk_prefix(&as_image(self)->reader, &it->walk, prefix.units, prefix.unit_count, &e) ==
          image_lookup::malformed) {
    return image_failure(self, &e);
  }
  return items.release();
}

PyObject* image_items_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return image_listing(self, args, kwargs, "|O:items", false);
}

PyObject* image_keys_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return image_listing(self, args, kwargs, "|O:keys", true);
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
  if (it->keys_only) {
    it->running = false;
    return key.release();
  }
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

// The keys with values that text starts with, shortest first, as pairs; a
// list of every one, or of the longest only.
PyObject* image_prefix_pairs(PyObject* self, PyObject* args, const char* format, bool longest_only) {
  static char text_name[] = "text";
  key_list text{};
  value_list copies{};
  struct freed {
    key_list* k;
    value_list* v;
    ~freed() {
      key_list_free(k);
      value_list_free(v);
    }
  } text_freed{&text, &copies};
  if (!parse_text(args, nullptr, format, text_name, &text)) return nullptr;
  size_t length = text.unit_count;
  scratch<size_t, 64> lengths;
  scratch<image_values, 64> values;
  scratch_reserve(&lengths, length + 1);
  scratch_reserve(&values, length + 1);
  size_t count = 0;
  const image_reader* reader = &as_image(self)->reader;
  image_error e{};
  if (image_prefixes(reader, text.units, length, lengths.data, values.data, &count, &e) == image_lookup::malformed) {
    return image_failure(self, &e);
  }
  size_t first = longest_only && count > 0 ? count - 1 : 0;
  // The values are read out before any object is made: code a collection
  // runs may write to a bytearray under the image.
  scratch<size_t, 64> ends;
  scratch_reserve(&ends, count + 1);
  for (size_t i = first; i < count; ++i) {
    value_list_reserve(&copies, values.data[i].count);
    for (uint32_t j = 0; j < values.data[i].count; ++j) {
      copies.values[copies.count++] = image_value(reader, &values.data[i], j);
    }
    ends.data[i] = copies.count;
  }
  if (longest_only && count == 0) Py_RETURN_NONE;
  py_ref list(api::list_new(0));
  if (!list) return nullptr;
  size_t start = 0;
  for (size_t i = first; i < count; ++i) {
    py_ref pair(key_values_pair(text.units, lengths.data[i], copies.values + start, ends.data[i] - start));
    start = ends.data[i];
    if (!pair) return nullptr;
    if (longest_only) return pair.release();
    if (api::list_append(list.get(), pair.get()) < 0) return nullptr;
  }
  return PyObject_GetIter(list.get());
}

PyObject* image_longest_prefix_method(PyObject* self, PyObject* args) {
  return image_prefix_pairs(self, args, "O:longest_prefix", true);
}

PyObject* image_prefixes_method(PyObject* self, PyObject* args) {
  return image_prefix_pairs(self, args, "O:prefixes", false);
}

PyObject* image_query(PyObject* self, PyObject* args, PyObject* kwargs, query_kind kind) {
  query_arguments query;
  if (!parse_query(args, kwargs, kind, &query)) return nullptr;
  image_error e{};
  image_source source{&as_image(self)->reader, &e};
  value_source values = image_value_source(&source);
  value_list result{};
  bool ok = kind == query_kind::all_of ? query_all_of(&values, &query.lists[0], &query.lists[1], &query.lists[2],
                                                      &query.lists[3], &result)
                                       : query_any_of(&values, &query.lists[0], &query.lists[1], &result);
  PyObject* list = ok ? int_list(result.values, result.count) : image_failure(self, &e);
  value_list_free(&result);
  return list;
}

PyObject* image_all_of_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return image_query(self, args, kwargs, query_kind::all_of);
}

PyObject* image_any_of_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return image_query(self, args, kwargs, query_kind::any_of);
}

PyMethodDef image_methods[] = {
    {"open", image_open_file, METH_VARARGS | METH_CLASS,
     "Image.open(path) -> Image of the file at path, mapped read-only and shared; the mapping lasts as long "
     "as the Image."},
    {"find", image_find_method, METH_O,
     "Find a key in the image and return a list of its associated values, or None if the key is not in the "
     "image or has no values."},
    {"keys", as_cfunction(image_keys_method), METH_VARARGS | METH_KEYWORDS,
     "keys(prefix='') -> iterator over every key with values that starts with prefix, in the image's order "
     "(by label)."},
    {"items", as_cfunction(image_items_method), METH_VARARGS | METH_KEYWORDS,
     "items(prefix='') -> iterator over (key, values) for every key with values that starts with prefix, in the "
     "image's order (by label)."},
    {"longest_prefix", image_longest_prefix_method, METH_VARARGS,
     "longest_prefix(text) -> (key, values) of the longest key with values that text starts with, or None."},
    {"prefixes", image_prefixes_method, METH_VARARGS,
     "prefixes(text) -> iterator over (key, values) for every key with values that text starts with, shortest "
     "first."},
    {"all_of", as_cfunction(image_all_of_method), METH_VARARGS | METH_KEYWORDS,
     "all_of(keys, prefixes=(), exclude=(), exclude_prefixes=()) -> ascending list of the values held by every "
     "key and every prefix (a prefix holds the values of all its keys), less those of any key in exclude or "
     "prefix in exclude_prefixes; [] with no keys and no prefixes. Each argument is an iterable of strings."},
    {"any_of", as_cfunction(image_any_of_method), METH_VARARGS | METH_KEYWORDS,
     "any_of(keys, prefixes=()) -> ascending list of the values held by any of the keys or prefixes."},
    {"check", image_check_method, METH_NOARGS,
     "Check the whole image; raise pravik.Error naming the word position of its first fault. Every call reads "
     "the whole image again."},
    {"stats", image_stats_method, METH_NOARGS,
     "Return a dict of the image's size figures, from the first full check that passed (made now if there was "
     "none): they describe the image as it was then."},
    {nullptr, nullptr, 0, nullptr},
};

const char image_doc[] =
    "Image(data) -> a packed trie image, read in place.\n"
    "\n"
    "data holds the bytes Pravik.pack returned: bytes, or any object with a read-only buffer. The Image keeps "
    "that buffer exported and does not copy it; creating one checks only the header words. find, in and items "
    "read the image as Pravik.find reads the trie that was packed, except that a key stored without values "
    "reads as absent: the format gives it the same record as an inner node. A malformed image raises "
    "pravik.Error, naming the word position, wherever it is read; check() reads all of it. len() counts the keys "
    "with values in the first full check that passed (made on the first call if there was none) and keeps that "
    "count, as stats() keeps its figures.";

compat::type_slot image_slots[] = {
    {compat::slot_dealloc, reinterpret_cast<void*>(image_dealloc)},
    {compat::slot_doc, const_cast<char*>(image_doc)},
    {compat::slot_methods, image_methods},
    {compat::slot_new, reinterpret_cast<void*>(image_new)},
    {compat::slot_length, reinterpret_cast<void*>(image_length)},
    {compat::slot_contains, reinterpret_cast<void*>(image_contains)},
    {0, nullptr},
};

}  // namespace

const image_reader* image_reader_of(PyObject* module, PyObject* obj) {
  PyObject* type = compat::module_state<pravik_state>(module)->image_type;
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_SetString(PyExc_TypeError, "images must be pravik.Image objects");
    return nullptr;
  }
  return &as_image(obj)->reader;
}

compat::type_layout image_layout = {"pravik.Image", sizeof(image_object), 0, Py_TPFLAGS_DEFAULT, image_slots};

namespace {

compat::type_slot image_items_slots[] = {
    {compat::slot_dealloc, reinterpret_cast<void*>(image_items_dealloc)},
    {compat::slot_doc, const_cast<char*>("Iterator over the (key, values) pairs of an Image.")},
    {compat::slot_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {compat::slot_iternext, reinterpret_cast<void*>(image_items_next)},
    {0, nullptr},
};

}  // namespace

compat::type_layout image_items_layout = {"pravik.ImageItems", sizeof(image_items_object), 0, Py_TPFLAGS_DEFAULT,
                                        image_items_slots};

}  // namespace binding
