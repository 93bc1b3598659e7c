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

using nat::Borrowed;
using nat::Ref;

inline nat::DictWatch g_dict_watch;     // changes of the namespace, for loops that cache names read from it
inline double g_default_max_age = 0.0;  // load_cached's default, fixed at import

// The module's state. The log lines are unaccented on purpose. OWN: our own
// module functions, for the direct paths. KEEP: timedelta(days=1) and
// timedelta(days=-1), the built-in holiday set (an identity test), and the
// module itself (strong; the module lives for the process).
// clang-format off
#define TRADING_STATE(X)                                                                                 \
    X(NAME, datetime) X(NAME, date) X(NAME, time) X(NAME, timedelta) X(NAME, VIETNAM_TZ)                 \
    X(NAME, SESSION_CLOSE)                                                                               \
    X(TEXT, MAX_SCAN_DAYS, "_MAX_SCAN_DAYS")                                                             \
    X(NAME, FALLBACK_HOLIDAYS) X(NAME, _as_date) X(NAME, _default_now) X(NAME, _fallback_is_trading_day) \
    X(NAME, DataError) X(NAME, _log) X(NAME, _epoch_now)                                                 \
    X(TEXT, CACHE_VERSION, "_CACHE_VERSION") X(TEXT, CACHE_FILENAME, "_CACHE_FILENAME")                  \
    X(NAME, cache_path) X(NAME, _cache_dir) X(NAME, sys) X(NAME, os) X(NAME, json) X(NAME, tempfile)     \
    X(NAME, contextlib) X(NAME, Path) X(NAME, platform) X(NAME, environ) X(NAME, get) X(NAME, home)      \
    X(NAME, parent) X(NAME, mkdir) X(NAME, mkstemp) X(NAME, fdopen) X(NAME, dump) X(NAME, replace)       \
    X(NAME, unlink) X(NAME, suppress) X(NAME, debug) X(NAME, read_text) X(NAME, loads)                   \
    X(NAME, fromisoformat) X(NAME, isoformat) X(NAME, weekday) X(NAME, now) X(NAME, tzinfo)              \
    X(NAME, astimezone) X(NAME, is_trading_day) X(NAME, _now_vn) X(NAME, _last_completed) X(NAME, _step) \
    X(NAME, _today_is_unverified_holiday) X(NAME, _now) X(NAME, _sessions) X(NAME, _range)               \
    X(TEXT, enter, "__enter__") X(TEXT, exit, "__exit__")                                                \
    X(NAME, version) X(NAME, saved_at) X(NAME, sessions) X(NAME, win32) X(NAME, darwin)                  \
    X(NAME, LOCALAPPDATA) X(NAME, XDG_CACHE_HOME) X(NAME, AppData) X(NAME, Local) X(NAME, Library)       \
    X(NAME, Caches) X(NAME, dravina) X(NAME, fallback) X(NAME, backend) X(NAME, logging)                 \
    X(NAME, getLogger) X(NAME, timezone) X(NAME, year)                                                   \
    X(TEXT, DEFAULT_MAX_AGE_S, "_DEFAULT_MAX_AGE_S")                                                     \
    X(NAME, utcoffset)                                                                                   \
    X(TEXT, dot_cache, ".cache") X(TEXT, mode_w, "w") X(TEXT, utf8, "utf-8")                             \
    X(TEXT, tmp_prefix, "._calendar-") X(TEXT, tmp_suffix, ".tmp") X(TEXT, empty, "")                    \
    X(TEXT, msg_write, "Khong ghi duoc cache lich giao dich, bo qua.")                                   \
    X(TEXT, msg_read, "Cache lich giao dich khong doc duoc, bo qua.")                                    \
    X(NAMES, separators, ",", ":")                                                                       \
    X(INT, one, 1) X(INT, minus_one, -1) X(INT, five, 5)                                                 \
    X(NAMES, kw_exc_info, "exc_info") X(NAMES, kw_mkdir, "parents", "exist_ok")                          \
    X(NAMES, kw_mkstemp, "dir", "prefix", "suffix") X(NAMES, kw_encoding, "encoding")                    \
    X(NAMES, kw_separators, "separators") X(NAMES, kw_tzinfo, "tzinfo") X(NAMES, kw_days, "days")        \
    X(OWN, fn_as_date, "_as_date") X(OWN, fn_fallback, "_fallback_is_trading_day")                       \
    X(KEEP, day_forward) X(KEEP, day_back) X(KEEP, builtin_holidays) X(KEEP, module_held)
