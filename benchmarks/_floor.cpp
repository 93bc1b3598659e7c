// The CPython call floor: no-op extension functions with each calling
// convention the core uses, as module functions and as methods (and a
// property) of an instance, so that every entry point can be compared with a
// no-op of the same call shape.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <datetime.h>

static PyObject* noargs(PyObject*, PyObject*) { Py_RETURN_NONE; }
static PyObject* one(PyObject*, PyObject*) { Py_RETURN_NONE; }
static PyObject* fastkw(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_NONE; }
static PyObject* prop_get(PyObject*, void*) { Py_RETURN_NONE; }

#define FASTKW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))


// Floors that do a core function's required work and nothing more, with plain
// C API calls: the live lookups of module-level names (tests and users may
// replace them, so each call reads them), the registry's dict and attribute
// reads, a header's digits, a date's key. benchmarks/instructions.py counts
// the instructions of each core function against its floor here.
static PyObject* g_dict = nullptr;  // this module's namespace (borrowed; lives for the process)
static PyObject *s_file, *s_py, *s_get, *s_sessions, *s_token, *s_config, *s_base_url, *s_now;
static PyObject *s_as_float, *s_threshold, *s_day, *s_datetime, *s_as_date, *s_fallback, *s_holidays;

static PyObject* live(PyObject* name) { return PyDict_GetItemWithError(g_dict, name); }

// _probe.is_compiled(): one live global, a suffix test.
static PyObject* file_is_py(PyObject*, PyObject*) {
    PyObject* file = live(s_file);
    if (!file) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_NameError, "__file__");
    Py_ssize_t m = PyUnicode_Tailmatch(file, s_py, 0, PY_SSIZE_T_MAX, 1);
    if (m < 0) return nullptr;
    return PyBool_FromLong(!m);
}

// dispatch._get(token=s): one argument by position or keyword, the two live
// names, id(token) as the key, the registry's entry and its identity.
static PyObject* one_arg(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* name) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw != 1) return PyErr_Format(PyExc_TypeError, "one argument");
    if (nkw && PyTuple_GET_ITEM(kwnames, 0) != name &&
        PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, 0), name) != 0)
        return PyErr_Format(PyExc_TypeError, "unexpected keyword");
    return args[0];
}
static PyObject* registry_entry(PyObject* token) {
    PyObject* get = live(s_get);
    PyObject* sessions = get ? live(s_sessions) : nullptr;
    if (!sessions) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_NameError, "_SESSIONS");
    PyObject* key = PyLong_FromVoidPtr(token);
    if (!key) return nullptr;
    PyObject* entry = PyDict_GetItemWithError(sessions, key);
    Py_DECREF(key);
    if (!entry || entry != token) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_LookupError, "token");
    return Py_NewRef(entry);
}
static PyObject* registry_get(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* token = one_arg(args, nargs, kwnames, s_token);
    return token ? registry_entry(token) : nullptr;
}
// dispatch.base_url(s): the entry, then entry.config.base_url, a str.
static PyObject* registry_base_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* token = one_arg(args, nargs, kwnames, s_token);
    PyObject* entry = token ? registry_entry(token) : nullptr;
    if (!entry) return nullptr;
    PyObject* config = PyObject_GetAttr(entry, s_config);
    Py_DECREF(entry);
    if (!config) return nullptr;
    PyObject* url = PyObject_GetAttr(config, s_base_url);
    Py_DECREF(config);
    if (url && !PyUnicode_CheckExact(url) && url != Py_None) {
        Py_DECREF(url);
        return PyErr_Format(PyExc_TypeError, "str");
    }
    return url;
}

// parse_retry_after('120') / parse_reset('3600', now=...): a str of digits
// (after blanks) read as seconds into a float; `now` taken as a float.
static PyObject* digits_seconds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs < 1 || nargs + nkw > 2) return PyErr_Format(PyExc_TypeError, "value[, now]");
    if (nkw) {
        PyObject* kw = PyTuple_GET_ITEM(kwnames, 0);
        if (kw != s_now && PyUnicode_Compare(kw, s_now) != 0) return PyErr_Format(PyExc_TypeError, "now");
        if (PyFloat_AsDouble(args[nargs]) == -1.0 && PyErr_Occurred()) return nullptr;
    }
    PyObject* value = args[0];
    if (!PyUnicode_CheckExact(value)) return PyErr_Format(PyExc_TypeError, "str");
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &n);
    if (!text) return nullptr;
    while (n && (*text == ' ' || *text == '\t')) ++text, --n;
    while (n && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
    double seconds = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') Py_RETURN_NONE;
        seconds = seconds * 10.0 + (text[i] - '0');
    }
    return PyFloat_FromDouble(seconds);
}

// parse_reset('3600', now=...): the same digits, through the two live names
// its rule reads (the number reader and the epoch threshold), as a moment.
static PyObject* reset_seconds(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!live(s_as_float)) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_NameError, "_as_float");
    PyObject* v = digits_seconds(self, args, nargs, kwnames);
    if (!v || v == Py_None) return v;
    double value = PyFloat_AS_DOUBLE(v), now = nargs > 1 ? PyFloat_AsDouble(args[1]) : PyFloat_AsDouble(args[nargs]);
    Py_DECREF(v);
    PyObject* t = live(s_threshold);
    if (!t) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_NameError, "RESET_EPOCH_THRESHOLD");
    double threshold = PyFloat_AsDouble(t);
    if (threshold == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(value <= 0 ? now : value >= threshold ? value : now + value);
}

