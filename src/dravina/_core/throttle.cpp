// dravina._core.throttle: client-side pacing against the server's daily quota
// - TokenBucket and the module's execution. The header readers live in
// throttle_module.cpp, the shared state in throttle_shared.hpp.
//
// The module reads the rate-limit headers and limits record, and TokenBucket
// spreads the requests left in the window evenly up to its reset. This file
// is the binding: argument parsing, the live module constants, the lock, the
// subclass dispatch and the messages. The counters are a bucket::Counters,
// whose arithmetic lives in bucket_math.hpp, plain C++. The lock is a real
// threading.Lock taken through its own acquire(), which releases the GIL while
// it waits; the inputs that can run Python code are read before it is taken,
// and a callback that re-enters the bucket under it is refused.
#include "throttle_shared.hpp"

#include <structmember.h>

namespace throttle {

// ---------------------------------------------------------------------------
// TokenBucket

struct Bucket {
    // Python's generic allocation hands out zero-filled memory, so until bucket_init has run, the
    // object fields are null and holder is 0. field() turns such a null into AttributeError.
    PyObject_HEAD
    PyObject* clock;
    // None here is a real value meaning "use anyio.sleep"; null means the attribute was deleted or
    // never set.
    PyObject* sleep;
    // Python code can rebind this through _lock, so LockHold keeps its own reference to the object
    // it acquired.
    PyObject* lock;
    bucket::Counters counters;  // worked on by bucket_math.hpp
    // In seconds. It stands in for the budget when acquire() is called without one or with None.
    double max_wait;
    unsigned long holder;  // thread holding the lock through LockHold (0: none)
    // The instance's attribute dict. One entry in it is enough for plain() to fail and for calls
    // to go through Python lookup.
    PyObject* dict;
    PyObject* weakrefs;
};

// Unchecked casts. They rely on Python having verified the type of self before it enters one of
// the type's own slots, methods or getters.
inline Bucket* as_bucket(PyObject* o) { return reinterpret_cast<Bucket*>(o); }
inline PyObject* as_object(Bucket* b) { return reinterpret_cast<PyObject*>(b); }

// Methods call each other through the instance, so an override in a subclass
// (or on the instance) is honoured; the plain class takes the C++ path.
inline bool plain(Bucket* b) { return Py_TYPE(b) == st.bucket_type && (!b->dict || PyDict_GET_SIZE(b->dict) == 0); }

// An object field, with AttributeError when it was deleted or never set.
Ref field(Bucket* b, Borrowed value, const char* name) {
    if (value) return value.own();
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'", Py_TYPE(b)->tp_name, name);
    return {};
}

// Holds the bucket's threading.Lock. acquire() is the lock's own method, so
// waiting releases the GIL; the destructor releases on every error path with
// the pending error kept. The lock is not re-entrant: a callback run under it
// (the clock, a subclass's method, a rebound module function) that reaches
// the same bucket on the same thread would wait for ever, so that case is
// refused with RuntimeError instead.
class LockHold {
public:
    // Not copyable: two copies would both release the same lock.
    LockHold() = default;
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    bool acquire(Bucket* b) {
        unsigned long me = PyThread_get_thread_ident();
        // Only a hold taken on this thread stores this thread's id, so equality means re-entry.
        // With 0 or another thread's id the code goes on to the lock's acquire() and waits there.
        if (b->holder == me) {
            PyErr_SetString(PyExc_RuntimeError,
                            "TokenBucket được gọi lại trên chính luồng đang giữ khoá của nó (từ đồng hồ hoặc một "
                            "callback); lời gọi này bị từ chối thay vì chờ mãi.");
            return false;
        }
        // An owned reference, so release() later reaches this same lock even if _lock is rebound
        // during the hold.
        Ref lock = field(b, b->lock, "_lock");
        if (!lock) return false;
        Ref r = nat::call_method(lock.get(), st.acquire);
        if (!r) return false;
        lock_ = std::move(lock);
        b_ = b;
        // Set only once the lock is really held. Written before the wait, it would overwrite the
        // id of the thread that still holds it.
        b->holder = me;
        return true;
    }
    // Explicit release for the success path: a failing release() comes back as false with its
    // exception pending, which the destructor has no way to report to the caller. Without a held
    // lock it does nothing and returns true.
    bool release() {
        if (!lock_) return true;
        // Cleared before the unlock. After it, another thread may already have stored its own id,
        // and clearing would erase that.
        b_->holder = 0;
        // Moving the reference out leaves lock_ empty, so the destructor does not release a second
        // time, even when the call below fails.
        Ref lock = std::move(lock_);
        Ref r = nat::call_method(lock.get(), st.release);
        return static_cast<bool>(r);
    }
    ~LockHold() {
        if (!lock_) return;
        b_->holder = 0;
        // Sets the exception being propagated aside, so release() is not called with an error
        // already set.
        nat::SavedError pending;
        Ref r = nat::call_method(lock_.get(), st.release);
        // A destructor cannot return an error, so a failed release goes to Python's unraisable
        // hook and the original exception stays the one the caller sees.
        if (!r) PyErr_WriteUnraisable(lock_.get());
    }

private:
    // Empty means nothing is held; both release() and the destructor test this.
    Ref lock_;
    Bucket* b_ = nullptr;  // kept alive by the caller's reference for the hold's scope
};

// Calls the injected time source and converts its result. This can run Python code, and outside
// bucket_init the public methods do it with the lock held, which is one way a callback can
// re-enter the bucket.
bool read_clock(Bucket* b, double* now) {
    Ref clock = field(b, b->clock, "_clock");
    if (!clock) return false;
    Ref r = nat::call(clock.get());
    return r && to_double(r.get(), now);
}

// The bucket's own methods, called through the instance: a subclass's (or
// the instance's) override when there is one, the C++ body otherwise.
bool call_rate_at(Bucket* b, double now, double* out);
// Declared ahead because bodies and dispatchers call each other: advance_impl goes through
// call_projected, whose plain branch enters projected_impl.
bool call_projected(Bucket* b, double now, double* remaining, double* reset_at, double* tokens);
bool call_advance(Bucket* b, double now);
bool call_apply(Bucket* b, double now, const Opt& limit, const Opt& remaining, const Opt& reset_at);
Ref call_reset_text(Bucket* b);
bool call_reserve(Bucket* b, double budget, double* wait);
bool call_reserve_next_window(Bucket* b, double now, double budget, double* wait);
bool call_next_window_rate(Bucket* b, double* out);
Ref call_pacing_error(Bucket* b, double wait, double budget);

// --- the bodies ---------------------------------------------------------------

// A division by zero the arithmetic declined, raised as Python raises it.
bool zero_division() {
    // Returns false so that a body can raise and leave in one statement.
    PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
    return false;
}

// MIN_HORIZON is read on each call, so a rebound module constant counts from the next rate on. An
// empty result from the arithmetic stands for a zero divisor and becomes ZeroDivisionError.
bool rate_at_impl(Bucket* b, double now, double* out) {
    double min_horizon;
    if (!module_float(st.MIN_HORIZON, &min_horizon)) return false;
    bucket::Opt rate = bucket::rate_at(b->counters, now, min_horizon);
    if (!rate) return zero_division();
    *out = *rate;
    return true;
}

// Works out the state as of `now` into the three outputs without touching the counters;
// advance_impl is what stores it.
bool projected_impl(Bucket* b, double now, double* remaining, double* reset_at, double* tokens) {
    bucket::Projection p;
    // A window that has ended needs only the window length. No rate is asked for on this branch,
    // so an overridden _rate_at is not called.
    if (bucket::rolls_over(b->counters, now)) {
        double window;
        if (!module_float(st.WINDOW_SECONDS, &window)) return false;
        p = bucket::rolled(b->counters, now, window);
    } else {
        double rate;
        // Through the dispatcher, so a subclass that changes only _rate_at also changes how fast
        // tokens refill.
        if (!call_rate_at(b, now, &rate)) return false;
        p = bucket::refilled(b->counters, now, rate);
    }
    *remaining = p.remaining;
    *reset_at = p.reset_at;
    *tokens = p.tokens;
    return true;
}

bool advance_impl(Bucket* b, double now) {
    // Decided before the projection, because an overridden _projected can change the counters. The
    // flag describes the state the projection started from.
    bool rolled = bucket::rolls_over(b->counters, now);
    bucket::Projection p;
    if (!call_projected(b, now, &p.remaining, &p.reset_at, &p.tokens)) return false;
    b->counters = bucket::advanced(b->counters, now, p, rolled);
    return true;
}

bool apply_impl(Bucket* b, double now, const Opt& limit, const Opt& remaining, const Opt& reset_at) {
    // Brings the bucket up to `now` first, so the reported values are laid over the current window
    // and not over one that has already ended.
    if (!call_advance(b, now)) return false;
    bucket::Rules rules;
    // Read only when a reset was reported; otherwise rules.window keeps its default.
    if (reset_at && !module_float(st.WINDOW_SECONDS, &rules.window)) return false;
    // the floor only matters (and is only read) when the window is spent
    if (remaining && !(*remaining > 0) && !module_float(st.EXHAUSTED_RESET_FLOOR, &rules.exhausted_floor)) return false;
    // The negated comparison above also treats a not-a-number count as spent. For example,
    // remaining = 5 skips reading the floor, while 0 and NaN both read it.
    b->counters = bucket::applied(b->counters, now, limit, remaining, reset_at, rules);
    return true;
}

Ref reset_text_impl(Bucket* b) {
    // datetime and VN_TZ are looked up in the module at each call, so replacements of either are
    // used. A reset_at that fromtimestamp() cannot represent surfaces as that call's exception.
    Ref dt_cls = st.global(st.datetime);
    if (!dt_cls) return dt_cls;
    Ref tz = st.global(st.VN_TZ);
    if (!tz) return tz;
    Ref ts = float_object(b->counters.reset_at);
    if (!ts) return ts;
    PyObject* a[] = {dt_cls.get(), ts.get(), tz.get()};
    // The count of 2 covers the receiver and the timestamp. The third entry is the value of the
    // keyword named in kw_tz.
    Ref dt = Ref::steal(PyObject_VectorcallMethod(st.fromtimestamp, a, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.kw_tz));
    if (!dt) return dt;
    PyObject* b2[] = {dt.get(), st.seconds};
    // Here the count is 1, the receiver alone; the remaining entry is the keyword's value.
    return Ref::steal(PyObject_VectorcallMethod(st.isoformat, b2, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.kw_timespec));
}

// Needs no `now`: the rate comes from the counters and the window length alone.
bool next_window_rate_impl(Bucket* b, double* out) {
    double window;
    if (!module_float(st.WINDOW_SECONDS, &window)) return false;
    bucket::Opt rate = bucket::next_window_rate(b->counters, window);
    if (!rate) return zero_division();
    *out = *rate;
    return true;
}

// The pacing refusal, built here and only here.
Ref pacing_error_impl(Bucket* b, double wait, double budget) {
    // Looked up at raise time, so a ThrottleError replaced in the module is the class that gets
    // built.
    Ref cls = st.global(st.ThrottleError);
    if (!cls) return cls;
    std::string m = "Client đang tự rải đều hạn mức: cần chờ ";
    if (!fixed(wait, 1, &m)) return {};
    m += "s trước request kế tiếp, nhưng lời gọi này chỉ còn ";
    if (!fixed(budget, 1, &m)) return {};
    m += "s ngân sách thời gian. Còn ";
    // settle() has stored the booking's state before asking for this error, so the count shown is
    // the one the refused booking left.
    if (!fixed(b->counters.remaining, 0, &m)) return {};
    m += " request cho tới ";
    // Through the dispatcher, so an overridden _reset_text also shapes this message.
    Ref when = call_reset_text(b);
    if (!when || !append_str(when.get(), &m)) return {};
    m += ". Hãy giảm số mã mỗi lời gọi, hoặc tăng `deadline=` khi tạo client.";
    Ref msg = text(m);
    if (!msg) return msg;
    Ref w = float_object(wait);
    if (!w) return w;
    // The empty first slot is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee may
    // overwrite the entry just before its arguments for a moment. The message is the one
    // positional argument, the wait the keyword value.
    PyObject* a[] = {nullptr, msg.get(), w.get()};
    return Ref::steal(PyObject_Vectorcall(cls.get(), a + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.kw_retry_after));
}

// The daily-quota refusal, built here and only here; raises it.
bool raise_daily_quota(Bucket* b, double wait, double budget) {
    // Unlike the pacing refusal, this one has no method of its own to override; a subclass can
    // influence it only through _reset_text.
    Ref cls = st.global(st.DailyQuotaExceededError);
    if (!cls) return false;
    std::string m = "Đã dùng hết hạn mức request trong ngày. Hạn mức được đặt lại lúc ";
    Ref when = call_reset_text(b);
    if (!when || !append_str(when.get(), &m)) return false;
    m += " — còn ";
    Ref dur = call_duration_text(wait);
    if (!dur || !append_str(dur.get(), &m)) return false;
    m += " nữa, trong khi lời gọi này chỉ còn ";
    if (!fixed(budget, 0, &m)) return false;
    m += "s ngân sách thời gian.";
    Ref msg = text(m);
    if (!msg) return false;
    // The text is asked for again for the keyword argument, so an overridden _reset_text runs
    // twice for one refusal.
    Ref when_kw = call_reset_text(b);
    if (!when_kw) return false;
    PyObject* a[] = {nullptr, msg.get(), when_kw.get()};
    Ref e = Ref::steal(PyObject_Vectorcall(cls.get(), a + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.kw_resets_at));
    return nat::raise_instance(e);
}

// Stores a booking's state and turns its outcome into a result or an error.
bool settle(Bucket* b, const bucket::Booking& booking, double budget, double* out) {
    // Stored whatever the outcome, refusals included, and stored first, because the error texts
    // below read the counters.
    b->counters = booking.state;
    switch (booking.outcome) {
        case bucket::Outcome::Granted:
            *out = booking.wait;
            return true;
        case bucket::Outcome::NoRate:
            // A missing rate has two causes. If reading it raised, that exception is pending and
            // must be kept; if none is pending, the arithmetic itself declined to divide, and
            // ZeroDivisionError is raised here.
            return PyErr_Occurred() ? false : zero_division();
        case bucket::Outcome::Pacing:
            // Goes through the dispatcher, so a subclass can supply its own exception object by
            // overriding _pacing_error.
            return nat::raise_instance(call_pacing_error(b, booking.wait, budget));
        case bucket::Outcome::DailyQuota:
            return raise_daily_quota(b, booking.wait, budget);
    }
    return false;
}

// While the arithmetic asks for a rate, the bucket holds the tentative
// state, so a subclass's rate method reads (and may change) what it would
// have in place; whatever it leaves is what the booking goes on with.
template <class Read>
auto rate_from(Bucket* b, Read read) {
    // `read` is captured by value. It is a parameter of rate_from, so a reference to it would
    // dangle once the closure has been returned.
    return [b, read](bucket::Counters& tentative) -> bucket::Opt {
        b->counters = tentative;
        double rate;
        bool ok = read(&rate);
        // Copied back even when the read failed, so changes an override made before raising are
        // not lost.
        tentative = b->counters;
        // An empty rate makes the booking end without one; settle() then finds the Python
        // exception still pending and passes it on.
        return ok ? bucket::Opt(rate) : std::nullopt;
    };
}

// The budget is used twice: the arithmetic compares the wait with it, and settle() quotes it in
// the refusal text.
bool reserve_next_window_impl(Bucket* b, double now, double budget, double* out) {
    auto rate = rate_from(b, [b](double* r) { return call_next_window_rate(b, r); });
    return settle(b, bucket::book_next_window(b->counters, now, budget, rate), budget, out);
}

// Order matters: read the clock once, advance to that moment, then choose the window to book in.
// `now` is reused throughout, so the rate and the booking refer to the same instant.
bool reserve_impl(Bucket* b, double budget, double* out) {
    double now;
    if (!read_clock(b, &now)) return false;
    // Without this, a window that has already ended would still show its old count, and a request
    // could be sent to the next window although a fresh one has begun.
    if (!call_advance(b, now)) return false;
    // A count of 0 or below books against the next window; 1 goes on to book_now. The branch
    // returns the dispatcher's result directly, since that path settles its own booking.
    if (b->counters.remaining <= 0) return call_reserve_next_window(b, now, budget, out);
    auto rate = rate_from(b, [b, now](double* r) { return call_rate_at(b, now, r); });
    return settle(b, bucket::book_now(b->counters, now, budget, rate), budget, out);
}

// --- dispatch through the instance --------------------------------------------

bool call_rate_at(Bucket* b, double now, double* out) {
    // The pattern of all the dispatchers below: a plain bucket enters the C++ body without
    // creating Python floats, any other goes through attribute lookup. The Python-visible methods
    // call the bodies directly and not these dispatchers, so super()._rate_at(now) inside an
    // override does not loop back into the override.
    if (plain(b)) return rate_at_impl(b, now, out);
    Ref n = float_object(now);
    if (!n) return false;
    Ref r = nat::call_method(as_object(b), st._rate_at, n.get());
    return r && to_double(r.get(), out);
}

bool call_projected(Bucket* b, double now, double* remaining, double* reset_at, double* tokens) {
    if (plain(b)) return projected_impl(b, now, remaining, reset_at, tokens);
    Ref n = float_object(now);
    if (!n) return false;
    Ref r = nat::call_method(as_object(b), st._projected, n.get());
    if (!r) return false;
    Ref v[3];
    // An override has to return exactly three values, in the order remaining, reset_at, tokens. If
    // a later conversion fails, the earlier outputs are already written, so callers must not use
    // them after false.
    return unpack(r.get(), v, 3) && to_double(v[0].get(), remaining) && to_double(v[1].get(), reset_at) &&
           to_double(v[2].get(), tokens);
}

bool call_advance(Bucket* b, double now) {
    if (plain(b)) return advance_impl(b, now);
    Ref n = float_object(now);
    if (!n) return false;
    // Only success counts; whatever object an override returns is dropped.
    return static_cast<bool>(nat::call_method(as_object(b), st._advance, n.get()));
}

bool call_apply(Bucket* b, double now, const Opt& limit, const Opt& remaining, const Opt& reset_at) {
    if (plain(b)) return apply_impl(b, now, limit, remaining, reset_at);
    // Empty optionals travel as None, which opt_arg turns back into empty when the call ends in
    // bucket_apply.
    Ref n = float_object(now), l = opt_obj(limit), r = opt_obj(remaining), ra = opt_obj(reset_at);
    if (!n || !l || !r || !ra) return false;
    // The receiver and `now` are positional, the last three are keywords. Their order here must
    // match the names in kw_apply, because values and names are paired by position.
    PyObject* a[] = {as_object(b), n.get(), l.get(), r.get(), ra.get()};
    return static_cast<bool>(
        Ref::steal(PyObject_VectorcallMethod(st._apply, a, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.kw_apply)));
}

Ref call_reset_text(Bucket* b) {
    if (plain(b)) return reset_text_impl(b);
    return nat::call_method(as_object(b), st._reset_text);
}

bool call_reserve(Bucket* b, double budget, double* wait) {
    if (plain(b)) return reserve_impl(b, budget, wait);
    Ref bu = float_object(budget);
    if (!bu) return false;
    Ref r = nat::call_method(as_object(b), st._reserve, bu.get());
    return r && to_double(r.get(), wait);
}

// Reached from reserve_impl once the window is spent, so an override of _reserve_next_window
// decides how such a request is booked while _reserve keeps its normal behaviour.
bool call_reserve_next_window(Bucket* b, double now, double budget, double* wait) {
    if (plain(b)) return reserve_next_window_impl(b, now, budget, wait);
    Ref n = float_object(now), bu = float_object(budget);
    if (!n || !bu) return false;
    Ref r = nat::call_method(as_object(b), st._reserve_next_window, n.get(), bu.get());
    return r && to_double(r.get(), wait);
}

bool call_next_window_rate(Bucket* b, double* out) {
    if (plain(b)) return next_window_rate_impl(b, out);
    Ref r = nat::call_method(as_object(b), st._next_window_rate);
    return r && to_double(r.get(), out);
}

Ref call_pacing_error(Bucket* b, double wait, double budget) {
    if (plain(b)) return pacing_error_impl(b, wait, budget);
    Ref w = float_object(wait), bu = float_object(budget);
    if (!w || !bu) return {};
    return nat::call_method(as_object(b), st._pacing_error, w.get(), bu.get());
}

// The awaitable of one pacing sleep: the injected sleeper, else anyio.sleep.
Ref sleep_awaitable(Bucket* b, double seconds) {
    // A deleted _sleep is an error and does not fall back to anyio.sleep; only None selects that.
    Ref sleeper = field(b, b->sleep, "_sleep");
    if (!sleeper) return sleeper;
    Ref s = float_object(seconds);
    if (!s) return s;
    // The sleeper is only called here. What it returns is awaited by the coroutine that asked for
    // it.
    if (sleeper.get() != Py_None) return nat::call(sleeper.get(), s.get());
    Ref anyio = Ref::steal(PyImport_Import(st.anyio));  // loaded on first use only
    if (!anyio) return anyio;
    return nat::call_method(anyio.get(), st.sleep, s.get());
}

// --- coroutine bodies ------------------------------------------------------------

nat::Coro acquire_body(Ref self, bool has_budget, double budget) {
    // A plain pointer into `self`, which the coroutine frame owns; that reference keeps the bucket
    // alive across the sleep.
    Bucket* b = as_bucket(self.get());
    double wait = 0.0;
    {
        double allowed = has_budget ? budget : b->max_wait;
        // Scoped to end before the await. Held across it, the lock would block other threads for
        // the whole sleep, and another task on this thread would be refused as re-entrant, since
        // holder is a thread id.
        LockHold hold;
        // In these bodies an empty Ref with a Python error pending means failure; success returns
        // None.
        if (!hold.acquire(b)) co_return Ref{};
        if (!b->counters.known) {
            // nothing is paced until a remaining count has been learned
            if (!hold.release()) co_return Ref{};
            co_return nat::none();
        }
        // The request is booked before the sleep, so later callers are paced behind it straight
        // away. Nothing here takes the booking back if the sleep is cut short.
        if (!call_reserve(b, allowed, &wait)) co_return Ref{};
        if (!hold.release()) co_return Ref{};
    }
    // A wait of 0 finishes without awaiting anything.
    if (wait > 0) {
        // the sleep happens with the lock released
        Ref aw;
        if (plain(b)) {
            aw = sleep_awaitable(b, wait);
        } else {
            Ref w = float_object(wait);
            // On failure aw stays empty with the exception pending and is handed to NAT_AWAIT in
            // that form, just as when sleep_awaitable fails.
            if (w) aw = nat::call_method(as_object(b), st._sleep_for, w.get());
        }
        NAT_AWAIT(done, std::move(aw));
    }
    co_return nat::none();
}

nat::Coro sleep_for_body(Ref self, double seconds) {
    // Takes no lock and books nothing. acquire_body skips this coroutine for a plain bucket and
    // awaits the sleeper directly; an instance that is not plain comes through _sleep_for.
    NAT_TRY(aw, sleep_awaitable(as_bucket(self.get()), seconds));
    NAT_AWAIT(done, std::move(aw));
    co_return nat::none();
}

// --- Python-visible methods --------------------------------------------------------

nat::Signature<4> bucket_sig{
    "TokenBucket", {{nat::kwonly("clock"), nat::kwonly("sleep"), nat::kwonly("capacity"), nat::kwonly("max_wait")}}};

// Arguments are converted and the new clock and lock obtained before the first field is replaced,
// so a bad argument leaves an already initialised bucket as it was. A clock that raises further
// down does not: by then the new fields are in place.
int bucket_init(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* a[4];
    std::array<Ref, 4> keep;
    if (!bucket_sig.parse_init(args, kwds, a, keep)) return -1;
    PyObject* clock = a[0] ? a[0] : Py_None;
    PyObject* sleep = a[1] ? a[1] : Py_None;
    PyObject* capacity = a[2] ? a[2] : Py_None;
    // No None is substituted here, unlike the other three. Only a missing max_wait takes the
    // default; an explicit None is converted like any other value.
    PyObject* max_wait = a[3];
    double cap_v = 0.0, wait_v = g_default_max_wait;
    if (capacity != Py_None && !to_double(capacity, &cap_v)) return -1;
    if (max_wait && !to_double(max_wait, &wait_v)) return -1;
    Bucket* b = as_bucket(self);

    // A truth test rather than a comparison with None, so any false object selects the system
    // clock. It can run Python code and can fail, hence the check for a negative result.
    int truth = PyObject_IsTrue(clock);
    if (truth < 0) return -1;
    Ref clk;
    if (truth) {
        clk = Ref::borrow(clock);
    } else {
        Ref time_mod = st.global(st.time_mod);
        if (!time_mod) return -1;
        // The function itself is stored, so replacing the time module's function later does not
        // affect buckets that already exist.
        clk = Ref::steal(PyObject_GetAttr(time_mod.get(), st.time));
        if (!clk) return -1;
    }
    Ref threading = st.global(st.threading);
    if (!threading) return -1;
    Ref lock_cls = Ref::steal(PyObject_GetAttr(threading.get(), st.Lock));
    if (!lock_cls) return -1;
    Ref lock = nat::call(lock_cls.get());
    if (!lock) return -1;
    // Py_XSETREF puts the new value in place before dropping the old one, because dropping it can
    // run Python code that looks at this bucket.
    Py_XSETREF(b->clock, clk.release());
    Py_XSETREF(b->sleep, Py_NewRef(sleep));
    Py_XSETREF(b->lock, lock.release());

    // A capacity of 0 counts as not given and takes the module default. Other values are raised to
    // at least 1: 0.3 and -2 both become 1.0, and 5 stays 5.0.
    if (capacity != Py_None && cap_v != 0.0) {
        b->counters.capacity = py_max(1.0, cap_v);
    } else {
        double dflt;
        if (!module_float(st.DEFAULT_CAPACITY, &dflt)) return -1;
        b->counters.capacity = dflt;
    }
    // A negative or not-a-number wait becomes 0.0, the same rule bucket_acquire applies to its
    // budget.
    b->max_wait = py_max(0.0, wait_v);
    double now;
    // Has to follow the assignment of the clock field, since read_clock takes the clock from
    // there. No lock is taken during initialisation.
    if (!read_clock(b, &now)) return -1;
    double window;
    if (!module_float(st.WINDOW_SECONDS, &window)) return -1;
    // Replaces all the counters and carries over only the capacity, so calling __init__ again
    // discards whatever the server had reported.
    b->counters = bucket::fresh(b->counters.capacity, now, window);
    return 0;
}

// Reads one key of a limits record with its get().
Ref record_get(Borrowed limits, Borrowed key) {
    // Exact dicts only: a subclass may override get(), so it takes the method call below like any
    // other mapping. A key missing from the dict gives None, as get() does.
    if (PyDict_CheckExact(limits)) {
        // Returns a borrowed reference, and null both for a missing key and for a failed lookup;
        // the error check below tells the two apart.
        PyObject* v = PyDict_GetItemWithError(limits, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return {};
        return nat::none();
    }
    return nat::call_method(limits, st.get, key);
}

nat::Signature<1> sig_seed{"seed", {{{"limits"}}}};

// Works in two phases: convert the whole record without the lock, then update under it. A value
// that cannot be read therefore raises before any counter has changed.
PyObject* bucket_seed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_seed.parse(args, nargs, kwnames, a)) return nullptr;
    PyObject* limits = a[0];
    Bucket* b = as_bucket(self);
    // The record is read before the lock: its get() and its values'
    // conversions can run Python code that reaches this bucket.
    Opt conc, limit, remaining, reset_at;
    double ceiling = 0.0;
    {
        Ref raw = record_get(limits, st.max_concurrency);
        if (!raw || !to_opt(call_as_float(raw.get()), &conc)) return nullptr;
        // The ceiling is fetched only for a positive concurrency, the same condition that guards
        // its use under the lock.
        if (conc && *conc > 0 && !module_float(st.MAX_CAPACITY, &ceiling)) return nullptr;
        raw = record_get(limits, st.requests_per_day);
        if (!raw || !to_opt(call_as_float(raw.get()), &limit)) return nullptr;
        raw = record_get(limits, st.requests_remaining);
        if (!raw || !to_opt(call_as_float(raw.get()), &remaining)) return nullptr;
        raw = record_get(limits, st.resets_at);
        if (!raw || !to_opt(call_parse_resets_at(raw.get()), &reset_at)) return nullptr;
    }
    LockHold hold;
    if (!hold.acquire(b)) return nullptr;
    double now;
    // Read after the lock is obtained. A time taken before the wait could be older than the state
    // another thread stored meanwhile.
    if (!read_clock(b, &now)) return nullptr;
    if (conc && *conc > 0) {
        // Twice the concurrency, at most the ceiling, but at least 1. With a ceiling of 20, a
        // concurrency of 4 gives 8, 50 gives 20, and 0.3 gives 0.6 and so 1.
        b->counters.capacity = py_max(1.0, py_min(*conc * 2.0, ceiling));
        // Tokens are only cut down to the new capacity, not raised: with a capacity of 8, 10
        // tokens become 8, while -2 stays -2 and the owed requests are kept.
        b->counters.tokens = py_min(b->counters.tokens, b->counters.capacity);
    }
    // Runs after the capacity change, so the advance it begins with already works with the new
    // burst size.
    if (!call_apply(b, now, limit, remaining, reset_at)) return nullptr;
    // Released explicitly so that a failing release() is raised to the caller; the destructor
    // could only report it as unraisable.
    if (!hold.release()) return nullptr;
    Py_RETURN_NONE;
}

