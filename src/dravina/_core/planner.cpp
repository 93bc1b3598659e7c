// dravina._core.planner: symbol arguments cleaned into codes, split into the
// groups the server accepts, and gathered group by group through an engine.
#include <cstring>
#include <vector>

#include "native/native.hpp"

namespace {

using nat::Ref;

PyObject* g_dict = nullptr;  // module namespace (borrowed; the module lives for the process)

// Interned names and fixed texts, created once at exec and kept for the process.
PyObject* s_Iterable = nullptr;
PyObject* s_ValidationError = nullptr;
PyObject* s_KEY_EXAMPLES = nullptr;
PyObject* s_FALLBACK_CHUNK = nullptr;
PyObject* s_chunk = nullptr;
PyObject* s_asyncio = nullptr;
PyObject* s_Semaphore = nullptr;
PyObject* s_gather = nullptr;
PyObject* s_symbols = nullptr;  // also the default of `name` and `key`
PyObject* s_upper = nullptr;
PyObject* s_get = nullptr;
PyObject* s_limits = nullptr;
PyObject* s_max_symbols = nullptr;
PyObject* s_ensure_handshake = nullptr;
PyObject* s_call = nullptr;
PyObject* s_config = nullptr;
PyObject* s_max_concurrency = nullptr;
PyObject* s_aenter = nullptr;
PyObject* s_aexit = nullptr;
PyObject* s_acquire = nullptr;
PyObject* s_release = nullptr;
// asyncio.Semaphore and its context methods as loaded (see standard_semaphore)
PyObject* g_sem_type = nullptr;
PyObject* g_sem_aenter = nullptr;
PyObject* g_sem_aexit = nullptr;
PyObject* s_comma = nullptr;
PyObject* s_comma_space = nullptr;
PyObject* s_empty = nullptr;
PyObject* s_qual_gather = nullptr;
PyObject* s_qual_one = nullptr;
PyObject* i_one = nullptr;  // the int 1

// Message pieces (UTF-8 text, see the builders below).
PyObject* m_tick = nullptr;
PyObject* m_type_mid = nullptr;
PyObject* m_dot = nullptr;
PyObject* m_empty_mid = nullptr;
PyObject* m_eq = nullptr;
PyObject* m_or = nullptr;
PyObject* m_empty_end = nullptr;
PyObject* m_limit_mid = nullptr;
PyObject* m_limit_count = nullptr;
PyObject* m_colon = nullptr;
PyObject* m_limit_end = nullptr;

// Messages ------------------------------------------------------------------
// The three user-facing refusals of normalize_symbols are built here and
// nowhere else.

Ref concat(std::initializer_list<PyObject*> pieces) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    if (!t) return {};
    Py_ssize_t i = 0;
    for (PyObject* p : pieces) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(p));
    return Ref::steal(PyUnicode_Join(s_empty, t.get()));
}

// Raises the module's current ValidationError with `msg` as its only argument.
PyObject* raise_validation(Ref msg) {
    if (!msg) return nullptr;
    Ref cls = nat::global(g_dict, s_ValidationError);
    if (!cls) return nullptr;
    nat::raise_instance(nat::call(cls.get(), msg.get()));
    return nullptr;
}

PyObject* wrong_type_error(PyObject* name, PyObject* value) {
    Ref tname = Ref::steal(PyType_GetName(Py_TYPE(value)));
    if (!tname) return nullptr;
    return raise_validation(concat({m_tick, name, m_type_mid, tname.get(), m_dot}));
}

PyObject* empty_error(PyObject* name) {
    Ref table = nat::global(g_dict, s_KEY_EXAMPLES);
    if (!table) return nullptr;
    Ref pair = Ref::steal(PyObject_GetItem(table.get(), name));
    if (!pair) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
        pair = Ref::steal(PyObject_GetItem(table.get(), s_symbols));
        if (!pair) return nullptr;
    }
    Ref first = Ref::steal(PySequence_GetItem(pair.get(), 0));
    if (!first) return nullptr;
    Ref second = Ref::steal(PySequence_GetItem(pair.get(), 1));
    if (!second) return nullptr;
    Ref first_s = Ref::steal(PyObject_Str(first.get()));
    if (!first_s) return nullptr;
    Ref second_s = Ref::steal(PyObject_Str(second.get()));
    if (!second_s) return nullptr;
    return raise_validation(
        concat({m_tick, name, m_empty_mid, name, m_eq, first_s.get(), m_or, name, m_eq, second_s.get(), m_empty_end}));
}

