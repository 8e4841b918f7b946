// Every difference between the Python 2.7 and the Python 3 C API that the
// bindings meet, in one place: module creation and module state, the type
// object, the code units of a key, exact plain integers, byte strings, text
// arguments and results, and the console.  The bindings are written once
// against the names below; nothing outside this file tests the version.
#ifndef COMMON_PY_COMPAT_H
#define COMMON_PY_COMPAT_H

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "common/fault_injection.h"
#include "common/py_ref.h"

#if PY_MAJOR_VERSION >= 3
#define COMPAT_PYTHON3 1
#else
#define COMPAT_PYTHON3 0
#endif

namespace compat {

// ---------------------------------------------------------------------------
// Modules and their state
//
// A module's state is a struct of object references only (the module's
// type, its Error class).  Python 3 keeps one per module object, so that
// every interpreter of a process has its own; 2.7 initialises an extension
// once per process and keeps the one static copy.

template <typename State>
State* module_state(PyObject* module) {
#if COMPAT_PYTHON3
  return static_cast<State*>(PyModule_GetState(module));
#else
  (void)module;
  static State state;
  return &state;
#endif
}

template <typename State>
PyObject** state_refs(PyObject* module, size_t* count) {
  static_assert(sizeof(State) % sizeof(PyObject*) == 0, "module state holds object references only");
  *count = sizeof(State) / sizeof(PyObject*);
  return reinterpret_cast<PyObject**>(module_state<State>(module));
}

#if COMPAT_PYTHON3
template <typename State>
int traverse_state(PyObject* module, visitproc visit, void* arg) {
  size_t count = 0;
  PyObject** refs = state_refs<State>(module, &count);
  for (size_t i = 0; refs && i < count; ++i) Py_VISIT(refs[i]);
  return 0;
}

template <typename State>
int clear_state(PyObject* module) {
  size_t count = 0;
  PyObject** refs = state_refs<State>(module, &count);
  for (size_t i = 0; refs && i < count; ++i) Py_CLEAR(refs[i]);
  return 0;
}

template <typename State>
void free_state(void* module) {
  clear_state<State>(static_cast<PyObject*>(module));
}
#endif

// Adds obj to the module under name; the caller keeps its own reference.
inline int add_object(PyObject* module, const char* name, PyObject* obj) {
  Py_INCREF(obj);
  if (PyModule_AddObject(module, name, obj) < 0) {
    Py_DECREF(obj);
    return -1;
  }
  return 0;
}

// Only the init function leaves the shared object; everything else is hidden.
#define COMPAT_EXPORT extern "C" __attribute__((visibility("default")))

#if COMPAT_PYTHON3
#if PY_VERSION_HEX >= 0x030C0000 && !defined(FAULT_INJECTION)
// Nothing of a module's lives outside its module state and its objects, so
// each interpreter may run under its own lock.  (Not the test copies: their
// fault counters are the process's.)
#define COMPAT_INTERPRETER_SLOTS \
  {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define COMPAT_INTERPRETER_SLOTS
#endif

// Multi-phase initialisation: the interpreter creates the module from the
// definition and then runs exec(module), once per module object.
#define DEFINE_MODULE(name, doc, functions, State, exec)                                     \
  namespace {                                                                                \
  PyModuleDef_Slot name##_module_slots[] = {                                                 \
      {Py_mod_exec, reinterpret_cast<void*>(exec)}, COMPAT_INTERPRETER_SLOTS{0, nullptr}};   \
  PyModuleDef name##_module_def = {                                                          \
      PyModuleDef_HEAD_INIT, #name, doc, sizeof(State), functions, name##_module_slots,      \
      compat::traverse_state<State>, compat::clear_state<State>, compat::free_state<State>}; \
  }                                                                                          \
  COMPAT_EXPORT PyObject* PyInit_##name(void) { return PyModuleDef_Init(&name##_module_def); }
#else
// 2.7 creates the module in its init function; exec then fills it in,
// leaving the interpreter's error set if it fails.
#define DEFINE_MODULE(name, doc, functions, State, exec)                                      \
  COMPAT_EXPORT void init##name(void) {                                                       \
    PyObject* module = Py_InitModule4(#name, functions, doc, nullptr, PYTHON_API_VERSION);    \
    if (module) exec(module);                                                                 \
  }
