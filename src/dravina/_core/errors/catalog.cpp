// dravina._core.errors.catalog: turns the server's error answers into
// instances of the package's exception classes (returned, never raised).
#include "native/native.hpp"

#include <utility>

namespace {

using nat::Borrowed;
using nat::Ref;

// The module's state. Message pieces are user-facing, so Vietnamese. REF:
// the retry module, imported the first time a throttle error needs it.
// clang-format off
#define CATALOG_STATE(X)                                                                                  \
    X(NAME, exc) X(NAME, CODE_TO_CLASS) X(NAME, STATUS_FALLBACK) X(NAME, _kwargs_for)                     \
    X(NAME, _fallback_message) X(NAME, ThrottleError) X(NAME, DailyQuotaExceededError) X(NAME, TierError) \
    X(NAME, InvalidDateRangeError) X(NAME, ServerError) X(NAME, InvalidSymbolError) X(NAME, get)          \
    X(NAME, error) X(NAME, code) X(NAME, message) X(NAME, detail) X(NAME, request_id) X(NAME, doc_url)    \
    X(NAME, status_code) X(NAME, retry_after) X(NAME, resets_at) X(NAME, account_type)                    \
    X(NAME, required_tier) X(NAME, max_days) X(NAME, parse_retry_after)                                   \
    X(TEXT, http_prefix, "Server trả về HTTP ") X(TEXT, no_info, " không kèm thông tin lỗi.")             \
    X(TEXT, no_data, ": không lấy được dữ liệu.") X(TEXT, colon, ": ")                                    \
    X(OWN, own_kwargs_for, "_kwargs_for") X(OWN, own_fallback, "_fallback_message")                       \
    X(REF, retry_module)
// clang-format on
NAT_STATE(State, CATALOG_STATE)
State st;

// Counted in characters after stripping: a body of 200 is quoted whole, one of 250 keeps its first
// 200.
constexpr Py_ssize_t kBodyChars = 200;  // characters of a text body quoted in the message

// Server error codes in table order.
constexpr std::pair<const char*, const char*> kCodeRows[] = {
    {"DV_CONFIG", "ConfigurationError"},
    {"DV_AUTH", "AuthError"},
    {"DV_AUTH_INVALID_KEY", "InvalidApiKeyError"},
    {"DV_AUTH_KEY_EXPIRED", "ApiKeyExpiredError"},
    {"DV_AUTH_ACCOUNT_EXPIRED", "AccountExpiredError"},
    {"DV_AUTH_ACCOUNT_INACTIVE", "AccountInactiveError"},
    {"DV_TIER", "TierError"},
    {"DV_TIER_DATASET", "DatasetNotInTierError"},
    {"DV_TIER_SYMBOL", "SymbolNotInTierError"},
    {"DV_QUOTA", "QuotaError"},
    {"DV_QUOTA_RATE", "ThrottleError"},
    {"DV_QUOTA_DAILY", "DailyQuotaExceededError"},
    {"DV_VALIDATION", "ValidationError"},
    {"DV_VALIDATION_SYMBOL", "InvalidSymbolError"},
    {"DV_VALIDATION_DATE_RANGE", "InvalidDateRangeError"},
    {"DV_VALIDATION_INTERVAL", "InvalidIntervalError"},
    {"DV_VALIDATION_INTERVAL_AMBIGUOUS", "InvalidIntervalError"},
    {"DV_VALIDATION_COMPANY_TYPE", "CompanyTypeMismatchError"},
    {"DV_DATA_EMPTY", "NoDataError"},
    {"DV_DATA_SCHEMA", "SchemaMismatchError"},
    {"DV_SERVER", "ServerError"},
    {"DV_SERVICE_UNAVAILABLE", "ServerError"},
    {"DV_VERSION_UPGRADE_REQUIRED", "UpgradeRequiredError"},
    {"DV_VERSION_API_INCOMPATIBLE", "IncompatibleApiVersionError"},
};

// Consulted by `build` when the server's code yields no class. A status without a row, such as
// 418, ends up as ServerError. 429 gives QuotaError, not ThrottleError, so a bare 429 without a
// usable code does not take the Retry-After path while these tables are in place.
constexpr std::pair<long, const char*> kStatusRows[] = {
    {400, "ValidationError"}, {401, "AuthError"},       {403, "TierError"},
    {404, "NoDataError"},     {422, "ValidationError"}, {426, "UpgradeRequiredError"},
    {429, "QuotaError"},      {500, "ServerError"},     {502, "ServerError"},
    {503, "ServerError"},     {504, "ServerError"},
};

// ---------------------------------------------------------------- helpers

// mapping.get(key): directly for a plain dict, through `get` otherwise so a
// dict subclass's own lookup is honoured.
Ref get_item(Borrowed mapping, Borrowed key) {
    // A missing key and a key stored as None both come back as None, so callers cannot tell them
    // apart. An empty Ref means a Python exception is set.
    if (PyDict_CheckExact(mapping)) {
        // The lookup returns a borrowed pointer, so it is turned into an owned reference at once.
        // Null has two meanings: with an exception set, the key's hash or comparison failed;
        // without one, the key is absent.
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return {};
        return nat::none();
    }
    return nat::call_method(mapping, st.get, key);
}

// table.get(key, fallback) on a table that may have been rebound.
Ref table_get(Borrowed table, Borrowed key, Borrowed fallback) {
    // Differs from `get_item` in what a miss gives: the caller's fallback, owned, instead of None.
    // An entry stored as None is still returned as None.
    if (PyDict_CheckExact(table)) {
        PyObject* v = PyDict_GetItemWithError(table, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return {};
        return fallback.own();
    }
    return nat::call_method(table, st.get, key, fallback);
}

// Class for a server code, or None. A code that cannot be a dictionary key
// is unusable rather than fatal: the caller falls back as for an unknown one.
Ref class_for_code(Borrowed code) {
    // A falsy code (None, an empty string, 0) counts as no code and skips the table. A truth test
    // that raises is passed on.
    int truthy = PyObject_IsTrue(code);
    if (truthy < 0) return {};
    if (!truthy) return nat::none();
    // Hashing up front separates an unhashable code, such as a list, from errors inside the lookup
    // itself. Only TypeError is swallowed; anything else a custom __hash__ raises reaches the
    // caller.
    if (PyObject_Hash(code) == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return {};
        PyErr_Clear();
        return nat::none();
    }
    // Read from the module at each call, so a replaced CODE_TO_CLASS takes effect immediately. An
    // unknown code gives None through the fallback.
    Ref table = st.global(st.CODE_TO_CLASS);
    if (!table) return {};
    return table_get(table.get(), code, Py_None);
}

// exc.NAME: straight from a module's namespace (no type attribute of a
// module shadows a class name), else the general attribute lookup.
Ref exc_attr(Borrowed exc, Borrowed name) {
    // A name missing from the module's dict falls through to the general lookup, which runs a
    // module-level __getattr__ if there is one or else raises AttributeError.
    if (PyModule_CheckExact(exc)) {
        PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(exc), name);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return {};
    }
    return Ref::steal(PyObject_GetAttr(exc, name));
}

// Must be called with an exception set. Covers the ways a bad value fails: float("abc") raises
// ValueError, float([]) TypeError, and int() of an infinite float OverflowError. MemoryError or
// KeyboardInterrupt is not among them and propagates.
bool conversion_refused() {
    return PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
           PyErr_ExceptionMatches(PyExc_OverflowError);
}

// Puts detail[key] converted by `convert` into out, when present and not
// None. A value the conversion refuses is left out, as if absent.
bool put_converted(Borrowed out, Borrowed detail, Borrowed key, PyObject* (*convert)(PyObject*)) {
    // The result reports whether to go on, not whether a key was written: false means an exception
    // is set. With PyNumber_Float, "30" is stored as 30.0, while "abc" leaves `out` untouched and
    // still returns true.
    Ref v = get_item(detail, key);
    if (!v) return false;
    if (v.get() == Py_None) return true;
    Ref converted = Ref::steal(convert(v.get()));
    if (!converted) {
        if (!conversion_refused()) return false;
        PyErr_Clear();
        return true;
    }
    return PyDict_SetItem(out, key, converted.get()) == 0;
}

// Unlike `put_converted`, a missing key is stored as None, so the constructor receives the keyword
// either way.
bool put_plain(Borrowed out, Borrowed detail, Borrowed key) {
    Ref v = get_item(detail, key);
    return v && PyDict_SetItem(out, key, v.get()) == 0;
}

// ---------------------------------------------------------------- _kwargs_for

// Puts the extras of `klass` into `out`. `throttle` is exc.ThrottleError
// when the caller has it already, else nullptr.
bool kwargs_into(Borrowed out, Borrowed klass, Borrowed detail, Borrowed throttle_known = nullptr) {
    // A detail that is no dict has nothing to read, so the class gets no extras and the call
    // succeeds. False is kept for a raised exception.
    if (!PyDict_Check(detail)) return true;
    Ref exc = st.global(st.exc);
    if (!exc) return false;

    // Passing the known class saves a second attribute lookup and makes this test use the same
    // object that `build` compares with later.
    Ref throttle = throttle_known ? throttle_known.own() : exc_attr(exc.get(), st.ThrottleError);
    if (!throttle) return false;
    // Compared by identity, so a subclass of ThrottleError does not get retry_after from here. The
    // same holds for the daily quota and date range tests below.
    if (klass == throttle.get()) return put_converted(out, detail, st.retry_after, PyNumber_Float);
    Ref daily = exc_attr(exc.get(), st.DailyQuotaExceededError);
    if (!daily) return false;
    if (klass == daily.get()) return put_plain(out, detail, st.resets_at);
    Ref tier = exc_attr(exc.get(), st.TierError);
    if (!tier) return false;
    // Here subclasses count: DatasetNotInTierError and SymbolNotInTierError need the account and
    // required tier as much as their base. A `klass` that is not a class makes this call raise,
    // hence the negative check.
    int is_tier = PyObject_IsSubclass(klass, tier.get());
    if (is_tier < 0) return false;
    if (is_tier) return put_plain(out, detail, st.account_type) && put_plain(out, detail, st.required_tier);
    Ref date_range = exc_attr(exc.get(), st.InvalidDateRangeError);
    if (!date_range) return false;
    // PyNumber_Long truncates a float, so 30.9 becomes 30, and it parses text, so "30" becomes 30.
    // Text such as "30 days" is refused and the keyword left out.
    if (klass == date_range.get()) return put_converted(out, detail, st.max_days, PyNumber_Long);
    return true;
}

// A failure part way drops the half-filled dict, so the caller sees either the complete extras or
// an exception.
Ref kwargs_impl(Borrowed klass, Borrowed detail) {
    Ref out = Ref::steal(PyDict_New());
    if (!out || !kwargs_into(out.get(), klass, detail)) return {};
    return out;
}

nat::Signature<2> sig_kwargs_for{"_kwargs_for", {nat::Param{"klass"}, nat::Param{"detail"}}};

PyObject* kwargs_for(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!sig_kwargs_for.parse(args, nargs, kwnames, a)) return nullptr;
    return kwargs_impl(a[0], a[1]).release();
}

