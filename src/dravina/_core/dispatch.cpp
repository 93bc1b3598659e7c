// dravina._core.dispatch: the session registry and the entry points that
// route the package's requests to a session's engine.
#include "native/native.hpp"
#include <structmember.h>

namespace {

using nat::Ref;

// clang-format off
#define DISPATCH_STATE(X)                                                                                      \
    X(NAME, _SESSIONS) X(NAME, _get) X(NAME, resolve) X(NAME, Engine) X(NAME, Portal) X(NAME, fetch)           \
    X(NAME, call) X(NAME, aclose) X(NAME, closed) X(NAME, close) X(NAME, base_url) X(NAME, rate_limit)         \
    X(NAME, bucket_state) X(NAME, cache) X(TEXT, clear_method, "clear") X(NAME, stats) X(NAME, afetch) X(NAME, acall)          \
    X(NAME, new_async_session) X(NAME, token) X(NAME, op_id) X(NAME, cached)                                  \
    X(TEXT, q_make, "new_session.<locals>._make") X(TEXT, q_run, "fetch.<locals>._run")                        \
    X(OWN, own_get, "_get") X(KEEP, InvalidTokenError) X(TYPE, session_type)
// clang-format on
NAT_STATE(State, DISPATCH_STATE)
State st;

// Raised by get_impl both for a token with no entry and for an entry that is a different object,
// so the two cases read the same to the caller.
const char* const kNoPublicApi = "`dravina._core` không có API công khai. Dùng `dravina.client()`.";

// _Session ---------------------------------------------------------------

struct Session {
    // PyType_GenericNew hands out zeroed memory, so the fields are null until session_init fills
    // them. An object made through __new__ alone keeps them null, which field() has to allow for.
    PyObject_HEAD
    PyObject* portal;
    PyObject* engine;
    PyObject* config;
    // Filled by id_key at first use and not set by session_init. It is left out of SessionFields,
    // since an int cannot be part of a reference cycle, and is named to dealloc on its own.
    PyObject* key;  // id(self) as an int, made once: every lookup needs it
};

// Every entry point's signature; the docstrings are made from them.
nat::Signature<3> session_sig{"_Session", {{{"portal"}, {"engine"}, {"config"}}}};
nat::Signature<1> sig_get{"_get", {{{"token"}}}};
// With Collect, keywords the signature does not declare are gathered in a dict. Here that is all
// of them, and resolve decides which are valid.
nat::Signature<0> sig_new_session{"new_session", {}, nat::VarKw::Collect};
nat::Signature<0> sig_new_async_session{"new_async_session", {}, nat::VarKw::Collect};
// The four request signatures share one shape, so parse_request serves them all; keywords other
// than token and op_id belong to the operation.
nat::Signature<2> sig_fetch{"fetch", {{{"token"}, {"op_id"}}}, nat::VarKw::Collect};
nat::Signature<2> sig_call{"call", {{{"token"}, {"op_id"}}}, nat::VarKw::Collect};
nat::Signature<2> sig_afetch{"afetch", {{{"token"}, {"op_id"}}}, nat::VarKw::Collect};
nat::Signature<2> sig_acall{"acall", {{{"token"}, {"op_id"}}}, nat::VarKw::Collect};
nat::Signature<1> sig_close{"close", {{{"token"}}}};
nat::Signature<1> sig_aclose{"aclose", {{{"token"}}}};
nat::Signature<1> sig_rate_limit{"rate_limit", {{{"token"}}}};
nat::Signature<1> sig_base_url{"base_url", {{{"token"}}}};
nat::Signature<1> sig_bucket_state{"bucket_state", {{{"token"}}}};
nat::Signature<1> sig_cache_clear{"cache_clear", {{{"token"}}}};
nat::Signature<1> sig_cache_stats{"cache_stats", {{{"token"}}}};

// Can run more than once on the same object, as Python code may call __init__ again. The cached
// key stays valid then, because the object's address does not change.
int session_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    std::array<Ref, 3> keep;
    if (!session_sig.parse_init(args, kwargs, a, keep)) return -1;
    auto* self = reinterpret_cast<Session*>(op);
    // Py_XSETREF stores the new reference before it drops the old one, so code run by the old
    // value's destructor already sees the new field.
    Py_XSETREF(self->portal, Py_NewRef(a[0]));
    Py_XSETREF(self->engine, Py_NewRef(a[1]));
    Py_XSETREF(self->config, Py_NewRef(a[2]));
    return 0;
}

using SessionFields = nat::Fields<Session, &Session::portal, &Session::engine, &Session::config>;