#endif

// ---------------------------------------------------------------------------
// Types
//
// A type is described once, as a list of slots.  Python 3 makes a heap type
// of it for each module object; 2.7 fills in one static type object per
// shared object (each module here defines one type).

#if COMPAT_PYTHON3
using type_slot = PyType_Slot;
using type_layout = PyType_Spec;
enum slot_id : int {
  slot_dealloc = Py_tp_dealloc,
  slot_doc = Py_tp_doc,
  slot_methods = Py_tp_methods,
  slot_init = Py_tp_init,
  slot_new = Py_tp_new,
  slot_iter = Py_tp_iter,
  slot_iternext = Py_tp_iternext,
  slot_length = Py_sq_length,
  slot_contains = Py_sq_contains,
};

inline PyObject* type_from_layout(PyObject* module, type_layout* layout) {
#if PY_VERSION_HEX >= 0x03090000
  return PyType_FromModuleAndSpec(module, layout, nullptr);
#else
  (void)module;
  return PyType_FromSpec(layout);
#endif
}

// An instance of a heap type holds a reference to its type, which the
// deallocator of the type that defines the memory layout drops last.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}
#else
struct type_slot {
  int slot;
  void* pfunc;
};
struct type_layout {
  const char* name;
  int basicsize;
  int itemsize;
  unsigned int flags;
  type_slot* slots;
};
enum slot_id : int {
  slot_dealloc = 1,
  slot_doc,
  slot_methods,
  slot_init,
  slot_new,
  slot_iter,
  slot_iternext,
  slot_length,
  slot_contains,
};

static const int max_static_types = 4;

inline PyObject* type_from_layout(PyObject*, type_layout* layout) {
  static PyTypeObject types[max_static_types];
  static PySequenceMethods sequences[max_static_types];
  static type_layout* layouts[max_static_types];
  int i = 0;
  while (i < max_static_types && layouts[i] && layouts[i] != layout) ++i;
  if (i == max_static_types) {
    PyErr_SetString(PyExc_SystemError, "more static types than compat::max_static_types");
    return nullptr;
  }
  PyTypeObject& type = types[i];
  if (!layouts[i]) {
    layouts[i] = layout;
    Py_REFCNT(&type) = 1;  // static, never released
    type.tp_name = layout->name;
    type.tp_basicsize = layout->basicsize;
    type.tp_itemsize = layout->itemsize;
    type.tp_flags = layout->flags;
    for (type_slot* s = layout->slots; s->slot; ++s) {
      switch (static_cast<slot_id>(s->slot)) {
        case slot_dealloc:
          type.tp_dealloc = reinterpret_cast<destructor>(s->pfunc);
          break;
        case slot_doc:
          type.tp_doc = static_cast<const char*>(s->pfunc);
          break;
        case slot_methods:
          type.tp_methods = static_cast<PyMethodDef*>(s->pfunc);
          break;
        case slot_init:
          type.tp_init = reinterpret_cast<initproc>(s->pfunc);
          break;
        case slot_new:
          type.tp_new = reinterpret_cast<newfunc>(s->pfunc);
          break;
        case slot_iter:
          type.tp_iter = reinterpret_cast<getiterfunc>(s->pfunc);
          break;
        case slot_iternext:
          type.tp_iternext = reinterpret_cast<iternextfunc>(s->pfunc);
          break;
        case slot_length:
          sequences[i].sq_length = reinterpret_cast<lenfunc>(s->pfunc);
          type.tp_as_sequence = &sequences[i];
          break;
        case slot_contains:
          sequences[i].sq_contains = reinterpret_cast<objobjproc>(s->pfunc);
          type.tp_as_sequence = &sequences[i];
          break;
      }
    }
  }
  if (PyType_Ready(&type) < 0) return nullptr;
  Py_INCREF(&type);
  return reinterpret_cast<PyObject*>(&type);
}

inline void free_instance(PyObject* self) { Py_TYPE(self)->tp_free(self); }
#endif

