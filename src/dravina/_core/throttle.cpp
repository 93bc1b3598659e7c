// dravina._core.throttle: client-side pacing against the server's daily quota.
//
// The module reads the rate-limit headers and limits record, and TokenBucket
// spreads the requests left in the window evenly up to its reset. This file
// is the binding: argument parsing, the live module constants, the lock, the
// subclass dispatch and the messages. The counters are a bucket::State and
// their arithmetic lives in bucket_math.hpp, plain C++. The lock is a real
// threading.Lock taken through its own acquire(), which releases the GIL while
// it waits; the inputs that can run Python code are read before it is taken,
// and a callback that re-enters the bucket under it is refused.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "native/native.hpp"
#include "bucket_math.hpp"

#include <structmember.h>

namespace {

using nat::Ref;
using Opt = std::optional<double>;

PyObject* g_dict = nullptr;         // module namespace (borrowed; the module lives for the process)
PyTypeObject* g_bucket = nullptr;   // TokenBucket (strong, kept for the process)

// The module's own function objects, so a live lookup that finds them can
// run the C++ body directly instead of a Python-level call.
PyObject* f_as_float = nullptr;
PyObject* f_duration_text = nullptr;
PyObject* f_header = nullptr;
PyObject* f_parse_reset = nullptr;
PyObject* f_parse_resets_at = nullptr;

// Interned names (live for the process).
PyObject *s_get, *s_items, *s_lower, *s_strip, *s_acquire, *s_release, *s_fromisoformat, *s_fromtimestamp,
    *s_isoformat, *s_replace, *s_timestamp, *s_tzinfo, *s_sleep, *s_time, *s_Lock, *s_seconds, *s_anyio;
PyObject *s_datetime, *s_time_mod, *s_threading, *s_VN_TZ, *s_RESET_EPOCH_THRESHOLD, *s_WINDOW_SECONDS,
    *s_MAX_CAPACITY, *s_MIN_HORIZON, *s_EXHAUSTED_RESET_FLOOR, *s_LIMIT_HEADER, *s_REMAINING_HEADER, *s_RESET_HEADER;
PyObject *s_as_float, *s_duration_text, *s_header, *s_parse_reset, *s_parse_resets_at, *s_ThrottleError,
    *s_DailyQuotaExceededError;
PyObject *s_apply, *s_advance, *s_projected, *s_rate_at, *s_reset_text, *s_reserve, *s_reserve_next_window,
    *s_next_window_rate, *s_pacing_error, *s_sleep_for;
PyObject *s_max_concurrency, *s_requests_per_day, *s_requests_remaining, *s_resets_at;
PyObject *s_known, *s_limit, *s_remaining, *s_tokens, *s_capacity, *s_reset_at, *s_reset_in, *s_rate;
PyObject *s_q_acquire, *s_q_sleep_for;
PyObject *s_retry_after, *s_now, *s_tz, *s_timespec, *s_DEFAULT_CAPACITY, *s_DEFAULT_MAX_WAIT;
// Keyword-name tuples for vectorcalls.
PyObject *k_retry_after, *k_resets_at, *k_apply, *k_now, *k_tzinfo, *k_tz, *k_timespec;

// ---------------------------------------------------------------------------
// Small numeric helpers. Python's max()/min() keep the first argument unless
// a later one is strictly greater/smaller; that decides how NaN comes out.

using bucket::py_max;
using bucket::py_min;

inline bool fdiv(double a, double b, double* out) {
    if (b == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        return false;
    }
    *out = a / b;
    return true;
}

inline Ref fobj(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

inline bool to_double(PyObject* o, double* out) {
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    return nat::as_double(o, out);
}

// None -> empty optional, a number -> its float value.
inline bool to_opt(const Ref& r, Opt* out) {
    if (!r) return false;
    if (r.get() == Py_None) {
        out->reset();
        return true;
    }
    double v;
    if (!to_double(r.get(), &v)) return false;
    *out = v;
    return true;
}

inline Ref opt_obj(const Opt& v) { return v ? fobj(*v) : nat::none(); }

// A numeric module constant, read when the function runs.
inline bool gfloat(PyObject* name, double* out) {
    Ref v = nat::global(g_dict, name);
    return v && to_double(v.get(), out);
}

inline Ref g(PyObject* name) { return nat::global(g_dict, name); }

// Fixed-point text with `prec` decimals, correctly rounded (ties to even),
// exactly as format(x, ".Nf") writes it.
bool fixed(double v, int prec, std::string* out) {
    char* s = PyOS_double_to_string(v, 'f', prec, 0, nullptr);
    if (!s) return false;
    out->append(s);
    PyMem_Free(s);
    return true;
}

bool append_str(PyObject* o, std::string* out) {
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(o)->tp_name);
        return false;
    }
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) return false;
    out->append(s, static_cast<std::size_t>(n));
    return true;
}

inline Ref text(const std::string& s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

// Unpacks an iterable of exactly n items, with the interpreter's messages.
bool unpack(PyObject* o, Ref* items, Py_ssize_t n) {
    if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == n) {
        for (Py_ssize_t i = 0; i < n; ++i) items[i] = Ref::borrow(PyTuple_GET_ITEM(o, i));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o)->tp_name);
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        items[i] = Ref::steal(PyIter_Next(it.get()));
        if (!items[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        return false;
    }
    return !PyErr_Occurred();
}

// ---------------------------------------------------------------------------
// Module-level functions (C++ bodies).

// The common header text ("4321", " 12.5 ", "-3"): an ASCII decimal with at
// most 15 digits and at most 22 of them after the point. Such a number and its
// power of ten are exact doubles, so one division rounds correctly and gives
// what float() gives. Anything else (exponents, underscores, other white
// space, words, more digits) is left to the interpreter's own conversion.
bool plain_decimal(PyObject* s, double* out) {
    if (!PyUnicode_IS_ASCII(s)) return false;
    const char* p = static_cast<const char*>(PyUnicode_DATA(s));
    const char* end = p + PyUnicode_GET_LENGTH(s);
    while (p < end && *p == ' ') ++p;
    while (end > p && end[-1] == ' ') --end;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::uint64_t mantissa = 0;
    int digits = 0, decimals = 0;
    bool point = false;
    for (; p < end; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            if (++digits > 15) return false;
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
            if (point) ++decimals;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (digits == 0 || decimals > 22) return false;
    double v = static_cast<double>(mantissa);
    if (decimals) v /= kPow10[decimals];
    *out = negative ? -v : v;
    return true;
}

// _as_float: the text form of `raw` read as float() reads text; finite or None.
Ref as_float_impl(PyObject* raw) {
    if (raw == Py_None || PyBool_Check(raw)) return nat::none();
    if (PyFloat_CheckExact(raw)) {
        // str() of a float reads back to the same value
        return std::isfinite(PyFloat_AS_DOUBLE(raw)) ? Ref::borrow(raw) : nat::none();
    }
    if (PyLong_CheckExact(raw)) {
        // both routes round correctly; too large for a float is None either way
        double v = PyLong_AsDouble(raw);
        if (v == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return {};
            PyErr_Clear();
            return nat::none();
        }
        return fobj(v);
    }
    if (PyUnicode_CheckExact(raw)) {
        double v;
        if (plain_decimal(raw, &v)) return fobj(v);
    }
    Ref txt = PyUnicode_CheckExact(raw) ? Ref::borrow(raw) : Ref::steal(PyObject_Str(raw));
    // strip() removes more than float() skips (the separators U+001C..U+001F)
    if (txt) txt = nat::call_method(txt.get(), s_strip);
    Ref v = txt ? Ref::steal(PyFloat_FromString(txt.get())) : Ref{};
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return nat::none();
        }
        return {};
    }
    return std::isfinite(PyFloat_AS_DOUBLE(v.get())) ? std::move(v) : nat::none();
}

