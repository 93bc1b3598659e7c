// dravina._core.runtime.portal: one background event-loop thread per blocking
// session, running coroutines for blocking callers, and the module's exit and
// fork hooks, registered once, that reach every portal still open.
//
// The loop and its thread are anyio's blocking portal; a call does not go
// through its futures (a task, a thread-safe future and a condition per call)
// but hands a small record to the loop: the record joins the portal's queue,
// the loop is woken once for whatever the queue holds, starts each as a task,
// and the task's end releases the record's lock, which the caller waits on
// with the GIL released. The queue and the records in flight are guarded by
// the GIL, so nothing here is a lock a fork could leave held.
#include "native/native.hpp"
#include <pythread.h>
#include <structmember.h>

namespace {

using nat::Borrowed;
using nat::Ref;

// The module's state; PortalClosedError is kept for the process.
// clang-format off
#define PORTAL_STATE(X)                                                                            \
    X(NAME, start_blocking_portal) X(NAME, threading) X(NAME, atexit) X(NAME, os) X(NAME, Lock)    \
    X(NAME, getpid)                                                                                \
    X(TEXT, register_fn, "register")                                                               \
    X(NAME, register_at_fork) X(NAME, _register_atexit) X(NAME, after_in_child)                    \
    X(TEXT, enter, "__enter__") X(TEXT, exit, "__exit__")                                          \
    X(NAME, call) X(NAME, stop) X(NAME, acquire) X(NAME, release) X(NAME, close)                   \
    X(NAME, _invalidate_after_fork) X(NAME, _close_open_portals) X(NAME, _invalidate_open_portals) \
    X(NAME, call_soon_threadsafe) X(NAME, create_task) X(NAME, add_done_callback) X(NAME, result)   \
    X(NAME, cancel) X(NAME, context)                                                               \
    X(KEEP, PortalClosedError) X(KEEP, CancelledError) X(KEEP, get_running_loop)                   \
    X(KEEP, copy_context) X(TYPE, call_type)
// clang-format on
NAT_STATE(State, PORTAL_STATE)
State st;

const char* const kClosedMsg = "Client đã đóng.";
const char* const kForkMsg =
    "Client này được tạo TRƯỚC khi tiến trình fork. Mỗi tiến trình con phải tự tạo client của nó — ví dụ trong "
    "`initializer` của Pool, hoặc ở đầu mỗi worker.";

struct Portal {
    PyObject_HEAD
    PyObject* portal;
    PyObject* cm;
    PyObject* lock;
    PyObject* closed;
    PyObject* pid;
    // The hand-off to the loop (set on the loop thread when the portal starts):
    PyObject* call_soon;    // loop.call_soon_threadsafe
    PyObject* create_task;  // loop.create_task
    PyObject* context;      // a context of the loop thread's, for the wake-up callback
    PyObject* drain;        // the wake-up callback: starts what the queue holds
    PyObject* pending;      // list of records the loop has not started yet
    PyObject* inflight;     // set of records not finished
    unsigned long loop_thread;
    bool scheduled;   // a wake-up is on its way to the loop
    bool cancelling;  // Ctrl-C: what is in flight is cancelled, nothing more starts
    // Links of the open-portal list; the list holds no reference.
    Portal* prev;
    Portal* next;
    bool listed;