// Flags of 0 leave the members writable and deletable. T_OBJECT_EX turns a null slot into
// AttributeError on a read from Python, and field() does the same for reads from C++.
PyMemberDef session_members[] = {{"portal", T_OBJECT_EX, offsetof(Session, portal), 0, nullptr},
                                 {"engine", T_OBJECT_EX, offsetof(Session, engine), 0, nullptr},
                                 {"config", T_OBJECT_EX, offsetof(Session, config), 0, nullptr},
                                 {nullptr, 0, 0, 0, nullptr}};

PyType_Slot session_slots[] = {
    {Py_tp_doc, const_cast<char*>(session_sig.type_doc("A client session; the token of the public client."))},
    {Py_tp_init, NAT_SLOT(session_init)},
    {Py_tp_new, NAT_SLOT(PyType_GenericNew)},
    {Py_tp_members, session_members},
    {Py_tp_traverse, NAT_SLOT(SessionFields::traverse)},
    {Py_tp_clear, NAT_SLOT(SessionFields::clear)},
    {Py_tp_dealloc, NAT_SLOT(SessionFields::dealloc<&Session::key>)},
    {0, nullptr},
};

// BASETYPE allows Python subclasses. The fast paths in field and id_key test for the exact type,
// so a subclass instance takes the general route there.
PyType_Spec session_spec = {"dravina._core.dispatch._Session", sizeof(Session), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, session_slots};

// A session's field, read as attribute access would: an emptied slot (the
// members stay writable, as a plain slotted class's are) raises
// AttributeError naming it. Another object goes through getattr.
Ref field(nat::Borrowed session, PyObject* Session::*member, const char* name) {
    // The exact type test matters because a subclass may override the attribute, and because a
    // replaced _get may have returned an object that has no Session layout at all.
    if (Py_IS_TYPE(session.get(), st.session_type)) {
        PyObject* v = reinterpret_cast<Session*>(session.get())->*member;
        if (v) return Ref::borrow(v);
        return nat::raise(PyExc_AttributeError, "'_Session' object has no attribute '%s'", name);
    }
    // Returns an empty Ref with the attribute's own error set on failure, so callers test both
    // routes in the same way.
    return Ref::steal(PyObject_GetAttrString(session.get(), name));
}

// Registry ---------------------------------------------------------------

Ref registry() { return nat::global(st.dict, st._SESSIONS); }

// id(token) as the registry's key.
Ref id_key(nat::Borrowed token) {
    // Only an exact session has the key slot; reading it from another kind of object would read
    // foreign memory.
    if (Py_IS_TYPE(token, st.session_type)) {
        auto* s = reinterpret_cast<Session*>(token.get());
        // If the int cannot be made, the slot stays null and an empty Ref goes back with the error
        // set; a later call tries again.
        if (!s->key) s->key = PyLong_FromVoidPtr(token);
        return Ref::borrow(s->key);
    }
    // The same number as Python's id(token). For an object that is not a session it normally
    // matches no entry, and get_impl then raises InvalidTokenError.
    return Ref::steal(PyLong_FromVoidPtr(token));
}

// Finds the entry under id(token), then requires that entry to be the token itself. The result is
// a reference to the session, or an empty Ref with an error set.
Ref get_impl(nat::Borrowed token, Ref sessions) {
    // An empty Ref means the registry read has already failed with its error set, so callers can
    // pass registry() straight in without a test of their own.
    if (!sessions) return sessions;
    Ref key = id_key(token);
    if (!key) return key;
    Ref entry;
    // For a plain dict the lookup skips the method call. A null result can mean either a missing
    // key or an error, so only PyErr_Occurred tells them apart.
    if (PyDict_CheckExact(sessions.get())) {
        entry = Ref::borrow(PyDict_GetItemWithError(sessions.get(), key.get()));
        if (!entry && PyErr_Occurred()) return entry;
    } else {
        // _SESSIONS may have been rebound to another mapping, or to a dict subclass with its own
        // get, so its method is called and its overrides count.
        entry = Ref::steal(PyObject_CallMethod(sessions.get(), "get", "O", key.get()));
        if (!entry) return entry;
        // Without this, a None token would pass the identity test below, because the None that
        // get() returns for a missing key would be the token.
        if (entry.get() == Py_None) entry.reset();  // absent, whatever the token
    }
    // A matching number is not enough: the registry is an ordinary module attribute that can be
    // edited, so the entry must also be the same object as the token.
    if (!entry || entry.get() != token) return nat::raise_msg(st.InvalidTokenError, kNoPublicApi);
    return entry;
}

// The module's `_get` and `_SESSIONS` as they are now. Both are read live;
// from 3.12 a dict watcher says when the namespace last changed, so between
// changes the two reads are kept (borrowed from the unchanged namespace).
nat::DictWatch g_watch;
// The generation at which the two pointers below were read. They own nothing and are good only
// while the namespace still has this generation.
std::uint64_t g_seen = 0;
PyObject* g_seen_get = nullptr;
PyObject* g_seen_sessions = nullptr;

