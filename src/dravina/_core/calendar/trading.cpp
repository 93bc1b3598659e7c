// dravina._core.calendar.trading: trading days of the Vietnamese exchange in
// Vietnam time, the fallback holiday table, the calendar cache file and
// TradingCalendar.
//
// Every function reads the module-level names it uses from the module dict
// when it runs, so rebinding a module attribute changes later calls. Where a
// name still holds the object this module bound (our own _as_date, the real
// datetime classes), the C++ side takes a direct path with the same result.
#include "native/native.hpp"
#include "calendar/date_rules.hpp"

#include <datetime.h>
#include <structmember.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace {

using nat::Ref;

PyObject* g_module = nullptr;  // strong; the module lives for the process
PyObject* g_dict = nullptr;    // borrowed from g_module
nat::DictWatch g_dict_watch;   // changes of g_dict, for loops that cache names read from it

// Our own module functions, for the direct paths (strong references).
PyObject* g_fn_as_date = nullptr;
PyObject* g_fn_fallback = nullptr;

double g_default_max_age = 0.0;       // load_cached's default, fixed at import

// Interned names and small constants, created once in exec.
#define TRADING_NAMES(X)                                                                                   \
    X(datetime) X(date) X(time) X(timedelta) X(VIETNAM_TZ) X(SESSION_CLOSE) X(_MAX_SCAN_DAYS)               \
    X(FALLBACK_HOLIDAYS) X(_as_date) X(_default_now) X(_fallback_is_trading_day) X(DataError) X(_log)      \
    X(_epoch_now) X(_CACHE_VERSION) X(_CACHE_FILENAME) X(cache_path) X(_cache_dir) X(sys) X(os) X(json)    \
    X(tempfile) X(contextlib) X(Path) X(platform) X(environ) X(get) X(home) X(parent) X(mkdir) X(mkstemp)  \
    X(fdopen) X(dump) X(replace) X(unlink) X(suppress) X(debug) X(read_text) X(loads) X(fromisoformat)     \
    X(isoformat) X(weekday) X(now) X(tzinfo) X(astimezone) X(is_trading_day) X(_now_vn) X(_last_completed) \
    X(_step) X(_today_is_unverified_holiday) X(_now) X(_sessions) X(_range) X(__enter__) X(__exit__)       \
    X(version) X(saved_at) X(sessions) X(win32) X(darwin) X(LOCALAPPDATA) X(XDG_CACHE_HOME) X(AppData)    \
    X(Local) X(Library) X(Caches) X(dravina) X(fallback) X(backend) X(logging) X(getLogger) X(timezone)  \
    X(year) X(_DEFAULT_MAX_AGE_S) X(utcoffset)

#define DECLARE_NAME(n) PyObject* s_##n = nullptr;
TRADING_NAMES(DECLARE_NAME)
#undef DECLARE_NAME

PyObject* s_dot_cache = nullptr;       // ".cache"
PyObject* s_mode_w = nullptr;          // "w"
PyObject* s_utf8 = nullptr;            // "utf-8"
PyObject* s_tmp_prefix = nullptr;      // "._calendar-"
PyObject* s_tmp_suffix = nullptr;      // ".tmp"
PyObject* s_empty = nullptr;           // ""
PyObject* s_msg_write = nullptr;       // the cache write log line
PyObject* s_msg_read = nullptr;        // the cache read log line
PyObject* g_separators = nullptr;      // (",", ":")
PyObject* g_one = nullptr;             // 1
PyObject* g_minus_one = nullptr;       // -1
PyObject* g_five = nullptr;            // 5
PyObject* g_day_forward = nullptr;     // timedelta(days=1)
PyObject* g_day_back = nullptr;        // timedelta(days=-1)
// Keyword-name tuples for vectorcalls.
PyObject* kw_exc_info = nullptr;       // ("exc_info",)
PyObject* kw_mkdir = nullptr;          // ("parents", "exist_ok")
PyObject* kw_mkstemp = nullptr;        // ("dir", "prefix", "suffix")
PyObject* kw_encoding = nullptr;       // ("encoding",)
PyObject* kw_separators = nullptr;     // ("separators",)
PyObject* kw_tzinfo = nullptr;         // ("tzinfo",)
PyObject* kw_days = nullptr;           // ("days",)

constexpr const char kMsgWrite[] = "Khong ghi duoc cache lich giao dich, bo qua.";
constexpr const char kMsgRead[] = "Cache lich giao dich khong doc duoc, bo qua.";
constexpr const char kScanPrefix[] = "Không tìm được phiên giao dịch nào trong ";
constexpr const char kScanMiddle[] = " ngày quanh ";
constexpr const char kScanSuffix[] = ". Lịch giao dịch đang dùng có vẻ hỏng.";

constexpr const char* kFallbackHolidayIso[] = {
    "2024-01-01", "2024-02-08", "2024-02-09", "2024-02-12", "2024-02-13", "2024-02-14",
    "2024-04-18", "2024-04-29", "2024-04-30", "2024-05-01", "2024-09-02", "2024-09-03",
    "2025-01-01", "2025-01-27", "2025-01-28", "2025-01-29", "2025-01-30", "2025-01-31",
    "2025-04-07", "2025-04-30", "2025-05-01", "2025-05-02", "2025-09-01", "2025-09-02",
    "2026-01-01", "2026-01-02", "2026-02-16", "2026-02-17", "2026-02-18", "2026-02-19",
    "2026-02-20", "2026-04-27", "2026-04-30", "2026-05-01", "2026-09-02", "2026-09-03",
};

// ---------------------------------------------------------------------------
// Small helpers

Ref getattr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }

int truth(const Ref& r) { return r ? PyObject_IsTrue(r.get()) : -1; }

// The pending error as one normalised exception instance carrying its
// traceback; the indicator is cleared.
Ref take_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}

void restore_error(Ref exc) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
    Py_INCREF(type);
    PyObject* tb = PyException_GetTraceback(exc.get());
    PyErr_Restore(type, exc.release(), tb);
}

// While alive, `exc` is the exception being handled (what sys.exc_info()
// reports), as inside an except block: logging's exc_info=True finds it and
// errors raised meanwhile are chained to it.
class Handling {
public:
    explicit Handling(PyObject* exc) : prev_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() {
        PyErr_SetHandledException(prev_);
        Py_XDECREF(prev_);
    }

private:
    PyObject* prev_;
};