    static void on_clear(Portal* p);  // leaves the open-portal list
};

// One blocking call on its way through the loop. `lock` is held from the
// record's making until the call ends; whoever waits for the end acquires it
// and releases it again, so the caller and close() can both wait.
struct Call {
    PyObject_HEAD
    PyObject* func;
    PyObject* args;
    PyObject* result;
    PyObject* error;  // the exception instance, when the call failed
    PyObject* task;   // while the call runs as a task
    PyObject* owner;  // the portal, until the call ends
    PyThread_type_lock done;
    bool finished;
};

using CallFields = nat::Fields<Call, &Call::func, &Call::args, &Call::result, &Call::error, &Call::task, &Call::owner>;

void call_dealloc(PyObject* op) {
    auto* c = reinterpret_cast<Call*>(op);
    PyTypeObject* tp = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    (void)CallFields::clear(op);
    if (c->done) PyThread_free_lock(c->done);
    tp->tp_free(op);
    Py_DECREF(tp);
}

PyType_Slot call_slots[] = {
    {Py_tp_traverse, NAT_SLOT(CallFields::traverse)},
    {Py_tp_clear, NAT_SLOT(CallFields::clear)},
    {Py_tp_dealloc, NAT_SLOT(call_dealloc)},
    {0, nullptr},
};

PyType_Spec call_spec = {"dravina._core.runtime.portal._Call", sizeof(Call), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, call_slots};

// Open portals --------------------------------------------------------------
//
// The exit and fork hooks are registered once, when the module executes, and
// reach the portals still open through this list. It holds no reference, so
// a closed (or dropped) portal is collectable; a portal leaves it when it is
// closed, invalidated, cleared or freed.

Portal* g_open = nullptr;

void link_open(Portal* p) {
    if (p->listed) return;
    p->prev = nullptr;
    p->next = g_open;
    if (g_open) g_open->prev = p;
    g_open = p;
    p->listed = true;
}

void unlink_open(Portal* p) {
    if (!p->listed) return;
    if (p->prev)
        p->prev->next = p->next;
    else
        g_open = p->next;
    if (p->next) p->next->prev = p->prev;
    p->prev = p->next = nullptr;
    p->listed = false;
}

void Portal::on_clear(Portal* p) { unlink_open(p); }

// Owning snapshots of the open portals: what the hooks call can open, close
// or free portals while they run.
std::vector<Ref> open_portals() {
    std::vector<Ref> all;
    for (Portal* p = g_open; p; p = p->next) all.push_back(Ref::borrow(reinterpret_cast<PyObject*>(p)));
    return all;
}

// Calls portal.<method>() on each open portal; a failure is reported and the
// others still run, as separate hooks would have.
PyObject* each_open(Borrowed method) {
    for (Ref& p : open_portals()) {
        Ref r = nat::call_method(p.get(), method);
        if (!r) PyErr_WriteUnraisable(p.get());
    }
    Py_RETURN_NONE;
}

PyObject* close_open_portals(PyObject*, PyObject*) { return each_open(st.close); }
PyObject* invalidate_open_portals(PyObject*, PyObject*) { return each_open(st._invalidate_after_fork); }

Ref getpid() {
    Ref os = st.global(st.os);
    if (!os) return os;
    return nat::call_method(os.get(), st.getpid);
}

// True when this process is not the one that built the portal.
int in_other_process(Portal* self) {
    Ref pid = getpid();
    if (!pid) return -1;
    if (!self->pid) return 1;
    // owned: the comparison runs the values' __eq__, which can rebind _pid
    Ref known = Ref::borrow(self->pid);
    int eq = PyObject_RichCompareBool(pid.get(), known.get(), Py_EQ);
    return eq < 0 ? -1 : !eq;
}

void set_closed(Portal* self) {
    PyObject* old = self->closed;
    self->closed = Py_NewRef(Py_True);
    Py_XDECREF(old);
}

bool is_closed(Portal* self, int* out) {
    if (!self->closed) {
        PyErr_SetString(PyExc_AttributeError, "'Portal' object has no attribute '_closed'");
        return false;
    }
    Ref closed = Ref::borrow(self->closed);  // its __bool__ can rebind _closed
    int t = PyObject_IsTrue(closed.get());
    if (t < 0) return false;
    *out = t;
    return true;
}

// The hand-off -------------------------------------------------------------

Ref closed_error() {
    Ref msg = Ref::steal(PyUnicode_FromString(kClosedMsg));
    return msg ? nat::call(st.PortalClosedError, msg.get()) : Ref{};
}

// The pending error as one instance carrying its traceback; none is left set.
Ref take_error() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}