// Fills both outputs and returns true, or returns false with an error set. Only a read that finds
// both names in the namespace is remembered.
bool live_names(Ref* get, Ref* sessions) {
    std::uint64_t now = g_watch.generation();
    // An unchanged generation means the namespace still holds both objects, so the borrowed
    // pointers are alive. New references are taken because the caller may run code that rebinds
    // the names.
    if (now == g_seen) {
        *get = Ref::borrow(g_seen_get);
        *sessions = Ref::borrow(g_seen_sessions);
        return true;
    }
    // str keys in our own namespace: no code runs. A change made meanwhile
    // moved the generation past `now`, so the next call reads again.
    PyObject* g = PyDict_GetItemWithError(st.dict, st._get);
    // Skipped when the first read gave nothing, so an error set by that read is not carried into a
    // second lookup.
    PyObject* s = g ? PyDict_GetItemWithError(st.dict, st._SESSIONS) : nullptr;
    if (g && s) {
        *get = Ref::borrow(g);
        *sessions = Ref::borrow(s);
        // The generation and the two pointers change together. Storing the generation without both
        // pointers would make the shortcut above hand out stale or null values.
        g_seen = now;
        g_seen_get = g;
        g_seen_sessions = s;
        return true;
    }
    // Separates a failed read from names that are just absent; only the absent case may go on to
    // the slower lookup.
    if (PyErr_Occurred()) return false;
    // not both in the namespace: builtins, else NameError, as Python reads them (never kept)
    *get = nat::global(st.dict, st._get);
    if (!*get) return false;
    *sessions = registry();
    return static_cast<bool>(*sessions);
}

// Looks the session up through the module's live `_get`.
Ref lookup(nat::Borrowed token) {
    // Chooses between the direct path and a Python call. While _get is still this module's own
    // function, get_impl gives the same answer without the call; once _get is rebound, the
    // replacement decides what the session is.
    Ref get, sessions;
    if (!live_names(&get, &sessions)) return {};
    if (get.get() == st.own_get) return get_impl(token, std::move(sessions));
    // A replacement _get does its own registry read, so this reference is dropped before foreign
    // code runs.
    sessions.reset();
    return nat::call(get.get(), token);
}

// Goes to get_impl and not through lookup. With a replacement _get that wraps this function,
// lookup would call the replacement again and the two would recurse without end.
PyObject* py_get(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_get.parse(args, nargs, kwnames, a)) return nullptr;
    return get_impl(a[0], registry()).release();
}

// Gives three outcomes: the removed entry, None when the token was not registered, or an empty Ref
// with an error set. The None default is what lets close and aclose return quietly for a token
// already closed.
Ref pop_entry(nat::Borrowed token) {
    Ref sessions = registry();
    if (!sessions) return sessions;
    Ref key = id_key(token);
    if (!key) return key;
    return Ref::steal(PyObject_CallMethod(sessions.get(), "pop", "OO", key.get(), Py_None));
}

// The registry's strong reference keeps the session alive until pop_entry removes it, so its
// address, and with it the key, cannot be reused by another object meanwhile. PyObject_SetItem
// also works when _SESSIONS is some other mapping.
bool register_session(nat::Borrowed session) {
    Ref sessions = registry();
    if (!sessions) return false;
    Ref key = id_key(session);
    if (!key) return false;
    return PyObject_SetItem(sessions.get(), key.get(), session) == 0;
}

Ref new_session_object(nat::Borrowed portal, nat::Borrowed engine, nat::Borrowed config) {
    return nat::call(st.session_type, portal, engine, config);
}

// Requests forward the caller's keywords by vectorcall: the engine method
// receives them as its own (fresh) **kwargs, a copy of what was passed.
struct Request {
    // Borrowed, like op_id: good only while the caller's argument array is, which is the length of
    // the entry point's call.
    nat::Borrowed token;  // from the caller's arguments
    nat::Borrowed op_id;
    nat::Borrowed kwnames;              // tuple of str, or nullptr
    PyObject* const* values = nullptr;  // as many as kwnames
    // When these are set, kwnames and values point into them, so the Request must outlive each use
    // of those two.
    Ref own_names, own_values;          // when the keywords came through the parser
};

