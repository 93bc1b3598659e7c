// A coroutine that is one `await`: `async def f(...): return await start(...)`
// with no frame of its own.
//
// make_forward() keeps the call's arguments; the first send runs `start` on
// them (so a lookup happens when the coroutine runs, not when it is made),
// takes the iterator `await` would drive, and from then on send, throw and
// close go straight to that iterator, as `yield from` passes them. It is the
// cheap road for entry points whose whole body is a single await; a body
// that awaits more than once is a nat::Coro.
//
//   Ref start(PyObject* const* items, Py_ssize_t n);   // the awaitable, or an error
//   return nat::make_forward(&start, qualname, {a, b}, rest, nrest);
#pragma once
#include <cstddef>
#include <initializer_list>

#include "coro.hpp"

namespace nat {

using Starter = Ref (*)(PyObject* const* items, Py_ssize_t n);

struct ForwardObject {
    PyObject_VAR_HEAD  // ob_size: the capacity of items
    Starter start;
    Py_ssize_t nitems;
    PyObject* qualname;
    PyObject* inner;  // the iterator driven once started
    enum : unsigned char { Created, Started, Done } state;
    bool running;
    PyObject* items[1];  // the starter's arguments (owned), dropped once it has run
};

namespace detail {

inline ForwardObject* as_forward(PyObject* o) { return reinterpret_cast<ForwardObject*>(o); }

inline void drop_items(ForwardObject* self) {
    for (Py_ssize_t i = 0, n = self->nitems; i < n; ++i) Py_CLEAR(self->items[i]);
}

// Finished objects of the common size are recycled: an await is then no
// trip through the allocator. Off under ASan, so a use after free shows.
constexpr Py_ssize_t kPooledItems = 8;
constexpr int kPoolDepth = 32;
struct ForwardPool {
    ForwardObject* head[kPoolDepth];
    int count = 0;
};
inline ForwardPool& forward_pool() {
    static ForwardPool p;
    return p;
}

// Ends the coroutine: the inner iterator and arguments go, with the error
// (when `failed`) kept across their release.
inline void forward_done(ForwardObject* self, bool failed) {
    self->state = ForwardObject::Done;
    if (!failed) {
        drop_items(self);
        Py_CLEAR(self->inner);
        return;
    }
    SavedError pending;
    drop_items(self);
    Py_CLEAR(self->inner);
}

// Runs the starter and takes the iterator it returns.
inline bool forward_start(ForwardObject* self) {
    self->state = ForwardObject::Started;
    Ref awaitable = self->start(self->items, self->nitems);
    if (awaitable) {
        drop_items(self);
        Ref inner = awaitable_iter(awaitable.get());
        if (inner) {
            self->inner = inner.release();
            return true;
        }
        SavedError pending;
        awaitable.reset();
    }
    stop_iteration_to_runtime_error();
    forward_done(self, true);
    return false;
}

inline PySendResult forward_send(ForwardObject* self, PyObject* arg, PyObject** presult) {
    *presult = nullptr;
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (self->state == ForwardObject::Done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    self->running = true;
    if (self->state == ForwardObject::Created) {
        if (arg != Py_None) {
            self->running = false;
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        if (!forward_start(self)) {
            self->running = false;
            return PYGEN_ERROR;
        }
    }
    PySendResult r = PyIter_Send(self->inner, arg, presult);
    self->running = false;
    if (r != PYGEN_NEXT) forward_done(self, r == PYGEN_ERROR);
    return r;
}

// Raises `exc` into the awaited iterator, as yield from does; an iterator
// without throw (or a coroutine that never ran) raises it right here.
inline PySendResult forward_throw(ForwardObject* self, PyObject* exc, PyObject* tb, PyObject** presult) {
    *presult = nullptr;
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (self->state != ForwardObject::Started) {
        forward_done(self, false);
        raise_with_traceback(exc, tb);
        return PYGEN_ERROR;
    }
    Ref inner = Ref::borrow(self->inner);
    self->running = true;
    PySendResult r = PYGEN_ERROR;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        if (close_iterator(inner.get())) raise_with_traceback(exc, tb);
    } else {
        Ref thrower = Ref::steal(PyObject_GetAttrString(inner.get(), "throw"));
        if (!thrower) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                raise_with_traceback(exc, tb);
            }
        } else {
            Ref res = Ref::steal(PyObject_CallOneArg(thrower.get(), exc));
            if (res) {
                *presult = res.release();
                r = PYGEN_NEXT;
            } else {
                Ref value;
                if (fetch_stop_value(&value)) {
                    *presult = value.release();
                    r = PYGEN_RETURN;
                }
            }
        }
    }
    self->running = false;
    if (r != PYGEN_NEXT) forward_done(self, r == PYGEN_ERROR);
    return r;
}

inline PyObject* forward_close_impl(ForwardObject* self) {
    if (self->state != ForwardObject::Started) {
        forward_done(self, false);
        Py_RETURN_NONE;
    }
    return throw_generator_exit(self, &forward_throw);
}

inline PySendResult forward_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    return forward_send(as_forward(self), arg, presult);
}
inline PyObject* forward_send_m(PyObject* self, PyObject* arg) {
    PyObject* res = nullptr;
    PySendResult r = forward_send(as_forward(self), arg, &res);
    return sendresult_to_call(r, res);
}
inline PyObject* forward_next(PyObject* self) {
    PyObject* res = nullptr;
    PySendResult r = forward_send(as_forward(self), Py_None, &res);
    if (r == PYGEN_RETURN && res == Py_None) {
        Py_DECREF(res);
        return nullptr;  // plain exhaustion
    }
    return sendresult_to_call(r, res);
}
inline PyObject* forward_throw_m(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    Ref exc;
    PyObject* tb = nullptr;
    if (!throw_arguments(args, nargs, &exc, &tb)) return nullptr;
    PyObject* res = nullptr;
    PySendResult r = forward_throw(as_forward(self), exc.get(), tb, &res);
    return sendresult_to_call(r, res);
}
inline PyObject* forward_close(PyObject* self, PyObject*) { return forward_close_impl(as_forward(self)); }