// cal.is_trading_day(d): the four live names its rule reads and a key looked up among the loaded sessions (a sorted array here).
static long g_days[4096];
static Py_ssize_t g_ndays = 0;
static PyObject* trading_day(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* day = one_arg(args, nargs, kwnames, s_day);
    if (!day) return nullptr;
    PyObject* names[] = {s_datetime, s_as_date, s_fallback, s_holidays};
    for (PyObject* name : names)
        if (!live(name)) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_NameError, "name");
    if (!PyDate_Check(day)) return PyErr_Format(PyExc_TypeError, "date");
    long key = PyDateTime_GET_YEAR(day) * 10000L + PyDateTime_GET_MONTH(day) * 100L + PyDateTime_GET_DAY(day);
    Py_ssize_t lo = 0, hi = g_ndays;
    while (lo < hi) {
        Py_ssize_t mid = (lo + hi) / 2;
        if (g_days[mid] < key) lo = mid + 1; else hi = mid;
    }
    return PyBool_FromLong(lo < g_ndays && g_days[lo] == key);
}
// load_days(keys): the sorted session keys trading_day looks up.
static PyObject* load_days(PyObject*, PyObject* keys) {
    PyObject* seq = PySequence_Fast(keys, "keys");
    if (!seq) return nullptr;
    g_ndays = 0;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq) && g_ndays < 4096; ++i)
        g_days[g_ndays++] = PyLong_AsLong(PySequence_Fast_GET_ITEM(seq, i));
    Py_DECREF(seq);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// measure_loop(fn, args, kwargs, n): fn(*args, **kwargs) n times from C.
// benchmarks/instructions.py has callgrind count only inside this function
// (--toggle-collect), so the interpreter's start and the setup never count.
extern "C" __attribute__((noinline)) int dravina_floor_measure_loop(PyObject* fn, PyObject* const* args,
                                                                   size_t nargsf, PyObject* kwnames, long n) {
    for (long i = 0; i < n; ++i) {
        PyObject* r = PyObject_Vectorcall(fn, args, nargsf, kwnames);
        if (!r) return -1;
        Py_DECREF(r);
    }
    return 0;
}
static PyObject* measure_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
    if (nargs != 4 || !PyTuple_Check(args[1]) || (args[2] != Py_None && !PyDict_Check(args[2])))
        return PyErr_Format(PyExc_TypeError, "measure_loop(fn, args, kwargs, n)");
    long n = PyLong_AsLong(args[3]);
    if (n < 0) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_ValueError, "n");
    Py_ssize_t np = PyTuple_GET_SIZE(args[1]), nk = args[2] == Py_None ? 0 : PyDict_GET_SIZE(args[2]);
    PyObject* stack[8];
    if (np + nk > 8) return PyErr_Format(PyExc_ValueError, "at most 8 arguments");
    for (Py_ssize_t i = 0; i < np; ++i) stack[i] = PyTuple_GET_ITEM(args[1], i);
    PyObject* kwnames = nk ? PyTuple_New(nk) : nullptr;
    if (nk && !kwnames) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0, j = 0;
    while (nk && PyDict_Next(args[2], &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames, j, Py_NewRef(key));
        stack[np + j++] = value;
    }
    int rc = dravina_floor_measure_loop(args[0], stack, static_cast<size_t>(np), kwnames, n);
    Py_XDECREF(kwnames);
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"measure_loop", FASTKW(measure_loop), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"noargs", noargs, METH_NOARGS, nullptr},
    {"one", one, METH_O, nullptr},
    {"fastkw", FASTKW(fastkw), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"file_is_py", file_is_py, METH_NOARGS, nullptr},
    {"registry_get", FASTKW(registry_get), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"registry_base_url", FASTKW(registry_base_url), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"digits_seconds", FASTKW(digits_seconds), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"reset_seconds", FASTKW(reset_seconds), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"trading_day", FASTKW(trading_day), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"load_days", load_days, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

static PyGetSetDef getset[] = {{"prop", prop_get, nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyType_Slot obj_slots[] = {{Py_tp_methods, methods}, {Py_tp_getset, getset}, {0, nullptr}};
static PyType_Spec obj_spec = {"_floor.Obj", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, obj_slots};

static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_floor", nullptr, -1, methods};
PyMODINIT_FUNC PyInit__floor(void) {
    PyObject* m = PyModule_Create(&def);
    if (!m) return nullptr;
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return nullptr;
    g_dict = PyModule_GetDict(m);
    PyObject** names[] = {&s_file, &s_py, &s_get, &s_sessions, &s_token, &s_config, &s_base_url, &s_now,
                          &s_as_float, &s_threshold, &s_day, &s_datetime, &s_as_date, &s_fallback, &s_holidays};
    const char* texts[] = {"__file__", ".py", "_get", "_SESSIONS", "token", "config", "base_url", "now",
                           "_as_float", "RESET_EPOCH_THRESHOLD", "day", "datetime", "_as_date", "_fallback_is_trading_day", "FALLBACK_HOLIDAYS"};
    for (size_t i = 0; i < sizeof names / sizeof *names; ++i)
        if (!(*names[i] = PyUnicode_InternFromString(texts[i]))) return nullptr;
    PyObject* obj = PyType_FromSpec(&obj_spec);
    if (!obj || PyModule_AddObject(m, "Obj", obj) < 0) {
        Py_XDECREF(obj);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
