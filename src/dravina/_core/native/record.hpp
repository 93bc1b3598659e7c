// The generic record type: the C side of a slotted dataclass with N object
// fields. A module supplies the field names, the repr format and its own
// __init__; dealloc, traverse, clear, repr, ==, pickling state and the
// checked field access come from here.
//
// Every routine that calls out (a field's __repr__, __eq__, a number's
// __add__) works on owning snapshots of the fields: the called code may
// rebind a field of the same record and so drop the last reference to the
// object being formatted or compared.
#pragma once
#include <utility>

#include "errors.hpp"

namespace nat {

template <int N>
struct Record {
    PyObject_HEAD
    PyObject* f[N];
};

template <int N>
class RecordKind {
public:
    using Names = const char* const[N];
    constexpr RecordKind(const Names& names, const char* repr_fmt) : names_(names), repr_fmt_(repr_fmt) {}

    static Record<N>* of(PyObject* self) { return reinterpret_cast<Record<N>*>(self); }

    // An owning snapshot of field i; AttributeError when it is unset.
    Ref get(Borrowed self, int i) const {
        PyObject* v = of(self)->f[i];
        if (v) return Ref::borrow(v);
        Ref cls = Ref::steal(PyType_GetName(Py_TYPE(self)));
        if (cls) PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute '%s'", cls.get(), names_[i]);
        return {};
    }
    // Owning snapshots of every field, or the error for the first unset one.
    bool snapshot(Borrowed self, Ref (&out)[N]) const {
        for (int i = 0; i < N; ++i) {
            out[i] = get(self, i);
            if (!out[i]) return false;
        }
        return true;
    }
    // Stores v in field i; the old value is released after the store.
    static void set(Borrowed self, int i, Borrowed v) { Py_XSETREF(of(self)->f[i], Py_NewRef(v.get())); }

    const char* name(int i) const { return names_[i]; }

    // The slots, in the order CPython's own modules write them.
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        for (PyObject* v : of(self)->f) Py_VISIT(v);
        return 0;
    }
    static int clear(PyObject* self) {
        for (PyObject*& v : of(self)->f) Py_CLEAR(v);
        return 0;
    }
    static void dealloc(PyObject* self) {
        PyTypeObject* tp = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        (void)clear(self);
        tp->tp_free(self);
        Py_DECREF(tp);
    }
    static PyObject* tp_new(PyTypeObject* tp, PyObject*, PyObject*) {
        return tp->tp_alloc(tp, 0);  // fields stay unset until __init__
    }

    // The dataclass __repr__: class qualname and every field by name.
    PyObject* repr(Borrowed self) const {
        int entered = Py_ReprEnter(self);
        if (entered < 0) return nullptr;
        if (entered > 0) return PyUnicode_FromString("...");
        PyObject* r = nullptr;
        Ref f[N];
        if (snapshot(self, f)) r = format(self, f, std::make_index_sequence<N>{});
        Py_ReprLeave(self);
        return r;
    }

    // The dataclass __eq__: same class, then the fields compared as tuples are.
    PyObject* richcompare(Borrowed self, Borrowed other, int op) const {
        if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
        Ref a[N], b[N];
        if (!snapshot(self, a) || !snapshot(other, b)) return nullptr;
        for (int i = 0; i < N; ++i) {
            int eq = PyObject_RichCompareBool(a[i].get(), b[i].get(), Py_EQ);
            if (eq < 0) return nullptr;
            if (!eq) return PyBool_FromLong(op == Py_NE);
        }
        return PyBool_FromLong(op == Py_EQ);
    }

    // The fields as a tuple (the hash of a frozen record is its hash).
    Ref as_tuple(Borrowed self) const {
        Ref f[N];
        if (!snapshot(self, f)) return {};
        Ref t = Ref::steal(PyTuple_New(N));
        if (!t) return t;
        for (int i = 0; i < N; ++i) PyTuple_SET_ITEM(t.get(), i, f[i].release());
        return t;
    }

    PyObject* getstate(Borrowed self) const {
        Ref f[N];
        if (!snapshot(self, f)) return nullptr;
        Ref state = Ref::steal(PyList_New(N));
        if (!state) return nullptr;
        for (int i = 0; i < N; ++i) PyList_SET_ITEM(state.get(), i, f[i].release());
        return state.release();
    }

    // Restores what __getstate__ gave, bypassing a frozen __setattr__ as the
    // dataclass machinery does. A tuple copy first: releasing an old field
    // value can run code that changes the caller's list.
    static PyObject* setstate(PyObject* self, PyObject* state) {
        Ref t = Ref::steal(PySequence_Tuple(state));
        if (!t) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "__setstate__ expects a sequence of field values");
            }
            return nullptr;
        }
        Py_ssize_t n = PyTuple_GET_SIZE(t.get());
        if (n > N) n = N;
        for (Py_ssize_t i = 0; i < n; ++i) set(self, static_cast<int>(i), Borrowed(PyTuple_GET_ITEM(t.get(), i)));
        Py_RETURN_NONE;
    }

private:
    template <std::size_t... I>
    PyObject* format(Borrowed self, const Ref (&f)[N], std::index_sequence<I...>) const {
        Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(self)));
        if (!qualname) return nullptr;
        return PyUnicode_FromFormat(repr_fmt_, qualname.get(), f[I].get()...);
    }

    const Names& names_;
    const char* repr_fmt_;
};

}  // namespace nat
