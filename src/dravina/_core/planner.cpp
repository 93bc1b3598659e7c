// dravina._core.planner: symbol arguments cleaned into codes, split into the
// groups the server accepts, and gathered group by group through an engine.
#include <cstring>
#include <vector>

#include "native/native.hpp"

namespace {

using nat::Borrowed;
using nat::Ref;

// The module's state: interned names, fixed texts (the message pieces are
// user-facing, so Vietnamese) and asyncio.Semaphore with its context methods
// as loaded (see standard_semaphore; strong, so the identity tests there
// never match a recycled address).
// clang-format off
#define PLANNER_STATE(X)                                                                                   \
    X(NAME, Iterable) X(NAME, ValidationError)                                                             \
    X(TEXT, key_examples, "_KEY_EXAMPLES") X(TEXT, fallback_chunk, "_FALLBACK_CHUNK")                      \
    X(NAME, chunk) X(NAME, asyncio) X(NAME, Semaphore) X(NAME, gather) X(NAME, symbols) X(NAME, upper)     \
    X(NAME, get) X(NAME, limits)                                                                           \
    X(TEXT, max_symbols, "max_symbols_per_request")                                                        \
    X(NAME, ensure_handshake) X(NAME, call) X(NAME, config) X(NAME, max_concurrency)                       \
    X(TEXT, aenter, "__aenter__") X(TEXT, aexit, "__aexit__")                                              \
    X(NAME, acquire) X(NAME, release)                                                                      \
    X(TEXT, comma, ",") X(TEXT, comma_space, ", ") X(TEXT, empty, "") X(TEXT, qual_gather, "gather_pages") \
    X(TEXT, qual_one, "gather_pages.<locals>._one")                                                        \
    X(INT, one, 1)                                                                                         \
    X(TEXT, msg_tick, "`") X(TEXT, msg_type_mid, "` phải là chuỗi hoặc danh sách chuỗi, nhận được ")       \
    X(TEXT, msg_dot, ".") X(TEXT, msg_empty_mid, "` rỗng. Ví dụ: `") X(TEXT, msg_eq, "=")                  \
    X(TEXT, msg_or, "` hoặc `") X(TEXT, msg_empty_end, "`.") X(TEXT, msg_limit_mid, "` nhận nhiều nhất ")  \
    X(TEXT, msg_limit_count, " mã cho mỗi lời gọi, nhận được ") X(TEXT, msg_colon, ": ")                   \
    X(TEXT, msg_bad_op, "Mã thao tác không hợp lệ: ")                                                     \
    X(TEXT, msg_limit_end,                                                                                 \
      ". Đây **không** phải hạn mức của gói dịch vụ mà là hình dạng của endpoint: "                        \
      "bảng tick nặng 13 GB và một phiên của một mã đã là hàng chục nghìn dòng. "                          \
      "Hãy gọi nhiều lần, mỗi lần một mã.")                                                                \
    X(TYPE, semaphore_type) X(KEEP, sem_aenter) X(KEEP, sem_aexit)
// clang-format on
NAT_STATE(State, PLANNER_STATE)
State st;

// Messages ------------------------------------------------------------------
// The three user-facing refusals of normalize_symbols are built here and
// nowhere else.

Ref concat(std::initializer_list<PyObject*> pieces) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    if (!t) return {};
    Py_ssize_t i = 0;
    for (PyObject* p : pieces) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(p));
    return Ref::steal(PyUnicode_Join(st.empty, t.get()));
}

// Raises the module's current ValidationError with `msg` as its only argument.
PyObject* raise_validation(Ref msg) {
    if (!msg) return nullptr;
    Ref cls = st.global(st.ValidationError);
    if (!cls) return nullptr;
    nat::raise_instance(nat::call(cls.get(), msg.get()));
    return nullptr;
}

PyObject* wrong_type_error(Borrowed name, Borrowed value) {
    Ref tname = Ref::steal(PyType_GetName(Py_TYPE(value)));
    if (!tname) return nullptr;
    return raise_validation(concat({st.msg_tick, name, st.msg_type_mid, tname.get(), st.msg_dot}));
}