// Makes a type that type_from_layout made impossible to call from Python: its
// instances come from the binding only.  (A 2.7 static type without a new
// slot is so already.)
inline void forbid_instances(PyObject* type) {
#if COMPAT_PYTHON3
  reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
#else
  (void)type;
#endif
}

// The state of the module for which type_from_layout made type (not a
// subclass of it).  Python 3.8 links no type to its module: there the state
// of the module that ran note_state last stands in, which is the only one
// unless a process imports the module into several interpreters.
#if COMPAT_PYTHON3 && PY_VERSION_HEX < 0x03090000
template <typename State>
State*& noted_state() {
  static State* state = nullptr;
  return state;
}
#endif

template <typename State>
void note_state(PyObject* module) {
#if COMPAT_PYTHON3 && PY_VERSION_HEX < 0x03090000
  noted_state<State>() = module_state<State>(module);
#else
  (void)module;
#endif
}

template <typename State>
State* type_state(PyTypeObject* type) {
#if COMPAT_PYTHON3 && PY_VERSION_HEX >= 0x03090000
  return static_cast<State*>(PyType_GetModuleState(type));
#elif COMPAT_PYTHON3
  (void)type;
  return noted_state<State>();
#else
  (void)type;
  return module_state<State>(nullptr);
#endif
}

// The name a message gives a type: its __name__, without the module.
inline const char* type_name(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

// Raises what the interpreter itself raises for an object it cannot pickle:
// 2.7 names the first base that is not a heap type, Python 3 the object's.
inline PyObject* refuse_pickling(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
#if COMPAT_PYTHON3
  PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", type_name(type));
#else
  while ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_base) type = type->tp_base;
  PyErr_Format(PyExc_TypeError, "can't pickle %.200s objects", type_name(type));
#endif
  return nullptr;
}

// ---------------------------------------------------------------------------
// Keys: the code units of a unicode object

// The object's own storage: `width` bytes a unit.  2.7 stores Py_UNICODE
// units; Python 3 the narrowest width that holds every code point.
struct text_units {
  const void* data;
  size_t length;
  int width;
};

#if COMPAT_PYTHON3
// A code point above U+FFFF becomes a surrogate pair, as UTF-16 holds it.
constexpr bool astral_as_surrogate_pair = true;

inline bool units_of(PyObject* unicode, text_units* out) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(unicode) < 0) return false;
#endif
  out->data = PyUnicode_DATA(unicode);
  out->length = static_cast<size_t>(PyUnicode_GET_LENGTH(unicode));
  out->width = static_cast<int>(PyUnicode_KIND(unicode));
  return true;
}

inline bool is_empty_text(PyObject* unicode) { return PyUnicode_GET_LENGTH(unicode) == 0; }

// Asks for the cache line where an exact unicode object's units start, for a
// loop that will read them soon.  Reads only the object's header; a string
// not yet in its final form is left alone.
inline void prefetch_units(PyObject* unicode) {
#if PY_VERSION_HEX < 0x030C0000
  if (!PyUnicode_IS_READY(unicode)) return;
#endif
  __builtin_prefetch(PyUnicode_DATA(unicode));
}
#else
// A unit above U+FFFF (on a wide build) has no 16-bit form: refused.
constexpr bool astral_as_surrogate_pair = false;

inline bool units_of(PyObject* unicode, text_units* out) {
  out->data = PyUnicode_AS_UNICODE(unicode);
  out->length = static_cast<size_t>(PyUnicode_GET_SIZE(unicode));
  out->width = static_cast<int>(sizeof(Py_UNICODE));
  return true;
}

inline bool is_empty_text(PyObject* unicode) { return PyUnicode_GET_SIZE(unicode) == 0; }

inline void prefetch_units(PyObject* unicode) { __builtin_prefetch(PyUnicode_AS_UNICODE(unicode)); }
#endif

