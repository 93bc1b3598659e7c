// dravina._core.calendar.trading: trading days of the Vietnamese exchange in
// Vietnam time, the fallback holiday table and TradingCalendar, and the
// module's execution. The cache file lives in trading_cache.cpp, the shared
// state in trading_shared.hpp, the plain date rules in date_rules.hpp.
//
// Every function reads the module-level names it uses from the module dict
// when it runs, so rebinding a module attribute changes later calls. Where a
// name still holds the object this module bound (our own _as_date, the real
// datetime classes), the C++ side takes a direct path with the same result.
#include "calendar/trading_shared.hpp"

namespace trading {

// --- dates -----------------------------------------------------------------

bool is_real(Borrowed candidate, PyTypeObject* type) { return candidate == reinterpret_cast<PyObject*>(type); }

// Operators arrive here as the interpreter's Py_LT to Py_GE and are handed to date_rules::compare
// as bare integers with no translation. If the two numberings differed, comparisons would silently
// give the answer to another operator, so the build stops instead.
static_assert(Py_LT == date_rules::LT && Py_LE == date_rules::LE && Py_EQ == date_rules::EQ &&
              Py_NE == date_rules::NE && Py_GT == date_rules::GT && Py_GE == date_rules::GE);

// The packed key of a date (or a date-time's date).
long date_key(Borrowed d) {
    // The day takes the low 5 bits, the month the next 4 and the year the rest, so no field runs
    // into another. For 2025-01-29 this is 2025 * 512 + 1 * 32 + 29 = 1036861. The accessors also
    // work on a datetime, whose layout begins like a date's.
    return date_rules::day_key(PyDateTime_GET_YEAR(d.get()), PyDateTime_GET_MONTH(d.get()),
                               PyDateTime_GET_DAY(d.get()));
}

using date_rules::time_key;
using date_rules::weekday_of;
bool key_compare(long long a, long long b, int op) { return date_rules::compare(a, b, op); }

// Rich comparison as a truth value; two plain dates are compared directly.
int compare(Borrowed a, Borrowed b, int op) {
    // The check is for the exact type because a datetime is also a date, and a subclass may define
    // its own operators. Those go to the interpreter's comparison, which may raise, so callers
    // must treat -1 as an error and not as true.
    if (PyDate_CheckExact(a) && PyDate_CheckExact(b)) return key_compare(date_key(a), date_key(b), op);
    return PyObject_RichCompareBool(a, b, op);
}

// `day.weekday() <op> 5` as a truth value.
int weekday_vs_five(Borrowed day, int op) {
    // Only the exact types take the arithmetic path, since a subclass may override weekday().
    // Saturday 2025-02-01 gives 5, so Py_LT answers 0 (no weekday) and Py_GE answers 1 (weekend).
    // The result is -1 when the method or the comparison raises.
    if (PyDate_CheckExact(day) || PyDateTime_CheckExact(day))
        return key_compare(
            weekday_of(PyDateTime_GET_YEAR(day.get()), PyDateTime_GET_MONTH(day.get()), PyDateTime_GET_DAY(day.get())),
            5, op);
    Ref wd = nat::vmethod(st.weekday, {day});
    if (!wd) return -1;
    return PyObject_RichCompareBool(wd.get(), st.five, op);
}

// moment.date()
Ref date_of(Borrowed moment) {
    // Takes the date fields as they stand in the moment's own clock, with no zone conversion. A
    // caller that wants the Vietnamese date must convert first, as now_vn_impl does. Anything but
    // an exact datetime answers through its own date() method.
    if (PyDateTime_CheckExact(moment))
        return Ref::steal(PyDate_FromDate(PyDateTime_GET_YEAR(moment.get()), PyDateTime_GET_MONTH(moment.get()),
                                          PyDateTime_GET_DAY(moment.get())));
    return nat::vmethod(st.date, {moment});
}

// `moment.time() <op> SESSION_CLOSE` as a truth value.
int time_vs_close(Borrowed moment, int op) {
    // The close is read on each call, so rebinding SESSION_CLOSE changes the next answer.
    Ref close = st.global(st.SESSION_CLOSE);
    if (!close) return -1;
    // moment.time() drops the zone, so the direct path is valid only when the close carries none
    // either. A close with a tzinfo is left to Python's own comparison rules for naive and aware
    // times.
    if (PyDateTime_CheckExact(moment) && PyTime_CheckExact(close.get()) &&
        PyDateTime_TIME_GET_TZINFO(close.get()) == Py_None) {
        // Both sides become microseconds since midnight. A close of 15:00 is 54,000,000,000, and
        // 14:59:59.999999 is one less, so Py_GE turns true exactly at 15:00:00 and Py_LT is false
        // from that same instant.
        long long a = time_key(PyDateTime_DATE_GET_HOUR(moment.get()), PyDateTime_DATE_GET_MINUTE(moment.get()),
                               PyDateTime_DATE_GET_SECOND(moment.get()), PyDateTime_DATE_GET_MICROSECOND(moment.get()));
        long long b = time_key(PyDateTime_TIME_GET_HOUR(close.get()), PyDateTime_TIME_GET_MINUTE(close.get()),
                               PyDateTime_TIME_GET_SECOND(close.get()), PyDateTime_TIME_GET_MICROSECOND(close.get()));
        return key_compare(a, b, op);
    }
    Ref t = nat::vmethod(st.time, {moment});
    if (!t) return -1;
    return PyObject_RichCompareBool(t.get(), close.get(), op);
}

// ---------------------------------------------------------------------------
// Trading-day rules

Ref as_date_impl(Borrowed value) {
    Ref cls = st.global(st.datetime);
    if (!cls) return {};
    // The type test alone is enough only while the module's datetime is the real class and the
    // value is an exact date or datetime. With a replaced class, or a value of another type,
    // isinstance must decide, and it can run Python code and fail.
    int is_datetime;
    if (is_real(cls.get(), PyDateTimeAPI->DateTimeType) && (PyDate_CheckExact(value) || PyDateTime_CheckExact(value)))
        is_datetime = PyDateTime_CheckExact(value);
    else
        is_datetime = PyObject_IsInstance(value, cls.get());
    if (is_datetime < 0) return {};
    // A value that is no datetime passes through unchanged, whatever its type. No check for a date
    // happens here, so a wrong type shows up later, when a comparison, a weekday or a set lookup
    // is tried on it.
    if (!is_datetime) return value.own();
    return date_of(value);
}

// _as_date(value) through the module namespace.
Ref as_date_live(Borrowed value) {
    Ref fn = st.global(st._as_date);
    if (!fn) return {};
    // The identity test keeps the shortcut honest: only while the name still holds this module's
    // own function may the C++ body run in its place. A replacement is called as an ordinary
    // Python callable, and its result is used as it comes.
    if (fn.get() == st.fn_as_date) return as_date_impl(value);
    return nat::vcall(fn.get(), {value});
}

// The table as built at import (a frozenset, so it never changes) and its
// dates as packed keys: while FALLBACK_HOLIDAYS is still that object, a plain
// date is looked up by key, without hashing a new date object (the set is
// st.builtin_holidays).
long g_holiday_keys[std::size(kFallbackHolidayIso)];

// The weekday test comes first, so a weekend day answers False without reading the holiday table.
// Only Monday to Friday reach the table, and there a listed day answers False.
Ref fallback_impl(Borrowed day) {
    int weekday_ok = weekday_vs_five(day, Py_LT);
    if (weekday_ok < 0) return {};
    if (!weekday_ok) return nat::boolean(false);
    Ref holidays = st.global(st.FALLBACK_HOLIDAYS);
    if (!holidays) return {};
    // Both conditions are needed. The packed keys describe only the set built at start-up, so a
    // rebound table must be asked itself, and a date subclass may have its own hash or equality.
    // The weekday argument can be a fixed true because weekends have already returned.
    if (holidays.get() == st.builtin_holidays && PyDate_CheckExact(day))
        return nat::boolean(date_rules::fallback_is_trading_day(date_key(day), true, g_holiday_keys));
    int holiday = PySequence_Contains(holidays.get(), day);
    if (holiday < 0) return {};
    return nat::boolean(!holiday);
}

// The route other calendar code takes to the fallback rule. It honours a rebound
// _fallback_is_trading_day, while the Python entry point below runs the built-in rule directly, as
// the function object itself must.
Ref fallback_live(Borrowed day) {
    Ref fn = st.global(st._fallback_is_trading_day);
    if (!fn) return {};
    if (fn.get() == st.fn_fallback) return fallback_impl(day);
    return nat::vcall(fn.get(), {day});
}

nat::Signature<1> sig_as_date{"_as_date", {nat::Param{"value"}}};

PyObject* py_as_date(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_as_date.parse(args, nargs, kwnames, a)) return nullptr;
    // release() passes the reference on to the interpreter. An empty Ref becomes nullptr, which
    // tells the interpreter that an exception is already set; the other entry points return their
    // results the same way.
    return as_date_impl(a[0]).release();
}

