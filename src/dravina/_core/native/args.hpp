// Declarative argument parsing for METH_FASTCALL | METH_KEYWORDS functions,
// and the text signatures of their docstrings from the same declaration.
//
//   nat::Signature<2> sig_fetch{"fetch", {{"token"}, {"op_id"}}, nat::VarKw::Collect};
//   PyObject* a[2]; nat::Ref kw;
//   if (!sig_fetch.parse(args, nargs, kwnames, a, &kw)) return nullptr;
//   PyMethodDef methods[] = {nat::function(sig_fetch, NAT_FASTKW(fetch), "Run ..."), ...};
//
// Slots of optional parameters that were not passed are left nullptr; the
// caller substitutes its default (fixed when the module executed; the
// parameter's default text says what it is). An initialiser uses parse_init
// with the slot's tuple and dict and its type's tp_doc comes from
// type_doc(): one declaration, one set of messages, for functions and
// classes alike. Signatures are constants (constant-initialised), so a table
// in any source file may use one.
#pragma once
#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ref.hpp"

namespace nat {

enum class Kind { PosOrKw, KwOnly };
enum class VarKw { Refuse, Collect };

struct Param {
    const char* name;
    Kind kind = Kind::PosOrKw;
    const char* dflt = nullptr;  // the default as the text signature shows it; nullptr: required
};

// A positional-or-keyword parameter with a default; keyword-only ones.
constexpr Param optional(const char* name, const char* dflt = "None") { return Param{name, Kind::PosOrKw, dflt}; }
constexpr Param kwonly(const char* name, const char* dflt = "None") { return Param{name, Kind::KwOnly, dflt}; }
constexpr Param kwonly_required(const char* name) { return Param{name, Kind::KwOnly, nullptr}; }

// A docstring made once, when a module's tables are built, and kept for the
// process as a literal would be (a PyMethodDef or a type keeps the pointer).
inline const char* kept_text(const std::string& s) {
    char* p = new char[s.size() + 1];
    std::memcpy(p, s.data(), s.size() + 1);
    return p;
}

template <std::size_t N>
class Signature {
public:
    constexpr Signature(const char* fname, std::array<Param, N> params, VarKw varkw = VarKw::Refuse)
        : fname_(fname), params_(params), varkw_(varkw) {
        for (std::size_t i = 0; i < N; ++i)
            if (params_[i].kind == Kind::PosOrKw) npos_ = i + 1;
    }

    // Fills out[0..N) with borrowed pointers (nullptr where absent); collects
    // unknown keywords into *extra when the signature collects them.
    bool parse(PyObject* const* args, Py_ssize_t nargs, Borrowed kwnames, PyObject** out, Ref* extra = nullptr) {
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
                PyObject* key = PyTuple_GET_ITEM(kwnames.get(), k);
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
            if (out[i] || params_[i].dflt) continue;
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
    bool parse_init(Borrowed args, Borrowed kwargs, PyObject** out, std::array<Ref, N>& keep) {
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs.get()) : 0;
        PyObject* const* items = &PyTuple_GET_ITEM(args.get(), 0);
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

    // The docstring "name($module, /, a, b=None, *, c, **kwargs)\n--\n\nbody"
    // of a function (self "$module") or method ("$self"); a type's tp_doc has
    // no self ("Name(a, b=None)"). `defaults` replaces the default text of
    // the named parameters (one fixed when the module executes; the type
    // copies its tp_doc, so such a text need not be kept).
    std::string text(const char* self, const char* body,
                     std::initializer_list<std::pair<const char*, const char*>> defaults = {}) const {
        std::string s = fname_;
        s += '(';
        bool first = true;
        auto item = [&](const char* a, const char* b = nullptr, const char* c = nullptr) {
            if (!first) s += ", ";
            first = false;
            for (const char* piece : {a, b, c})
                if (piece) s += piece;
        };
        if (self) {
            item(self);
            item("/");
        }
        bool star = false;
        for (const Param& p : params_) {
            if (p.kind == Kind::KwOnly && !star) {
                item("*");
                star = true;
            }
            const char* dflt = p.dflt;
            for (auto [named, given] : defaults)
                if (std::strcmp(named, p.name) == 0) dflt = given;
            if (dflt)
                item(p.name, "=", dflt);
            else
                item(p.name);
        }
        if (varkw_ == VarKw::Collect) item("**kwargs");
        s += ")\n--\n\n";
        s += body;
        return s;
    }
    // The same, kept for the process (a method table or a static slot array
    // holds the pointer).
    const char* doc(const char* self, const char* body) const { return kept_text(text(self, body)); }
    const char* type_doc(const char* body) const { return doc(nullptr, body); }

private:
    bool intern() {
        for (std::size_t i = 0; i < N; ++i) {
            names_[i] = PyUnicode_InternFromString(params_[i].name);
            if (!names_[i]) return false;
        }
        interned_ = true;
        return true;
    }
    std::size_t find(Borrowed key) {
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

// The method-table entries of a function and a method, their docstrings
// made from the signature. A function without parameters that is METH_NOARGS
// has a Signature<0> for its docstring all the same.
template <std::size_t N>
PyMethodDef function(const Signature<N>& sig, PyCFunction fn, const char* body) {
    return {sig.name(), fn, METH_FASTCALL | METH_KEYWORDS, sig.doc("$module", body)};
}
template <std::size_t N>
PyMethodDef method(const Signature<N>& sig, PyCFunction fn, const char* body) {
    return {sig.name(), fn, METH_FASTCALL | METH_KEYWORDS, sig.doc("$self", body)};
}
inline PyMethodDef noargs_function(const Signature<0>& sig, PyCFunction fn, const char* body) {
    return {sig.name(), fn, METH_NOARGS, sig.doc("$module", body)};
}
inline PyMethodDef noargs_method(const Signature<0>& sig, PyCFunction fn, const char* body) {
    return {sig.name(), fn, METH_NOARGS, sig.doc("$self", body)};
}

}  // namespace nat
