// dravina._core.dispatch: the session registry and the entry points that
// route the package's requests to a session's engine.
#include "native/native.hpp"
#include <structmember.h>

namespace {

using nat::Ref;

PyObject* g_dict = nullptr;
PyObject* InvalidTokenError = nullptr;  // strong, kept for the process
PyObject* g_get_builtin = nullptr;      // this module's own _get, for the fast path (strong: an
                                        // identity test against a freed object could match its successor)

PyObject *s_SESSIONS, *s_get, *s_resolve, *s_Engine, *s_Portal, *s_fetch, *s_call, *s_aclose, *s_closed, *s_close,
    *s_base_url, *s_rate_limit, *s_bucket_state, *s_cache, *s_clear, *s_stats, *s_make, *s_run, *s_afetch, *s_acall,
    *s_aclose_fn, *s_new_async_session, *s_token, *s_op_id;

const char* const kNoPublicApi = "`dravina._core` không có API công khai. Dùng `dravina.client()`.";

// _Session ---------------------------------------------------------------

struct Session {
    PyObject_HEAD
    PyObject* portal;
    PyObject* engine;
    PyObject* config;
    PyObject* key;  // id(self) as an int, made once: every lookup needs it
};

PyTypeObject* SessionType = nullptr;

nat::Signature<3> session_sig{"_Session", {{{"portal"}, {"engine"}, {"config"}}}};

int session_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    std::array<Ref, 3> keep;
    if (!session_sig.parse_init(args, kwargs, a, keep)) return -1;
    auto* self = reinterpret_cast<Session*>(op);
    Py_XSETREF(self->portal, Py_NewRef(a[0]));
    Py_XSETREF(self->engine, Py_NewRef(a[1]));
    Py_XSETREF(self->config, Py_NewRef(a[2]));
    return 0;
}

using SessionFields = nat::Fields<Session, &Session::portal, &Session::engine, &Session::config>;

PyMemberDef session_members[] = {{"portal", T_OBJECT_EX, offsetof(Session, portal), 0, nullptr},
                                 {"engine", T_OBJECT_EX, offsetof(Session, engine), 0, nullptr},
                                 {"config", T_OBJECT_EX, offsetof(Session, config), 0, nullptr},
                                 {nullptr, 0, 0, 0, nullptr}};

PyType_Slot session_slots[] = {
    {Py_tp_doc, const_cast<char*>("_Session(portal, engine, config)\n--\n\nA client session; the token of the public client.")},
    {Py_tp_init, NAT_SLOT(session_init)},
    {Py_tp_new, NAT_SLOT(PyType_GenericNew)},
    {Py_tp_members, session_members},
    {Py_tp_traverse, NAT_SLOT(SessionFields::traverse)},
    {Py_tp_clear, NAT_SLOT(SessionFields::clear)},
    {Py_tp_dealloc, NAT_SLOT(SessionFields::dealloc<&Session::key>)},
    {0, nullptr}};

PyType_Spec session_spec = {"dravina._core.dispatch._Session", sizeof(Session), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, session_slots};

// A session's field, read as attribute access would: an emptied slot (the
// members stay writable, as a plain slotted class's are) raises
// AttributeError naming it. Another object goes through getattr.
Ref field(nat::Borrowed session, PyObject* Session::*member, const char* name) {
    if (Py_IS_TYPE(session.get(), SessionType)) {
        PyObject* v = reinterpret_cast<Session*>(session.get())->*member;
        if (v) return Ref::borrow(v);
        return nat::raise(PyExc_AttributeError, "'_Session' object has no attribute '%s'", name);
    }
    return Ref::steal(PyObject_GetAttrString(session.get(), name));
}

// Registry ---------------------------------------------------------------

Ref registry() { return nat::global(g_dict, s_SESSIONS); }

// id(token) as the registry's key.
Ref id_key(PyObject* token) {
    if (Py_IS_TYPE(token, SessionType)) {
        auto* s = reinterpret_cast<Session*>(token);
        if (!s->key) s->key = PyLong_FromVoidPtr(token);
        return Ref::borrow(s->key);
    }
    return Ref::steal(PyLong_FromVoidPtr(token));
}

