// The few message formats the whole core shares. Every check that produces
// one of them goes through these helpers so the wording lives in one place.
#pragma once
#include "ref.hpp"

namespace nat {

// A parameter declared str/list/dict accepts exactly that type.
inline bool check_exact(Borrowed o, PyTypeObject* t, const char* argname) {
    if (Py_IS_TYPE(o, t)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 t->tp_name, Py_TYPE(o)->tp_name);
    return false;
}

// A result declared dict/str lets None through and refuses anything else.
inline Ref expect_result(Ref r, PyTypeObject* t) {
    if (!r) return r;
    if (r.get() == Py_None || Py_IS_TYPE(r.get(), t)) return r;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", t->tp_name, Py_TYPE(r.get())->tp_name);
    return {};
}

// Numbers declared float accept anything float() of a number accepts.
inline bool as_double(Borrowed o, double* out) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// Integer conversion of a number (a float is truncated); text and other
// non-numbers are refused.
inline Ref to_int(Borrowed o) {
    if (PyLong_CheckExact(o)) return Ref::borrow(o);
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    bool numeric = PyLong_Check(o) || PyFloat_Check(o) || (nb && (nb->nb_int || nb->nb_index));
    if (!numeric || PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer", Py_TYPE(o)->tp_name);
        return {};
    }
    return Ref::steal(PyNumber_Long(o));
}

// str.strip() without arguments (Unicode white space at both ends) on a str.
inline Ref strip_ws(Borrowed s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s.get());
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t i = 0, j = n;
    while (i < j && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) ++i;
    while (j > i && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, j - 1))) --j;
    if (i == 0 && j == n && PyUnicode_CheckExact(s)) return Ref::borrow(s);
    return Ref::steal(PyUnicode_Substring(s, i, j));
}

// User input as a message shows it: an exact str of printable characters as
// it is, anything else (a line break, another control character) as its
// repr, so it cannot forge a line of a log. Runs no Python code for a str.
inline Ref shown_text(Borrowed s) {
    if (!PyUnicode_CheckExact(s)) return Ref::steal(PyObject_Str(s));
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s.get());
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!Py_UNICODE_ISPRINTABLE(PyUnicode_READ(kind, data, i))) return Ref::steal(PyObject_Repr(s));
    }
    return Ref::borrow(s);
}

// What goes through a C variadic call: a Borrowed as its plain pointer.
template <class T>
constexpr T vararg(T v) noexcept {
    return v;
}
inline PyObject* vararg(Borrowed b) noexcept { return b.get(); }

// Sets an error and returns an empty Ref; keeps call sites to one line.
template <class... A>
inline Ref raise(PyObject* type, const char* fmt, A... a) {
    PyErr_Format(type, fmt, vararg(a)...);
    return {};
}

// Raises with one positional argument (a UTF-8 message), as the system's
// own exception classes are constructed.
inline Ref raise_msg(PyObject* type, const char* utf8) {
    Ref msg = Ref::steal(PyUnicode_FromString(utf8));
    if (!msg) return {};
    PyErr_SetObject(type, msg.get());
    return {};
}

// Raises an exception instance a builder returned (builders return
// instances; callers raise them). An empty `e` keeps the builder's error.
inline bool raise_instance(const Ref& e) {
    if (!e) return false;
    if (!PyExceptionInstance_Check(e.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return false;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.get())), e.get());
    return false;
}

}  // namespace nat
