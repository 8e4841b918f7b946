#include "common/py_handle.h"

static PyMethodDef methods[] = {FAULT_INJECTION_METHODS{nullptr, nullptr, 0, nullptr}};

MODULE_INIT initpravik(void) { Py_InitModule4("pravik", methods, "", nullptr, PYTHON_API_VERSION); }