// Calls datetime.now(VIETNAM_TZ) with both names read from the module at call time. Replacing
// either one therefore moves the clock of calendars that use the default, without building them
// again.
PyObject* py_default_now(PyObject*, PyObject*) {
    Ref cls = st.global(st.datetime);
    if (!cls) return nullptr;
    Ref tz = st.global(st.VIETNAM_TZ);
    if (!tz) return nullptr;
    return nat::vmethod(st.now, {cls.get(), tz.get()}).release();
}

nat::Signature<1> sig_fallback_is_trading_day{"_fallback_is_trading_day", {nat::Param{"day"}}};

PyObject* py_fallback_is_trading_day(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_fallback_is_trading_day.parse(args, nargs, kwnames, a)) return nullptr;
    return fallback_impl(a[0]).release();
}

// ---------------------------------------------------------------------------
// TradingCalendar. State lives in the instance __dict__ (_now, _sessions,
// _range); every call from one method to another goes through the instance.

bool set_attr(Borrowed self, Borrowed name, Borrowed value) { return PyObject_SetAttr(self, name, value) == 0; }

// first <= day <= last for a non-None range.
int range_covers(Borrowed range, Borrowed day) {
    // Gives 1 when the day lies inside, both ends included, 0 when outside and -1 on an error. The
    // range is an instance attribute that Python code can set, so anything but an exact pair is
    // read through the sequence protocol, where each access can fail.
    Ref first, last;
    if (PyTuple_CheckExact(range) && PyTuple_GET_SIZE(range) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(range.get(), 0));
        last = Ref::borrow(PyTuple_GET_ITEM(range.get(), 1));
    } else {
        first = Ref::steal(PySequence_GetItem(range, 0));
        if (!first) return -1;
        last = Ref::steal(PySequence_GetItem(range, 1));
        if (!last) return -1;
    }
    int lo = compare(first.get(), day, Py_LE);
    // Returns 0 and -1 alike at once. Like Python's chained comparison, the upper bound is not
    // compared when the lower one has already failed or raised.
    if (lo <= 0) return lo;
    return compare(day, last.get(), Py_LE);
}

nat::Signature<1> sig_init{"__init__", {nat::kwonly("now")}};

PyObject* tc_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_init.parse(args, nargs, kwnames, a)) return nullptr;
    Ref clock;
    // An omitted clock and an explicit None mean the same: the default clock. The slot is tested
    // for null first because an omitted optional argument has no object to compare.
    if (a[0] && a[0] != Py_None) {
        clock = Ref::borrow(a[0]);
    } else {
        // The default is looked up when the calendar is built and then stored on the instance.
        // Rebinding _default_now later affects calendars created afterwards, not this one.
        clock = st.global(st._default_now);
        if (!clock) return nullptr;
    }
    Ref empty = Ref::steal(PyFrozenSet_New(nullptr));
    if (!empty) return nullptr;
    // A range of None is the mark of fallback mode: the other methods test it, not the empty
    // session set, to learn whether loaded sessions may decide. Both attributes must exist before
    // another method runs, since those read them without a default.
    if (!set_attr(self, st._now, clock.get()) || !set_attr(self, st._sessions, empty.get()) ||
        !set_attr(self, st._range, Py_None))
        return nullptr;
    Py_RETURN_NONE;
}

