import copy
import dataclasses
import math
import pickle
import random
import sys
from datetime import UTC, datetime
from email.utils import format_datetime
from fractions import Fraction

import pytest

from dravina._core.transport import retry

NOW = 1_700_000_000.0


def http_date(ts: float, zone: str = "GMT") -> str:
    text = format_datetime(datetime.fromtimestamp(ts, UTC), usegmt=True)
    return text[: -len("GMT")] + zone if zone != "GMT" else text


class Recorder:
    """An rng that records its draws and answers a fixed value."""

    def __init__(self, answer=0.123):
        self.calls = []
        self.answer = answer

    def uniform(self, a, b):
        self.calls.append((a, b))
        return self.answer


# ---------------------------------------------------------------- parse_retry_after


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, None),
        ("", None),
        ("   \t\n", None),
        ("120", 120.0),
        (" 7 ", 7.0),
        ("\u00a012\u2003", 12.0),  # Unicode blanks are stripped too
        ("1.5", 1.5),
        ("1_000", 1000.0),
        ("1e3", 1000.0),
        ("+2.5E1", 25.0),
        ("\u0661\u0662", 12.0),  # float() reads non-ASCII decimal digits
        ("-3", 0.0),
        ("nan", 0.0),
        ("-NaN", 0.0),
        ("inf", math.inf),
        ("+Infinity", math.inf),
        ("1e999", math.inf),
        ("1__0", None),
        ("_1", None),
        ("0x10", None),
        ("12 s", None),
        ("soon", None),
        ("1\x00", None),
        ("\ud800", None),
        ("9" * 5000, float("9" * 5000)),
    ],
)
def test_parse_seconds_form(value, expected):
    got = retry.parse_retry_after(value, now=NOW)
    assert got == expected and type(got) is type(expected)


def test_parse_negative_zero_is_plain_zero():
    assert math.copysign(1.0, retry.parse_retry_after("-0.0")) == 1.0


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (http_date(NOW + 30), 30.0),
        (http_date(NOW - 3600), 0.0),
        (http_date(NOW + 30, "-0000"), 30.0),  # no zone: read as UTC
        (http_date(NOW + 30)[: -len(" GMT")], 30.0),  # zone left out: UTC
        (http_date(NOW + 7 * 3600 + 30, "+0700"), 30.0),
        (http_date(NOW + 30 - 4 * 3600, "EDT"), 30.0),
        (http_date(NOW, "+2400"), None),  # offset out of range
        (http_date(NOW, "+99999999999999999999"), None),  # overflowing offset
        ("Sun, 06 Nov 99999 08:49:37 GMT", None),  # year out of range
        ("Sun, 06 Nov 1994 08:49:37 GMT\x00", 0.0),  # an unknown zone reads as UTC: long past
        ("Sun, 32 Foo 1994 99:99:99 GMT", None),
        ("x" * 100_000, None),
    ],
)
def test_parse_date_form(value, expected):
    assert retry.parse_retry_after(value, now=NOW) == expected


def test_parse_date_uses_wall_clock_without_now(monkeypatch):
    monkeypatch.setattr(retry.time, "time", lambda: NOW)
    assert retry.parse_retry_after(http_date(NOW + 45)) == 45.0
    assert retry.parse_retry_after(http_date(NOW + 45), now=int(NOW) + 40) == 5.0


def test_parse_date_parser_is_read_live(monkeypatch):
    answers = iter(
        [datetime(2023, 11, 14, 22, 14, 0, 500000), None, TypeError("x"), OverflowError("x")]
    )

    def fake(text):
        answer = next(answers)
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(retry, "parsedate_to_datetime", fake)
    base = datetime(2023, 11, 14, 22, 14, tzinfo=UTC).timestamp()
    assert retry.parse_retry_after("a date", now=base) == 0.5  # naive, with microseconds, as UTC
    assert retry.parse_retry_after("a date", now=base) is None
    assert retry.parse_retry_after("a date", now=base) is None
    assert retry.parse_retry_after("a date", now=base) is None

    def broken(text):
        raise RuntimeError("not a parse failure")

    monkeypatch.setattr(retry, "parsedate_to_datetime", broken)
    with pytest.raises(RuntimeError):
        retry.parse_retry_after("a date")


@pytest.mark.parametrize(
    ("kwargs", "match"),
    [
        ({"value": 120}, "Argument 'value' has incorrect type \\(expected str, got int\\)"),
        ({"value": type("S", (str,), {})("1")}, "expected str, got S"),
        ({"value": b"1"}, "got bytes"),
        ({"value": "1", "now": "now"}, None),
    ],
)
def test_parse_refuses_bad_types(kwargs, match):
    with pytest.raises(TypeError, match=match):
        retry.parse_retry_after(**kwargs)