PyObject* limit_error(PyObject* name, PyObject* limit, PyObject* codes) {
    Ref limit_s = Ref::steal(PyObject_Str(limit));
    if (!limit_s) return nullptr;
    Ref count_s = Ref::steal(PyUnicode_FromFormat("%zd", PyList_GET_SIZE(codes)));
    if (!count_s) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(s_comma_space, codes));
    if (!joined) return nullptr;
    return raise_validation(concat({m_tick, name, m_limit_mid, limit_s.get(), m_limit_count, count_s.get(), m_colon,
                                    joined.get(), m_limit_end}));
}

// Numbers -------------------------------------------------------------------

// A parameter declared as an integer: an exact int as it is, any other number
// as int() converts it, anything else refused naming the parameter.
Ref to_int(PyObject* o, const char* argname) {
    if (PyLong_CheckExact(o)) return Ref::borrow(o);
    if (PyNumber_Check(o)) return Ref::steal(PyNumber_Long(o));
    nat::check_exact(o, &PyLong_Type, argname);  // not an int: sets the shared message
    return {};
}

// normalize_symbols -----------------------------------------------------------

// Codes in first-occurrence order. Short inputs are de-duplicated by a scan;
// past that, an open-addressing table of indices takes over. Both compare the
// text itself, so the result is what an insertion-ordered dict would keep.
class Codes {
public:
    Codes() = default;
    Codes(const Codes&) = delete;
    Codes& operator=(const Codes&) = delete;
    ~Codes() {
        for (PyObject* o : items_) Py_DECREF(o);
    }

    bool expect(Py_ssize_t n) {
        try {
            if (n > 0) items_.reserve(static_cast<size_t>(n < kReserveCap ? n : kReserveCap));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }
    // Takes over `code` (an exact, ready str) unless it is already present.
    bool add(Ref code) {
        try {
            return add_new(std::move(code));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();  // the Codes is dropped after a failure
            return false;
        }
    }
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(items_.size()); }
    // A new list holding the codes (the references move into it).
    Ref take() {
        Ref out = Ref::steal(PyList_New(size()));
        if (!out) return out;
        for (size_t i = 0; i < items_.size(); ++i) PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), items_[i]);
        items_.clear();
        return out;
    }

private:
    bool add_new(Ref code) {
        PyObject* c = code.get();
        if (table_.empty()) {
            for (PyObject* o : items_)
                if (equal(o, c)) return true;
            if (items_.size() < kScanLimit) return push(std::move(code), 0);
            rebuild(64);
        }
        uint64_t h = hash(c);
        size_t mask = table_.size() - 1;
        size_t slot = static_cast<size_t>(h) & mask;
        while (uint32_t at = table_[slot]) {
            size_t j = at - 1;
            if (hashes_[j] == h && equal(items_[j], c)) return true;
            slot = (slot + 1) & mask;
        }
        if (!push(std::move(code), h)) return false;
        table_[slot] = static_cast<uint32_t>(items_.size());
        if (items_.size() * 2 > table_.size()) rebuild(table_.size() * 2);
        return true;
    }

    static constexpr size_t kScanLimit = 16;
    static constexpr Py_ssize_t kReserveCap = 1 << 16;

    static bool equal(PyObject* a, PyObject* b) {
        if (a == b) return true;
        Py_ssize_t n = PyUnicode_GET_LENGTH(a);
        if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
        return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
    }
    // FNV-1a over the canonical representation: equal text, equal bytes.
    static uint64_t hash(PyObject* s) {
        const auto* p = static_cast<const unsigned char*>(PyUnicode_DATA(s));
        size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s)) * PyUnicode_KIND(s);
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
        return h ^ (h >> 29);
    }
    bool push(Ref code, uint64_t h) {
        if (items_.capacity() == 0) items_.reserve(kScanLimit);
        if (!table_.empty()) hashes_.push_back(h);
        items_.push_back(code.get());
        code.release();
        return true;
    }
    void rebuild(size_t slots) {
        if (hashes_.size() != items_.size()) {
            hashes_.resize(items_.size());
            for (size_t i = 0; i < items_.size(); ++i) hashes_[i] = hash(items_[i]);
        }
        table_.assign(slots, 0);
        size_t mask = slots - 1;
        for (size_t i = 0; i < items_.size(); ++i) {
            size_t slot = static_cast<size_t>(hashes_[i]) & mask;
            while (table_[slot]) slot = (slot + 1) & mask;
            table_[slot] = static_cast<uint32_t>(i + 1);
        }
    }

    std::vector<PyObject*> items_;  // owned
    std::vector<uint64_t> hashes_;
    std::vector<uint32_t> table_;  // index + 1 into items_, 0 for free
};

