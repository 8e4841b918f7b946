#include "common/py_handle.h"

static PyMethodDef methods[] = {FAULT_INJECTION_METHODS{nullptr, nullptr, 0, nullptr}};

MODULE_INIT initquillet(void) { Py_InitModule4("quillet", methods, "", nullptr, PYTHON_API_VERSION); }
