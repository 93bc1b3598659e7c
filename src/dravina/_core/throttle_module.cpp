// dravina._core.throttle, the module level: reading the rate-limit headers
// and the limits record - numbers as float() reads text, header lookup (exact
// name, then case-insensitive in the mapping's order), reset and reset-at
// moments, the duration text of the messages - the module functions that
// expose them, and the module's execution.
#include "throttle_shared.hpp"

namespace throttle {

// ---------------------------------------------------------------------------
// Module-level functions (C++ bodies).

// The common header text ("4321", " 12.5 ", "-3"): an ASCII decimal with at
// most 15 digits and at most 22 of them after the point. Such a number and its
// power of ten are exact doubles, so one division rounds correctly and gives
// what float() gives. Anything else (exponents, underscores, other white
// space, words, more digits) is left to the interpreter's own conversion.
bool plain_decimal(Borrowed s, double* out) {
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
Ref as_float_impl(Borrowed raw) {
    if (raw == Py_None || PyBool_Check(raw)) return nat::none();
    if (PyFloat_CheckExact(raw)) {
        // str() of a float reads back to the same value
        return std::isfinite(PyFloat_AS_DOUBLE(raw.get())) ? raw.own() : nat::none();
    }
    if (PyLong_CheckExact(raw)) {
        // both routes round correctly; too large for a float is None either way
        double v = PyLong_AsDouble(raw);
        if (v == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return {};
            PyErr_Clear();
            return nat::none();
        }
        return float_object(v);
    }
    if (PyUnicode_CheckExact(raw)) {
        double v;
        if (plain_decimal(raw, &v)) return float_object(v);
    }
    Ref txt = PyUnicode_CheckExact(raw) ? raw.own() : Ref::steal(PyObject_Str(raw));
    // strip() removes more than float() skips (the separators U+001C..U+001F)
    if (txt) txt = nat::call_method(txt.get(), st.strip);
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

Ref header_impl(Borrowed headers, Borrowed name) {
    if (!nat::check_exact(name, &PyUnicode_Type, "name")) return {};
    Ref v;
    if (PyDict_CheckExact(headers)) {
        PyObject* x = PyDict_GetItemWithError(headers, name);
        if (!x && PyErr_Occurred()) return {};
        v = x ? Ref::borrow(x) : nat::none();
    } else {
        v = nat::call_method(headers, st.get, name);
        if (!v) return v;
    }
    if (v.get() != Py_None) return nat::expect_result(std::move(v), &PyUnicode_Type);
    // Missed under the exact name: compare lower-cased keys in the mapping's order.
    Ref wanted = nat::call_method(name, st.lower);
    if (!wanted) return {};
    Ref items = nat::call_method(headers, st.items);
    if (!items) return {};
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return {};
    for (;;) {
        Ref pair = Ref::steal(PyIter_Next(it.get()));
        if (!pair) break;
        Ref kv[2];
        if (!unpack(pair.get(), kv, 2)) return {};
        Ref low = nat::call_method(kv[0].get(), st.lower);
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
Ref call_as_float(Borrowed raw) {
    Ref fn = st.global(st._as_float);
    if (!fn) return fn;
    if (fn.get() == st.own_as_float) return as_float_impl(raw);
    return nat::call(fn.get(), raw);
}

Ref call_duration_text(double seconds) {
    Ref fn = st.global(st._duration_text);
    if (!fn) return fn;
    if (fn.get() == st.own_duration_text) return duration_text_impl(seconds);
    Ref s = float_object(seconds);
    if (!s) return s;
    return nat::call(fn.get(), s.get());
}

Ref call_header(Borrowed headers, Borrowed name_key) {
    Ref fn = st.global(st._header);
    if (!fn) return fn;
    Ref name = st.global(name_key);
    if (!name) return name;
    if (fn.get() == st.own_header) return header_impl(headers, name.get());
    return nat::call(fn.get(), headers, name.get());
}

// The reset header's number as a moment: seconds from now, or (at or past
// the threshold) Unix seconds already; zero or less means now.
double reset_from(double value, double now, double threshold) {
    if (value <= 0) return now;
    if (value >= threshold) return value;
    return now + value;
}

Ref parse_reset_impl(Borrowed raw, double now) {
    Ref v = call_as_float(raw);
    if (!v || v.get() == Py_None) return v;
    double value;
    if (!to_double(v.get(), &value)) return {};
    double threshold = 0.0;
    if (value > 0 && !module_float(st.RESET_EPOCH_THRESHOLD, &threshold)) return {};
    return float_object(reset_from(value, now, threshold));
}

Ref call_parse_reset(Borrowed raw, double now) {
    Ref fn = st.global(st.parse_reset);
    if (!fn) return fn;
    if (fn.get() == st.own_parse_reset) return parse_reset_impl(raw, now);
    Ref n = float_object(now);
    if (!n) return n;
    PyObject* a[] = {nullptr, raw, n.get()};
    return Ref::steal(PyObject_Vectorcall(fn.get(), a + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.kw_now));
}

Ref parse_resets_at_impl(Borrowed raw) {
    if (!PyUnicode_Check(raw)) return nat::none();
    Ref t = nat::call_method(raw, st.strip);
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
    Ref dt_cls = st.global(st.datetime);
    if (!dt_cls) return dt_cls;
    Ref dt = nat::call_method(dt_cls.get(), st.fromisoformat, t.get());
    if (!dt) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return {};
        PyErr_Clear();
        return nat::none();
    }
    Ref tz = Ref::steal(PyObject_GetAttr(dt.get(), st.tzinfo));
    if (!tz) return tz;
    if (tz.get() == Py_None) {
        // a naive time is Vietnam wall time, attached rather than converted
        Ref vn = st.global(st.VN_TZ);
        if (!vn) return vn;
        PyObject* a[] = {dt.get(), vn.get()};
        dt = Ref::steal(PyObject_VectorcallMethod(st.replace, a, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.kw_tzinfo));
        if (!dt) return dt;
    }
    return nat::call_method(dt.get(), st.timestamp);
}

Ref call_parse_resets_at(Borrowed raw) {
    Ref fn = st.global(st.parse_resets_at);
    if (!fn) return fn;
    if (fn.get() == st.own_parse_resets_at) return parse_resets_at_impl(raw);
    return nat::call(fn.get(), raw);
}

// ---------------------------------------------------------------------------
// Python entry points of the module functions.

nat::Signature<1> sig_as_float{"_as_float", {{{"raw"}}}};

PyObject* py_as_float(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_as_float.parse(args, nargs, kwnames, a)) return nullptr;
    return as_float_impl(a[0]).release();
}

nat::Signature<1> sig_duration_text{"_duration_text", {{{"seconds"}}}};

PyObject* py_duration_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_duration_text.parse(args, nargs, kwnames, a)) return nullptr;
    double s;
    if (!to_double(a[0], &s)) return nullptr;
    return duration_text_impl(s).release();
}

nat::Signature<2> sig_header{"_header", {{{"headers"}, {"name"}}}};

PyObject* py_header(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!sig_header.parse(args, nargs, kwnames, a)) return nullptr;
    return header_impl(a[0], a[1]).release();
}

