// Coroutine functions written in C++.
//
// A body is a C++20 coroutine returning nat::Coro; it awaits Python
// awaitables with NAT_AWAIT and ends with co_return of a Ref (an empty Ref
// with a Python error set means "raise"). make_coroutine() wraps it in a
// Python awaitable object with __await__, send, throw, close and am_send that
// drives the body exactly as `yield from` would drive an inner iterator.
//
//   nat::Coro body(nat::Ref engine, nat::Ref op) {
//       NAT_TRY(fetch, nat::call_method(engine.get(), s_fetch, op.get()));
//       NAT_AWAIT(result, std::move(fetch));
//       co_return result;
//   }
//
// Parameters are owning Refs taken by value: the frame outlives the call, and
// the promise records them so the cyclic GC can see them.
//
// Always bind a co_await result to a named local (the macros do): g++ 12
// miscompiles co_await inside conditions and ?: when the result has a
// non-trivial destructor.
#pragma once
#include <coroutine>
#include <exception>
#include <new>
#include <vector>

#include "state.hpp"

namespace nat {

namespace frame_pool {
constexpr std::size_t kGrain = 64;
constexpr std::size_t kClasses = 32;  // frames up to 2 KiB are recycled
constexpr int kDepth = 64;            // blocks kept per size class
struct Block {
    Block* next;
};
struct Pool {
    Block* head[kClasses] = {};
    int count[kClasses] = {};
};
inline Pool& pool() {
    static Pool p;
    return p;
}
#if defined(__SANITIZE_ADDRESS__)
inline void* take(std::size_t size) { return ::operator new(size); }  // keep use-after-free visible
inline void give(void* ptr, std::size_t) noexcept { ::operator delete(ptr); }
#else
inline void* take(std::size_t size) {
    std::size_t c = (size + kGrain - 1) / kGrain;
    if (c < kClasses) {
        Pool& p = pool();
        if (Block* b = p.head[c]) {
            p.head[c] = b->next;
            --p.count[c];
            return b;
        }
        std::size_t rounded = c * kGrain;
        return ::operator new(rounded);
    }
    return ::operator new(size);
}
inline void give(void* ptr, std::size_t size) noexcept {
    std::size_t c = (size + kGrain - 1) / kGrain;
    if (c < kClasses) {
        Pool& p = pool();
        if (p.count[c] < kDepth) {
            auto* b = static_cast<Block*>(ptr);
            b->next = p.head[c];
            p.head[c] = b;
            ++p.count[c];
            return;
        }
    }
    ::operator delete(ptr);
}
#endif
}  // namespace frame_pool

struct CoroPromise;
using CoroHandle = std::coroutine_handle<CoroPromise>;

struct Coro {
    using promise_type = CoroPromise;
    CoroHandle h;
};

struct CoroPromise {
    Ref result;
    // the error the body ended with, held while the frame unwinds
    SavedError error{nullptr};
    Ref awaiting;  // iterator of the awaitable the body is suspended on
    Ref sent;      // value handed back to the suspended co_await
    // owning parameters living in the frame, visited by the GC
    static constexpr int kMaxParams = 12;
    const Ref* params[kMaxParams] = {};
    int nparams = 0;

    CoroPromise() = default;
    template <class... A>
    explicit CoroPromise(A&... a) {
        (record(a), ...);
    }
    void record(const Ref& r) {
        if (nparams < kMaxParams) params[nparams++] = &r;
    }
    template <class T>
    void record(const T&) {}