// `with cm as value: body(value)`. Returns false with the error set when the
// block fails and __exit__ does not suppress it.
template <class Body>
bool with_block(PyObject* cm, Body&& body) {
    Ref enter = getattr(cm, s___enter__);
    if (!enter) return false;
    Ref exit = getattr(cm, s___exit__);
    if (!exit) return false;
    Ref value = nat::call(enter.get());
    if (!value) return false;
    if (body(value.get())) return bool(nat::vcall(exit.get(), {Py_None, Py_None, Py_None}));
    Ref exc = take_error();
    if (!exc) return false;
    Ref suppressed;
    {
        Handling handling(exc.get());
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
        Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
        suppressed = nat::vcall(exit.get(), {type, exc.get(), tb ? tb.get() : Py_None});
    }
    int t = truth(suppressed);
    if (t < 0) return false;
    if (t) return true;
    restore_error(std::move(exc));
    return false;
}

// _log.debug(message, exc_info=True) while `exc` is being handled.
bool log_caught(PyObject* exc, PyObject* message) {
    Handling handling(exc);
    Ref log = nat::global(g_dict, s__log);
    if (!log) return false;
    return bool(nat::vmethod(s_debug, {log.get(), message, Py_True}, kw_exc_info));
}

// --- dates -----------------------------------------------------------------

bool is_real(PyObject* candidate, PyTypeObject* type) { return candidate == reinterpret_cast<PyObject*>(type); }

static_assert(Py_LT == date_rules::LT && Py_LE == date_rules::LE && Py_EQ == date_rules::EQ &&
              Py_NE == date_rules::NE && Py_GT == date_rules::GT && Py_GE == date_rules::GE);

// The packed key of a date (or a date-time's date).
long date_key(PyObject* d) {
    return date_rules::day_key(PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d));
}

using date_rules::time_key;
using date_rules::weekday_of;
inline bool key_compare(long long a, long long b, int op) { return date_rules::compare(a, b, op); }

// Rich comparison as a truth value; two plain dates are compared directly.
int compare(PyObject* a, PyObject* b, int op) {
    if (PyDate_CheckExact(a) && PyDate_CheckExact(b)) return key_compare(date_key(a), date_key(b), op);
    return PyObject_RichCompareBool(a, b, op);
}

// `day.weekday() <op> 5` as a truth value.
int weekday_vs_five(PyObject* day, int op) {
    if (PyDate_CheckExact(day) || PyDateTime_CheckExact(day))
        return key_compare(weekday_of(PyDateTime_GET_YEAR(day), PyDateTime_GET_MONTH(day), PyDateTime_GET_DAY(day)),
                           5, op);
    Ref wd = nat::vmethod(s_weekday, {day});
    if (!wd) return -1;
    return PyObject_RichCompareBool(wd.get(), g_five, op);
}

// moment.date()
Ref date_of(PyObject* moment) {
    if (PyDateTime_CheckExact(moment))
        return Ref::steal(PyDate_FromDate(PyDateTime_GET_YEAR(moment), PyDateTime_GET_MONTH(moment),
                                          PyDateTime_GET_DAY(moment)));
    return nat::vmethod(s_date, {moment});
}

// `moment.time() <op> SESSION_CLOSE` as a truth value.
int time_vs_close(PyObject* moment, int op) {
    Ref close = nat::global(g_dict, s_SESSION_CLOSE);
    if (!close) return -1;
    if (PyDateTime_CheckExact(moment) && PyTime_CheckExact(close.get()) &&
        PyDateTime_TIME_GET_TZINFO(close.get()) == Py_None) {
        long long a = time_key(PyDateTime_DATE_GET_HOUR(moment), PyDateTime_DATE_GET_MINUTE(moment),
                               PyDateTime_DATE_GET_SECOND(moment), PyDateTime_DATE_GET_MICROSECOND(moment));
        long long b = time_key(PyDateTime_TIME_GET_HOUR(close.get()), PyDateTime_TIME_GET_MINUTE(close.get()),
                               PyDateTime_TIME_GET_SECOND(close.get()), PyDateTime_TIME_GET_MICROSECOND(close.get()));
        return key_compare(a, b, op);
    }
    Ref t = nat::vmethod(s_time, {moment});
    if (!t) return -1;
    return PyObject_RichCompareBool(t.get(), close.get(), op);
}

// ---------------------------------------------------------------------------
// Trading-day rules

Ref as_date_impl(PyObject* value) {
    Ref cls = nat::global(g_dict, s_datetime);
    if (!cls) return {};
    int is_datetime;
    if (is_real(cls.get(), PyDateTimeAPI->DateTimeType) && (PyDate_CheckExact(value) || PyDateTime_CheckExact(value)))
        is_datetime = PyDateTime_CheckExact(value);
    else
        is_datetime = PyObject_IsInstance(value, cls.get());
    if (is_datetime < 0) return {};
    if (!is_datetime) return Ref::borrow(value);
    return date_of(value);
}

// _as_date(value) through the module namespace.
Ref as_date_live(PyObject* value) {
    Ref fn = nat::global(g_dict, s__as_date);
    if (!fn) return {};
    if (fn.get() == g_fn_as_date) return as_date_impl(value);
    return nat::vcall(fn.get(), {value});
}

// The table as built at import (a frozenset, so it never changes) and its
// dates as packed keys: while FALLBACK_HOLIDAYS is still that object, a plain
// date is looked up by key, without hashing a new date object.
PyObject* g_builtin_holidays = nullptr;
long g_holiday_keys[std::size(kFallbackHolidayIso)];

Ref fallback_impl(PyObject* day) {
    int weekday_ok = weekday_vs_five(day, Py_LT);
    if (weekday_ok < 0) return {};
    if (!weekday_ok) return nat::boolean(false);
    Ref holidays = nat::global(g_dict, s_FALLBACK_HOLIDAYS);
    if (!holidays) return {};
    if (holidays.get() == g_builtin_holidays && PyDate_CheckExact(day))
        return nat::boolean(date_rules::fallback_is_trading_day(date_key(day), true, g_holiday_keys));
    int holiday = PySequence_Contains(holidays.get(), day);
    if (holiday < 0) return {};
    return nat::boolean(!holiday);
}

Ref fallback_live(PyObject* day) {
    Ref fn = nat::global(g_dict, s__fallback_is_trading_day);
    if (!fn) return {};
    if (fn.get() == g_fn_fallback) return fallback_impl(day);
    return nat::vcall(fn.get(), {day});
}