Ref get_impl(PyObject* token, Ref sessions) {
    if (!sessions) return sessions;
    Ref key = id_key(token);
    if (!key) return key;
    Ref entry;
    if (PyDict_CheckExact(sessions.get())) {
        entry = Ref::borrow(PyDict_GetItemWithError(sessions.get(), key.get()));
        if (!entry && PyErr_Occurred()) return entry;
    } else {
        entry = Ref::steal(PyObject_CallMethod(sessions.get(), "get", "O", key.get()));
        if (!entry) return entry;
        if (entry.get() == Py_None) entry.reset();  // absent, whatever the token
    }
    if (!entry || entry.get() != token) return nat::raise_msg(InvalidTokenError, kNoPublicApi);
    return entry;
}

// The module's `_get` and `_SESSIONS` as they are now. Both are read live;
// from 3.12 a dict watcher says when the namespace last changed, so between
// changes the two reads are kept (borrowed from the unchanged namespace).
nat::DictWatch g_watch;
std::uint64_t g_seen = 0;
PyObject* g_seen_get = nullptr;
PyObject* g_seen_sessions = nullptr;

bool live_names(Ref* get, Ref* sessions) {
    std::uint64_t now = g_watch.generation();
    if (now != g_seen) {
        *get = nat::global(g_dict, s_get);
        if (!*get) return false;
        *sessions = registry();
        if (!*sessions) return false;
        // kept only when both come from the namespace itself (not builtins)
        // and nothing ran meanwhile that could have changed it
        if (g_watch.generation() == now && PyDict_GetItemWithError(g_dict, s_get) == get->get() &&
            PyDict_GetItemWithError(g_dict, s_SESSIONS) == sessions->get()) {
            g_seen = now;
            g_seen_get = get->get();
            g_seen_sessions = sessions->get();
        }
        return true;
    }
    *get = Ref::borrow(g_seen_get);
    *sessions = Ref::borrow(g_seen_sessions);
    return true;
}

// Looks the session up through the module's live `_get`.
Ref lookup(PyObject* token) {
    Ref get, sessions;
    if (!live_names(&get, &sessions)) return {};
    if (get.get() == g_get_builtin) return get_impl(token, std::move(sessions));
    sessions.reset();
    return nat::call(get.get(), token);
}

