// Owning reference to a Python object. Ownership is always explicit at the
// point of construction: steal() takes over a new reference, borrow() adds
// one to a borrowed pointer. An empty Ref means "a Python error is set".
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace nat {

class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (the result of most C API calls).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref new_ref() const noexcept { return borrow(p_); }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller (for returning to the C API).
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Shorthands for the constants, returned as owning references.
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

// Restores a fetched error on scope exit unless disarmed; used where clean-up
// must run decrefs with no error set.
class SavedError {
public:
    SavedError() noexcept { PyErr_Fetch(&t_, &v_, &tb_); }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    ~SavedError() { PyErr_Restore(t_, v_, tb_); }

private:
    PyObject *t_ = nullptr, *v_ = nullptr, *tb_ = nullptr;
};

}  // namespace nat