// min and max of a set of arbitrary objects, as the builtins would find them.
bool generic_bounds(Borrowed set, Ref* lo, Ref* hi) {
    // Both outputs must be empty on entry, because an empty lower bound marks the first item,
    // which seeds both ends. The set must not be empty either if the caller means to use the
    // bounds.
    Ref it = Ref::steal(PyObject_GetIter(set));
    if (!it) return false;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (!*lo) {
            *lo = item.new_ref();
            *hi = std::move(item);
            continue;
        }
        // Strict comparisons keep the earlier item when two are equal, as min() and max() do. An
        // item is tested against both ends separately, and its reference is moved away only in the
        // last step, after both tests have used it.
        int less = PyObject_RichCompareBool(item.get(), lo->get(), Py_LT);
        if (less < 0) return false;
        if (less) *lo = item.new_ref();
        int greater = PyObject_RichCompareBool(item.get(), hi->get(), Py_GT);
        if (greater < 0) return false;
        if (greater) *hi = std::move(item);
    }
    // The iterator returns null both at its end and on an error, so the pending exception is the
    // only way to tell a finished scan from a broken one.
    return !PyErr_Occurred();
}

nat::Signature<1> sig_load{"load", {nat::Param{"sessions"}}};

PyObject* tc_load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_load.parse(args, nargs, kwnames, a)) return nullptr;
    // A fresh frozenset may be filled in place before anyone else sees it.
    Ref sessions = Ref::steal(PyFrozenSet_New(nullptr));
    if (!sessions) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(a[0]));
    if (!it) return nullptr;
    // Plain dates keep their bounds as packed keys; anything else falls back
    // to the ordinary comparisons once the set is complete.
    bool all_plain = true;
    // These hold a meaningful value only once the matching lo or hi object is set. The loop
    // therefore tests the object before the key, and the starting zeros never take part in a
    // comparison.
    long lo_key = 0, hi_key = 0;
    Ref lo, hi;
    // _as_date (and the datetime class it tests against) are read again
    // whenever the module dict may have changed since they were last read:
    // when the watcher says so (3.12 on; 3.11 has none and says so always),
    // unless no Python code can have run since. A list's or tuple's iterator
    // and a plain date added to a set of plain dates run none (and make no
    // object the collector tracks, so no finaliser runs either).
    Ref as_date_fn;
    // ours says that _as_date is still this module's function. plain_dates_pass adds that it tests
    // against the real datetime class, in which case an exact date would come back unchanged and
    // the call can be skipped.
    bool ours = false, plain_dates_pass = false;
    uint64_t seen_version = 0;
    // Only exact lists and tuples qualify. A generator or a subclass may run Python code for each
    // item, and that code could rebind the names this loop has cached.
    const bool quiet_source = PyList_CheckExact(a[0]) || PyTuple_CheckExact(a[0]);
    bool quiet = false;  // nothing ran since the last read
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        // The counter is taken before the names are read. If something changes the module dict
        // during the lookups, the stored number is already out of date and the next round reads
        // the names again.
        uint64_t version = g_dict_watch.generation();
        if (!as_date_fn || (version != seen_version && !quiet)) {
            as_date_fn = st.global(st._as_date);
            if (!as_date_fn) return nullptr;
            ours = as_date_fn.get() == st.fn_as_date;
            // Cleared on each new read, so that a verdict about the previous function or class
            // cannot outlive it. It turns true again only when both lookups confirm the built-in
            // pair.
            plain_dates_pass = false;
            if (ours) {
                Ref cls = st.global(st.datetime);
                if (!cls) return nullptr;
                plain_dates_pass = is_real(cls.get(), PyDateTimeAPI->DateTimeType);
            }
            seen_version = version;
        }
        Ref day;
        // Evaluated for the current item but consulted at the top of the next round, where it
        // vouches that nothing ran in between. all_plain is part of it because adding to a set
        // that holds other objects can call their __eq__.
        quiet = quiet_source && all_plain && plain_dates_pass && PyDate_CheckExact(item.get());
        if (quiet)
            day = std::move(item);
        else
            day = ours ? as_date_impl(item.get()) : nat::vcall(as_date_fn.get(), {item.get()});
        // Equal days collapse in the set, so duplicates in the input do no harm. A failed
        // conversion or an unhashable result ends the load before the instance has been touched.
        if (!day || PySet_Add(sessions.get(), day.get()) < 0) return nullptr;
        if (!all_plain) continue;
        // One result that is not an exact date ends the key tracking for good. The bounds found so
        // far cover only the days before it, and are thrown away after the loop.
        if (!PyDate_CheckExact(day.get())) {
            all_plain = false;
            continue;
        }
        long key = date_key(day.get());
        // For 2025-01-03 followed by 2025-01-02 the keys are 1036835 and 1036834: the first day
        // sets both ends, the second replaces only the lower. An equal key replaces nothing.
        if (!lo || key < lo_key) {
            lo_key = key;
            lo = day.new_ref();
        }
        // The upper bound is handled last because it moves the day out of its variable; the lower
        // bound above had to take an extra reference instead.
        if (!hi || key > hi_key) {
            hi_key = key;
            hi = std::move(day);
        }
    }
    // The loop also ends when the iterator raises. Without this test a source that breaks halfway
    // would be stored as a complete but shorter calendar.
    if (PyErr_Occurred()) return nullptr;
    // Everything is computed before anything is stored: a load that fails
    // leaves the calendar as it was.
    Ref range;
    // Loading nothing stores a range of None, which puts the calendar back into fallback mode,
    // even if sessions had been loaded before.
    if (PySet_GET_SIZE(sessions.get()) == 0) {
        range = nat::none();
    } else {
        // The partial bounds must be cleared first, since generic_bounds takes a filled lower
        // bound for a scan already begun. It then compares the whole set with the objects' own
        // operators, which fails for values that have no common order.
        if (!all_plain) {
            lo.reset();
            hi.reset();
            if (!generic_bounds(sessions.get(), &lo, &hi)) return nullptr;
        }
        range = Ref::steal(PyTuple_Pack(2, lo.get(), hi.get()));
        if (!range) return nullptr;
    }
    if (!set_attr(self, st._sessions, sessions.get()) || !set_attr(self, st._range, range.get())) return nullptr;
    Py_RETURN_NONE;
}

nat::Signature<0> sig_source{"source", {}};

PyObject* tc_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!sig_source.parse(args, nargs, kwnames, nullptr)) return nullptr;
    (void)args;
    Ref range = getattr(self, st._range);
    if (!range) return nullptr;
    // Decided by the range alone, so a calendar given an empty sequence still reports the
    // fallback.
    return Py_NewRef(range.get() == Py_None ? st.fallback : st.backend);
}