// Ends a call once (later ends are ignored): its outcome is kept and whoever
// waits is let through. Under the GIL, on any thread.
void finish(Call* c, Ref result, Ref error) {
    if (c->finished) return;
    c->finished = true;
    Py_XSETREF(c->result, result.release());
    Py_XSETREF(c->error, error.release());
    Ref task = Ref::steal(c->task);  // released after the lock: dropping it may run Python code
    c->task = nullptr;
    Ref owner = Ref::steal(c->owner);
    c->owner = nullptr;
    if (owner) {
        auto* p = reinterpret_cast<Portal*>(owner.get());
        if (p->inflight && PySet_Discard(p->inflight, reinterpret_cast<PyObject*>(c)) < 0) PyErr_Clear();
    }
    PyThread_release_lock(c->done);
}

// The task's done callback (on the loop thread).
PyObject* call_done(PyObject* self, PyObject* task) {
    auto* c = reinterpret_cast<Call*>(self);
    Ref r = nat::call_method(task, st.result);
    if (r) {
        finish(c, std::move(r), {});
    } else if (PyErr_ExceptionMatches(st.CancelledError)) {
        PyErr_Clear();  // only Ctrl-C or the loop's end cancels a call: the client is closing
        Ref e = closed_error();
        if (!e) e = take_error();
        finish(c, {}, std::move(e));
    } else {
        finish(c, {}, take_error());
    }
    Py_RETURN_NONE;
}
PyMethodDef call_done_def = {"_call_done", NAT_METH(call_done), METH_O, nullptr};

// Runs func(*args) on the loop thread; an awaitable becomes a task whose end
// finishes the call.
void start_call(Portal* p, Call* c) {
    if (p->cancelling || (p->closed && p->closed == Py_True)) {
        Ref e = closed_error();
        if (!e) e = take_error();
        finish(c, {}, std::move(e));
        return;
    }
    Ref func = Ref::borrow(c->func);
    Ref args = Ref::borrow(c->args);
    Ref r = Ref::steal(PyObject_Call(func.get(), args.get(), nullptr));
    if (!r) return finish(c, {}, take_error());
    PyTypeObject* t = Py_TYPE(r.get());
    if (!t->tp_as_async || !t->tp_as_async->am_await) return finish(c, std::move(r), {});
    Ref create = Ref::borrow(p->create_task);
    Ref task = create ? nat::call(create.get(), r.get()) : Ref{};
    if (!task) return finish(c, {}, take_error());
    Ref cb = Ref::steal(PyCFunction_NewEx(&call_done_def, reinterpret_cast<PyObject*>(c), nullptr));
    if (!cb) return finish(c, {}, take_error());
    Py_XSETREF(c->task, Py_NewRef(task.get()));
    if (!nat::call_method(task.get(), st.add_done_callback, cb.get())) {
        Ref e = take_error();
        Ref cancelled = nat::call_method(task.get(), st.cancel);
        if (!cancelled) PyErr_Clear();
        finish(c, {}, std::move(e));
    }
}

// The wake-up callback (on the loop thread): starts every call queued since
// the last wake-up.
PyObject* portal_drain(PyObject* self, PyObject*) {
    auto* p = reinterpret_cast<Portal*>(self);
    Ref fresh = Ref::steal(PyList_New(0));
    if (!fresh) return nullptr;
    Ref batch = Ref::steal(p->pending);
    p->pending = fresh.release();
    p->scheduled = false;
    if (!batch) Py_RETURN_NONE;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(batch.get()); i < n; ++i) {
        Ref c = Ref::borrow(PyList_GET_ITEM(batch.get(), i));
        start_call(p, reinterpret_cast<Call*>(c.get()));
        if (PyErr_Occurred()) PyErr_WriteUnraisable(self);  // never lose the others
    }
    Py_RETURN_NONE;
}
PyMethodDef drain_def = {"_drain", NAT_METH(portal_drain), METH_NOARGS, nullptr};