PyObject* py_as_date(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"_as_date", {nat::Param{"value"}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    return as_date_impl(a[0]).release();
}

PyObject* py_default_now(PyObject*, PyObject*) {
    Ref cls = nat::global(g_dict, s_datetime);
    if (!cls) return nullptr;
    Ref tz = nat::global(g_dict, s_VIETNAM_TZ);
    if (!tz) return nullptr;
    return nat::vmethod(s_now, {cls.get(), tz.get()}).release();
}

PyObject* py_fallback_is_trading_day(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"_fallback_is_trading_day", {nat::Param{"day"}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    return fallback_impl(a[0]).release();
}

// ---------------------------------------------------------------------------
// The cache file

// os.environ.get(name) as a base Path when set and not empty.
int env_base(PyObject* os_mod, PyObject* path_cls, PyObject* name, Ref* out) {
    Ref environ = getattr(os_mod, s_environ);
    if (!environ) return -1;
    Ref value = nat::vmethod(s_get, {environ.get(), name});
    int set = truth(value);
    if (set <= 0) return set;
    *out = nat::vcall(path_cls, {value.get()});
    return *out ? 1 : -1;
}

// Path.home() joined with the given parts.
Ref home_joined(PyObject* path_cls, std::initializer_list<PyObject*> parts) {
    Ref p = nat::vmethod(s_home, {path_cls});
    for (PyObject* part : parts) {
        if (!p) return {};
        p = Ref::steal(PyNumber_TrueDivide(p.get(), part));
    }
    return p;
}

PyObject* py_cache_dir(PyObject*, PyObject*) {
    Ref sys_mod = nat::global(g_dict, s_sys);
    if (!sys_mod) return nullptr;
    Ref platform = getattr(sys_mod.get(), s_platform);
    if (!platform) return nullptr;
    Ref path_cls = nat::global(g_dict, s_Path);
    if (!path_cls) return nullptr;
    Ref base;
    int win = PyObject_RichCompareBool(platform.get(), s_win32, Py_EQ);
    if (win < 0) return nullptr;
    if (win) {
        Ref os_mod = nat::global(g_dict, s_os);
        if (!os_mod) return nullptr;
        int set = env_base(os_mod.get(), path_cls.get(), s_LOCALAPPDATA, &base);
        if (set < 0) return nullptr;
        if (!set) base = home_joined(path_cls.get(), {s_AppData, s_Local});
    } else {
        int mac = PyObject_RichCompareBool(platform.get(), s_darwin, Py_EQ);
        if (mac < 0) return nullptr;
        if (mac) {
            base = home_joined(path_cls.get(), {s_Library, s_Caches});
        } else {
            Ref os_mod = nat::global(g_dict, s_os);
            if (!os_mod) return nullptr;
            int set = env_base(os_mod.get(), path_cls.get(), s_XDG_CACHE_HOME, &base);
            if (set < 0) return nullptr;
            if (!set) base = home_joined(path_cls.get(), {s_dot_cache});
        }
    }
    if (!base) return nullptr;
    return PyNumber_TrueDivide(base.get(), s_dravina);
}

PyObject* py_cache_path(PyObject*, PyObject*) {
    Ref dir_fn = nat::global(g_dict, s__cache_dir);
    if (!dir_fn) return nullptr;
    Ref dir = nat::call(dir_fn.get());
    if (!dir) return nullptr;
    Ref name = nat::global(g_dict, s__CACHE_FILENAME);
    if (!name) return nullptr;
    return PyNumber_TrueDivide(dir.get(), name.get());
}

// {"version": ..., "saved_at": ..., "sessions": [...]}, built before any
// file work so a bad element fails the call and writes nothing.
Ref cache_document(PyObject* sessions) {
    Ref doc = Ref::steal(PyDict_New());
    if (!doc) return {};
    Ref version = nat::global(g_dict, s__CACHE_VERSION);
    if (!version || PyDict_SetItem(doc.get(), s_version, version.get()) < 0) return {};
    Ref clock = nat::global(g_dict, s__epoch_now);
    if (!clock) return {};
    Ref saved_at = nat::call(clock.get());
    if (!saved_at || PyDict_SetItem(doc.get(), s_saved_at, saved_at.get()) < 0) return {};
    Ref iso = Ref::steal(PyList_New(0));
    if (!iso) return {};
    Ref it = Ref::steal(PyObject_GetIter(sessions));
    if (!it) return {};
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref day = as_date_live(item.get());
        if (!day) return {};
        Ref text = nat::vmethod(s_isoformat, {day.get()});
        if (!text || PyList_Append(iso.get(), text.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    if (PyDict_SetItem(doc.get(), s_sessions, iso.get()) < 0) return {};
    return doc;
}

// The guarded part of save_cached: a temporary file beside the target, then
// one os.replace, so readers only ever see a whole file.
bool write_document(PyObject* doc, Ref* tmp_name) {
    Ref path_fn = nat::global(g_dict, s_cache_path);
    if (!path_fn) return false;
    Ref target = nat::call(path_fn.get());
    if (!target) return false;
    Ref parent = getattr(target.get(), s_parent);
    if (!parent) return false;
    if (!nat::vmethod(s_mkdir, {parent.get(), Py_True, Py_True}, kw_mkdir)) return false;
    Ref tempfile_mod = nat::global(g_dict, s_tempfile);
    if (!tempfile_mod) return false;
    Ref dir = Ref::steal(PyObject_Str(parent.get()));
    if (!dir) return false;
    Ref made = nat::vmethod(s_mkstemp, {tempfile_mod.get(), dir.get(), s_tmp_prefix, s_tmp_suffix}, kw_mkstemp);
    if (!made) return false;
    Ref pair = Ref::steal(PySequence_Tuple(made.get()));
    if (!pair) return false;
    if (PyTuple_GET_SIZE(pair.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected 2 values to unpack (got %zd)", PyTuple_GET_SIZE(pair.get()));
        return false;
    }
    PyObject* fd = PyTuple_GET_ITEM(pair.get(), 0);
    *tmp_name = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
    Ref os_mod = nat::global(g_dict, s_os);
    if (!os_mod) return false;
    Ref file = nat::vmethod(s_fdopen, {os_mod.get(), fd, s_mode_w, s_utf8}, kw_encoding);
    if (!file) return false;
    bool written = with_block(file.get(), [doc](PyObject* fh) {
        Ref json_mod = nat::global(g_dict, s_json);
        if (!json_mod) return false;
        return bool(nat::vmethod(s_dump, {json_mod.get(), doc, fh, g_separators}, kw_separators));
    });
    if (!written) return false;
    os_mod = nat::global(g_dict, s_os);
    if (!os_mod) return false;
    return bool(nat::vmethod(s_replace, {os_mod.get(), tmp_name->get(), target.get()}));
}

// with contextlib.suppress(OSError): os.unlink(name)
bool unlink_quietly(PyObject* name) {
    Ref contextlib_mod = nat::global(g_dict, s_contextlib);
    if (!contextlib_mod) return false;
    Ref cm = nat::vmethod(s_suppress, {contextlib_mod.get(), PyExc_OSError});
    if (!cm) return false;
    return with_block(cm.get(), [name](PyObject*) {
        Ref os_mod = nat::global(g_dict, s_os);
        if (!os_mod) return false;
        return bool(nat::vmethod(s_unlink, {os_mod.get(), name}));
    });
}

PyObject* py_save_cached(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"save_cached", {nat::Param{"sessions"}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    Ref doc = cache_document(a[0]);
    if (!doc) return nullptr;
    Ref tmp_name;  // set once mkstemp has created the temporary file
    if (write_document(doc.get(), &tmp_name)) Py_RETURN_NONE;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    Ref exc = take_error();
    if (!exc) return nullptr;
    Handling handling(exc.get());
    if (!log_caught(exc.get(), s_msg_write)) return nullptr;
    if (tmp_name && !unlink_quietly(tmp_name.get())) return nullptr;
    Py_RETURN_NONE;
}

// The guarded part of load_cached: the sessions, None for a file that is not
// ours or is stale, or an empty Ref with the error set.
Ref read_cache(double max_age) {
    Ref path_fn = nat::global(g_dict, s_cache_path);
    if (!path_fn) return {};
    Ref path = nat::call(path_fn.get());
    if (!path) return {};
    Ref text = nat::vmethod(s_read_text, {path.get(), s_utf8}, kw_encoding);
    if (!text) return {};
    Ref json_mod = nat::global(g_dict, s_json);
    if (!json_mod) return {};
    Ref data = nat::vmethod(s_loads, {json_mod.get(), text.get()});
    if (!data) return {};
    if (!PyDict_Check(data.get())) return nat::none();

    Ref version;
    if (PyDict_CheckExact(data.get())) {
        version = Ref::borrow(PyDict_GetItemWithError(data.get(), s_version));
        if (!version && PyErr_Occurred()) return {};
        if (!version) version = nat::none();
    } else {
        version = nat::vmethod(s_get, {data.get(), s_version});
        if (!version) return {};
    }
    Ref expected = nat::global(g_dict, s__CACHE_VERSION);
    if (!expected) return {};
    int differs = PyObject_RichCompareBool(version.get(), expected.get(), Py_NE);
    if (differs < 0) return {};
    if (differs) return nat::none();

    Ref clock = nat::global(g_dict, s__epoch_now);
    if (!clock) return {};
    Ref now = nat::call(clock.get());
    if (!now) return {};
    Ref raw_saved = Ref::steal(PyObject_GetItem(data.get(), s_saved_at));
    if (!raw_saved) return {};
    Ref saved = Ref::steal(PyNumber_Float(raw_saved.get()));
    if (!saved) return {};
    Ref diff = Ref::steal(PyNumber_Subtract(now.get(), saved.get()));
    if (!diff) return {};
    Ref age_obj = Ref::steal(PyNumber_Absolute(diff.get()));
    if (!age_obj) return {};
    Ref limit = Ref::steal(PyFloat_FromDouble(max_age));
    if (!limit) return {};
    int stale = PyObject_RichCompareBool(age_obj.get(), limit.get(), Py_GT);
    if (stale < 0) return {};
    if (stale) return nat::none();
    // JSON parsers accept NaN and Infinity: a "saved_at" like that has no
    // meaningful age and must not count as fresh for ever.
    if (PyFloat_Check(age_obj.get()) && !std::isfinite(PyFloat_AS_DOUBLE(age_obj.get()))) return nat::none();

    Ref sessions = Ref::steal(PyObject_GetItem(data.get(), s_sessions));
    if (!sessions) return {};
    if (!PyList_Check(sessions.get())) return nat::none();
    Ref date_cls = nat::global(g_dict, s_date);
    if (!date_cls) return {};
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sessions.get()); ++i) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(sessions.get(), i));
        Ref text_entry = Ref::steal(PyObject_Str(entry.get()));
        if (!text_entry) return {};
        Ref day = nat::vmethod(s_fromisoformat, {date_cls.get(), text_entry.get()});
        if (!day || PyList_Append(out.get(), day.get()) < 0) return {};
    }
    return out;
}

PyObject* py_load_cached(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"load_cached", {nat::optional("max_age_s")}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    double max_age = g_default_max_age;
    if (a[0] && !nat::as_double(a[0], &max_age)) return nullptr;
    Ref result = read_cache(max_age);
    if (result) return result.release();
    if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    Ref exc = take_error();
    if (!exc) return nullptr;
    if (!log_caught(exc.get(), s_msg_read)) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef module_functions[] = {
    {"_as_date", NAT_FASTKW(py_as_date), METH_FASTCALL | METH_KEYWORDS,
     "_as_date($module, /, value)\n--\n\n"
     "The calendar date of a datetime in its own clock; any other value unchanged."},
    {"_default_now", NAT_METH(py_default_now), METH_NOARGS,
     "_default_now($module, /)\n--\n\nThe current time as an aware datetime in Vietnam time."},
    {"_fallback_is_trading_day", NAT_FASTKW(py_fallback_is_trading_day), METH_FASTCALL | METH_KEYWORDS,
     "_fallback_is_trading_day($module, /, day)\n--\n\n"
     "Monday to Friday, except the built-in holidays."},
    {"_cache_dir", NAT_METH(py_cache_dir), METH_NOARGS,
     "_cache_dir($module, /)\n--\n\nThe per-platform cache directory of dravina (not created)."},
    {"cache_path", NAT_METH(py_cache_path), METH_NOARGS,
     "cache_path($module, /)\n--\n\nWhere the calendar cache file lives."},
    {"load_cached", NAT_FASTKW(py_load_cached), METH_FASTCALL | METH_KEYWORDS,
     "load_cached($module, /, max_age_s=86400.0)\n--\n\n"
     "The cached sessions if the file is present, ours and no older than max_age_s; else None."},
    {"save_cached", NAT_FASTKW(py_save_cached), METH_FASTCALL | METH_KEYWORDS,
     "save_cached($module, /, sessions)\n--\n\n"
     "Write the sessions to the cache file atomically; failures are logged and ignored."},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// TradingCalendar. State lives in the instance __dict__ (_now, _sessions,
// _range); every call from one method to another goes through the instance.

bool set_attr(PyObject* self, PyObject* name, PyObject* value) { return PyObject_SetAttr(self, name, value) == 0; }

// first <= day <= last for a non-None range.
int range_covers(PyObject* range, PyObject* day) {
    Ref first, last;
    if (PyTuple_CheckExact(range) && PyTuple_GET_SIZE(range) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(range, 0));
        last = Ref::borrow(PyTuple_GET_ITEM(range, 1));
    } else {
        first = Ref::steal(PySequence_GetItem(range, 0));
        if (!first) return -1;
        last = Ref::steal(PySequence_GetItem(range, 1));
        if (!last) return -1;
    }
    int lo = compare(first.get(), day, Py_LE);
    if (lo <= 0) return lo;
    return compare(day, last.get(), Py_LE);
}

PyObject* tc_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"__init__", {nat::kwonly("now")}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    Ref clock;
    if (a[0] && a[0] != Py_None) {
        clock = Ref::borrow(a[0]);
    } else {
        clock = nat::global(g_dict, s__default_now);
        if (!clock) return nullptr;
    }
    Ref empty = Ref::steal(PyFrozenSet_New(nullptr));
    if (!empty) return nullptr;
    if (!set_attr(self, s__now, clock.get()) || !set_attr(self, s__sessions, empty.get()) ||
        !set_attr(self, s__range, Py_None))
        return nullptr;
    Py_RETURN_NONE;
}

// min and max of a set of arbitrary objects, as the builtins would find them.
bool generic_bounds(PyObject* set, Ref* lo, Ref* hi) {
    Ref it = Ref::steal(PyObject_GetIter(set));
    if (!it) return false;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (!*lo) {
            *lo = item.new_ref();
            *hi = std::move(item);
            continue;
        }
        int less = PyObject_RichCompareBool(item.get(), lo->get(), Py_LT);
        if (less < 0) return false;
        if (less) *lo = item.new_ref();
        int greater = PyObject_RichCompareBool(item.get(), hi->get(), Py_GT);
        if (greater < 0) return false;
        if (greater) *hi = std::move(item);
    }
    return !PyErr_Occurred();
}

PyObject* tc_load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"load", {nat::Param{"sessions"}}};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    // A fresh frozenset may be filled in place before anyone else sees it.
    Ref sessions = Ref::steal(PyFrozenSet_New(nullptr));
    if (!sessions) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(a[0]));
    if (!it) return nullptr;
    // Plain dates keep their bounds as packed keys; anything else falls back
    // to the ordinary comparisons once the set is complete.
    bool all_plain = true;
    long lo_key = 0, hi_key = 0;
    Ref lo, hi;
    // _as_date (and the datetime class it tests against) are read again
    // whenever the module dict has changed since they were last read.
    Ref as_date_fn;
    bool ours = false, plain_dates_pass = false;
    uint64_t seen_version = 0;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        uint64_t version = g_dict_watch.generation();
        if (!as_date_fn || version != seen_version) {
            as_date_fn = nat::global(g_dict, s__as_date);
            if (!as_date_fn) return nullptr;
            ours = as_date_fn.get() == g_fn_as_date;
            plain_dates_pass = false;
            if (ours) {
                Ref cls = nat::global(g_dict, s_datetime);
                if (!cls) return nullptr;
                plain_dates_pass = is_real(cls.get(), PyDateTimeAPI->DateTimeType);
            }
            seen_version = version;
        }
        Ref day;
        if (plain_dates_pass && PyDate_CheckExact(item.get()))
            day = std::move(item);
        else
            day = ours ? as_date_impl(item.get()) : nat::vcall(as_date_fn.get(), {item.get()});
        if (!day || PySet_Add(sessions.get(), day.get()) < 0) return nullptr;
        if (!all_plain) continue;
        if (!PyDate_CheckExact(day.get())) {
            all_plain = false;
            continue;
        }
        long key = date_key(day.get());
        if (!lo || key < lo_key) {
            lo_key = key;
            lo = day.new_ref();
        }
        if (!hi || key > hi_key) {
            hi_key = key;
            hi = std::move(day);
        }
    }
    if (PyErr_Occurred()) return nullptr;
    // Everything is computed before anything is stored: a load that fails
    // leaves the calendar as it was.
    Ref range;
    if (PySet_GET_SIZE(sessions.get()) == 0) {
        range = nat::none();
    } else {
        if (!all_plain) {
            lo.reset();
            hi.reset();
            if (!generic_bounds(sessions.get(), &lo, &hi)) return nullptr;
        }
        range = Ref::steal(PyTuple_Pack(2, lo.get(), hi.get()));
        if (!range) return nullptr;
    }
    if (!set_attr(self, s__sessions, sessions.get()) || !set_attr(self, s__range, range.get())) return nullptr;
    Py_RETURN_NONE;
}

