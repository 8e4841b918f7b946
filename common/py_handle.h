// Binding-side helpers shared by both extension modules: an owning handle for
// new references and the thin wrappers through which
// the bindings call every interpreter function that can fail.  Cores never
// include this file.
#ifndef COMMON_PY_HANDLE_H
#define COMMON_PY_HANDLE_H

#include <Python.h>

#include <cstdarg>

#include "common/fault_injection.h"
#include "common/py_compat.h"

// Owns one new reference; every early return releases it.  release() hands
// ownership on (to the interpreter, or to a container that steals it).
class py_ref {
 public:
  py_ref() : obj_(nullptr) {}
  explicit py_ref(PyObject* obj) : obj_(obj) {}
  ~py_ref() { Py_XDECREF(obj_); }
  py_ref(const py_ref&) = delete;
  py_ref& operator=(const py_ref&) = delete;
  py_ref(py_ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  py_ref& operator=(py_ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = other.obj_;
      other.obj_ = nullptr;
    }
    return *this;
  }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  PyObject* release() {
    PyObject* obj = obj_;
    obj_ = nullptr;
    return obj;
  }
  void reset(PyObject* obj = nullptr) {
    PyObject* old = obj_;
    obj_ = obj;
    Py_XDECREF(old);
  }

 private:
  PyObject* obj_;
};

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