// The arguments of a vectorcall (first, op_id, the keywords' values...),
// `first` being the engine for a method call or a free slot otherwise.
class RequestArgs {
public:
    // Lays the arguments out as one array with `first` in slot 0, op_id in slot 1 and the keyword
    // values from slot 2, in the order of names. The pointers are borrowed, so the sources must
    // outlive the call.
    RequestArgs(PyObject* first, nat::Borrowed op_id, nat::Borrowed kwnames, PyObject* const* values)
        : names(kwnames == Py_None ? nullptr : kwnames.get()) {
        Py_ssize_t nkw = names ? PyTuple_GET_SIZE(names) : 0;
        // Up to 16 keywords fit the inline array of 18 slots and need no allocation. With 17, the
        // vector takes over with 19 slots.
        if (nkw > kSmall) {
            big_.resize(static_cast<size_t>(nkw) + 2);
            vec = big_.data();
        }
        vec[0] = first;
        vec[1] = op_id;
        for (Py_ssize_t i = 0; i < nkw; ++i) vec[2 + i] = values[i];
    }
    // vec points into the object's own small_ or big_, so a copied vec would still point at the
    // source's storage.
    RequestArgs(const RequestArgs&) = delete;
    RequestArgs& operator=(const RequestArgs&) = delete;

    // Null when there are no keywords, the form vectorcall expects. None is accepted as well
    // because a state tuple stores None in place of a null kwnames.
    PyObject* names;

private:
    static constexpr Py_ssize_t kSmall = 16;
    PyObject* small_[kSmall + 2] = {};
    std::vector<PyObject*> big_;

public:
    PyObject** vec = small_;
};

// fn(op_id, **keywords).
Ref call_with(nat::Borrowed fn, nat::Borrowed op_id, nat::Borrowed kwnames, PyObject* const* values) {
    // Slot 0 is a spare. The offset flag lets the callee overwrite the slot just before its
    // arguments for a while, which a bound method uses to put self there without copying the
    // array.
    RequestArgs a(nullptr, op_id, kwnames, values);
    return Ref::steal(PyObject_Vectorcall(fn, a.vec + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, a.names));
}

// engine.<method>(op_id, **keywords).
Ref call_engine(nat::Borrowed engine, nat::Borrowed method, nat::Borrowed op_id, nat::Borrowed kwnames,
                PyObject* const* values) {
    RequestArgs a(engine, op_id, kwnames, values);
    // The count of 2 covers the engine as self plus op_id; keyword values are not counted. The
    // flag allows slot 0 to be changed during the call, which is fine because the array belongs to
    // this call.
    return Ref::steal(PyObject_VectorcallMethod(method, a.vec, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, a.names));
}

// Starts (engine, method, op_id, kwnames | None, values...) on the portal's
// loop: the blocking road's coroutine is the engine's own, awaited once.
Ref start_engine_call(PyObject* const* items, Py_ssize_t n) {
    (void)n;
    // The layout is the state tuple built in blocking_request: four head items, then the values.
    // With no keywords items + 4 is one past the end, and it is not read.
    return call_engine(items[0], items[1], items[2], items[3], items + 4);
}

// The no-argument coroutine function handed to a portal: its self is the
// tuple (engine, method name, op_id, kwnames | None, values...).
PyObject* run_closure(PyObject* self, PyObject*) {
    // The tuple has at least its four head items, so the address of item 0 is valid even for a
    // request without keywords.
    return nat::make_forward(&start_engine_call, st.q_run, {}, &PyTuple_GET_ITEM(self, 0), PyTuple_GET_SIZE(self));
}
// A function object made from this definition keeps a pointer to it, so the definition has to have
// static lifetime.
PyMethodDef run_def = {"_run", NAT_METH(run_closure), METH_NOARGS, nullptr};

// Builds the engine inside a coroutine, so that the constructor runs on the portal's loop. The
// parameters are taken by value: the coroutine frame then owns them after make_closure has
// returned.
nat::Coro make_body(Ref engine_cls, Ref config) {
    NAT_TRY(engine, nat::call(engine_cls.get(), config.get()));
    co_return engine;
}

// Its self is the pair (Engine class, config) packed by new_session.
PyObject* make_closure(PyObject* self, PyObject*) {
    return nat::make_coroutine(
        make_body(Ref::borrow(PyTuple_GET_ITEM(self, 0)), Ref::borrow(PyTuple_GET_ITEM(self, 1))), st.q_make);
}
PyMethodDef make_def = {"_make", NAT_METH(make_closure), METH_NOARGS, nullptr};

// Sessions -----------------------------------------------------------------

Ref resolve_config(nat::Borrowed kwargs) {
    // Read from the namespace at each call, so rebinding the module's resolve takes effect at
    // once.
    Ref resolve = nat::global(st.dict, st.resolve);
    if (!resolve) return resolve;
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return empty;
    return Ref::steal(PyObject_Call(resolve.get(), empty.get(), kwargs));
}