PyObject* tc_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!nat::no_args("source", nargs, kwnames)) return nullptr;
    (void)args;
    Ref range = getattr(self, s__range);
    if (!range) return nullptr;
    return Py_NewRef(range.get() == Py_None ? s_fallback : s_backend);
}

Ref is_trading_day_impl(PyObject* self, PyObject* day) {
    Ref target = as_date_live(day);
    if (!target) return {};
    Ref range = getattr(self, s__range);
    if (!range) return {};
    if (range.get() != Py_None) {
        int covered = range_covers(range.get(), target.get());
        if (covered < 0) return {};
        if (covered) {
            Ref sessions = getattr(self, s__sessions);
            if (!sessions) return {};
            int member = PySequence_Contains(sessions.get(), target.get());
            if (member < 0) return {};
            return nat::boolean(member);
        }
    }
    return fallback_live(target.get());
}

PyObject* tc_is_trading_day(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"is_trading_day", {nat::Param{"day"}}};
    PyObject* a[1];
    if (nargs == 1 && !kwnames) {
        a[0] = args[0];
    } else if (!sig.parse(args, nargs, kwnames, a)) {
        return nullptr;
    }
    return is_trading_day_impl(self, a[0]).release();
}

// The nearest trading day strictly after (direction 1) or before (-1) day.
Ref step_impl(PyObject* self, PyObject* day, PyObject* direction_arg) {
    Ref direction;
    if (PyLong_Check(direction_arg)) {
        direction = Ref::borrow(direction_arg);
    } else if (PyFloat_Check(direction_arg) || PyIndex_Check(direction_arg) ||
               (Py_TYPE(direction_arg)->tp_as_number && Py_TYPE(direction_arg)->tp_as_number->nb_int)) {
        direction = Ref::steal(PyNumber_Long(direction_arg));
    } else if (Py_TYPE(direction_arg)->tp_as_number && Py_TYPE(direction_arg)->tp_as_number->nb_float &&
               !PyComplex_Check(direction_arg)) {
        double v = PyFloat_AsDouble(direction_arg);
        if (v == -1.0 && PyErr_Occurred()) return {};
        direction = Ref::steal(PyLong_FromDouble(v));
    } else {
        return nat::raise(PyExc_TypeError, "an integer is required (got type %.200s)", Py_TYPE(direction_arg)->tp_name);
    }
    if (!direction) return {};
    Ref max_obj = nat::global(g_dict, s__MAX_SCAN_DAYS);
    if (!max_obj) return {};
    Ref max_index = Ref::steal(PyNumber_Index(max_obj.get()));
    if (!max_index) return {};
    Py_ssize_t max_days = PyLong_AsSsize_t(max_index.get());
    if (max_days == -1 && PyErr_Occurred()) return {};
    Ref delta_cls = nat::global(g_dict, s_timedelta);
    if (!delta_cls) return {};
    Ref delta;
    int overflow = 0;
    long unit = PyLong_CheckExact(direction.get()) ? PyLong_AsLongAndOverflow(direction.get(), &overflow) : 0;
    if (is_real(delta_cls.get(), PyDateTimeAPI->DeltaType) && !overflow && (unit == 1 || unit == -1))
        delta = Ref::borrow(unit == 1 ? g_day_forward : g_day_back);
    else
        delta = nat::vcall(delta_cls.get(), {direction.get()}, kw_days);
    if (!delta) return {};
    Ref cursor = Ref::borrow(day);
    for (Py_ssize_t i = 0; i < max_days; ++i) {
        cursor = Ref::steal(PyNumber_Add(cursor.get(), delta.get()));
        if (!cursor) return {};
        int trading = truth(nat::vmethod(s_is_trading_day, {self, cursor.get()}));
        if (trading < 0) return {};
        if (trading) return cursor;
    }
    Ref error_cls = nat::global(g_dict, s_DataError);
    if (!error_cls) return {};
    Ref count = Ref::steal(PyObject_Format(max_obj.get(), s_empty));
    if (!count) return {};
    Ref iso = nat::vmethod(s_isoformat, {day});
    if (!iso) return {};
    Ref iso_text = Ref::steal(PyObject_Format(iso.get(), s_empty));
    if (!iso_text) return {};
    Ref message = Ref::steal(PyUnicode_FromFormat("%s%U%s%U%s", kScanPrefix, count.get(), kScanMiddle,
                                                  iso_text.get(), kScanSuffix));
    if (!message) return {};
    nat::raise_instance(nat::vcall(error_cls.get(), {message.get()}));
    return {};
}