nat::Signature<1> sig_observe{"observe", {{{"headers"}}}};

PyObject* bucket_observe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_observe.parse(args, nargs, kwnames, a)) return nullptr;
    PyObject* headers = a[0];
    Bucket* b = as_bucket(self);
    // The headers are read and converted before the lock (a mapping's get
    // and a value's __str__ can run Python code that reaches this bucket);
    // only the reset, relative to the clock, is worked out under it.
    Opt limit, remaining, reset_at;
    Ref h = call_header(headers, st.LIMIT_HEADER);
    if (!h || !to_opt(call_as_float(h.get()), &limit)) return nullptr;
    h = call_header(headers, st.REMAINING_HEADER);
    if (!h || !to_opt(call_as_float(h.get()), &remaining)) return nullptr;
    Ref reset_raw = call_header(headers, st.RESET_HEADER);
    if (!reset_raw) return nullptr;
    // Looked up live, so a parse_reset replaced in the module takes effect.
    Ref parse = st.global(st.parse_reset);
    if (!parse) return nullptr;
    // With the module's own parser the work can be split: the conversion, which may run Python
    // code, happens here, and only arithmetic is left for the locked part. A replacement needs
    // `now` as an argument, so it has to run under the lock, where calling back into this bucket
    // is refused.
    bool own_parse = parse.get() == st.own_parse_reset;
    Opt reset_value;
    double threshold = 0.0;
    if (own_parse) {
        if (!to_opt(call_as_float(reset_raw.get()), &reset_value)) return nullptr;
        // Without a reset value there is nothing to compare with the threshold, so it is not read.
        if (reset_value && !module_float(st.RESET_EPOCH_THRESHOLD, &threshold)) return nullptr;
    }
    LockHold hold;
    if (!hold.acquire(b)) return nullptr;
    double now;
    if (!read_clock(b, &now)) return nullptr;
    if (own_parse) {
        // An unreadable or absent reset leaves reset_at empty, and call_apply then leaves the
        // window's end to the advance alone.
        if (reset_value) reset_at = reset_from(*reset_value, now, threshold);
    } else if (!to_opt(call_parse_reset(reset_raw.get(), now), &reset_at)) {
        return nullptr;
    }
    if (!call_apply(b, now, limit, remaining, reset_at)) return nullptr;
    if (!hold.release()) return nullptr;
    Py_RETURN_NONE;
}