PyObject* empty_error(Borrowed name) {
    Ref table = st.global(st.key_examples);
    if (!table) return nullptr;
    Ref pair = Ref::steal(PyObject_GetItem(table.get(), name));
    if (!pair) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
        pair = Ref::steal(PyObject_GetItem(table.get(), st.symbols));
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
    return raise_validation(concat({st.msg_tick, name, st.msg_empty_mid, name, st.msg_eq, first_s.get(), st.msg_or,
                                    name, st.msg_eq, second_s.get(), st.msg_empty_end}));
}

PyObject* limit_error(Borrowed name, Borrowed limit, Borrowed codes) {
    Ref limit_s = Ref::steal(PyObject_Str(limit));
    if (!limit_s) return nullptr;
    Ref count_s = Ref::steal(PyUnicode_FromFormat("%zd", PyList_GET_SIZE(codes)));
    if (!count_s) return nullptr;
    // Codes are user input: each one with a control character is shown as its repr.
    Ref shown = Ref::steal(PyList_New(0));
    if (!shown) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(codes.get()); ++i) {
        Ref code = Ref::borrow(PyList_GET_ITEM(codes.get(), i));
        Ref text = nat::shown_text(code.get());
        if (!text || PyList_Append(shown.get(), text.get()) < 0) return nullptr;
    }
    Ref joined = Ref::steal(PyUnicode_Join(st.comma_space, shown.get()));
    if (!joined) return nullptr;
    return raise_validation(concat({st.msg_tick, name, st.msg_limit_mid, limit_s.get(), st.msg_limit_count,
                                    count_s.get(), st.msg_colon, joined.get(), st.msg_limit_end}));
}

// Numbers -------------------------------------------------------------------

// A parameter declared as an integer: an exact int as it is, any other number
// as int() converts it, anything else refused naming the parameter.
Ref to_int(Borrowed o, const char* argname) {
    if (PyLong_CheckExact(o)) return o.own();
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
bool add_piece(Codes& codes, Borrowed s, Py_ssize_t start, Py_ssize_t end) {
    int kind = PyUnicode_KIND(s.get());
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
        if (whole && !lower) return codes.add(s.own());
        Ref code = Ref::steal(PyUnicode_New(n, 127));
        if (!code) return false;
        char* q = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(code.get()));
        for (Py_ssize_t i = 0; i < n; ++i) q[i] = (p[i] >= 'a' && p[i] <= 'z') ? static_cast<char>(p[i] - 32) : p[i];
        return codes.add(std::move(code));
    }
    Ref sub = whole ? s.own() : Ref::steal(PyUnicode_Substring(s, start, end));
    if (!sub) return false;
    Ref code = nat::call_method(sub.get(), st.upper);
    if (!code) return false;
    return codes.add(std::move(code));
}