// The configuration is resolved before a portal exists, so bad keywords fail with nothing to shut
// down. The engine is then built through portal.call, and the session is registered last.
PyObject* new_session(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Ref kwargs;
    if (!sig_new_session.parse(args, nargs, kwnames, nullptr, &kwargs)) return nullptr;
    Ref config = resolve_config(kwargs.get());
    if (!config) return nullptr;
    Ref portal_cls = nat::global(st.dict, st.Portal);
    if (!portal_cls) return nullptr;
    Ref portal = nat::call(portal_cls.get());
    if (!portal) return nullptr;
    Ref engine_cls = nat::global(st.dict, st.Engine);
    // Every step from here to the engine's call leaves this empty on failure instead of returning,
    // so that all of them reach the one cleanup below.
    Ref engine;
    if (engine_cls) {
        Ref state = Ref::steal(PyTuple_Pack(2, engine_cls.get(), config.get()));
        Ref make = state ? Ref::steal(PyCFunction_NewEx(&make_def, state.get(), nullptr)) : Ref{};
        if (make) engine = nat::call_method(portal.get(), st.call, make.get());
    }
    if (!engine) {
        // the portal would otherwise keep its thread and loop until exit
        nat::SavedError failure;  // raised again once the portal is closed
        Ref r = nat::call_method(portal.get(), st.close);
        // If closing fails too, the close error is the one raised, with the engine's failure
        // chained under it so that the first cause is still visible.
        if (!r) failure.chain_under_current();
        return nullptr;
    }
    Ref session = new_session_object(portal.get(), engine.get(), config.get());
    // Registration comes before the session is handed out, because get_impl accepts a token only
    // when the registry holds it.
    if (!session || !register_session(session.get())) return nullptr;
    return session.release();
}

// Nothing here runs until the coroutine is awaited, so configuration and engine errors come from
// the await, and the engine is built while the caller's loop is running.
nat::Coro new_async_body(Ref kwargs) {
    NAT_TRY(config, resolve_config(kwargs.get()));
    NAT_TRY(engine_cls, nat::global(st.dict, st.Engine));
    NAT_TRY(engine, nat::call(engine_cls.get(), config.get()));
    // None fills the portal slot because no portal is involved: field() then reads a value and not
    // an emptied slot.
    NAT_TRY(session, new_session_object(Py_None, engine.get(), config.get()));
    // An empty Ref tells the coroutine machinery that a Python error is set; it is not a None
    // result.
    if (!register_session(session.get())) co_return Ref{};
    co_return session;
}

PyObject* new_async_session(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Ref kwargs;
    if (!sig_new_async_session.parse(args, nargs, kwnames, nullptr, &kwargs)) return nullptr;
    return nat::make_coroutine(new_async_body(std::move(kwargs)), st.new_async_session);
}

// Requests -----------------------------------------------------------------

bool names_a_parameter(nat::Borrowed kwnames) {
    // Detects token or op_id passed by keyword. In fetch(t, "x", token=u) both positions are
    // already filled, so the call must go to the full parser and not have `token` forwarded to the
    // engine.
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(kwnames); i < n; ++i) {
        PyObject* k = PyTuple_GET_ITEM(kwnames.get(), i);
        if (k == st.token || k == st.op_id) return true;
        if (PyUnicode_CHECK_INTERNED(k)) continue;  // interned and not the same object: another name
        // A name built at run time may not be interned, so equal text can be a different object
        // and has to be compared by content.
        if (PyUnicode_Compare(k, st.token) == 0 || PyUnicode_Compare(k, st.op_id) == 0) return true;
    }
    return false;
}

// Fills the Request by one of two routes and checks op_id for both. False means a Python error is
// set. On the short route nothing is copied: the Request points into the caller's arguments.
bool parse_request(nat::Signature<2>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Request* out) {
    if (nargs == 2 && (!kwnames || !names_a_parameter(kwnames))) {
        // the common shape: token and op_id by position, the rest forwarded as is
        out->token = args[0];
        out->op_id = args[1];
        // An empty tuple of names is treated like none, which leaves kwnames null and makes
        // keyword_count give 0.
        if (kwnames && PyTuple_GET_SIZE(kwnames)) {
            out->kwnames = kwnames;
            // Vectorcall puts keyword values right after the positional ones. For fetch(t, "x",
            // a=1, b=2) args is t, "x", 1, 2 and kwnames is ("a", "b"), so the values start at
            // index 2.
            out->values = args + 2;
        }
    } else {
        PyObject* a[2];
        Ref extra;
        if (!sig.parse(args, nargs, kwnames, a, &extra)) return false;
        out->token = a[0];
        out->op_id = a[1];
        Py_ssize_t n = PyDict_GET_SIZE(extra.get());
        if (n) {
            // The parser returns a dict, while vectorcall needs a tuple of names and an array of
            // values. One pass over the dict fills both tuples, so position i in each belongs to
            // the same keyword.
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
            // The tuple's item storage doubles as the C array of values, and own_values keeps it
            // alive. This is only reached with n above zero, so item 0 exists.
            out->values = &PyTuple_GET_ITEM(out->own_values.get(), 0);
        }
    }
    // Done before the session lookup, so a wrong op_id is reported even when the token is unknown,
    // and for afetch and acall it is raised by the call and not by the await.
    return nat::check_exact(out->op_id, &PyUnicode_Type, "op_id");
}