    Coro get_return_object() { return Coro{CoroHandle::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(Ref v) {
        if (v) {
            result = std::move(v);
        } else {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "native coroutine returned NULL without an error");
            error = SavedError();  // the frame's locals die with no error set
        }
    }
    void unhandled_exception() {
        set_error_from_exception();
        error = SavedError();
    }
    bool failed() const { return static_cast<bool>(error); }

    // Frames are allocated and freed with the GIL held; recycling them by
    // size class keeps a coroutine call off the general-purpose allocator.
    static void* operator new(std::size_t size) { return frame_pool::take(size); }
    static void operator delete(void* p, std::size_t size) noexcept { frame_pool::give(p, size); }
};

// The iterator `await obj` would drive, with the interpreter's own checks.
inline Ref awaitable_iter(PyObject* obj) {
    if (PyCoro_CheckExact(obj)) return Ref::borrow(obj);
    if (PyGen_CheckExact(obj)) {
        // generator-based coroutines (types.coroutine) are awaitable directly
        Ref code = Ref::steal(PyObject_GetAttrString(obj, "gi_code"));
        if (!code) return code;
        if (PyCode_Check(code.get()) && (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE))
            return Ref::borrow(obj);
    }
    PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
    if (!am || !am->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(obj)->tp_name);
        return {};
    }
    Ref it = Ref::steal(am->am_await(obj));
    if (!it) return it;
    if (PyCoro_CheckExact(it.get())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return {};
    }
    if (!PyIter_Check(it.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.get())->tp_name);
        return {};
    }
    return it;
}

struct Awaiter {
    Ref obj;
    CoroPromise* pr = nullptr;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(CoroHandle h) noexcept {
        pr = &h.promise();
        if (!obj) return false;  // the awaited expression failed: resume at once with its error
        Ref it = awaitable_iter(obj.get());
        if (!it) return false;
        pr->awaiting = std::move(it);
        // As `await` does, keep only the iterator: it is where the GC looks.
        // A reference left in this frame-resident awaiter would hide a cycle
        // through the awaitable, so an abandoned task could never be freed.
        obj.reset();
        return true;
    }
    Ref await_resume() noexcept { return pr ? std::move(pr->sent) : Ref{}; }
};

inline Awaiter await_(Ref obj) { return Awaiter{std::move(obj)}; }

// Python object side -----------------------------------------------------

struct CoroObject {
    PyObject_HEAD
    CoroHandle h;
    PyObject* qualname;
    bool started;
    bool finished;
    bool running;
};

namespace detail {

inline void destroy_frame(CoroObject* self) {
    if (!self->h) return;
    CoroHandle h = self->h;
    self->h = nullptr;
    SavedError pending;  // frame locals are released with no error set
    h.destroy();
}

// A coroutine body that raises StopIteration raises RuntimeError instead,
// the StopIteration as its cause (PEP 479).
inline void stop_iteration_to_runtime_error() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    Ref stop = SavedError().take();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    SavedError runtime_error;  // raised again on return
    PyObject* v = runtime_error.value();
    PyException_SetCause(v, stop.new_ref().release());
    PyException_SetContext(v, stop.release());
}

// Raises the exception instance `exc`, with `tb` (None or nullptr: its own).
inline void raise_with_traceback(PyObject* exc, PyObject* tb) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    if (tb && tb != Py_None) {
        SavedError raised;  // raised again on return, with `tb`
        raised.set_traceback(tb);
    }
}

// iterator.close() when it has one, as yield from does on GeneratorExit.
inline bool close_iterator(PyObject* inner) {
    Ref closer = Ref::steal(PyObject_GetAttrString(inner, "close"));
    if (closer) return static_cast<bool>(Ref::steal(PyObject_CallNoArgs(closer.get())));
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
}

