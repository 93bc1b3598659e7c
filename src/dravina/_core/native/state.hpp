// Module state: the names, constants and objects a module keeps, declared
// once in a table that becomes one struct with its making, its traversal and
// its clearing.
//
//   #define CATALOG_STATE(X)  (entries apart by spaces, every line but the last ending in a backslash)
//       X(NAME, get)             the interned str "get", as st.get
//       X(TEXT, colon, ": ")     an interned str of any text
//       X(INT, one, 1)  X(FLOAT, zero, 0.0)
//       X(NAMES, kw_tz, "tz")    a tuple of interned names (a vectorcall's keywords)
//       X(OWN, own_build, "build")   the module's own function `build`
//       X(KEEP, utc)             an object exec stores with keep()
//       X(TYPE, session_type)    a type exec stores with keep(), as a PyTypeObject*
//       X(REF, retry_module)     an object the module owns (see below)
//   NAT_STATE(State, CATALOG_STATE)
//   State st;                       // st.get, st.colon, st.dict, st.global(st.get)
//   NAT_MODULE(..., exec_catalog, st)
//
// NAME, TEXT, INT, FLOAT and NAMES are made before the module's exec runs;
// OWN is the module's own function under that name, taken after exec (the
// functions exist by then). These, KEEP and TYPE (set by exec with keep()) are
// made once and held for the process: a second module object is refused, and
// a fast path's identity test against an object held strong can never match
// a recycled address. Every type the C++ reaches after exec (for an exact-type
// test, or to make instances) is a TYPE member; the module's own are made with
// nat::make_type. REF members belong to the module object: the module's
// traversal visits them and its clearing releases them, so code that uses
// one checks it for null (and makes it again when it may).
#pragma once
#include "module.hpp"

namespace nat {

// What every module state has: the module and its namespace (both borrowed;
// the module lives for the process) and the live lookup in it.
struct ModuleState {
    PyObject* module = nullptr;
    PyObject* dict = nullptr;

    // A module-level name as Python code reads it when it runs.
    Ref global(PyObject* name) const { return nat::global(dict, name); }

    // Stores a new object made by exec in a KEEP slot, once for the process;
    // false when making it failed.
    static bool keep(PyObject*& slot, Ref v) {
        if (!v) return false;
        if (!slot) slot = v.release();
        return true;
    }
    static bool keep(PyTypeObject*& slot, Ref v) {
        if (!v) return false;
        if (!PyType_Check(v.get())) {
            PyErr_Format(PyExc_TypeError, "expected a type, got %.200s", Py_TYPE(v.get())->tp_name);
            return false;
        }
        if (!slot) slot = reinterpret_cast<PyTypeObject*>(v.release());
        return true;
    }
};

namespace state {

inline bool interned(PyObject*& slot, const char* text) {
    if (!slot) slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}
inline bool made(PyObject*& slot, PyObject* v) {
    if (!slot)
        slot = v;
    else
        Py_XDECREF(v);
    return slot != nullptr;
}

inline bool make_NAME(PyObject*& slot, const char* id) { return interned(slot, id); }
inline bool make_TEXT(PyObject*& slot, const char*, const char* text) { return interned(slot, text); }
inline bool make_INT(PyObject*& slot, const char*, long v) { return slot || made(slot, PyLong_FromLong(v)); }
inline bool make_FLOAT(PyObject*& slot, const char*, double v) { return slot || made(slot, PyFloat_FromDouble(v)); }
template <class... T>
inline bool make_NAMES(PyObject*& slot, const char*, T... names) {
    if (slot) return true;
    const char* texts[] = {names...};
    Ref t = Ref::steal(PyTuple_New(sizeof...(T)));
    if (!t) return false;
    for (std::size_t i = 0; i < sizeof...(T); ++i) {
        PyObject* s = PyUnicode_InternFromString(texts[i]);
        if (!s) return false;
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), s);
    }
    slot = t.release();
    return true;
}
inline bool make_OWN(PyObject*&, const char*, const char*) { return true; }
inline bool make_KEEP(PyObject*&, const char*) { return true; }
inline bool make_TYPE(PyTypeObject*&, const char*) { return true; }
inline bool make_REF(PyObject*&, const char*) { return true; }

