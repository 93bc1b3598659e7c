// The token bucket's booking arithmetic: plain C++ over doubles, no Python.
//
// A bucket's state is one Counters value; every operation takes it (and the
// moment and the module's constants it needs) and gives the new state and
// its decision. The binding (throttle.cpp) reads the clock and the constants,
// takes the lock and calls these; a shared quota store holding the counters
// elsewhere can call the same functions on the state it loads.
//
// Python's max() and min() keep the first argument unless a later one is
// strictly greater/smaller, which decides how NaN comes out: py_max/py_min
// do the same, so the figures match the behaviour written in Python exactly.
#pragma once
#include <optional>

namespace bucket {

inline double py_max(double a, double b) { return b > a ? b : a; }
inline double py_min(double a, double b) { return b < a ? b : a; }

using Opt = std::optional<double>;

// a / b, or nothing where Python's float division raises ZeroDivisionError.
inline Opt div(double a, double b) {
    if (b == 0.0) return std::nullopt;
    return a / b;
}

struct Counters {
    double capacity = 0.0;    // burst size
    bool known = false;       // a remaining count has been learned
    double limit = 0.0;       // the window's request limit (0: none reported)
    double remaining = 0.0;   // requests left in the window
    double tokens = 0.0;      // burst tokens; negative while requests are owed
    double reset_at = 0.0;    // end of the window, Unix seconds
    double updated_at = 0.0;  // moment of the last refill
    double pending = 0.0;     // requests booked against the next window
};

// The module constants one operation reads, fixed for that operation.
struct Rules {
    double window = 0.0;           // WINDOW_SECONDS
    double min_horizon = 0.0;      // MIN_HORIZON
    double exhausted_floor = 0.0;  // EXHAUSTED_RESET_FLOOR
};

// A fresh bucket at `now`: full burst, nothing known, one window ahead.
inline Counters fresh(double capacity, double now, double window) {
    Counters s;
    s.capacity = capacity;
    s.tokens = capacity;
    s.reset_at = now + window;
    s.updated_at = now;
    return s;
}

// Requests per second the rest of the window allows.
inline Opt rate_at(const Counters& s, double now, double min_horizon) {
    double horizon = py_max(s.reset_at - now, min_horizon);
    return div(py_max(s.remaining, 0.0), horizon);
}

struct Projection {
    double remaining;
    double reset_at;
    double tokens;
};

inline bool rolls_over(const Counters& s, double now) { return now >= s.reset_at; }

// Past the reset: the next window, charged with what was booked against it.
inline Projection rolled(const Counters& s, double now, double window) {
    double limit = s.limit > 0 ? s.limit : s.capacity;
    return {py_max(0.0, limit - s.pending), now + window,
            s.capacity - s.pending};  // negative when more were booked than the burst
}

// Within the window: tokens refilled at `rate` since the last update. A clock
// that went back adds nothing.
inline Projection refilled(const Counters& s, double now, double rate) {
    double elapsed = py_max(0.0, now - s.updated_at);
    return {s.remaining, s.reset_at, py_min(s.capacity, s.tokens + elapsed * rate)};
}

// The state at `now` given its projection; a roll-over charges the bookings.
inline Counters advanced(Counters s, double now, const Projection& p, bool rolled_over) {
    s.remaining = p.remaining;
    s.reset_at = p.reset_at;
    s.tokens = p.tokens;
    if (rolled_over) s.pending = 0.0;
    s.updated_at = now;
    return s;
}

// The server's figures (each possibly absent) on an advanced state.
inline Counters applied(Counters s, double now, Opt limit, Opt remaining, Opt reset_at, const Rules& r) {
    if (limit && *limit >= 0) s.limit = *limit;
    if (reset_at) s.reset_at = py_min(py_max(*reset_at, now), now + 2 * r.window);
    if (!remaining) return s;
    s.remaining = py_max(0.0, *remaining);
    s.tokens = py_min(s.tokens, s.remaining);
    s.known = true;
    if (s.remaining <= 0 && s.reset_at < now + r.exhausted_floor) s.reset_at = now + r.exhausted_floor;
    return s;
}

// The next window's average rate, for bookings beyond its burst.
inline Opt next_window_rate(const Counters& s, double window) {
    double limit = s.limit > 0 ? s.limit : s.capacity;
    return div(py_max(limit, 1.0), window);
}

// What a reservation decided. Granted: go after `wait` seconds, the state
// holds the booking. Pacing / DailyQuota: refused, `wait` is what it would
// have taken. NoRate: the rate could not be had (a division by zero, or the
// caller's rate source failed). A refusal undoes the booking arithmetically
// (+1 after -1), so the counters come out exactly as an undo in Python would.
enum class Outcome { Granted, Pacing, DailyQuota, NoRate };

struct Booking {
    Counters state;
    Outcome outcome;
    double wait;
};

// A booking against the next window (this one is spent). `next_rate(state)`
// gives the next window's rate when the bookings pass its burst; it sees the
// tentative state and may change it (a caller's own rate method can).
template <class NextRate>
Booking book_next_window(Counters s, double now, double budget, NextRate&& next_rate) {
    double wait = py_max(0.0, s.reset_at - now);  // at best the request goes at the reset
    if (wait > budget) return {s, Outcome::DailyQuota, wait};
    s.pending += 1.0;
    double overflow = s.pending - s.capacity;
    if (overflow > 0) {
        // bookings beyond the burst are spread at the next window's average rate
        Opt rate = next_rate(s);
        Opt extra = rate ? div(overflow, *rate) : std::nullopt;
        if (!extra) {
            s.pending -= 1.0;
            return {s, Outcome::NoRate, 0.0};
        }
        wait += *extra;
        if (wait > budget) {
            s.pending -= 1.0;
            return {s, Outcome::Pacing, wait};
        }
    }
    return {s, Outcome::Granted, wait};
}

// A booking in the current window of an advanced state with requests left.
// `rate(state)` gives the refill rate when the burst is overdrawn; it sees
// the tentative state and may change it.
template <class Rate>
Booking book_now(Counters s, double now, double budget, Rate&& rate) {
    s.remaining -= 1.0;
    s.tokens -= 1.0;
    double wait = 0.0;
    if (s.tokens < 0) {
        Opt r = rate(s);
        if (!r) {
            s.remaining += 1.0;
            s.tokens += 1.0;
            return {s, Outcome::NoRate, 0.0};
        }
        if (*r > 0) {
            wait += -s.tokens / *r;  // the time the refill needs to pay the deficit back
        } else {
            // This booking took the last request: nothing refills before the
            // reset, so the deficit is paid by the reset itself.
            wait += py_max(0.0, s.reset_at - now);
        }
    }
    if (wait > budget) {
        s.remaining += 1.0;
        s.tokens += 1.0;
        return {s, Outcome::Pacing, wait};
    }
    return {s, Outcome::Granted, wait};
}

}  // namespace bucket