PyObject* tc_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<2> sig{"_step", {nat::Param{"day"}, nat::Param{"direction"}}};
    PyObject* a[2];
    if (nargs == 2 && !kwnames) {
        std::copy(args, args + 2, a);
    } else if (!sig.parse(args, nargs, kwnames, a)) {
        return nullptr;
    }
    return step_impl(self, a[0], a[1]).release();
}

// to.utcoffset(None) - from.utcoffset(None) for two fixed-offset zones. The
// last pair is remembered: timezones are immutable, and holding them keeps
// their identity meaningful.
PyObject* g_shift_from = nullptr;
PyObject* g_shift_to = nullptr;
PyObject* g_shift = nullptr;

Ref zone_shift(PyObject* from, PyObject* to) {
    if (from == g_shift_from && to == g_shift_to) return Ref::borrow(g_shift);
    Ref from_offset = nat::vmethod(s_utcoffset, {from, Py_None});
    if (!from_offset) return {};
    Ref to_offset = nat::vmethod(s_utcoffset, {to, Py_None});
    if (!to_offset) return {};
    Ref delta = Ref::steal(PyNumber_Subtract(to_offset.get(), from_offset.get()));
    if (!delta) return {};
    if (!PyDelta_CheckExact(delta.get())) return nat::raise(PyExc_TypeError, "unexpected utcoffset() result");
    Py_XSETREF(g_shift_from, Py_NewRef(from));
    Py_XSETREF(g_shift_to, Py_NewRef(to));
    Py_XSETREF(g_shift, delta.new_ref().release());
    return delta;
}