// The values are gathered under one hold, so they belong to the same moment. The projection is
// used rather than an advance, so reading `state` does not move the bucket on.
PyObject* bucket_state(PyObject* self, void*) {
    Bucket* b = as_bucket(self);
    LockHold hold;
    if (!hold.acquire(b)) return nullptr;
    double now, r, ra, t, min_horizon, rate;
    if (!read_clock(b, &now)) return nullptr;
    if (!call_projected(b, now, &r, &ra, &t)) return nullptr;  // nothing is stored
    if (!module_float(st.MIN_HORIZON, &min_horizon)) return nullptr;
    // Computed from the projected values, not through _rate_at. With 1000 requests left and 500 s
    // to go it is 2.0 per second; a negative count gives 0, and close to the reset MIN_HORIZON
    // replaces the shrinking divisor.
    if (!fdiv(py_max(r, 0.0), py_max(ra - now, min_horizon), &rate)) return nullptr;
    // A copy of a dict that already holds the eight keys: one allocation, no resize.
    Ref d = Ref::steal(PyDict_Copy(st.state_template));
    if (!d) return nullptr;
    // All values pass through a double, so `known` comes out as 1.0 or 0.0. `remaining` is shown
    // as projected, even below zero, and `tokens` is capped at the capacity but may be negative.
    const std::pair<PyObject*, double> items[] = {
        {st.known, b->counters.known ? 1.0 : 0.0},
        {st.limit, b->counters.limit},
        {st.remaining, r},
        {st.tokens, py_min(t, b->counters.capacity)},
        {st.capacity, b->counters.capacity},
        {st.reset_at, ra},
        {st.reset_in, py_max(0.0, ra - now)},
        {st.rate, rate},
    };
    for (const auto& [key, value] : items) {
        Ref v = float_object(value);
        if (!v || PyDict_SetItem(d.get(), key, v.get()) < 0) return nullptr;
    }
    if (!hold.release()) return nullptr;
    return d.release();
}