bool merge_extras(Borrowed kwargs, Borrowed extras, Borrowed klass);

// Adds the extras of a class to the call's keywords, through the module
// attribute `_kwargs_for` (rebinding it is honoured). The module's own
// helper writes straight into the keywords: its keys never clash with them.
bool add_extras(Borrowed kwargs, Borrowed klass, Borrowed detail, Borrowed throttle) {
    Ref fn = st.global(st._kwargs_for);
    if (!fn) return false;
    // This shortcut skips the duplicate check in `merge_extras`. A keyword added to `kwargs_into`
    // must stay distinct from those `build` and `build_symbol_error` set first, since
    // PyDict_SetItem would silently overwrite the earlier value.
    if (fn.get() == st.own_kwargs_for) return kwargs_into(kwargs, klass, detail, throttle);
    // A replacement helper may return any mapping; a key already among the keywords raises
    // TypeError in `merge_extras`.
    Ref extras = nat::call(fn.get(), klass, detail);
    return extras && merge_extras(kwargs, extras.get(), klass);
}

// ---------------------------------------------------------------- _fallback_message

// Concatenates text pieces into one new str (one allocation).
Ref concat(std::initializer_list<PyObject*> parts) {
    // Works in two passes: the first sums the lengths and finds the widest character range, the
    // second copies into a string allocated to fit. The pieces must be str objects, because the
    // length macros do not check.
    Py_ssize_t n = 0;
    Py_UCS4 maxchar = 127;
    for (PyObject* p : parts) {
        n += PyUnicode_GET_LENGTH(p);
        // Gives the upper bound of the piece's storage range, not its exact highest character,
        // which is what PyUnicode_New needs. An ASCII piece gives 127, while the Vietnamese prefix
        // gives 65535 and widens the whole result.
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(p);
        if (m > maxchar) maxchar = m;
    }
    Ref out = Ref::steal(PyUnicode_New(n, maxchar));
    if (!out) return {};
    Py_ssize_t at = 0;
    for (PyObject* p : parts) {
        // Writing in place is allowed because the new string has not been handed to anyone yet. A
        // failed copy discards it.
        if (PyUnicode_CopyCharacters(out.get(), at, p, 0, PyUnicode_GET_LENGTH(p)) < 0) return {};
        at += PyUnicode_GET_LENGTH(p);
    }
    return out;
}

