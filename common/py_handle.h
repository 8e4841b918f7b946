// Binding-side helpers shared by both extension modules: the thin wrappers
// through which the bindings call every interpreter function that can fail,
// with the owning handle (py_ref.h) and the interpreter differences
// (py_compat.h) they build on.  Cores never include this file.
#ifndef COMMON_PY_HANDLE_H
#define COMMON_PY_HANDLE_H

#include <Python.h>

#include <cstdarg>

#include "common/fault_injection.h"
#include "common/py_compat.h"
#include "common/py_ref.h"

// Method tables store every entry point as PyCFunction; going through a
// plain function pointer keeps -Wcast-function-type quiet for the keyword ones.
template <typename Fn>
inline PyCFunction as_cfunction(Fn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}


// Every interpreter call of the bindings that can fail goes through here.
namespace api {

inline PyObject* list_new(Py_ssize_t n) {
  if (fault::hit()) return fault::fail_null();
  return PyList_New(n);
}

inline int list_append(PyObject* list, PyObject* item) {
  if (fault::hit()) {
    PyErr_NoMemory();
    return -1;
  }
  return PyList_Append(list, item);
}

inline PyObject* tuple_new(Py_ssize_t n) {
  if (fault::hit()) return fault::fail_null();
  return PyTuple_New(n);
}

inline PyObject* dict_new() {
  if (fault::hit()) return fault::fail_null();
  return PyDict_New();
}

inline int dict_set_item(PyObject* dict, PyObject* key, PyObject* value) {
  if (fault::hit()) {
    PyErr_NoMemory();
    return -1;
  }
  return PyDict_SetItem(dict, key, value);
}

inline PyObject* bytes_from(const char* data, Py_ssize_t len) {
  if (fault::hit()) return fault::fail_null();
  return compat::bytes_from(data, len);
}

inline PyObject* text_from_units(const uint16_t* units, size_t length) {
  if (fault::hit()) return fault::fail_null();
  return compat::text_from_units(units, length);
}

inline int get_buffer(PyObject* obj, Py_buffer* view, int flags) {
  if (fault::hit()) {
    PyErr_NoMemory();
    return -1;
  }
  return PyObject_GetBuffer(obj, view, flags);
}

inline PyObject* int_from(long v) {
  if (fault::hit()) return fault::fail_null();
  return compat::int_from(v);
}

inline PyObject* native_from(const char* data, Py_ssize_t len) {
  if (fault::hit()) return fault::fail_null();
  return compat::native_from(data, len);
}

inline PyObject* type_alloc(PyTypeObject* type) {
  if (fault::hit()) return fault::fail_null();
  return type->tp_alloc(type, 0);
}

inline int parse_tuple(PyObject* args, const char* format, ...) {
  if (fault::hit()) {
    PyErr_NoMemory();
    return 0;
  }
  va_list va;
  va_start(va, format);
  int ok = PyArg_VaParse(args, format, va);
  va_end(va);
  return ok;
}

inline int parse_tuple_kw(PyObject* args, PyObject* kwargs, const char* format,
                          char** keywords, ...) {
  if (fault::hit()) {
    PyErr_NoMemory();
    return 0;
  }
  va_list va;
  va_start(va, keywords);
  int ok = PyArg_VaParseTupleAndKeywords(args, kwargs, format, keywords, va);
  va_end(va);
  return ok;
}

}  // namespace api

#endif  // COMMON_PY_HANDLE_H