// Cleans s[start:end) as str.strip() then str.upper() would and adds the code
// when something is left. ASCII text is handled here; other text goes through
// str.upper itself so full Unicode casing applies.
bool add_piece(Codes& codes, PyObject* s, Py_ssize_t start, Py_ssize_t end) {
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    if (start == end) return true;
    bool whole = start == 0 && end == PyUnicode_GET_LENGTH(s) && PyUnicode_CheckExact(s);
    if (PyUnicode_IS_ASCII(s)) {
        const char* p = static_cast<const char*>(data) + start;
        Py_ssize_t n = end - start;
        bool lower = false;
        for (Py_ssize_t i = 0; i < n && !lower; ++i) lower = p[i] >= 'a' && p[i] <= 'z';
        if (whole && !lower) return codes.add(Ref::borrow(s));
        Ref code = Ref::steal(PyUnicode_New(n, 127));
        if (!code) return false;
        char* q = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(code.get()));
        for (Py_ssize_t i = 0; i < n; ++i) q[i] = (p[i] >= 'a' && p[i] <= 'z') ? static_cast<char>(p[i] - 32) : p[i];
        return codes.add(std::move(code));
    }
    Ref sub = whole ? Ref::borrow(s) : Ref::steal(PyUnicode_Substring(s, start, end));
    if (!sub) return false;
    Ref code = nat::call_method(sub.get(), s_upper);
    if (!code) return false;
    return codes.add(std::move(code));
}

// Every comma separates, empty pieces included (str.split(",")).
bool split_string(Codes& codes, PyObject* s) {
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyUnicode_READ(kind, data, i) != ',') continue;
        if (!add_piece(codes, s, start, i)) return false;
        start = i + 1;
    }
    return add_piece(codes, s, start, n);
}

bool add_item(Codes& codes, Ref item) {
    Ref text = PyUnicode_CheckExact(item.get()) ? std::move(item) : Ref::steal(PyObject_Str(item.get()));
    return text && add_piece(codes, text.get(), 0, PyUnicode_GET_LENGTH(text.get()));
}

bool split_iterable(Codes& codes, PyObject* value) {
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        // what the list iterator does: the length is read again at each step,
        // since str() of an item may run code that changes the list
        if (!codes.expect(Py_SIZE(value))) return false;
        PyObject** items = PySequence_Fast_ITEMS(value);
        for (Py_ssize_t i = 0; i < Py_SIZE(value); ++i) {
            if (PyList_CheckExact(value)) items = PySequence_Fast_ITEMS(value);
            if (!add_item(codes, Ref::borrow(items[i]))) return false;
        }
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) return false;
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) return !PyErr_Occurred();
        if (!add_item(codes, std::move(item))) return false;
    }
}

nat::Signature<3> sig_normalize{"normalize_symbols", {{{"value"}, nat::kwonly("name"), nat::kwonly("limit")}}};