// With status 502, the body "Bad gateway" gives "Server trả về HTTP 502: Bad gateway". A body that
// is not text, or is blank once stripped, gives "Server trả về HTTP 502 không kèm thông tin lỗi."
Ref fallback_impl(Borrowed status, Borrowed body) {
    Ref digits = Ref::steal(PyObject_Str(status));
    if (!digits) return {};
    if (PyUnicode_Check(body)) {
        Ref text = nat::strip_ws(body);
        if (!text) return {};
        // The length is taken before `text` may be moved into `head` below; after that move `text`
        // must not be read.
        Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
        if (n > 0) {
            Ref head = n > kBodyChars ? Ref::steal(PyUnicode_Substring(text.get(), 0, kBodyChars)) : std::move(text);
            if (!head) return {};
            return concat({st.http_prefix, digits.get(), st.colon, head.get()});
        }
    }
    return concat({st.http_prefix, digits.get(), st.no_info});
}

nat::Signature<2> sig_fallback{"_fallback_message", {nat::Param{"status"}, nat::Param{"body"}}};

PyObject* fallback_message(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!sig_fallback.parse(args, nargs, kwnames, a)) return nullptr;
    // Normalised just as in `build`, so a direct call and the internal shortcut hand
    // `fallback_impl` the same kind of status.
    Ref status = nat::to_int(a[0]);
    if (!status) return nullptr;
    return fallback_impl(status.get(), a[1]).release();
}