PyObject* py_get(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"_get", {{{"token"}}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    return get_impl(a[0], registry()).release();
}

Ref pop_entry(PyObject* token) {
    Ref sessions = registry();
    if (!sessions) return sessions;
    Ref key = id_key(token);
    if (!key) return key;
    return Ref::steal(PyObject_CallMethod(sessions.get(), "pop", "OO", key.get(), Py_None));
}

bool register_session(PyObject* session) {
    Ref sessions = registry();
    if (!sessions) return false;
    Ref key = id_key(session);
    if (!key) return false;
    return PyObject_SetItem(sessions.get(), key.get(), session) == 0;
}

Ref new_session_object(PyObject* portal, PyObject* engine, PyObject* config) {
    return nat::call(reinterpret_cast<PyObject*>(SessionType), portal, engine, config);
}

// Requests forward the caller's keywords by vectorcall: the engine method
// receives them as its own (fresh) **kwargs, a copy of what was passed.
struct Request {
    PyObject* token = nullptr;  // borrowed from the caller's arguments
    PyObject* op_id = nullptr;
    PyObject* kwnames = nullptr;         // tuple of str, or nullptr
    PyObject* const* values = nullptr;   // as many as kwnames
    Ref own_names, own_values;           // when the keywords came through the parser
};

// engine.<method>(op_id, **dict(zip(kwnames, values)))
Ref call_engine(PyObject* engine, PyObject* method, PyObject* op_id, PyObject* kwnames, PyObject* const* values) {
    if (kwnames == Py_None) kwnames = nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    constexpr Py_ssize_t kSmall = 16;
    PyObject* small[kSmall + 2];
    std::vector<PyObject*> big;
    PyObject** vec = small;
    if (nkw > kSmall) {
        big.resize(static_cast<size_t>(nkw) + 2);
        vec = big.data();
    }
    vec[0] = engine;
    vec[1] = op_id;
    for (Py_ssize_t i = 0; i < nkw; ++i) vec[2 + i] = values[i];
    return Ref::steal(PyObject_VectorcallMethod(method, vec, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nkw ? kwnames : nullptr));
}

// Starts (engine, method, op_id, kwnames | None, values...) on the portal's
// loop: the blocking road's coroutine is the engine's own, awaited once.
Ref start_engine_call(PyObject* const* items, Py_ssize_t n) {
    (void)n;
    return call_engine(items[0], items[1], items[2], items[3], items + 4);
}

// The no-argument coroutine function handed to a portal: its self is the
// tuple (engine, method name, op_id, kwnames | None, values...).
PyObject* run_closure(PyObject* self, PyObject*) {
    return nat::make_forward(&start_engine_call, s_run, {}, &PyTuple_GET_ITEM(self, 0), PyTuple_GET_SIZE(self));
}
PyMethodDef run_def = {"_run", NAT_METH(run_closure), METH_NOARGS, nullptr};

nat::Coro make_body(Ref engine_cls, Ref config) {
    NAT_TRY(engine, nat::call(engine_cls.get(), config.get()));
    co_return engine;
}

PyObject* make_closure(PyObject* self, PyObject*) {
    return nat::make_coroutine(
        make_body(Ref::borrow(PyTuple_GET_ITEM(self, 0)), Ref::borrow(PyTuple_GET_ITEM(self, 1))), s_make);
}
PyMethodDef make_def = {"_make", NAT_METH(make_closure), METH_NOARGS, nullptr};

// Sessions -----------------------------------------------------------------

Ref resolve_config(PyObject* kwargs) {
    Ref resolve = nat::global(g_dict, s_resolve);
    if (!resolve) return resolve;
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return empty;
    return Ref::steal(PyObject_Call(resolve.get(), empty.get(), kwargs));
}

PyObject* new_session(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<0> sig{"new_session", {}, nat::VarKw::Collect};
    Ref kwargs;
    if (!sig.parse(args, nargs, kwnames, nullptr, &kwargs)) return nullptr;
    Ref config = resolve_config(kwargs.get());
    if (!config) return nullptr;
    Ref portal_cls = nat::global(g_dict, s_Portal);
    if (!portal_cls) return nullptr;
    Ref portal = nat::call(portal_cls.get());
    if (!portal) return nullptr;
    Ref engine_cls = nat::global(g_dict, s_Engine);
    Ref engine;
    if (engine_cls) {
        Ref state = Ref::steal(PyTuple_Pack(2, engine_cls.get(), config.get()));
        Ref make = state ? Ref::steal(PyCFunction_NewEx(&make_def, state.get(), nullptr)) : Ref{};
        if (make) engine = nat::call_method(portal.get(), s_call, make.get());
    }
    if (!engine) {
        // the portal would otherwise keep its thread and loop until exit
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        Ref r = nat::call_method(portal.get(), s_close);
        if (!r) {
            Py_XDECREF(t);
            Py_XDECREF(v);
            Py_XDECREF(tb);
            return nullptr;
        }
        PyErr_Restore(t, v, tb);
        return nullptr;
    }
    Ref session = new_session_object(portal.get(), engine.get(), config.get());
    if (!session || !register_session(session.get())) return nullptr;
    return session.release();
}

nat::Coro new_async_body(Ref kwargs) {
    NAT_TRY(config, resolve_config(kwargs.get()));
    NAT_TRY(engine_cls, nat::global(g_dict, s_Engine));
    NAT_TRY(engine, nat::call(engine_cls.get(), config.get()));
    NAT_TRY(session, new_session_object(Py_None, engine.get(), config.get()));
    if (!register_session(session.get())) co_return Ref{};
    co_return session;
}

PyObject* new_async_session(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<0> sig{"new_async_session", {}, nat::VarKw::Collect};
    Ref kwargs;
    if (!sig.parse(args, nargs, kwnames, nullptr, &kwargs)) return nullptr;
    return nat::make_coroutine(new_async_body(std::move(kwargs)), s_new_async_session);
}

// Requests -----------------------------------------------------------------

nat::Signature<2>& request_sig(const char* fname) {
    static nat::Signature<2> fetch_sig{"fetch", {{{"token"}, {"op_id"}}}, nat::VarKw::Collect};
    static nat::Signature<2> call_sig{"call", {{{"token"}, {"op_id"}}}, nat::VarKw::Collect};
    static nat::Signature<2> afetch_sig{"afetch", {{{"token"}, {"op_id"}}}, nat::VarKw::Collect};
    static nat::Signature<2> acall_sig{"acall", {{{"token"}, {"op_id"}}}, nat::VarKw::Collect};
    if (fname[0] == 'f') return fetch_sig;
    if (fname[0] == 'c') return call_sig;
    return fname[1] == 'f' ? afetch_sig : acall_sig;
}

bool names_a_parameter(PyObject* kwnames) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(kwnames); i < n; ++i) {
        PyObject* k = PyTuple_GET_ITEM(kwnames, i);
        if (k == s_token || k == s_op_id) return true;
        if (PyUnicode_CHECK_INTERNED(k)) continue;  // interned and not the same object: another name
        if (PyUnicode_Compare(k, s_token) == 0 || PyUnicode_Compare(k, s_op_id) == 0) return true;
    }
    return false;
}

