// References to Python objects: Ref owns one, Borrowed does not.
//
// Ownership is always explicit at the point of construction: Ref::steal()
// takes over a new reference, Ref::borrow() adds one to a borrowed pointer.
// An empty Ref means "a Python error is set". A Borrowed is valid only until
// the next call that can run Python code (__eq__, __hash__, __repr__,
// __str__, __float__, __index__, a mapping's get, a callback): such code can
// drop the last reference, so take an owning snapshot with own() first.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>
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

// A pointer somebody else owns (an argument, a container's item, an object's
// slot). It never decrements; own() is the snapshot to hold across a call
// that can run Python code. The parameters of the modules' helpers are
// Borrowed where the caller keeps the object alive; it converts to and from
// a plain pointer, so the C API takes it as it is. Not through `...`: a
// variadic C function (PyTuple_Pack, Py_BuildValue, PyErr_Format) gets get().
class Borrowed {
public:
    constexpr Borrowed() noexcept = default;
    constexpr Borrowed(std::nullptr_t) noexcept {}
    constexpr Borrowed(PyObject* p) noexcept : p_(p) {}                         // NOLINT: a raw pointer owns nothing
    Borrowed(const Ref& r) noexcept : p_(r.get()) {}                            // NOLINT: a Ref lends itself freely
    Borrowed(PyTypeObject* t) noexcept : p_(reinterpret_cast<PyObject*>(t)) {}  // NOLINT: a type is an object

    constexpr operator PyObject*() const noexcept { return p_; }  // NOLINT: the C API's view
    PyObject* get() const noexcept { return p_; }
    Ref own() const noexcept { return Ref::borrow(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Shorthands for the constants, returned as owning references.
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

// The thread's pending Python error, taken out of the indicator so that
// clean-up (decrefs, a lock's release, a close) runs with no error set. On
// scope exit the indicator is set back to what was taken (cleared when
// nothing was), replacing anything the clean-up raised, unless restore(),
// chain_under_current(), discard() or take() has settled it first. A
// coroutine body settles it itself before `co_return Ref{}`: the promise
// reads the indicator before the body's locals are destroyed.
class SavedError {
public:
    // Takes the pending error, if any; the indicator is left clear.
    SavedError() noexcept : armed_(true) { PyErr_Fetch(&type_, &value_, &tb_); }
    // Holds nothing and restores nothing (a slot filled later by assignment).
    explicit SavedError(std::nullptr_t) noexcept {}
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    SavedError(SavedError&& o) noexcept : type_(o.type_), value_(o.value_), tb_(o.tb_), armed_(o.armed_) {
        o.type_ = o.value_ = o.tb_ = nullptr;
        o.armed_ = false;
    }
    SavedError& operator=(SavedError&& o) noexcept {
        if (this != &o) {
            drop();
            std::swap(type_, o.type_);
            std::swap(value_, o.value_);
            std::swap(tb_, o.tb_);
            std::swap(armed_, o.armed_);
        }
        return *this;
    }
    ~SavedError() { restore(); }

    // Whether an error was taken.
    explicit operator bool() const noexcept { return type_ != nullptr; }

    // The error as one exception instance carrying its traceback (normalised
    // on first use), its type and its traceback; borrowed from the holder.
    PyObject* value() noexcept {
        normalize();
        return value_;
    }
    PyObject* type() noexcept {
        normalize();
        return type_;
    }
    PyObject* traceback() const noexcept { return tb_; }
    // The error is to surface with `tb` (a traceback) as its traceback.
    void set_traceback(PyObject* tb) noexcept { Py_XSETREF(tb_, Py_NewRef(tb)); }

    // Sets the indicator back to what was taken, now.
    void restore() noexcept {
        if (!armed_) return;
        armed_ = false;
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
    }
    // Clean-up failed: its error, now pending, stays and gets the taken one
    // as its context (as a `raise` inside an except block would).
    void chain_under_current() noexcept {
        armed_ = false;
        if (!type_) return;
        Ref taken = take();
        SavedError current;
        PyObject* v = current.value();
        if (v && taken && v != taken.get()) PyException_SetContext(v, taken.release());
    }
    // The error was dealt with (suppressed, say): it is dropped.
    void discard() noexcept { drop(); }
    // The exception instance, with its traceback; the holder settles.
    Ref take() noexcept {
        normalize();
        Ref v = Ref::steal(value_);
        value_ = nullptr;
        drop();
        return v;
    }

private:
    void normalize() noexcept {
        if (!type_) return;
        PyErr_NormalizeException(&type_, &value_, &tb_);
        if (tb_ && value_) PyException_SetTraceback(value_, tb_);
    }
    void drop() noexcept {
        armed_ = false;
        Py_CLEAR(type_);
        Py_CLEAR(value_);
        Py_CLEAR(tb_);
    }
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
    bool armed_ = false;
};

// Translates the C++ exception in flight into the matching Python error.
inline void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in dravina's core");
    }
}

// The failure value of a C entry point returning R.
template <class R>
constexpr R entry_error() noexcept {
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else if constexpr (std::is_same_v<R, PySendResult>)
        return PYGEN_ERROR;
    else
        return static_cast<R>(-1);
}

// Guard<fn>::call has fn's own signature and lets no C++ exception cross into
// the C API: every function, method and slot the core hands to Python goes
// through one (NAT_GUARD and the NAT_* casts below). Exceptions are not
// thrown on the ordinary paths, so the guard costs nothing there.
template <auto Fn>
struct Guard;

template <class R, class... A, R (*Fn)(A...)>
struct Guard<Fn> {
    static R call(A... a) noexcept {
        try {
            return Fn(a...);
        } catch (...) {
            set_error_from_exception();
            if constexpr (std::is_void_v<R>) {
                PyErr_WriteUnraisable(nullptr);  // a destructor slot cannot report it
            } else {
                return entry_error<R>();
            }
        }
    }
};

}  // namespace nat

// The guarded entry point with fn's own type (getters, setters, tp_* slots).
#define NAT_GUARD(fn) (&::nat::Guard<fn>::call)
// A guarded type slot for a PyType_Slot table.
#define NAT_SLOT(fn) (reinterpret_cast<void*>(NAT_GUARD(fn)))
// A guarded PyCFunction of any calling convention for a PyMethodDef.
#define NAT_METH(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(NAT_GUARD(fn)))
