// dravina._core.transport.retry: Retry-After parsing, full-jitter backoff,
// the retry decision and a consecutive-failure circuit breaker.
#include "native/native.hpp"

#include <datetime.h>
#include <structmember.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <cstdint>
#include <utility>

namespace {

using nat::Borrowed;
using nat::Ref;

// The module's state. The retry reasons are unaccented on purpose: they end
// up in plain log lines. KEEP: datetime.timezone.utc,
// dataclasses.FrozenInstanceError, random.Random.uniform (the plain function)
// and RetryDecision, held strong for the identity tests against them.
// clang-format off
#define RETRY_STATE(X)                                                                                     \
    X(NAME, BASE_BACKOFF) X(NAME, MAX_BACKOFF) X(NAME, RETRYABLE_STATUS) X(NAME, FATAL_STATUS)             \
    X(NAME, parse_retry_after) X(NAME, backoff_delay) X(NAME, RetryDecision) X(NAME, time) X(NAME, random) \
    X(NAME, uniform) X(NAME, parsedate_to_datetime) X(NAME, tzinfo) X(NAME, replace) X(NAME, timestamp)    \
    X(NAME, utcoffset) X(NAME, retry) X(NAME, delay) X(NAME, reason) X(NAME, rng)                          \
    X(FLOAT, zero, 0.0)                                                                                    \
    X(INT, int_zero, 0) X(INT, int_one, 1) X(INT, breaker_threshold, 5)                                    \
    X(FLOAT, breaker_reset, 10.0)                                                                          \
    X(TEXT, empty, "") X(TEXT, reason_attempts, "het so lan thu")                                          \
    X(TEXT, reason_budget, "het ngan sach thoi gian") X(TEXT, reason_server, "Retry-After cua server")     \
    X(TEXT, reason_backoff, "backoff")                                                                     \
    X(OWN, own_parse, "parse_retry_after") X(OWN, own_backoff, "backoff_delay")                            \
    X(KEEP, utc) X(KEEP, frozen_error) X(KEEP, random_uniform) X(TYPE, decision_type)
// clang-format on
NAT_STATE(State, RETRY_STATE)
State st;

// The other retry reasons, completed where they are used.
constexpr std::string_view kReasonFatal = " tat dinh, thu lai vo ich";  // after "HTTP <status>"
// Follows "HTTP <status>" as well, so the leading space is the separator. Both tails must be plain
// ASCII and at most 88 bytes, because status_reason copies them into a 128-byte buffer after a
// prefix of up to 40 bytes and builds an ASCII string from it.
constexpr std::string_view kReasonNotRetryable = " khong nam trong dien thu lai";
// %U takes Python str objects, here the two results of one_decimal: a wait of 30 against a budget
// of 12.5 reads "can cho 30.0s nhung chi con 12.5s".
constexpr const char kReasonTooLong[] = "can cho %Us nhung chi con %Us";

// ---------------------------------------------------------------- helpers

// A Python int clamped into a C range; exponents beyond it saturate anyway.
long long clamp_int(Borrowed v, long long lo, long long hi) {
    // On overflow the call raises nothing: it returns -1 and puts the sign of the excess in
    // `overflow`, so the flag decides which bound applies. `v` must already be an int, which the
    // callers get from nat::to_int.
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow > 0 || n > hi) return hi;
    if (overflow < 0 || n < lo) return lo;
    return n;
}

// The letters are those of "inf", "infinity", "nan" and the exponent mark. Blanks and commas are
// left out, so an HTTP date such as "Wed, 21 Oct ..." is ruled out at its first character.
bool in_float_alphabet(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    switch (c | 0x20) {  // ASCII lower case for letters
        case 'e':
        case 'i':
        case 'n':
        case 'f':
        case 't':
        case 'y':
        case 'a':
            return c >= 'A';
        default:
            break;
    }
    return c == '+' || c == '-' || c == '.' || c == '_';
}

// Error means a Python exception is set and must be passed on. No means the text is not a number
// and no exception is pending. Yes means *out has been written.
enum class Num { Yes, No, Error };

// Reads stripped text as float() would. Text that cannot be a float literal
// at all is ruled out without raising, which keeps the date form cheap.
Num read_seconds(Borrowed text, double* out) {
    // Non-ASCII text skips this block, since float() also accepts other Unicode digits;
    // PyFloat_FromString below deals with those.
    if (PyUnicode_IS_ASCII(text)) {
        const char* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        // Fifteen digits reach at most 999999999999999, well under 2**53, so the integer loop
        // below loses nothing. The n > 0 test keeps empty text from reading as 0.
        bool digits = n > 0 && n <= 15, underscore = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(p[i]);
            if (!in_float_alphabet(c)) return Num::No;
            if (c < '0' || c > '9') digits = false;
            if (c == '_') underscore = true;
        }
        if (digits) {  // exact below 2**53
            int64_t v = 0;
            // "120" runs through 1, 12 and 120, giving 120.0 without a general float parse.
            for (Py_ssize_t i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
            *out = static_cast<double>(v);
            return Num::Yes;
        }
        // float() accepts "1_000" but PyOS_string_to_double does not, so text with an underscore
        // goes to PyFloat_FromString instead.
        if (!underscore) {
            char* end = nullptr;
            // With an end pointer, parsing stops at the first character that does not fit instead
            // of raising. With no overflow exception given, "1e999" comes back as infinity.
            double v = PyOS_string_to_double(p, &end, nullptr);
            // -1.0 is both the error return and a valid result for "-1", so the exception state
            // has to be asked too.
            if (v == -1.0 && PyErr_Occurred()) {
                // Anything but ValueError, such as a MemoryError, says nothing about the text and
                // is left set for the caller.
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) return Num::Error;
                PyErr_Clear();
                return Num::No;
            }
            // Trailing characters make it no number: "12e" parses as 12 but leaves `end` before
            // the "e".
            if (end != p + n) return Num::No;
            *out = v;
            return Num::Yes;
        }
    }
    // Reached by non-ASCII text and by text with underscores; the interpreter's own float() rules
    // decide here.
    Ref f = Ref::steal(PyFloat_FromString(text));
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return Num::Error;
        PyErr_Clear();
        return Num::No;
    }
    *out = PyFloat_AS_DOUBLE(f.get());
    return Num::Yes;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end of its year.
    y -= m <= 2;
    // The calendar repeats every 400 years, which is 146097 days. The y - 399 form makes the
    // division round down for negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, 0 for 1 March. For 1970-01-01, y is 1969, era 4, yoe 369 and
    // doy 306, so doe is 135080 and the sum 4 * 146097 + 135080 - 719468 comes to 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Seconds since the epoch of a date-time's wall fields, less an offset, when