bool parse_request(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Request* out) {
    if (nargs == 2 && (!kwnames || !names_a_parameter(kwnames))) {
        // the common shape: token and op_id by position, the rest forwarded as is
        out->token = args[0];
        out->op_id = args[1];
        if (kwnames && PyTuple_GET_SIZE(kwnames)) {
            out->kwnames = kwnames;
            out->values = args + 2;
        }
    } else {
        PyObject* a[2];
        Ref extra;
        if (!request_sig(fname).parse(args, nargs, kwnames, a, &extra)) return false;
        out->token = a[0];
        out->op_id = a[1];
        Py_ssize_t n = PyDict_GET_SIZE(extra.get());
        if (n) {
            out->own_names = Ref::steal(PyTuple_New(n));
            out->own_values = Ref::steal(PyTuple_New(n));
            if (!out->own_names || !out->own_values) return false;
            Py_ssize_t pos = 0, i = 0;
            PyObject *k, *v;
            while (PyDict_Next(extra.get(), &pos, &k, &v)) {
                PyTuple_SET_ITEM(out->own_names.get(), i, Py_NewRef(k));
                PyTuple_SET_ITEM(out->own_values.get(), i, Py_NewRef(v));
                ++i;
            }
            out->kwnames = out->own_names.get();
            out->values = &PyTuple_GET_ITEM(out->own_values.get(), 0);
        }
    }
    return nat::check_exact(out->op_id, &PyUnicode_Type, "op_id");
}

Py_ssize_t keyword_count(const Request& rq) { return rq.kwnames ? PyTuple_GET_SIZE(rq.kwnames) : 0; }

PyObject* blocking_request(const char* fname, PyObject* method, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    Request rq;
    if (!parse_request(fname, args, nargs, kwnames, &rq)) return nullptr;
    Ref session = lookup(rq.token);
    if (!session) return nullptr;
    Ref engine = field(session, &Session::engine, "engine");
    if (!engine) return nullptr;
    Ref portal = field(session, &Session::portal, "portal");
    if (!portal) return nullptr;
    Py_ssize_t nkw = keyword_count(rq);
    Ref state = Ref::steal(PyTuple_New(4 + nkw));
    if (!state) return nullptr;
    PyObject* head[] = {engine.get(), method, rq.op_id, rq.kwnames ? rq.kwnames : Py_None};
    for (Py_ssize_t i = 0; i < 4; ++i) PyTuple_SET_ITEM(state.get(), i, Py_NewRef(head[i]));
    for (Py_ssize_t i = 0; i < nkw; ++i) PyTuple_SET_ITEM(state.get(), 4 + i, Py_NewRef(rq.values[i]));
    Ref run = Ref::steal(PyCFunction_NewEx(&run_def, state.get(), nullptr));
    if (!run) return nullptr;
    return nat::call_method(portal.get(), s_call, run.get()).release();
}