// clang-format on
NAT_STATE(State, TRADING_STATE)
inline State st;

constexpr const char kScanPrefix[] = "Không tìm được phiên giao dịch nào trong ";
constexpr const char kScanMiddle[] = " ngày quanh ";
constexpr const char kScanSuffix[] = ". Lịch giao dịch đang dùng có vẻ hỏng.";

constexpr const char* kFallbackHolidayIso[] = {
    "2024-01-01", "2024-02-08", "2024-02-09", "2024-02-12", "2024-02-13", "2024-02-14", "2024-04-18", "2024-04-29",
    "2024-04-30", "2024-05-01", "2024-09-02", "2024-09-03", "2025-01-01", "2025-01-27", "2025-01-28", "2025-01-29",
    "2025-01-30", "2025-01-31", "2025-04-07", "2025-04-30", "2025-05-01", "2025-05-02", "2025-09-01", "2025-09-02",
    "2026-01-01", "2026-01-02", "2026-02-16", "2026-02-17", "2026-02-18", "2026-02-19", "2026-02-20", "2026-04-27",
    "2026-04-30", "2026-05-01", "2026-09-02", "2026-09-03",
};

// ---------------------------------------------------------------------------
// Small helpers

inline Ref getattr(Borrowed o, Borrowed name) { return Ref::steal(PyObject_GetAttr(o, name)); }

inline int truth(const Ref& r) { return r ? PyObject_IsTrue(r.get()) : -1; }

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
inline bool with_block(Borrowed cm, Body&& body) {
    Ref enter = getattr(cm, st.enter);
    if (!enter) return false;
    Ref exit = getattr(cm, st.exit);
    if (!exit) return false;
    Ref value = nat::call(enter.get());
    if (!value) return false;
    if (body(value.get())) return bool(nat::vcall(exit.get(), {Py_None, Py_None, Py_None}));
    nat::SavedError failure;  // raised again on return unless __exit__ suppresses it
    PyObject* exc = failure.value();
    if (!exc) return false;
    Ref suppressed;
    {
        Handling handling(exc);
        PyObject* tb = failure.traceback();
        suppressed = nat::vcall(exit.get(), {failure.type(), exc, tb ? tb : Py_None});
    }
    int t = truth(suppressed);
    if (t < 0) {
        failure.chain_under_current();
        return false;
    }
    if (t) failure.discard();
    return t != 0;
}

// _log.debug(message, exc_info=True) while `exc` is being handled.
inline bool log_caught(Borrowed exc, Borrowed message) {
    Handling handling(exc);
    Ref log = st.global(st._log);
    if (!log) return false;
    return bool(nat::vmethod(st.debug, {log.get(), message, Py_True}, st.kw_exc_info));
}

// _as_date(value) through the module namespace (trading.cpp).
Ref as_date_live(Borrowed value);

// The cache file's module functions (trading_cache.cpp) and the signatures
// of the two that take arguments.
inline nat::Signature<1> sig_save_cached{"save_cached", {nat::Param{"sessions"}}};
inline nat::Signature<1> sig_load_cached{"load_cached", {nat::optional("max_age_s", "86400.0")}};
PyObject* py_cache_dir(PyObject*, PyObject*);
PyObject* py_cache_path(PyObject*, PyObject*);
PyObject* py_save_cached(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_load_cached(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace trading
