// dravina._core.calendar.trading: the calendar cache file - where it lives
// on each platform, writing it atomically (a temporary file renamed into
// place) and reading it back when it is fresh enough; any failure is logged
// at debug level and treated as no cache.
#include "calendar/trading_shared.hpp"

namespace trading {

// ---------------------------------------------------------------------------
// The cache file

// os.environ.get(name) as a base Path when set and not empty.
int env_base(Borrowed os_mod, Borrowed path_cls, Borrowed name, Ref* out) {
    // Returns 1 with *out filled, 0 when the caller should use its fallback directory, or -1 with
    // a Python error set; *out is assigned only on the path that found a value.
    Ref environ = getattr(os_mod, st.environ);
    if (!environ) return -1;
    Ref value = nat::vmethod(st.get, {environ.get(), name});
    int set = truth(value);
    // A missing variable comes back as None and an empty one as an empty string; both are false,
    // so both give 0 here.
    if (set <= 0) return set;
    *out = nat::vcall(path_cls, {value.get()});
    return *out ? 1 : -1;
}

// Path.home() joined with the given parts.
Ref home_joined(Borrowed path_cls, std::initializer_list<PyObject*> parts) {
    Ref p = nat::vmethod(st.home, {path_cls});
    for (PyObject* part : parts) {
        // Testing at the top of the loop catches a failed home() as well as a failed earlier join;
        // a failure in the last join leaves p empty, and the caller must check for that.
        if (!p) return {};
        p = Ref::steal(PyNumber_TrueDivide(p.get(), part));
    }
    return p;
}

// Picks the per-user base directory and appends the package's own folder, without creating
// anything on disk. With XDG_CACHE_HOME set to /tmp/c on Linux, the result is /tmp/c/dravina; with
// it unset, the folder goes under .cache in the home directory.
PyObject* py_cache_dir(PyObject*, PyObject*) {
    Ref sys_mod = st.global(st.sys);
    if (!sys_mod) return nullptr;
    Ref platform = getattr(sys_mod.get(), st.platform);
    if (!platform) return nullptr;
    Ref path_cls = st.global(st.Path);
    if (!path_cls) return nullptr;
    Ref base;
    int win = PyObject_RichCompareBool(platform.get(), st.win32, Py_EQ);
    if (win < 0) return nullptr;
    if (win) {
        Ref os_mod = st.global(st.os);
        if (!os_mod) return nullptr;
        int set = env_base(os_mod.get(), path_cls.get(), st.LOCALAPPDATA, &base);
        if (set < 0) return nullptr;
        if (!set) base = home_joined(path_cls.get(), {st.AppData, st.Local});
    } else {
        int mac = PyObject_RichCompareBool(platform.get(), st.darwin, Py_EQ);
        if (mac < 0) return nullptr;
        if (mac) {
            base = home_joined(path_cls.get(), {st.Library, st.Caches});
        } else {
            Ref os_mod = st.global(st.os);
            if (!os_mod) return nullptr;
            int set = env_base(os_mod.get(), path_cls.get(), st.XDG_CACHE_HOME, &base);
            if (set < 0) return nullptr;
            if (!set) base = home_joined(path_cls.get(), {st.dot_cache});
        }
    }
    // One check covers all the home_joined fallbacks above, which report failure by leaving base
    // empty with the error set.
    if (!base) return nullptr;
    return PyNumber_TrueDivide(base.get(), st.dravina);
}

// Gets the directory by calling the object found through st.global rather than py_cache_dir
// itself, so the lookup decides which function runs.
PyObject* py_cache_path(PyObject*, PyObject*) {
    Ref dir_fn = st.global(st._cache_dir);
    if (!dir_fn) return nullptr;
    Ref dir = nat::call(dir_fn.get());
    if (!dir) return nullptr;
    Ref name = st.global(st.CACHE_FILENAME);
    if (!name) return nullptr;
    return PyNumber_TrueDivide(dir.get(), name.get());
}

// {"version": ..., "saved_at": ..., "sessions": [...]}, built before any
// file work so a bad element fails the call and writes nothing.
Ref cache_document(Borrowed sessions) {
    Ref doc = Ref::steal(PyDict_New());
    if (!doc) return {};
    Ref version = st.global(st.CACHE_VERSION);
    if (!version || PyDict_SetItem(doc.get(), st.version, version.get()) < 0) return {};
    Ref clock = st.global(st._epoch_now);
    if (!clock) return {};
    Ref saved_at = nat::call(clock.get());
    if (!saved_at || PyDict_SetItem(doc.get(), st.saved_at, saved_at.get()) < 0) return {};
    Ref iso = Ref::steal(PyList_New(0));
    if (!iso) return {};
    Ref it = Ref::steal(PyObject_GetIter(sessions));
    if (!it) return {};
    // PyIter_Next returns null both at the end and on an error, so the loop alone cannot tell them
    // apart; the PyErr_Occurred check after it keeps a half-read iterable from being saved as
    // complete.
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref day = as_date_live(item.get());
        if (!day) return {};
        Ref text = nat::vmethod(st.isoformat, {day.get()});
        if (!text || PyList_Append(iso.get(), text.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    if (PyDict_SetItem(doc.get(), st.sessions, iso.get()) < 0) return {};
    return doc;
}

// The guarded part of save_cached: a temporary file beside the target, then
// one os.replace, so readers only ever see a whole file.
bool write_document(Borrowed doc, Ref* tmp_name) {
    // Returns false with the Python error still set, and leaves logging and cleanup to
    // py_save_cached.
    Ref path_fn = st.global(st.cache_path);
    if (!path_fn) return false;
    Ref target = nat::call(path_fn.get());
    if (!target) return false;
    Ref parent = getattr(target.get(), st.parent);
    if (!parent) return false;
    // The directory has to exist before mkstemp can create a file in it, which matters on the
    // first save.
    if (!nat::vmethod(st.mkdir, {parent.get(), Py_True, Py_True}, st.kw_mkdir)) return false;
    Ref tempfile_mod = st.global(st.tempfile);
    if (!tempfile_mod) return false;
    // Using the target's own directory keeps both names on one filesystem, which os.replace needs
    // to work as a plain rename.
    Ref dir = Ref::steal(PyObject_Str(parent.get()));
    if (!dir) return false;
    Ref made = nat::vmethod(st.mkstemp, {tempfile_mod.get(), dir.get(), st.tmp_prefix, st.tmp_suffix}, st.kw_mkstemp);
    if (!made) return false;
    Ref pair = Ref::steal(PySequence_Tuple(made.get()));
    if (!pair) return false;
    // PyTuple_GET_ITEM does no bounds checking, so the size must be confirmed before the two reads
    // below.
    if (PyTuple_GET_SIZE(pair.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected 2 values to unpack (got %zd)", PyTuple_GET_SIZE(pair.get()));
        return false;
    }
    // fd is borrowed from pair and is valid only while pair lives. The name goes into *tmp_name
    // straight away, before the next step that can fail, so the caller can delete the file after a
    // later error.
    PyObject* fd = PyTuple_GET_ITEM(pair.get(), 0);
    *tmp_name = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
    Ref os_mod = st.global(st.os);
    if (!os_mod) return false;
    Ref file = nat::vmethod(st.fdopen, {os_mod.get(), fd, st.mode_w, st.utf8}, st.kw_encoding);
    if (!file) return false;
    // The file is written inside the with block so that it is flushed and closed before os.replace
    // runs; Windows generally refuses to rename a file that is still open.
    bool written = with_block(file.get(), [doc](PyObject* fh) {
        Ref json_mod = st.global(st.json);
        if (!json_mod) return false;
        return bool(nat::vmethod(st.dump, {json_mod.get(), doc, fh, st.separators}, st.kw_separators));
    });
    // Stopping here after a failed dump leaves any earlier cache file untouched.
    if (!written) return false;
    os_mod = st.global(st.os);
    if (!os_mod) return false;
    return bool(nat::vmethod(st.replace, {os_mod.get(), tmp_name->get(), target.get()}));
}

// with contextlib.suppress(OSError): os.unlink(name)
bool unlink_quietly(Borrowed name) {
    // A file that is already gone raises an OSError, which is suppressed; any other exception
    // makes this return false with the error set.
    Ref contextlib_mod = st.global(st.contextlib);
    if (!contextlib_mod) return false;
    Ref cm = nat::vmethod(st.suppress, {contextlib_mod.get(), PyExc_OSError});
    if (!cm) return false;
    return with_block(cm.get(), [name](PyObject*) {
        Ref os_mod = st.global(st.os);
        if (!os_mod) return false;
        return bool(nat::vmethod(st.unlink, {os_mod.get(), name}));
    });
}

// Errors fall into two groups: a bad argument or session raises to the caller, while an ordinary
// exception from the file work is logged and the call returns None.
PyObject* py_save_cached(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_save_cached.parse(args, nargs, kwnames, a)) return nullptr;
    Ref doc = cache_document(a[0]);
    if (!doc) return nullptr;
    Ref tmp_name;  // set once mkstemp has created the temporary file
    if (write_document(doc.get(), &tmp_name)) Py_RETURN_NONE;
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they propagate instead of
    // being logged.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    Ref exc = nat::SavedError().take();
    if (!exc) return nullptr;
    Handling handling(exc.get());
    if (!log_caught(exc.get(), st.msg_write)) return nullptr;
    // tmp_name is empty when the failure came before mkstemp succeeded, and then there is nothing
    // to delete.
    if (tmp_name && !unlink_quietly(tmp_name.get())) return nullptr;
    Py_RETURN_NONE;
}

// The guarded part of load_cached: the sessions, None for a file that is not
// ours or is stale, or an empty Ref with the error set.
Ref read_cache(double max_age) {
    Ref path_fn = st.global(st.cache_path);
    if (!path_fn) return {};
    Ref path = nat::call(path_fn.get());
    if (!path) return {};
    Ref text = nat::vmethod(st.read_text, {path.get(), st.utf8}, st.kw_encoding);
    if (!text) return {};
    Ref json_mod = st.global(st.json);
    if (!json_mod) return {};
    Ref data = nat::vmethod(st.loads, {json_mod.get(), text.get()});
    if (!data) return {};
    // Valid JSON of another shape, such as a bare list, counts as no cache and is not logged.
    if (!PyDict_Check(data.get())) return nat::none();

    Ref version;
    // The direct lookup returns null without an error for a missing key, which is turned into None
    // to match dict.get. A dict subclass goes through its own get method instead.
    if (PyDict_CheckExact(data.get())) {
        version = Ref::borrow(PyDict_GetItemWithError(data.get(), st.version));
        if (!version && PyErr_Occurred()) return {};
        if (!version) version = nat::none();
    } else {
        version = nat::vmethod(st.get, {data.get(), st.version});
        if (!version) return {};
    }
    Ref expected = st.global(st.CACHE_VERSION);
    if (!expected) return {};
    int differs = PyObject_RichCompareBool(version.get(), expected.get(), Py_NE);
    if (differs < 0) return {};
    if (differs) return nat::none();

    Ref clock = st.global(st._epoch_now);
    if (!clock) return {};
    Ref now = nat::call(clock.get());
    if (!now) return {};
    // Unlike a missing version, a missing saved_at raises KeyError, which py_load_cached logs
    // before returning None.
    Ref raw_saved = Ref::steal(PyObject_GetItem(data.get(), st.saved_at));
    if (!raw_saved) return {};
    Ref saved = Ref::steal(PyNumber_Float(raw_saved.get()));
    if (!saved) return {};
    Ref diff = Ref::steal(PyNumber_Subtract(now.get(), saved.get()));
    if (!diff) return {};
    // The absolute value makes a timestamp in the future age too, as after the clock is set back.
    // With now 10000 and a limit of 3600, saved_at 6000 and 14000 both give 4000 and are stale,
    // while 13000 gives 3000 and is fresh. An age equal to the limit still passes.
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

    Ref sessions = Ref::steal(PyObject_GetItem(data.get(), st.sessions));
    if (!sessions) return {};
    if (!PyList_Check(sessions.get())) return nat::none();
    Ref date_cls = st.global(st.date);
    if (!date_cls) return {};
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return {};
    // The size is read again on each pass because the calls in the body can run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sessions.get()); ++i) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(sessions.get(), i));
        // An entry that is not a string is converted first, so null becomes "None" and
        // fromisoformat rejects it. One bad entry discards the whole cache rather than returning a
        // shortened list.
        Ref text_entry = Ref::steal(PyObject_Str(entry.get()));
        if (!text_entry) return {};
        Ref day = nat::vmethod(st.fromisoformat, {date_cls.get(), text_entry.get()});
        if (!day || PyList_Append(out.get(), day.get()) < 0) return {};
    }
    return out;
}

PyObject* py_load_cached(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_load_cached.parse(args, nargs, kwnames, a)) return nullptr;
    double max_age = g_default_max_age;
    // a[0] is null when the argument was omitted, and the default limit then stands.
    if (a[0] && !nat::as_double(a[0], &max_age)) return nullptr;
    Ref result = read_cache(max_age);
    if (result) return result.release();
    // This test must come before the Exception test, since FileNotFoundError derives from it.
    // Having no file yet is normal, so it is cleared without a log entry.
    if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    Ref exc = nat::SavedError().take();
    if (!exc) return nullptr;
    if (!log_caught(exc.get(), st.msg_read)) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace trading