nat::Signature<1> sig_acquire{"acquire", {{nat::kwonly("budget")}}};

// A bad budget raises at the call itself, before there is a coroutine. The booking belongs to
// acquire_body, not to this function.
PyObject* bucket_acquire(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_acquire.parse(args, nargs, kwnames, a)) return nullptr;
    bool has_budget = a[0] && a[0] != Py_None;
    double budget = 0.0;
    if (has_budget) {
        if (!to_double(a[0], &budget)) return nullptr;
        budget = py_max(0.0, budget);  // negative and not-a-number count as no time at all
    }
    // Ref::borrow adds a reference, so the coroutine owns the bucket even if the caller drops it
    // before awaiting.
    return nat::make_coroutine(acquire_body(Ref::borrow(self), has_budget, budget), st.q_acquire);
}

nat::Signature<1> sig_sleep_for{"_sleep_for", {{{"seconds"}}}};

// Converts the argument up front, so a wrong type raises at the call and not at the await.
PyObject* bucket_sleep_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!sig_sleep_for.parse(args, nargs, kwnames, a)) return nullptr;
    double s;
    if (!to_double(a[0], &s)) return nullptr;
    return nat::make_coroutine(sleep_for_body(Ref::borrow(self), s), st.q_sleep_for);
}

// Reads a keyword argument that is a float or None.
bool opt_arg(Borrowed o, Opt* out) {
    if (o == Py_None) {
        out->reset();
        return true;
    }
    double v;
    if (!to_double(o, &v)) return false;
    *out = v;
    return true;
}