// Whether name, a keyword argument's name, spells the ASCII text `ascii`.
// Comparing needs no allocation, so it cannot fail.
inline bool name_is(PyObject* name, const char* ascii) {
  size_t length = std::strlen(ascii);
#if !COMPAT_PYTHON3
  // 2.7 keyword names are byte strings, or unicode from a ** dictionary.
  if (PyString_Check(name)) {
    return static_cast<size_t>(PyString_GET_SIZE(name)) == length &&
           std::memcmp(PyString_AS_STRING(name), ascii, length) == 0;
  }
#endif
  if (!PyUnicode_Check(name)) return false;
  text_units units{};
  if (!units_of(name, &units) || units.length != length) return false;
  for (size_t i = 0; i < length; ++i) {
    uint32_t unit = units.width == 1   ? static_cast<const uint8_t*>(units.data)[i]
                    : units.width == 2 ? static_cast<const uint16_t*>(units.data)[i]
                                       : static_cast<const uint32_t*>(units.data)[i];
    if (unit != static_cast<uint8_t>(ascii[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Values: exact plain integers

// Whether obj is exactly the plain integer type (no bool, no subclass, and
// on 2.7 no long), with its value in *value if it fits in 64 bits.
inline bool exact_int(PyObject* obj, int64_t* value) {
#if COMPAT_PYTHON3
  if (!PyLong_CheckExact(obj)) return false;
#if PY_VERSION_HEX >= 0x030C0000
  // Most values fit one digit: read it in place rather than through a call.
  if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
    *value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj));
    return true;
  }
#endif
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);  // sets no error for an int
  if (overflow) return false;
  *value = v;
  return true;
#else
  if (!PyInt_CheckExact(obj)) return false;
  *value = PyInt_AS_LONG(obj);
  return true;
#endif
}

inline PyObject* int_from(long v) {
#if COMPAT_PYTHON3
  return PyLong_FromLong(v);
#else
  return PyInt_FromLong(v);
#endif
}

inline PyObject* bytes_from(const char* data, Py_ssize_t length) {
#if COMPAT_PYTHON3
  return PyBytes_FromStringAndSize(data, length);
#else
  return PyString_FromStringAndSize(data, length);
#endif
}

// Text from 16-bit units, the inverse of a key's units: Python 3 joins each
// surrogate pair into its code point (a lone surrogate stays one); 2.7 keeps
// every unit as it is, as Pravik.find reads a key.
inline PyObject* text_from_units(const uint16_t* units, size_t length) {
#if COMPAT_PYTHON3
  // Most keys are Latin-1: the OR of the units is then a maximum as good
  // as PyUnicode_New needs, and the copy is one narrowing loop.
  uint32_t any = 0;
  for (size_t i = 0; i < length; ++i) any |= units[i];
  if (any < 0x100) {
    PyObject* narrow = PyUnicode_New(static_cast<Py_ssize_t>(length), any);
    if (!narrow) return nullptr;
    Py_UCS1* out = PyUnicode_1BYTE_DATA(narrow);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<Py_UCS1>(units[i]);
    return narrow;
  }
  uint32_t largest = 0;
  size_t pairs = 0;
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      c = 0x10000;
      ++pairs;
      ++i;
    }
    if (c > largest) largest = c;
  }
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(length - pairs), largest);
  if (!text) return nullptr;
  int kind = PyUnicode_KIND(text);
  void* data = PyUnicode_DATA(text);
  Py_ssize_t at = 0;
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    PyUnicode_WRITE(kind, data, at++, c);
  }
  return text;
#else
  PyObject* text = PyUnicode_FromUnicode(nullptr, static_cast<Py_ssize_t>(length));
  if (!text) return nullptr;
  Py_UNICODE* out = PyUnicode_AS_UNICODE(text);
  for (size_t i = 0; i < length; ++i) out[i] = units[i];
  return text;
#endif
}

// The interpreter's native string type (str on both lines) from ASCII-range
// bytes the parsers return, such as a charset name.
inline PyObject* native_from(const char* data, Py_ssize_t length) {
#if COMPAT_PYTHON3
  return PyUnicode_DecodeUTF8(data, length, "surrogateescape");
#else
  return PyString_FromStringAndSize(data, length);
#endif
}

// ---------------------------------------------------------------------------
// Text arguments of the header parsers
//
// The bytes a parser reads, held for the whole call: a Python 3 argument's
// buffer stays exported (a bytearray cannot be resized under the parser by
// code that a collection runs), and text given as str is read as its UTF-8
// form, from which every result is decoded again.