# ---------------------------------------------------------------- backoff_delay


@pytest.mark.parametrize(
    ("attempt", "ceiling"),
    [
        (0, 0.25),
        (1, 0.5),
        (2, 1.0),
        (3, 2.0),
        (4, 4.0),
        (5, 8.0),
        (9, 8.0),
        (2.9, 1.0),
        (-1, 0.125),
        (-3, 0.03125),
        (True, 0.5),
        (10**100, 8.0),
        (-(10**100), 0.0),
    ],
)
def test_backoff_draws_once_between_zero_and_ceiling(attempt, ceiling):
    rng = Recorder()
    assert retry.backoff_delay(attempt, rng=rng) == 0.123
    assert rng.calls == [(0.0, ceiling)]


@pytest.mark.parametrize(("base", "cap"), [(0.1, 8.0), (0.3, 100.0), (1, 5), (0.25, 1e308)])
def test_backoff_reads_constants_live(monkeypatch, base, cap):
    monkeypatch.setattr(retry, "BASE_BACKOFF", base)
    monkeypatch.setattr(retry, "MAX_BACKOFF", cap)
    for attempt in (0, 3, 7, 1100):
        rng = Recorder()
        retry.backoff_delay(attempt, rng=rng)
        below = Fraction(base) * 2**attempt < Fraction(cap)
        assert rng.calls == [(0.0, float(base * 2**attempt) if below else float(cap))]


def test_backoff_seeded_draws_stay_in_bounds():
    rng = random.Random(20240501)
    for attempt in range(8):
        ceiling = min(8.0, 0.25 * 2**attempt)
        draws = [retry.backoff_delay(attempt, rng=rng) for _ in range(200)]
        assert all(0.0 <= d <= ceiling for d in draws)
        assert max(draws) > ceiling / 2  # spread over the range, not around the ceiling


@pytest.mark.parametrize("rng", [None, 0, "", []])
def test_backoff_falsy_rng_uses_process_generator(rng):
    random.seed(99)
    got = retry.backoff_delay(2, rng=rng)
    assert got == random.Random(99).uniform(0.0, 1.0)


def test_backoff_errors():
    with pytest.raises(AttributeError):
        retry.backoff_delay(1, rng=object())
    for bad in ("3", None, [1]):
        with pytest.raises(TypeError):
            retry.backoff_delay(bad)
    with pytest.raises(TypeError):
        retry.backoff_delay(1, None)


# ---------------------------------------------------------------- RetryDecision


def test_retry_decision_is_a_frozen_slotted_dataclass():
    D = retry.RetryDecision
    d = D(True, 1.5, "backoff")
    assert dataclasses.is_dataclass(D) and dataclasses.is_dataclass(d)
    assert [(f.name, f.default) for f in dataclasses.fields(D)][1:] == [
        ("delay", 0.0),
        ("reason", ""),
    ]
    assert D.__slots__ == ("retry", "delay", "reason") and not hasattr(d, "__dict__")
    assert D(retry=False) == D(False, 0.0, "")
    assert (
        d == D(True, 1.5, "backoff") and d != D(True, 1.5, "other") and d != (True, 1.5, "backoff")
    )
    assert hash(d) == hash(D(True, 1.5, "backoff")) == hash((True, 1.5, "backoff"))
    assert repr(d) == "RetryDecision(retry=True, delay=1.5, reason='backoff')"
    assert dataclasses.replace(d, delay=2.0) == D(True, 2.0, "backoff")
    if sys.version_info >= (3, 13):
        assert copy.replace(d, reason="x") == D(True, 1.5, "x")  # type: ignore[attr-defined]
    assert dataclasses.astuple(d) == (True, 1.5, "backoff")
    assert pickle.loads(pickle.dumps(d)) == d and copy.deepcopy(d) == d
    with pytest.raises(dataclasses.FrozenInstanceError, match="cannot assign to field 'retry'"):
        d.retry = False
    with pytest.raises(dataclasses.FrozenInstanceError, match="cannot delete field 'reason'"):
        del d.reason
    with pytest.raises(dataclasses.FrozenInstanceError):
        d.other = 1
    with pytest.raises(TypeError):
        D()
    with pytest.raises(TypeError):
        D(True, 1.0, "x", "extra")
    assert d == D(True, 1.5, "backoff")  # nothing above changed it


