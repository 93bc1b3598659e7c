// The CPython call floor: no-op extension functions with each calling
// convention the core uses. Benchmarks compare entry points against these.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* noargs(PyObject*, PyObject*) { Py_RETURN_NONE; }
static PyObject* one(PyObject*, PyObject*) { Py_RETURN_NONE; }
static PyObject* fastkw(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_NONE; }

static PyMethodDef methods[] = {
    {"noargs", noargs, METH_NOARGS, nullptr},
    {"one", one, METH_O, nullptr},
    {"fastkw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastkw)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr}};

static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_floor", nullptr, -1, methods};
PyMODINIT_FUNC PyInit__floor(void) { return PyModule_Create(&def); }