// Run once on the loop thread when the portal starts: what the hand-off needs of it.
PyObject* portal_setup(PyObject* self, PyObject*) {
    auto* p = reinterpret_cast<Portal*>(self);
    Ref loop = nat::call(st.get_running_loop);
    if (!loop) return nullptr;
    Ref soon = Ref::steal(PyObject_GetAttr(loop.get(), st.call_soon_threadsafe));
    if (!soon) return nullptr;
    Ref create = Ref::steal(PyObject_GetAttr(loop.get(), st.create_task));
    if (!create) return nullptr;
    Ref context = nat::call(st.copy_context);
    if (!context) return nullptr;
    Py_XSETREF(p->call_soon, soon.release());
    Py_XSETREF(p->create_task, create.release());
    Py_XSETREF(p->context, context.release());
    p->loop_thread = PyThread_get_thread_ident();
    Py_RETURN_NONE;
}
PyMethodDef setup_def = {"_setup", NAT_METH(portal_setup), METH_NOARGS, nullptr};

// Ctrl-C (on the loop thread): cancels the calls running as tasks.
PyObject* portal_cancel_inflight(PyObject* self, PyObject*) {
    auto* p = reinterpret_cast<Portal*>(self);
    if (!p->inflight) Py_RETURN_NONE;
    Ref calls = Ref::steal(PySequence_List(p->inflight));
    if (!calls) return nullptr;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(calls.get()); i < n; ++i) {
        auto* c = reinterpret_cast<Call*>(PyList_GET_ITEM(calls.get(), i));
        Ref task = Ref::borrow(c->task);
        if (task && !nat::call_method(task.get(), st.cancel)) PyErr_WriteUnraisable(self);
    }
    Py_RETURN_NONE;
}
PyMethodDef cancel_def = {"_cancel_inflight", NAT_METH(portal_cancel_inflight), METH_NOARGS, nullptr};

// Waits with the GIL released until the call has ended. Interruptible: a
// signal's handler runs, and its exception (Ctrl-C) ends the wait.
bool wait_for(Call* c, bool interruptible) {
    for (;;) {
        PyThreadState* saved = PyEval_SaveThread();
        PyLockStatus got = PyThread_acquire_lock_timed(c->done, -1, interruptible ? 1 : 0);
        PyEval_RestoreThread(saved);
        if (got == PY_LOCK_ACQUIRED) {
            PyThread_release_lock(c->done);  // the next waiter passes too
            return true;
        }
        if (PyErr_CheckSignals() < 0) return false;
    }
}

// Waits for every call still in flight (close(), not on the loop thread),
// then ends those the loop can no longer end.
void settle_inflight(Portal* self, bool loop_gone) {
    if (!self->inflight) return;
    Ref calls = Ref::steal(PySequence_List(self->inflight));
    if (!calls) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(calls.get()); i < n; ++i) {
        auto* c = reinterpret_cast<Call*>(PyList_GET_ITEM(calls.get(), i));
        if (loop_gone) {
            Ref e = closed_error();
            if (!e) e = take_error();
            finish(c, {}, std::move(e));
        } else {
            (void)wait_for(c, false);
        }
    }
}