// that is exact: microseconds below 2**53 convert without rounding, so the
// one division rounds exactly as the interpreter's microseconds / 10**6.
bool exact_seconds(Borrowed dt, int64_t offset_us, double* out) {
    // The wall fields are read as if they were UTC; the zone enters later through offset_us.
    // Integer arithmetic throughout keeps the value exact up to the final division.
    int64_t secs = days_from_civil(PyDateTime_GET_YEAR(dt.get()), PyDateTime_GET_MONTH(dt.get()),
                                   PyDateTime_GET_DAY(dt.get())) *
                       86400 +
                   PyDateTime_DATE_GET_HOUR(dt.get()) * 3600 + PyDateTime_DATE_GET_MINUTE(dt.get()) * 60 +
                   PyDateTime_DATE_GET_SECOND(dt.get());
    // The offset is subtracted because local time is UTC plus offset: 12:00 at +07:00 is 05:00
    // UTC. Dates up to year 9999 stay near 2.5e17 microseconds, far inside int64_t.
    int64_t us = secs * 1000000 + PyDateTime_DATE_GET_MICROSECOND(dt.get()) - offset_us;
    constexpr int64_t kExact = int64_t{1} << 53;
    // 2**53 microseconds is reached around the year 2255. Whole seconds may go beyond it: they are
    // multiples of 10**6, hence of 64, so up to year 9999 the value still fits a double's 53 bits
    // exactly. A later time with a fraction of a second is refused, and the caller falls back to
    // timestamp().
    if ((us >= kExact || us <= -kExact) && us % 1000000 != 0) return false;
    *out = static_cast<double>(us) / 1e6;
    return true;
}

// POSIX timestamp of what the date parser returned; a naive value is UTC.
// Fixed-offset zones (all the parser makes) are computed here; anything
// else goes through the object's own timestamp().
bool date_timestamp(Borrowed dt, double* out) {
    // Stays empty until the object is known to carry a zone. An empty value further down means the
    // tzinfo attribute still has to be checked.
    Ref aware;
    if (PyDateTime_Check(dt)) {
        // A borrowed reference, valid as long as `dt` holds its zone.
        PyObject* tz = PyDateTime_DATE_GET_TZINFO(dt.get());
        if (tz == Py_None || tz == st.utc) {
            if (exact_seconds(dt, 0, out)) return true;
        } else if (Py_IS_TYPE(tz, Py_TYPE(st.utc))) {
            // The exact type of timezone.utc is datetime.timezone, whose offset does not depend on
            // the date. Subclasses and other tzinfo types are not taken here and use timestamp()
            // below.
            Ref offset = nat::call_method(tz, st.utcoffset, dt);
            if (!offset) return false;
            if (PyDelta_Check(offset.get())) {
                // A timedelta keeps seconds and microseconds non-negative and puts the sign in the
                // days: -05:00 is days -1 and seconds 68400, so -86400 + 68400 gives -18000
                // seconds.
                int64_t off = (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86400 +
                               PyDateTime_DELTA_GET_SECONDS(offset.get())) *
                                  1000000 +
                              PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
                if (exact_seconds(dt, off, out)) return true;
            }
        }
        // Aware, but not converted above: no second look at its zone is needed. A naive value
        // leaves `aware` empty and gets UTC attached below.
        if (tz != Py_None) aware = dt.own();
    }
    if (!aware) {
        // Reached by a naive datetime that exact_seconds refused, and by any object that is not a
        // datetime, which a rebound parser may return.
        Ref tz = Ref::steal(PyObject_GetAttr(dt, st.tzinfo));
        if (!tz) return false;
        if (tz.get() == Py_None) {
            // timestamp() on a naive datetime would read it as local time, so UTC is attached
            // first with replace(tzinfo=utc), which changes the zone and leaves the wall fields
            // alone.
            Ref replace = Ref::steal(PyObject_GetAttr(dt, st.replace));
            if (!replace) return false;
            Ref kw = Ref::steal(Py_BuildValue("{sO}", "tzinfo", st.utc));
            if (!kw) return false;
            Ref empty = Ref::steal(PyTuple_New(0));
            if (!empty) return false;
            aware = Ref::steal(PyObject_Call(replace.get(), empty.get(), kw.get()));
            if (!aware) return false;
        } else {
            aware = dt.own();
        }
    }
    Ref ts = nat::call_method(aware.get(), st.timestamp);
    if (!ts) return false;
    return nat::as_double(ts.get(), out);
}

// ---------------------------------------------------------------- parse_retry_after

Ref parse_impl(Borrowed value, Borrowed now) {
    // `value` must be None or a str, because the length macro does not check its argument; both
    // callers test that beforehand. The number form is tried first, then the date form. An empty
    // Ref means an exception is set, while a Python None means there is no usable value.
    if (value == Py_None || PyUnicode_GET_LENGTH(value) == 0) return nat::none();
    Ref text = nat::strip_ws(value);
    if (!text) return {};
    double seconds = 0.0;
    // "-5" gives 0.0. Infinity is passed through, and decide then turns it down against any finite
    // budget.
    switch (read_seconds(text.get(), &seconds)) {
        case Num::Error:
            return {};
        case Num::Yes:
            return Ref::steal(PyFloat_FromDouble(seconds > 0.0 ? seconds : 0.0));  // NaN and -0.0 give 0.0
        case Num::No:
            break;
    }
    if (PyUnicode_GET_LENGTH(text.get()) == 0) return nat::none();  // blanks: no date either
    // Looked up when the function runs, so a parser rebound in the module takes effect.
    Ref parse = st.global(st.parsedate_to_datetime);
    if (!parse) return {};
    Ref dt = nat::call(parse.get(), text.get());
    if (!dt) {
        // A header that is no date reads as absent. An out-of-range zone
        // offset surfaces as OverflowError from the parser: absent too.
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
            PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            return nat::none();
        }
        return {};
    }
    if (dt.get() == Py_None) return nat::none();
    double ts = 0.0;
    if (!date_timestamp(dt.get(), &ts)) return {};
    double t_now = 0.0;
    // A null `now` means the wall clock is read, and that happens only on the date path; a value
    // in seconds needs no clock. A given `now` must be a float object, because the macro reads it
    // unchecked.
    if (now) {
        t_now = PyFloat_AS_DOUBLE(now.get());
    } else {
        Ref time_mod = st.global(st.time);
        if (!time_mod) return {};
        Ref t = nat::call_method(time_mod.get(), st.time);
        if (!t || !nat::as_double(t.get(), &t_now)) return {};
    }
    // With a date at 1000.0 and now at 990.0 the wait is 10.0; with now at 1012.5 the difference
    // is -12.5 and the wait is 0.0. A date in the past thus means "retry at once", not "no
    // header".
    double diff = ts - t_now;
    return Ref::steal(PyFloat_FromDouble(diff > 0.0 ? diff : 0.0));
}