struct text_argument {
  PyObject* object = nullptr;  // as parsed (borrowed)
  const char* text = nullptr;  // 2.7: what "s" converted
  const char* data = nullptr;
  size_t length = 0;
  bool is_str = false;  // Python 3: results are str, not bytes
#if COMPAT_PYTHON3
  Py_buffer view{};
  bool held = false;
  py_ref encoded;  // UTF-8 of a str argument
#endif
  text_argument() = default;
  text_argument(const text_argument&) = delete;
  text_argument& operator=(const text_argument&) = delete;
  ~text_argument() {
#if COMPAT_PYTHON3
    if (held) PyBuffer_Release(&view);
#endif
  }
};

// The argument-parsing format unit for a text argument and where it stores.
#if COMPAT_PYTHON3
#define COMPAT_TEXT_FORMAT "O"
#define COMPAT_TEXT_TARGET(arg) &(arg).object
#else
#define COMPAT_TEXT_FORMAT "s"
#define COMPAT_TEXT_TARGET(arg) &(arg).text
#endif

#if COMPAT_PYTHON3
// Takes the parsed object's bytes: a str as UTF-8 (lone surrogates from
// undecodable bytes as the bytes they stand for), anything else through the
// buffer protocol.  A zero byte is refused, as the interpreter's own parsing
// of a text argument refuses it.
inline bool hold_text(text_argument* arg, PyObject*) {
  PyObject* obj = arg->object;
  if (PyUnicode_Check(obj)) {
    arg->is_str = true;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(obj) < 0) return false;
#endif
    if (PyUnicode_IS_ASCII(obj)) {
      // Compact ASCII is its own UTF-8: no copy.
      arg->data = static_cast<const char*>(PyUnicode_DATA(obj));
      arg->length = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
    } else {
      arg->encoded.reset(fault::hit() ? fault::fail_null()
                                      : PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape"));
      if (!arg->encoded) return false;
      arg->data = PyBytes_AS_STRING(arg->encoded.get());
      arg->length = static_cast<size_t>(PyBytes_GET_SIZE(arg->encoded.get()));
    }
    if (std::memchr(arg->data, 0, arg->length)) {
      PyErr_SetString(PyExc_ValueError, "embedded null character");
      return false;
    }
    return true;
  }
  if (fault::hit()) {
    PyErr_NoMemory();
    return false;
  }
  // Its error is the one the interpreter's own "s*" parsing leaves.
  if (PyObject_GetBuffer(obj, &arg->view, PyBUF_SIMPLE) < 0) return false;
  arg->held = true;
  arg->data = static_cast<const char*>(arg->view.buf);
  arg->length = static_cast<size_t>(arg->view.len);
  if (std::memchr(arg->data, 0, arg->length)) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  return true;
}
#else
// "s" has converted the argument (a str as it is, ASCII unicode through the
// default encoding) and refused zero bytes.  A str hands out its own buffer,
// whose size is known; only other arguments need the scan.
inline bool hold_text(text_argument* arg, PyObject* args) {
  PyObject* first = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  arg->data = arg->text;
  if (first && PyString_Check(first) && PyString_AS_STRING(first) == arg->text) {
    arg->length = static_cast<size_t>(PyString_GET_SIZE(first));
  } else {
    arg->length = std::strlen(arg->text);
  }
  return true;
}
#endif

// The storage of obj if it is exactly the byte string type (bytes; 2.7:
// str), which is immutable: it can be read for as long as obj is held.
inline bool exact_bytes(PyObject* obj, const char** data, size_t* length) {
#if COMPAT_PYTHON3
  if (!PyBytes_CheckExact(obj)) return false;
  *data = PyBytes_AS_STRING(obj);
  *length = static_cast<size_t>(PyBytes_GET_SIZE(obj));
#else
  if (!PyString_CheckExact(obj)) return false;
  *data = PyString_AS_STRING(obj);
  *length = static_cast<size_t>(PyString_GET_SIZE(obj));
#endif
  return true;
}