int portal_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<Portal*>(op);
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "Portal() takes no arguments");
        return -1;
    }
    Ref threading = st.global(st.threading);
    if (!threading) return -1;
    Ref lock = nat::call_method(threading.get(), st.Lock);
    if (!lock) return -1;
    Py_XSETREF(self->lock, lock.release());
    Py_XSETREF(self->closed, Py_NewRef(Py_False));
    Ref pid = getpid();
    if (!pid) return -1;
    Py_XSETREF(self->pid, pid.release());
    Ref start = st.global(st.start_blocking_portal);
    if (!start) return -1;
    Ref cm = nat::call(start.get());
    if (!cm) return -1;
    Py_XSETREF(self->cm, Py_NewRef(cm.get()));
    Ref portal = nat::call_method(cm.get(), st.enter);
    if (!portal) return -1;
    Py_XSETREF(self->portal, portal.release());
    Ref pending = Ref::steal(PyList_New(0));
    Ref inflight = Ref::steal(PySet_New(nullptr));
    Ref drain = Ref::steal(PyCFunction_NewEx(&drain_def, op, nullptr));
    Ref setup = Ref::steal(PyCFunction_NewEx(&setup_def, op, nullptr));
    if (!pending || !inflight || !drain || !setup) return -1;
    Py_XSETREF(self->pending, pending.release());
    Py_XSETREF(self->inflight, inflight.release());
    Py_XSETREF(self->drain, drain.release());
    self->scheduled = self->cancelling = false;
    Ref anyio_portal = Ref::borrow(self->portal);
    if (!nat::call_method(anyio_portal.get(), st.call, setup.get())) return -1;

    link_open(self);
    return 0;
}

PyObject* portal_close(PyObject* op, PyObject*) {
    auto* self = reinterpret_cast<Portal*>(op);
    if (!self->lock) {
        PyErr_SetString(PyExc_AttributeError, "'Portal' object has no attribute '_lock'");
        return nullptr;
    }
    // threading.Lock.acquire releases the GIL while it waits
    Ref lock = Ref::borrow(self->lock);
    if (!nat::call_method(lock.get(), st.acquire)) return nullptr;
    int closed = 0;
    bool ok = is_closed(self, &closed);
    if (ok && !closed) set_closed(self);
    if (ok) unlink_open(self);
    {
        nat::SavedError pending;  // released with no error set; `pending` comes back after
        Ref rel = nat::call_method(lock.get(), st.release);
        if (!rel) {
            PyErr_Clear();  // the lock is ours; releasing it cannot fail here
        }
    }
    if (!ok) return nullptr;
    if (closed) Py_RETURN_NONE;
    int other = in_other_process(self);
    if (other < 0) return nullptr;
    if (other) Py_RETURN_NONE;  // a fork child: the loop thread does not exist here
    if (!self->cm) Py_RETURN_NONE;
    // As the portal's stop without cancelling: the calls in flight end first.
    bool on_loop = PyThread_get_thread_ident() == self->loop_thread;
    if (!on_loop) settle_inflight(self, false);
    Ref cm = Ref::borrow(self->cm);
    Ref r = nat::call_method(cm.get(), st.exit, Py_None, Py_None, Py_None);
    if (r && !on_loop) settle_inflight(self, true);  // the loop is gone: nothing in flight is left waiting
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

// After a KeyboardInterrupt the caller will not wait for what is still
// running on the loop: cancel it, so close() does not wait for it either.
void cancel_remaining(Portal* self) {
    if (!self->portal) return;
    self->cancelling = true;  // what has not started yet never starts
    Ref portal = Ref::borrow(self->portal);
    Ref cancel = Ref::steal(PyCFunction_NewEx(&cancel_def, reinterpret_cast<PyObject*>(self), nullptr));
    if (cancel) {
        Ref r = nat::call_method(portal.get(), st.call, cancel.get());
    }
    if (PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
    }
}

// loop.call_soon_threadsafe(drain) in the loop thread's context.
bool wake(Portal* self) {
    Ref soon = Ref::borrow(self->call_soon);
    Ref drain = Ref::borrow(self->drain);
    Ref context = Ref::borrow(self->context);
    Ref kw = Ref::steal(PyTuple_Pack(1, st.context));
    if (!kw) return false;
    PyObject* a[] = {nullptr, drain.get(), context.get()};
    return static_cast<bool>(
        Ref::steal(PyObject_Vectorcall(soon.get(), a + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.get())));
}

// Ends every queued call closed: the loop that would start them is gone.
void fail_pending(Portal* self) {
    self->scheduled = false;
    Ref fresh = Ref::steal(PyList_New(0));
    if (!fresh) {
        PyErr_Clear();
        return;
    }
    Ref batch = Ref::steal(self->pending);
    self->pending = fresh.release();
    for (Py_ssize_t i = 0, n = batch ? PyList_GET_SIZE(batch.get()) : 0; i < n; ++i) {
        Ref e = closed_error();
        if (!e) e = take_error();
        finish(reinterpret_cast<Call*>(PyList_GET_ITEM(batch.get(), i)), {}, std::move(e));
    }
}

// Queues the call and wakes the loop unless a wake-up is already on its way.
// The GIL is held throughout and no Python code runs between the caller's
// check of `closed` and the call joining `inflight`, so close() sees it.
bool hand_off(Portal* self, nat::Borrowed call) {
    if (!self->pending || !self->inflight || !self->call_soon || !self->drain) {
        PyErr_SetString(PyExc_AttributeError, "'Portal' object has not started");
        return false;
    }
    if (PySet_Add(self->inflight, call) < 0) return false;
    if (PyList_Append(self->pending, call) < 0) {
        auto* c = reinterpret_cast<Call*>(call.get());
        c->finished = true;
        (void)PySet_Discard(self->inflight, call);
        return false;
    }
    if (self->scheduled) return true;
    self->scheduled = true;
    if (wake(self)) return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        // Ctrl-C inside the wake-up: whether it went is unknown, and a second
        // one is harmless; the caller then cancels and closes.
        bool sent = false;
        {
            nat::SavedError interrupt;  // raised again on leaving this block
            sent = wake(self);
            if (!sent) PyErr_Clear();
        }
        if (sent) return false;
        nat::SavedError interrupt;
        fail_pending(self);
        return false;
    }
    // The loop is gone: what is queued can never start, and ends closed.
    PyErr_Clear();
    fail_pending(self);
    return true;
}