PyObject* fetch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return blocking_request("fetch", s_fetch, args, nargs, kwnames);
}
PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return blocking_request("call", s_call, args, nargs, kwnames);
}

// Starts engine.<method>(op_id, **keywords) when an afetch or acall first
// runs, its items being (token, op_id, kwnames or NULL, values...): the
// lookup belongs to the await, not to the call.
template <PyObject** Method>
Ref start_request(PyObject* const* items, Py_ssize_t) {
    Ref session = lookup(items[0]);
    if (!session) return session;
    Ref engine = field(session, &Session::engine, "engine");
    if (!engine) return engine;
    return call_engine(engine.get(), *Method, items[1], items[2], items + 3);
}

PyObject* async_request(const char* fname, nat::Starter start, PyObject* qualname, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
    Request rq;
    if (!parse_request(fname, args, nargs, kwnames, &rq)) return nullptr;
    return nat::make_forward(start, qualname, {rq.token, rq.op_id, rq.kwnames}, rq.values, keyword_count(rq));
}

PyObject* afetch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return async_request("afetch", &start_request<&s_fetch>, s_afetch, args, nargs, kwnames);
}
PyObject* acall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return async_request("acall", &start_request<&s_call>, s_acall, args, nargs, kwnames);
}

// Shutdown -----------------------------------------------------------------

PyObject* close(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"close", {{{"token"}}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    Ref session = pop_entry(a[0]);
    if (!session) return nullptr;
    if (session.get() == Py_None) Py_RETURN_NONE;
    Ref portal = field(session, &Session::portal, "portal");
    if (!portal) return nullptr;
    Ref closed = Ref::steal(PyObject_GetAttr(portal.get(), s_closed));
    if (!closed) return nullptr;
    int is_closed = PyObject_IsTrue(closed.get());
    if (is_closed < 0) return nullptr;
    bool failed = false;
    if (!is_closed) {
        Ref engine = field(session, &Session::engine, "engine");
        Ref aclose = engine ? Ref::steal(PyObject_GetAttr(engine.get(), s_aclose)) : Ref{};
        Ref r = aclose ? nat::call_method(portal.get(), s_call, aclose.get()) : Ref{};
        failed = !r;
    }
    // the portal closes whatever the engine did; its error follows after
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    if (failed) PyErr_Fetch(&t, &v, &tb);
    Ref r = nat::call_method(portal.get(), s_close);
    if (!r) {
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        return nullptr;
    }
    if (failed) {
        PyErr_Restore(t, v, tb);
        return nullptr;
    }
    Py_RETURN_NONE;
}

nat::Coro aclose_body(Ref token) {
    NAT_TRY(session, pop_entry(token.get()));
    if (session.get() == Py_None) co_return nat::none();
    Ref awaitable;
    {
        Ref engine = field(session, &Session::engine, "engine");
        if (!engine) co_return Ref{};
        awaitable = nat::call_method(engine.get(), s_aclose);
    }
    session.reset();  // not held in the frame across the await
    NAT_AWAIT(done, std::move(awaitable));
    co_return nat::none();
}

PyObject* aclose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"aclose", {{{"token"}}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    return nat::make_coroutine(aclose_body(Ref::borrow(a[0])), s_aclose_fn);
}

// Queries ------------------------------------------------------------------

// One signature per query, so messages name the right function.
#define NAT_QUERY_SIG(NAME) static nat::Signature<1> sig{NAME, {{{"token"}}}}

Ref one_token(nat::Signature<1>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return {};
    return lookup(a[0]);
}

// session.<member>.<attr>, read (not called), checked against the declared result type.
PyObject* attribute_query(nat::Signature<1>& sig, PyObject* Session::*member, const char* member_name, PyObject* attr, PyTypeObject* type,
                          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Ref s = one_token(sig, args, nargs, kwnames);
    Ref owner = s ? field(s, member, member_name) : Ref{};
    if (!owner) return nullptr;
    return nat::expect_result(Ref::steal(PyObject_GetAttr(owner.get(), attr)), type).release();
}

PyObject* rate_limit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    NAT_QUERY_SIG("rate_limit");
    return attribute_query(sig, &Session::engine, "engine", s_rate_limit, &PyDict_Type, args, nargs, kwnames);
}