nat::Signature<2> sig_parse_reset{"parse_reset", {{{"raw"}, nat::kwonly_required("now")}}};

PyObject* py_parse_reset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!sig_parse_reset.parse(args, nargs, kwnames, a)) return nullptr;
    double now;
    if (!to_double(a[1], &now)) return nullptr;
    return parse_reset_impl(a[0], now).release();
}

nat::Signature<1> sig_parse_resets_at{"parse_resets_at", {{{"raw"}}}};

PyObject* py_parse_resets_at(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_parse_resets_at.parse(args, nargs, kwnames, a)) return nullptr;
    return parse_resets_at_impl(a[0]).release();
}

PyMethodDef module_functions[] = {
    nat::function(sig_as_float, NAT_FASTKW(py_as_float),
                  "raw read as a finite float (text as float() reads it), or None."),
    nat::function(sig_duration_text, NAT_FASTKW(py_duration_text),
                  "Short duration text: whole seconds below 90 s, else whole minutes."),
    nat::function(sig_header, NAT_FASTKW(py_header),
                  "The value of header `name`, exact name first, then compared case-insensitively; or None."),
    nat::function(sig_parse_reset, NAT_FASTKW(py_parse_reset),
                  "The reset moment (Unix seconds) from a reset header value: a delay or an absolute time; or None."),
    nat::function(sig_parse_resets_at, NAT_FASTKW(py_parse_resets_at),
                  "Unix seconds of an ISO-8601 time (naive times are Vietnam time), or None."),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Module execution: imports, constants, functions, class - in that order.

bool bind_float(Borrowed m, const char* name, double v) { return nat::bind(m, name, float_object(v)); }

bool bind_import(Borrowed m, const char* name) { return nat::bind(m, name, Ref::steal(PyImport_ImportModule(name))); }

int exec_throttle(PyObject* m) {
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

    // Functions, in order (the state takes our own objects once exec is done).
    if (PyModule_AddFunctions(m, module_functions) < 0) return -1;

    Ref tmpl = Ref::steal(PyDict_New());
    if (!tmpl) return -1;
    for (PyObject* key : {st.known, st.limit, st.remaining, st.tokens, st.capacity, st.reset_at, st.reset_in, st.rate})
        if (PyDict_SetItem(tmpl.get(), key, Py_None) < 0) return -1;
    if (!st.keep(st.state_template, std::move(tmpl))) return -1;

    // The class; its max_wait default is the constant's value now.
    Ref dflt = st.global(st.DEFAULT_MAX_WAIT);
    if (!dflt || !to_double(dflt.get(), &g_default_max_wait)) return -1;
    if (!nat::init_coroutine_type(m)) return -1;
    Ref type = make_bucket_type(m);
    if (!st.keep(st.bucket_type, type.new_ref()) || !nat::bind(m, "TokenBucket", std::move(type))) return -1;
    return 0;
}

}  // namespace throttle
