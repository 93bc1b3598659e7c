// The CPython call floor: no-op extension functions with each calling
// convention the core uses, as module functions and as methods (and a
// property) of an instance, so that every entry point can be compared with a
// no-op of the same call shape.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* noargs(PyObject*, PyObject*) { Py_RETURN_NONE; }
static PyObject* one(PyObject*, PyObject*) { Py_RETURN_NONE; }
static PyObject* fastkw(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_NONE; }
static PyObject* prop_get(PyObject*, void*) { Py_RETURN_NONE; }

#define FASTKW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

static PyMethodDef methods[] = {
    {"noargs", noargs, METH_NOARGS, nullptr},
    {"one", one, METH_O, nullptr},
    {"fastkw", FASTKW(fastkw), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

static PyGetSetDef getset[] = {{"prop", prop_get, nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyType_Slot obj_slots[] = {{Py_tp_methods, methods}, {Py_tp_getset, getset}, {0, nullptr}};
static PyType_Spec obj_spec = {"_floor.Obj", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, obj_slots};

static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_floor", nullptr, -1, methods};
PyMODINIT_FUNC PyInit__floor(void) {
    PyObject* m = PyModule_Create(&def);
    if (!m) return nullptr;
    PyObject* obj = PyType_FromSpec(&obj_spec);
    if (!obj || PyModule_AddObject(m, "Obj", obj) < 0) {
        Py_XDECREF(obj);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
