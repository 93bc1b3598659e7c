// Declarative argument parsing for METH_FASTCALL | METH_KEYWORDS functions.
//
//   static nat::Signature<2> sig{"fetch", {{"token"}, {"op_id"}}, nat::VarKw::Collect};
//   PyObject* a[2]; nat::Ref kw;
//   if (!sig.parse(args, nargs, kwnames, a, &kw)) return nullptr;
//
// Slots of optional parameters that were not passed are left nullptr; the
// caller substitutes its default (fixed when the module executed). An
// initialiser uses parse_init with the slot's tuple and dict: one
// declaration, one set of messages, for functions and classes alike.
#pragma once
#include <array>
#include <cstring>
#include <vector>

#include "ref.hpp"

namespace nat {

enum class Kind { PosOrKw, KwOnly };
enum class VarKw { Refuse, Collect };

struct Param {
    const char* name;
    Kind kind = Kind::PosOrKw;
    bool required = true;
};

inline Param kwonly(const char* name, bool required = false) { return Param{name, Kind::KwOnly, required}; }
inline Param optional(const char* name) { return Param{name, Kind::PosOrKw, false}; }

template <std::size_t N>
class Signature {
public:
    Signature(const char* fname, std::array<Param, N> params, VarKw varkw = VarKw::Refuse)
        : fname_(fname), params_(params), varkw_(varkw) {
        for (std::size_t i = 0; i < N; ++i)
            if (params_[i].kind == Kind::PosOrKw) npos_ = i + 1;
    }

    // Fills out[0..N) with borrowed pointers (nullptr where absent); collects
    // unknown keywords into *extra when the signature collects them.
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out, Ref* extra = nullptr) {
        if (!interned_ && !intern()) return false;
        if (static_cast<std::size_t>(nargs) > npos_) return too_many(nargs);
        for (std::size_t i = 0; i < N; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
        if (extra && varkw_ == VarKw::Collect) {
            *extra = Ref::steal(PyDict_New());
            if (!*extra) return false;
        }
        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                PyObject* val = args[nargs + k];
                std::size_t i = find(key);
                if (i == N) {
                    if (PyErr_Occurred()) return false;
                    if (varkw_ == VarKw::Collect && extra) {
                        if (PyDict_SetItem(extra->get(), key, val) < 0) return false;
                        continue;
                    }
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname_, key);
                    return false;
                }
                if (out[i]) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname_,
                                 params_[i].name);
                    return false;
                }
                out[i] = val;
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (out[i] || !params_[i].required) continue;
            if (params_[i].kind == Kind::KwOnly)
                PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", fname_, names_[i]);
            else
                PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", fname_,
                             params_[i].name);
            return false;
        }
        return true;
    }

    // The same parse for a tp_init (or tp_new) slot's tuple and dict. The
    // slots of `keep` own what `out` points to, so the values outlive any
    // code that changes the caller's dict while the initialiser runs.
    bool parse_init(PyObject* args, PyObject* kwargs, PyObject** out, std::array<Ref, N>& keep) {
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
        PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
        bool ok;
        if (nkw == 0) {
            ok = parse(items, nargs, nullptr, out);
        } else {
            std::vector<PyObject*> vec(static_cast<std::size_t>(nargs + nkw));
            std::vector<Ref> held(static_cast<std::size_t>(nkw));
            Ref names = Ref::steal(PyTuple_New(nkw));
            if (!names) return false;
            for (Py_ssize_t i = 0; i < nargs; ++i) vec[static_cast<std::size_t>(i)] = items[i];
            Py_ssize_t pos = 0, i = 0;
            PyObject *k, *v;
            while (PyDict_Next(kwargs, &pos, &k, &v) && i < nkw) {
                if (!PyUnicode_Check(k)) {
                    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fname_);
                    return false;
                }
                PyTuple_SET_ITEM(names.get(), i, Py_NewRef(k));
                held[static_cast<std::size_t>(i)] = Ref::borrow(v);
                vec[static_cast<std::size_t>(nargs + i)] = v;
                ++i;
            }
            ok = parse(vec.data(), nargs, names.get(), out);
            if (ok)
                for (std::size_t j = 0; j < N; ++j) keep[j] = Ref::borrow(out[j]);
            return ok;
        }
        if (ok)
            for (std::size_t j = 0; j < N; ++j) keep[j] = Ref::borrow(out[j]);
        return ok;
    }

    const char* name() const { return fname_; }

private:
    bool intern() {
        for (std::size_t i = 0; i < N; ++i) {
            names_[i] = PyUnicode_InternFromString(params_[i].name);
            if (!names_[i]) return false;
        }
        interned_ = true;
        return true;
    }
    std::size_t find(PyObject* key) {
        for (std::size_t i = 0; i < N; ++i)
            if (names_[i] == key) return i;  // interned fast path
        for (std::size_t i = 0; i < N; ++i) {
            int eq = PyObject_RichCompareBool(names_[i], key, Py_EQ);
            if (eq < 0) return N;
            if (eq) return i;
        }
        return N;
    }
    bool too_many(Py_ssize_t nargs) {
        if (npos_ == 0)
            PyErr_Format(PyExc_TypeError, "%s() takes 0 positional arguments but %zd %s given", fname_, nargs,
                         nargs == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", fname_, npos_,
                         npos_ == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }

    const char* fname_;
    std::array<Param, N> params_;
    VarKw varkw_;
    std::size_t npos_ = 0;
    bool interned_ = false;
    // Interned once for the life of the process; never released, so no
    // decref can run after the interpreter has finalised.
    std::array<PyObject*, N> names_{};
};

// For functions that take no arguments at all but are METH_FASTCALL|KEYWORDS.
inline bool no_args(const char* fname, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs) {
        PyErr_Format(PyExc_TypeError, "%s() takes 0 positional arguments but %zd %s given", fname, nargs,
                     nargs == 1 ? "was" : "were");
        return false;
    }
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname,
                     PyTuple_GET_ITEM(kwnames, 0));
        return false;
    }
    return true;
}

}  // namespace nat