// The ASCII text of obj if it is exactly the native string type and holds
// ASCII only: what native_from makes of ASCII bytes.
inline bool exact_ascii_native(PyObject* obj, const char** data, size_t* length) {
#if COMPAT_PYTHON3
  if (!PyUnicode_CheckExact(obj) || !PyUnicode_IS_ASCII(obj)) return false;
  *data = static_cast<const char*>(PyUnicode_DATA(obj));
  *length = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
  return true;
#else
  return exact_bytes(obj, data, length);
#endif
}

// An argument that is exactly bytes and holds no zero byte is read in place,
// the call holding it: no conversion and no buffer export.  Anything else (a
// zero byte too, for its error) goes through hold_text.
inline bool take_exact_bytes(PyObject* obj, text_argument* arg) {
  const char* data = nullptr;
  size_t length = 0;
  if (!exact_bytes(obj, &data, &length) || std::memchr(data, 0, length)) return false;
  arg->object = obj;
  arg->data = data;
  arg->length = length;
  return true;
}

// ---------------------------------------------------------------------------
// Functions of positional arguments only
//
// Python 3 hands a METH_FASTCALL function its arguments as a vector, so a
// call makes no tuple; 2.7 has only METH_VARARGS and its tuple.  A function
// is declared with COMPAT_POSITIONAL_PARAMS and reads them as
// COMPAT_POSITIONAL; args_tuple makes the tuple that the interpreter's own
// argument parsing (and its messages) needs.

struct positional {
  PyObject* const* items;
  Py_ssize_t count;
  PyObject* tuple;     // 2.7: the call's own (borrowed); Python 3: null
  PyObject* keywords;  // Python 3: the keywords' names, or null; 2.7: the
                       // keywords' dict of a COMPAT_KEYWORDS function, or null
};

#if COMPAT_PYTHON3
// Keywords are taken only to be refused with the message that a
// METH_VARARGS function gets from the interpreter, naming the function
// without its module.
#define COMPAT_POSITIONAL_FLAGS (METH_FASTCALL | METH_KEYWORDS)
#define COMPAT_POSITIONAL_PARAMS \
  PyObject* const* compat_items, Py_ssize_t compat_count, PyObject* compat_keywords
#define COMPAT_POSITIONAL (compat::positional{compat_items, compat_count, nullptr, compat_keywords})
#else
#define COMPAT_POSITIONAL_FLAGS METH_VARARGS
#define COMPAT_POSITIONAL_PARAMS PyObject* compat_tuple
#define COMPAT_POSITIONAL                                                                     \
  (compat::positional{&PyTuple_GET_ITEM(compat_tuple, 0), PyTuple_GET_SIZE(compat_tuple), \
                      compat_tuple, nullptr})
#endif

// A function that takes keywords too is declared with COMPAT_KEYWORDS_PARAMS
// and reads its arguments as COMPAT_KEYWORDS: on Python 3 the keywords'
// values follow the positional ones in `items`, as METH_FASTCALL hands them.
#if COMPAT_PYTHON3
#define COMPAT_KEYWORDS_FLAGS (METH_FASTCALL | METH_KEYWORDS)
#define COMPAT_KEYWORDS_PARAMS COMPAT_POSITIONAL_PARAMS
#define COMPAT_KEYWORDS COMPAT_POSITIONAL
#else
#define COMPAT_KEYWORDS_FLAGS (METH_VARARGS | METH_KEYWORDS)
#define COMPAT_KEYWORDS_PARAMS PyObject* compat_tuple, PyObject* compat_kwargs
#define COMPAT_KEYWORDS                                                                       \
  (compat::positional{&PyTuple_GET_ITEM(compat_tuple, 0), PyTuple_GET_SIZE(compat_tuple), \
                      compat_tuple, compat_kwargs})
#endif

inline bool has_keywords(const positional& args) {
  if (!args.keywords) return false;
#if COMPAT_PYTHON3
  return PyTuple_GET_SIZE(args.keywords) > 0;
#else
  return PyDict_Size(args.keywords) > 0;
#endif
}