Ref duration_text_impl(double seconds) {
    std::string s;
    if (seconds < 90) {
        if (!fixed(seconds, 0, &s)) return {};
        s += "s";
    } else {
        if (!fixed(seconds / 60, 0, &s)) return {};
        s += " phút";
    }
    return text(s);
}

Ref header_impl(PyObject* headers, PyObject* name) {
    if (!nat::check_exact(name, &PyUnicode_Type, "name")) return {};
    Ref v;
    if (PyDict_CheckExact(headers)) {
        PyObject* x = PyDict_GetItemWithError(headers, name);
        if (!x && PyErr_Occurred()) return {};
        v = x ? Ref::borrow(x) : nat::none();
    } else {
        v = nat::call_method(headers, s_get, name);
        if (!v) return v;
    }
    if (v.get() != Py_None) return nat::expect_result(std::move(v), &PyUnicode_Type);
    // Missed under the exact name: compare lower-cased keys in the mapping's order.
    Ref wanted = nat::call_method(name, s_lower);
    if (!wanted) return {};
    Ref items = nat::call_method(headers, s_items);
    if (!items) return {};
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return {};
    for (;;) {
        Ref pair = Ref::steal(PyIter_Next(it.get()));
        if (!pair) break;
        Ref kv[2];
        if (!unpack(pair.get(), kv, 2)) return {};
        Ref low = nat::call_method(kv[0].get(), s_lower);
        if (!low) return {};
        int eq = PyObject_RichCompareBool(low.get(), wanted.get(), Py_EQ);
        if (eq < 0) return {};
        if (eq) return nat::expect_result(std::move(kv[1]), &PyUnicode_Type);
    }
    if (PyErr_Occurred()) return {};
    return nat::none();
}

// Live lookups of the module functions: the C++ body when the name still
// holds this module's own function, else a call of whatever it holds now.
Ref call_as_float(PyObject* raw) {
    Ref fn = g(s_as_float);
    if (!fn) return fn;
    if (fn.get() == f_as_float) return as_float_impl(raw);
    return nat::call(fn.get(), raw);
}

Ref call_duration_text(double seconds) {
    Ref fn = g(s_duration_text);
    if (!fn) return fn;
    if (fn.get() == f_duration_text) return duration_text_impl(seconds);
    Ref s = fobj(seconds);
    if (!s) return s;
    return nat::call(fn.get(), s.get());
}

Ref call_header(PyObject* headers, PyObject* name_key) {
    Ref fn = g(s_header);
    if (!fn) return fn;
    Ref name = g(name_key);
    if (!name) return name;
    if (fn.get() == f_header) return header_impl(headers, name.get());
    return nat::call(fn.get(), headers, name.get());
}

// The reset header's number as a moment: seconds from now, or (at or past
// the threshold) Unix seconds already; zero or less means now.
double reset_from(double value, double now, double threshold) {
    if (value <= 0) return now;
    if (value >= threshold) return value;
    return now + value;
}

Ref parse_reset_impl(PyObject* raw, double now) {
    Ref v = call_as_float(raw);
    if (!v || v.get() == Py_None) return v;
    double value;
    if (!to_double(v.get(), &value)) return {};
    double threshold = 0.0;
    if (value > 0 && !gfloat(s_RESET_EPOCH_THRESHOLD, &threshold)) return {};
    return fobj(reset_from(value, now, threshold));
}

Ref call_parse_reset(PyObject* raw, double now) {
    Ref fn = g(s_parse_reset);
    if (!fn) return fn;
    if (fn.get() == f_parse_reset) return parse_reset_impl(raw, now);
    Ref n = fobj(now);
    if (!n) return n;
    PyObject* a[] = {nullptr, raw, n.get()};
    return Ref::steal(PyObject_Vectorcall(fn.get(), a + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, k_now));
}

Ref parse_resets_at_impl(PyObject* raw) {
    if (!PyUnicode_Check(raw)) return nat::none();
    Ref t = nat::call_method(raw, s_strip);
    if (!t) return t;
    if (!PyUnicode_Check(t.get())) {
        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(t.get())->tp_name);
        return {};
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(t.get());
    if (n == 0) return nat::none();
    Py_UCS4 last = PyUnicode_READ_CHAR(t.get(), n - 1);
    if (last == 'Z' || last == 'z') {
        Ref head = Ref::steal(PyUnicode_Substring(t.get(), 0, n - 1));
        if (!head) return head;
        Ref utc = Ref::steal(PyUnicode_FromString("+00:00"));
        if (!utc) return utc;
        t = Ref::steal(PyUnicode_Concat(head.get(), utc.get()));
        if (!t) return t;
    }
    Ref dt_cls = g(s_datetime);
    if (!dt_cls) return dt_cls;
    Ref dt = nat::call_method(dt_cls.get(), s_fromisoformat, t.get());
    if (!dt) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return {};
        PyErr_Clear();
        return nat::none();
    }
    Ref tz = Ref::steal(PyObject_GetAttr(dt.get(), s_tzinfo));
    if (!tz) return tz;
    if (tz.get() == Py_None) {
        // a naive time is Vietnam wall time, attached rather than converted
        Ref vn = g(s_VN_TZ);
        if (!vn) return vn;
        PyObject* a[] = {dt.get(), vn.get()};
        dt = Ref::steal(PyObject_VectorcallMethod(s_replace, a, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, k_tzinfo));
        if (!dt) return dt;
    }
    return nat::call_method(dt.get(), s_timestamp);
}

Ref call_parse_resets_at(PyObject* raw) {
    Ref fn = g(s_parse_resets_at);
    if (!fn) return fn;
    if (fn.get() == f_parse_resets_at) return parse_resets_at_impl(raw);
    return nat::call(fn.get(), raw);
}

// ---------------------------------------------------------------------------
// Python entry points of the module functions.

PyObject* py_as_float(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"_as_float", {{{"raw"}}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    return as_float_impl(a[0]).release();
}

PyObject* py_duration_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"_duration_text", {{{"seconds"}}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    double s;
    if (!to_double(a[0], &s)) return nullptr;
    return duration_text_impl(s).release();
}

PyObject* py_header(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<2> sig{"_header", {{{"headers"}, {"name"}}}};
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    return header_impl(a[0], a[1]).release();
}

PyObject* py_parse_reset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<2> sig{"parse_reset", {{{"raw"}, nat::kwonly("now", true)}}};
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    double now;
    if (!to_double(a[1], &now)) return nullptr;
    return parse_reset_impl(a[0], now).release();
}