// Inside the loaded range the sessions have the last word; outside it, or with nothing loaded, the
// weekday and holiday rule answers. The day is normalised first, so a datetime is judged by its
// own calendar date.
Ref is_trading_day_impl(Borrowed self, Borrowed day) {
    Ref target = as_date_live(day);
    if (!target) return {};
    Ref range = getattr(self, st._range);
    if (!range) return {};
    if (range.get() != Py_None) {
        int covered = range_covers(range.get(), target.get());
        if (covered < 0) return {};
        if (covered) {
            Ref sessions = getattr(self, st._sessions);
            if (!sessions) return {};
            int member = PySequence_Contains(sessions.get(), target.get());
            if (member < 0) return {};
            // Returned for a missing day too. A weekday inside the range that is not among the
            // sessions is a closed day, and the fallback rule must not be asked to overrule that.
            return nat::boolean(member);
        }
    }
    return fallback_live(target.get());
}

nat::Signature<1> sig_is_trading_day{"is_trading_day", {nat::Param{"day"}}};

PyObject* tc_is_trading_day(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    // The usual call, one positional argument, skips the general parser. Other shapes go through
    // it, so keywords are accepted and a wrong call gets the parser's error. The similar tests in
    // the methods below serve the same end.
    if (nargs == 1 && !kwnames) {
        a[0] = args[0];
    } else if (!sig_is_trading_day.parse(args, nargs, kwnames, a)) {
        return nullptr;
    }
    return is_trading_day_impl(self, a[0]).release();
}

// The nearest trading day strictly after (direction 1) or before (-1) day.
Ref step_impl(Borrowed self, Borrowed day, Borrowed direction_arg) {
    // The direction is reduced to an integer by type: an int is kept, and a float such as 1.9 is
    // truncated to 1. A string is refused with TypeError, although int() would parse it, because
    // the type has no numeric conversion.
    Ref direction;
    if (PyLong_Check(direction_arg)) {
        direction = direction_arg.own();
    } else if (PyFloat_Check(direction_arg) || PyIndex_Check(direction_arg) ||
               (Py_TYPE(direction_arg)->tp_as_number && Py_TYPE(direction_arg)->tp_as_number->nb_int)) {
        direction = Ref::steal(PyNumber_Long(direction_arg));
    } else if (Py_TYPE(direction_arg)->tp_as_number && Py_TYPE(direction_arg)->tp_as_number->nb_float &&
               !PyComplex_Check(direction_arg)) {
        double v = PyFloat_AsDouble(direction_arg);
        // -1.0 is both the error mark and a valid direction, so the value alone proves nothing;
        // only a pending exception makes it a failure. The scan limit below needs the same double
        // test.
        if (v == -1.0 && PyErr_Occurred()) return {};
        direction = Ref::steal(PyLong_FromDouble(v));
    } else {
        return nat::raise(PyExc_TypeError, "an integer is required (got type %.200s)", Py_TYPE(direction_arg)->tp_name);
    }
    if (!direction) return {};
    Ref max_obj = st.global(st.MAX_SCAN_DAYS);
    if (!max_obj) return {};
    // Accepts what range() would accept: an integer or an object with __index__, but not a float.
    // The original object is kept as well, since the error message formats that one.
    Ref max_index = Ref::steal(PyNumber_Index(max_obj.get()));
    if (!max_index) return {};
    Py_ssize_t max_days = PyLong_AsSsize_t(max_index.get());
    if (max_days == -1 && PyErr_Occurred()) return {};
    Ref delta_cls = st.global(st.timedelta);
    if (!delta_cls) return {};
    Ref delta;
    int overflow = 0;
    // An integer too large for a long also yields -1, the same value as a step back. The overflow
    // flag tells them apart, so it has to be tested before unit is believed.
    long unit = PyLong_CheckExact(direction.get()) ? PyLong_AsLongAndOverflow(direction.get(), &overflow) : 0;
    // Steps of one day with the real timedelta class use the two prebuilt deltas. Other
    // directions, and a replaced class, go through timedelta(days=direction), so a direction of 2
    // moves two days at a time and tests only those days.
    if (is_real(delta_cls.get(), PyDateTimeAPI->DeltaType) && !overflow && (unit == 1 || unit == -1))
        delta = Ref::borrow(unit == 1 ? st.day_forward : st.day_back);
    else
        delta = nat::vcall(delta_cls.get(), {direction.get()}, st.kw_days);
    if (!delta) return {};
    Ref cursor = day.own();
    // The delta is added before the test, so the starting day itself is never returned. From
    // Friday 2025-01-03 with direction 1 the scan tries the 4th, the 5th and then Monday the 6th.
    // A limit of zero or less skips the loop and goes straight to the error.
    for (Py_ssize_t i = 0; i < max_days; ++i) {
        cursor = Ref::steal(PyNumber_Add(cursor.get(), delta.get()));
        if (!cursor) return {};
        // Asks through the instance, so an override of is_trading_day in a subclass steers the
        // scan. The answer may be any object and is reduced to a truth value, with -1 for a failed
        // call.
        int trading = truth(nat::vmethod(st.is_trading_day, {self, cursor.get()}));
        if (trading < 0) return {};
        if (trading) return cursor;
    }
    // The exception class is looked up only now that the scan has found nothing, so a successful
    // step does not depend on it.
    Ref error_cls = st.global(st.DataError);
    if (!error_cls) return {};
    Ref count = Ref::steal(PyObject_Format(max_obj.get(), st.empty));
    if (!count) return {};
    Ref iso = nat::vmethod(st.isoformat, {day});
    if (!iso) return {};
    Ref iso_text = Ref::steal(PyObject_Format(iso.get(), st.empty));
    if (!iso_text) return {};
    Ref message = Ref::steal(
        PyUnicode_FromFormat("%s%U%s%U%s", kScanPrefix, count.get(), kScanMiddle, iso_text.get(), kScanSuffix));
    if (!message) return {};
    // The exception is built by calling the class read above, so a rebound class is respected. The
    // empty result that follows reports failure to the caller, with the exception already set.
    nat::raise_instance(nat::vcall(error_cls.get(), {message.get()}));
    return {};
}

nat::Signature<2> sig_step{"_step", {nat::Param{"day"}, nat::Param{"direction"}}};