// ---------------------------------------------------------------- build

// kwargs.update(extras), refusing a keyword given twice as a call would.
bool merge_extras(Borrowed kwargs, Borrowed extras, Borrowed klass) {
    // Keys merged earlier in the same loop count as well, so a mapping whose items() yields a key
    // twice is refused at the second one. Pairs stored before a refusal remain in `kwargs`, which
    // the callers then discard.
    auto put = [&](PyObject* key, PyObject* value) {
        int dup = PyDict_Contains(kwargs, key);
        if (dup < 0) return false;
        if (dup) {
            PyErr_Format(PyExc_TypeError, "%R got multiple values for keyword argument %R", klass.get(), key);
            return false;
        }
        return PyDict_SetItem(kwargs, key, value) == 0;
    };
    // A snapshot only this function holds: `put` runs the keys' __hash__ and
    // __eq__, which may change the mapping, the list its items() returned
    // (PyMapping_Items hands back that very list when items() returns an
    // exact list) or the pairs in it. Every pair, key and value is owned
    // across those calls.
    Ref listed = PyDict_CheckExact(extras) ? Ref::steal(PyDict_Items(extras)) : Ref::steal(PyMapping_Items(extras));
    if (!listed) return false;
    // Copying into a tuple fixes the number and identity of the pairs, so the size read below
    // stays valid while Python code runs.
    Ref items = Ref::steal(PySequence_Tuple(listed.get()));
    if (!items) return false;
    listed.reset();
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref pair = Ref::borrow(PyTuple_GET_ITEM(items.get(), i));
        // Exactly a tuple of two is needed: the unchecked item macros below rely on it, and a
        // tuple cannot change between the check and the reads. A two-item list is refused too.
        if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "extra keywords must be key-value pairs");
            return false;
        }
        Ref key = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
        Ref value = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
        if (!put(key.get(), value.get())) return false;
    }
    return true;
}

