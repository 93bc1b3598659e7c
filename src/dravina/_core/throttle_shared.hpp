// dravina._core.throttle, shared by its two sources: the module's state (its
// namespace, interned names, own function objects), the small conversions
// both use, and the header and limits readers the bucket calls.
//   throttle_module.cpp  the header and limits readers, module functions, exec
//   throttle.cpp         TokenBucket (its arithmetic in bucket_math.hpp)
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "native/native.hpp"
#include "bucket_math.hpp"

#include <structmember.h>

namespace throttle {

using nat::Borrowed;
using nat::Ref;
using Opt = std::optional<double>;

// The module's state. OWN: the module's own functions, so a live lookup that
// finds them can run the C++ body directly instead of a Python-level call.
// TYPE: TokenBucket; KEEP: the bucket snapshot's template (its keys, in order).
// clang-format off
#define THROTTLE_STATE(X)                                                                                \
    X(NAME, get) X(NAME, items) X(NAME, lower) X(NAME, strip) X(NAME, acquire) X(NAME, release)          \
    X(NAME, fromisoformat) X(NAME, fromtimestamp) X(NAME, isoformat) X(NAME, replace) X(NAME, timestamp) \
    X(NAME, tzinfo) X(NAME, sleep) X(NAME, time) X(NAME, Lock) X(NAME, seconds) X(NAME, anyio)           \
    X(NAME, datetime)                                                                                    \
    X(TEXT, time_mod, "time")                                                                            \
    X(NAME, threading) X(NAME, VN_TZ) X(NAME, RESET_EPOCH_THRESHOLD) X(NAME, WINDOW_SECONDS)             \
    X(NAME, MAX_CAPACITY)                                                                                \
    X(TEXT, MIN_HORIZON, "_MIN_HORIZON") X(TEXT, EXHAUSTED_RESET_FLOOR, "_EXHAUSTED_RESET_FLOOR")        \
    X(TEXT, LIMIT_HEADER, "_LIMIT_HEADER") X(TEXT, REMAINING_HEADER, "_REMAINING_HEADER")                \
    X(TEXT, RESET_HEADER, "_RESET_HEADER")                                                               \
    X(NAME, _as_float) X(NAME, _duration_text) X(NAME, _header) X(NAME, parse_reset)                     \
    X(NAME, parse_resets_at) X(NAME, ThrottleError) X(NAME, DailyQuotaExceededError) X(NAME, _apply)     \
    X(NAME, _advance) X(NAME, _projected) X(NAME, _rate_at) X(NAME, _reset_text) X(NAME, _reserve)       \
    X(NAME, _reserve_next_window) X(NAME, _next_window_rate) X(NAME, _pacing_error) X(NAME, _sleep_for)  \
    X(NAME, max_concurrency) X(NAME, requests_per_day) X(NAME, requests_remaining) X(NAME, resets_at)    \
    X(NAME, known) X(NAME, limit) X(NAME, remaining) X(NAME, tokens) X(NAME, capacity) X(NAME, reset_at) \
    X(NAME, reset_in) X(NAME, rate)                                                                      \
    X(TEXT, q_acquire, "TokenBucket.acquire") X(TEXT, q_sleep_for, "TokenBucket._sleep_for")             \
    X(NAME, retry_after) X(NAME, now) X(NAME, tz) X(NAME, timespec) X(NAME, DEFAULT_CAPACITY)            \
    X(NAME, DEFAULT_MAX_WAIT)                                                                            \
    X(NAMES, kw_retry_after, "retry_after") X(NAMES, kw_resets_at, "resets_at")                          \
    X(NAMES, kw_apply, "limit", "remaining", "reset_at") X(NAMES, kw_now, "now")                         \
    X(NAMES, kw_tzinfo, "tzinfo") X(NAMES, kw_tz, "tz") X(NAMES, kw_timespec, "timespec")                \
    X(OWN, own_as_float, "_as_float") X(OWN, own_duration_text, "_duration_text")                        \
    X(OWN, own_header, "_header") X(OWN, own_parse_reset, "parse_reset")                                 \
    X(OWN, own_parse_resets_at, "parse_resets_at")                                                       \
    X(TYPE, bucket_type) X(KEEP, state_template)
// clang-format on
NAT_STATE(State, THROTTLE_STATE)
inline State st;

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

inline Ref float_object(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

inline bool to_double(Borrowed o, double* out) {
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o.get());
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

inline Ref opt_obj(const Opt& v) { return v ? float_object(*v) : nat::none(); }

// A numeric module constant, read when the function runs.
inline bool module_float(Borrowed name, double* out) {
    Ref v = st.global(name);
    return v && to_double(v.get(), out);
}

// Fixed-point text with `prec` decimals, correctly rounded (ties to even),
// exactly as format(x, ".Nf") writes it.
inline bool fixed(double v, int prec, std::string* out) {
    char* s = PyOS_double_to_string(v, 'f', prec, 0, nullptr);
    if (!s) return false;
    out->append(s);
    PyMem_Free(s);
    return true;
}

inline bool append_str(Borrowed o, std::string* out) {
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
inline bool unpack(Borrowed o, Ref* items, Py_ssize_t n) {
    if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == n) {
        for (Py_ssize_t i = 0; i < n; ++i) items[i] = Ref::borrow(PyTuple_GET_ITEM(o.get(), i));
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

// The readers (throttle_module.cpp): the live module function when it was
// rebound, its C++ body otherwise.
Ref call_as_float(Borrowed raw);
Ref call_duration_text(double seconds);
Ref call_header(Borrowed headers, Borrowed name_key);
Ref call_parse_reset(Borrowed raw, double now);
Ref call_parse_resets_at(Borrowed raw);
double reset_from(double value, double now, double threshold);

extern PyMethodDef module_functions[];
int exec_throttle(PyObject* m);

// TokenBucket (throttle.cpp): the heap type, made once by exec.
Ref make_bucket_type(Borrowed m);
inline double g_default_max_wait = 60.0;  // fixed when the module executes

}  // namespace throttle