PyObject* bucket_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    NAT_QUERY_SIG("bucket_state");
    return attribute_query(sig, &Session::engine, "engine", s_bucket_state, &PyDict_Type, args, nargs, kwnames);
}

PyObject* base_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    NAT_QUERY_SIG("base_url");
    return attribute_query(sig, &Session::config, "config", s_base_url, &PyUnicode_Type, args, nargs, kwnames);
}

PyObject* cache_stats(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    NAT_QUERY_SIG("cache_stats");
    Ref s = one_token(sig, args, nargs, kwnames);
    Ref engine = s ? field(s, &Session::engine, "engine") : Ref{};
    Ref cache = engine ? Ref::steal(PyObject_GetAttr(engine.get(), s_cache)) : Ref{};
    if (!cache) return nullptr;
    return nat::expect_result(nat::call_method(cache.get(), s_stats), &PyDict_Type).release();
}

PyObject* cache_clear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    NAT_QUERY_SIG("cache_clear");
    Ref s = one_token(sig, args, nargs, kwnames);
    Ref engine = s ? field(s, &Session::engine, "engine") : Ref{};
    Ref cache = engine ? Ref::steal(PyObject_GetAttr(engine.get(), s_cache)) : Ref{};
    if (!cache || !nat::call_method(cache.get(), s_clear)) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"_get", NAT_FASTKW(py_get), METH_FASTCALL | METH_KEYWORDS,
     "_get($module, /, token)\n--\n\nThe registered session for token; InvalidTokenError otherwise."},
    {"new_session", NAT_FASTKW(new_session), METH_FASTCALL | METH_KEYWORDS,
     "new_session($module, /, **kwargs)\n--\n\nA new blocking session, its engine running on its own portal."},
    {"new_async_session", NAT_FASTKW(new_async_session), METH_FASTCALL | METH_KEYWORDS,
     "new_async_session($module, /, **kwargs)\n--\n\nCoroutine: a new session for the caller's own event loop."},
    {"fetch", NAT_FASTKW(fetch), METH_FASTCALL | METH_KEYWORDS,
     "fetch($module, /, token, op_id, **kwargs)\n--\n\nRun the engine's fetch on the session's portal and wait."},
    {"call", NAT_FASTKW(call), METH_FASTCALL | METH_KEYWORDS,
     "call($module, /, token, op_id, **kwargs)\n--\n\nRun the engine's call on the session's portal and wait."},
    {"afetch", NAT_FASTKW(afetch), METH_FASTCALL | METH_KEYWORDS,
     "afetch($module, /, token, op_id, **kwargs)\n--\n\nCoroutine: the engine's fetch on the caller's loop."},
    {"acall", NAT_FASTKW(acall), METH_FASTCALL | METH_KEYWORDS,
     "acall($module, /, token, op_id, **kwargs)\n--\n\nCoroutine: the engine's call on the caller's loop."},
    {"close", NAT_FASTKW(close), METH_FASTCALL | METH_KEYWORDS,
     "close($module, /, token)\n--\n\nUnregister the session, close its engine on the portal, stop the portal."},
    {"aclose", NAT_FASTKW(aclose), METH_FASTCALL | METH_KEYWORDS,
     "aclose($module, /, token)\n--\n\nCoroutine: unregister the session and close its engine."},
    {"rate_limit", NAT_FASTKW(rate_limit), METH_FASTCALL | METH_KEYWORDS,
     "rate_limit($module, /, token)\n--\n\nThe engine's last rate-limit headers (dict or None)."},
    {"base_url", NAT_FASTKW(base_url), METH_FASTCALL | METH_KEYWORDS,
     "base_url($module, /, token)\n--\n\nThe session configuration's base URL (str or None)."},
    {"bucket_state", NAT_FASTKW(bucket_state), METH_FASTCALL | METH_KEYWORDS,
     "bucket_state($module, /, token)\n--\n\nThe engine's pacing snapshot (dict or None)."},
    {"cache_clear", NAT_FASTKW(cache_clear), METH_FASTCALL | METH_KEYWORDS,
     "cache_clear($module, /, token)\n--\n\nEmpty the engine's cache."},
    {"cache_stats", NAT_FASTKW(cache_stats), METH_FASTCALL | METH_KEYWORDS,
     "cache_stats($module, /, token)\n--\n\nThe engine's cache statistics (dict or None)."},
    {nullptr, nullptr, 0, nullptr}};

