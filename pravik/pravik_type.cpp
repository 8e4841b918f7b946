// The Pravik type: a trie store that Python code adds keys to, looks keys up
// in and packs.  Arguments are checked and converted here; the store never
// sees a Python object.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pravik/module.h"
#include "pravik/trie.h"

namespace binding {
namespace {

struct pravik_object {
  PyObject_HEAD
  trie* store;
  uint64_t changes;  // adds so far: an iterator made before the last one stops
};

trie* store_of(PyObject* self) { return reinterpret_cast<pravik_object*>(self)->store; }
uint64_t changes_of(PyObject* self) { return reinterpret_cast<pravik_object*>(self)->changes; }

// keys() and items() of a Pravik.  The walk holds views of the store, which
// an add may move: each step first checks that none happened.
struct items_object {
  PyObject_HEAD
  PyObject* owner;  // owned: the Pravik walked
  trie_walk walk;
  uint64_t changes;  // the owner's when the walk began
  bool keys_only;
  bool running;  // a collection inside a step may run Python code that steps again
};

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
  ++reinterpret_cast<pravik_object*>(self)->changes;  // even a refused add: a listing never sees one half-done
  if (!add_key(store_of(self), key, values)) return nullptr;
  Py_RETURN_NONE;
}


// One argument, taken directly (METH_O): lookups are the hot path.
// The key's values in the store (*values null if it has none); false, with
// find's error set, for a key find refuses.
inline bool store_lookup(PyObject* self, PyObject* key, const int32_t** found, int32_t* found_count) {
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
        if (wide) {
          value_error("pravik can only handle UCS-2 (16-bit) characters");
          return false;
        }
      }
      break;
  }
  *found = values;
  *found_count = count;
  return true;
}