inline void forward_finalize(PyObject* obj) {
    ForwardObject* self = as_forward(obj);
    if (self->state == ForwardObject::Done) return;
    SavedError pending;  // a finaliser leaves the error indicator as it found it
    if (self->state == ForwardObject::Created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", self->qualname) < 0)
            PyErr_WriteUnraisable(obj);
        forward_done(self, false);
    } else if (!self->running) {
        PyObject* r = forward_close_impl(self);
        if (!r)
            PyErr_WriteUnraisable(obj);
        else
            Py_DECREF(r);
    }
}

inline int forward_traverse(PyObject* obj, visitproc visit, void* arg) {
    ForwardObject* self = as_forward(obj);
    Py_VISIT(Py_TYPE(obj));
    for (Py_ssize_t i = 0, n = self->nitems; i < n; ++i) Py_VISIT(self->items[i]);
    Py_VISIT(self->inner);
    return 0;
}

inline int forward_clear(PyObject* obj) {
    ForwardObject* self = as_forward(obj);
    drop_items(self);
    Py_CLEAR(self->inner);
    return 0;
}

inline void forward_dealloc(PyObject* obj) {
    PyTypeObject* tp = Py_TYPE(obj);
    // a finished coroutine has nothing left for its finaliser to do
    if (as_forward(obj)->state != ForwardObject::Done && PyObject_CallFinalizerFromDealloc(obj) < 0)
        return;  // resurrected
    PyObject_GC_UnTrack(obj);
    forward_clear(obj);
    Py_CLEAR(as_forward(obj)->qualname);
#if !defined(__SANITIZE_ADDRESS__)
    ForwardPool& pool = forward_pool();
    // one whose finaliser ran keeps that mark, so it would never run again
    if (Py_SIZE(obj) == kPooledItems && pool.count < kPoolDepth && !PyObject_GC_IsFinalized(obj)) {
        pool.head[pool.count++] = as_forward(obj);
        Py_DECREF(tp);
        return;
    }
#endif
    tp->tp_free(obj);
    Py_DECREF(tp);
}