// An omitted `now` arrives as a null a[1], which the function treats like None.
nat::Signature<2> sig_parse{"parse_retry_after", {nat::Param{"value"}, nat::kwonly("now")}};

PyObject* parse_retry_after(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!sig_parse.parse(args, nargs, kwnames, a)) return nullptr;
    // Checked before parse_impl, which applies unchecked str macros to the value.
    if (a[0] != Py_None && !nat::check_exact(a[0], &PyUnicode_Type, "value")) return nullptr;
    Ref now;
    if (a[1] && a[1] != Py_None) {
        double v = 0.0;
        // Converted before the value is looked at, so an unusable `now` raises even when the
        // header is in seconds and the clock would not matter.
        if (!nat::as_double(a[1], &v)) return nullptr;
        now = Ref::steal(PyFloat_FromDouble(v));
        if (!now) return nullptr;
    }
    return parse_impl(a[0], now.get()).release();
}

// ---------------------------------------------------------------- backoff_delay

Ref backoff_impl(Borrowed attempt, Borrowed rng) {
    // Both limits are read from the module on each call, so rebinding them changes later delays.
    // With the initial 0.25 and 8.0, attempt 0 has a ceiling of 0.25, attempt 3 of 2.0 and attempt
    // 5 of 8.0; attempt 6 would give 16.0 and is held at 8.0.
    Ref base_obj = st.global(st.BASE_BACKOFF);
    if (!base_obj) return {};
    double base = 0.0, cap = 0.0;
    if (!nat::as_double(base_obj.get(), &base)) return {};
    Ref cap_obj = st.global(st.MAX_BACKOFF);
    if (!cap_obj || !nat::as_double(cap_obj.get(), &cap)) return {};
    // base * 2**attempt with one rounding; past +-2200 the result is already
    // infinite or zero, so the exponent saturates instead of overflowing.
    double product = std::ldexp(base, static_cast<int>(clamp_int(attempt, -2200, 2200)));
    // A NaN product fails the comparison, so the ceiling is then the cap.
    double ceiling = product < cap ? product : cap;

    Ref source;
    int truthy = 0;
    if (rng && rng != Py_None) {
        // Truth decides, as in `rng or random`: a falsy generator is replaced by the module's
        // `random`, and an exception from its truth test is passed on.
        truthy = PyObject_IsTrue(rng);
        if (truthy < 0) return {};
    }
    if (truthy) {
        source = rng.own();
    } else {
        source = st.global(st.random);
        if (!source) return {};
    }
    // The random module's own `uniform` is a method bound to a shared Random instance, so the
    // default source also qualifies for the short path below. A class that overrides `uniform` has
    // another function and is called normally.
    Ref uniform = Ref::steal(PyObject_GetAttr(source.get(), st.uniform));
    if (!uniform) return {};
    if (PyMethod_Check(uniform.get()) && PyMethod_GET_FUNCTION(uniform.get()) == st.random_uniform) {
        // The standard generator's uniform(a, b) is `a + (b - a) * self.random()`;
        // doing that arithmetic here saves entering the interpreter for it.
        Ref r = nat::call_method(PyMethod_GET_SELF(uniform.get()), st.random);
        // random() is still called as a method, so a subclass or a seeded generator supplies the
        // number. With a ceiling of 2.0 and a draw of 0.4 the delay is 0.8.
        if (!r) return {};
        if (PyFloat_CheckExact(r.get()))
            return Ref::steal(PyFloat_FromDouble(0.0 + (ceiling - 0.0) * PyFloat_AS_DOUBLE(r.get())));
        // An overridden random() may return something other than a float. The same formula then
        // runs through Python's number protocol, in the same order, so the result type and any
        // error match what uniform() would give.
        Ref span = Ref::steal(PyFloat_FromDouble(ceiling - 0.0));
        if (!span) return {};
        Ref scaled = Ref::steal(PyNumber_Multiply(span.get(), r.get()));
        if (!scaled) return {};
        return Ref::steal(PyNumber_Add(st.zero, scaled.get()));
    }
    // Any other source is asked directly for uniform(0.0, ceiling), and its result is returned
    // unconverted.
    Ref high = Ref::steal(PyFloat_FromDouble(ceiling));
    if (!high) return {};
    return nat::call(uniform.get(), st.zero, high.get());
}

// An omitted `rng` reaches backoff_impl as null, which it treats like None.
nat::Signature<2> sig_backoff{"backoff_delay", {nat::Param{"attempt"}, nat::kwonly("rng")}};

PyObject* backoff_delay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!sig_backoff.parse(args, nargs, kwnames, a)) return nullptr;
    // clamp_int needs a real int object, so the conversion comes first, and `attempt` owns the
    // result for the length of the call.
    Ref attempt = nat::to_int(a[0]);
    if (!attempt) return nullptr;
    return backoff_impl(attempt.get(), a[1]).release();
}

// ---------------------------------------------------------------- records

using Decision = nat::Record<3>;
using Breaker = nat::Record<4>;

// The position in these arrays is the field's index everywhere: in the set and get calls, the
// signatures, the repr formats and the member tables. Reordering one means reordering them all.
constexpr const char* kDecisionFields[3] = {"retry", "delay", "reason"};
constexpr const char* kBreakerFields[4] = {"threshold", "reset_after", "_consecutive_failures", "_opened_at"};
constexpr const char kDecisionRepr[] = "%U(retry=%R, delay=%R, reason=%R)";
constexpr const char kBreakerRepr[] = "%U(threshold=%R, reset_after=%R, _consecutive_failures=%R, _opened_at=%R)";
constexpr nat::RecordKind<3> kDecision{kDecisionFields, kDecisionRepr};
constexpr nat::RecordKind<4> kBreaker{kBreakerFields, kBreakerRepr};