PyObject* pravik_find(PyObject* self, PyObject* key) {
  const int32_t* values = nullptr;
  int32_t count = 0;
  if (!store_lookup(self, key, &values, &count)) return nullptr;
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

Py_ssize_t pravik_length(PyObject* self) { return static_cast<Py_ssize_t>(store_of(self)->key_count); }

int pravik_contains(PyObject* self, PyObject* key) {
  const int32_t* values = nullptr;
  int32_t count = 0;
  if (!store_lookup(self, key, &values, &count)) return -1;
  return values != nullptr;
}

// The module state through the type this file made, which a subclass made in
// Python code leads back to.
pravik_state* defining_state(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  while (type->tp_base && type->tp_dealloc != pravik_dealloc) type = type->tp_base;
  return compat::type_state<pravik_state>(type);
}

PyObject* pravik_listing(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, bool keys_only) {
  static char prefix_name[] = "prefix";
  key_list prefix{};
  struct freed {
    key_list* k;
    ~freed() { key_list_free(k); }
  } prefix_freed{&prefix};
  if (!parse_text(args, kwargs, format, prefix_name, &prefix)) return nullptr;
  PyObject* type = defining_state(self)->items_type;
  py_ref items(api::type_alloc(reinterpret_cast<PyTypeObject*>(type)));
  if (!items) return nullptr;
  items_object* it = reinterpret_cast<items_object*>(items.get());
  Py_INCREF(self);
  it->owner = self;
  it->keys_only = keys_only;
  it->changes = changes_of(self);
  trie_walk_start(store_of(self), &it->walk, prefix.units, prefix.unit_count);
  return items.release();
}

PyObject* pravik_keys(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pravik_listing(self, args, kwargs, "|O:keys", true);
}

PyObject* pravik_items(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pravik_listing(self, args, kwargs, "|O:items", false);
}

void items_dealloc(PyObject* self) {
  items_object* it = reinterpret_cast<items_object*>(self);
  trie_walk_free(&it->walk);
  Py_XDECREF(it->owner);
  compat::free_instance(self);
}

PyObject* items_next(PyObject* self) {
  items_object* it = reinterpret_cast<items_object*>(self);
  if (it->running) {
    PyErr_SetString(PyExc_RuntimeError, "Pravik items iterator already running");
    return nullptr;
  }
  if (changes_of(it->owner) != it->changes) {
    PyErr_SetString(PyExc_RuntimeError, "Pravik changed size during iteration");
    return nullptr;
  }
  trie_entry entry{};
  if (!trie_walk_next(store_of(it->owner), &it->walk, &entry)) return nullptr;
  // The key is the walk's own; the values are the store's, copied before any
  // object is made (a collection may run code that adds to the trie).
  value_words copy;
  int32_t* values = scratch_reserve(&copy, static_cast<size_t>(entry.value_count));
  memcpy(values, entry.values, copy.count * sizeof *values);
  it->running = true;
  PyObject* result = it->keys_only ? api::text_from_units(entry.key, entry.key_length)
                                   : key_values_pair(entry.key, entry.key_length, values, copy.count);
  it->running = false;
  return result;
}

PyObject* pravik_prefix_pairs(PyObject* self, PyObject* args, const char* format, bool longest_only) {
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
  scratch<trie_prefix, 64> found;
  scratch_reserve(&found, text.unit_count + 1);
  size_t count = trie_prefixes(store_of(self), text.units, text.unit_count, found.data);
  size_t first = longest_only && count > 0 ? count - 1 : 0;
  // Copied before any object is made: a collection may run code that adds to the trie.
  scratch<size_t, 64> ends;
  scratch_reserve(&ends, count + 1);
  for (size_t i = first; i < count; ++i) {
    size_t n = static_cast<size_t>(found.data[i].value_count);
    value_list_reserve(&copies, n);
    memcpy(copies.values + copies.count, found.data[i].values, n * sizeof(int32_t));
    copies.count += n;
    ends.data[i] = copies.count;
  }
  if (longest_only && count == 0) Py_RETURN_NONE;
  py_ref list(api::list_new(0));
  if (!list) return nullptr;
  size_t start = 0;
  for (size_t i = first; i < count; ++i) {
    py_ref pair(key_values_pair(text.units, found.data[i].length, copies.values + start, ends.data[i] - start));
    start = ends.data[i];
    if (!pair) return nullptr;
    if (longest_only) return pair.release();
    if (api::list_append(list.get(), pair.get()) < 0) return nullptr;
  }
  return PyObject_GetIter(list.get());
}

PyObject* pravik_longest_prefix(PyObject* self, PyObject* args) {
  return pravik_prefix_pairs(self, args, "O:longest_prefix", true);
}

PyObject* pravik_prefixes(PyObject* self, PyObject* args) {
  return pravik_prefix_pairs(self, args, "O:prefixes", false);
}

// Every argument is converted before the store is read, and the result is
// the query's own array: no Python code runs in between.
PyObject* pravik_query(PyObject* self, PyObject* args, PyObject* kwargs, query_kind kind) {
  query_arguments query;
  if (!parse_query(args, kwargs, kind, &query)) return nullptr;
  value_source values = trie_value_source(store_of(self));
  value_list result{};
  if (kind == query_kind::all_of) {
    query_all_of(&values, &query.lists[0], &query.lists[1], &query.lists[2], &query.lists[3], &result);
  } else {
    query_any_of(&values, &query.lists[0], &query.lists[1], &result);
  }
  PyObject* list = int_list(result.values, result.count);
  value_list_free(&result);
  return list;
}

PyObject* pravik_all_of(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pravik_query(self, args, kwargs, query_kind::all_of);
}

PyObject* pravik_any_of(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pravik_query(self, args, kwargs, query_kind::any_of);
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
    {"keys", as_cfunction(pravik_keys), METH_VARARGS | METH_KEYWORDS,
     "keys(prefix='') -> iterator over every key with values that starts with prefix, in label order. Adding "
     "to the trie stops it: the next step raises RuntimeError."},
    {"items", as_cfunction(pravik_items), METH_VARARGS | METH_KEYWORDS,
     "items(prefix='') -> iterator over (key, values) for every key with values that starts with prefix, in "
     "label order. Adding to the trie stops it: the next step raises RuntimeError."},
    {"longest_prefix", pravik_longest_prefix, METH_VARARGS,
     "longest_prefix(text) -> (key, values) of the longest key with values that text starts with, or None."},
    {"prefixes", pravik_prefixes, METH_VARARGS,
     "prefixes(text) -> iterator over (key, values) for every key with values that text starts with, shortest "
     "first."},
    {"all_of", as_cfunction(pravik_all_of), METH_VARARGS | METH_KEYWORDS,
     "all_of(keys, prefixes=(), exclude=(), exclude_prefixes=()) -> ascending list of the values held by every "
     "key and every prefix (a prefix holds the values of all its keys), less those of any key in exclude or "
     "prefix in exclude_prefixes; [] with no keys and no prefixes. Each argument is an iterable of strings."},
    {"any_of", as_cfunction(pravik_any_of), METH_VARARGS | METH_KEYWORDS,
     "any_of(keys, prefixes=()) -> ascending list of the values held by any of the keys or prefixes."},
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
    {compat::slot_length, reinterpret_cast<void*>(pravik_length)},
    {compat::slot_contains, reinterpret_cast<void*>(pravik_contains)},
    {0, nullptr},
};

compat::type_slot items_slots[] = {
    {compat::slot_dealloc, reinterpret_cast<void*>(items_dealloc)},
    {compat::slot_doc, const_cast<char*>("Iterator over the keys or the (key, values) pairs of a Pravik.")},
    {compat::slot_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {compat::slot_iternext, reinterpret_cast<void*>(items_next)},
    {0, nullptr},
};

}  // namespace

compat::type_layout pravik_layout = {"pravik.Pravik", sizeof(pravik_object), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, pravik_slots};

compat::type_layout items_layout = {"pravik.PravikItems", sizeof(items_object), 0, Py_TPFLAGS_DEFAULT,
                                    items_slots};

}  // namespace binding