Py_ssize_t keyword_count(const Request& rq) { return rq.kwnames ? PyTuple_GET_SIZE(rq.kwnames) : 0; }

// Shared by fetch and call: parse, look the session up, try the memo for fetch only, then pack the
// request into a function that the portal runs on its loop.
PyObject* blocking_request(nat::Signature<2>& sig, nat::Borrowed method, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    Request rq;
    if (!parse_request(sig, args, nargs, kwnames, &rq)) return nullptr;
    Ref session = lookup(rq.token);
    if (!session) return nullptr;
    Ref engine = field(session, &Session::engine, "engine");
    if (!engine) return nullptr;
    Ref portal = field(session, &Session::portal, "portal");
    if (!portal) return nullptr;
    if (method == st.fetch) {
        // A memo hit is answered on the caller's thread, without the hop to
        // the loop; a closed portal still says so through its call below.
        Ref closed = Ref::steal(PyObject_GetAttr(portal.get(), st.closed));
        if (!closed) return nullptr;
        // Only the exact False object opens the shortcut; another value, even a falsy one, sends
        // the request through the portal.
        if (closed.get() == Py_False) {
            // An engine without a memo of its own (a stand-in) sends every call to the loop.
            Ref cached = Ref::steal(PyObject_GetAttr(engine.get(), st.cached));
            if (!cached) {
                // Only a missing attribute means there is no memo. Other errors raised while
                // reading it are passed on.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
                PyErr_Clear();
            } else {
                Ref hit = call_with(cached.get(), rq.op_id, rq.kwnames, rq.values);
                if (!hit) return nullptr;
                // None stands for no hit, so the request goes on to the loop.
                if (hit.get() != Py_None) return hit.release();
            }
        }
    }
    Py_ssize_t nkw = keyword_count(rq);
    // The tuple owns a reference to each item, so the request no longer depends on the caller's
    // argument array once it is handed to the loop. Two keywords make six items.
    Ref state = Ref::steal(PyTuple_New(4 + nkw));
    if (!state) return nullptr;
    // A missing kwnames is stored as None because a tuple item should not be null; RequestArgs
    // turns it back into null.
    PyObject* head[] = {engine.get(), method, rq.op_id, rq.kwnames ? rq.kwnames.get() : Py_None};
    for (Py_ssize_t i = 0; i < 4; ++i) PyTuple_SET_ITEM(state.get(), i, Py_NewRef(head[i]));
    for (Py_ssize_t i = 0; i < nkw; ++i) PyTuple_SET_ITEM(state.get(), 4 + i, Py_NewRef(rq.values[i]));
    Ref run = Ref::steal(PyCFunction_NewEx(&run_def, state.get(), nullptr));
    if (!run) return nullptr;
    return nat::call_method(portal.get(), st.call, run.get()).release();
}

PyObject* fetch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return blocking_request(sig_fetch, st.fetch, args, nargs, kwnames);
}
PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return blocking_request(sig_call, st.call, args, nargs, kwnames);
}

// Starts engine.<method>(op_id, **keywords) when an afetch or acall first
// runs, its items being (token, op_id, kwnames or NULL, values...): the
// lookup belongs to the await, not to the call.
template <PyObject* State::*Method>
Ref start_request(PyObject* const* items, Py_ssize_t) {
    // A token closed between the afetch call and its await therefore raises at the await.
    Ref session = lookup(items[0]);
    if (!session) return session;
    Ref engine = field(session, &Session::engine, "engine");
    if (!engine) return engine;
    // Items 0 to 2 are token, op_id and kwnames, so the values start at 3. The method name is a
    // template argument because a starter receives only the items, which gives one function for
    // each method.
    return call_engine(engine.get(), st.*Method, items[1], items[2], items + 3);
}

PyObject* async_request(nat::Signature<2>& sig, nat::Starter start, nat::Borrowed qualname, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
    Request rq;
    if (!parse_request(sig, args, nargs, kwnames, &rq)) return nullptr;
    // The order of the pieces here is the layout start_request indexes, so the two must change
    // together.
    return nat::make_forward(start, qualname, {rq.token, rq.op_id, rq.kwnames}, rq.values, keyword_count(rq));
}