// ---------------------------------------------------------------- RetryDecision

// Both record types: pickling state (__setstate__ takes it positionally, as METH_O).
nat::Signature<0> sig_getstate{"__getstate__", {}};
// CPython takes the part before "--" as __text_signature__, which inspect.signature reads; the
// rest is the visible docstring.
constexpr const char kSetstateDoc[] = "__setstate__($self, state, /)\n--\n\nRestores the field values.";

// The actual default objects are filled in by decision_init and given again to the dataclass
// fields in exec_retry. A changed default has to be changed in all three places.
nat::Signature<3> decision_sig{"RetryDecision",
                               {{{"retry"}, nat::optional("delay", "0.0"), nat::optional("reason", "''")}}};

// Fields are written through kDecision.set because ordinary attribute assignment is refused by
// decision_setattro. An omitted optional argument arrives as null and gets its default here.
int decision_init(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* a[3];
    std::array<Ref, 3> keep;
    if (!decision_sig.parse_init(args, kwds, a, keep)) return -1;
    kDecision.set(self, 0, a[0]);
    kDecision.set(self, 1, a[1] ? a[1] : st.zero);
    kDecision.set(self, 2, a[2] ? a[2] : st.empty);
    return 0;
}

PyObject* decision_repr(PyObject* self) { return kDecision.repr(self); }

PyObject* decision_richcompare(PyObject* self, PyObject* other, int op) {
    return kDecision.richcompare(self, other, op);
}

// Frozen and equal by fields, so hashed as the tuple of its fields.
Py_hash_t decision_hash(PyObject* self) {
    Ref t = kDecision.as_tuple(self);
    // -1 is the error return of a hash slot. A field that cannot be hashed makes PyObject_Hash
    // raise, just as hashing a tuple holding it would.
    if (!t) return -1;
    return PyObject_Hash(t.get());
}

int decision_setattro(PyObject* self, PyObject* name, PyObject* value) {
    // The rule of a frozen dataclass: on the class itself any assignment or deletion is refused,
    // whatever the name. On a subclass the three fields stay frozen, while other attributes go
    // through the generic path.
    bool frozen = Py_TYPE(self) == st.decision_type;
    for (int i = 0; i < 3 && !frozen; ++i) {
        int eq = PyUnicode_Check(name) ? PyUnicode_CompareWithASCIIString(name, kDecisionFields[i]) == 0 : 0;
        frozen = eq;
    }
    if (!frozen) return PyObject_GenericSetAttr(self, name, value);
    // The slot serves deletion as well, signalled by a null value; hence the two messages.
    Ref msg = Ref::steal(PyUnicode_FromFormat(value ? "cannot assign to field %R" : "cannot delete field %R", name));
    if (msg) PyErr_SetObject(st.frozen_error, msg.get());
    return -1;
}

PyObject* decision_getstate(PyObject* self, PyObject*) { return kDecision.getstate(self); }