nat::Signature<4> sig_apply{
    "_apply",
    {{{"now"}, nat::kwonly_required("limit"), nat::kwonly_required("remaining"), nat::kwonly_required("reset_at")}}};

// Like the other underscore methods it takes no lock: the public methods reach it with the lock
// already held, and taking it again on that thread would be refused. Code calling it directly has
// to see to the locking itself.
PyObject* bucket_apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4];
    if (!sig_apply.parse(args, nargs, kwnames, a)) return nullptr;
    double now;
    Opt limit, remaining, reset_at;
    if (!to_double(a[0], &now) || !opt_arg(a[1], &limit) || !opt_arg(a[2], &remaining) || !opt_arg(a[3], &reset_at))
        return nullptr;
    if (!apply_impl(as_bucket(self), now, limit, remaining, reset_at)) return nullptr;
    Py_RETURN_NONE;
}

// Parses the one float argument `name` of an internal method.
bool one_float(PyObject* const* args, Py_ssize_t nargs, Borrowed kwnames, nat::Signature<1>& sig, double* out) {
    PyObject* a[1];
    // Parsing comes first; the conversion runs only if it succeeded, so `a` is not read unset.
    return sig.parse(args, nargs, kwnames, a) && to_double(a[0], out);
}

nat::Signature<1> sig_advance{"_advance", {{{"now"}}}};

