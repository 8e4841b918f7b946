// What any call that answers with a list of message numbers pays at least:
// hold() copies a list of ints into a C array once, listed() makes the list
// again from that array, one int object per value.  Built for the bench
// only, for every Python 3 the build found.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdlib>

namespace {

struct held_values {
  Py_ssize_t count;
  int32_t values[1];
};

const char capsule_name[] = "list_floor.values";

void release_values(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, capsule_name)); }

PyObject* hold(PyObject*, PyObject* list) {
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "hold() takes a list of ints");
    return nullptr;
  }
  Py_ssize_t count = PyList_GET_SIZE(list);
  held_values* held = static_cast<held_values*>(std::malloc(sizeof(held_values) + count * sizeof(int32_t)));
  if (!held) return PyErr_NoMemory();
  held->count = count;
  for (Py_ssize_t i = 0; i < count; ++i) {
    long v = PyLong_AsLong(PyList_GET_ITEM(list, i));
    if (v == -1 && PyErr_Occurred()) {
      std::free(held);
      return nullptr;
    }
    held->values[i] = static_cast<int32_t>(v);
  }
  PyObject* capsule = PyCapsule_New(held, capsule_name, release_values);
  if (!capsule) std::free(held);
  return capsule;
}

PyObject* listed(PyObject*, PyObject* capsule) {
  const held_values* held = static_cast<const held_values*>(PyCapsule_GetPointer(capsule, capsule_name));
  if (!held) return nullptr;
  PyObject* list = PyList_New(held->count);
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < held->count; ++i) {
    PyObject* item = PyLong_FromLong(held->values[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

PyMethodDef methods[] = {
    {"hold", hold, METH_O, "hold(list) -> the list's ints in a C array, in a capsule"},
    {"listed", listed, METH_O, "listed(capsule) -> a new list of the held ints"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "list_floor", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_list_floor(void) {
  return PyModule_Create(&module_def);
}