Ref now_vn_impl(PyObject* self) {
    Ref raw = nat::vmethod(s__now, {self});
    if (!raw) return {};
    Ref tz = getattr(raw.get(), s_tzinfo);
    if (!tz) return {};
    Ref vn = nat::global(g_dict, s_VIETNAM_TZ);
    if (!vn) return {};
    if (tz.get() == Py_None) {
        // What replace(tzinfo=...) gives for a plain datetime, without the
        // keyword parsing.
        if (PyDateTime_CheckExact(raw.get()) && PyTZInfo_Check(vn.get()))
            return Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
                PyDateTime_GET_YEAR(raw.get()), PyDateTime_GET_MONTH(raw.get()), PyDateTime_GET_DAY(raw.get()),
                PyDateTime_DATE_GET_HOUR(raw.get()), PyDateTime_DATE_GET_MINUTE(raw.get()),
                PyDateTime_DATE_GET_SECOND(raw.get()), PyDateTime_DATE_GET_MICROSECOND(raw.get()), vn.get(),
                PyDateTime_DATE_GET_FOLD(raw.get()), PyDateTimeAPI->DateTimeType));
        return nat::vmethod(s_replace, {raw.get(), vn.get()}, kw_tzinfo);
    }
    // Between two fixed-offset zones astimezone is a shift by the difference
    // of the offsets; do that directly for plain datetimes and timezones.
    PyTypeObject* fixed_zone = Py_TYPE(PyDateTimeAPI->TimeZone_UTC);
    if (PyDateTime_CheckExact(raw.get()) && Py_IS_TYPE(tz.get(), fixed_zone) && Py_IS_TYPE(vn.get(), fixed_zone)) {
        if (tz.get() == vn.get()) return raw;  // astimezone returns it as it is
        Ref delta = zone_shift(tz.get(), vn.get());
        if (!delta) return {};
        Ref shifted = raw.new_ref();
        if (PyDateTime_DELTA_GET_DAYS(delta.get()) || PyDateTime_DELTA_GET_SECONDS(delta.get()) ||
            PyDateTime_DELTA_GET_MICROSECONDS(delta.get())) {
            shifted = Ref::steal(PyNumber_Add(raw.get(), delta.get()));
            if (!shifted) return {};
        }
        PyObject* d = shifted.get();
        return Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
            PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d), PyDateTime_DATE_GET_HOUR(d),
            PyDateTime_DATE_GET_MINUTE(d), PyDateTime_DATE_GET_SECOND(d), PyDateTime_DATE_GET_MICROSECOND(d), vn.get(),
            0, PyDateTimeAPI->DateTimeType));
    }
    return nat::vmethod(s_astimezone, {raw.get(), vn.get()});
}

PyObject* tc_now_vn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!nat::no_args("_now_vn", nargs, kwnames)) return nullptr;
    (void)args;
    return now_vn_impl(self).release();
}

Ref last_completed_impl(PyObject* self, PyObject* moment) {
    Ref today = date_of(moment);
    if (!today) return {};
    int trading = truth(nat::vmethod(s_is_trading_day, {self, today.get()}));
    if (trading < 0) return {};
    if (trading) {
        int closed = time_vs_close(moment, Py_GE);
        if (closed < 0) return {};
        if (closed) return today;
    }
    return nat::vmethod(s__step, {self, today.get(), g_minus_one});
}

PyObject* tc_last_completed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"_last_completed", {nat::Param{"moment"}}};
    PyObject* a[1];
    if (nargs == 1 && !kwnames) {
        std::copy(args, args + 1, a);
    } else if (!sig.parse(args, nargs, kwnames, a)) {
        return nullptr;
    }
    return last_completed_impl(self, a[0]).release();
}