PyObject* afetch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return async_request(sig_afetch, &start_request<&State::fetch>, st.afetch, args, nargs, kwnames);
}
PyObject* acall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return async_request(sig_acall, &start_request<&State::call>, st.acall, args, nargs, kwnames);
}

// Shutdown -----------------------------------------------------------------

PyObject* close(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_close.parse(args, nargs, kwnames, a)) return nullptr;
    // Unregistering comes first: once closing has begun the token no longer resolves, and a second
    // close finds None and returns.
    Ref session = pop_entry(a[0]);
    if (!session) return nullptr;
    if (session.get() == Py_None) Py_RETURN_NONE;
    Ref portal = field(session, &Session::portal, "portal");
    if (!portal) return nullptr;
    Ref closed = Ref::steal(PyObject_GetAttr(portal.get(), st.closed));
    if (!closed) return nullptr;
    int is_closed = PyObject_IsTrue(closed.get());
    if (is_closed < 0) return nullptr;
    bool failed = false;
    // With the portal already closed there is no loop to run the engine's aclose on, so that step
    // is skipped and only portal.close is called.
    if (!is_closed) {
        Ref engine = field(session, &Session::engine, "engine");
        // A failure at any of the three steps empties the Refs after it, so `failed` covers a
        // missing engine, a missing aclose and an error raised while it ran.
        Ref aclose = engine ? Ref::steal(PyObject_GetAttr(engine.get(), st.aclose)) : Ref{};
        Ref r = aclose ? nat::call_method(portal.get(), st.call, aclose.get()) : Ref{};
        failed = !r;
    }
    // the portal closes whatever the engine did; its error follows after
    nat::SavedError engine_error;  // empty unless the engine's close failed
    Ref r = nat::call_method(portal.get(), st.close);
    if (!r) {
        // When both fail, the portal's error is raised with the engine's chained under it.
        engine_error.chain_under_current();
        return nullptr;
    }
    if (failed) return nullptr;  // engine_error is raised again on return
    Py_RETURN_NONE;
}

// The token is held by value in the frame, because the caller's arguments are gone when the body
// runs. The session's portal is not read here; only the engine is closed.
nat::Coro aclose_body(Ref token) {
    NAT_TRY(session, pop_entry(token.get()));
    if (session.get() == Py_None) co_return nat::none();
    // Declared outside the block so that it outlives the engine reference, which is dropped at the
    // closing brace, before the await.
    Ref awaitable;
    {
        Ref engine = field(session, &Session::engine, "engine");
        if (!engine) co_return Ref{};
        awaitable = nat::call_method(engine.get(), st.aclose);
    }
    session.reset();  // not held in the frame across the await
    NAT_AWAIT(done, std::move(awaitable));
    co_return nat::none();
}

PyObject* aclose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_aclose.parse(args, nargs, kwnames, a)) return nullptr;
    // The session stays registered until the coroutine is awaited; creating it changes nothing.
    return nat::make_coroutine(aclose_body(Ref::borrow(a[0])), st.aclose);
}

// Queries ------------------------------------------------------------------

Ref one_token(nat::Signature<1>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // An empty Ref means an error is set, from parsing or from the lookup, so callers can chain on
    // it without telling the two apart.
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return {};
    return lookup(a[0]);
}

// session.<member>.<attr>, read (not called), checked against the declared result type.
PyObject* attribute_query(nat::Signature<1>& sig, PyObject* Session::*member, const char* member_name,
                          nat::Borrowed attr, PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    // Each step runs only if the one before gave a value, so the first error is the one returned.
    // member and member_name must name the same field, since field() uses one or the other
    // depending on the object's type.
    Ref s = one_token(sig, args, nargs, kwnames);
    Ref owner = s ? field(s, member, member_name) : Ref{};
    if (!owner) return nullptr;
    return nat::expect_result(Ref::steal(PyObject_GetAttr(owner.get(), attr)), type).release();
}

PyObject* rate_limit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return attribute_query(sig_rate_limit, &Session::engine, "engine", st.rate_limit, &PyDict_Type, args, nargs,
                           kwnames);
}

PyObject* bucket_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return attribute_query(sig_bucket_state, &Session::engine, "engine", st.bucket_state, &PyDict_Type, args, nargs,
                           kwnames);
}

PyObject* base_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return attribute_query(sig_base_url, &Session::config, "config", st.base_url, &PyUnicode_Type, args, nargs,
                           kwnames);
}