// Calls the body directly, but the body still asks for the projection through the instance, so an
// overridden _projected is honoured here too.
PyObject* bucket_advance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    double now;
    if (!one_float(args, nargs, kwnames, sig_advance, &now)) return nullptr;
    if (!advance_impl(as_bucket(self), now)) return nullptr;
    Py_RETURN_NONE;
}

nat::Signature<1> sig_projected{"_projected", {{{"now"}}}};

PyObject* bucket_projected(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    double now, r, ra, t;
    if (!one_float(args, nargs, kwnames, sig_projected, &now)) return nullptr;
    if (!projected_impl(as_bucket(self), now, &r, &ra, &t)) return nullptr;
    Ref tuple = Ref::steal(PyTuple_New(3));
    if (!tuple) return nullptr;
    const double values[] = {r, ra, t};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        // PyTuple_SET_ITEM takes over this reference. If a float cannot be created, the Ref frees
        // the tuple along with the items already stored.
        PyObject* v = PyFloat_FromDouble(values[i]);
        if (!v) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), i, v);
    }
    return tuple.release();
}

nat::Signature<1> sig_rate_at{"_rate_at", {{{"now"}}}};

PyObject* bucket_rate_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    double now, rate;
    if (!one_float(args, nargs, kwnames, sig_rate_at, &now)) return nullptr;
    if (!rate_at_impl(as_bucket(self), now, &rate)) return nullptr;
    return PyFloat_FromDouble(rate);
}