PyObject* normalize_symbols(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!sig_normalize.parse(args, nargs, kwnames, a)) return nullptr;
    PyObject* value = a[0];
    PyObject* name = a[1] ? a[1] : s_symbols;
    if (!nat::check_exact(name, &PyUnicode_Type, "name")) return nullptr;
    Ref limit;
    if (a[2] && a[2] != Py_None) {
        limit = to_int(a[2], "limit");
        if (!limit) return nullptr;
    }

    Codes codes;
    if (PyUnicode_Check(value)) {
        if (!split_string(codes, value)) return nullptr;
    } else if (PyBytes_Check(value) || PyByteArray_Check(value)) {
        // Iterable, but its items are byte values, never codes.
        return wrong_type_error(name, value);
    } else {
        Ref iterable = nat::global(g_dict, s_Iterable);
        if (!iterable) return nullptr;
        int ok = PyObject_IsInstance(value, iterable.get());
        if (ok < 0) return nullptr;
        if (!ok) return wrong_type_error(name, value);
        if (!split_iterable(codes, value)) return nullptr;
    }

    Py_ssize_t count = codes.size();
    if (count == 0) return empty_error(name);
    if (limit) {
        int overflow = 0;
        long long lim = PyLong_AsLongLongAndOverflow(limit.get(), &overflow);
        if (lim == -1 && PyErr_Occurred()) return nullptr;
        bool over = overflow < 0 || (overflow == 0 && count > lim);
        if (over) {
            Ref found = codes.take();
            return found ? limit_error(name, limit.get(), found.get()) : nullptr;
        }
    }
    return codes.take().release();
}

// chunk -------------------------------------------------------------------------

nat::Signature<2> sig_chunk{"chunk", {{{"symbols"}, {"size"}}}};

Ref chunk_list(PyObject* symbols, PyObject* size_arg) {
    Py_ssize_t step = 0;
    if (size_arg != Py_None) {
        Ref size = to_int(size_arg, "size");
        if (!size) return {};
        step = PyNumber_AsSsize_t(size.get(), nullptr);  // clipped: a huge size is one group
        if (step == -1 && PyErr_Occurred()) return {};
    }
    if (step <= 0) {
        Ref fallback = nat::global(g_dict, s_FALLBACK_CHUNK);
        if (!fallback) return {};
        step = PyNumber_AsSsize_t(fallback.get(), nullptr);
        if (step == -1 && PyErr_Occurred()) return {};
        if (step == 0) {
            PyErr_SetString(PyExc_ValueError, "range() arg 3 must not be zero");
            return {};
        }
    }
    Py_ssize_t n = PyList_GET_SIZE(symbols);
    Py_ssize_t groups = step < 0 ? 0 : n / step + (n % step != 0);
    Ref out = Ref::steal(PyList_New(groups));
    if (!out) return {};
    for (Py_ssize_t g = 0; g < groups; ++g) {
        Py_ssize_t lo = g * step;
        Py_ssize_t hi = n - lo > step ? lo + step : n;
        PyObject* part = PyList_GetSlice(symbols, lo, hi);
        if (!part) return {};
        PyList_SET_ITEM(out.get(), g, part);
    }
    return out;
}

PyObject* chunk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!sig_chunk.parse(args, nargs, kwnames, a)) return nullptr;
    if (!nat::check_exact(a[0], &PyList_Type, "symbols")) return nullptr;
    return chunk_list(a[0], a[1]).release();
}

// gather_pages ------------------------------------------------------------------

