// dravina._core._probe: tells whether the core in use is the built extension.
#include "native/native.hpp"

namespace {

PyObject* g_dict = nullptr;  // module namespace (borrowed; the module lives for the process)
PyObject* s_file = nullptr;
PyObject* s_endswith = nullptr;
PyObject* s_is_compiled = nullptr;
PyObject* s_py = nullptr;
PyObject* s_compiled = nullptr;
PyObject* s_module_file = nullptr;

PyObject* is_compiled(PyObject*, PyObject*) {
    nat::Ref file = nat::global(g_dict, s_file);
    if (!file) return nullptr;
    if (PyUnicode_CheckExact(file.get())) {  // str.endswith, without the method call
        Py_ssize_t m = PyUnicode_Tailmatch(file.get(), s_py, 0, PY_SSIZE_T_MAX, 1);
        if (m < 0) return nullptr;
        return PyBool_FromLong(!m);
    }
    nat::Ref ends = nat::call_method(file.get(), s_endswith, s_py);
    if (!ends) return nullptr;
    int t = PyObject_IsTrue(ends.get());
    if (t < 0) return nullptr;
    return PyBool_FromLong(!t);
}

PyObject* selftest(PyObject*, PyObject*) {
    nat::Ref d = nat::Ref::steal(PyDict_New());
    if (!d) return nullptr;
    nat::Ref fn = nat::global(g_dict, s_is_compiled);
    if (!fn) return nullptr;
    nat::Ref compiled = nat::call(fn.get());
    if (!compiled || PyDict_SetItem(d.get(), s_compiled, compiled.get()) < 0) return nullptr;
    nat::Ref file = nat::global(g_dict, s_file);
    if (!file || PyDict_SetItem(d.get(), s_module_file, file.get()) < 0) return nullptr;
    return d.release();
}

PyMethodDef methods[] = {
    {"is_compiled", NAT_METH(is_compiled), METH_NOARGS,
     "is_compiled($module, /)\n--\n\nTrue when this module was loaded from a built extension, not a .py file."},
    {"selftest", NAT_METH(selftest), METH_NOARGS,
     "selftest($module, /)\n--\n\nA dict with 'compiled' (is_compiled()) and 'module_file' (this module's file)."},
    {nullptr, nullptr, 0, nullptr}};

int exec_probe(PyObject* m) {
    if (!nat::intern_all({{&s_file, "__file__"},
                          {&s_endswith, "endswith"},
                          {&s_is_compiled, "is_compiled"},
                          {&s_py, ".py"},
                          {&s_compiled, "compiled"},
                          {&s_module_file, "module_file"}}))
        return -1;
    g_dict = PyModule_GetDict(m);
    return 0;
}

}  // namespace

NAT_MODULE("dravina._core", _probe, "Build probe: is the compiled core the one in use?", methods, exec_probe, nullptr)