PyObject* tc_last_completed_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!nat::no_args("last_completed_session", nargs, kwnames)) return nullptr;
    (void)args;
    Ref moment = nat::vmethod(s__now_vn, {self});
    if (!moment) return nullptr;
    return nat::vmethod(s__last_completed, {self, moment.get()}).release();
}

Ref unverified_holiday_impl(PyObject* self, PyObject* today) {
    int trading = truth(nat::vmethod(s_is_trading_day, {self, today}));
    if (trading < 0) return {};
    if (trading) return nat::boolean(false);
    int weekend = weekday_vs_five(today, Py_GE);
    if (weekend < 0) return {};
    if (weekend) return nat::boolean(false);
    Ref range = getattr(self, s__range);
    if (!range) return {};
    int covered = 0;
    if (range.get() != Py_None) {
        covered = range_covers(range.get(), today);
        if (covered < 0) return {};
    }
    return nat::boolean(!covered);
}

PyObject* tc_unverified_holiday(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"_today_is_unverified_holiday", {nat::Param{"today"}}};
    PyObject* a[1];
    if (nargs == 1 && !kwnames) {
        std::copy(args, args + 1, a);
    } else if (!sig.parse(args, nargs, kwnames, a)) {
        return nullptr;
    }
    return unverified_holiday_impl(self, a[0]).release();
}

Ref is_settled_impl(PyObject* self, PyObject* end) {
    if (end == Py_None) return nat::boolean(false);
    Ref target = as_date_live(end);
    if (!target) return {};
    Ref moment = nat::vmethod(s__now_vn, {self});
    if (!moment) return {};
    Ref today = date_of(moment.get());
    if (!today) return {};
    // Before the close of a weekday that only the fallback table calls a
    // holiday, nothing from today on has settled.
    int not_past = compare(target.get(), today.get(), Py_GE);
    if (not_past < 0) return {};
    if (not_past) {
        int open = time_vs_close(moment.get(), Py_LT);
        if (open < 0) return {};
        if (open) {
            int unverified = truth(nat::vmethod(s__today_is_unverified_holiday, {self, today.get()}));
            if (unverified < 0) return {};
            if (unverified) return nat::boolean(false);
        }
    }
    Ref last = nat::vmethod(s__last_completed, {self, moment.get()});
    if (!last) return {};
    Ref next = nat::vmethod(s__step, {self, last.get(), g_one});
    if (!next) return {};
    if (PyDate_CheckExact(target.get()) && PyDate_CheckExact(next.get()))
        return nat::boolean(date_key(target.get()) < date_key(next.get()));
    return Ref::steal(PyObject_RichCompare(target.get(), next.get(), Py_LT));
}

PyObject* tc_is_settled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static nat::Signature<1> sig{"is_settled", {nat::Param{"end"}}};
    PyObject* a[1];
    if (nargs == 1 && !kwnames) {
        a[0] = args[0];
    } else if (!sig.parse(args, nargs, kwnames, a)) {
        return nullptr;
    }
    return is_settled_impl(self, a[0]).release();
}

#define TC_METHOD(name, fn, doc) {name, NAT_FASTKW(fn), METH_FASTCALL | METH_KEYWORDS, doc}

PyMethodDef tc_init_def = TC_METHOD("__init__", tc_init,
                                    "__init__($self, /, *, now=None)\n--\n\n"
                                    "A calendar in fallback mode; now is the clock (default: Vietnam time now).");
PyMethodDef tc_load_def = TC_METHOD("load", tc_load,
                                    "load($self, /, sessions)\n--\n\n"
                                    "Replace the loaded trading sessions (dates or datetimes).");
PyMethodDef tc_source_def = TC_METHOD("source", tc_source,
                                      "source($self, /)\n--\n\n"
                                      "'backend' once sessions are loaded, else 'fallback'.");
PyMethodDef tc_is_trading_day_def = TC_METHOD("is_trading_day", tc_is_trading_day,
                                              "is_trading_day($self, /, day)\n--\n\n"
                                              "Whether day is a trading day.");
PyMethodDef tc_last_completed_session_def = TC_METHOD("last_completed_session", tc_last_completed_session,
                                                      "last_completed_session($self, /)\n--\n\n"
                                                      "The last trading session that has closed as of now.");
PyMethodDef tc_is_settled_def = TC_METHOD("is_settled", tc_is_settled,
                                          "is_settled($self, /, end)\n--\n\n"
                                          "Whether end lies before the first session that has not yet closed.");
PyMethodDef tc_last_completed_def = TC_METHOD("_last_completed", tc_last_completed,
                                              "_last_completed($self, /, moment)\n--\n\n"
                                              "The last trading session closed at moment.");
PyMethodDef tc_unverified_holiday_def = TC_METHOD("_today_is_unverified_holiday", tc_unverified_holiday,
                                                  "_today_is_unverified_holiday($self, /, today)\n--\n\n"
                                                  "A weekday that only the fallback table calls a holiday.");
PyMethodDef tc_now_vn_def = TC_METHOD("_now_vn", tc_now_vn,
                                      "_now_vn($self, /)\n--\n\n"
                                      "The clock's reading as an aware datetime in Vietnam time.");
PyMethodDef tc_step_def = TC_METHOD("_step", tc_step,
                                    "_step($self, /, day, direction)\n--\n\n"
                                    "The nearest trading day strictly after (1) or before (-1) day.");

#undef TC_METHOD

Ref make_calendar_class(PyObject* module_name) {
    struct Entry {
        PyMethodDef* def;
        std::initializer_list<const char*> annotations;
    };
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
    Ref methods[std::size(entries)];
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        methods[i] = nat::annotated_method(entries[i].def, "TradingCalendar", entries[i].annotations);
        if (!methods[i]) return {};
        Ref value = Ref::borrow(methods[i].get());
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
    for (auto& m : methods) nat::set_annotated_owner(m.get(), cls.get());
    return cls;
}

// ---------------------------------------------------------------------------
// Module start-up

