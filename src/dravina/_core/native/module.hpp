// Module definition (multi-phase initialisation), live namespace lookups and
// heap-type helpers.
//
// Each extension is loaded once per process into one interpreter: a second
// creation is refused, so per-module C++ statics are safe to use as module
// state (one NAT_STATE struct a module, see state.hpp).
#pragma once
#include <cstdint>
#include <initializer_list>

#include "errors.hpp"

namespace nat {

class ModuleOnce {
public:
    ModuleOnce(const char* full_name, const char* short_name) : full_name_(full_name), short_name_(short_name) {}

    // The Py_mod_create step: refuses a second creation and a second
    // interpreter; warns (only) when the running interpreter's minor version
    // is not the one the module was compiled against.
    PyObject* create(PyObject* spec) {
        PyInterpreterState* interp = PyInterpreterState_Get();
        int64_t id = PyInterpreterState_GetID(interp);
        if (id == -1) return nullptr;
        if (interp_id_ == -1) {
            interp_id_ = id;
        } else if (interp_id_ != id) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one interpreter per "
                            "process.");
            return nullptr;
        }
        if (created_) {
            PyErr_Format(PyExc_RuntimeError,
                         "Module '%s' has already been imported. Re-initialisation is not supported.", short_name_);
            return nullptr;
        }
        constexpr unsigned long built = PY_VERSION_HEX >> 16;
        unsigned long running = Py_Version >> 16;
        if (running != built) {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%s was built for Python %lu.%lu but is running on %lu.%lu",
                                 full_name_, built >> 8, built & 0xff, running >> 8, running & 0xff) < 0)
                return nullptr;
        }
        Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
        if (!name) return nullptr;
        PyObject* m = PyModule_NewObject(name.get());
        if (m) created_ = true;
        return m;
    }
    // Called when exec fails, so a later import reports the real error.
    void forget() { created_ = false; }

private:
    const char* full_name_;
    const char* short_name_;
    bool created_ = false;
    int64_t interp_id_ = -1;
};

// A module-level name, read when the function runs: the module dict, then
// builtins, else NameError - exactly what a global lookup in Python does.
inline Ref global(Borrowed dict, Borrowed name) {
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) return {};
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins) {
        v = PyDict_GetItemWithError(builtins, name);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return {};
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    return {};
}

// Tells a loop that caches names read from a module dict whether the dict
// has changed since. From 3.12 a dict watcher counts the changes; 3.11 has
// no watchers (and the dict version tag is deprecated), so there every read
// counts as a change and the caller simply looks the names up again.
class DictWatch {
public:
    bool watch(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030C0000
        if (id_ < 0) {
            id_ = PyDict_AddWatcher(&on_change);
            if (id_ < 0) return false;
        }
        return PyDict_Watch(id_, dict) == 0;
#else
        (void)dict;
        return true;
#endif
    }
    std::uint64_t generation() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        return changes();
#else
        return ++changes();
#endif
    }

private:
    static std::uint64_t& changes() noexcept {
        static std::uint64_t n = 1;
        return n;
    }
#if PY_VERSION_HEX >= 0x030C0000
    static int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
        ++changes();
        return 0;
    }
    int id_ = -1;
#endif
};

// Imports `module` and returns its attribute `attr` (from module import attr).
inline Ref import_from(const char* module, const char* attr) {
    Ref m = Ref::steal(PyImport_ImportModule(module));
    if (!m) return {};
    Ref v = Ref::steal(PyObject_GetAttrString(m.get(), attr));
    if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", attr, module);
    }
    return v;
}

// Binds `name` in the module namespace, consuming `value`.
inline bool bind(Borrowed module, const char* name, Ref value) {
    if (!value) return false;
    return PyModule_AddObjectRef(module, name, value.get()) == 0;
}

// Adds `__slots__` (a tuple of the field names, in order) to a heap type.
inline bool set_slots(Borrowed type, std::initializer_list<const char*> names) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!t) return false;
    Py_ssize_t i = 0;
    for (const char* n : names) {
        PyObject* s = PyUnicode_InternFromString(n);
        if (!s) return false;
        PyTuple_SET_ITEM(t.get(), i++, s);
    }
    return PyObject_SetAttrString(type, "__slots__", t.get()) == 0;
}

// A class of `module`: the heap type of `spec`. `slot_names` gives a class
// with a fixed set of fields its `__slots__` (the names in order). Every
// extension type is made here; a type the C++ reaches later is kept in the
// module's state table (a TYPE member).
inline Ref make_type(Borrowed module, PyType_Spec& spec, std::initializer_list<const char*> slot_names = {}) {
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
    if (!type || (slot_names.size() && !set_slots(type, slot_names))) return {};
    return type;
}