// The flags are 0, so the descriptors themselves allow writing; the freeze comes from
// decision_setattro. T_OBJECT_EX raises AttributeError while a slot is null. The offsets step
// through the pointer array `f` in the order of kDecisionFields.
PyMemberDef decision_members[] = {
    {"retry", T_OBJECT_EX, offsetof(Decision, f) + 0 * sizeof(PyObject*), 0, "try the request again"},
    {"delay", T_OBJECT_EX, offsetof(Decision, f) + 1 * sizeof(PyObject*), 0, "seconds to wait first"},
    {"reason", T_OBJECT_EX, offsetof(Decision, f) + 2 * sizeof(PyObject*), 0, "why, as a short text"},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef decision_methods[] = {
    nat::noargs_method(sig_getstate, NAT_METH(decision_getstate), "The field values, in order."),
    {"__setstate__", NAT_METH(nat::RecordKind<3>::setstate), METH_O, kSetstateDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The hash slot is given next to richcompare because a type that defines comparison does not
// inherit a hash. Traverse and clear are needed since the fields may hold any object and so take
// part in reference cycles.
PyType_Slot decision_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(decision_sig.type_doc("Whether to retry a failed request, after how many seconds, and why."))},
    {Py_tp_new, NAT_SLOT(nat::RecordKind<3>::tp_new)},
    {Py_tp_init, NAT_SLOT(decision_init)},
    {Py_tp_dealloc, NAT_SLOT(nat::RecordKind<3>::dealloc)},
    {Py_tp_traverse, NAT_SLOT(nat::RecordKind<3>::traverse)},
    {Py_tp_clear, NAT_SLOT(nat::RecordKind<3>::clear)},
    {Py_tp_repr, NAT_SLOT(decision_repr)},
    {Py_tp_richcompare, NAT_SLOT(decision_richcompare)},
    {Py_tp_hash, NAT_SLOT(decision_hash)},
    {Py_tp_setattro, NAT_SLOT(decision_setattro)},
    {Py_tp_members, decision_members},
    {Py_tp_methods, decision_methods},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE allows Python subclasses, which is why decision_setattro distinguishes the
// exact type from the rest.
PyType_Spec decision_spec = {"dravina._core.transport.retry.RetryDecision", sizeof(Decision), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, decision_slots};

// Builds a decision: directly for the module's own class, by a call for a
// class rebound in its place.
Ref make_decision(Borrowed cls, bool retry, Borrowed delay, Borrowed reason) {
    // `cls` is the live RetryDecision of the module. A null `delay` stands for "not given" and is
    // used by the refusals in decide.
    PyObject* flag = retry ? Py_True : Py_False;
    if (cls == reinterpret_cast<PyObject*>(st.decision_type)) {
        // tp_alloc bypasses __init__ and returns zeroed fields, so all three must be set here
        // before the object is handed out.
        Ref d = Ref::steal(st.decision_type->tp_alloc(st.decision_type, 0));
        if (!d) return {};
        kDecision.set(d.get(), 0, flag);
        kDecision.set(d.get(), 1, delay ? delay : Borrowed(st.zero));
        kDecision.set(d.get(), 2, reason);
        return d;
    }
    if (delay) {
        // The leading null is a spare slot: PY_VECTORCALL_ARGUMENTS_OFFSET permits the callee to
        // overwrite the element before the arguments for a while. The positional count is 0, so
        // all three values are matched to `names` as keywords, in that order.
        PyObject* args[] = {nullptr, flag, delay, reason};
        Ref names = Ref::steal(PyTuple_Pack(3, st.retry, st.delay, st.reason));
        if (!names) return {};
        return Ref::steal(PyObject_Vectorcall(cls, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
    }
    // Without a delay the keyword is left out, so that a rebound class applies its own default.
    PyObject* args[] = {nullptr, flag, reason};
    Ref names = Ref::steal(PyTuple_Pack(2, st.retry, st.reason));
    if (!names) return {};
    return Ref::steal(PyObject_Vectorcall(cls, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

// ---------------------------------------------------------------- CircuitBreaker

enum { kThreshold, kResetAfter, kFailures, kOpenedAt };

// The two underscored fields are accepted as arguments too, as in a dataclass with these fields.
// The default objects are in breaker_init.
nat::Signature<4> breaker_sig{"CircuitBreaker",
                              {{nat::optional("threshold", "5"), nat::optional("reset_after", "10.0"),
                                nat::optional("_consecutive_failures", "0"), nat::optional("_opened_at")}}};

int breaker_init(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* a[4];
    std::array<Ref, 4> keep;
    if (!breaker_sig.parse_init(args, kwds, a, keep)) return -1;
    // In the order of the enum above. The same defaults are given to the dataclass fields in
    // exec_retry and shown as text in breaker_sig, so the three must agree.
    PyObject* const defaults[4] = {st.breaker_threshold, st.breaker_reset, st.int_zero, Py_None};
    // Arguments are stored without conversion here, which is why the methods below compute and
    // compare through Python's number and comparison protocols instead of C numbers.
    for (int i = 0; i < 4; ++i) kBreaker.set(self, i, a[i] ? a[i] : defaults[i]);
    return 0;
}

PyObject* breaker_repr(PyObject* self) { return kBreaker.repr(self); }

PyObject* breaker_richcompare(PyObject* self, PyObject* other, int op) { return kBreaker.richcompare(self, other, op); }

PyObject* breaker_getstate(PyObject* self, PyObject*) { return kBreaker.getstate(self); }

// `now` is keyword-only and converted to float.
Ref read_now(nat::Signature<1>& sig, PyObject* const* args, Py_ssize_t nargs, Borrowed kwnames) {
    // Both callers do this before they touch the breaker, so a missing or unusable `now` raises
    // with its state unchanged.
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return {};
    double v = 0.0;
    if (!nat::as_double(a[0], &v)) return {};
    return Ref::steal(PyFloat_FromDouble(v));
}

PyObject* breaker_record_success(PyObject* self, PyObject*) {
    // Both fields are reset together. A leftover opening time would keep is_open returning true,
    // and a leftover count would make a later failure open the breaker too early.
    kBreaker.set(self, kFailures, st.int_zero);
    kBreaker.set(self, kOpenedAt, Py_None);
    Py_RETURN_NONE;
}

nat::Signature<1> sig_record_failure{"record_failure", {nat::kwonly_required("now")}};

PyObject* breaker_record_failure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Ref now = read_now(sig_record_failure, args, nargs, kwnames);
    if (!now) return nullptr;
    Ref failures = kBreaker.get(self, kFailures);
    if (!failures) return nullptr;
    // With a threshold of 5, the fifth failure in a row makes the count 5, and 5 >= 5 opens the
    // breaker. The new count is stored before the comparison, so it stays counted even if
    // comparing with the threshold raises.
    Ref count = Ref::steal(PyNumber_Add(failures.get(), st.int_one));
    if (!count) return nullptr;
    kBreaker.set(self, kFailures, count);
    Ref threshold = kBreaker.get(self, kThreshold);
    if (!threshold) return nullptr;
    int reached = PyObject_RichCompareBool(count.get(), threshold.get(), Py_GE);
    if (reached < 0) return nullptr;
    if (reached) {
        // Further failures while open raise the count but do not move the opening time, so they do
        // not lengthen the open period.
        Ref opened = kBreaker.get(self, kOpenedAt);
        if (!opened) return nullptr;
        if (opened.get() == Py_None) kBreaker.set(self, kOpenedAt, now);  // keep the first opening time
    }
    Py_RETURN_NONE;
}

nat::Signature<1> sig_is_open{"is_open", {nat::kwonly_required("now")}};

// More than a query: once the period is over, this call itself closes the breaker. There is no
// timer, so the state changes when a caller asks.
PyObject* breaker_is_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Ref now = read_now(sig_is_open, args, nargs, kwnames);
    if (!now) return nullptr;
    Ref opened = kBreaker.get(self, kOpenedAt);
    if (!opened) return nullptr;
    if (opened.get() == Py_None) Py_RETURN_FALSE;
    Ref reset_after = kBreaker.get(self, kResetAfter);
    if (!reset_after) return nullptr;
    // Opened at 100.0 with reset_after 10.0, it is still open at 109.5 and closes at 110.0,
    // because the limit itself counts as expired. `now` must come from the same clock as the one
    // given to record_failure.
    Ref elapsed = Ref::steal(PyNumber_Subtract(now.get(), opened.get()));
    if (!elapsed) return nullptr;
    int expired = PyObject_RichCompareBool(elapsed.get(), reset_after.get(), Py_GE);
    if (expired < 0) return nullptr;
    if (!expired) Py_RETURN_TRUE;
    // Closed by the timeout, one failure short of opening again.
    Ref threshold = kBreaker.get(self, kThreshold);
    if (!threshold) return nullptr;
    // With a threshold of 5 the count becomes 4: the next failure makes it 5 and reopens the
    // breaker at that failure's time, while a success sets it back to 0. The count is computed
    // before either field is written, so an error here leaves the breaker open and unchanged.
    Ref count = Ref::steal(PyNumber_Subtract(threshold.get(), st.int_one));
    if (!count) return nullptr;
    kBreaker.set(self, kOpenedAt, Py_None);
    kBreaker.set(self, kFailures, count);
    Py_RETURN_FALSE;
}

// This type has no setattr slot of its own, so the fields can be assigned from Python, unlike
// those of RetryDecision. The indices follow the enum.
PyMemberDef breaker_members[] = {
    {"threshold", T_OBJECT_EX, offsetof(Breaker, f) + 0 * sizeof(PyObject*), 0,
     "consecutive failures that open the breaker"},
    {"reset_after", T_OBJECT_EX, offsetof(Breaker, f) + 1 * sizeof(PyObject*), 0,
     "seconds after opening at which it closes again"},
    {"_consecutive_failures", T_OBJECT_EX, offsetof(Breaker, f) + 2 * sizeof(PyObject*), 0,
     "failures since the last success"},
    {"_opened_at", T_OBJECT_EX, offsetof(Breaker, f) + 3 * sizeof(PyObject*), 0,
     "clock reading at which it opened; None while closed"},
    {nullptr, 0, 0, 0, nullptr},
};

nat::Signature<0> sig_record_success{"record_success", {}};

PyMethodDef breaker_methods[] = {
    nat::noargs_method(sig_record_success, NAT_METH(breaker_record_success),
                       "A success: clears the failure count and closes the breaker."),
    nat::method(sig_record_failure, NAT_FASTKW(breaker_record_failure),
                "A failure at clock reading `now`; opens the breaker at the threshold."),
    nat::method(sig_is_open, NAT_FASTKW(breaker_is_open),
                "True while open; closes the breaker once `reset_after` seconds have passed."),
    nat::noargs_method(sig_getstate, NAT_METH(breaker_getstate), "The field values, in order."),
    {"__setstate__", NAT_METH(nat::RecordKind<4>::setstate), METH_O, kSetstateDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Equality goes by fields that change over time, so the hash slot is PyObject_HashNotImplemented
// and a breaker cannot be a dict key or set member.
PyType_Slot breaker_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(breaker_sig.type_doc("Consecutive-failure circuit breaker driven by the caller's clock."))},
    {Py_tp_new, NAT_SLOT(nat::RecordKind<4>::tp_new)},
    {Py_tp_init, NAT_SLOT(breaker_init)},
    {Py_tp_dealloc, NAT_SLOT(nat::RecordKind<4>::dealloc)},
    {Py_tp_traverse, NAT_SLOT(nat::RecordKind<4>::traverse)},
    {Py_tp_clear, NAT_SLOT(nat::RecordKind<4>::clear)},
    {Py_tp_repr, NAT_SLOT(breaker_repr)},
    {Py_tp_richcompare, NAT_SLOT(breaker_richcompare)},
    {Py_tp_hash, NAT_SLOT(PyObject_HashNotImplemented)},
    {Py_tp_members, breaker_members},
    {Py_tp_methods, breaker_methods},
    {0, nullptr},
};

PyType_Spec breaker_spec = {"dravina._core.transport.retry.CircuitBreaker", sizeof(Breaker), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, breaker_slots};

// ---------------------------------------------------------------- decide

nat::Signature<7> sig_decide{
    "decide",
    {nat::kwonly_required("attempt"), nat::kwonly_required("max_retries"), nat::kwonly_required("status"),
     nat::kwonly("retry_after"), nat::kwonly_required("remaining_budget"), nat::kwonly("is_transport_error", "False"),
     nat::kwonly("rng")}};

// Membership in a status table, which may have been rebound to any container.
int contains(Borrowed table, Borrowed status) {
    // Exact types only, so a set subclass with its own __contains__ is still consulted through the
    // general `in` protocol. Returns 1 or 0, or -1 with an exception set.
    if (PyFrozenSet_CheckExact(table) || PySet_CheckExact(table)) return PySet_Contains(table, status);
    return PySequence_Contains(table, status);
}

// "HTTP " + str(status) + tail, written directly: this runs on every refusal.
Ref status_reason(Borrowed status, std::string_view tail) {
    // Yields for example "HTTP 404 tat dinh, thu lai vo ich".
    char buf[128];
    char* p = buf;
    std::memcpy(p, "HTTP ", 5);
    p += 5;
    int overflow = 0;
    long long v = 0;
    if (status == Py_None) {
        std::memcpy(p, "None", 4);
        p += 4;
    } else if (PyLong_CheckExact(status) && (v = PyLong_AsLongLongAndOverflow(status, &overflow), !overflow)) {
        // No error check is needed: a long long takes at most 20 characters, and 35 bytes are free
        // between the prefix and buf + 40.
        p = std::to_chars(p, buf + 40, v).ptr;
    } else {
        // Integers beyond long long and int subclasses, whose str() may differ, are formatted by
        // the interpreter. %s needs a terminated string; the tails passed here are views of whole
        // literals, so data() ends in a NUL.
        return Ref::steal(PyUnicode_FromFormat("HTTP %S%s", status.get(), tail.data()));
    }
    std::memcpy(p, tail.data(), tail.size());
    p += tail.size();
    Py_ssize_t n = p - buf;
    // A maximum character of 127 makes a compact ASCII string with one byte per character, so the
    // buffer can be copied in as it stands.
    Ref text = Ref::steal(PyUnicode_New(n, 127));
    if (!text) return {};
    std::memcpy(PyUnicode_1BYTE_DATA(text.get()), buf, static_cast<std::size_t>(n));
    return text;
}

// Fixed point with one decimal, as format(x, ".1f").
Ref one_decimal(Borrowed x) {
    if (PyFloat_CheckExact(x)) {
        // The returned buffer belongs to the caller and must go back through PyMem_Free, also when
        // building the str fails.
        char* s = PyOS_double_to_string(PyFloat_AS_DOUBLE(x.get()), 'f', 1, 0, nullptr);
        if (!s) return {};
        Ref r = Ref::steal(PyUnicode_FromString(s));
        PyMem_Free(s);
        return r;
    }
    // A rebound parse_retry_after or backoff_delay may return a non-float; the integer 3 still
    // comes out as "3.0".
    Ref spec = Ref::steal(PyUnicode_FromString(".1f"));
    if (!spec) return {};
    return Ref::steal(PyObject_Format(x, spec.get()));
}

PyObject* decide(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[7];
    if (!sig_decide.parse(args, nargs, kwnames, a)) return nullptr;
    // All arguments are converted before any rule is applied, so a bad one raises even when the
    // answer would have been a refusal. The rules then run in a fixed order: attempts, budget,
    // fatal status, retryable status, and last the wait against the budget.
    Ref attempt = nat::to_int(a[0]);
    if (!attempt) return nullptr;
    Ref max_retries = nat::to_int(a[1]);
    if (!max_retries) return nullptr;
    Ref status = a[2] == Py_None ? nat::none() : nat::to_int(a[2]);
    if (!status) return nullptr;
    // An omitted argument is null, and both parse_impl and a rebound parser need a real object, so
    // it becomes None; `rng` below is treated alike.
    PyObject* retry_after = a[3] ? a[3] : Py_None;
    if (retry_after != Py_None && !nat::check_exact(retry_after, &PyUnicode_Type, "retry_after")) return nullptr;
    double budget = 0.0;
    if (!nat::as_double(a[4], &budget)) return nullptr;
    int transport = 0;
    if (a[5]) {
        transport = PyObject_IsTrue(a[5]);
        if (transport < 0) return nullptr;
    }
    PyObject* rng = a[6] ? a[6] : Py_None;

    Ref cls = st.global(st.RetryDecision);
    if (!cls) return nullptr;

    // `attempt` counts the retries already used: with max_retries 3, attempts 0, 1 and 2 may go on
    // and 3 is refused.
    int used_up = PyObject_RichCompareBool(attempt.get(), max_retries.get(), Py_GE);
    if (used_up < 0) return nullptr;
    if (used_up) return make_decision(cls.get(), false, nullptr, st.reason_attempts).release();
    if (budget <= 0.0) return make_decision(cls.get(), false, nullptr, st.reason_budget).release();

    // Tested before the transport flag, so a fatal status is refused even when is_transport_error
    // is true.
    if (status.get() != Py_None) {
        Ref fatal = st.global(st.FATAL_STATUS);
        if (!fatal) return nullptr;
        int is_fatal = contains(fatal.get(), status.get());
        if (is_fatal < 0) return nullptr;
        if (is_fatal) {
            Ref reason = status_reason(status.get(), kReasonFatal);
            if (!reason) return nullptr;
            return make_decision(cls.get(), false, nullptr, reason.get()).release();
        }
    }
    // A transport error needs no status and skips the table. Without that flag a status of None
    // counts as not retryable, and the reason then starts with "HTTP None".
    if (!transport) {
        int retryable = 0;
        if (status.get() != Py_None) {
            Ref table = st.global(st.RETRYABLE_STATUS);
            if (!table) return nullptr;
            retryable = contains(table.get(), status.get());
            if (retryable < 0) return nullptr;
        }
        if (!retryable) {
            Ref reason = status_reason(status.get(), kReasonNotRetryable);
            if (!reason) return nullptr;
            return make_decision(cls.get(), false, nullptr, reason.get()).release();
        }
    }

    Ref parse = st.global(st.parse_retry_after);
    if (!parse) return nullptr;
    // When the module attribute is still the module's own function, its body runs directly; a
    // replacement is called as Python would call it. The null `now` makes parse_impl use the
    // current time for a date.
    Ref wait = parse.get() == st.own_parse ? parse_impl(retry_after, nullptr) : nat::call(parse.get(), retry_after);
    if (!wait) return nullptr;
    // Borrowed from the module's state, so it needs no reference of its own.
    PyObject* reason = st.reason_server;
    // Only None leads to backoff. A header of "0" or a past date gives 0.0, which counts as the
    // server's answer and allows an immediate retry.
    if (wait.get() == Py_None) {
        reason = st.reason_backoff;
        Ref backoff = st.global(st.backoff_delay);
        if (!backoff) return nullptr;
        if (backoff.get() == st.own_backoff) {
            wait = backoff_impl(attempt.get(), rng);
        } else {
            // One positional argument, the attempt, followed by `rng` as a keyword, matching the
            // signature of backoff_delay; the null in front is the spare vectorcall slot.
            PyObject* call_args[] = {nullptr, attempt.get(), rng};
            Ref names = Ref::steal(PyTuple_Pack(1, st.rng));
            if (!names) return nullptr;
            wait = Ref::steal(
                PyObject_Vectorcall(backoff.get(), call_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
        }
        if (!wait) return nullptr;
    }
    Ref budget_obj = Ref::steal(PyFloat_FromDouble(budget));
    if (!budget_obj) return nullptr;
    // Compared as objects because a replaced function may return any type. A wait equal to the
    // budget is allowed. MAX_BACKOFF does not limit a Retry-After wait; only the budget does.
    int too_long = PyObject_RichCompareBool(wait.get(), budget_obj.get(), Py_GT);
    if (too_long < 0) return nullptr;
    if (too_long) {
        Ref w = one_decimal(wait.get());
        if (!w) return nullptr;
        Ref b = one_decimal(budget_obj.get());
        if (!b) return nullptr;
        Ref text = Ref::steal(PyUnicode_FromFormat(kReasonTooLong, w.get(), b.get()));
        if (!text) return nullptr;
        return make_decision(cls.get(), false, nullptr, text.get()).release();
    }
    // The wait is passed on as the object it is, without conversion to float.
    return make_decision(cls.get(), true, wait.get(), reason).release();
}

// ---------------------------------------------------------------- module

PyMethodDef methods[] = {
    nat::function(sig_parse, NAT_FASTKW(parse_retry_after),
                  "Seconds to wait from a Retry-After value (seconds or an HTTP date), or None when unreadable."),
    nat::function(sig_backoff, NAT_FASTKW(backoff_delay),
                  "Full-jitter exponential backoff: uniform between 0 and BASE_BACKOFF * 2**attempt, capped at "
                  "MAX_BACKOFF."),
    nat::function(sig_decide, NAT_FASTKW(decide), "Whether a failed request is tried again, after how long, and why."),
    {nullptr, nullptr, 0, nullptr},
};

// Makes a C++-built class a dataclass: a throwaway class with the same
// annotated fields goes through dataclasses.dataclass, and its field
// records, parameters and match args are taken over.
bool register_dataclass(Borrowed dataclass, Borrowed cls, const char* name, Ref annotations, Ref defaults,
                        bool frozen) {
    // dataclass() takes the fields and their order from __annotations__ and the defaults from
    // class attributes of the same names, so the namespace holds both.
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) return false;
    if (PyDict_SetItemString(ns.get(), "__annotations__", annotations.get()) < 0) return false;
    if (PyDict_Update(ns.get(), defaults.get()) < 0) return false;
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return false;
    // The same as type(name, (), ns). The template stays separate from `cls`, so the methods that
    // dataclass() generates do not replace the C++ slots.
    Ref tmpl = Ref::steal(
        PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", name, bases.get(), ns.get()));
    if (!tmpl) return false;
    // Here `frozen` affects the template and the parameters copied from it. What actually refuses
    // assignment on RetryDecision is decision_setattro, so the flag has to match what the C++ type
    // does.
    Ref kw = Ref::steal(Py_BuildValue("{sO}", "frozen", frozen ? Py_True : Py_False));
    if (!kw) return false;
    Ref args = Ref::steal(PyTuple_Pack(1, tmpl.get()));
    if (!args) return false;
    Ref done = Ref::steal(PyObject_Call(dataclass, args.get(), kw.get()));
    if (!done) return false;
    // From 3.13 a dataclass also answers copy.replace() through __replace__.
    for (const char* attr : {
             "__dataclass_fields__", "__dataclass_params__", "__match_args__",
#if PY_VERSION_HEX >= 0x030D0000
                 "__replace__",
#endif
         }) {
        // dataclasses.fields(), asdict() and is_dataclass() look for __dataclass_fields__, and
        // class patterns in a match statement use __match_args__.
        Ref v = Ref::steal(PyObject_GetAttrString(done.get(), attr));
        if (!v || PyObject_SetAttrString(cls, attr, v.get()) < 0) return false;
    }
    return PyObject_SetAttrString(cls, "__annotations__", annotations.get()) == 0;
}

int exec_retry(PyObject* m) {
    // Imports.
    PyDateTime_IMPORT;
    // The import macro reports failure by leaving this pointer null. The datetime check macros
    // used by date_timestamp go through it, so it has to be loaded before any date is parsed.
    if (!PyDateTimeAPI) return -1;
    Ref time_mod = Ref::steal(PyImport_ImportModule("time"));
    if (!nat::bind(m, "time", std::move(time_mod))) return -1;
    Ref random_mod = Ref::steal(PyImport_ImportModule("random"));
    if (!random_mod) return -1;
    // Read from the class, `uniform` is the plain function. Read from an instance it would be a
    // new bound method every time, which could not be compared by identity in backoff_impl.
    Ref random_cls = nat::import_from("random", "Random");
    if (!random_cls || !st.keep(st.random_uniform, Ref::steal(PyObject_GetAttr(random_cls.get(), st.uniform))))
        return -1;
    if (!nat::bind(m, "random", std::move(random_mod))) return -1;
    if (!nat::bind(m, "parsedate_to_datetime", nat::import_from("email.utils", "parsedate_to_datetime"))) return -1;
    Ref timezone = nat::import_from("datetime", "timezone");
    if (!timezone) return -1;
    if (!st.keep(st.utc, Ref::steal(PyObject_GetAttrString(timezone.get(), "utc")))) return -1;
    Ref dataclass = nat::import_from("dataclasses", "dataclass");
    if (!dataclass) return -1;
    if (!st.keep(st.frozen_error, nat::import_from("dataclasses", "FrozenInstanceError"))) return -1;

    // Constants.
    if (!nat::bind(m, "BASE_BACKOFF", Ref::steal(PyFloat_FromDouble(0.25)))) return -1;
    if (!nat::bind(m, "MAX_BACKOFF", Ref::steal(PyFloat_FromDouble(8.0)))) return -1;
    // PySet_Add may fill a frozenset while it is new and not yet visible to other code, so the set
    // is completed before it is returned.
    auto status_set = [](std::initializer_list<long> codes) -> Ref {
        Ref s = Ref::steal(PyFrozenSet_New(nullptr));
        if (!s) return {};
        for (long c : codes) {
            Ref v = Ref::steal(PyLong_FromLong(c));
            if (!v || PySet_Add(s.get(), v.get()) < 0) return {};
        }
        return s;
    };
    if (!nat::bind(m, "RETRYABLE_STATUS", status_set({429, 500, 502, 503, 504}))) return -1;
    // No code is in both tables. A status in neither, such as 418, is refused as not retryable
    // unless it comes with a transport error.
    if (!nat::bind(m, "FATAL_STATUS", status_set({400, 401, 403, 404, 409, 422, 426}))) return -1;

    // Classes (the functions came from the method table).

    Ref decision = nat::make_type(m, decision_spec, {"retry", "delay", "reason"});
    if (!decision) return -1;
    {
        // The dict keeps insertion order, and dataclass() turns that into the field order, so it
        // has to follow kDecisionFields.
        Ref ann = Ref::steal(
            Py_BuildValue("{sOsOsO}", "retry", &PyBool_Type, "delay", &PyFloat_Type, "reason", &PyUnicode_Type));
        // `retry` has no default and is therefore missing here, just as decision_sig requires it.
        Ref defs = Ref::steal(Py_BuildValue("{sOsO}", "delay", st.zero, "reason", st.empty));
        if (!ann || !defs) return -1;
        if (!register_dataclass(dataclass.get(), decision.get(), "RetryDecision", std::move(ann), std::move(defs),
                                true))
            return -1;
    }
    Ref breaker = nat::make_type(m, breaker_spec, {"threshold", "reset_after", "_consecutive_failures", "_opened_at"});
    if (!breaker) return -1;
    {
        // Evaluates `float | None`, the annotation for an opening time that is None while the
        // breaker is closed.
        Ref optional_float = Ref::steal(PyNumber_Or(reinterpret_cast<PyObject*>(&PyFloat_Type), Py_None));
        if (!optional_float) return -1;
        Ref ann = Ref::steal(Py_BuildValue("{sOsOsOsO}", "threshold", &PyLong_Type, "reset_after", &PyFloat_Type,
                                           "_consecutive_failures", &PyLong_Type, "_opened_at", optional_float.get()));
        Ref defs = Ref::steal(Py_BuildValue("{sOsOsOsO}", "threshold", st.breaker_threshold, "reset_after",
                                            st.breaker_reset, "_consecutive_failures", st.int_zero, "_opened_at",
                                            Py_None));
        if (!ann || !defs) return -1;
        if (!register_dataclass(dataclass.get(), breaker.get(), "CircuitBreaker", std::move(ann), std::move(defs),
                                false))
            return -1;
    }
    // Strong: identity tests must not outlive a deleted module attribute.
    if (!st.keep(st.decision_type, decision.new_ref())) return -1;
    // The state takes its own reference first, because the move empties `decision`.
    if (!nat::bind(m, "RetryDecision", std::move(decision))) return -1;
    if (!nat::bind(m, "CircuitBreaker", std::move(breaker))) return -1;
    return 0;
}

}  // namespace

NAT_MODULE("dravina._core.transport", retry,
           "Retry policy: Retry-After, full-jitter backoff, retry decision and circuit breaker.", methods, exec_retry,
           st)