// Starts engine.call(op_id, <key>=",".join(group), **params) and returns its
// awaitable. A params entry named `key` is refused before the engine is called.
Ref start_call(PyObject* engine, PyObject* op_id, PyObject* key, PyObject* group, PyObject* params) {
    Ref joined = Ref::steal(PyUnicode_Join(s_comma, group));
    if (!joined) return {};
    Py_ssize_t np = PyDict_GET_SIZE(params);
    Ref kwnames = Ref::steal(PyTuple_New(np + 1));
    if (!kwnames) return {};
    PyTuple_SET_ITEM(kwnames.get(), 0, Py_NewRef(key));
    // self, op_id, the joined codes, then the params' values, each owned here
    // for the whole call
    constexpr Py_ssize_t kStack = 16;
    Ref stack[kStack];
    std::vector<Ref> heap;
    Ref* owned = stack;
    if (np + 3 > kStack) {
        heap.resize(static_cast<size_t>(np + 3));
        owned = heap.data();
    }
    owned[0] = Ref::borrow(engine);
    owned[1] = Ref::borrow(op_id);
    owned[2] = std::move(joined);
    Py_ssize_t pos = 0, i = 1;
    PyObject *k, *v;
    while (PyDict_Next(params, &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return {};
        }
        if (PyUnicode_Compare(k, key) == 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "function", key);
            return {};
        }
        PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(k));
        owned[i + 2] = Ref::borrow(v);
        ++i;
    }
    PyObject* argv_stack[kStack];
    std::vector<PyObject*> argv_heap;
    PyObject** argv = argv_stack;
    if (np + 3 > kStack) {
        argv_heap.resize(static_cast<size_t>(np + 3));
        argv = argv_heap.data();
    }
    for (Py_ssize_t j = 0; j < np + 3; ++j) argv[j] = owned[j].get();
    return Ref::steal(PyObject_VectorcallMethod(s_call, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

// dict(result): an exact dict is copied directly, anything else through dict().
Ref copy_result(PyObject* result) {
    if (PyDict_CheckExact(result)) return Ref::steal(PyDict_Copy(result));
    return nat::call(reinterpret_cast<PyObject*>(&PyDict_Type), result);
}

// Hands the pending error to mgr.__aexit__ and ends the way `async with` would:
// the error again, the exit's own error (chained), or None when suppressed.
struct PendingError {
    Ref type, value, tb;
    void fetch() {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "group failed without an error set");
        PyObject *t, *v, *b;
        PyErr_Fetch(&t, &v, &b);
        PyErr_NormalizeException(&t, &v, &b);
        if (b && v) PyException_SetTraceback(v, b);
        type = Ref::steal(t);
        value = Ref::steal(v);
        tb = Ref::steal(b);
    }
    void restore() { PyErr_Restore(type.release(), value.release(), tb.release()); }
    // The exit call failed: its error gets ours as context, as `raise` inside
    // an except block would.
    void chain_under_current() {
        PyObject *t, *v, *b;
        PyErr_Fetch(&t, &v, &b);
        PyErr_NormalizeException(&t, &v, &b);
        if (v && value && v != value.get()) PyException_SetContext(v, value.release());
        PyErr_Restore(t, v, b);
    }
};

// One group: async with sem: return dict(await engine.call(...)).
// `direct` marks an asyncio.Semaphore whose context methods are the standard
// ones (await acquire() / release()); they are called straight, which skips
// two coroutine objects per group.
//
// `aexit` comes in empty: it is a parameter only so that the bound __aexit__
// held across the awaits lives where the GC can see it (the promise records
// parameters; plain locals of a frame are invisible to it).
nat::Coro one_body(Ref sem, Ref engine, Ref op_id, Ref group, Ref params, Ref key, Ref aexit, bool direct) {
    Ref enter;
    if (direct) {
        enter = nat::call_method(sem.get(), s_acquire);
    } else {
        aexit = Ref::steal(PyObject_GetAttr(sem.get(), s_aexit));
        if (!aexit) co_return Ref{};
        enter = nat::call_method(sem.get(), s_aenter);
    }
    NAT_AWAIT(entered, std::move(enter));

    // an empty awaitable resumes at once with its error, so one path serves both
    Ref result = co_await nat::await_(start_call(engine.get(), op_id.get(), key.get(), group.get(), params.get()));
    Ref copy;
    if (result) copy = copy_result(result.get());
    result.reset();
    entered.reset();

    if (direct) {
        PendingError err;
        bool failed = !copy;
        if (failed) err.fetch();
        Ref released = nat::call_method(sem.get(), s_release);
        if (!released) {
            if (failed) err.chain_under_current();
            co_return Ref{};
        }
        if (failed) {
            err.restore();
            co_return Ref{};
        }
        co_return copy;
    }

    if (!copy) {
        PendingError err;
        err.fetch();
        PyObject* tb = err.tb ? err.tb.get() : Py_None;
        Ref exit_aw = nat::call(aexit.get(), err.type.get(), err.value.get(), tb);
        Ref suppress = co_await nat::await_(std::move(exit_aw));
        if (!suppress) {
            err.chain_under_current();
            co_return Ref{};
        }
        int truthy = PyObject_IsTrue(suppress.get());
        if (truthy < 0) co_return Ref{};
        if (truthy) co_return nat::none();
        err.restore();
        co_return Ref{};
    }
    NAT_TRY(exit_aw, nat::call(aexit.get(), Py_None, Py_None, Py_None));
    NAT_AWAIT(exited, std::move(exit_aw));
    co_return copy;
}

// True when `sem` is an asyncio.Semaphore whose __aenter__/__aexit__ are still
// the ones it had when this module loaded.
int standard_semaphore(PyObject* sem) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(sem));
    if (type != g_sem_type) return 0;
    Ref enter = Ref::steal(PyObject_GetAttr(type, s_aenter));
    if (!enter) return -1;
    Ref exit = Ref::steal(PyObject_GetAttr(type, s_aexit));
    if (!exit) return -1;
    return enter.get() == g_sem_aenter && exit.get() == g_sem_aexit;
}