nat::Signature<0> sig_reset_text{"_reset_text", {}};

PyObject* bucket_reset_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // With no parameters there is nowhere to store results, but parsing is still needed to reject
    // unexpected arguments.
    if (!sig_reset_text.parse(args, nargs, kwnames, nullptr)) return nullptr;
    return reset_text_impl(as_bucket(self)).release();
}

nat::Signature<1> sig_reserve{"_reserve", {{{"budget"}}}};

// Not a query: it reads the clock, advances the bucket and charges the request, exactly as
// acquire() does before its sleep.
PyObject* bucket_reserve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    double budget, wait;
    if (!one_float(args, nargs, kwnames, sig_reserve, &budget)) return nullptr;
    if (!reserve_impl(as_bucket(self), budget, &wait)) return nullptr;
    return PyFloat_FromDouble(wait);
}

nat::Signature<2> sig_reserve_next_window{"_reserve_next_window", {{{"now"}, {"budget"}}}};

// Neither advances the bucket nor checks that the current window is spent; reserve_impl does both
// before it comes here.
PyObject* bucket_reserve_next_window(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!sig_reserve_next_window.parse(args, nargs, kwnames, a)) return nullptr;
    double now, budget, wait;
    if (!to_double(a[0], &now) || !to_double(a[1], &budget)) return nullptr;
    if (!reserve_next_window_impl(as_bucket(self), now, budget, &wait)) return nullptr;
    return PyFloat_FromDouble(wait);
}

nat::Signature<0> sig_next_window_rate{"_next_window_rate", {}};

PyObject* bucket_next_window_rate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!sig_next_window_rate.parse(args, nargs, kwnames, nullptr)) return nullptr;
    double rate;
    if (!next_window_rate_impl(as_bucket(self), &rate)) return nullptr;
    return PyFloat_FromDouble(rate);
}

nat::Signature<2> sig_pacing_error{"_pacing_error", {{{"wait"}, {"budget"}}}};

PyObject* bucket_pacing_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!sig_pacing_error.parse(args, nargs, kwnames, a)) return nullptr;
    double wait, budget;
    if (!to_double(a[0], &wait) || !to_double(a[1], &budget)) return nullptr;
    // The exception is returned as an ordinary object; settle() raises it when the call came
    // through a booking.
    return pacing_error_impl(as_bucket(self), wait, budget).release();
}

// --- attributes ----------------------------------------------------------------------

template <double bucket::Counters::*F>
PyObject* get_double(PyObject* self, void*) {
    // Read without the lock. Two attributes read one after the other can fall on either side of
    // another thread's booking; `state` gives a matching set.
    return PyFloat_FromDouble(as_bucket(self)->counters.*F);
}

// Instantiated once for each counter exposed below, with the member pointer choosing the field.
template <double bucket::Counters::*F>
int set_double(PyObject* self, PyObject* value, void*) {
    // Python calls a setter with a null value for `del`. A plain double has no way to be absent,
    // so deletion is refused.
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
        return -1;
    }
    double v;
    // Converted into a local first, so a value that fails to convert leaves the counter as it was.
    if (!to_double(value, &v)) return -1;
    as_bucket(self)->counters.*F = v;
    return 0;
}

PyObject* get_max_wait(PyObject* self, void*) { return PyFloat_FromDouble(as_bucket(self)->max_wait); }

int set_max_wait(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
        return -1;
    }
    // Stored as given, without the floor of 0.0 that bucket_init applies.
    return to_double(value, &as_bucket(self)->max_wait) ? 0 : -1;
}

template <PyObject* Bucket::*F>
PyObject* get_object(PyObject* self, void* name) {
    // The getset entry's closure carries the attribute's name, needed only for the AttributeError
    // text.
    Ref v = field(as_bucket(self), as_bucket(self)->*F, static_cast<const char*>(name));
    return v.release();
}

template <PyObject* Bucket::*F>
int set_object(PyObject* self, PyObject* value, void*) {
    // Py_XNewRef lets null through, so `del` empties the field and the next use raises
    // AttributeError. Any object is accepted; whether it works as a clock, sleeper or lock shows
    // when it is called.
    Py_XSETREF(as_bucket(self)->*F, Py_XNewRef(value));
    return 0;
}

PyObject* get_known(PyObject* self, void*) { return PyBool_FromLong(as_bucket(self)->counters.known); }

// Accepts any object by its truth value. Setting it false makes acquire() return at once without
// booking.
int set_known(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
        return -1;
    }
    int t = PyObject_IsTrue(value);
    if (t < 0) return -1;
    as_bucket(self)->counters.known = t != 0;
    return 0;
}

// The closure is null because get_double and set_double find their field through the template
// argument.
#define NAT_DOUBLE_ATTR(NAME, FIELD, DOC)                                                                            \
    {                                                                                                                \
        NAME, NAT_GUARD(get_double<&bucket::Counters::FIELD>), NAT_GUARD(set_double<&bucket::Counters::FIELD>), DOC, \
            nullptr                                                                                                  \
    }
// The name is passed twice: as the attribute's name and as the closure get_object reads. The cast
// is needed because the closure is a non-const pointer; nothing writes through it.
#define NAT_OBJECT_ATTR(NAME, FIELD, DOC) \
    { NAME, NAT_GUARD(get_object<&Bucket::FIELD>), NAT_GUARD(set_object<&Bucket::FIELD>), DOC, const_cast<char*>(NAME) }