PyObject* tc_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    // Same shortcut for two positional arguments. The copied pointers are borrowed from the
    // caller, who keeps the objects alive for the length of the call.
    if (nargs == 2 && !kwnames) {
        std::copy(args, args + 2, a);
    } else if (!sig_step.parse(args, nargs, kwnames, a)) {
        return nullptr;
    }
    return step_impl(self, a[0], a[1]).release();
}

// to.utcoffset(None) - from.utcoffset(None) for two fixed-offset zones. The
// last pair is remembered: timezones are immutable, and holding them keeps
// their identity meaningful.
PyObject* g_shift_from = nullptr;
PyObject* g_shift_to = nullptr;
// The three pointers form one record and change together: the shift is valid only for exactly this
// pair of zones in this order. Each holds its own reference.
PyObject* g_shift = nullptr;

Ref zone_shift(Borrowed from, Borrowed to) {
    // Compared by identity, not equality. The pointers start as null, which matches no real zone,
    // so the first call always computes. Swapping the two zones is a miss, as it should be, since
    // the shift then has the opposite sign.
    if (from == g_shift_from && to == g_shift_to) return Ref::borrow(g_shift);
    Ref from_offset = nat::vmethod(st.utcoffset, {from, Py_None});
    if (!from_offset) return {};
    Ref to_offset = nat::vmethod(st.utcoffset, {to, Py_None});
    if (!to_offset) return {};
    Ref delta = Ref::steal(PyNumber_Subtract(to_offset.get(), from_offset.get()));
    if (!delta) return {};
    // The caller reads days, seconds and microseconds straight out of the object's fields, which
    // is valid only for a real timedelta.
    if (!PyDelta_CheckExact(delta.get())) return nat::raise(PyExc_TypeError, "unexpected utcoffset() result");
    // The record is touched only after each step that can fail has succeeded, so an error leaves
    // the previous pair usable. From UTC to the module's own zone the stored shift is 7 hours, or
    // 25,200 seconds.
    Py_XSETREF(g_shift_from, Py_NewRef(from));
    Py_XSETREF(g_shift_to, Py_NewRef(to));
    Py_XSETREF(g_shift, delta.new_ref().release());
    return delta;
}

// Brings a clock reading to Vietnam time by one of three routes: a naive reading gets the zone
// attached, two fixed-offset zones are handled by adding the difference, and the rest goes through
// astimezone().
Ref now_vn_impl(Borrowed self) {
    Ref raw = nat::vmethod(st._now, {self});
    if (!raw) return {};
    Ref tz = getattr(raw.get(), st.tzinfo);
    if (!tz) return {};
    Ref vn = st.global(st.VIETNAM_TZ);
    if (!vn) return {};
    // A naive reading is taken to be Vietnam time already: 10:00 stays 10:00 and only gains the
    // zone. A clock that returns naive UTC would therefore be read seven hours early.
    if (tz.get() == Py_None) {
        // What replace(tzinfo=...) gives for a plain datetime, without the
        // keyword parsing.
        if (PyDateTime_CheckExact(raw.get()) && PyTZInfo_Check(vn.get()))
            return Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
                PyDateTime_GET_YEAR(raw.get()), PyDateTime_GET_MONTH(raw.get()), PyDateTime_GET_DAY(raw.get()),
                PyDateTime_DATE_GET_HOUR(raw.get()), PyDateTime_DATE_GET_MINUTE(raw.get()),
                PyDateTime_DATE_GET_SECOND(raw.get()), PyDateTime_DATE_GET_MICROSECOND(raw.get()), vn.get(),
                PyDateTime_DATE_GET_FOLD(raw.get()), PyDateTimeAPI->DateTimeType));
        // A datetime subclass may carry more state or its own replace(), and a zone that is no
        // tzinfo has to raise the usual error, so both go through the method call.
        return nat::vmethod(st.replace, {raw.get(), vn.get()}, st.kw_tzinfo);
    }
    // Between two fixed-offset zones astimezone is a shift by the difference
    // of the offsets; do that directly for plain datetimes and timezones.
    PyTypeObject* fixed_zone = Py_TYPE(PyDateTimeAPI->TimeZone_UTC);
    // Only the standard fixed-offset timezone type qualifies, because its offset does not depend
    // on the date. For a zone with changing rules one remembered shift would be wrong for part of
    // the year.
    if (PyDateTime_CheckExact(raw.get()) && Py_IS_TYPE(tz.get(), fixed_zone) && Py_IS_TYPE(vn.get(), fixed_zone)) {
        if (tz.get() == vn.get()) return raw;  // astimezone returns it as it is
        Ref delta = zone_shift(tz.get(), vn.get());
        if (!delta) return {};
        Ref shifted = raw.new_ref();
        // Two distinct zone objects can have the same offset. The addition is then skipped, but
        // the datetime is still rebuilt below so that it carries the Vietnam zone object.
        if (PyDateTime_DELTA_GET_DAYS(delta.get()) || PyDateTime_DELTA_GET_SECONDS(delta.get()) ||
            PyDateTime_DELTA_GET_MICROSECONDS(delta.get())) {
            // The addition works on the wall-clock fields and keeps the old zone, so the result is
            // only an intermediate: 08:30 UTC becomes 15:30, still labelled UTC until the rebuild
            // below. Near the ends of the supported year range it can raise OverflowError.
            shifted = Ref::steal(PyNumber_Add(raw.get(), delta.get()));
            if (!shifted) return {};
        }
        PyObject* d = shifted.get();
        // Copies the shifted fields under the new zone. The fold is 0 because a fixed offset has
        // no repeated hour to tell apart.
        return Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
            PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d), PyDateTime_DATE_GET_HOUR(d),
            PyDateTime_DATE_GET_MINUTE(d), PyDateTime_DATE_GET_SECOND(d), PyDateTime_DATE_GET_MICROSECOND(d), vn.get(),
            0, PyDateTimeAPI->DateTimeType));
    }
    return nat::vmethod(st.astimezone, {raw.get(), vn.get()});
}

nat::Signature<0> sig_now_vn{"_now_vn", {}};

PyObject* tc_now_vn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!sig_now_vn.parse(args, nargs, kwnames, nullptr)) return nullptr;
    (void)args;
    return now_vn_impl(self).release();
}

