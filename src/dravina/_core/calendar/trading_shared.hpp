// dravina._core.calendar.trading, shared by its two sources: the module's
// state (its namespace, interned names, constants) and the error and
// context-manager helpers both use. The date helpers stay in trading.cpp:
// they use the datetime C API, whose capsule pointer is per source file.
//   trading_cache.cpp  the calendar cache file (cache_path, save_cached, load_cached)
//   trading.cpp        the trading-day rules, TradingCalendar and exec
#pragma once
#include "native/native.hpp"
#include "calendar/date_rules.hpp"

#include <datetime.h>
#include <structmember.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace trading {

using nat::Ref;

inline PyObject* g_module = nullptr;  // strong; the module lives for the process
inline PyObject* g_dict = nullptr;    // borrowed from g_module
inline nat::DictWatch g_dict_watch;   // changes of g_dict, for loops that cache names read from it

// Our own module functions, for the direct paths (strong references).
inline PyObject* g_fn_as_date = nullptr;
inline PyObject* g_fn_fallback = nullptr;

inline double g_default_max_age = 0.0;       // load_cached's default, fixed at import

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

#define DECLARE_NAME(n) inline PyObject* s_##n = nullptr;
TRADING_NAMES(DECLARE_NAME)
#undef DECLARE_NAME

inline PyObject* s_dot_cache = nullptr;       // ".cache"
inline PyObject* s_mode_w = nullptr;          // "w"
inline PyObject* s_utf8 = nullptr;            // "utf-8"
inline PyObject* s_tmp_prefix = nullptr;      // "._calendar-"
inline PyObject* s_tmp_suffix = nullptr;      // ".tmp"
inline PyObject* s_empty = nullptr;           // ""
inline PyObject* s_msg_write = nullptr;       // the cache write log line
inline PyObject* s_msg_read = nullptr;        // the cache read log line
inline PyObject* g_separators = nullptr;      // (",", ":")
inline PyObject* g_one = nullptr;             // 1
inline PyObject* g_minus_one = nullptr;       // -1
inline PyObject* g_five = nullptr;            // 5
inline PyObject* g_day_forward = nullptr;     // timedelta(days=1)
inline PyObject* g_day_back = nullptr;        // timedelta(days=-1)
// Keyword-name tuples for vectorcalls.
inline PyObject* kw_exc_info = nullptr;       // ("exc_info",)
inline PyObject* kw_mkdir = nullptr;          // ("parents", "exist_ok")
inline PyObject* kw_mkstemp = nullptr;        // ("dir", "prefix", "suffix")
inline PyObject* kw_encoding = nullptr;       // ("encoding",)
inline PyObject* kw_separators = nullptr;     // ("separators",)
inline PyObject* kw_tzinfo = nullptr;         // ("tzinfo",)
inline PyObject* kw_days = nullptr;           // ("days",)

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

inline Ref getattr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }

inline int truth(const Ref& r) { return r ? PyObject_IsTrue(r.get()) : -1; }

// The pending error as one normalised exception instance carrying its
// traceback; the indicator is cleared.
inline Ref take_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}

inline void restore_error(Ref exc) {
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
inline bool with_block(PyObject* cm, Body&& body) {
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
inline bool log_caught(PyObject* exc, PyObject* message) {
    Handling handling(exc);
    Ref log = nat::global(g_dict, s__log);
    if (!log) return false;
    return bool(nat::vmethod(s_debug, {log.get(), message, Py_True}, kw_exc_info));
}

// _as_date(value) through the module namespace (trading.cpp).
Ref as_date_live(PyObject* value);

// The cache file's module functions (trading_cache.cpp).
PyObject* py_cache_dir(PyObject*, PyObject*);
PyObject* py_cache_path(PyObject*, PyObject*);
PyObject* py_save_cached(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_load_cached(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace trading