def test_retry_decision_unhashable_field_and_self_reference():
    with pytest.raises(TypeError):
        hash(retry.RetryDecision(True, reason=[]))
    holder = []
    d = retry.RetryDecision(True, reason=holder)
    holder.append(d)
    assert repr(d) == "RetryDecision(retry=True, delay=0.0, reason=[...])"


# ---------------------------------------------------------------- CircuitBreaker


def test_breaker_is_a_mutable_unhashable_dataclass():
    B = retry.CircuitBreaker
    b = B()
    assert dataclasses.is_dataclass(B)
    assert [f.name for f in dataclasses.fields(B)] == [
        "threshold",
        "reset_after",
        "_consecutive_failures",
        "_opened_at",
    ]
    assert (
        repr(b)
        == "CircuitBreaker(threshold=5, reset_after=10.0, _consecutive_failures=0, _opened_at=None)"
    )
    assert b == B(5, 10.0, 0, None) and b != B(threshold=3)
    with pytest.raises(TypeError):
        hash(b)
    b.threshold = 2
    assert dataclasses.replace(b, reset_after=1.0) == B(2, 1.0)
    assert not hasattr(b, "__dict__")
    with pytest.raises(AttributeError):
        b.other = 1
    assert pickle.loads(pickle.dumps(B(3, 2.0, 1, 4.5))) == B(3, 2.0, 1, 4.5)


def test_breaker_timeline():
    b = retry.CircuitBreaker()
    t = 100.0
    for i in range(4):
        b.record_failure(now=t - 4 + i)
        assert not b.is_open(now=t)
    b.record_failure(now=t)
    assert b._opened_at == t and b.is_open(now=t) and b.is_open(now=t + 9.999)
    b.record_failure(now=t + 5)  # further failures keep the first opening time
    assert b._opened_at == t and b._consecutive_failures == 6
    assert b.is_open(now=t + 10.0) is False
    assert (b._consecutive_failures, b._opened_at) == (4, None)
    assert not b.is_open(now=t + 10.5)
    b.record_failure(now=t + 11)
    assert b._opened_at == t + 11 and b.is_open(now=t + 11)
    b.record_success()
    assert (b._consecutive_failures, b._opened_at) == (0, None) and not b.is_open(now=t + 12)


def test_breaker_now_is_keyword_only_and_a_number():
    b = retry.CircuitBreaker(threshold=1)
    b.record_failure(now=7)
    assert b._opened_at == 7.0 and type(b._opened_at) is float
    with pytest.raises(TypeError):
        b.record_failure(8.0)
    with pytest.raises(TypeError, match="now"):
        b.is_open()
    with pytest.raises(TypeError):
        b.is_open(now="later")


# ---------------------------------------------------------------- decide


def ask(**kwargs):
    base = dict(attempt=0, max_retries=3, status=503, remaining_budget=10.0)
    base.update(kwargs)
    return retry.decide(**base)


@pytest.mark.parametrize(
    ("kwargs", "reason"),
    [
        (dict(attempt=3, status=401, remaining_budget=0.0), "het so lan thu"),
        (dict(attempt=4.5), "het so lan thu"),
        (dict(remaining_budget=0), "het ngan sach thoi gian"),
        (dict(remaining_budget=-1.0, status=401), "het ngan sach thoi gian"),
        (dict(status=401), "HTTP 401 tat dinh, thu lai vo ich"),
        (dict(status=404.0, is_transport_error=True), "HTTP 404 tat dinh, thu lai vo ich"),
        (dict(status=408), "HTTP 408 khong nam trong dien thu lai"),
        (dict(status=None), "HTTP None khong nam trong dien thu lai"),
        (
            dict(status=503, retry_after="5", remaining_budget=3.0),
            "can cho 5.0s nhung chi con 3.0s",
        ),
        (
            dict(status=429, retry_after="12.36", remaining_budget=3.25),
            "can cho 12.4s nhung chi con 3.2s",
        ),
        (dict(status=503, retry_after="inf"), "can cho infs nhung chi con 10.0s"),
        (
            dict(attempt=6, max_retries=9, rng=Recorder(7.0), remaining_budget=2),
            "can cho 7.0s nhung chi con 2.0s",
        ),
    ],
)
def test_decide_refusals(kwargs, reason):
    assert ask(**kwargs) == retry.RetryDecision(False, 0.0, reason)