// Moves the body's outcome out of a finished frame, destroys the frame, and
// reports it as a send result.
inline PySendResult finish(CoroObject* self, PyObject** presult) {
    CoroPromise& pr = self->h.promise();
    SavedError error = std::move(pr.error);
    Ref res = std::move(pr.result);
    self->finished = true;
    destroy_frame(self);
    if (error) {
        res.reset();
        error.restore();
        stop_iteration_to_runtime_error();
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    *presult = res ? res.release() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Resumes the body until it suspends on an awaitable that yields, or ends.
// On entry, either sent/no-error (normal) or an error is set for the body.
inline PySendResult run_body(CoroObject* self, PyObject** presult) {
    CoroPromise& pr = self->h.promise();
    for (;;) {
        self->h.resume();
        if (self->h.done()) return finish(self, presult);
        // suspended on a new awaiting: start it with None
        PyObject* out = nullptr;
        PySendResult r = PyIter_Send(pr.awaiting.get(), Py_None, &out);
        if (r == PYGEN_NEXT) {
            *presult = out;
            return PYGEN_NEXT;
        }
        if (r == PYGEN_RETURN) {
            pr.sent = Ref::steal(out);
            Ref old = std::move(pr.awaiting);
        } else {
            SavedError pending;
            Ref old = std::move(pr.awaiting);
            old.reset();
        }
    }
}

// Delivers the awaited iterator's outcome to the body (after send/throw).
inline PySendResult after_inner(CoroObject* self, PySendResult r, PyObject* out, PyObject** presult) {
    CoroPromise& pr = self->h.promise();
    if (r == PYGEN_NEXT) {
        *presult = out;
        return PYGEN_NEXT;
    }
    if (r == PYGEN_RETURN) {
        pr.sent = Ref::steal(out);
        Ref old = std::move(pr.awaiting);
    } else {
        SavedError pending;
        Ref old = std::move(pr.awaiting);
        old.reset();
    }
    return run_body(self, presult);
}

inline bool enter(CoroObject* self) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

inline PySendResult send_impl(CoroObject* self, PyObject* arg, PyObject** presult) {
    *presult = nullptr;
    if (!enter(self)) return PYGEN_ERROR;
    if (self->finished || !self->h) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    self->running = true;
    PySendResult r;
    if (!self->started) {
        if (arg != Py_None) {
            self->running = false;
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        self->started = true;
        r = run_body(self, presult);
    } else {
        PyObject* out = nullptr;
        PySendResult ir = PyIter_Send(self->h.promise().awaiting.get(), arg, &out);
        r = after_inner(self, ir, out, presult);
    }
    self->running = false;
    return r;
}

// Pulls StopIteration's value out of the current error, as yield from does.
inline bool fetch_stop_value(Ref* value) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
    Ref stop = SavedError().take();
    PyObject* val = stop ? reinterpret_cast<PyStopIterationObject*>(stop.get())->value : Py_None;
    *value = Ref::borrow(val ? val : Py_None);
    return true;
}

// Raises `exc` (an exception instance) into the body, passing it to the
// awaited iterator first as yield from does.
inline PySendResult throw_impl(CoroObject* self, PyObject* exc, PyObject* tb, PyObject** presult) {
    *presult = nullptr;
    if (!enter(self)) return PYGEN_ERROR;
    if (!self->h || self->finished || !self->started) {
        // never started or already done: the exception surfaces right here
        self->started = true;
        self->finished = true;
        destroy_frame(self);
        raise_with_traceback(exc, tb);
        return PYGEN_ERROR;
    }
    self->running = true;
    CoroPromise& pr = self->h.promise();
    PySendResult r;
    PyObject* inner = pr.awaiting.get();
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // close the inner iterator, then raise GeneratorExit in the body
        bool ok = close_iterator(inner);
        if (ok) raise_with_traceback(exc, tb);
        SavedError pending;
        Ref old = std::move(pr.awaiting);
        old.reset();
        r = PYGEN_ERROR;
    } else {
        Ref thrower = Ref::steal(PyObject_GetAttrString(inner, "throw"));
        if (!thrower) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                raise_with_traceback(exc, tb);
            }
            SavedError pending;
            Ref old = std::move(pr.awaiting);
            old.reset();
            r = PYGEN_ERROR;
        } else {
            Ref res = Ref::steal(PyObject_CallOneArg(thrower.get(), exc));
            thrower.reset();
            if (res) {
                self->running = false;
                *presult = res.release();
                return PYGEN_NEXT;
            }
            Ref value;
            if (fetch_stop_value(&value)) {
                PySendResult rr = after_inner(self, PYGEN_RETURN, value.release(), presult);
                self->running = false;
                return rr;
            }
            r = PYGEN_ERROR;
        }
    }
    PySendResult out = after_inner(self, r, nullptr, presult);
    self->running = false;
    return out;
}

inline PyObject* sendresult_to_call(PySendResult r, PyObject* res) {
    if (r == PYGEN_NEXT) return res;
    if (r == PYGEN_ERROR) return nullptr;
    // PYGEN_RETURN: StopIteration carrying the value
    if (res == Py_None) {
        Py_DECREF(res);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, res);
    Py_DECREF(res);
    if (!e) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
    return nullptr;
}