// Closes coroutines that were made but will never be awaited, quietly.
void close_unstarted(PyObject* tuple, Py_ssize_t made) {
    nat::SavedError keep;
    for (Py_ssize_t i = 0; i < made; ++i) {
        Ref r = Ref::steal(PyObject_CallMethod(PyTuple_GET_ITEM(tuple, i), "close", nullptr));
        if (!r) PyErr_Clear();
    }
}

// The groups for one run: chunk(symbols, <the handshake's group size>).
Ref plan_groups(PyObject* handshake, PyObject* symbols) {
    Ref limits = nat::call_method(handshake, s_get, s_limits);
    if (!limits) return {};
    int has_limits = PyObject_IsTrue(limits.get());
    if (has_limits < 0) return {};
    Ref size = has_limits ? nat::call_method(limits.get(), s_get, s_max_symbols) : nat::none();
    if (!size) return {};
    Ref chunk_fn = nat::global(g_dict, s_chunk);
    if (!chunk_fn) return {};
    Ref groups = nat::call(chunk_fn.get(), symbols, size.get());
    if (!groups) return {};
    return Ref::steal(PySequence_Fast(groups.get(), "chunk() must return a sequence"));
}

// asyncio.gather over one _one coroutine per group, sharing a semaphore of
// max(1, engine.config.max_concurrency) slots. Everything made here but the
// returned future dies on return: nothing the run holds stays hidden from the
// GC in the awaiting coroutine's frame.
Ref start_gathering(PyObject* engine, PyObject* op_id, PyObject* groups, PyObject* params, PyObject* key) {
    Ref config = Ref::steal(PyObject_GetAttr(engine, s_config));
    if (!config) return {};
    Ref wanted = Ref::steal(PyObject_GetAttr(config.get(), s_max_concurrency));
    if (!wanted) return {};
    int more = PyObject_RichCompareBool(wanted.get(), i_one, Py_GT);
    if (more < 0) return {};
    Ref slots = more ? std::move(wanted) : Ref::borrow(i_one);
    Ref asyncio = nat::global(g_dict, s_asyncio);
    if (!asyncio) return {};
    Ref sem_cls = Ref::steal(PyObject_GetAttr(asyncio.get(), s_Semaphore));
    if (!sem_cls) return {};
    Ref sem = nat::call(sem_cls.get(), slots.get());
    if (!sem) return {};
    int direct = standard_semaphore(sem.get());
    if (direct < 0) return {};
    Ref gather = Ref::steal(PyObject_GetAttr(asyncio.get(), s_gather));
    if (!gather) return {};

    Py_ssize_t n = PySequence_Fast_GET_SIZE(groups);
    Ref coros = Ref::steal(PyTuple_New(n));
    if (!coros) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* c = nat::make_coroutine(
            one_body(sem.new_ref(), Ref::borrow(engine), Ref::borrow(op_id), Ref::borrow(PySequence_Fast_GET_ITEM(groups, i)),
                     Ref::borrow(params), Ref::borrow(key), Ref{}, direct != 0),
            s_qual_one);
        if (!c) {
            close_unstarted(coros.get(), i);
            return {};
        }
        PyTuple_SET_ITEM(coros.get(), i, c);
    }
    return Ref::steal(PyObject_Call(gather.get(), coros.get(), nullptr));
}