@pytest.mark.parametrize(
    ("kwargs", "delay", "reason"),
    [
        (dict(retry_after="5", remaining_budget=5.0), 5.0, "Retry-After cua server"),
        (dict(retry_after="0"), 0.0, "Retry-After cua server"),
        (dict(status=408, is_transport_error=True, rng=Recorder(0.2)), 0.2, "backoff"),
        (dict(status=None, is_transport_error="yes", rng=Recorder(0.2)), 0.2, "backoff"),
        (dict(retry_after="whenever", rng=Recorder(0.2)), 0.2, "backoff"),
    ],
)
def test_decide_retries(kwargs, delay, reason):
    assert ask(**kwargs) == retry.RetryDecision(True, delay, reason)


def test_decide_backoff_with_seeded_generator():
    d = ask(attempt=2, status=429, rng=random.Random(7))
    assert d == retry.RetryDecision(True, random.Random(7).uniform(0.0, 1.0), "backoff")
    rng = Recorder()
    ask(attempt=2.9, rng=rng)
    assert rng.calls == [(0.0, 1.0)]


def test_decide_http_date_uses_wall_clock(monkeypatch):
    monkeypatch.setattr(retry.time, "time", lambda: NOW)
    assert ask(retry_after=http_date(NOW + 4)) == retry.RetryDecision(
        True, 4.0, "Retry-After cua server"
    )


def test_decide_reads_module_attributes_live(monkeypatch):
    monkeypatch.setattr(retry, "RETRYABLE_STATUS", frozenset({408}))
    assert ask(status=408, rng=Recorder(0.1)).retry
    assert ask(status=503).reason == "HTTP 503 khong nam trong dien thu lai"
    monkeypatch.setattr(retry, "FATAL_STATUS", [408])  # any container
    assert ask(status=408).reason == "HTTP 408 tat dinh, thu lai vo ich"
    monkeypatch.setattr(retry, "FATAL_STATUS", frozenset())
    monkeypatch.setattr(retry, "RETRYABLE_STATUS", frozenset({503}))

    seen = []
    monkeypatch.setattr(retry, "parse_retry_after", lambda v: seen.append(v) or None)
    monkeypatch.setattr(
        retry, "backoff_delay", lambda attempt, rng=None: seen.append((attempt, rng)) or 0.75
    )
    assert ask(attempt=1.7, retry_after="9", rng="g") == retry.RetryDecision(True, 0.75, "backoff")
    assert seen == ["9", (1, "g")]
    monkeypatch.setattr(retry, "parse_retry_after", lambda v: 2.0)
    assert ask() == retry.RetryDecision(True, 2.0, "Retry-After cua server")

    made = []
    monkeypatch.setattr(retry, "RetryDecision", lambda **kw: made.append(kw) or "made")
    assert ask() == "made" and ask(attempt=5) == "made"
    assert made == [
        dict(retry=True, delay=2.0, reason="Retry-After cua server"),
        dict(retry=False, reason="het so lan thu"),
    ]


@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda: retry.decide(0, 3, 503, None, 1.0), "positional"),
        (lambda: retry.decide(attempt=0, status=503, remaining_budget=1.0), "max_retries"),
        (lambda: retry.decide(attempt=0, max_retries=3, remaining_budget=1.0), "status"),
        (lambda: retry.decide(attempt=0, max_retries=3, status=503), "remaining_budget"),
        (lambda: ask(retry_after=5), "Argument 'retry_after' has incorrect type"),
        (lambda: ask(attempt="1"), "integer"),
        (lambda: ask(status="503"), "integer"),
        (lambda: ask(remaining_budget="10"), None),
        (lambda: ask(rng_seed=1), "unexpected keyword"),
    ],
)
def test_decide_argument_errors(call, match):
    with pytest.raises(TypeError, match=match):
        call()


# ---------------------------------------------------------------- references


def test_no_leaks(assert_no_leak):
    rng = random.Random(1)
    date = http_date(NOW + 30, "+0700")

    def work():
        retry.parse_retry_after(" 12.5 ")
        retry.parse_retry_after(date, now=NOW)
        retry.parse_retry_after("soon")
        ask(status=429, rng=rng)
        ask(retry_after="3")
        ask(status=401)
        ask(status=503, retry_after="50", remaining_budget=1.0)
        d = retry.RetryDecision(True, 1.0, "x")
        hash(d), repr(d), d == d
        try:
            d.retry = False
        except AttributeError:
            pass
        b = retry.CircuitBreaker(threshold=1)
        b.record_failure(now=1.0)
        b.is_open(now=20.0)
        b.record_success()
        repr(b)

    assert_no_leak(work, rounds=20_000)