PyObject* cache_stats(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Unlike the attribute queries, this goes one object further, to engine.cache, and calls its
    // method, so it does not fit attribute_query.
    Ref s = one_token(sig_cache_stats, args, nargs, kwnames);
    Ref engine = s ? field(s, &Session::engine, "engine") : Ref{};
    Ref cache = engine ? Ref::steal(PyObject_GetAttr(engine.get(), st.cache)) : Ref{};
    if (!cache) return nullptr;
    return nat::expect_result(nat::call_method(cache.get(), st.stats), &PyDict_Type).release();
}

PyObject* cache_clear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Ref s = one_token(sig_cache_clear, args, nargs, kwnames);
    Ref engine = s ? field(s, &Session::engine, "engine") : Ref{};
    Ref cache = engine ? Ref::steal(PyObject_GetAttr(engine.get(), st.cache)) : Ref{};
    // The method's result is dropped; only a null, meaning an error, matters.
    if (!cache || !nat::call_method(cache.get(), st.clear_method)) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    nat::function(sig_get, NAT_FASTKW(py_get), "The registered session for token; InvalidTokenError otherwise."),
    nat::function(sig_new_session, NAT_FASTKW(new_session),
                  "A new blocking session, its engine running on its own portal."),
    nat::function(sig_new_async_session, NAT_FASTKW(new_async_session),
                  "Coroutine: a new session for the caller's own event loop."),
    nat::function(sig_fetch, NAT_FASTKW(fetch), "Run the engine's fetch on the session's portal and wait."),
    nat::function(sig_call, NAT_FASTKW(call), "Run the engine's call on the session's portal and wait."),
    nat::function(sig_afetch, NAT_FASTKW(afetch), "Coroutine: the engine's fetch on the caller's loop."),
    nat::function(sig_acall, NAT_FASTKW(acall), "Coroutine: the engine's call on the caller's loop."),
    nat::function(sig_close, NAT_FASTKW(close),
                  "Unregister the session, close its engine on the portal, stop the portal."),
    nat::function(sig_aclose, NAT_FASTKW(aclose), "Coroutine: unregister the session and close its engine."),
    nat::function(sig_rate_limit, NAT_FASTKW(rate_limit), "The engine's last rate-limit headers (dict or None)."),
    nat::function(sig_base_url, NAT_FASTKW(base_url), "The session configuration's base URL (str or None)."),
    nat::function(sig_bucket_state, NAT_FASTKW(bucket_state), "The engine's pacing snapshot (dict or None)."),
    nat::function(sig_cache_clear, NAT_FASTKW(cache_clear), "Empty the engine's cache."),
    nat::function(sig_cache_stats, NAT_FASTKW(cache_stats), "The engine's cache statistics (dict or None)."),
    {nullptr, nullptr, 0, nullptr},
};

int exec_dispatch(PyObject* m) {
    // imports first: a failing import fails the module
    if (!nat::bind(m, "Config", nat::import_from("dravina._core.config", "Config"))) return -1;
    // Bound in the module's namespace and not kept in the state, because the entry points look
    // resolve, Engine and Portal up there at each call.
    if (!nat::bind(m, "resolve", nat::import_from("dravina._core.config", "resolve"))) return -1;
    if (!nat::bind(m, "Engine", nat::import_from("dravina._core.engine", "Engine"))) return -1;
    if (!nat::bind(m, "Portal", nat::import_from("dravina._core.runtime.portal", "Portal"))) return -1;
    if (!nat::init_coroutine_type(m) || !nat::init_forward_type(m)) return -1;

    Ref type = nat::make_type(m, session_spec, {"portal", "engine", "config"});
    // The state takes its own reference before the other is moved into the module, so the exact
    // type tests still work if `_Session` is rebound. The && fixes that order.
    if (!st.keep(st.session_type, type.new_ref()) || !nat::bind(m, "_Session", std::move(type))) return -1;
    if (!nat::bind(m, "_SESSIONS", Ref::steal(PyDict_New()))) return -1;
    if (!st.keep(st.InvalidTokenError,
                 nat::new_exception("dravina._core.dispatch.InvalidTokenError", PyExc_RuntimeError)))
        return -1;
    // The module gets a separate reference, while get_impl raises the class held in the state;
    // rebinding the module attribute does not change what is raised.
    if (PyModule_AddObjectRef(m, "InvalidTokenError", st.InvalidTokenError) < 0) return -1;
    // Watching starts after the names above are bound, and a failure to watch fails the import,
    // because live_names depends on the generation to know when its kept pointers are stale.
    return g_watch.watch(st.dict) ? 0 : -1;
}

}  // namespace

NAT_MODULE("dravina._core", dispatch, "Session registry and the entry points of the core.", methods, exec_dispatch, st)