nat::Coro gather_body(Ref engine, Ref op_id, Ref symbols, Ref params, Ref key) {
    NAT_TRY(hs_aw, nat::call_method(engine.get(), s_ensure_handshake));
    NAT_AWAIT(handshake, std::move(hs_aw));
    NAT_TRY(groups, plan_groups(handshake.get(), symbols.get()));
    handshake.reset();

    if (PySequence_Fast_GET_SIZE(groups.get()) == 1) {
        // an owning snapshot: the engine's code may empty a list it also holds
        Ref group = Ref::borrow(PySequence_Fast_GET_ITEM(groups.get(), 0));
        NAT_TRY(call_aw, start_call(engine.get(), op_id.get(), key.get(), group.get(), params.get()));
        groups.reset();
        NAT_AWAIT(result, std::move(call_aw));
        NAT_TRY(out, Ref::steal(PyList_New(1)));
        PyList_SET_ITEM(out.get(), 0, result.release());
        co_return out;
    }

    NAT_TRY(gathering, start_gathering(engine.get(), op_id.get(), groups.get(), params.get(), key.get()));
    groups.reset();
    NAT_AWAIT(results, std::move(gathering));
    co_return Ref::steal(PySequence_List(results.get()));
}

nat::Signature<5> sig_gather{
    "gather_pages",
    {{{"engine"}, {"op_id"}, nat::kwonly("symbols", true), nat::kwonly("params", true), nat::kwonly("key")}}};

PyObject* gather_pages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[5];
    if (!sig_gather.parse(args, nargs, kwnames, a)) return nullptr;
    PyObject* key = a[4] ? a[4] : s_symbols;
    if (!nat::check_exact(a[1], &PyUnicode_Type, "op_id") || !nat::check_exact(a[2], &PyList_Type, "symbols") ||
        !nat::check_exact(a[3], &PyDict_Type, "params") || !nat::check_exact(key, &PyUnicode_Type, "key"))
        return nullptr;
    return nat::make_coroutine(
        gather_body(Ref::borrow(a[0]), Ref::borrow(a[1]), Ref::borrow(a[2]), Ref::borrow(a[3]), Ref::borrow(key)),
        s_qual_gather);
}

// Module ------------------------------------------------------------------------

PyMethodDef methods[] = {
    {"normalize_symbols", NAT_FASTKW(normalize_symbols), METH_FASTCALL | METH_KEYWORDS,
     "normalize_symbols($module, value, *, name='symbols', limit=None)\n--\n\n"
     "The de-duplicated, upper-cased codes of `value` (a comma-separated str or any\n"
     "iterable), in first-occurrence order. Raises ValidationError for a value of the\n"
     "wrong type, for no codes, and for more than `limit` codes."},
    {"chunk", NAT_FASTKW(chunk), METH_FASTCALL | METH_KEYWORDS,
     "chunk($module, symbols, size)\n--\n\n"
     "`symbols` split into consecutive groups of `size` (of _FALLBACK_CHUNK when `size`\n"
     "is None or not positive)."},
    {"gather_pages", NAT_FASTKW(gather_pages), METH_FASTCALL | METH_KEYWORDS,
     "gather_pages($module, engine, op_id, *, symbols, params, key='symbols')\n--\n\n"
     "Coroutine: one engine call per group of `symbols` (the server's group size), the\n"
     "group's codes joined by ',' under `key` plus `params`, at most\n"
     "engine.config.max_concurrency at once. The results, in group order."},
    {nullptr, nullptr, 0, nullptr}};

bool make_text(PyObject** slot, const char* utf8) {
    if (*slot) return true;
    *slot = PyUnicode_FromString(utf8);
    return *slot != nullptr;
}

bool bind_examples(PyObject* m) {
    static const char* const rows[][3] = {{"symbols", "'HPG,VCB'", "['HPG', 'VCB']"},
                                          {"symbol", "'HPG'", "'VN30F1M'"},
                                          {"icb", "'8600,3570'", "['8600', '3570']"}};
    Ref table = Ref::steal(PyDict_New());
    if (!table) return false;
    for (const auto& row : rows) {
        Ref pair = Ref::steal(Py_BuildValue("(ss)", row[1], row[2]));
        if (!pair || PyDict_SetItemString(table.get(), row[0], pair.get()) < 0) return false;
    }
    return nat::bind(m, "_KEY_EXAMPLES", std::move(table));
}