int exec_dispatch(PyObject* m) {
    if (!nat::intern_all({{&s_SESSIONS, "_SESSIONS"},
                          {&s_get, "_get"},
                          {&s_resolve, "resolve"},
                          {&s_Engine, "Engine"},
                          {&s_Portal, "Portal"},
                          {&s_fetch, "fetch"},
                          {&s_call, "call"},
                          {&s_aclose, "aclose"},
                          {&s_closed, "closed"},
                          {&s_close, "close"},
                          {&s_base_url, "base_url"},
                          {&s_rate_limit, "rate_limit"},
                          {&s_bucket_state, "bucket_state"},
                          {&s_cache, "cache"},
                          {&s_clear, "clear"},
                          {&s_stats, "stats"},
                          {&s_make, "new_session.<locals>._make"},
                          {&s_run, "fetch.<locals>._run"},
                          {&s_afetch, "afetch"},
                          {&s_acall, "acall"},
                          {&s_aclose_fn, "aclose"},
                          {&s_new_async_session, "new_async_session"},
                          {&s_token, "token"},
                          {&s_op_id, "op_id"}}))
        return -1;
    g_dict = PyModule_GetDict(m);
    // imports first: a failing import fails the module
    if (!nat::bind(m, "Config", nat::import_from("dravina._core.config", "Config"))) return -1;
    if (!nat::bind(m, "resolve", nat::import_from("dravina._core.config", "resolve"))) return -1;
    if (!nat::bind(m, "Engine", nat::import_from("dravina._core.engine", "Engine"))) return -1;
    if (!nat::bind(m, "Portal", nat::import_from("dravina._core.runtime.portal", "Portal"))) return -1;
    if (!nat::init_coroutine_type(m) || !nat::init_forward_type(m)) return -1;

    Ref type = Ref::steal(PyType_FromModuleAndSpec(m, &session_spec, nullptr));
    if (!type || !nat::set_slots(type.get(), {"portal", "engine", "config"})) return -1;
    SessionType = reinterpret_cast<PyTypeObject*>(type.get());
    Py_INCREF(SessionType);  // kept for the process, like the module
    if (!nat::bind(m, "_Session", std::move(type))) return -1;
    if (!nat::bind(m, "_SESSIONS", Ref::steal(PyDict_New()))) return -1;
    if (!InvalidTokenError) {
        Ref e = nat::new_exception("dravina._core.dispatch.InvalidTokenError", PyExc_RuntimeError);
        if (!e) return -1;
        InvalidTokenError = e.release();
    }
    if (PyModule_AddObjectRef(m, "InvalidTokenError", InvalidTokenError) < 0) return -1;
    g_get_builtin = Py_XNewRef(PyDict_GetItemWithError(g_dict, s_get));
    if (!g_get_builtin) return -1;
    return g_watch.watch(g_dict) ? 0 : -1;
}

}  // namespace

NAT_MODULE("dravina._core", dispatch, "Session registry and the entry points of the core.", methods, exec_dispatch, nullptr)