inline PySendResult am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    return send_impl(reinterpret_cast<CoroObject*>(self), arg, presult);
}

inline PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* res = nullptr;
    PySendResult r = send_impl(reinterpret_cast<CoroObject*>(self), arg, &res);
    return sendresult_to_call(r, res);
}

inline PyObject* coro_next(PyObject* self) {
    PyObject* res = nullptr;
    PySendResult r = send_impl(reinterpret_cast<CoroObject*>(self), Py_None, &res);
    if (r == PYGEN_RETURN && res == Py_None) {
        Py_DECREF(res);
        return nullptr;  // plain exhaustion
    }
    return sendresult_to_call(r, res);
}

// The exception instance and traceback of throw(value) /
// throw(type[, value[, traceback]]), with the interpreter's own checks.
inline bool throw_arguments(PyObject* const* args, Py_ssize_t nargs, Ref* out, PyObject** out_tb) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return false;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    Ref& exc = *out;
    *out_tb = tb;
    if (PyExceptionClass_Check(typ)) {
        if (PyExceptionInstance_Check(val) && PyObject_IsInstance(val, typ) == 1) {
            exc = Ref::borrow(val);
        } else if (val == Py_None) {
            exc = Ref::steal(PyObject_CallNoArgs(typ));
        } else if (PyTuple_Check(val)) {
            exc = Ref::steal(PyObject_Call(typ, val, nullptr));
        } else {
            exc = Ref::steal(PyObject_CallOneArg(typ, val));
        }
        if (!exc) return false;
        if (!PyExceptionInstance_Check(exc.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(exc.get())->tp_name);
            return false;
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        exc = Ref::borrow(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return false;
    }
    return true;
}

// throw(value) / throw(type[, value[, traceback]])
inline PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    Ref exc;
    PyObject* tb = nullptr;
    if (!throw_arguments(args, nargs, &exc, &tb)) return nullptr;
    PyObject* res = nullptr;
    PySendResult r = throw_impl(reinterpret_cast<CoroObject*>(self), exc.get(), tb, &res);
    return sendresult_to_call(r, res);
}

// What close() returns after GeneratorExit was thrown in: None when the
// coroutine ended, RuntimeError when it went on.
inline PyObject* close_outcome(PySendResult r, PyObject* res) {
    if (r == PYGEN_NEXT) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(res);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// close() of a coroutine that is suspended: GeneratorExit thrown in through
// `throw_fn`, then what close() returns.
template <class T>
inline PyObject* throw_generator_exit(T* self, PySendResult (*throw_fn)(T*, PyObject*, PyObject*, PyObject**)) {
    Ref ge = Ref::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!ge) return nullptr;
    PyObject* res = nullptr;
    PySendResult r = throw_fn(self, ge.get(), nullptr, &res);
    return close_outcome(r, res);
}

inline PyObject* close_impl(CoroObject* self) {
    if (!self->h || self->finished || !self->started) {
        self->started = true;
        self->finished = true;
        destroy_frame(self);
        Py_RETURN_NONE;
    }
    return throw_generator_exit(self, &throw_impl);
}

inline PyObject* coro_close(PyObject* self, PyObject*) { return close_impl(reinterpret_cast<CoroObject*>(self)); }

inline PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

inline void coro_finalize(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (!self->h) return;
    SavedError pending;  // a finaliser leaves the error indicator as it found it
    if (!self->started) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", self->qualname) < 0)
            PyErr_WriteUnraisable(obj);
        self->finished = true;
        destroy_frame(self);
    } else if (!self->finished && !self->running) {
        PyObject* r = close_impl(self);
        if (!r)
            PyErr_WriteUnraisable(obj);
        else
            Py_DECREF(r);
    }
}

inline int coro_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    Py_VISIT(Py_TYPE(obj));
    if (self->h) {
        CoroPromise& pr = self->h.promise();
        for (int i = 0; i < pr.nparams; ++i) Py_VISIT(pr.params[i]->get());
        Py_VISIT(pr.awaiting.get());
        Py_VISIT(pr.sent.get());
        Py_VISIT(pr.result.get());
    }
    return 0;
}