// The underscored entries expose the live fields for reading and writing without the lock. `state`
// has no setter and is read-only.
PyGetSetDef bucket_getset[] = {
    NAT_OBJECT_ATTR("_clock", clock, "Time source: Unix seconds."),
    NAT_OBJECT_ATTR("_sleep", sleep, "Injected sleeper, or None for anyio.sleep."),
    NAT_OBJECT_ATTR("_lock", lock, "The threading.Lock guarding the counters."),
    NAT_DOUBLE_ATTR("_capacity", capacity, "Burst size: the most tokens the bucket holds."),
    {"_max_wait", NAT_GUARD(get_max_wait), NAT_GUARD(set_max_wait),
     "Time budget of a reservation when the caller gives none.", nullptr},
    {"_known", NAT_GUARD(get_known), NAT_GUARD(set_known), "Whether a remaining count has ever been learned.", nullptr},
    NAT_DOUBLE_ATTR("_limit", limit, "The window's request limit as last reported (0.0: none)."),
    NAT_DOUBLE_ATTR("_remaining", remaining, "Requests left in the current window."),
    NAT_DOUBLE_ATTR("_tokens", tokens, "Burst tokens; negative while requests are owed."),
    NAT_DOUBLE_ATTR("_reset_at", reset_at, "End of the current window, Unix seconds."),
    NAT_DOUBLE_ATTR("_updated_at", updated_at, "Moment of the last refill, Unix seconds."),
    NAT_DOUBLE_ATTR("_pending_next_window", pending, "Requests booked against the next window."),
    {"state", NAT_GUARD(bucket_state), nullptr,
     "A snapshot dict: known, limit, remaining, tokens, capacity, reset_at, reset_in, rate.", nullptr},
    {"__dict__", NAT_GUARD(PyObject_GenericGetDict), NAT_GUARD(PyObject_GenericSetDict), nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These two special members tell Python where an instance keeps its dict and its weak-reference
// list. PyObject_GenericGetDict behind `__dict__` depends on the first.
PyMemberDef bucket_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(Bucket, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Bucket, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Method names come from the signature objects, the same ones that parse the calls, so a parameter
// is changed in one place. The wrapper's reading of its argument array has to follow the same
// order.
PyMethodDef bucket_methods[] = {
    nat::method(sig_seed, NAT_FASTKW(bucket_seed), "Corrects the bucket from the server's limits record."),
    nat::method(sig_observe, NAT_FASTKW(bucket_observe), "Corrects the bucket from a response's rate-limit headers."),
    nat::method(sig_acquire, NAT_FASTKW(bucket_acquire),
                "Books one request and sleeps its pacing wait; raises ThrottleError or DailyQuotaExceededError "
                "when the wait exceeds the budget (seconds; None: the bucket's max_wait)."),
    nat::method(sig_apply, NAT_FASTKW(bucket_apply), "Applies reported values (None leaves a field)."),
    nat::method(sig_advance, NAT_FASTKW(bucket_advance), "Refills up to now, or rolls the window over."),
    nat::method(sig_projected, NAT_FASTKW(bucket_projected),
                "(remaining, reset_at, tokens) as of now; stores nothing."),
    nat::method(sig_rate_at, NAT_FASTKW(bucket_rate_at), "Refill rate in requests per second."),
    nat::method(sig_reset_text, NAT_FASTKW(bucket_reset_text),
                "The window's end as ISO-8601 text in Vietnam time, to the second."),
    nat::method(sig_reserve, NAT_FASTKW(bucket_reserve), "Books one request and returns its wait in seconds."),
    nat::method(sig_reserve_next_window, NAT_FASTKW(bucket_reserve_next_window),
                "Books one request against the next window; returns the wait."),
    nat::method(sig_next_window_rate, NAT_FASTKW(bucket_next_window_rate),
                "The next window's average rate in requests per second."),
    nat::method(sig_pacing_error, NAT_FASTKW(bucket_pacing_error),
                "Builds (does not raise) the ThrottleError of a refused wait."),
    nat::method(sig_sleep_for, NAT_FASTKW(bucket_sleep_for), "Sleeps with the injected sleeper, else anyio.sleep."),
    {nullptr, nullptr, 0, nullptr},
};

using BucketFields = nat::Fields<Bucket, &Bucket::clock, &Bucket::sleep, &Bucket::lock, &Bucket::dict>;

// The class docstring shows max_wait's default as fixed at exec.
Ref make_bucket_type(Borrowed m) {
    // The 'r' format gives the shortest text that reads back as the same number, and the flag
    // keeps it looking like a float: 30 is shown as 30.0. The buffer belongs to this function and
    // is freed with PyMem_Free.
    char* dflt = PyOS_double_to_string(g_default_max_wait, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!dflt) return {};
    std::string doc = bucket_sig.text(
        nullptr,
        "Client-side pacer: spreads the requests left in the server's daily window evenly up to its reset, with a "
        "small burst capacity.",
        {{"max_wait", dflt}});
    // Freed only after text() has built the docstring from it.
    PyMem_Free(dflt);
    // Python copies the docstring when it creates a type from a spec, so a local string is enough.
    // The method and getset tables are kept by pointer and must outlive the type, which is why
    // they are static.
    PyType_Slot slots[] = {{Py_tp_doc, doc.data()},
                           {Py_tp_new, NAT_SLOT(PyType_GenericNew)},
                           {Py_tp_init, NAT_SLOT(bucket_init)},
                           {Py_tp_dealloc, NAT_SLOT(BucketFields::dealloc<>)},
                           {Py_tp_traverse, NAT_SLOT(BucketFields::traverse)},
                           {Py_tp_clear, NAT_SLOT(BucketFields::clear)},
                           {Py_tp_methods, bucket_methods},
                           {Py_tp_getset, bucket_getset},
                           {Py_tp_members, bucket_members},
                           {0, nullptr}};
    // Subclassing is allowed, and the dispatchers exist for it. The type itself is immutable, so
    // its methods cannot be replaced on the class; that is why plain() need only check the exact
    // type and the instance dict. Garbage collection is on because a clock or sleeper can refer
    // back to its bucket and form a cycle.
    PyType_Spec spec = {"dravina._core.throttle.TokenBucket", sizeof(Bucket), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    return nat::make_type(m, spec);
}

}  // namespace throttle

using throttle::exec_throttle;  // throttle_module.cpp
// `st` is the shared state the code above reads for its names, its live module globals and the
// type that plain() compares with.
NAT_MODULE("dravina._core", throttle, "Client-side pacing against the server's rate limits and daily quota.", nullptr,
           exec_throttle, throttle::st)
