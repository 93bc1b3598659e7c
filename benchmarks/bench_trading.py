"""Trading calendar: hot entry points against the call floor and plain Python.

python benchmarks/bench_trading.py [--quick] [--check] [--json PATH]
"""

from __future__ import annotations

import sys
from datetime import UTC, date, datetime, time, timedelta, timezone

import floor
from _report import Report, agree, pair

from dravina._core.calendar import trading
from dravina.exceptions import DataError

# --- the same logic in straightforward Python --------------------------------

VIETNAM_TZ = timezone(timedelta(hours=7), "ICT")
SESSION_CLOSE = time(15, 0)
_MAX_SCAN_DAYS = 60
_STEPS = {1: timedelta(days=1), -1: timedelta(days=-1)}  # built once, not on every step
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
        if (
            target >= today
            and moment.time() < SESSION_CLOSE
            and self._today_is_unverified_holiday(today)
        ):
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
        step = _STEPS[direction]
        for _ in range(_MAX_SCAN_DAYS):
            cursor = cursor + step
            if self.is_trading_day(cursor):
                return cursor
        raise DataError(f"no session within {_MAX_SCAN_DAYS} days of {day.isoformat()}")


# --- measurements -------------------------------------------------------------


def ten_years():
    start = date(2015, 1, 1)
    days = (start + timedelta(days=i) for i in range(3653))
    return [d for d in days if d.weekday() < 5]


def main() -> int:
    report = Report.from_argv("dravina._core.calendar.trading")
    f = floor.load()
    sessions = ten_years()

    native = trading.TradingCalendar()
    python = PyTradingCalendar()
    native.load(sessions)
    python.load(sessions)
    every_day = [
        date(2014, 1, 1) + timedelta(days=i) for i in range(14 * 366)
    ]  # inside the load and either side
    agree(
        "is_trading_day",
        [
            (
                "2014-2027",
                lambda: [native.is_trading_day(d) for d in every_day],
                lambda: [python.is_trading_day(d) for d in every_day],
            )
        ],
    )
    env = {
        "cal": native,
        "py": python,
        "o": f.Obj(),
        "inside": date(2020, 6, 3),
        "outside": date(2026, 6, 3),
    }
    # a method on an instance against a no-op method on an instance
    for label, day in (
        ("inside the loaded range", "inside"),
        ("outside it (fallback rule)", "outside"),
    ):
        report.cost(f"cal.is_trading_day(d), {label}", pair(f"cal.is_trading_day({day})", f"o.fastkw({day})", env),
                    "<= 6", "floor method")  # fmt: skip
        report.speedup(f"cal.is_trading_day(d), {label}", pair(f"cal.is_trading_day({day})",
                       f"py.is_trading_day({day})", env), "", "Python")  # fmt: skip

    settled_day = date(2025, 3, 3)
    # Fixed clocks: each returns one prebuilt moment.
    for label, moment in (
        ("aware clock, Vietnam zone", None),
        ("aware clock, UTC", datetime(2025, 3, 4, 3, 0, tzinfo=UTC)),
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
        env = {"n": n, "p": p, "d": settled_day}
        report.speedup(f"cal.is_settled(d), {label}", pair("n.is_settled(d)", "p.is_settled(d)", env, 50_000),
                       ">= 3", "Python")  # fmt: skip
        report.speedup(f"cal.last_completed_session(), {label}",
                       pair("n.last_completed_session()", "p.last_completed_session()", env, 50_000), ">= 3",
                       "Python")  # fmt: skip

    env = {"cal": trading.TradingCalendar(), "py": PyTradingCalendar(), "s": sessions}
    report.cost(f"cal.load(dates), {len(sessions)} dates", pair("cal.load(s)", "frozenset(s)", env, 200), "<= 2",
                "frozenset(dates)")  # fmt: skip
    report.speedup(f"cal.load(dates), {len(sessions)} dates", pair("cal.load(s)", "py.load(s)", env, 100), "",
                   "Python")  # fmt: skip
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