inline PyObject* forward_repr(PyObject* obj) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_forward(obj)->qualname, obj);
}
inline PyObject* forward_qualname(PyObject* obj, void*) { return Py_NewRef(as_forward(obj)->qualname); }
inline PyObject* forward_running(PyObject* obj, void*) { return PyBool_FromLong(as_forward(obj)->running); }
inline PyObject* forward_await_attr(PyObject* obj, void*) {
    PyObject* a = as_forward(obj)->inner;
    return Py_NewRef(a ? a : Py_None);
}

inline PyMethodDef forward_methods[] = {{"send", NAT_METH(forward_send_m), METH_O, kSendDoc},
                                        {"throw", NAT_METH(forward_throw_m), METH_FASTCALL, kThrowDoc},
                                        {"close", NAT_METH(forward_close), METH_NOARGS, kCloseDoc},
                                        {nullptr, nullptr, 0, nullptr}};

inline PyGetSetDef forward_getset[] = {
    {"__name__", NAT_GUARD(forward_qualname), nullptr, nullptr, nullptr},
    {"__qualname__", NAT_GUARD(forward_qualname), nullptr, nullptr, nullptr},
    {"cr_running", NAT_GUARD(forward_running), nullptr, nullptr, nullptr},
    {"cr_await", NAT_GUARD(forward_await_attr), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace detail

// Creates this extension's forwarding type; call once from the module's exec.
inline bool init_forward_type(PyObject* module) {
    if (layer.forward_type) return true;
    static PyType_Slot slots[] = {
        {Py_am_await, NAT_SLOT(detail::coro_await)},
        {Py_am_send, NAT_SLOT(detail::forward_am_send)},
        {Py_tp_iter, NAT_SLOT(PyObject_SelfIter)},
        {Py_tp_iternext, NAT_SLOT(detail::forward_next)},
        {Py_tp_methods, detail::forward_methods},
        {Py_tp_getset, detail::forward_getset},
        {Py_tp_finalize, NAT_SLOT(detail::forward_finalize)},
        {Py_tp_traverse, NAT_SLOT(detail::forward_traverse)},
        {Py_tp_clear, NAT_SLOT(detail::forward_clear)},
        {Py_tp_dealloc, NAT_SLOT(detail::forward_dealloc)},
        {Py_tp_repr, NAT_SLOT(detail::forward_repr)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"dravina._core.native_forward", static_cast<int>(offsetof(ForwardObject, items)),
                               static_cast<int>(sizeof(PyObject*)),
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return layer.keep(layer.forward_type, make_type(module, spec));
}

// The coroutine `start(fixed..., rest...)` awaited once. `qualname` is a str;
// every pointer is borrowed (nullptr allowed) and kept until the start.
inline PyObject* make_forward(Starter start, PyObject* qualname, std::initializer_list<PyObject*> fixed,
                              PyObject* const* rest = nullptr, Py_ssize_t nrest = 0) {
    Py_ssize_t n = static_cast<Py_ssize_t>(fixed.size()) + nrest;
    PyTypeObject* tp = layer.forward_type;
    ForwardObject* self;
    detail::ForwardPool& pool = detail::forward_pool();
    if (n <= detail::kPooledItems && pool.count) {
        self = pool.head[--pool.count];
        PyObject_InitVar(reinterpret_cast<PyVarObject*>(self), tp, detail::kPooledItems);
    } else {
        self = PyObject_GC_NewVar(ForwardObject, tp, n <= detail::kPooledItems ? detail::kPooledItems : n);
        if (!self) return nullptr;
    }
    // the allocation took a reference to the heap type; dealloc returns it
    self->start = start;
    self->nitems = n;
    self->qualname = Py_NewRef(qualname);
    self->inner = nullptr;
    self->state = ForwardObject::Created;
    self->running = false;
    PyObject** out = self->items;
    for (PyObject* o : fixed) *out++ = Py_XNewRef(o);
    for (Py_ssize_t i = 0; i < nrest; ++i) *out++ = Py_XNewRef(rest[i]);
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace nat