// PortalClosedError, naming the fork when this is a fork child.
PyObject* refuse_closed(Portal* self) {
    int other = in_other_process(self);
    if (other < 0) return nullptr;
    nat::raise_msg(st.PortalClosedError, other ? kForkMsg : kClosedMsg);
    return nullptr;
}

PyObject* portal_call(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<Portal*>(op);
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "call() missing 1 required positional argument: 'func'");
        return nullptr;
    }
    int closed = 0;
    if (!is_closed(self, &closed)) return nullptr;
    if (closed) return refuse_closed(self);
    if (PyThread_get_thread_ident() == self->loop_thread) {  // it would wait for itself
        PyErr_SetString(PyExc_RuntimeError, "This method cannot be called from the event loop thread");
        return nullptr;
    }
    if (!self->portal) {
        PyErr_SetString(PyExc_AttributeError, "'Portal' object has no attribute '_portal'");
        return nullptr;
    }
    // The record is made before `closed` is read again: making it can run
    // Python code (the cyclic GC), and nothing may run between that read and
    // the hand-off.
    Ref rest = Ref::steal(PyTuple_New(nargs - 1));
    if (!rest) return nullptr;
    for (Py_ssize_t i = 1; i < nargs; ++i) PyTuple_SET_ITEM(rest.get(), i - 1, Py_NewRef(args[i]));
    Ref call = Ref::steal(PyType_GenericAlloc(st.call_type, 0));
    if (!call) return nullptr;
    auto* c = reinterpret_cast<Call*>(call.get());
    c->done = PyThread_allocate_lock();
    if (!c->done) return PyErr_NoMemory();
    PyThread_acquire_lock(c->done, WAIT_LOCK);
    c->func = Py_NewRef(args[0]);
    c->args = rest.release();
    c->owner = Py_NewRef(op);
    if (self->closed == Py_True) {  // closed while the record was made
        Py_CLEAR(c->owner);
        return refuse_closed(self);
    }
    if (!hand_off(self, call.get()) || !wait_for(c, true)) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            nat::SavedError interrupt;  // raised again once the portal is closed
            cancel_remaining(self);
            Ref closed_now = Ref::steal(portal_close(op, nullptr));
            if (!closed_now) interrupt.chain_under_current();
        }
        return nullptr;
    }
    if (c->error) {
        Ref e = Ref::borrow(c->error);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.get())), e.get());
        return nullptr;
    }
    return Py_NewRef(c->result ? c->result : Py_None);
}

