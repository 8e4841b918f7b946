// Binding-side helpers shared by both extension modules: an owning handle for
// new references, the module export macro, and the thin wrappers through which
// the bindings call every interpreter function that can fail.  Cores never
// include this file.
#ifndef COMMON_PY_HANDLE_H
#define COMMON_PY_HANDLE_H

#include <Python.h>

#include <cstdarg>

// Only the init functions leave the shared object; everything else is hidden.
#define MODULE_INIT extern "C" __attribute__((visibility("default"))) void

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

// Fault injection.  A build with FAULT_INJECTION defined makes the N-th call
// through the wrappers below fail as if the interpreter had run out of memory,
// so that a test can walk N over every failure point of an entry point.
namespace fault {
#ifdef FAULT_INJECTION
inline long countdown = 0;  // 0: disarmed
inline long passed = 0;     // failure points reached since arming
inline bool fired = false;

inline bool hit() {
  if (countdown <= 0) return false;
  ++passed;
  if (--countdown == 0) {
    fired = true;
    return true;
  }
  return false;
}

inline PyObject* fail_null() {
  PyErr_NoMemory();
  return nullptr;
}

// _fault_arm(n): fail the n-th wrapped call from now on (0 disarms).
inline PyObject* py_arm(PyObject*, PyObject* args) {
  long n = 0;
  if (!PyArg_ParseTuple(args, "l", &n)) return nullptr;
  countdown = n;
  passed = 0;
  fired = false;
  Py_RETURN_NONE;
}

// _fault_fired() -> bool: whether the armed failure happened; disarms.
inline PyObject* py_fired(PyObject*, PyObject*) {
  bool was = fired;
  countdown = 0;
  fired = false;
  return PyBool_FromLong(was ? 1 : 0);
}

#define FAULT_INJECTION_METHODS                                                   \
  {"_fault_arm", fault::py_arm, METH_VARARGS, "Fail the n-th wrapped call."},     \
      {"_fault_fired", fault::py_fired, METH_NOARGS, "Whether the failure fired."},
#else
constexpr bool hit() { return false; }
inline PyObject* fail_null() { return nullptr; }
#define FAULT_INJECTION_METHODS
#endif
}  // namespace fault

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
  return PyString_FromStringAndSize(data, len);
}

inline PyObject* unicode_new(Py_ssize_t length) {
  if (fault::hit()) return fault::fail_null();
  return PyUnicode_FromUnicode(nullptr, length);
}

inline PyObject* text_from_ascii(const char* text) {
  if (fault::hit()) return fault::fail_null();
  return PyString_FromString(text);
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
  return PyInt_FromLong(v);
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
