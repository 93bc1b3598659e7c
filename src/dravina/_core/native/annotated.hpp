// Annotated methods: a method that carries __annotations__ (a plain method
// descriptor cannot). Calls forward to a METH_FASTCALL|METH_KEYWORDS
// implementation with the instance first; as a method descriptor the
// interpreter calls it without building a bound method.
//
//   nat::init_annotated_type(module, "pkg.mod.annotated_method");
//   Ref m = nat::annotated_method(&def, "Class", {"day", "date", "return", "bool"});
//   ... make the class with m in its namespace ...
//   nat::set_annotated_owner(m.get(), cls);
#pragma once
#include <initializer_list>

#include <structmember.h>

#include "fields.hpp"
#include "state.hpp"

namespace nat {

// Builds method objects that hold their own __dict__, so they can carry __annotations__, and
// passes their calls to a C function described by a PyMethodDef. The type must exist before
// annotated_method makes an object, and the owner is filled in later, because the class is built
// from a namespace that already contains the method. Until then calls skip the instance check and
// repr shows the qualified name instead. Attribute getters derive the name, docstring and
// signature from the PyMethodDef on each access.
struct AnnotatedMethod {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Stored as a bare pointer, so the definition must outlive the object.
    PyMethodDef* def;
    PyObject* owner;     // the class it belongs to, once that exists
    PyObject* qualname;  // "TradingCalendar.<name>"
    PyObject* dict;      // holds __annotations__
};

// The instance travels as the first positional argument. For m(obj, 1, x=2), args is [obj, 1, 2]
// with nargs 2; the implementation receives obj, then [1, 2], nargs 1 and kwnames ("x",). Keyword
// values sit directly after the positionals, so shifting the pointer by one keeps them aligned.
inline PyObject* am_call(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<AnnotatedMethod*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // nargs counts positionals only, so an instance passed by keyword still fails here, before
    // args[0] is read.
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", self->qualname);
        return nullptr;
    }
    PyObject* obj = args[0];
    // The implementation receives obj unchecked from here, so this test is what keeps a foreign
    // object from reaching it once the owner is set.
    if (self->owner && !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(self->owner))) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%.100s' objects doesn't apply to a '%.100s' object",
                     self->def->ml_name, reinterpret_cast<PyTypeObject*>(self->owner)->tp_name, Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    // Every path after a successful entry must reach the matching leave call, or the interpreter's
    // depth count drifts.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    auto fn = reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(self->def->ml_meth));
    PyObject* result = fn(obj, args + 1, nargs - 1, kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

// Access through the class yields the method itself; access through an instance yields a bound
// method that calls back into am_call with that instance first.
inline PyObject* am_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

using AnnotatedMethodFields = nat::Fields<AnnotatedMethod, &AnnotatedMethod::owner, &AnnotatedMethod::dict>;

inline PyObject* am_repr(PyObject* o) {
    auto* self = reinterpret_cast<AnnotatedMethod*>(o);
    if (!self->owner) return PyUnicode_FromFormat("<method %R>", self->qualname);
    return PyUnicode_FromFormat("<method '%s' of '%s' objects>", self->def->ml_name,
                                reinterpret_cast<PyTypeObject*>(self->owner)->tp_name);
}

// The docstring is "name(signature)\n--\n\nbody", the interpreter's own
// convention; these split it.
inline const char* doc_body(const char* doc) {
    const char* marker = doc ? std::strstr(doc, "\n--\n\n") : nullptr;
    // The marker is five characters long. Without one the whole docstring counts as body, and a
    // null docstring stays null.
    return marker ? marker + 5 : doc;
}

inline PyObject* am_get_doc(PyObject* o, void*) {
    const char* body = doc_body(reinterpret_cast<AnnotatedMethod*>(o)->def->ml_doc);
    if (!body) Py_RETURN_NONE;
    return PyUnicode_FromString(body);
}

inline PyObject* am_get_text_signature(PyObject* o, void*) {
    PyMethodDef* def = reinterpret_cast<AnnotatedMethod*>(o)->def;
    const char* doc = def->ml_doc;
    const char* marker = doc ? std::strstr(doc, "\n--\n\n") : nullptr;
    std::size_t name_len = std::strlen(def->ml_name);
    // The text must begin with the method name directly followed by "(". "fetch(a)\n--\n\nRun"
    // gives "(a)" for a method named fetch; anything else gives None.
    if (!marker || std::strncmp(doc, def->ml_name, name_len) != 0 || doc[name_len] != '(') Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(doc + name_len, marker - (doc + name_len));
}

inline PyObject* am_get_name(PyObject* o, void*) {
    return PyUnicode_FromString(reinterpret_cast<AnnotatedMethod*>(o)->def->ml_name);
}

inline PyObject* am_get_qualname(PyObject* o, void*) {
    return Py_NewRef(reinterpret_cast<AnnotatedMethod*>(o)->qualname);
}

inline PyObject* am_get_objclass(PyObject* o, void*) {
    PyObject* owner = reinterpret_cast<AnnotatedMethod*>(o)->owner;
    return Py_NewRef(owner ? owner : Py_None);
}

inline PyGetSetDef am_getset[] = {
    {"__doc__", NAT_GUARD(am_get_doc), nullptr, nullptr, nullptr},
    {"__text_signature__", NAT_GUARD(am_get_text_signature), nullptr, nullptr, nullptr},
    {"__name__", NAT_GUARD(am_get_name), nullptr, nullptr, nullptr},
    {"__qualname__", NAT_GUARD(am_get_qualname), nullptr, nullptr, nullptr},
    {"__objclass__", NAT_GUARD(am_get_objclass), nullptr, nullptr, nullptr},
    {"__dict__", NAT_GUARD(PyObject_GenericGetDict), NAT_GUARD(PyObject_GenericSetDict), nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A type made from a spec takes its vectorcall and dict offsets from these specially named
// members.
inline PyMemberDef am_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(AnnotatedMethod, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(AnnotatedMethod, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call routes through the same vectorcall pointer, so both call paths behave alike. qualname is
// given only to dealloc: a str cannot take part in a reference cycle.
inline PyType_Slot am_slots[] = {
    {Py_tp_call, NAT_SLOT(PyVectorcall_Call)},
    {Py_tp_descr_get, NAT_SLOT(am_descr_get)},
    {Py_tp_traverse, NAT_SLOT(AnnotatedMethodFields::traverse)},
    {Py_tp_clear, NAT_SLOT(AnnotatedMethodFields::clear)},
    {Py_tp_dealloc, NAT_SLOT(AnnotatedMethodFields::dealloc<&AnnotatedMethod::qualname>)},
    {Py_tp_repr, NAT_SLOT(am_repr)},
    {Py_tp_getset, am_getset},
    {Py_tp_members, am_members},
    {0, nullptr},
};

// Creates this extension's annotated-method type, named `name`; call once
// from the module's exec.
inline bool init_annotated_type(Borrowed module, const char* name) {
    // Repeat calls keep the existing type and ignore the new name.
    if (layer.annotated_method_type) return true;
    static PyType_Spec spec = {name, sizeof(AnnotatedMethod), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                   Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               am_slots};
    return layer.keep(layer.annotated_method_type, make_type(module, spec));
}

// Ties an annotated method to its class, once the class exists.
inline void set_annotated_owner(Borrowed method, Borrowed cls) {
    // The method now holds a strong reference to a class whose namespace holds the method, a cycle
    // that only the garbage collector can free.
    Py_XSETREF(reinterpret_cast<AnnotatedMethod*>(method.get())->owner, Py_NewRef(cls));
}

// A new annotated method for `def`; `annotations` alternates parameter names
// and annotation strings, "return" last.
inline Ref annotated_method(PyMethodDef* def, const char* class_name, std::initializer_list<const char*> annotations) {
    Ref annotations_dict = Ref::steal(PyDict_New());
    if (!annotations_dict) return {};
    // Entries are read in pairs, so the list must have an even length.
    for (auto it = annotations.begin(); it != annotations.end(); it += 2) {
        Ref value = Ref::steal(PyUnicode_FromString(*(it + 1)));
        if (!value || PyDict_SetItemString(annotations_dict.get(), *it, value.get()) < 0) return {};
    }
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || PyDict_SetItemString(dict.get(), "__annotations__", annotations_dict.get()) < 0) return {};
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", class_name, def->ml_name));
    if (!qualname) return {};
    // Everything that can fail comes before this allocation, so no half-filled object needs
    // cleaning up. The memory is not zeroed: each field must be set below.
    auto* self = PyObject_GC_New(AnnotatedMethod, layer.annotated_method_type);
    if (!self) return {};
    self->vectorcall = NAT_GUARD(am_call);
    self->def = def;
    self->owner = nullptr;
    self->qualname = qualname.release();
    self->dict = dict.release();
    // Tracking comes last because a collection may traverse the object from this point on.
    PyObject_GC_Track(self);
    return Ref::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace nat
