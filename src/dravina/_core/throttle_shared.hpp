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

using nat::Ref;
using Opt = std::optional<double>;

inline PyObject* g_dict = nullptr;         // module namespace (borrowed; the module lives for the process)
inline PyTypeObject* g_bucket = nullptr;   // TokenBucket (strong, kept for the process)

// The module's own function objects, so a live lookup that finds them can
// run the C++ body directly instead of a Python-level call.
inline PyObject* f_as_float = nullptr;
inline PyObject* f_duration_text = nullptr;
inline PyObject* f_header = nullptr;
inline PyObject* f_parse_reset = nullptr;
inline PyObject* f_parse_resets_at = nullptr;

// Interned names (live for the process).
inline PyObject *s_get, *s_items, *s_lower, *s_strip, *s_acquire, *s_release, *s_fromisoformat, *s_fromtimestamp,
    *s_isoformat, *s_replace, *s_timestamp, *s_tzinfo, *s_sleep, *s_time, *s_Lock, *s_seconds, *s_anyio;
inline PyObject *s_datetime, *s_time_mod, *s_threading, *s_VN_TZ, *s_RESET_EPOCH_THRESHOLD, *s_WINDOW_SECONDS,
    *s_MAX_CAPACITY, *s_MIN_HORIZON, *s_EXHAUSTED_RESET_FLOOR, *s_LIMIT_HEADER, *s_REMAINING_HEADER, *s_RESET_HEADER;
inline PyObject *s_as_float, *s_duration_text, *s_header, *s_parse_reset, *s_parse_resets_at, *s_ThrottleError,
    *s_DailyQuotaExceededError;
inline PyObject *s_apply, *s_advance, *s_projected, *s_rate_at, *s_reset_text, *s_reserve, *s_reserve_next_window,
    *s_next_window_rate, *s_pacing_error, *s_sleep_for;
inline PyObject *s_max_concurrency, *s_requests_per_day, *s_requests_remaining, *s_resets_at;
inline PyObject *s_known, *s_limit, *s_remaining, *s_tokens, *s_capacity, *s_reset_at, *s_reset_in, *s_rate;
inline PyObject *s_q_acquire, *s_q_sleep_for;
inline PyObject *s_retry_after, *s_now, *s_tz, *s_timespec, *s_DEFAULT_CAPACITY, *s_DEFAULT_MAX_WAIT;
// Keyword-name tuples for vectorcalls.
inline PyObject *k_retry_after, *k_resets_at, *k_apply, *k_now, *k_tzinfo, *k_tz, *k_timespec;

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


// Fixed-point text with `prec` decimals, correctly rounded (ties to even),
// exactly as format(x, ".Nf") writes it.
inline bool fixed(double v, int prec, std::string* out) {
    char* s = PyOS_double_to_string(v, 'f', prec, 0, nullptr);
    if (!s) return false;
    out->append(s);
    PyMem_Free(s);
    return true;
}

inline bool append_str(PyObject* o, std::string* out) {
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
inline bool unpack(PyObject* o, Ref* items, Py_ssize_t n) {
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


// The readers (throttle_module.cpp): the live module function when it was
// rebound, its C++ body otherwise.
Ref call_as_float(PyObject* raw);
Ref call_duration_text(double seconds);
Ref call_header(PyObject* headers, PyObject* name_key);
Ref call_parse_reset(PyObject* raw, double now);
Ref call_parse_resets_at(PyObject* raw);
double reset_from(double value, double now, double threshold);

extern PyMethodDef module_functions[];
int exec_throttle(PyObject* m);

// TokenBucket (throttle.cpp): the heap type, made once by exec.
PyObject* make_bucket_type(PyObject* m);
inline double g_default_max_wait = 60.0;     // fixed when the module executes
inline PyObject* g_state_template = nullptr;  // the snapshot's keys, in order (kept for the process)

}  // namespace throttle
