// dravina._core.runtime.portal: one background event-loop thread per blocking
// session, running coroutines for blocking callers, and the module's exit and
// fork hooks, registered once, that reach every portal still open.
#include "native/native.hpp"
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
    X(KEEP, PortalClosedError)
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
    // Links of the open-portal list; the list holds no reference.
    Portal* prev;
    Portal* next;
    bool listed;

    static void on_clear(Portal* p);  // leaves the open-portal list
};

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
    Ref cm = Ref::borrow(self->cm);
    Ref r = nat::call_method(cm.get(), st.exit, Py_None, Py_None, Py_None);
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
    Ref portal = Ref::borrow(self->portal);
    Ref stop = Ref::steal(PyObject_GetAttr(portal.get(), st.stop));
    if (stop) {
        Ref r = nat::call_method(portal.get(), st.call, stop.get(), Py_True);
    }
    if (PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
    }
}

PyObject* portal_call(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<Portal*>(op);
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "call() missing 1 required positional argument: 'func'");
        return nullptr;
    }
    int closed = 0;
    if (!is_closed(self, &closed)) return nullptr;
    if (closed) {
        int other = in_other_process(self);
        if (other < 0) return nullptr;
        nat::raise_msg(st.PortalClosedError, other ? kForkMsg : kClosedMsg);
        return nullptr;
    }
    if (!self->portal) {
        PyErr_SetString(PyExc_AttributeError, "'Portal' object has no attribute '_portal'");
        return nullptr;
    }
    Ref portal = Ref::borrow(self->portal);
    // vectorcall portal.call(func, *args) with the self slot in front
    constexpr Py_ssize_t kSmall = 8;
    PyObject* small[kSmall + 1];
    std::vector<PyObject*> big;
    PyObject** vec = small;
    if (nargs + 1 > kSmall) {
        big.resize(static_cast<size_t>(nargs) + 1);
        vec = big.data();
    }
    vec[0] = portal.get();
    for (Py_ssize_t i = 0; i < nargs; ++i) vec[i + 1] = args[i];
    PyObject* r = PyObject_VectorcallMethod(st.call, vec, static_cast<size_t>(nargs + 1), nullptr);
    if (!r && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        nat::SavedError interrupt;  // raised again once the portal is closed
        cancel_remaining(self);
        Ref c = Ref::steal(portal_close(op, nullptr));
        if (!c) interrupt.chain_under_current();
    }
    return r;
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

using PortalFields = nat::Fields<Portal, &Portal::portal, &Portal::cm, &Portal::lock, &Portal::closed, &Portal::pid>;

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