// After exec: the module's own object under `name` (an OWN member).
inline bool take_OWN(PyObject*& slot, PyObject* dict, const char*, const char* name) {
    if (slot) return true;
    PyObject* f = PyDict_GetItemString(dict, name);  // str keys of our own namespace: no code runs
    if (!f) {
        PyErr_Format(PyExc_SystemError, "%s missing from the module", name);
        return false;
    }
    slot = Py_NewRef(f);
    return true;
}
#define NAT_STATE_NO_TAKE_(KIND)    \
    template <class... A>           \
    inline bool take_##KIND(A...) { \
        return true;                \
    }
NAT_STATE_NO_TAKE_(NAME)
NAT_STATE_NO_TAKE_(TEXT)
NAT_STATE_NO_TAKE_(INT)
NAT_STATE_NO_TAKE_(FLOAT)
NAT_STATE_NO_TAKE_(NAMES)
NAT_STATE_NO_TAKE_(KEEP)
NAT_STATE_NO_TAKE_(TYPE)
NAT_STATE_NO_TAKE_(REF)
#undef NAT_STATE_NO_TAKE_

// Only REF members are part of the module's object graph.
template <class Kind>
constexpr bool traversed = false;
struct NAME;
struct TEXT;
struct INT;
struct FLOAT;
struct NAMES;
struct OWN;
struct KEEP;
struct TYPE;
struct REF;
template <>
constexpr bool traversed<REF> = true;

// A member's C++ type: a type object for TYPE, an object for the rest.
template <class Kind>
struct Slot {
    using type = PyObject*;
};
template <>
struct Slot<TYPE> {
    using type = PyTypeObject*;
};

}  // namespace state

}  // namespace nat

#define NAT_STATE_MEMBER_(KIND, ID, ...) ::nat::state::Slot<::nat::state::KIND>::type ID = nullptr;
#define NAT_STATE_MAKE_(KIND, ID, ...) \
    if (!::nat::state::make_##KIND(ID, #ID __VA_OPT__(, ) __VA_ARGS__)) return false;
#define NAT_STATE_TAKE_(KIND, ID, ...) \
    if (!::nat::state::take_##KIND(ID, dict, #ID __VA_OPT__(, ) __VA_ARGS__)) return false;
#define NAT_STATE_VISIT_(KIND, ID, ...) \
    if constexpr (::nat::state::traversed<::nat::state::KIND>) Py_VISIT(ID);
#define NAT_STATE_CLEAR_(KIND, ID, ...) \
    if constexpr (::nat::state::traversed<::nat::state::KIND>) Py_CLEAR(ID);

// The state struct TYPE of one module from its table (see above).
#define NAT_STATE(TYPE, TABLE)                     \
    struct TYPE : ::nat::ModuleState {             \
        TABLE(NAT_STATE_MEMBER_)                   \
        bool make(PyObject* m) {                   \
            module = m;                            \
            dict = PyModule_GetDict(m);            \
            TABLE(NAT_STATE_MAKE_)                 \
            return true;                           \
        }                                          \
        bool take_own() {                          \
            TABLE(NAT_STATE_TAKE_)                 \
            return true;                           \
        }                                          \
        int traverse(visitproc visit, void* arg) { \
            TABLE(NAT_STATE_VISIT_)                \
            (void)visit;                           \
            (void)arg;                             \
            return 0;                              \
        }                                          \
        void clear() { TABLE(NAT_STATE_CLEAR_) }   \
    };

namespace nat {

// The support layer's own types, kept as a module's are: made once per
// extension by the first exec that needs them (init_coroutine_type and the
// like) and held for the process. The layer has no module of its own, so
// this table's make() never runs and its module and dict stay null.
#define NAT_LAYER_STATE(X) X(TYPE, coroutine_type) X(TYPE, forward_type) X(TYPE, annotated_method_type)
NAT_STATE(LayerState, NAT_LAYER_STATE)
inline LayerState layer;

}  // namespace nat