PyObject* py_parse_resets_at(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"parse_resets_at", {{{"raw"}}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    return parse_resets_at_impl(a[0]).release();
}

PyMethodDef module_functions[] = {
    {"_as_float", NAT_FASTKW(py_as_float), METH_FASTCALL | METH_KEYWORDS,
     "_as_float($module, raw)\n--\n\n"
     "raw read as a finite float (text as float() reads it), or None."},
    {"_duration_text", NAT_FASTKW(py_duration_text), METH_FASTCALL | METH_KEYWORDS,
     "_duration_text($module, seconds)\n--\n\n"
     "Short duration text: whole seconds below 90 s, else whole minutes."},
    {"_header", NAT_FASTKW(py_header), METH_FASTCALL | METH_KEYWORDS,
     "_header($module, headers, name)\n--\n\n"
     "The value of header `name`, exact name first, then compared case-insensitively; or None."},
    {"parse_reset", NAT_FASTKW(py_parse_reset), METH_FASTCALL | METH_KEYWORDS,
     "parse_reset($module, raw, *, now)\n--\n\n"
     "The reset moment (Unix seconds) from a reset header value: a delay or an absolute time; or None."},
    {"parse_resets_at", NAT_FASTKW(py_parse_resets_at), METH_FASTCALL | METH_KEYWORDS,
     "parse_resets_at($module, raw)\n--\n\n"
     "Unix seconds of an ISO-8601 time (naive times are Vietnam time), or None."},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// TokenBucket

struct Bucket {
    PyObject_HEAD
    PyObject* clock;
    PyObject* sleep;
    PyObject* lock;
    bucket::State st;  // the counters, worked on by bucket_math.hpp
    double max_wait;
    unsigned long holder;  // thread holding the lock through LockHold (0: none)
    PyObject* dict;
    PyObject* weakrefs;
};

double g_default_max_wait = 60.0;  // fixed when the module executes
PyObject* g_state_template = nullptr;  // the snapshot's keys, in order (kept for the process)

inline Bucket* B(PyObject* o) { return reinterpret_cast<Bucket*>(o); }
inline PyObject* O(Bucket* b) { return reinterpret_cast<PyObject*>(b); }

// Methods call each other through the instance, so an override in a subclass
// (or on the instance) is honoured; the plain class takes the C++ path.
inline bool plain(Bucket* b) {
    return Py_TYPE(b) == g_bucket && (!b->dict || PyDict_GET_SIZE(b->dict) == 0);
}

// An object field, with AttributeError when it was deleted or never set.
Ref field(Bucket* b, PyObject* value, const char* name) {
    if (value) return Ref::borrow(value);
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'", Py_TYPE(b)->tp_name, name);
    return {};
}

// Holds the bucket's threading.Lock. acquire() is the lock's own method, so
// waiting releases the GIL; the destructor releases on every error path with
// the pending error kept. The lock is not re-entrant: a callback run under it
// (the clock, a subclass's method, a rebound module function) that reaches
// the same bucket on the same thread would wait for ever, so that case is
// refused with RuntimeError instead.
class LockHold {
public:
    LockHold() = default;
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    bool acquire(Bucket* b) {
        unsigned long me = PyThread_get_thread_ident();
        if (b->holder == me) {
            PyErr_SetString(PyExc_RuntimeError,
                            "TokenBucket được gọi lại trên chính luồng đang giữ khoá của nó (từ đồng hồ hoặc một "
                            "callback); lời gọi này bị từ chối thay vì chờ mãi.");
            return false;
        }
        Ref lock = field(b, b->lock, "_lock");
        if (!lock) return false;
        Ref r = nat::call_method(lock.get(), s_acquire);
        if (!r) return false;
        lock_ = std::move(lock);
        b_ = b;
        b->holder = me;
        return true;
    }
    bool release() {
        if (!lock_) return true;
        b_->holder = 0;
        Ref lock = std::move(lock_);
        Ref r = nat::call_method(lock.get(), s_release);
        return static_cast<bool>(r);
    }
    ~LockHold() {
        if (!lock_) return;
        b_->holder = 0;
        nat::SavedError keep;
        Ref r = nat::call_method(lock_.get(), s_release);
        if (!r) PyErr_WriteUnraisable(lock_.get());
    }

private:
    Ref lock_;
    Bucket* b_ = nullptr;  // kept alive by the caller's reference for the hold's scope
};

bool read_clock(Bucket* b, double* now) {
    Ref clock = field(b, b->clock, "_clock");
    if (!clock) return false;
    Ref r = nat::call(clock.get());
    return r && to_double(r.get(), now);
}

// Forward declarations of the dispatching helpers.
bool d_rate_at(Bucket* b, double now, double* out);
bool d_projected(Bucket* b, double now, double* remaining, double* reset_at, double* tokens);
bool d_advance(Bucket* b, double now);
bool d_apply(Bucket* b, double now, const Opt& limit, const Opt& remaining, const Opt& reset_at);
Ref d_reset_text(Bucket* b);
bool d_reserve(Bucket* b, double budget, double* wait);
bool d_reserve_next_window(Bucket* b, double now, double budget, double* wait);
bool d_next_window_rate(Bucket* b, double* out);
Ref d_pacing_error(Bucket* b, double wait, double budget);

// --- the bodies ---------------------------------------------------------------

// A division by zero the arithmetic declined, raised as Python raises it.
bool zero_division() {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
    return false;
}

bool rate_at_impl(Bucket* b, double now, double* out) {
    double min_horizon;
    if (!gfloat(s_MIN_HORIZON, &min_horizon)) return false;
    bucket::Opt rate = bucket::rate_at(b->st, now, min_horizon);
    if (!rate) return zero_division();
    *out = *rate;
    return true;
}

bool projected_impl(Bucket* b, double now, double* remaining, double* reset_at, double* tokens) {
    bucket::Projection p;
    if (bucket::rolls_over(b->st, now)) {
        double window;
        if (!gfloat(s_WINDOW_SECONDS, &window)) return false;
        p = bucket::rolled(b->st, now, window);
    } else {
        double rate;
        if (!d_rate_at(b, now, &rate)) return false;
        p = bucket::refilled(b->st, now, rate);
    }
    *remaining = p.remaining;
    *reset_at = p.reset_at;
    *tokens = p.tokens;
    return true;
}

bool advance_impl(Bucket* b, double now) {
    bool rolled = bucket::rolls_over(b->st, now);
    bucket::Projection p;
    if (!d_projected(b, now, &p.remaining, &p.reset_at, &p.tokens)) return false;
    b->st = bucket::advanced(b->st, now, p, rolled);
    return true;
}

bool apply_impl(Bucket* b, double now, const Opt& limit, const Opt& remaining, const Opt& reset_at) {
    if (!d_advance(b, now)) return false;
    bucket::Rules rules;
    if (reset_at && !gfloat(s_WINDOW_SECONDS, &rules.window)) return false;
    // the floor only matters (and is only read) when the window is spent
    if (remaining && !(*remaining > 0) && !gfloat(s_EXHAUSTED_RESET_FLOOR, &rules.exhausted_floor)) return false;
    b->st = bucket::applied(b->st, now, limit, remaining, reset_at, rules);
    return true;
}

Ref reset_text_impl(Bucket* b) {
    Ref dt_cls = g(s_datetime);
    if (!dt_cls) return dt_cls;
    Ref tz = g(s_VN_TZ);
    if (!tz) return tz;
    Ref ts = fobj(b->st.reset_at);
    if (!ts) return ts;
    PyObject* a[] = {dt_cls.get(), ts.get(), tz.get()};
    Ref dt = Ref::steal(PyObject_VectorcallMethod(s_fromtimestamp, a, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, k_tz));
    if (!dt) return dt;
    PyObject* b2[] = {dt.get(), s_seconds};
    return Ref::steal(PyObject_VectorcallMethod(s_isoformat, b2, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, k_timespec));
}

bool next_window_rate_impl(Bucket* b, double* out) {
    double window;
    if (!gfloat(s_WINDOW_SECONDS, &window)) return false;
    bucket::Opt rate = bucket::next_window_rate(b->st, window);
    if (!rate) return zero_division();
    *out = *rate;
    return true;
}

// The pacing refusal, built here and only here.
Ref pacing_error_impl(Bucket* b, double wait, double budget) {
    Ref cls = g(s_ThrottleError);
    if (!cls) return cls;
    std::string m = "Client đang tự rải đều hạn mức: cần chờ ";
    if (!fixed(wait, 1, &m)) return {};
    m += "s trước request kế tiếp, nhưng lời gọi này chỉ còn ";
    if (!fixed(budget, 1, &m)) return {};
    m += "s ngân sách thời gian. Còn ";
    if (!fixed(b->st.remaining, 0, &m)) return {};
    m += " request cho tới ";
    Ref when = d_reset_text(b);
    if (!when || !append_str(when.get(), &m)) return {};
    m += ". Hãy giảm số mã mỗi lời gọi, hoặc tăng `deadline=` khi tạo client.";
    Ref msg = text(m);
    if (!msg) return msg;
    Ref w = fobj(wait);
    if (!w) return w;
    PyObject* a[] = {nullptr, msg.get(), w.get()};
    return Ref::steal(PyObject_Vectorcall(cls.get(), a + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, k_retry_after));
}

// The daily-quota refusal, built here and only here; raises it.
bool raise_daily_quota(Bucket* b, double wait, double budget) {
    Ref cls = g(s_DailyQuotaExceededError);
    if (!cls) return false;
    std::string m = "Đã dùng hết hạn mức request trong ngày. Hạn mức được đặt lại lúc ";
    Ref when = d_reset_text(b);
    if (!when || !append_str(when.get(), &m)) return false;
    m += " — còn ";
    Ref dur = call_duration_text(wait);
    if (!dur || !append_str(dur.get(), &m)) return false;
    m += " nữa, trong khi lời gọi này chỉ còn ";
    if (!fixed(budget, 0, &m)) return false;
    m += "s ngân sách thời gian.";
    Ref msg = text(m);
    if (!msg) return false;
    Ref when_kw = d_reset_text(b);
    if (!when_kw) return false;
    PyObject* a[] = {nullptr, msg.get(), when_kw.get()};
    Ref e = Ref::steal(PyObject_Vectorcall(cls.get(), a + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, k_resets_at));
    return nat::raise_instance(e);
}

// Stores a booking's state and turns its outcome into a result or an error.
bool settle(Bucket* b, const bucket::Booking& booking, double budget, double* out) {
    b->st = booking.state;
    switch (booking.outcome) {
        case bucket::Outcome::Granted:
            *out = booking.wait;
            return true;
        case bucket::Outcome::NoRate:
            return PyErr_Occurred() ? false : zero_division();
        case bucket::Outcome::Pacing:
            return nat::raise_instance(d_pacing_error(b, booking.wait, budget));
        case bucket::Outcome::DailyQuota:
            return raise_daily_quota(b, booking.wait, budget);
    }
    return false;
}

// While the arithmetic asks for a rate, the bucket holds the tentative
// state, so a subclass's rate method reads (and may change) what it would
// have in place; whatever it leaves is what the booking goes on with.
template <class Read>
auto rate_from(Bucket* b, Read read) {
    return [b, read](bucket::State& tentative) -> bucket::Opt {
        b->st = tentative;
        double rate;
        bool ok = read(&rate);
        tentative = b->st;
        return ok ? bucket::Opt(rate) : std::nullopt;
    };
}

bool reserve_next_window_impl(Bucket* b, double now, double budget, double* out) {
    auto rate = rate_from(b, [b](double* r) { return d_next_window_rate(b, r); });
    return settle(b, bucket::book_next_window(b->st, now, budget, rate), budget, out);
}

bool reserve_impl(Bucket* b, double budget, double* out) {
    double now;
    if (!read_clock(b, &now)) return false;
    if (!d_advance(b, now)) return false;
    if (b->st.remaining <= 0) return d_reserve_next_window(b, now, budget, out);
    auto rate = rate_from(b, [b, now](double* r) { return d_rate_at(b, now, r); });
    return settle(b, bucket::book_now(b->st, now, budget, rate), budget, out);
}

// --- dispatch through the instance --------------------------------------------

bool d_rate_at(Bucket* b, double now, double* out) {
    if (plain(b)) return rate_at_impl(b, now, out);
    Ref n = fobj(now);
    if (!n) return false;
    Ref r = nat::call_method(O(b), s_rate_at, n.get());
    return r && to_double(r.get(), out);
}

bool d_projected(Bucket* b, double now, double* remaining, double* reset_at, double* tokens) {
    if (plain(b)) return projected_impl(b, now, remaining, reset_at, tokens);
    Ref n = fobj(now);
    if (!n) return false;
    Ref r = nat::call_method(O(b), s_projected, n.get());
    if (!r) return false;
    Ref v[3];
    return unpack(r.get(), v, 3) && to_double(v[0].get(), remaining) && to_double(v[1].get(), reset_at) &&
           to_double(v[2].get(), tokens);
}

bool d_advance(Bucket* b, double now) {
    if (plain(b)) return advance_impl(b, now);
    Ref n = fobj(now);
    if (!n) return false;
    return static_cast<bool>(nat::call_method(O(b), s_advance, n.get()));
}

bool d_apply(Bucket* b, double now, const Opt& limit, const Opt& remaining, const Opt& reset_at) {
    if (plain(b)) return apply_impl(b, now, limit, remaining, reset_at);
    Ref n = fobj(now), l = opt_obj(limit), r = opt_obj(remaining), ra = opt_obj(reset_at);
    if (!n || !l || !r || !ra) return false;
    PyObject* a[] = {O(b), n.get(), l.get(), r.get(), ra.get()};
    return static_cast<bool>(
        Ref::steal(PyObject_VectorcallMethod(s_apply, a, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, k_apply)));
}

Ref d_reset_text(Bucket* b) {
    if (plain(b)) return reset_text_impl(b);
    return nat::call_method(O(b), s_reset_text);
}

bool d_reserve(Bucket* b, double budget, double* wait) {
    if (plain(b)) return reserve_impl(b, budget, wait);
    Ref bu = fobj(budget);
    if (!bu) return false;
    Ref r = nat::call_method(O(b), s_reserve, bu.get());
    return r && to_double(r.get(), wait);
}

bool d_reserve_next_window(Bucket* b, double now, double budget, double* wait) {
    if (plain(b)) return reserve_next_window_impl(b, now, budget, wait);
    Ref n = fobj(now), bu = fobj(budget);
    if (!n || !bu) return false;
    Ref r = nat::call_method(O(b), s_reserve_next_window, n.get(), bu.get());
    return r && to_double(r.get(), wait);
}

bool d_next_window_rate(Bucket* b, double* out) {
    if (plain(b)) return next_window_rate_impl(b, out);
    Ref r = nat::call_method(O(b), s_next_window_rate);
    return r && to_double(r.get(), out);
}

Ref d_pacing_error(Bucket* b, double wait, double budget) {
    if (plain(b)) return pacing_error_impl(b, wait, budget);
    Ref w = fobj(wait), bu = fobj(budget);
    if (!w || !bu) return {};
    return nat::call_method(O(b), s_pacing_error, w.get(), bu.get());
}

// The awaitable of one pacing sleep: the injected sleeper, else anyio.sleep.
Ref sleep_awaitable(Bucket* b, double seconds) {
    Ref sleeper = field(b, b->sleep, "_sleep");
    if (!sleeper) return sleeper;
    Ref s = fobj(seconds);
    if (!s) return s;
    if (sleeper.get() != Py_None) return nat::call(sleeper.get(), s.get());
    Ref anyio = Ref::steal(PyImport_Import(s_anyio));  // loaded on first use only
    if (!anyio) return anyio;
    return nat::call_method(anyio.get(), s_sleep, s.get());
}

// --- coroutine bodies ------------------------------------------------------------

nat::Coro acquire_body(Ref self, bool has_budget, double budget) {
    Bucket* b = B(self.get());
    double wait = 0.0;
    {
        double allowed = has_budget ? budget : b->max_wait;
        LockHold hold;
        if (!hold.acquire(b)) co_return Ref{};
        if (!b->st.known) {
            // nothing is paced until a remaining count has been learned
            if (!hold.release()) co_return Ref{};
            co_return nat::none();
        }
        if (!d_reserve(b, allowed, &wait)) co_return Ref{};
        if (!hold.release()) co_return Ref{};
    }
    if (wait > 0) {
        // the sleep happens with the lock released
        Ref aw;
        if (plain(b)) {
            aw = sleep_awaitable(b, wait);
        } else {
            Ref w = fobj(wait);
            if (w) aw = nat::call_method(O(b), s_sleep_for, w.get());
        }
        NAT_AWAIT(done, std::move(aw));
    }
    co_return nat::none();
}

nat::Coro sleep_for_body(Ref self, double seconds) {
    NAT_TRY(aw, sleep_awaitable(B(self.get()), seconds));
    NAT_AWAIT(done, std::move(aw));
    co_return nat::none();
}

// --- Python-visible methods --------------------------------------------------------

nat::Signature<4> bucket_sig{"TokenBucket",
                             {{nat::kwonly("clock"), nat::kwonly("sleep"), nat::kwonly("capacity"),
                               nat::kwonly("max_wait")}}};

int bucket_init(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* a[4];
    std::array<Ref, 4> keep;
    if (!bucket_sig.parse_init(args, kwds, a, keep)) return -1;
    PyObject* clock = a[0] ? a[0] : Py_None;
    PyObject* sleep = a[1] ? a[1] : Py_None;
    PyObject* capacity = a[2] ? a[2] : Py_None;
    PyObject* max_wait = a[3];
    double cap_v = 0.0, wait_v = g_default_max_wait;
    if (capacity != Py_None && !to_double(capacity, &cap_v)) return -1;
    if (max_wait && !to_double(max_wait, &wait_v)) return -1;
    Bucket* b = B(self);

    int truth = PyObject_IsTrue(clock);
    if (truth < 0) return -1;
    Ref clk;
    if (truth) {
        clk = Ref::borrow(clock);
    } else {
        Ref time_mod = g(s_time_mod);
        if (!time_mod) return -1;
        clk = Ref::steal(PyObject_GetAttr(time_mod.get(), s_time));
        if (!clk) return -1;
    }
    Ref threading = g(s_threading);
    if (!threading) return -1;
    Ref lock_cls = Ref::steal(PyObject_GetAttr(threading.get(), s_Lock));
    if (!lock_cls) return -1;
    Ref lock = nat::call(lock_cls.get());
    if (!lock) return -1;
    Py_XSETREF(b->clock, clk.release());
    Py_XSETREF(b->sleep, Py_NewRef(sleep));
    Py_XSETREF(b->lock, lock.release());

    if (capacity != Py_None && cap_v != 0.0) {
        b->st.capacity = py_max(1.0, cap_v);
    } else {
        double dflt;
        if (!gfloat(s_DEFAULT_CAPACITY, &dflt)) return -1;
        b->st.capacity = dflt;
    }
    b->max_wait = py_max(0.0, wait_v);
    double now;
    if (!read_clock(b, &now)) return -1;
    double window;
    if (!gfloat(s_WINDOW_SECONDS, &window)) return -1;
    b->st = bucket::fresh(b->st.capacity, now, window);
    return 0;
}

// Reads one key of a limits record with its get().
Ref record_get(PyObject* limits, PyObject* key) {
    if (PyDict_CheckExact(limits)) {
        PyObject* v = PyDict_GetItemWithError(limits, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return {};
        return nat::none();
    }
    return nat::call_method(limits, s_get, key);
}

PyObject* bucket_seed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"seed", {{{"limits"}}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    PyObject* limits = a[0];
    Bucket* b = B(self);
    // The record is read before the lock: its get() and its values'
    // conversions can run Python code that reaches this bucket.
    Opt conc, limit, remaining, reset_at;
    double ceiling = 0.0;
    {
        Ref raw = record_get(limits, s_max_concurrency);
        if (!raw || !to_opt(call_as_float(raw.get()), &conc)) return nullptr;
        if (conc && *conc > 0 && !gfloat(s_MAX_CAPACITY, &ceiling)) return nullptr;
        raw = record_get(limits, s_requests_per_day);
        if (!raw || !to_opt(call_as_float(raw.get()), &limit)) return nullptr;
        raw = record_get(limits, s_requests_remaining);
        if (!raw || !to_opt(call_as_float(raw.get()), &remaining)) return nullptr;
        raw = record_get(limits, s_resets_at);
        if (!raw || !to_opt(call_parse_resets_at(raw.get()), &reset_at)) return nullptr;
    }
    LockHold hold;
    if (!hold.acquire(b)) return nullptr;
    double now;
    if (!read_clock(b, &now)) return nullptr;
    if (conc && *conc > 0) {
        b->st.capacity = py_max(1.0, py_min(*conc * 2.0, ceiling));
        b->st.tokens = py_min(b->st.tokens, b->st.capacity);
    }
    if (!d_apply(b, now, limit, remaining, reset_at)) return nullptr;
    if (!hold.release()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* bucket_observe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"observe", {{{"headers"}}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    PyObject* headers = a[0];
    Bucket* b = B(self);
    // The headers are read and converted before the lock (a mapping's get
    // and a value's __str__ can run Python code that reaches this bucket);
    // only the reset, relative to the clock, is worked out under it.
    Opt limit, remaining, reset_at;
    Ref h = call_header(headers, s_LIMIT_HEADER);
    if (!h || !to_opt(call_as_float(h.get()), &limit)) return nullptr;
    h = call_header(headers, s_REMAINING_HEADER);
    if (!h || !to_opt(call_as_float(h.get()), &remaining)) return nullptr;
    Ref reset_raw = call_header(headers, s_RESET_HEADER);
    if (!reset_raw) return nullptr;
    Ref parse = g(s_parse_reset);
    if (!parse) return nullptr;
    bool own_parse = parse.get() == f_parse_reset;
    Opt reset_value;
    double threshold = 0.0;
    if (own_parse) {
        if (!to_opt(call_as_float(reset_raw.get()), &reset_value)) return nullptr;
        if (reset_value && !gfloat(s_RESET_EPOCH_THRESHOLD, &threshold)) return nullptr;
    }
    LockHold hold;
    if (!hold.acquire(b)) return nullptr;
    double now;
    if (!read_clock(b, &now)) return nullptr;
    if (own_parse) {
        if (reset_value) reset_at = reset_from(*reset_value, now, threshold);
    } else if (!to_opt(call_parse_reset(reset_raw.get(), now), &reset_at)) {
        return nullptr;
    }
    if (!d_apply(b, now, limit, remaining, reset_at)) return nullptr;
    if (!hold.release()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* bucket_state(PyObject* self, void*) {
    Bucket* b = B(self);
    LockHold hold;
    if (!hold.acquire(b)) return nullptr;
    double now, r, ra, t, min_horizon, rate;
    if (!read_clock(b, &now)) return nullptr;
    if (!d_projected(b, now, &r, &ra, &t)) return nullptr;  // nothing is stored
    if (!gfloat(s_MIN_HORIZON, &min_horizon)) return nullptr;
    if (!fdiv(py_max(r, 0.0), py_max(ra - now, min_horizon), &rate)) return nullptr;
    // A copy of a dict that already holds the eight keys: one allocation, no resize.
    Ref d = Ref::steal(PyDict_Copy(g_state_template));
    if (!d) return nullptr;
    const std::pair<PyObject*, double> items[] = {
        {s_known, b->st.known ? 1.0 : 0.0}, {s_limit, b->st.limit},
        {s_remaining, r},                {s_tokens, py_min(t, b->st.capacity)},
        {s_capacity, b->st.capacity},       {s_reset_at, ra},
        {s_reset_in, py_max(0.0, ra - now)}, {s_rate, rate}};
    for (const auto& [key, value] : items) {
        Ref v = fobj(value);
        if (!v || PyDict_SetItem(d.get(), key, v.get()) < 0) return nullptr;
    }
    if (!hold.release()) return nullptr;
    return d.release();
}

PyObject* bucket_acquire(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"acquire", {{nat::kwonly("budget")}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    bool has_budget = a[0] && a[0] != Py_None;
    double budget = 0.0;
    if (has_budget) {
        if (!to_double(a[0], &budget)) return nullptr;
        budget = py_max(0.0, budget);  // negative and not-a-number count as no time at all
    }
    return nat::make_coroutine(acquire_body(Ref::borrow(self), has_budget, budget), s_q_acquire);
}

PyObject* bucket_sleep_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"_sleep_for", {{{"seconds"}}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    double s;
    if (!to_double(a[0], &s)) return nullptr;
    return nat::make_coroutine(sleep_for_body(Ref::borrow(self), s), s_q_sleep_for);
}

// Reads a keyword argument that is a float or None.
bool opt_arg(PyObject* o, Opt* out) {
    if (o == Py_None) {
        out->reset();
        return true;
    }
    double v;
    if (!to_double(o, &v)) return false;
    *out = v;
    return true;
}

PyObject* bucket_apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<4> sig{"_apply",
                                 {{{"now"}, nat::kwonly("limit", true), nat::kwonly("remaining", true),
                                   nat::kwonly("reset_at", true)}}};
    PyObject* a[4];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    double now;
    Opt limit, remaining, reset_at;
    if (!to_double(a[0], &now) || !opt_arg(a[1], &limit) || !opt_arg(a[2], &remaining) ||
        !opt_arg(a[3], &reset_at))
        return nullptr;
    if (!apply_impl(B(self), now, limit, remaining, reset_at)) return nullptr;
    Py_RETURN_NONE;
}

// Parses the one float argument `name` of an internal method.
bool one_float(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, nat::Signature<1>& sig, double* out) {
    PyObject* a[1];
    return sig.parse(args, nargs, kwnames, a) && to_double(a[0], out);
}

PyObject* bucket_advance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"_advance", {{{"now"}}}};
    double now;
    if (!one_float(args, nargs, kwnames, sig, &now)) return nullptr;
    if (!advance_impl(B(self), now)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* bucket_projected(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"_projected", {{{"now"}}}};
    double now, r, ra, t;
    if (!one_float(args, nargs, kwnames, sig, &now)) return nullptr;
    if (!projected_impl(B(self), now, &r, &ra, &t)) return nullptr;
    Ref tuple = Ref::steal(PyTuple_New(3));
    if (!tuple) return nullptr;
    const double values[] = {r, ra, t};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject* v = PyFloat_FromDouble(values[i]);
        if (!v) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), i, v);
    }
    return tuple.release();
}

PyObject* bucket_rate_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"_rate_at", {{{"now"}}}};
    double now, rate;
    if (!one_float(args, nargs, kwnames, sig, &now)) return nullptr;
    if (!rate_at_impl(B(self), now, &rate)) return nullptr;
    return PyFloat_FromDouble(rate);
}

PyObject* bucket_reset_text(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!nat::no_args("_reset_text", nargs, kwnames)) return nullptr;
    return reset_text_impl(B(self)).release();
}