// Seconds from the Retry-After header through the retry module, imported on
// first use.
Ref header_retry_after(Borrowed header) {
    // The slot is null until the first import succeeds, and this Ref keeps the module alive for
    // the duration of the call.
    Ref retry = Ref::borrow(st.retry_module);
    if (!retry) {
        retry = Ref::steal(PyImport_ImportModule("dravina._core.transport.retry"));
        if (!retry) return {};
        // Tested again because the import runs Python code that may re-enter this function and
        // fill the slot first; overwriting it would lose that reference. The released reference
        // belongs to the module state from here on.
        if (!st.retry_module) st.retry_module = retry.new_ref().release();
    }
    // Only the module is cached; the function is looked up on each call, so replacing it there
    // takes effect.
    Ref parse = Ref::steal(PyObject_GetAttr(retry.get(), st.parse_retry_after));
    if (!parse) {
        // Reported as ImportError, as a `from ... import` statement would for a missing name.
        // Other exceptions pass unchanged.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ImportError,
                            "cannot import name 'parse_retry_after' from 'dravina._core.transport.retry'");
        }
        return {};
    }
    return nat::call(parse.get(), header);
}

// The message is the sole positional argument and everything else goes by keyword, so each class
// in the tables must accept the keywords collected for it.
Ref instantiate(Borrowed klass, Borrowed message, Borrowed kwargs) {
    Ref args = Ref::steal(PyTuple_Pack(1, message.get()));
    if (!args) return {};
    return Ref::steal(PyObject_Call(klass, args.get(), kwargs));
}

nat::Signature<4> sig_build{"build",
                            {nat::kwonly_required("status"), nat::kwonly_required("body"), nat::kwonly("request_id"),
                             nat::kwonly("retry_after_header")}};

