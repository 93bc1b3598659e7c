import asyncio
import importlib
import math
import sys
import threading
import time

import anyio
import httpx
import pytest

from dravina._core import throttle as th
from dravina._core.throttle import TokenBucket
from dravina.exceptions import DailyQuotaExceededError, ThrottleError

# 2025-01-02T00:00:00Z, i.e. 07:00 in Vietnam.
T0 = 1_735_776_000.0


class Clock:
    def __init__(self, t=T0):
        self.t = t

    def __call__(self):
        return self.t


class Sleeper:
    def __init__(self):
        self.waits = []

    async def __call__(self, seconds):
        self.waits.append(seconds)


def drive(coro):
    """Runs a coroutine that must not suspend (injected sleepers never do)."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("coroutine suspended")


def headers(limit=None, remaining=None, reset=None):
    h = {}
    if limit is not None:
        h["X-RateLimit-Limit"] = str(limit)
    if remaining is not None:
        h["X-RateLimit-Remaining"] = str(remaining)
    if reset is not None:
        h["X-RateLimit-Reset"] = str(reset)
    return h


def learned(clock, *, limit=1000, remaining=500, reset=3600, **kw):
    sleeper = kw.pop("sleep", None) or Sleeper()
    b = TokenBucket(clock=clock, sleep=sleeper, **kw)
    b.observe(headers(limit, remaining, reset))
    return b, sleeper


# --- module ------------------------------------------------------------------


def test_module_namespace_in_order():
    names = [n for n in vars(th) if not n.startswith("__")]
    assert names == [
        "math", "threading", "time", "datetime", "timedelta", "timezone",
        "DailyQuotaExceededError", "ThrottleError",
        "VN_TZ", "RESET_EPOCH_THRESHOLD", "WINDOW_SECONDS", "MAX_CAPACITY", "DEFAULT_CAPACITY",
        "DEFAULT_MAX_WAIT", "_MIN_HORIZON", "_EXHAUSTED_RESET_FLOOR",
        "_LIMIT_HEADER", "_REMAINING_HEADER", "_RESET_HEADER",
        "_as_float", "_duration_text", "_header", "parse_reset", "parse_resets_at", "TokenBucket",
    ]  # fmt: skip
    numbers = {
        "RESET_EPOCH_THRESHOLD": 1e9, "WINDOW_SECONDS": 86400.0, "MAX_CAPACITY": 16.0, "DEFAULT_CAPACITY": 16.0,
        "DEFAULT_MAX_WAIT": 60.0, "_MIN_HORIZON": 0.001, "_EXHAUSTED_RESET_FLOOR": 5.0,
    }  # fmt: skip
    for name, value in numbers.items():
        assert type(getattr(th, name)) is float and getattr(th, name) == value
    assert th.VN_TZ.utcoffset(None).total_seconds() == 7 * 3600
    assert (th._LIMIT_HEADER, th._REMAINING_HEADER, th._RESET_HEADER) == (
        "X-RateLimit-Limit", "X-RateLimit-Remaining", "X-RateLimit-Reset",
    )  # fmt: skip
    assert (
        th.ThrottleError is ThrottleError and th.DailyQuotaExceededError is DailyQuotaExceededError
    )


def test_second_initialisation_is_refused():
    saved = sys.modules.pop("dravina._core.throttle")
    try:
        with pytest.raises(RuntimeError, match="Module 'throttle' has already been imported"):
            importlib.import_module("dravina._core.throttle")
    finally:
        sys.modules["dravina._core.throttle"] = saved


def test_module_names_are_read_live(monkeypatch):
    monkeypatch.setattr(th, "_LIMIT_HEADER", "X-Limit")
    monkeypatch.setattr(th, "_as_float", lambda raw: None if raw is None else 2 * float(raw))
    monkeypatch.setattr(th, "WINDOW_SECONDS", 100.0)
    b = TokenBucket(clock=Clock(1000.0))
    assert b._reset_at == 1100.0
    b.observe({"X-Limit": "7", "X-RateLimit-Limit": "1000", "X-RateLimit-Remaining": "5"})
    assert (b._limit, b._remaining) == (14.0, 10.0)


# --- header parsing ------------------------------------------------------------


@pytest.mark.parametrize(
    "mapping, expected",
    [
        ({"x-ratelimit-remaining": "12"}, "12"),
        ({"x-ratelimit-remaining": "1", "X-RateLimit-Remaining": "2"}, "2"),
        ({"X-RATELIMIT-REMAINING": "1", "x-ratelimit-remaining": "2"}, "1"),
        ({"X-RateLimit-Limit": "5"}, None),
        ({}, None),
        (httpx.Headers({"x-ratelimit-remaining": "12"}), "12"),
    ],
)
def test_header_lookup(mapping, expected):
    assert th._header(mapping, th._REMAINING_HEADER) == expected


def test_header_refusals():
    class Name(str):
        pass

    with pytest.raises(
        TypeError, match=r"Argument 'name' has incorrect type \(expected str, got Name\)"
    ):
        th._header({}, Name("X"))
    with pytest.raises(TypeError, match="Expected str, got int"):
        th._header({"x": 12}, "x")
    with pytest.raises(TypeError, match="Expected str, got int"):
        th._header({"X": 12}, "x")  # found through the case-insensitive walk

    class Broken(dict):
        def get(self, key):
            raise KeyError(key)

    with pytest.raises(KeyError):
        th._header(Broken(), "x")


FLOAT_TEXTS = [
    " 42 ", "1e3", "12abc", "", "   ", "inf", "-Infinity", "nan", "1_000", "1__0", "_1", "+.5", "0x10",
    "\u2003 5 \u3000", "\u0664\u0662", "\x1c5\x1f", "\t8\n", "1e400", "-0", "3.", ".5", "-.5", ".", "-", "1.2.3",
    "1.5e-3", "1 2", "0.1", "123456789012345", "0000000000000001", "12345678901234567890.5", "9007199254740993",
]  # fmt: skip


@pytest.mark.parametrize("text", FLOAT_TEXTS)
def test_as_float_reads_text_as_float_does(text):
    try:
        expected = float(text.strip())
    except ValueError:
        expected = None
    if expected is not None and not math.isfinite(expected):
        expected = None
    assert th._as_float(text) == expected


@pytest.mark.parametrize(
    "raw, expected",
    [(None, None), (True, None), (False, None), (7, 7.0), (1.5, 1.5), (-0.0, -0.0), (10**400, None),
     (float("inf"), None), (float("nan"), None), (b"12", None), (["1"], None)],
)  # fmt: skip
def test_as_float_other_objects(raw, expected):
    got = th._as_float(raw)
    assert got == expected and (got is None or type(got) is float)


def test_as_float_uses_str_and_lets_other_errors_through():
    class Text:
        def __init__(self, s):
            self.s = s

        def __str__(self):
            if isinstance(self.s, Exception):
                raise self.s
            return self.s

    assert th._as_float(Text(" 3 ")) == 3.0
    assert th._as_float(Text(ValueError("no"))) is None
    with pytest.raises(RuntimeError):
        th._as_float(Text(RuntimeError("boom")))


@pytest.mark.parametrize(
    "raw, now, expected",
    [("30", 100.0, 130.0), ("0", 100.0, 100.0), ("-5", 100.0, 100.0), ("1000000000", 5.0, 1e9),
     (2e9, 100.0, 2e9), ("999999999.5", 100.0, 100.0 + 999999999.5), (None, 100.0, None), ("soon", 100.0, None),
     (30, 7, 37.0)],
)  # fmt: skip
def test_parse_reset(raw, now, expected):
    assert th.parse_reset(raw, now=now) == expected


def test_parse_reset_needs_now():
    with pytest.raises(TypeError):
        th.parse_reset("1")
    with pytest.raises(TypeError):
        th.parse_reset("1", 5.0)


MIDNIGHT_UTC = 1_735_776_000.0


@pytest.mark.parametrize(
    "raw, expected",
    [("2025-01-02T07:00:00", MIDNIGHT_UTC), ("2025-01-02T00:00:00Z", MIDNIGHT_UTC),
     (" 2025-01-02T00:00:00z ", MIDNIGHT_UTC), ("2025-01-02T07:00:00+07:00", MIDNIGHT_UTC),
     ("2025-01-02T00:00:00+07:00", MIDNIGHT_UTC - 7 * 3600), ("2025-01-02", MIDNIGHT_UTC - 7 * 3600),
     ("", None), ("  ", None), (MIDNIGHT_UTC, None), (None, None), ("tomorrow", None), ("Z", None)],
)  # fmt: skip
def test_parse_resets_at(raw, expected):
    assert th.parse_resets_at(raw) == expected


@pytest.mark.parametrize(
    "seconds, expected",
    [(0, "0s"), (89.4, "89s"), (89.6, "90s"), (0.5, "0s"), (2.5, "2s"), (90, "2 phút"), (150, "2 phút"),
     (3600, "60 phút"), (86400.0, "1440 phút"), (True, "1s")],
)  # fmt: skip
def test_duration_text(seconds, expected):
    assert th._duration_text(seconds) == expected


# --- bucket accounting ------------------------------------------------------------


def test_new_bucket_state():
    b = TokenBucket(clock=Clock(1000.0))
    assert b.state == {
        "known": 0.0, "limit": 0.0, "remaining": 0.0, "tokens": 16.0, "capacity": 16.0,
        "reset_at": 87400.0, "reset_in": 86400.0, "rate": 0.0,
    }  # fmt: skip
    assert list(b.state) == [
        "known",
        "limit",
        "remaining",
        "tokens",
        "capacity",
        "reset_at",
        "reset_in",
        "rate",
    ]
    assert type(b._lock) is type(threading.Lock())
    assert b._known is False and b._pending_next_window == 0.0 and b._updated_at == 1000.0


@pytest.mark.parametrize(
    "kwargs, capacity, max_wait",
    [({}, 16.0, 60.0), ({"capacity": 0}, 16.0, 60.0), ({"capacity": 0.5}, 1.0, 60.0),
     ({"capacity": 40}, 40.0, 60.0), ({"capacity": float("nan")}, 1.0, 60.0), ({"max_wait": -3}, 16.0, 0.0),
     ({"max_wait": float("nan")}, 16.0, 0.0), ({"max_wait": 5}, 16.0, 5.0)],
)  # fmt: skip
def test_construction(kwargs, capacity, max_wait):
    b = TokenBucket(clock=Clock(), **kwargs)
    assert (b._capacity, b._max_wait, b._tokens) == (capacity, max_wait, capacity)


def test_construction_refusals_and_defaults():
    with pytest.raises(TypeError):
        TokenBucket(capacity="8")
    with pytest.raises(TypeError):
        TokenBucket(Clock())
    b = TokenBucket(clock=None)
    assert b._clock is time.time and b._sleep is None
    assert abs(b._updated_at - time.time()) < 60


@pytest.mark.parametrize(
    "concurrency, capacity",
    [
        (3, 6.0),
        ("3", 6.0),
        (20, 16.0),
        (0.2, 1.0),
        (0, 10.0),
        (-1, 10.0),
        ("many", 10.0),
        (None, 10.0),
    ],
)
def test_seed_capacity(concurrency, capacity):
    b = TokenBucket(clock=Clock(), capacity=10)
    limits = {} if concurrency is None else {"max_concurrency": concurrency}
    b.seed(limits)
    assert (b._capacity, b._tokens) == (capacity, min(10.0, capacity))
    assert b._known is False


def test_seed_record():
    class Record:  # any mapping with get()
        def __init__(self, d):
            self.d = d

        def get(self, key):
            return self.d.get(key)

    b = TokenBucket(clock=Clock())
    b.seed(
        Record(
            {
                "requests_per_day": "1000",
                "requests_remaining": 400,
                "resets_at": "2025-01-02T08:00:00",
            }
        )
    )
    assert (b._limit, b._remaining, b._reset_at, b._known) == (1000.0, 400.0, T0 + 3600, True)
    b.seed({"requests_per_day": -1, "requests_remaining": "x", "resets_at": 5})
    assert (b._limit, b._remaining, b._reset_at) == (1000.0, 400.0, T0 + 3600)


@pytest.mark.parametrize("wrap", [dict, httpx.Headers], ids=["dict", "httpx"])
def test_observe_learns(wrap):
    b = TokenBucket(clock=Clock(1000.0))
    b.observe(
        wrap(
            {
                "x-ratelimit-limit": "1000",
                "X-RateLimit-Remaining": "500",
                "X-RATELIMIT-RESET": "3600",
            }
        )
    )
    assert (b._limit, b._remaining, b._tokens, b._reset_at, b._known) == (
        1000.0,
        500.0,
        16.0,
        4600.0,
        True,
    )
    assert b.state["rate"] == 500 / 3600


@pytest.mark.parametrize(
    "reported, stored", [("0", 0.0), ("500", 500.0), ("-1", 1000.0), ("many", 1000.0)]
)
def test_reported_limit(reported, stored):
    # 0 is a limit like any other (the capacity then stands in for it at the
    # roll-over); a negative or unreadable one is ignored.
    clock = Clock(1000.0)
    b, _ = learned(clock, limit=1000, remaining=10, reset=100)
    b.observe({"X-RateLimit-Limit": reported})
    assert b._limit == b.state["limit"] == stored
    clock.t = 1100.0
    assert b.state["remaining"] == (stored or b._capacity)


def test_observe_reset_only_moves_the_reset():
    clock = Clock(1000.0)
    b, _ = learned(clock, limit=1000, remaining=100, reset=100)
    b._tokens = -2.0
    clock.t = 1010.0
    b.observe(headers(reset=500))
    assert (b._known, b._limit, b._remaining) == (True, 1000.0, 100.0)
    assert b._reset_at == 1510.0
    assert b._tokens == -2.0 + 10 * 100 / 90  # refilled up to now before the new reset lands


def test_observe_exhausted_quota_resets_no_sooner_than_the_floor():
    b = TokenBucket(clock=Clock(1000.0))
    b.observe(headers(remaining=0, reset=0))
    assert (b._remaining, b._reset_at, b._known) == (0.0, 1005.0, True)
    assert b._tokens <= 0.0
    b.observe(headers(remaining=-4))
    assert b._remaining == 0.0


def test_reset_is_clamped_to_two_windows():
    clock = Clock(1000.0)
    b = TokenBucket(clock=clock)
    b.observe(headers(reset=10 * 86400))
    assert b._reset_at == 1000.0 + 172800
    clock.t = 1_500_000_000.0
    b.observe(headers(remaining=50, reset=1_400_000_000))  # absolute and in the past
    assert b._reset_at == 1_500_000_000.0
    b._pending_next_window = 2.0
    b._advance(clock.t)  # due at once: rolls over
    assert (b._remaining, b._reset_at, b._pending_next_window) == (14.0, clock.t + 86400, 0.0)


@pytest.mark.parametrize("limit, remaining", [(1000, 997.0), (None, 13.0)])
def test_roll_over_charges_the_booked_requests(limit, remaining):
    clock = Clock(1000.0)
    b = TokenBucket(clock=clock)
    b.observe(headers(limit=limit, remaining=10, reset=100))
    b._pending_next_window = 3.0
    clock.t = 1200.0
    snapshot = b.state
    assert (snapshot["remaining"], snapshot["tokens"], snapshot["reset_at"]) == (
        remaining,
        13.0,
        1200.0 + 86400,
    )
    assert b._pending_next_window == 3.0 and b._reset_at == 1100.0  # state stores nothing
    assert b.state == snapshot
    b.observe({})
    assert (b._remaining, b._tokens, b._reset_at, b._pending_next_window) == (
        remaining,
        13.0,
        87600.0,
        0.0,
    )


def test_refill_spreads_what_is_left():
    clock = Clock(1000.0)
    b, _ = learned(clock, remaining=100, reset=100)
    b._tokens = -2
    assert b._tokens == -2.0
    clock.t = 1010.0
    assert b.state["tokens"] == -2 + 10 * 100 / 90
    clock.t = 1080.0
    assert b.state["tokens"] == 16.0  # never above the capacity
    clock.t = 900.0  # the clock went back: nothing refills
    b.observe({})
    assert (b._tokens, b._updated_at) == (-2.0, 900.0)


def test_subclass_overrides_are_honoured():
    class Slow(TokenBucket):
        def _rate_at(self, now):
            return 0.5

        def _reset_text(self):
            return "SOON"

    clock = Clock(1000.0)
    b = Slow(clock=clock)
    b.observe(headers(remaining=100, reset=100))
    b._tokens = -5.0
    clock.t = 1002.0
    assert b.state["tokens"] == -4.0
    with pytest.raises(ThrottleError, match="cho tới SOON") as err:
        b._reserve(0.0)
    assert err.value.retry_after == 5 / 0.5
    b.__dict__["_reset_text"] = lambda: "NOW"  # an instance attribute wins too
    with pytest.raises(ThrottleError, match="cho tới NOW"):
        b._reserve(0.0)


@pytest.mark.parametrize("op", ["seed", "observe", "state", "acquire"])
def test_failures_propagate_and_release_the_lock(op):
    clock = Clock(1000.0)
    b, _ = learned(clock)

    def broken():
        raise OSError("clock")

    b._clock = broken
    with pytest.raises(OSError):
        if op == "seed":
            b.seed({})
        elif op == "observe":
            b.observe({})
        elif op == "state":
            b.state  # noqa: B018
        else:
            drive(b.acquire())
    assert not b._lock.locked()
    b._clock = clock

    class BadMapping:
        def get(self, key):
            raise LookupError(key)

    with pytest.raises(LookupError):
        b.seed(BadMapping()) if op == "seed" else b.observe(BadMapping())
    assert not b._lock.locked()


# --- reservation ---------------------------------------------------------------------


@pytest.mark.parametrize("budget", [None, 0, -1, 1e9])
def test_unlearned_bucket_does_not_pace(budget):
    sleeper = Sleeper()
    b = TokenBucket(clock=Clock(1000.0), sleep=sleeper)
    before = b.state
    for _ in range(40):
        assert drive(b.acquire(budget=budget)) is None
    assert b.state == before and sleeper.waits == []


@pytest.mark.parametrize("budget", [0, -1, float("nan")])
def test_booking_without_a_wait_fits_a_zero_budget(budget):
    b, sleeper = learned(Clock(1000.0), remaining=500, reset=3600)
    assert drive(b.acquire(budget=budget)) is None
    assert (b._remaining, b._tokens, sleeper.waits) == (499.0, 15.0, [])


def test_burst_then_paced_waits():
    clock = Clock(1000.0)
    b, sleeper = learned(clock, remaining=500, reset=3600)

    async def check_lock_free(seconds):
        assert not b._lock.locked()  # the sleep happens outside the lock
        sleeper.waits.append(seconds)

    b._sleep = check_lock_free
    for _ in range(16):
        drive(b.acquire())
    assert (b._remaining, b._tokens, sleeper.waits) == (484.0, 0.0, [])
    drive(b.acquire())
    assert (b._remaining, b._tokens) == (483.0, -1.0)
    assert sleeper.waits == [1 / (483 / 3600)] and type(sleeper.waits[0]) is float
    drive(b.acquire())
    assert sleeper.waits[1] == 2 / (482 / 3600)


PACING = (
    "Client đang tự rải đều hạn mức: cần chờ {wait}s trước request kế tiếp, nhưng lời gọi này chỉ còn {budget}s "
    "ngân sách thời gian. Còn {left} request cho tới {when}. Hãy giảm số mã mỗi lời gọi, hoặc tăng `deadline=` "
    "khi tạo client."
)
QUOTA = (
    "Đã dùng hết hạn mức request trong ngày. Hạn mức được đặt lại lúc {when} — còn {duration} nữa, trong khi lời "
    "gọi này chỉ còn {budget}s ngân sách thời gian."
)


def test_pacing_error_message():
    b = TokenBucket(clock=Clock())
    b._remaining = 42
    b._reset_at = T0 + 0.9
    e = b._pacing_error(12.34, 5)
    assert type(e) is ThrottleError and e.retry_after == 12.34
    assert e.args[0] == PACING.format(
        wait="12.3", budget="5.0", left="42", when="2025-01-02T07:00:00+07:00"
    )
    b._remaining = 2.5
    e = b._pacing_error(0.25, 0.35)
    assert (
        e.args[0].startswith("Client đang tự rải đều hạn mức: cần chờ 0.2s")
        and "chỉ còn 0.3s" in e.args[0]
    )
    assert "Còn 2 request" in e.args[0]


@pytest.mark.parametrize(
    "budget, allowed", [(None, 60.0), (0, 0.0), (-5, 0.0), (float("nan"), 0.0), (3, 3.0)]
)
def test_refused_wait_undoes_the_booking(budget, allowed):
    clock = Clock(T0)
    b, sleeper = learned(clock, remaining=500, reset=3600)
    b._tokens = -20.0
    clock.t = T0 + 1.0
    with pytest.raises(ThrottleError) as err:
        drive(b.acquire(budget=budget))
    refilled = -20.0 + 1.0 * 500 / 3599
    assert (b._remaining, b._tokens, b._updated_at) == (500.0, refilled, T0 + 1.0)
    wait = -(refilled - 1) / (499 / 3599)
    assert err.value.retry_after == wait
    assert err.value.args[0] == PACING.format(
        wait=format(wait, ".1f"),
        budget=format(allowed, ".1f"),
        left="500",
        when="2025-01-02T08:00:00+07:00",
    )
    assert sleeper.waits == []


def test_budget_type_is_checked_at_call_time():
    b = TokenBucket(clock=Clock())
    with pytest.raises(TypeError):
        b.acquire(budget="5")
    with pytest.raises(TypeError):
        b.acquire(5)


def test_exhausted_quota_within_budget_books_the_next_window():
    clock = Clock(T0)
    b, sleeper = learned(clock, remaining=0, reset=30)
    drive(b.acquire(budget=60))
    assert sleeper.waits == [30.0] and b._pending_next_window == 1.0


@pytest.mark.parametrize(
    "reset, budget, duration, shown",
    [
        (30, 10, "30s", "10"),
        (7200, None, "120 phút", "60"),
        (30, 9.5, "30s", "10"),
        (30, 0.5, "30s", "0"),
    ],
)
def test_exhausted_quota_beyond_budget(reset, budget, duration, shown):
    clock = Clock(T0)
    b, sleeper = learned(clock, remaining=0, reset=reset)
    with pytest.raises(DailyQuotaExceededError) as err:
        drive(b.acquire(budget=budget))
    when = b._reset_text()
    assert err.value.args[0] == QUOTA.format(when=when, duration=duration, budget=shown)
    assert err.value.resets_at == when
    assert b._pending_next_window == 0.0 and sleeper.waits == []


@pytest.mark.parametrize("limit, spacing", [(1000, 86.4), (None, 5400.0)])
def test_next_window_bookings_are_spread(limit, spacing):
    clock = Clock(T0)
    b, sleeper = learned(clock, limit=limit, remaining=0, reset=30)
    for _ in range(17):
        drive(b.acquire(budget=1e9))
    assert sleeper.waits[:16] == [30.0] * 16
    assert sleeper.waits[16] == pytest.approx(30.0 + spacing)
    # beyond the budget because of the spreading: ThrottleError with the whole wait
    with pytest.raises(ThrottleError) as err:
        drive(b.acquire(budget=40))
    assert err.value.retry_after == pytest.approx(30.0 + 2 * spacing)
    assert b._pending_next_window == 17.0


def test_reservation_after_the_reset_rolls_over_first():
    clock = Clock(T0)
    b, sleeper = learned(clock, limit=1000, remaining=0, reset=30)
    for _ in range(3):
        drive(b.acquire())
    clock.t = T0 + 31
    drive(b.acquire())
    assert (b._remaining, b._tokens, b._pending_next_window) == (996.0, 12.0, 0.0)
    assert b._reset_at == T0 + 31 + 86400
    assert sleeper.waits == [30.0, 30.0, 30.0]


def test_last_request_in_deficit_waits_for_the_reset():
    # Taking the last request with tokens owed: nothing refills before the reset.
    clock = Clock(T0)
    b, sleeper = learned(clock, remaining=1, reset=100)
    b._tokens = 0.5
    with pytest.raises(ThrottleError) as err:
        drive(b.acquire(budget=50))
    assert err.value.retry_after == 100.0
    assert (b._remaining, b._tokens) == (1.0, 0.5)
    drive(b.acquire(budget=200))
    assert sleeper.waits == [100.0] and (b._remaining, b._tokens) == (0.0, -0.5)
    drive(b.acquire(budget=200))  # the window is spent: the next one takes it
    assert sleeper.waits == [100.0, 100.0] and b._pending_next_window == 1.0


def test_sleeper_failure_propagates_and_keeps_the_booking():
    async def broken(seconds):
        raise ConnectionError("sleep")

    b, _ = learned(Clock(), sleep=broken)
    b._tokens = 0.0
    with pytest.raises(ConnectionError):
        drive(b.acquire())
    assert (b._remaining, b._tokens) == (499.0, -1.0)
    assert not b._lock.locked()


def test_cancelled_sleep_keeps_the_booking():
    async def main():
        never = asyncio.Event()

        async def sleeper(seconds):
            await never.wait()

        b, _ = learned(Clock(), sleep=sleeper)
        b._tokens = 0.0
        task = asyncio.ensure_future(b.acquire())
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return b

    b = asyncio.run(main())
    assert (b._remaining, b._tokens) == (499.0, -1.0)
    assert not b._lock.locked()


@pytest.mark.parametrize("backend", ["asyncio", "trio"])
def test_default_sleeper_is_anyio(backend, monkeypatch):
    seen = []
    real_sleep = anyio.sleep

    async def spy(seconds):
        seen.append(seconds)
        await real_sleep(seconds)

    monkeypatch.setattr(anyio, "sleep", spy)
    b = TokenBucket(clock=Clock())
    b.observe(headers(remaining=1000, reset=1000))
    b._tokens = 1.0 - 0.002  # the booking owes 2 ms

    async def main():
        await b.acquire()
        await b._sleep_for(0.001)

    anyio.run(main, backend=backend)
    assert seen == [pytest.approx(0.002 * 1000 / 999), 0.001]


class Yielding(TokenBucket):
    """Lets other threads run in the middle of a booking."""

    def _rate_at(self, now):
        time.sleep(0)
        return super()._rate_at(now)


@pytest.mark.parametrize(
    "cls, clock_releases_gil",
    [(TokenBucket, False), (TokenBucket, True), (Yielding, False)],
    ids=["plain-clock", "gil-releasing-clock", "gil-releasing-override"],
)
def test_threads_book_distinct_slots(cls, clock_releases_gil):
    # 2000 bookings against 1000 requests left: the current window runs out and
    # the rest are booked against the next one, from 8 threads at once.
    threads_n, per_thread, limit, left, horizon = 8, 250, 1000, 1000, 100_000.0

    b = None
    unlocked = []

    def clock():
        # Read under the lock, so each booking sees a time no earlier than
        # the one before (a booking is otherwise atomic under the GIL).
        if b is not None and not b._lock.locked():
            unlocked.append(threading.get_ident())
        if clock_releases_gil:
            time.sleep(0)
        return 1000.0

    waits = []

    async def sleeper(seconds):
        waits.append(seconds)

    b = cls(clock=clock, sleep=sleeper)
    b.observe(headers(limit=limit, remaining=left, reset=int(horizon)))
    granted = [0] * threads_n
    start = threading.Barrier(threads_n)

    def worker(i):
        async def main():
            for _ in range(per_thread):
                await b.acquire(budget=1e12)
                granted[i] += 1

        start.wait()
        asyncio.run(main())

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(threads_n)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
    assert not any(w.is_alive() for w in workers), "deadlock"
    assert unlocked == [], "the clock was read outside the lock"
    n = sum(granted)
    assert n == threads_n * per_thread
    assert (b._remaining, b._tokens, b._pending_next_window) == (0.0, 16.0 - left, float(n - left))
    # The j-th booking's wait depends only on j (and is distinct within the current
    # window): equal multisets mean every slot was taken once, none twice.
    expected = [float(j - 16) / ((left - j) / horizon) for j in range(17, left)]
    expected.append(horizon)  # the last request, with tokens owed, waits for the reset
    expected += [horizon] * 16 + [
        horizon + (k - 16.0) / (limit / 86400.0) for k in range(17, n - left + 1)
    ]
    assert sorted(waits) == sorted(expected)


def test_no_leaks(assert_no_leak):
    clock = Clock()

    async def nothing(seconds):
        pass

    b = TokenBucket(clock=clock, sleep=nothing)
    h = headers(limit=10**9, remaining=10**9, reset=3600)
    assert_no_leak(lambda: b.observe(h))
    assert_no_leak(lambda: drive(b.acquire()))  # burst tokens free: no sleep
    b._tokens = -1e6  # every booking now sleeps
    assert_no_leak(lambda: drive(b.acquire(budget=1e12)))

    def refused():
        try:
            drive(b.acquire(budget=0))
        except ThrottleError:
            pass

    assert_no_leak(refused, rounds=20_000)
    q, _ = learned(clock, remaining=0, reset=3600)

    def quota():
        try:
            drive(q.acquire(budget=1))
        except DailyQuotaExceededError:
            pass

    assert_no_leak(quota, rounds=20_000)
    assert_no_leak(lambda: b.state)