// A new exception class `module.name(base)` with no members of its own.
inline Ref new_exception(const char* qualified, Borrowed base) {
    return Ref::steal(PyErr_NewException(qualified, base, nullptr));
}

// Calls obj.name(*args) with a vectorcall; `name` must be a str.
template <class... A>
inline Ref call_method(Borrowed obj, Borrowed name, A... args) {
    PyObject* a[] = {obj, args...};
    return Ref::steal(PyObject_VectorcallMethod(name, a, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The keyword forms: fn(*a[:n], **dict(zip(kwnames, a[n:]))) where n is
// a.size() minus the number of keyword names, and a[0].name(...) likewise
// (through the instance, so instance attributes and overrides are honoured).
inline Ref vcall(Borrowed fn, std::initializer_list<PyObject*> a, Borrowed kwnames = nullptr) {
    std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return Ref::steal(PyObject_Vectorcall(fn, a.begin(), a.size() - nkw, kwnames));
}
inline Ref vmethod(Borrowed name, std::initializer_list<PyObject*> a, Borrowed kwnames = nullptr) {
    std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return Ref::steal(PyObject_VectorcallMethod(name, a.begin(), a.size() - nkw, kwnames));
}

template <class... A>
inline Ref call(Borrowed callable, A... args) {
    if constexpr (sizeof...(A) == 0) {
        return Ref::steal(PyObject_CallNoArgs(callable));
    } else {
        PyObject* a[] = {nullptr, args...};
        return Ref::steal(PyObject_Vectorcall(callable, a + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
}

}  // namespace nat

namespace nat {

// The module-level hooks of a state made with NAT_STATE, and of none (nullptr).
template <class S>
int exec_with(PyObject* m, S& state, int (*exec)(PyObject*)) {
    if (!state.make(m)) return -1;
    if (exec && exec(m) < 0) return -1;
    return state.take_own() ? 0 : -1;
}
inline int exec_with(PyObject* m, std::nullptr_t, int (*exec)(PyObject*)) { return exec(m); }
template <class S>
int traverse_state(S& state, visitproc visit, void* arg) {
    return state.traverse(visit, arg);
}
inline int traverse_state(std::nullptr_t, visitproc, void*) { return 0; }
template <class S>
void clear_state(S& state) {
    state.clear();
}
inline void clear_state(std::nullptr_t) {}

}  // namespace nat

// Declares the PyInit_ function and module definition of one extension.
// SHORT is the last component of the module's name, PACKAGE the dotted name
// of the package that holds it; `exec_fn` is `int exec_fn(PyObject* module)`
// (or nullptr when the state is all the module makes);
// methods is a PyMethodDef[]; STATE is the module's state (a NAT_STATE
// struct, made before exec_fn runs) or nullptr.
#define NAT_MODULE(PACKAGE, SHORT, DOC, METHODS, EXEC_FN, STATE)                                                    \
    static ::nat::ModuleOnce nat_once_{PACKAGE "." #SHORT, #SHORT};                                                 \
    static PyObject* nat_create_(PyObject* spec, PyModuleDef*) { return nat_once_.create(spec); }                   \
    static int nat_exec_(PyObject* m) {                                                                             \
        int rc = ::nat::exec_with(m, STATE, EXEC_FN);                                                               \
        if (rc < 0) nat_once_.forget();                                                                             \
        return rc;                                                                                                  \
    }                                                                                                               \
    static int nat_traverse_(PyObject*, visitproc visit, void* arg) {                                               \
        return ::nat::traverse_state(STATE, visit, arg);                                                            \
    }                                                                                                               \
    static int nat_clear_(PyObject*) {                                                                              \
        ::nat::clear_state(STATE);                                                                                  \
        return 0;                                                                                                   \
    }                                                                                                               \
    static PyModuleDef_Slot nat_slots_[] = {                                                                        \
        {Py_mod_create, NAT_SLOT(nat_create_)}, {Py_mod_exec, NAT_SLOT(nat_exec_)}, {0, nullptr}};                  \
    static PyModuleDef nat_def_ = {PyModuleDef_HEAD_INIT,    PACKAGE "." #SHORT,    DOC,    0, METHODS, nat_slots_, \
                                   NAT_GUARD(nat_traverse_), NAT_GUARD(nat_clear_), nullptr};                       \
    PyMODINIT_FUNC PyInit_##SHORT(void) { return PyModuleDef_Init(&nat_def_); }