// Today counts once it is a trading day and the close has been reached; otherwise the answer is
// the nearest earlier trading day. The moment is read in its own clock, so it should already be in
// Vietnam time, as the public method ensures through _now_vn.
Ref last_completed_impl(Borrowed self, Borrowed moment) {
    Ref today = date_of(moment);
    if (!today) return {};
    int trading = truth(nat::vmethod(st.is_trading_day, {self, today.get()}));
    if (trading < 0) return {};
    if (trading) {
        int closed = time_vs_close(moment, Py_GE);
        if (closed < 0) return {};
        // At 15:00 sharp with the default close the session counts as completed; a microsecond
        // earlier the search steps back a day.
        if (closed) return today;
    }
    return nat::vmethod(st._step, {self, today.get(), st.minus_one});
}

nat::Signature<1> sig_last_completed{"_last_completed", {nat::Param{"moment"}}};

PyObject* tc_last_completed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (nargs == 1 && !kwnames) {
        std::copy(args, args + 1, a);
    } else if (!sig_last_completed.parse(args, nargs, kwnames, a)) {
        return nullptr;
    }
    return last_completed_impl(self, a[0]).release();
}

nat::Signature<0> sig_last_completed_session{"last_completed_session", {}};

PyObject* tc_last_completed_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!sig_last_completed_session.parse(args, nargs, kwnames, nullptr)) return nullptr;
    (void)args;
    // Both steps go through the instance, so a subclass that overrides _now_vn or _last_completed
    // changes this public answer as well.
    Ref moment = nat::vmethod(st._now_vn, {self});
    if (!moment) return nullptr;
    return nat::vmethod(st._last_completed, {self, moment.get()}).release();
}

// True only for a weekday that is judged closed and lies outside the loaded range. A trading day,
// a weekend, or a day the loaded sessions cover is a settled matter and gives False.
Ref unverified_holiday_impl(Borrowed self, Borrowed today) {
    int trading = truth(nat::vmethod(st.is_trading_day, {self, today}));
    if (trading < 0) return {};
    if (trading) return nat::boolean(false);
    int weekend = weekday_vs_five(today, Py_GE);
    if (weekend < 0) return {};
    if (weekend) return nat::boolean(false);
    Ref range = getattr(self, st._range);
    if (!range) return {};
    // Starts at 0 so that a calendar with nothing loaded counts as covering no day. A closed
    // weekday is then reported as unverified.
    int covered = 0;
    if (range.get() != Py_None) {
        covered = range_covers(range.get(), today);
        if (covered < 0) return {};
    }
    return nat::boolean(!covered);
}

nat::Signature<1> sig_today_is_unverified_holiday{"_today_is_unverified_holiday", {nat::Param{"today"}}};

PyObject* tc_unverified_holiday(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (nargs == 1 && !kwnames) {
        std::copy(args, args + 1, a);
    } else if (!sig_today_is_unverified_holiday.parse(args, nargs, kwnames, a)) {
        return nullptr;
    }
    return unverified_holiday_impl(self, a[0]).release();
}

Ref is_settled_impl(Borrowed self, Borrowed end) {
    if (end == Py_None) return nat::boolean(false);
    Ref target = as_date_live(end);
    if (!target) return {};
    // The clock is read once and this one moment serves the whole decision. A second reading could
    // fall after the close or after midnight, and today would no longer agree with the last
    // completed session.
    Ref moment = nat::vmethod(st._now_vn, {self});
    if (!moment) return {};
    Ref today = date_of(moment.get());
    if (!today) return {};
    // Before the close of a weekday that only the fallback table calls a
    // holiday, nothing from today on has settled.
    int not_past = compare(target.get(), today.get(), Py_GE);
    if (not_past < 0) return {};
    if (not_past) {
        // Only the hours before the close are held back. From the close on, the holiday question
        // no longer matters and the ordinary rule below decides.
        int open = time_vs_close(moment.get(), Py_LT);
        if (open < 0) return {};
        if (open) {
            int unverified = truth(nat::vmethod(st._today_is_unverified_holiday, {self, today.get()}));
            if (unverified < 0) return {};
            if (unverified) return nat::boolean(false);
        }
    }
    // The end is settled when it lies before the next session after the last completed one, so
    // closed days in between count too. With Friday 2025-01-03 completed and Monday the 6th next,
    // an end of Sunday the 5th gives True and the 6th gives False.
    Ref last = nat::vmethod(st._last_completed, {self, moment.get()});
    if (!last) return {};
    Ref next = nat::vmethod(st._step, {self, last.get(), st.one});
    if (!next) return {};
    if (PyDate_CheckExact(target.get()) && PyDate_CheckExact(next.get()))
        return nat::boolean(date_key(target.get()) < date_key(next.get()));
    // Returns the comparison's own result object, which for unusual date types need not be a bool.
    return Ref::steal(PyObject_RichCompare(target.get(), next.get(), Py_LT));
}

nat::Signature<1> sig_is_settled{"is_settled", {nat::Param{"end"}}};

PyObject* tc_is_settled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (nargs == 1 && !kwnames) {
        a[0] = args[0];
    } else if (!sig_is_settled.parse(args, nargs, kwnames, a)) {
        return nullptr;
    }
    return is_settled_impl(self, a[0]).release();
}

// These definitions live at namespace scope because make_calendar_class passes their addresses on
// and recognises the source entry by its address. They must stay in place for as long as the
// methods made from them.
PyMethodDef tc_init_def = nat::method(sig_init, NAT_FASTKW(tc_init),
                                      "A calendar in fallback mode; now is the clock (default: Vietnam time now).");
PyMethodDef tc_load_def = nat::method(sig_load, NAT_FASTKW(tc_load),
                                      "Replace the loaded trading sessions (dates or datetimes).");
PyMethodDef tc_source_def = nat::method(sig_source, NAT_FASTKW(tc_source),
                                        "'backend' once sessions are loaded, else 'fallback'.");
PyMethodDef tc_is_trading_day_def = nat::method(sig_is_trading_day, NAT_FASTKW(tc_is_trading_day),
                                                "Whether day is a trading day.");
PyMethodDef tc_last_completed_session_def = nat::method(sig_last_completed_session,
                                                        NAT_FASTKW(tc_last_completed_session),
                                                        "The last trading session that has closed as of now.");
PyMethodDef tc_is_settled_def = nat::method(sig_is_settled, NAT_FASTKW(tc_is_settled),
                                            "Whether end lies before the first session that has not yet closed.");
PyMethodDef tc_last_completed_def = nat::method(sig_last_completed, NAT_FASTKW(tc_last_completed),
                                                "The last trading session closed at moment.");