// Every comma separates, empty pieces included (str.split(",")).
bool split_string(Codes& codes, Borrowed s) {
    int kind = PyUnicode_KIND(s.get());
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

bool split_iterable(Codes& codes, Borrowed value) {
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        // what the list iterator does: the length is read again at each step,
        // since str() of an item may run code that changes the list
        if (!codes.expect(Py_SIZE(value))) return false;
        PyObject** items = PySequence_Fast_ITEMS(value.get());
        for (Py_ssize_t i = 0; i < Py_SIZE(value); ++i) {
            if (PyList_CheckExact(value.get())) items = PySequence_Fast_ITEMS(value.get());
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

nat::Signature<3> sig_normalize{"normalize_symbols",
                                {{{"value"}, nat::kwonly("name", "'symbols'"), nat::kwonly("limit")}}};

PyObject* normalize_symbols(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!sig_normalize.parse(args, nargs, kwnames, a)) return nullptr;
    PyObject* value = a[0];
    PyObject* name = a[1] ? a[1] : st.symbols;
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
        Ref iterable = st.global(st.Iterable);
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

Ref chunk_list(Borrowed symbols, Borrowed size_arg) {
    Py_ssize_t step = 0;
    if (size_arg != Py_None) {
        Ref size = to_int(size_arg, "size");
        if (!size) return {};
        step = PyNumber_AsSsize_t(size.get(), nullptr);  // clipped: a huge size is one group
        if (step == -1 && PyErr_Occurred()) return {};
    }
    if (step <= 0) {
        Ref fallback = st.global(st.fallback_chunk);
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
Ref start_call(Borrowed engine, Borrowed op_id, Borrowed key, Borrowed group, Borrowed params) {
    Ref joined = Ref::steal(PyUnicode_Join(st.comma, group));
    if (!joined) return {};
    Py_ssize_t np = PyDict_GET_SIZE(params.get());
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
    owned[0] = engine.own();
    owned[1] = op_id.own();
    owned[2] = std::move(joined);
    Py_ssize_t pos = 0, i = 1;
    PyObject *k, *v;
    while (PyDict_Next(params, &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return {};
        }
        if (PyUnicode_Compare(k, key) == 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "function", key.get());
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
    return Ref::steal(PyObject_VectorcallMethod(st.call, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

// dict(result): an exact dict is copied directly, anything else through dict().
Ref copy_result(Borrowed result) {
    if (PyDict_CheckExact(result)) return Ref::steal(PyDict_Copy(result));
    return nat::call(reinterpret_cast<PyObject*>(&PyDict_Type), result);
}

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
        enter = nat::call_method(sem.get(), st.acquire);
    } else {
        aexit = Ref::steal(PyObject_GetAttr(sem.get(), st.aexit));
        if (!aexit) co_return Ref{};
        enter = nat::call_method(sem.get(), st.aenter);
    }
    NAT_AWAIT(entered, std::move(enter));

    // an empty awaitable resumes at once with its error, so one path serves both
    Ref result = co_await nat::await_(start_call(engine.get(), op_id.get(), key.get(), group.get(), params.get()));
    Ref copy;
    if (result) copy = copy_result(result.get());
    result.reset();
    entered.reset();

    // The call's failure goes to the semaphore's exit and the group ends the
    // way `async with` would: the failure again, the exit's own error (with
    // the failure as its context), or None when the exit suppresses it. The
    // failure is restored before each co_return: the promise reads the
    // indicator before this frame's locals are destroyed.
    if (!copy && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "group failed without an error set");
    if (direct) {
        nat::SavedError failure;  // empty when the call succeeded
        Ref released = nat::call_method(sem.get(), st.release);
        if (!released) {
            failure.chain_under_current();
            co_return Ref{};
        }
        if (failure) {
            failure.restore();
            co_return Ref{};
        }
        co_return copy;
    }

    if (!copy) {
        nat::SavedError failure;
        PyObject* tb = failure.traceback();
        Ref exit_aw = nat::call(aexit.get(), failure.type(), failure.value(), tb ? tb : Py_None);
        Ref suppress = co_await nat::await_(std::move(exit_aw));
        if (!suppress) {
            failure.chain_under_current();
            co_return Ref{};
        }
        int truthy = PyObject_IsTrue(suppress.get());
        if (truthy < 0) {
            failure.chain_under_current();
            co_return Ref{};
        }
        if (truthy) {
            failure.discard();
            co_return nat::none();
        }
        failure.restore();
        co_return Ref{};
    }
    NAT_TRY(exit_aw, nat::call(aexit.get(), Py_None, Py_None, Py_None));
    NAT_AWAIT(exited, std::move(exit_aw));
    co_return copy;
}

// True when `sem` is an asyncio.Semaphore whose __aenter__/__aexit__ are still
// the ones it had when this module loaded.
int standard_semaphore(Borrowed sem) {
    if (Py_TYPE(sem) != st.semaphore_type) return 0;
    nat::Borrowed type = Py_TYPE(sem);
    Ref enter = Ref::steal(PyObject_GetAttr(type, st.aenter));
    if (!enter) return -1;
    Ref exit = Ref::steal(PyObject_GetAttr(type, st.aexit));
    if (!exit) return -1;
    return enter.get() == st.sem_aenter && exit.get() == st.sem_aexit;
}

// Closes coroutines that were made but will never be awaited, quietly.
void close_unstarted(Borrowed tuple, Py_ssize_t made) {
    nat::SavedError pending;
    for (Py_ssize_t i = 0; i < made; ++i) {
        Ref r = Ref::steal(PyObject_CallMethod(PyTuple_GET_ITEM(tuple.get(), i), "close", nullptr));
        if (!r) PyErr_Clear();
    }
}

// The groups for one run: chunk(symbols, <the handshake's group size>), as a tuple.
Ref plan_groups(Borrowed handshake, Borrowed symbols) {
    Ref limits = nat::call_method(handshake, st.get, st.limits);
    if (!limits) return {};
    int has_limits = PyObject_IsTrue(limits.get());
    if (has_limits < 0) return {};
    Ref size = has_limits ? nat::call_method(limits.get(), st.get, st.max_symbols) : nat::none();
    if (!size) return {};
    Ref chunk_fn = st.global(st.chunk);
    if (!chunk_fn) return {};
    Ref groups = nat::call(chunk_fn.get(), symbols, size.get());
    if (!groups) return {};
    Ref fast = Ref::steal(PySequence_Fast(groups.get(), "chunk() must return a sequence"));
    if (!fast || PyTuple_CheckExact(fast.get())) return fast;
    // A tuple of them: a list chunk() also keeps could change under the loop
    // that reads the groups (a finaliser can run at any allocation there).
    return Ref::steal(PyList_AsTuple(fast.get()));
}

// asyncio.gather over one _one coroutine per group, sharing a semaphore of
// max(1, engine.config.max_concurrency) slots. Everything made here but the
// returned future dies on return: nothing the run holds stays hidden from the
// GC in the awaiting coroutine's frame.
Ref start_gathering(Borrowed engine, Borrowed op_id, Borrowed groups, Borrowed params, Borrowed key) {
    Ref config = Ref::steal(PyObject_GetAttr(engine, st.config));
    if (!config) return {};
    Ref wanted = Ref::steal(PyObject_GetAttr(config.get(), st.max_concurrency));
    if (!wanted) return {};
    int more = PyObject_RichCompareBool(wanted.get(), st.one, Py_GT);
    if (more < 0) return {};
    Ref slots = more ? std::move(wanted) : Ref::borrow(st.one);
    Ref asyncio = st.global(st.asyncio);
    if (!asyncio) return {};
    Ref sem_cls = Ref::steal(PyObject_GetAttr(asyncio.get(), st.Semaphore));
    if (!sem_cls) return {};
    Ref sem = nat::call(sem_cls.get(), slots.get());
    if (!sem) return {};
    int direct = standard_semaphore(sem.get());
    if (direct < 0) return {};
    Ref gather = Ref::steal(PyObject_GetAttr(asyncio.get(), st.gather));
    if (!gather) return {};

    Py_ssize_t n = PySequence_Fast_GET_SIZE(groups);
    Ref coros = Ref::steal(PyTuple_New(n));
    if (!coros) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* c = nat::make_coroutine(
            one_body(sem.new_ref(), engine.own(), op_id.own(), Ref::borrow(PySequence_Fast_GET_ITEM(groups.get(), i)),
                     params.own(), key.own(), Ref{}, direct != 0),
            st.qual_one);
        if (!c) {
            close_unstarted(coros.get(), i);
            return {};
        }
        PyTuple_SET_ITEM(coros.get(), i, c);
    }
    return Ref::steal(PyObject_Call(gather.get(), coros.get(), nullptr));
}

nat::Coro gather_body(Ref engine, Ref op_id, Ref symbols, Ref params, Ref key) {
    NAT_TRY(hs_aw, nat::call_method(engine.get(), st.ensure_handshake));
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

nat::Signature<5> sig_gather{"gather_pages",
                             {{{"engine"},
                               {"op_id"},
                               nat::kwonly_required("symbols"),
                               nat::kwonly_required("params"),
                               nat::kwonly("key", "'symbols'")}}};

PyObject* gather_pages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[5];
    if (!sig_gather.parse(args, nargs, kwnames, a)) return nullptr;
    PyObject* key = a[4] ? a[4] : st.symbols;
    if (!nat::check_exact(a[1], &PyUnicode_Type, "op_id") || !nat::check_exact(a[2], &PyList_Type, "symbols") ||
        !nat::check_exact(a[3], &PyDict_Type, "params") || !nat::check_exact(key, &PyUnicode_Type, "key"))
        return nullptr;
    return nat::make_coroutine(
        gather_body(Ref::borrow(a[0]), Ref::borrow(a[1]), Ref::borrow(a[2]), Ref::borrow(a[3]), Ref::borrow(key)),
        st.qual_gather);
}

// op_path -----------------------------------------------------------------------
// The path of an operation below the base URL: op_id without its outer
// slashes. A part that is empty, "." or ".." could lead the request out of the
// base URL's path, so such an op_id is refused.

nat::Signature<1> sig_op_path{"op_path", {{{"op_id"}}}};

// Whether characters [begin, end) of a path make a part it may have: not
// empty, not "." and not "..".
bool is_path_part(int kind, const void* data, Py_ssize_t begin, Py_ssize_t end) {
    if (end - begin > 2) return true;
    for (Py_ssize_t i = begin; i < end; ++i)
        if (PyUnicode_READ(kind, data, i) != '.') return true;
    return false;
}

PyObject* op_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_op_path.parse(args, nargs, kwnames, a)) return nullptr;
    PyObject* op_id = a[0];
    if (!nat::check_exact(op_id, &PyUnicode_Type, "op_id")) return nullptr;
    // an exact str: reading its characters and its repr runs no Python code
    const int kind = PyUnicode_KIND(op_id);
    const void* data = PyUnicode_DATA(op_id);
    Py_ssize_t first = 0, end = PyUnicode_GET_LENGTH(op_id);
    while (first < end && PyUnicode_READ(kind, data, first) == '/') ++first;
    while (end > first && PyUnicode_READ(kind, data, end - 1) == '/') --end;
    for (Py_ssize_t begin = first, i = first;; ++i) {
        if (i < end && PyUnicode_READ(kind, data, i) != '/') continue;
        if (!is_path_part(kind, data, begin, i)) {
            Ref shown = Ref::steal(PyObject_Repr(op_id));
            return shown ? raise_validation(concat({st.msg_bad_op, shown.get(), st.msg_dot})) : nullptr;
        }
        if (i == end) break;
        begin = i + 1;
    }
    return PyUnicode_Substring(op_id, first, end);  // op_id itself when it has no outer slash
}

// Module ------------------------------------------------------------------------

PyMethodDef methods[] = {
    nat::function(sig_normalize, NAT_FASTKW(normalize_symbols),
                  "The de-duplicated, upper-cased codes of `value` (a comma-separated str or any\n"
                  "iterable), in first-occurrence order. Raises ValidationError for a value of the\n"
                  "wrong type, for no codes, and for more than `limit` codes."),
    nat::function(sig_chunk, NAT_FASTKW(chunk),
                  "`symbols` split into consecutive groups of `size` (of _FALLBACK_CHUNK when `size`\n"
                  "is None or not positive)."),
    nat::function(sig_gather, NAT_FASTKW(gather_pages),
                  "Coroutine: one engine call per group of `symbols` (the server's group size), the\n"
                  "group's codes joined by ',' under `key` plus `params`, at most\n"
                  "engine.config.max_concurrency at once. The results, in group order."),
    nat::function(sig_op_path, NAT_FASTKW(op_path),
                  "The path of operation `op_id` below the base URL (its outer slashes removed).\n"
                  "Raises ValidationError when a part of it is empty, '.' or '..'."),
    {nullptr, nullptr, 0, nullptr},
};

bool bind_examples(Borrowed m) {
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

    {
        Ref sem = nat::import_from("asyncio", "Semaphore");
        if (!sem || !st.keep(st.sem_aenter, Ref::steal(PyObject_GetAttr(sem.get(), st.aenter))) ||
            !st.keep(st.sem_aexit, Ref::steal(PyObject_GetAttr(sem.get(), st.aexit))) ||
            !st.keep(st.semaphore_type, std::move(sem)))
            return -1;
    }
    // constants and tables
    if (!nat::bind(m, "_FALLBACK_CHUNK", Ref::steal(PyLong_FromLong(20))) || !bind_examples(m)) return -1;

    return nat::init_coroutine_type(m) ? 0 : -1;
}

}  // namespace

NAT_MODULE("dravina._core", planner, "Request planning: symbol normalisation, chunking and concurrent page gathering.",
           methods, exec_planner, st)