// Picks the class, then the message, then the keywords, and calls the class last. For a body of
// {"error": {"code": "DV_QUOTA_RATE", "detail": {"retry_after": "5"}}} the result is a
// ThrottleError with retry_after=5.0, and the header is not consulted.
PyObject* build(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4];
    if (!sig_build.parse(args, nargs, kwnames, a)) return nullptr;
    Ref status = nat::to_int(a[0]);
    if (!status) return nullptr;
    PyObject* body = a[1];
    // An omitted optional argument arrives as a null slot and is treated like an explicit None,
    // which skips the type check.
    PyObject* request_id = a[2] ? a[2] : Py_None;
    if (request_id != Py_None && !nat::check_exact(request_id, &PyUnicode_Type, "request_id")) return nullptr;
    PyObject* header = a[3] ? a[3] : Py_None;
    if (header != Py_None && !nat::check_exact(header, &PyUnicode_Type, "retry_after_header")) return nullptr;

    Ref exc = st.global(st.exc);
    if (!exc) return nullptr;

    // The error object: body["error"] when both are dicts, else empty.
    Ref err;
    // A body that is no dict, or whose "error" is no dict, leaves `err` empty. All fields then
    // stay None and the status alone selects the class.
    if (PyDict_Check(body)) {
        Ref e = get_item(body, st.error);
        if (!e) return nullptr;
        if (PyDict_Check(e.get())) err = std::move(e);
    }
    Ref code = nat::none(), message = nat::none(), detail = nat::none(), doc_url = nat::none();
    // The caller's request_id is the default; a non-empty one inside the error object replaces it
    // further down.
    Ref identifier = Ref::borrow(request_id);
    if (err) {
        if (!(code = get_item(err.get(), st.code)) || !(message = get_item(err.get(), st.message)) ||
            !(detail = get_item(err.get(), st.detail)) || !(doc_url = get_item(err.get(), st.doc_url)))
            return nullptr;
        Ref rid = get_item(err.get(), st.request_id);
        if (!rid) return nullptr;
        // Only non-empty text is an identifier; anything else counts as absent.
        if (PyUnicode_Check(rid.get()) && PyUnicode_GET_LENGTH(rid.get()) > 0) identifier = std::move(rid);
    }

    Ref klass = class_for_code(code.get());
    if (!klass) return nullptr;
    // Reached for a missing, falsy, unhashable or unknown code. An unknown code with status 404
    // gives NoDataError; with an unlisted status it gives ServerError.
    if (klass.get() == Py_None) {
        Ref server = exc_attr(exc.get(), st.ServerError);
        if (!server) return nullptr;
        Ref table = st.global(st.STATUS_FALLBACK);
        if (!table) return nullptr;
        klass = table_get(table.get(), status.get(), server.get());
        if (!klass) return nullptr;
    }

    int has_message = PyObject_IsTrue(message.get());
    if (has_message < 0) return nullptr;
    // Any falsy message is replaced, an empty string included. The whole body is passed on, not
    // the error object, so a dict body leads to the "no information" wording.
    if (!has_message) {
        Ref fn = st.global(st._fallback_message);
        if (!fn) return nullptr;
        message = fn.get() == st.own_fallback ? fallback_impl(status.get(), body)
                                              : nat::call(fn.get(), status.get(), body);
        if (!message) return nullptr;
    }

    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
    // These five are passed even when None. The code goes in as the server sent it, also when it
    // matched no class, so the exception still carries it.
    if (PyDict_SetItem(kwargs.get(), st.code, code.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), st.request_id, identifier.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), st.status_code, status.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), st.detail, detail.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), st.doc_url, doc_url.get()) < 0)
        return nullptr;
    Ref throttle = exc_attr(exc.get(), st.ThrottleError);
    if (!throttle) return nullptr;
    if (!add_extras(kwargs.get(), klass.get(), detail.get(), throttle.get())) return nullptr;

    // Only a throttle error takes its delay from the header, and only when
    // the detail gave none.
    if (klass.get() == throttle.get()) {
        // Tests for the key, not its value: a replacement `_kwargs_for` that supplies
        // retry_after=None also keeps the header from being read. A detail value that could not be
        // converted left no key, so the header is used then.
        int has = PyDict_Contains(kwargs.get(), st.retry_after);
        if (has < 0) return nullptr;
        if (!has) {
            // The parser is called even without a header and then receives None. A None result
            // means no delay, and the keyword is omitted.
            Ref seconds = header_retry_after(header);
            if (!seconds) return nullptr;
            if (seconds.get() != Py_None && PyDict_SetItem(kwargs.get(), st.retry_after, seconds.get()) < 0)
                return nullptr;
        }
    }
    return instantiate(klass.get(), message.get(), kwargs.get()).release();
}

// ---------------------------------------------------------------- build_symbol_error

nat::Signature<2> sig_symbol{"build_symbol_error", {nat::Param{"symbol"}, nat::Param{"entry"}}};