PyMethodDef tc_unverified_holiday_def = nat::method(sig_today_is_unverified_holiday, NAT_FASTKW(tc_unverified_holiday),
                                                    "A weekday that only the fallback table calls a holiday.");
PyMethodDef tc_now_vn_def = nat::method(sig_now_vn, NAT_FASTKW(tc_now_vn),
                                        "The clock's reading as an aware datetime in Vietnam time.");
PyMethodDef tc_step_def = nat::method(sig_step, NAT_FASTKW(tc_step),
                                      "The nearest trading day strictly after (1) or before (-1) day.");

// Builds the class by calling type(name, bases, namespace), as a class statement would. That
// yields an ordinary Python class whose instances have a __dict__, which the methods rely on for
// _now, _sessions and _range.
Ref make_calendar_class(Borrowed module_name) {
    struct Entry {
        PyMethodDef* def;
        std::initializer_list<const char*> annotations;
    };
    // Each annotation list is flat: a name followed by its type text, pair after pair, with
    // "return" as the last name. An odd number of strings would break the pairing.
    const Entry entries[] = {
        {&tc_init_def, {"now", "Callable[[], datetime] | None", "return", "None"}},
        {&tc_load_def, {"sessions", "Sequence[date]", "return", "None"}},
        {&tc_source_def, {"return", "str"}},
        {&tc_is_trading_day_def, {"day", "date", "return", "bool"}},
        {&tc_last_completed_session_def, {"return", "date"}},
        {&tc_is_settled_def, {"end", "date | None", "return", "bool"}},
        {&tc_last_completed_def, {"moment", "datetime", "return", "date"}},
        {&tc_unverified_holiday_def, {"today", "date", "return", "bool"}},
        {&tc_now_vn_def, {"return", "datetime"}},
        {&tc_step_def, {"day", "date", "direction", "int", "return", "date"}},
    };
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) return {};
    Ref qualname = Ref::steal(PyUnicode_FromString("TradingCalendar"));
    Ref doc = Ref::steal(PyUnicode_FromString(
        "Trading days, the last completed session and settlement for the Vietnamese exchange, in Vietnam time."));
    if (!qualname || !doc || PyDict_SetItemString(ns.get(), "__module__", module_name) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0)
        return {};
    // Holds the bare method objects until the class exists. The namespace is not enough for that,
    // since source is stored there wrapped in a property.
    Ref methods[std::size(entries)];
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        methods[i] = nat::annotated_method(entries[i].def, "TradingCalendar", entries[i].annotations);
        if (!methods[i]) return {};
        Ref value = Ref::borrow(methods[i].get());
        // source is read as an attribute, without a call, so its method is wrapped in the builtin
        // property. The others go into the namespace as they are.
        if (entries[i].def == &tc_source_def) {
            value = nat::call(reinterpret_cast<PyObject*>(&PyProperty_Type), methods[i].get());
            if (!value) return {};
        }
        if (PyDict_SetItemString(ns.get(), entries[i].def->ml_name, value.get()) < 0) return {};
    }
    Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!bases) return {};
    Ref cls = nat::vcall(reinterpret_cast<PyObject*>(&PyType_Type), {qualname.get(), bases.get(), ns.get()});
    if (!cls) return {};
    // The owner can be set only now, because the methods had to exist before the class that
    // contains them.
    for (auto& m : methods) nat::set_annotated_owner(m.get(), cls.get());
    return cls;
}

// The module functions, from both sources.
nat::Signature<0> sig_default_now{"_default_now", {}};
nat::Signature<0> sig_cache_dir{"_cache_dir", {}};
nat::Signature<0> sig_cache_path{"cache_path", {}};