PyObject* bucket_reserve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"_reserve", {{{"budget"}}}};
    double budget, wait;
    if (!one_float(args, nargs, kwnames, sig, &budget)) return nullptr;
    if (!reserve_impl(B(self), budget, &wait)) return nullptr;
    return PyFloat_FromDouble(wait);
}

PyObject* bucket_reserve_next_window(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<2> sig{"_reserve_next_window", {{{"now"}, {"budget"}}}};
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    double now, budget, wait;
    if (!to_double(a[0], &now) || !to_double(a[1], &budget)) return nullptr;
    if (!reserve_next_window_impl(B(self), now, budget, &wait)) return nullptr;
    return PyFloat_FromDouble(wait);
}

PyObject* bucket_next_window_rate(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!nat::no_args("_next_window_rate", nargs, kwnames)) return nullptr;
    double rate;
    if (!next_window_rate_impl(B(self), &rate)) return nullptr;
    return PyFloat_FromDouble(rate);
}

PyObject* bucket_pacing_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<2> sig{"_pacing_error", {{{"wait"}, {"budget"}}}};
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    double wait, budget;
    if (!to_double(a[0], &wait) || !to_double(a[1], &budget)) return nullptr;
    return pacing_error_impl(B(self), wait, budget).release();
}

// --- attributes ----------------------------------------------------------------------

