// dealloc, traverse and clear of an extension type, generated from one list
// of its object fields:
//
//   struct Portal { PyObject_HEAD PyObject* portal; PyObject* cm; ... };
//   using PortalFields = nat::Fields<Portal, &Portal::portal, &Portal::cm, ...>;
//   {Py_tp_traverse, NAT_SLOT(PortalFields::traverse)}, ... clear, dealloc
//
// The order is CPython's own: dealloc untracks, clears weak references (when
// the type has a `weakrefs` member), releases the fields, frees the object
// and drops the heap type; traverse visits the type first. A type that must
// do something before its fields go (leave a registry, say) declares
// `static void on_clear(T*)`; owned fields that are not part of the object
// graph (an int key, a name) are listed in `Kept` and released by dealloc
// only.
#pragma once
#include "ref.hpp"

namespace nat {

inline void clear_field(PyObject*& slot) { Py_CLEAR(slot); }

template <class T, PyObject* T::*... F>
struct Fields {
    static T* of(PyObject* self) { return reinterpret_cast<T*>(self); }

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        T* t = of(self);
        for (PyObject* v : {static_cast<PyObject*>(nullptr), t->*F...}) Py_VISIT(v);
        return 0;
    }

    static int clear(PyObject* self) {
        T* t = of(self);
        if constexpr (requires { T::on_clear(t); }) T::on_clear(t);
        (clear_field(t->*F), ...);
        return 0;
    }

    template <PyObject* T::*... Kept>
    static void dealloc(PyObject* self) {
        PyTypeObject* tp = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        T* t = of(self);
        if constexpr (requires { t->weakrefs; })
            if (t->weakrefs) PyObject_ClearWeakRefs(self);
        (void)clear(self);
        (clear_field(t->*Kept), ...);
        tp->tp_free(self);
        Py_DECREF(tp);
    }
};

}  // namespace nat