// exec_trading adds this table itself, which is why the module definition at the end passes no
// method table. The all-null entry ends the list.
PyMethodDef module_functions[] = {
    nat::function(sig_as_date, NAT_FASTKW(py_as_date),
                  "The calendar date of a datetime in its own clock; any other value unchanged."),
    nat::noargs_function(sig_default_now, NAT_METH(py_default_now),
                         "The current time as an aware datetime in Vietnam time."),
    nat::function(sig_fallback_is_trading_day, NAT_FASTKW(py_fallback_is_trading_day),
                  "Monday to Friday, except the built-in holidays."),
    nat::noargs_function(sig_cache_dir, NAT_METH(py_cache_dir),
                         "The per-platform cache directory of dravina (not created)."),
    nat::noargs_function(sig_cache_path, NAT_METH(py_cache_path), "Where the calendar cache file lives."),
    nat::function(sig_load_cached, NAT_FASTKW(py_load_cached),
                  "The cached sessions if the file is present, ours and no older than max_age_s; else None."),
    nat::function(sig_save_cached, NAT_FASTKW(py_save_cached),
                  "Write the sessions to the cache file atomically; failures are logged and ignored."),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Module start-up

// import name; bind it under the same name.
bool import_module(Borrowed m, const char* name) { return nat::bind(m, name, Ref::steal(PyImport_ImportModule(name))); }

// Fills the module in dependency order: imports, constants, holiday table, cached objects,
// functions, class. Later steps read names bound by earlier ones back out of the module dict, so
// moving a step up can make its lookup fail. A return of -1 fails the import with the exception
// set.
int exec_trading(PyObject* m) {
    // Watching starts before the first name is bound, so changes to the dict are noticed from the
    // beginning. tc_load relies on this to know when its cached lookups are stale.
    if (!g_dict_watch.watch(st.dict)) return -1;

    // Imports first: a failing import fails the module.
    for (const char* name : {"contextlib", "json", "logging", "os", "sys", "tempfile"})
        if (!import_module(m, name)) return -1;
    if (!nat::bind(m, "Callable", nat::import_from("collections.abc", "Callable")) ||
        !nat::bind(m, "Sequence", nat::import_from("collections.abc", "Sequence")))
        return -1;
    for (const char* name : {"date", "datetime", "time", "timedelta", "timezone"})
        if (!nat::bind(m, name, nat::import_from("datetime", name))) return -1;
    PyDateTime_IMPORT;
    // The import macro reports nothing itself; a null API pointer is the only sign of failure. The
    // date, delta and type checks used from here on go through that pointer.
    if (!PyDateTimeAPI) return -1;
    if (!nat::bind(m, "Path", nat::import_from("pathlib", "Path")) ||
        !nat::bind(m, "_epoch_now", nat::import_from("time", "time")) ||
        !nat::bind(m, "Any", nat::import_from("typing", "Any")) ||
        !nat::bind(m, "Final", nat::import_from("typing", "Final")))
        return -1;
    if (!nat::bind(m, "DataError", nat::import_from("dravina.exceptions", "DataError"))) return -1;

    // Constants and tables.
    Ref logging_mod = st.global(st.logging);
    Ref logger_name = Ref::steal(PyUnicode_FromString("dravina.calendar"));
    if (!logging_mod || !logger_name ||
        !nat::bind(m, "_log", nat::vmethod(st.getLogger, {logging_mod.get(), logger_name.get()})))
        return -1;
    // Together with the name this builds timezone(timedelta(hours=7), "ICT"). It is the
    // fixed-offset type that the direct path in now_vn_impl looks for.
    Ref seven_hours = Ref::steal(PyDelta_FromDSU(0, 7 * 3600, 0));
    Ref ict = Ref::steal(PyUnicode_FromString("ICT"));
    if (!seven_hours || !ict) return -1;
    Ref timezone_cls = st.global(st.timezone);
    if (!timezone_cls || !nat::bind(m, "VIETNAM_TZ", nat::vcall(timezone_cls.get(), {seven_hours.get(), ict.get()})))
        return -1;
    Ref time_cls = st.global(st.time);
    Ref fifteen = Ref::steal(PyLong_FromLong(15));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!time_cls || !fifteen || !zero ||
        !nat::bind(m, "SESSION_CLOSE", nat::vcall(time_cls.get(), {fifteen.get(), zero.get()})))
        return -1;
    if (!nat::bind(m, "_MAX_SCAN_DAYS", Ref::steal(PyLong_FromLong(60))) ||
        !nat::bind(m, "_CACHE_FILENAME", Ref::steal(PyUnicode_FromString("calendar.json"))) ||
        !nat::bind(m, "_CACHE_VERSION", Ref::steal(PyLong_FromLong(1))) ||
        !nat::bind(m, "_DEFAULT_MAX_AGE_S", Ref::steal(PyFloat_FromDouble(86400.0))))
        return -1;
    Ref iso = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(kFallbackHolidayIso))));
    if (!iso) return -1;
    for (std::size_t i = 0; i < std::size(kFallbackHolidayIso); ++i) {
        PyObject* text = PyUnicode_FromString(kFallbackHolidayIso[i]);
        if (!text) return -1;
        // The tuple takes over the reference to the text, so it is not released here. If a later
        // string fails, dropping the tuple frees the ones already stored.
        PyTuple_SET_ITEM(iso.get(), static_cast<Py_ssize_t>(i), text);
    }
    if (!nat::bind(m, "_FALLBACK_HOLIDAY_ISO", iso.new_ref())) return -1;

    Ref date_cls = st.global(st.date);
    if (!date_cls) return -1;
    Ref holidays = Ref::steal(PyFrozenSet_New(nullptr));
    Ref years = Ref::steal(PySet_New(nullptr));
    if (!holidays || !years) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(iso.get()); ++i) {
        Ref day = nat::vmethod(st.fromisoformat, {date_cls.get(), PyTuple_GET_ITEM(iso.get(), i)});
        if (!day || PySet_Add(holidays.get(), day.get()) < 0) return -1;
        // The packed key is read with field accessors that are valid only for a real date, and the
        // fast path in fallback_impl assumes that the table holds plain dates. Another type
        // therefore fails the import.
        if (!PyDate_CheckExact(day.get())) {
            PyErr_SetString(PyExc_TypeError, "date.fromisoformat() gave no date");
            return -1;
        }
        g_holiday_keys[i] = date_key(day.get());
    }
    // The same set object is kept here and bound as FALLBACK_HOLIDAYS below. fallback_impl
    // compares the two by identity, so binding an equal copy would quietly switch the key lookup
    // off.
    if (!st.keep(st.builtin_holidays, holidays.new_ref())) return -1;
    Ref it = Ref::steal(PyObject_GetIter(holidays.get()));
    if (!it) return -1;
    // The years are collected in a set, so a year with several holidays appears once. Sets have no
    // order, hence the sorted list before the tuple is made.
    while (Ref day = Ref::steal(PyIter_Next(it.get()))) {
        Ref year = getattr(day.get(), st.year);
        if (!year || PySet_Add(years.get(), year.get()) < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
    Ref year_list = Ref::steal(PySequence_List(years.get()));
    if (!year_list || PyList_Sort(year_list.get()) < 0) return -1;
    if (!nat::bind(m, "FALLBACK_HOLIDAYS", std::move(holidays)) ||
        !nat::bind(m, "FALLBACK_YEARS", Ref::steal(PyList_AsTuple(year_list.get()))))
        return -1;

    Ref max_age = st.global(st.DEFAULT_MAX_AGE_S);
    // The constant is also stored as a C++ double, read back from the module object so that both
    // come from one definition. Rebinding the module name later does not change this copy by
    // itself.
    if (!max_age || !nat::as_double(max_age.get(), &g_default_max_age)) return -1;
    // The one-day steps that step_impl borrows for directions 1 and -1. They must exist before a
    // calendar method can run.
    if (!st.keep(st.day_forward, Ref::steal(PyDelta_FromDSU(1, 0, 0))) ||
        !st.keep(st.day_back, Ref::steal(PyDelta_FromDSU(-1, 0, 0))))
        return -1;

    // Functions, then the class.
    if (PyModule_AddFunctions(m, module_functions) < 0) return -1;

    if (!nat::init_annotated_type(m, "dravina._core.calendar.trading.annotated_method")) return -1;
    // The class takes its __module__ from the module's actual name, so the two cannot drift apart.
    Ref module_name = Ref::steal(PyModule_GetNameObject(m));
    if (!module_name) return -1;
    Ref cls = make_calendar_class(module_name.get());
    if (!cls) return -1;
    if (!nat::bind(m, "TradingCalendar", std::move(cls))) return -1;
    return st.keep(st.module_held, Ref::borrow(m)) ? 0 : -1;
}

}  // namespace trading

using trading::exec_trading;
NAT_MODULE("dravina._core.calendar", trading,
           "Trading days of the Vietnamese exchange, in Vietnam time, and the calendar cache file.", nullptr,
           exec_trading, trading::st)