template <double bucket::State::*F>
PyObject* get_double(PyObject* self, void*) {
    return PyFloat_FromDouble(B(self)->st.*F);
}

template <double bucket::State::*F>
int set_double(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
        return -1;
    }
    double v;
    if (!to_double(value, &v)) return -1;
    B(self)->st.*F = v;
    return 0;
}

PyObject* get_max_wait(PyObject* self, void*) { return PyFloat_FromDouble(B(self)->max_wait); }

int set_max_wait(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
        return -1;
    }
    return to_double(value, &B(self)->max_wait) ? 0 : -1;
}

template <PyObject* Bucket::*F>
PyObject* get_object(PyObject* self, void* name) {
    Ref v = field(B(self), B(self)->*F, static_cast<const char*>(name));
    return v.release();
}

template <PyObject* Bucket::*F>
int set_object(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(B(self)->*F, Py_XNewRef(value));
    return 0;
}

PyObject* get_known(PyObject* self, void*) { return PyBool_FromLong(B(self)->st.known); }

int set_known(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
        return -1;
    }
    int t = PyObject_IsTrue(value);
    if (t < 0) return -1;
    B(self)->st.known = t != 0;
    return 0;
}

#define NAT_DOUBLE_ATTR(NAME, FIELD, DOC) \
    {NAME, NAT_GUARD(get_double<&bucket::State::FIELD>), NAT_GUARD(set_double<&bucket::State::FIELD>), DOC, nullptr}