inline void coro_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    PyTypeObject* tp = Py_TYPE(obj);
    if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
    PyObject_GC_UnTrack(obj);
    destroy_frame(self);
    Py_CLEAR(self->qualname);
    tp->tp_free(obj);
    Py_DECREF(tp);
}

inline PyObject* coro_repr(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", self->qualname, obj);
}

inline PyObject* get_qualname(PyObject* obj, void*) { return Py_NewRef(reinterpret_cast<CoroObject*>(obj)->qualname); }
inline PyObject* get_running(PyObject* obj, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(obj)->running);
}
inline PyObject* get_await(PyObject* obj, void*) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (!self->h) Py_RETURN_NONE;
    PyObject* a = self->h.promise().awaiting.get();
    return Py_NewRef(a ? a : Py_None);
}

// The interpreter's own docstrings of a coroutine's methods.
constexpr const char kSendDoc[] =
    "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration.";
constexpr const char kThrowDoc[] = "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine.";
constexpr const char kCloseDoc[] = "close() -> raise GeneratorExit inside coroutine.";

inline PyMethodDef coro_methods[] = {{"send", NAT_METH(coro_send), METH_O, kSendDoc},
                                     {"throw", NAT_METH(coro_throw), METH_FASTCALL, kThrowDoc},
                                     {"close", NAT_METH(coro_close), METH_NOARGS, kCloseDoc},
                                     {nullptr, nullptr, 0, nullptr}};

inline PyGetSetDef coro_getset[] = {
    {"__name__", NAT_GUARD(get_qualname), nullptr, nullptr, nullptr},
    {"__qualname__", NAT_GUARD(get_qualname), nullptr, nullptr, nullptr},
    {"cr_running", NAT_GUARD(get_running), nullptr, nullptr, nullptr},
    {"cr_await", NAT_GUARD(get_await), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace detail

// Creates this extension's awaitable type; call once from the module's exec.
inline bool init_coroutine_type(PyObject* module) {
    if (layer.coroutine_type) return true;
    static PyType_Slot slots[] = {
        {Py_am_await, NAT_SLOT(detail::coro_await)},
        {Py_am_send, NAT_SLOT(detail::am_send)},
        {Py_tp_iter, NAT_SLOT(PyObject_SelfIter)},
        {Py_tp_iternext, NAT_SLOT(detail::coro_next)},
        {Py_tp_methods, detail::coro_methods},
        {Py_tp_getset, detail::coro_getset},
        {Py_tp_finalize, NAT_SLOT(detail::coro_finalize)},
        {Py_tp_traverse, NAT_SLOT(detail::coro_traverse)},
        {Py_tp_dealloc, NAT_SLOT(detail::coro_dealloc)},
        {Py_tp_repr, NAT_SLOT(detail::coro_repr)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"dravina._core.native_coroutine", sizeof(CoroObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return layer.keep(layer.coroutine_type, make_type(module, spec));
}

// Wraps a body in the awaitable object. `qualname` is a str (borrowed).
inline PyObject* make_coroutine(Coro c, PyObject* qualname) {
    auto* self = PyObject_GC_New(CoroObject, layer.coroutine_type);
    if (!self) {
        c.h.destroy();
        return nullptr;
    }
    // the allocation took a reference to the heap type; dealloc returns it
    self->h = c.h;
    self->qualname = Py_NewRef(qualname);
    self->started = false;
    self->finished = false;
    self->running = false;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace nat

#define NAT_CAT2_(a, b) a##b
#define NAT_CAT_(a, b) NAT_CAT2_(a, b)
// `var` is the name of the local each declares, so it takes no parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
// Binds a Ref-returning expression to `var`; raises (ends the body) if empty.
#define NAT_TRY(var, expr)   \
    ::nat::Ref var = (expr); \
    if (!var) co_return ::nat::Ref()
// Awaits a Python awaitable (a Ref expression) and binds its result to `var`.
#define NAT_AWAIT(var, expr)                       \
    ::nat::Ref var = co_await ::nat::await_(expr); \
    if (!var) co_return ::nat::Ref()
// NOLINTEND(bugprone-macro-parentheses)