PyObject* portal_invalidate(PyObject* op, PyObject*) {
    set_closed(reinterpret_cast<Portal*>(op));
    unlink_open(reinterpret_cast<Portal*>(op));
    Py_RETURN_NONE;
}

PyObject* portal_get_closed(PyObject* op, void*) {
    auto* self = reinterpret_cast<Portal*>(op);
    if (!self->closed) {
        PyErr_SetString(PyExc_AttributeError, "'Portal' object has no attribute '_closed'");
        return nullptr;
    }
    return Py_NewRef(self->closed);
}

using PortalFields =
    nat::Fields<Portal, &Portal::portal, &Portal::cm, &Portal::lock, &Portal::closed, &Portal::pid, &Portal::call_soon,
                &Portal::create_task, &Portal::context, &Portal::drain, &Portal::pending, &Portal::inflight>;

// The docstrings' signatures. `call` takes func and *args positionally
// (METH_FASTCALL), which a Signature does not declare: its line is written
// out. Portal() refuses arguments with its own message.
nat::Signature<0> sig_portal{"Portal", {}};
nat::Signature<0> sig_close{"close", {}};
nat::Signature<0> sig_invalidate{"_invalidate_after_fork", {}};

PyMethodDef portal_methods[] = {
    {"call", NAT_METH(portal_call), METH_FASTCALL,
     "call($self, func, /, *args)\n--\n\nRun func(*args) on the portal's loop; wait for and return its result."},
    nat::noargs_method(sig_close, NAT_METH(portal_close), "Stop the loop thread. Idempotent."),
    nat::noargs_method(sig_invalidate, NAT_METH(portal_invalidate), "Mark the portal closed in a fork child."),
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef portal_members[] = {
    {"_portal", T_OBJECT_EX, offsetof(Portal, portal), 0, nullptr},
    {"_cm", T_OBJECT_EX, offsetof(Portal, cm), 0, nullptr},
    {"_lock", T_OBJECT_EX, offsetof(Portal, lock), 0, nullptr},
    {"_closed", T_OBJECT_EX, offsetof(Portal, closed), 0, nullptr},
    {"_pid", T_OBJECT_EX, offsetof(Portal, pid), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef portal_getset[] = {
    {"closed", NAT_GUARD(portal_get_closed), nullptr, "True once the portal is closed or was inherited through a fork.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot portal_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    sig_portal.type_doc("A background event-loop thread that runs coroutines for blocking callers."))},
    {Py_tp_init, NAT_SLOT(portal_init)},
    {Py_tp_new, NAT_SLOT(PyType_GenericNew)},
    {Py_tp_methods, portal_methods},
    {Py_tp_members, portal_members},
    {Py_tp_getset, portal_getset},
    {Py_tp_traverse, NAT_SLOT(PortalFields::traverse)},
    {Py_tp_clear, NAT_SLOT(PortalFields::clear)},
    {Py_tp_dealloc, NAT_SLOT(PortalFields::dealloc<>)},
    {0, nullptr},
};

PyType_Spec portal_spec = {"dravina._core.runtime.portal.Portal", sizeof(Portal), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, portal_slots};

// The exit and fork hooks, once for the module. The interpreter waits for
// non-daemon threads before atexit runs; the threading module's pre-join
// hook lets the open portals stop their loops first, so a program that never
// closes its client still exits. atexit closes what opened after that.
bool register_hooks() {
    Ref close_all = st.global(st._close_open_portals);
    if (!close_all) return false;
    Ref atexit = st.global(st.atexit);
    if (!atexit || !nat::call_method(atexit.get(), st.register_fn, close_all.get())) return false;
    Ref threading = st.global(st.threading);
    if (!threading) return false;
    Ref pre_join = Ref::steal(PyObject_GetAttr(threading.get(), st._register_atexit));
    if (pre_join) {
        if (!nat::call(pre_join.get(), close_all.get())) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
            PyErr_Clear();  // already shutting down: atexit still closes them
        }
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        return false;
    }
    Ref os = st.global(st.os);
    if (!os) return false;
    Ref at_fork = Ref::steal(PyObject_GetAttr(os.get(), st.register_at_fork));
    if (!at_fork) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();  // no fork on this platform
        return true;
    }
    Ref hook = st.global(st._invalidate_open_portals);
    if (!hook) return false;
    PyObject* a[] = {nullptr, hook.get()};
    Ref kw = Ref::steal(PyTuple_Pack(1, st.after_in_child));
    if (!kw) return false;
    return static_cast<bool>(
        Ref::steal(PyObject_Vectorcall(at_fork.get(), a + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kw.get())));
}

nat::Signature<0> sig_close_open{"_close_open_portals", {}};
nat::Signature<0> sig_invalidate_open{"_invalidate_open_portals", {}};

PyMethodDef module_methods[] = {
    nat::noargs_function(sig_close_open, NAT_METH(close_open_portals),
                         "Close every portal still open (the exit hook)."),
    nat::noargs_function(sig_invalidate_open, NAT_METH(invalidate_open_portals),
                         "Mark every open portal closed (the fork child's hook)."),
    {nullptr, nullptr, 0, nullptr},
};

int exec_portal(PyObject* m) {
    // imports first
    if (!nat::bind(m, "atexit", Ref::steal(PyImport_ImportModule("atexit")))) return -1;
    if (!nat::bind(m, "os", Ref::steal(PyImport_ImportModule("os")))) return -1;
    if (!nat::bind(m, "threading", Ref::steal(PyImport_ImportModule("threading")))) return -1;
    if (!nat::bind(m, "start_blocking_portal", nat::import_from("anyio.from_thread", "start_blocking_portal")))
        return -1;
    Ref typevar = nat::import_from("typing", "TypeVar");
    if (!typevar) return -1;
    Ref tname = Ref::steal(PyUnicode_FromString("T"));
    if (!tname || !nat::bind(m, "T", nat::call(typevar.get(), tname.get()))) return -1;
    // then classes
    if (!st.keep(st.CancelledError, nat::import_from("asyncio", "CancelledError")) ||
        !st.keep(st.get_running_loop, nat::import_from("asyncio", "get_running_loop")) ||
        !st.keep(st.copy_context, nat::import_from("contextvars", "copy_context")) ||
        !st.keep(st.call_type, nat::make_type(m, call_spec)))
        return -1;
    if (!st.keep(st.PortalClosedError,
                 nat::new_exception("dravina._core.runtime.portal.PortalClosedError", PyExc_RuntimeError)) ||
        PyModule_AddObjectRef(m, "PortalClosedError", st.PortalClosedError) < 0)
        return -1;
    if (!nat::bind(m, "Portal", nat::make_type(m, portal_spec, {"_portal", "_cm", "_lock", "_closed", "_pid"})))
        return -1;
    return register_hooks() ? 0 : -1;
}

}  // namespace

NAT_MODULE("dravina._core.runtime", portal, "Blocking portal: a background event loop per blocking session.",
           module_methods, exec_portal, st)