#define NAT_OBJECT_ATTR(NAME, FIELD, DOC)                                                          \
    {NAME, NAT_GUARD(get_object<&Bucket::FIELD>), NAT_GUARD(set_object<&Bucket::FIELD>), DOC, const_cast<char*>(NAME)}

PyGetSetDef bucket_getset[] = {
    NAT_OBJECT_ATTR("_clock", clock, "Time source: Unix seconds."),
    NAT_OBJECT_ATTR("_sleep", sleep, "Injected sleeper, or None for anyio.sleep."),
    NAT_OBJECT_ATTR("_lock", lock, "The threading.Lock guarding the counters."),
    NAT_DOUBLE_ATTR("_capacity", capacity, "Burst size: the most tokens the bucket holds."),
    {"_max_wait", NAT_GUARD(get_max_wait), NAT_GUARD(set_max_wait),
     "Time budget of a reservation when the caller gives none.", nullptr},
    {"_known", NAT_GUARD(get_known), NAT_GUARD(set_known), "Whether a remaining count has ever been learned.", nullptr},
    NAT_DOUBLE_ATTR("_limit", limit, "The window's request limit as last reported (0.0: none)."),
    NAT_DOUBLE_ATTR("_remaining", remaining, "Requests left in the current window."),
    NAT_DOUBLE_ATTR("_tokens", tokens, "Burst tokens; negative while requests are owed."),
    NAT_DOUBLE_ATTR("_reset_at", reset_at, "End of the current window, Unix seconds."),
    NAT_DOUBLE_ATTR("_updated_at", updated_at, "Moment of the last refill, Unix seconds."),
    NAT_DOUBLE_ATTR("_pending_next_window", pending, "Requests booked against the next window."),
    {"state", NAT_GUARD(bucket_state), nullptr,
     "A snapshot dict: known, limit, remaining, tokens, capacity, reset_at, reset_in, rate.", nullptr},
    {"__dict__", NAT_GUARD(PyObject_GenericGetDict), NAT_GUARD(PyObject_GenericSetDict), nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef bucket_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(Bucket, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Bucket, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef bucket_methods[] = {
    {"seed", NAT_FASTKW(bucket_seed), METH_FASTCALL | METH_KEYWORDS,
     "seed($self, limits)\n--\n\nCorrects the bucket from the server's limits record."},
    {"observe", NAT_FASTKW(bucket_observe), METH_FASTCALL | METH_KEYWORDS,
     "observe($self, headers)\n--\n\nCorrects the bucket from a response's rate-limit headers."},
    {"acquire", NAT_FASTKW(bucket_acquire), METH_FASTCALL | METH_KEYWORDS,
     "acquire($self, /, *, budget=None)\n--\n\n"
     "Books one request and sleeps its pacing wait; raises ThrottleError or DailyQuotaExceededError "
     "when the wait exceeds the budget (seconds; None: the bucket's max_wait)."},
    {"_apply", NAT_FASTKW(bucket_apply), METH_FASTCALL | METH_KEYWORDS,
     "_apply($self, now, *, limit, remaining, reset_at)\n--\n\nApplies reported values (None leaves a field)."},
    {"_advance", NAT_FASTKW(bucket_advance), METH_FASTCALL | METH_KEYWORDS,
     "_advance($self, now)\n--\n\nRefills up to now, or rolls the window over."},
    {"_projected", NAT_FASTKW(bucket_projected), METH_FASTCALL | METH_KEYWORDS,
     "_projected($self, now)\n--\n\n(remaining, reset_at, tokens) as of now; stores nothing."},
    {"_rate_at", NAT_FASTKW(bucket_rate_at), METH_FASTCALL | METH_KEYWORDS,
     "_rate_at($self, now)\n--\n\nRefill rate in requests per second."},
    {"_reset_text", NAT_FASTKW(bucket_reset_text), METH_FASTCALL | METH_KEYWORDS,
     "_reset_text($self, /)\n--\n\nThe window's end as ISO-8601 text in Vietnam time, to the second."},
    {"_reserve", NAT_FASTKW(bucket_reserve), METH_FASTCALL | METH_KEYWORDS,
     "_reserve($self, budget)\n--\n\nBooks one request and returns its wait in seconds."},
    {"_reserve_next_window", NAT_FASTKW(bucket_reserve_next_window), METH_FASTCALL | METH_KEYWORDS,
     "_reserve_next_window($self, now, budget)\n--\n\nBooks one request against the next window; returns the wait."},
    {"_next_window_rate", NAT_FASTKW(bucket_next_window_rate), METH_FASTCALL | METH_KEYWORDS,
     "_next_window_rate($self, /)\n--\n\nThe next window's average rate in requests per second."},
    {"_pacing_error", NAT_FASTKW(bucket_pacing_error), METH_FASTCALL | METH_KEYWORDS,
     "_pacing_error($self, wait, budget)\n--\n\nBuilds (does not raise) the ThrottleError of a refused wait."},
    {"_sleep_for", NAT_FASTKW(bucket_sleep_for), METH_FASTCALL | METH_KEYWORDS,
     "_sleep_for($self, seconds)\n--\n\nSleeps with the injected sleeper, else anyio.sleep."},
    {nullptr, nullptr, 0, nullptr}};

int bucket_traverse(PyObject* self, visitproc visit, void* arg) {
    Bucket* b = B(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(b->clock);
    Py_VISIT(b->sleep);
    Py_VISIT(b->lock);
    Py_VISIT(b->dict);
    return 0;
}

int bucket_clear(PyObject* self) {
    Bucket* b = B(self);
    Py_CLEAR(b->clock);
    Py_CLEAR(b->sleep);
    Py_CLEAR(b->lock);
    Py_CLEAR(b->dict);
    return 0;
}

void bucket_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (B(self)->weakrefs) PyObject_ClearWeakRefs(self);
    bucket_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The class docstring; the default of max_wait is filled in at exec.
std::string g_bucket_doc;

PyObject* make_bucket_type(PyObject* m) {
    char* dflt = PyOS_double_to_string(g_default_max_wait, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!dflt) return nullptr;
    g_bucket_doc = std::string("TokenBucket(*, clock=None, sleep=None, capacity=None, max_wait=") + dflt +
                   ")\n--\n\n"
                   "Client-side pacer: spreads the requests left in the server's daily window evenly up to "
                   "its reset, with a small burst capacity.";
    PyMem_Free(dflt);
    PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(g_bucket_doc.c_str())},
                           {Py_tp_new, NAT_SLOT(PyType_GenericNew)},
                           {Py_tp_init, NAT_SLOT(bucket_init)},
                           {Py_tp_dealloc, NAT_SLOT(bucket_dealloc)},
                           {Py_tp_traverse, NAT_SLOT(bucket_traverse)},
                           {Py_tp_clear, NAT_SLOT(bucket_clear)},
                           {Py_tp_methods, bucket_methods},
                           {Py_tp_getset, bucket_getset},
                           {Py_tp_members, bucket_members},
                           {0, nullptr}};
    PyType_Spec spec = {"dravina._core.throttle.TokenBucket", sizeof(Bucket), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    return PyType_FromModuleAndSpec(m, &spec, nullptr);
}

// ---------------------------------------------------------------------------
// Module execution: imports, constants, functions, class - in that order.

bool bind_float(PyObject* m, const char* name, double v) { return nat::bind(m, name, fobj(v)); }

bool bind_import(PyObject* m, const char* name) {
    return nat::bind(m, name, Ref::steal(PyImport_ImportModule(name)));
}

Ref kw_tuple(std::initializer_list<PyObject*> names) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!t) return t;
    Py_ssize_t i = 0;
    for (PyObject* n : names) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(n));
    return t;
}