bool intern_names() {
#define INTERN_NAME(n) {&s_##n, #n},
    if (!nat::intern_all({TRADING_NAMES(INTERN_NAME){&s_dot_cache, ".cache"},
                          {&s_mode_w, "w"},
                          {&s_utf8, "utf-8"},
                          {&s_tmp_prefix, "._calendar-"},
                          {&s_tmp_suffix, ".tmp"},
                          {&s_empty, ""},
                          {&s_msg_write, kMsgWrite},
                          {&s_msg_read, kMsgRead}}))
        return false;
#undef INTERN_NAME
    auto names = [](std::initializer_list<const char*> list) {
        PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(list.size()));
        if (!t) return t;
        Py_ssize_t i = 0;
        for (const char* s : list) {
            PyObject* n = PyUnicode_InternFromString(s);
            if (!n) {
                Py_DECREF(t);
                return static_cast<PyObject*>(nullptr);
            }
            PyTuple_SET_ITEM(t, i++, n);
        }
        return t;
    };
    if (!kw_exc_info && !(kw_exc_info = names({"exc_info"}))) return false;
    if (!kw_mkdir && !(kw_mkdir = names({"parents", "exist_ok"}))) return false;
    if (!kw_mkstemp && !(kw_mkstemp = names({"dir", "prefix", "suffix"}))) return false;
    if (!kw_encoding && !(kw_encoding = names({"encoding"}))) return false;
    if (!kw_separators && !(kw_separators = names({"separators"}))) return false;
    if (!kw_tzinfo && !(kw_tzinfo = names({"tzinfo"}))) return false;
    if (!kw_days && !(kw_days = names({"days"}))) return false;
    if (!g_separators && !(g_separators = names({",", ":"}))) return false;
    if (!g_one && !(g_one = PyLong_FromLong(1))) return false;
    if (!g_minus_one && !(g_minus_one = PyLong_FromLong(-1))) return false;
    if (!g_five && !(g_five = PyLong_FromLong(5))) return false;
    return true;
}

// import name; bind it under the same name.
bool import_module(PyObject* m, const char* name) {
    return nat::bind(m, name, Ref::steal(PyImport_ImportModule(name)));
}

int exec_trading(PyObject* m) {
    if (!intern_names()) return -1;
    g_dict = PyModule_GetDict(m);
    if (!g_dict_watch.watch(g_dict)) return -1;

    // Imports first: a failing import fails the module.
    for (const char* name : {"contextlib", "json", "logging", "os", "sys", "tempfile"})
        if (!import_module(m, name)) return -1;
    if (!nat::bind(m, "Callable", nat::import_from("collections.abc", "Callable")) ||
        !nat::bind(m, "Sequence", nat::import_from("collections.abc", "Sequence")))
        return -1;
    for (const char* name : {"date", "datetime", "time", "timedelta", "timezone"})
        if (!nat::bind(m, name, nat::import_from("datetime", name))) return -1;
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return -1;
    if (!nat::bind(m, "Path", nat::import_from("pathlib", "Path")) ||
        !nat::bind(m, "_epoch_now", nat::import_from("time", "time")) ||
        !nat::bind(m, "Any", nat::import_from("typing", "Any")) ||
        !nat::bind(m, "Final", nat::import_from("typing", "Final")))
        return -1;
    if (!nat::bind(m, "DataError", nat::import_from("dravina.exceptions", "DataError"))) return -1;

    // Constants and tables.
    Ref logging_mod = nat::global(g_dict, s_logging);
    Ref logger_name = Ref::steal(PyUnicode_FromString("dravina.calendar"));
    if (!logging_mod || !logger_name ||
        !nat::bind(m, "_log", nat::vmethod(s_getLogger, {logging_mod.get(), logger_name.get()})))
        return -1;
    Ref seven_hours = Ref::steal(PyDelta_FromDSU(0, 7 * 3600, 0));
    Ref ict = Ref::steal(PyUnicode_FromString("ICT"));
    if (!seven_hours || !ict) return -1;
    Ref timezone_cls = nat::global(g_dict, s_timezone);
    if (!timezone_cls || !nat::bind(m, "VIETNAM_TZ", nat::vcall(timezone_cls.get(), {seven_hours.get(), ict.get()})))
        return -1;
    Ref time_cls = nat::global(g_dict, s_time);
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
        PyTuple_SET_ITEM(iso.get(), static_cast<Py_ssize_t>(i), text);
    }
    if (!nat::bind(m, "_FALLBACK_HOLIDAY_ISO", iso.new_ref())) return -1;

    Ref date_cls = nat::global(g_dict, s_date);
    if (!date_cls) return -1;
    Ref holidays = Ref::steal(PyFrozenSet_New(nullptr));
    Ref years = Ref::steal(PySet_New(nullptr));
    if (!holidays || !years) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(iso.get()); ++i) {
        Ref day = nat::vmethod(s_fromisoformat, {date_cls.get(), PyTuple_GET_ITEM(iso.get(), i)});
        if (!day || PySet_Add(holidays.get(), day.get()) < 0) return -1;
        if (!PyDate_CheckExact(day.get())) {
            PyErr_SetString(PyExc_TypeError, "date.fromisoformat() gave no date");
            return -1;
        }
        g_holiday_keys[i] = date_key(day.get());
    }
    g_builtin_holidays = holidays.new_ref().release();
    Ref it = Ref::steal(PyObject_GetIter(holidays.get()));
    if (!it) return -1;
    while (Ref day = Ref::steal(PyIter_Next(it.get()))) {
        Ref year = getattr(day.get(), s_year);
        if (!year || PySet_Add(years.get(), year.get()) < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
    Ref year_list = Ref::steal(PySequence_List(years.get()));
    if (!year_list || PyList_Sort(year_list.get()) < 0) return -1;
    if (!nat::bind(m, "FALLBACK_HOLIDAYS", std::move(holidays)) ||
        !nat::bind(m, "FALLBACK_YEARS", Ref::steal(PyList_AsTuple(year_list.get()))))
        return -1;

    Ref max_age = nat::global(g_dict, s__DEFAULT_MAX_AGE_S);
    if (!max_age || !nat::as_double(max_age.get(), &g_default_max_age)) return -1;
    if (!g_day_forward && !(g_day_forward = PyDelta_FromDSU(1, 0, 0))) return -1;
    if (!g_day_back && !(g_day_back = PyDelta_FromDSU(-1, 0, 0))) return -1;

    // Functions, then the class.
    if (PyModule_AddFunctions(m, module_functions) < 0) return -1;
    Ref fn = nat::global(g_dict, s__as_date);
    if (!fn) return -1;
    g_fn_as_date = fn.release();
    fn = nat::global(g_dict, s__fallback_is_trading_day);
    if (!fn) return -1;
    g_fn_fallback = fn.release();

    if (!nat::init_annotated_type(m, "dravina._core.calendar.trading.annotated_method")) return -1;
    Ref module_name = Ref::steal(PyModule_GetNameObject(m));
    if (!module_name) return -1;
    Ref cls = make_calendar_class(module_name.get());
    if (!cls) return -1;
    if (!nat::bind(m, "TradingCalendar", std::move(cls))) return -1;
    g_module = Py_NewRef(m);
    return 0;
}

}  // namespace

NAT_MODULE("dravina._core.calendar", trading, "Trading days of the Vietnamese exchange, in Vietnam time, and the calendar cache file.",
           nullptr, exec_trading, nullptr)
