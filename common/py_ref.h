// The owning handle for new references that both bindings and the
// compatibility header use.  Cores never include this file.
#ifndef COMMON_PY_REF_H
#define COMMON_PY_REF_H

#include <Python.h>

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

#endif  // COMMON_PY_REF_H