bool make_kw(PyObject** slot, std::initializer_list<PyObject*> names) {
    if (*slot) return true;
    *slot = kw_tuple(names).release();  // kept for the process
    return *slot != nullptr;
}

int exec_throttle(PyObject* m) {
    if (!nat::intern_all({{&s_get, "get"},
                          {&s_items, "items"},
                          {&s_lower, "lower"},
                          {&s_strip, "strip"},
                          {&s_acquire, "acquire"},
                          {&s_release, "release"},
                          {&s_fromisoformat, "fromisoformat"},
                          {&s_fromtimestamp, "fromtimestamp"},
                          {&s_isoformat, "isoformat"},
                          {&s_replace, "replace"},
                          {&s_timestamp, "timestamp"},
                          {&s_tzinfo, "tzinfo"},
                          {&s_sleep, "sleep"},
                          {&s_time, "time"},
                          {&s_Lock, "Lock"},
                          {&s_seconds, "seconds"},
                          {&s_anyio, "anyio"},
                          {&s_datetime, "datetime"},
                          {&s_time_mod, "time"},
                          {&s_threading, "threading"},
                          {&s_VN_TZ, "VN_TZ"},
                          {&s_RESET_EPOCH_THRESHOLD, "RESET_EPOCH_THRESHOLD"},
                          {&s_WINDOW_SECONDS, "WINDOW_SECONDS"},
                          {&s_MAX_CAPACITY, "MAX_CAPACITY"},
                          {&s_MIN_HORIZON, "_MIN_HORIZON"},
                          {&s_EXHAUSTED_RESET_FLOOR, "_EXHAUSTED_RESET_FLOOR"},
                          {&s_LIMIT_HEADER, "_LIMIT_HEADER"},
                          {&s_REMAINING_HEADER, "_REMAINING_HEADER"},
                          {&s_RESET_HEADER, "_RESET_HEADER"},
                          {&s_as_float, "_as_float"},
                          {&s_duration_text, "_duration_text"},
                          {&s_header, "_header"},
                          {&s_parse_reset, "parse_reset"},
                          {&s_parse_resets_at, "parse_resets_at"},
                          {&s_ThrottleError, "ThrottleError"},
                          {&s_DailyQuotaExceededError, "DailyQuotaExceededError"},
                          {&s_apply, "_apply"},
                          {&s_advance, "_advance"},
                          {&s_projected, "_projected"},
                          {&s_rate_at, "_rate_at"},
                          {&s_reset_text, "_reset_text"},
                          {&s_reserve, "_reserve"},
                          {&s_reserve_next_window, "_reserve_next_window"},
                          {&s_next_window_rate, "_next_window_rate"},
                          {&s_pacing_error, "_pacing_error"},
                          {&s_sleep_for, "_sleep_for"},
                          {&s_max_concurrency, "max_concurrency"},
                          {&s_requests_per_day, "requests_per_day"},
                          {&s_requests_remaining, "requests_remaining"},
                          {&s_resets_at, "resets_at"},
                          {&s_known, "known"},
                          {&s_limit, "limit"},
                          {&s_remaining, "remaining"},
                          {&s_tokens, "tokens"},
                          {&s_capacity, "capacity"},
                          {&s_reset_at, "reset_at"},
                          {&s_reset_in, "reset_in"},
                          {&s_rate, "rate"},
                          {&s_q_acquire, "TokenBucket.acquire"},
                          {&s_q_sleep_for, "TokenBucket._sleep_for"},
                          {&s_retry_after, "retry_after"},
                          {&s_now, "now"},
                          {&s_tz, "tz"},
                          {&s_timespec, "timespec"},
                          {&s_DEFAULT_CAPACITY, "DEFAULT_CAPACITY"},
                          {&s_DEFAULT_MAX_WAIT, "DEFAULT_MAX_WAIT"}}))
        return -1;
    if (!make_kw(&k_retry_after, {s_retry_after}) || !make_kw(&k_resets_at, {s_resets_at}) ||
        !make_kw(&k_apply, {s_limit, s_remaining, s_reset_at}) || !make_kw(&k_now, {s_now}) ||
        !make_kw(&k_tzinfo, {s_tzinfo}) || !make_kw(&k_tz, {s_tz}) ||
        !make_kw(&k_timespec, {s_timespec}))
        return -1;
    g_dict = PyModule_GetDict(m);

    // Imports: a failing one fails the module.
    if (!bind_import(m, "math") || !bind_import(m, "threading") || !bind_import(m, "time")) return -1;
    Ref datetime = nat::import_from("datetime", "datetime");
    Ref timedelta = nat::import_from("datetime", "timedelta");
    Ref timezone = nat::import_from("datetime", "timezone");
    if (!datetime || !timedelta || !timezone) return -1;
    if (!nat::bind(m, "datetime", datetime.new_ref()) || !nat::bind(m, "timedelta", timedelta.new_ref()) ||
        !nat::bind(m, "timezone", timezone.new_ref()))
        return -1;
    if (!nat::bind(m, "DailyQuotaExceededError", nat::import_from("dravina.exceptions", "DailyQuotaExceededError")) ||
        !nat::bind(m, "ThrottleError", nat::import_from("dravina.exceptions", "ThrottleError")))
        return -1;

    // Constants, in order.
    {
        Ref seven = Ref::steal(PyLong_FromLong(7));
        Ref no_args = Ref::steal(PyTuple_New(0));
        Ref kw = Ref::steal(PyDict_New());
        if (!seven || !no_args || !kw || PyDict_SetItemString(kw.get(), "hours", seven.get()) < 0) return -1;
        Ref offset = Ref::steal(PyObject_Call(timedelta.get(), no_args.get(), kw.get()));
        if (!offset || !nat::bind(m, "VN_TZ", nat::call(timezone.get(), offset.get()))) return -1;
    }
    if (!bind_float(m, "RESET_EPOCH_THRESHOLD", 1000000000.0) || !bind_float(m, "WINDOW_SECONDS", 86400.0) ||
        !bind_float(m, "MAX_CAPACITY", 16.0) || !bind_float(m, "DEFAULT_CAPACITY", 16.0) ||
        !bind_float(m, "DEFAULT_MAX_WAIT", 60.0) || !bind_float(m, "_MIN_HORIZON", 0.001) ||
        !bind_float(m, "_EXHAUSTED_RESET_FLOOR", 5.0))
        return -1;
    if (!nat::bind(m, "_LIMIT_HEADER", Ref::steal(PyUnicode_FromString("X-RateLimit-Limit"))) ||
        !nat::bind(m, "_REMAINING_HEADER", Ref::steal(PyUnicode_FromString("X-RateLimit-Remaining"))) ||
        !nat::bind(m, "_RESET_HEADER", Ref::steal(PyUnicode_FromString("X-RateLimit-Reset"))))
        return -1;

    // Functions, in order; remember our own objects for the live-lookup fast path.
    if (PyModule_AddFunctions(m, module_functions) < 0) return -1;
    const std::pair<PyObject**, PyObject*> own[] = {{&f_as_float, s_as_float},
                                                    {&f_duration_text, s_duration_text},
                                                    {&f_header, s_header},
                                                    {&f_parse_reset, s_parse_reset},
                                                    {&f_parse_resets_at, s_parse_resets_at}};
    for (const auto& [slot, name] : own) {
        PyObject* fn = PyDict_GetItemWithError(g_dict, name);
        if (!fn) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "function %U was not added", name);
            return -1;
        }
        Py_XSETREF(*slot, Py_NewRef(fn));  // kept for the process
    }

    if (!g_state_template) {
        Ref tmpl = Ref::steal(PyDict_New());
        if (!tmpl) return -1;
        for (PyObject* key : {s_known, s_limit, s_remaining, s_tokens, s_capacity, s_reset_at, s_reset_in, s_rate})
            if (PyDict_SetItem(tmpl.get(), key, Py_None) < 0) return -1;
        g_state_template = tmpl.release();
    }

    // The class; its max_wait default is the constant's value now.
    Ref dflt = g(s_DEFAULT_MAX_WAIT);
    if (!dflt || !to_double(dflt.get(), &g_default_max_wait)) return -1;
    if (!nat::init_coroutine_type(m)) return -1;
    PyObject* type = make_bucket_type(m);
    if (!type) return -1;
    Py_XSETREF(g_bucket, reinterpret_cast<PyTypeObject*>(Py_NewRef(type)));
    if (!nat::bind(m, "TokenBucket", Ref::steal(type))) return -1;
    return 0;
}

}  // namespace

NAT_MODULE("dravina._core", throttle, "Client-side pacing against the server's rate limits and daily quota.", nullptr,
           exec_throttle, nullptr)