int exec_planner(PyObject* m) {
    // imports first: a failing import fails the module
    if (!nat::bind(m, "asyncio", Ref::steal(PyImport_ImportModule("asyncio"))) ||
        !nat::bind(m, "Iterable", nat::import_from("collections.abc", "Iterable")) ||
        !nat::bind(m, "Sequence", nat::import_from("collections.abc", "Sequence")) ||
        !nat::bind(m, "Any", nat::import_from("typing", "Any")) ||
        !nat::bind(m, "ValidationError", nat::import_from("dravina.exceptions", "ValidationError")))
        return -1;

    if (!nat::intern_all({{&s_Iterable, "Iterable"},
                          {&s_ValidationError, "ValidationError"},
                          {&s_KEY_EXAMPLES, "_KEY_EXAMPLES"},
                          {&s_FALLBACK_CHUNK, "_FALLBACK_CHUNK"},
                          {&s_chunk, "chunk"},
                          {&s_asyncio, "asyncio"},
                          {&s_Semaphore, "Semaphore"},
                          {&s_gather, "gather"},
                          {&s_symbols, "symbols"},
                          {&s_upper, "upper"},
                          {&s_get, "get"},
                          {&s_limits, "limits"},
                          {&s_max_symbols, "max_symbols_per_request"},
                          {&s_ensure_handshake, "ensure_handshake"},
                          {&s_call, "call"},
                          {&s_config, "config"},
                          {&s_max_concurrency, "max_concurrency"},
                          {&s_aenter, "__aenter__"},
                          {&s_aexit, "__aexit__"},
                          {&s_acquire, "acquire"},
                          {&s_release, "release"},
                          {&s_comma, ","},
                          {&s_comma_space, ", "},
                          {&s_empty, ""},
                          {&s_qual_gather, "gather_pages"},
                          {&s_qual_one, "gather_pages.<locals>._one"}}))
        return -1;
    if (!i_one && !(i_one = PyLong_FromLong(1))) return -1;
    if (!g_sem_type) {
        Ref sem = nat::import_from("asyncio", "Semaphore");
        if (!sem) return -1;
        g_sem_aenter = PyObject_GetAttr(sem.get(), s_aenter);
        if (!g_sem_aenter) return -1;
        g_sem_aexit = PyObject_GetAttr(sem.get(), s_aexit);
        if (!g_sem_aexit) return -1;
        g_sem_type = sem.release();
    }
    if (!make_text(&m_tick, "`") || !make_text(&m_type_mid, "` phải là chuỗi hoặc danh sách chuỗi, nhận được ") ||
        !make_text(&m_dot, ".") || !make_text(&m_empty_mid, "` rỗng. Ví dụ: `") || !make_text(&m_eq, "=") ||
        !make_text(&m_or, "` hoặc `") || !make_text(&m_empty_end, "`.") ||
        !make_text(&m_limit_mid, "` nhận nhiều nhất ") ||
        !make_text(&m_limit_count, " mã cho mỗi lời gọi, nhận được ") || !make_text(&m_colon, ": ") ||
        !make_text(&m_limit_end,
                   ". Đây **không** phải hạn mức của gói dịch vụ mà là hình dạng của endpoint: bảng tick nặng 13 GB "
                   "và một phiên của một mã đã là hàng chục nghìn dòng. Hãy gọi nhiều lần, mỗi lần một mã."))
        return -1;

    // constants and tables
    if (!nat::bind(m, "_FALLBACK_CHUNK", Ref::steal(PyLong_FromLong(20))) || !bind_examples(m)) return -1;

    if (!nat::init_coroutine_type(m)) return -1;
    g_dict = PyModule_GetDict(m);
    return 0;
}

}  // namespace

NAT_MODULE("dravina._core", planner, "Request planning: symbol normalisation, chunking and concurrent page gathering.", methods,
           exec_planner, nullptr)