// The keywords as the dict that the interpreter's own argument parsing
// takes: left null when there are none; false, with the error set, when it
// cannot be made.
inline bool keywords_dict(const positional& args, py_ref* dict) {
  if (!has_keywords(args)) return true;
#if COMPAT_PYTHON3
  dict->reset(fault::hit() ? fault::fail_null() : PyDict_New());
  if (!*dict) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.keywords); ++i) {
    if (PyDict_SetItem(dict->get(), PyTuple_GET_ITEM(args.keywords, i), args.items[args.count + i]) < 0) {
      return false;
    }
  }
#else
  Py_INCREF(args.keywords);
  dict->reset(args.keywords);
#endif
  return true;
}

// False, with the interpreter's TypeError set, for a call with keywords.
inline bool refuse_keywords(const positional& args, const char* function) {
  if (!args.keywords || PyTuple_GET_SIZE(args.keywords) == 0) return true;
  PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", function);
  return false;
}

// A new reference to a tuple of the arguments.
inline PyObject* args_tuple(const positional& args) {
  if (args.tuple) {
    Py_INCREF(args.tuple);
    return args.tuple;
  }
  PyObject* tuple = fault::hit() ? fault::fail_null() : PyTuple_New(args.count);
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < args.count; ++i) {
    Py_INCREF(args.items[i]);
    PyTuple_SET_ITEM(tuple, i, args.items[i]);
  }
  return tuple;
}

// ---------------------------------------------------------------------------
// Buffers and file names

// 2.7's unicode objects expose their internal units as a buffer; a binding
// that reads bytes refuses them as Python 3 refuses a str (which has none).
inline bool refuse_text_buffer(PyObject* obj) {
#if COMPAT_PYTHON3
  (void)obj;
  return false;
#else
  if (!PyUnicode_Check(obj)) return false;
  PyErr_SetString(PyExc_TypeError, "a bytes-like object is required, not 'unicode'");
  return true;
#endif
}

// A file name argument in the file system's encoding, as open() takes one:
// str, or bytes on Python 3 and unicode on 2.7.
struct path_argument {
#if COMPAT_PYTHON3
  PyObject* encoded = nullptr;  // what PyUnicode_FSConverter made
  const char* path() const { return PyBytes_AS_STRING(encoded); }
  ~path_argument() { Py_XDECREF(encoded); }
#else
  char* encoded = nullptr;  // what "et" made
  const char* path() const { return encoded; }
  ~path_argument() { PyMem_Free(encoded); }
#endif
  path_argument() = default;
  path_argument(const path_argument&) = delete;
  path_argument& operator=(const path_argument&) = delete;
};

// Raises the interpreter's file error with errno number, its own message
// (where strerror's says nothing useful) and the path, decoded as the
// interpreter decodes the paths of its own file errors.  Returns null.
inline PyObject* set_path_error(int number, const char* message, const char* path) {
#if COMPAT_PYTHON3
  py_ref name(PyUnicode_DecodeFSDefault(path));
#else
  py_ref name(PyString_FromString(path));
#endif
  if (!name) return nullptr;
  py_ref args(Py_BuildValue("(isO)", number, message, name.get()));
  if (!args) return nullptr;
  PyErr_SetObject(PyExc_IOError, args.get());
  return nullptr;
}

#if COMPAT_PYTHON3
#define COMPAT_PATH_FORMAT "O&"
#define COMPAT_PATH_TARGETS(arg) PyUnicode_FSConverter, &(arg).encoded
#else
#define COMPAT_PATH_FORMAT "et"
#define COMPAT_PATH_TARGETS(arg) Py_FileSystemDefaultEncoding, &(arg).encoded
#endif

// ---------------------------------------------------------------------------
// Console

// Output through the C library's stdout must come after whatever Python code
// printed before.  Python 3's sys.stdout buffers on its own, so it is flushed
// first; 2.7's sys.stdout is the C stream itself.
inline bool flush_python_stdout() {
#if COMPAT_PYTHON3
  PyObject* out = PySys_GetObject("stdout");  // borrowed; may be absent
  if (!out || out == Py_None) return true;
  py_ref result(fault::hit() ? fault::fail_null() : PyObject_CallMethod(out, "flush", nullptr));
  return static_cast<bool>(result);
#else
  return true;
#endif
}

}  // namespace compat

#endif  // COMMON_PY_COMPAT_H
