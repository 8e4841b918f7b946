// Fault injection for the bindings' failure-path tests.  A build with
// FAULT_INJECTION defined makes the N-th call through the wrappers of
// py_handle.h and py_compat.h fail as if the interpreter had run out of memory,
// so that a test can walk N over every failure point of an entry point.
// The counters are the process's, so the test copies of the modules do not
// offer a GIL per interpreter.  Cores never include this file.
#ifndef COMMON_FAULT_INJECTION_H
#define COMMON_FAULT_INJECTION_H

#include <Python.h>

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

// Objects kept from one call for the next would let a walk's later calls
// skip the failure points that made them; the fault copies keep none.
constexpr bool reuse_across_calls = false;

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
constexpr bool reuse_across_calls = true;
#define FAULT_INJECTION_METHODS
#endif
}  // namespace fault

#endif  // COMMON_FAULT_INJECTION_H
