"""Trading calendar: hot entry points against the call floor and plain Python.

    python benchmarks/bench_trading.py
"""

from __future__ import annotations

from datetime import date, datetime, time, timedelta, timezone

import floor

from dravina._core.calendar import trading
from dravina.exceptions import DataError

# --- the same logic in straightforward Python --------------------------------

VIETNAM_TZ = timezone(timedelta(hours=7), "ICT")
SESSION_CLOSE = time(15, 0)
_MAX_SCAN_DAYS = 60
FALLBACK_HOLIDAYS = frozenset(map(date.fromisoformat, trading._FALLBACK_HOLIDAY_ISO))


def _as_date(value):
    if isinstance(value, datetime):
        return value.date()
    return value


def _fallback_is_trading_day(day):
    return day.weekday() < 5 and day not in FALLBACK_HOLIDAYS


class PyTradingCalendar:
    def __init__(self, *, now=None):
        self._now = now
        self._sessions = frozenset()
        self._range = None

    def load(self, sessions):
        s = {_as_date(x) for x in sessions}
        if not s:
            self._sessions, self._range = frozenset(), None
            return
        self._sessions = frozenset(s)
        self._range = (min(s), max(s))

    def is_trading_day(self, day):
        target = _as_date(day)
        if self._range is not None and self._range[0] <= target <= self._range[1]:
            return target in self._sessions
        return _fallback_is_trading_day(target)

    def last_completed_session(self):
        return self._last_completed(self._now_vn())

    def is_settled(self, end):
        if end is None:
            return False
        target = _as_date(end)
        moment = self._now_vn()
        today = moment.date()
        if target >= today and moment.time() < SESSION_CLOSE and self._today_is_unverified_holiday(today):
            return False
        last = self._last_completed(moment)
        return target < self._step(last, 1)

    def _last_completed(self, moment):
        today = moment.date()
        if self.is_trading_day(today) and moment.time() >= SESSION_CLOSE:
            return today
        return self._step(today, -1)

    def _today_is_unverified_holiday(self, today):
        if self.is_trading_day(today):
            return False
        if today.weekday() >= 5:
            return False
        covers = self._range is not None and self._range[0] <= today <= self._range[1]
        return not covers

    def _now_vn(self):
        now = self._now()
        if now.tzinfo is None:
            return now.replace(tzinfo=VIETNAM_TZ)
        return now.astimezone(VIETNAM_TZ)

    def _step(self, day, direction):
        cursor = day
        for _ in range(_MAX_SCAN_DAYS):
            cursor = cursor + timedelta(days=direction)
            if self.is_trading_day(cursor):
                return cursor
        raise DataError(f"no session within {_MAX_SCAN_DAYS} days of {day.isoformat()}")


# --- measurements -------------------------------------------------------------


def paired(a, b, number=50_000, rounds=9):
    """Best seconds per call of a and of b, timed in alternation so that a
    busy machine slows both sides alike."""
    best_a = best_b = float("inf")
    for _ in range(rounds):
        best_a = min(best_a, floor.best_of(a, number=number, repeat=1))
        best_b = min(best_b, floor.best_of(b, number=number, repeat=1))
    return best_a, best_b


def ten_years():
    start = date(2015, 1, 1)
    days = (start + timedelta(days=i) for i in range(3653))
    return [d for d in days if d.weekday() < 5]


def main() -> None:
    f = floor.load()
    sessions = ten_years()
    rows = []

    native = trading.TradingCalendar()
    python = PyTradingCalendar()
    native.load(sessions)
    python.load(sessions)
    inside, outside = date(2020, 6, 3), date(2026, 6, 3)

    for label, day in (("inside the loaded range", inside), ("outside it (fallback rule)", outside)):
        t, floor_fastkw = paired(lambda: native.is_trading_day(day), lambda: f.fastkw(day), number=200_000)
        rows.append((f"is_trading_day, {label}", t, floor_fastkw, "x floor (fastkw)", "<= 10"))
    floor_one, floor_fastkw = paired(lambda: f.one(inside), lambda: f.fastkw(inside), number=200_000)
    rows.append(("  (floor METH_O for reference)", floor_one, floor_fastkw, "x floor (fastkw)", ""))

    settled_day = date(2025, 3, 3)
    # Fixed clocks: each returns one prebuilt moment.
    for label, moment in (
        ("aware clock, Vietnam zone", None),
        ("aware clock, UTC", datetime(2025, 3, 4, 3, 0, tzinfo=timezone.utc)),
        ("naive clock", datetime(2025, 3, 4, 10, 0)),
        ("unverified holiday", datetime(2025, 1, 27, 10, 0)),
    ):
        if moment is None:  # what each side's default clock gives: its own zone object
            n_clock = (lambda m: lambda: m)(datetime(2025, 3, 4, 10, 0, tzinfo=trading.VIETNAM_TZ))
            p_clock = (lambda m: lambda: m)(datetime(2025, 3, 4, 10, 0, tzinfo=VIETNAM_TZ))
        else:
            n_clock = p_clock = (lambda m: lambda: m)(moment)
        n = trading.TradingCalendar(now=n_clock)
        p = PyTradingCalendar(now=p_clock)
        assert n.is_settled(settled_day) == p.is_settled(settled_day)
        assert n.last_completed_session() == p.last_completed_session()
        tn, tp = paired(lambda: n.is_settled(settled_day), lambda: p.is_settled(settled_day))
        rows.append((f"is_settled, {label}", tn, tp, "x Python (speed-up = 1/ratio)", ">= 3 faster"))
        tn, tp = paired(n.last_completed_session, p.last_completed_session)
        rows.append((f"last_completed_session, {label}", tn, tp, "x Python (speed-up = 1/ratio)", ">= 3 faster"))

    cal = trading.TradingCalendar()
    t_load, t_set = paired(lambda: cal.load(sessions), lambda: frozenset(sessions), number=200, rounds=15)
    rows.append((f"load of {len(sessions)} dates", t_load, t_set, "x frozenset(dates)", "<= 2"))
    t_py, t_set = paired(lambda: python.load(sessions), lambda: frozenset(sessions), number=100)
    rows.append(("  (Python load for reference)", t_py, t_set, "x frozenset(dates)", ""))

    width = max(len(r[0]) for r in rows)
    for name, t, base, unit, target in rows:
        speed = f"  speed-up {base / t:5.2f}" if "Python" in unit else ""
        print(f"{name:<{width}}  {t * 1e9:10.1f} ns  {t / base:6.2f} {unit}{speed}  {target}")


if __name__ == "__main__":
    main()
