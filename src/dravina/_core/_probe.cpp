// dravina._core._probe: tells whether the core in use is the built extension.
#include "native/native.hpp"

namespace {

// clang-format off
#define PROBE_STATE(X)                     \
    X(TEXT, file, "__file__")              \
    X(NAME, endswith) X(NAME, is_compiled) \
    X(TEXT, py, ".py")                     \
    X(NAME, compiled) X(NAME, module_file)
// clang-format on
NAT_STATE(State, PROBE_STATE)
State st;

// Answers by suffix: the result is the negation of "the module's file ends in .py", so "_probe.py"
// gives False and "_probe.so" gives True. The name is read when the call runs, so a test that
// rebinds it changes the answer.
PyObject* is_compiled(PyObject*, PyObject*) {
    nat::Ref file = st.global(st.file);
    if (!file) return nullptr;
    if (PyUnicode_CheckExact(file.get())) {  // str.endswith, without the method call
        Py_ssize_t m = PyUnicode_Tailmatch(file.get(), st.py, 0, PY_SSIZE_T_MAX, 1);
        // The match is 1, 0 or -1 for an error, so the error has to be taken out before the value
        // is negated; otherwise -1 would come out as False with an exception pending.
        if (m < 0) return nullptr;
        return PyBool_FromLong(!m);
    }
    nat::Ref ends = nat::call_method(file.get(), st.endswith, st.py);
    if (!ends) return nullptr;
    int t = PyObject_IsTrue(ends.get());
    if (t < 0) return nullptr;
    return PyBool_FromLong(!t);
}

// Fetches is_compiled from the module namespace instead of calling the C++ function directly, so a
// replacement bound there is what gets reported.
PyObject* selftest(PyObject*, PyObject*) {
    nat::Ref d = nat::Ref::steal(PyDict_New());
    if (!d) return nullptr;
    nat::Ref fn = st.global(st.is_compiled);
    if (!fn) return nullptr;
    nat::Ref compiled = nat::call(fn.get());
    if (!compiled || PyDict_SetItem(d.get(), st.compiled, compiled.get()) < 0) return nullptr;
    nat::Ref file = st.global(st.file);
    if (!file || PyDict_SetItem(d.get(), st.module_file, file.get()) < 0) return nullptr;
    return d.release();
}

nat::Signature<0> sig_is_compiled{"is_compiled", {}};
nat::Signature<0> sig_selftest{"selftest", {}};

PyMethodDef methods[] = {
    nat::noargs_function(sig_is_compiled, NAT_METH(is_compiled),
                         "True when this module was loaded from a built extension, not a .py file."),
    nat::noargs_function(sig_selftest, NAT_METH(selftest),
                         "A dict with 'compiled' (is_compiled()) and 'module_file' (this module's file)."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

NAT_MODULE("dravina._core", _probe, "Build probe: is the compiled core the one in use?", methods, nullptr, st)