// Handles one symbol's failure, where no HTTP status is at hand: the class comes from the entry's
// code or defaults to InvalidSymbolError, and the status table plays no part.
PyObject* build_symbol_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!sig_symbol.parse(args, nargs, kwnames, a)) return nullptr;
    PyObject* symbol = a[0];
    PyObject* entry = a[1];
    if (!nat::check_exact(symbol, &PyUnicode_Type, "symbol")) return nullptr;
    // A code is user input: one with a line break or another control
    // character is shown as its repr, so it cannot forge a log line.
    Ref shown = nat::shown_text(symbol);
    if (!shown) return nullptr;
    // Borrowed from `shown`, which therefore has to stay alive until the function returns. Every
    // message built below uses this form, not the raw argument.
    symbol = shown.get();
    Ref exc = st.global(st.exc);
    if (!exc) return nullptr;

    // An entry that is not a dict is itself the explanation: symbol "ABC" with entry "not found"
    // gives the message "ABC: not found", and the class is called without keywords.
    if (!PyDict_Check(entry)) {
        Ref cls = exc_attr(exc.get(), st.InvalidSymbolError);
        if (!cls) return nullptr;
        Ref text = Ref::steal(PyObject_Str(entry));
        if (!text) return nullptr;
        Ref msg = concat({symbol, st.colon, text.get()});
        if (!msg) return nullptr;
        return nat::call(cls.get(), msg.get()).release();
    }

    Ref code = get_item(entry, st.code);
    if (!code) return nullptr;
    Ref klass = class_for_code(code.get());
    if (!klass) return nullptr;
    if (klass.get() == Py_None) {
        klass = exc_attr(exc.get(), st.InvalidSymbolError);
        if (!klass) return nullptr;
    }
    Ref message = get_item(entry, st.message);
    if (!message) return nullptr;
    int has_message = PyObject_IsTrue(message.get());
    if (has_message < 0) return nullptr;
    // For "ABC" this gives "ABC: không lấy được dữ liệu."
    if (!has_message) {
        message = Ref::steal(PyUnicode_Concat(symbol, st.no_data));
        if (!message) return nullptr;
    }
    Ref detail = get_item(entry, st.detail);
    if (!detail) return nullptr;
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
    // Only what an entry can supply is passed; request_id, status_code and doc_url are left to the
    // constructor's defaults.
    if (PyDict_SetItem(kwargs.get(), st.code, code.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), st.detail, detail.get()) < 0)
        return nullptr;
    // With no throttle class at hand, `kwargs_into` looks it up itself. There is no header here
    // either, so a throttle error has a delay only if the extras supply one.
    if (!add_extras(kwargs.get(), klass.get(), detail.get(), nullptr)) return nullptr;
    return instantiate(klass.get(), message.get(), kwargs.get()).release();
}

// ---------------------------------------------------------------- module

PyMethodDef methods[] = {
    nat::function(sig_build, NAT_FASTKW(build),
                  "The exception instance for an HTTP error response (returned, not raised)."),
    nat::function(sig_symbol, NAT_FASTKW(build_symbol_error),
                  "The exception instance for one failed entry of a per-symbol result (returned, not raised)."),
    nat::function(sig_kwargs_for, NAT_FASTKW(kwargs_for),
                  "Extra constructor keywords of `klass` read from the server's detail record."),
    nat::function(sig_fallback, NAT_FASTKW(fallback_message), "The message used when the server sent none."),
    {nullptr, nullptr, 0, nullptr},
};

// Runs at module initialisation; -1 with an exception set makes the import fail.
int exec_catalog(PyObject* m) {
    // Imports.
    Ref exc = Ref::steal(PyImport_ImportModule("dravina.exceptions"));
    if (!exc) return -1;

    // Constants and tables, from the classes as they are now.
    Ref codes = Ref::steal(PyDict_New());
    if (!codes) return -1;
    for (auto [code, cls_name] : kCodeRows) {
        // A class name missing from dravina.exceptions stops the import here, so a misspelt row
        // shows up at load time and not on the first server error.
        Ref cls = Ref::steal(PyObject_GetAttrString(exc.get(), cls_name));
        if (!cls || PyDict_SetItemString(codes.get(), code, cls.get()) < 0) return -1;
    }
    Ref statuses = Ref::steal(PyDict_New());
    if (!statuses) return -1;
    for (auto [status, cls_name] : kStatusRows) {
        Ref key = Ref::steal(PyLong_FromLong(status));
        if (!key) return -1;
        Ref cls = Ref::steal(PyObject_GetAttrString(exc.get(), cls_name));
        if (!cls || PyDict_SetItem(statuses.get(), key.get(), cls.get()) < 0) return -1;
    }
    // Bound last because the move gives up `exc`, which both loops above still read. The names
    // must match those `st.global` looks up at run time.
    if (!nat::bind(m, "exc", std::move(exc))) return -1;
    if (!nat::bind(m, "CODE_TO_CLASS", std::move(codes))) return -1;
    return nat::bind(m, "STATUS_FALLBACK", std::move(statuses)) ? 0 : -1;
}

}  // namespace

NAT_MODULE("dravina._core.errors", catalog,
           "Error catalog: server error codes and HTTP statuses to the package's exception classes.", methods,
           exec_catalog, st)
