"""Retry policy: parse_retry_after against the call floor and the date parser,
decide against the same logic in plain Python.

    python benchmarks/bench_retry.py [--quick] [--check] [--json PATH]
"""

from __future__ import annotations

import random
import sys
import time
from dataclasses import dataclass
from datetime import UTC
from email.utils import parsedate_to_datetime
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import floor
from _report import Report, agree, pair

from dravina._core.transport import retry

# ---------------------------------------------------------------- the same logic in plain Python

BASE_BACKOFF = 0.25
MAX_BACKOFF = 8.0
RETRYABLE_STATUS = frozenset({429, 500, 502, 503, 504})
FATAL_STATUS = frozenset({400, 401, 403, 404, 409, 422, 426})


@dataclass(frozen=True, slots=True)
class PyRetryDecision:
    retry: bool
    delay: float = 0.0
    reason: str = ""


def py_parse_retry_after(value, *, now=None):
    if value is None or value == "":
        return None
    text = value.strip()
    try:
        return max(0.0, float(text))
    except ValueError:
        pass
    try:
        dt = parsedate_to_datetime(text)
    except (TypeError, ValueError):
        return None
    if dt is None:
        return None
    if dt.tzinfo is None:
        dt = dt.replace(tzinfo=UTC)
    return max(0.0, dt.timestamp() - (time.time() if now is None else now))


def py_backoff_delay(attempt, *, rng=None):
    ceiling = min(MAX_BACKOFF, BASE_BACKOFF * 2 ** int(attempt))
    return (rng or random).uniform(0.0, ceiling)


def py_decide(
    *,
    attempt,
    max_retries,
    status,
    retry_after=None,
    remaining_budget,
    is_transport_error=False,
    rng=None,
):
    if attempt >= max_retries:
        return PyRetryDecision(False, reason="het so lan thu")
    if remaining_budget <= 0:
        return PyRetryDecision(False, reason="het ngan sach thoi gian")
    if status is not None and status in FATAL_STATUS:
        return PyRetryDecision(False, reason=f"HTTP {status} tat dinh, thu lai vo ich")
    if not is_transport_error and (status is None or status not in RETRYABLE_STATUS):
        return PyRetryDecision(False, reason=f"HTTP {status} khong nam trong dien thu lai")
    server = py_parse_retry_after(retry_after)
    wait = server if server is not None else py_backoff_delay(attempt, rng=rng)
    if wait > remaining_budget:
        return PyRetryDecision(
            False, reason=f"can cho {wait:.1f}s nhung chi con {remaining_budget:.1f}s"
        )
    return PyRetryDecision(
        True, wait, "Retry-After cua server" if server is not None else "backoff"
    )


# ---------------------------------------------------------------- measurements


# Inputs the timed cases do not reach, checked for agreement only.
EXTRA_CASES = [
    ("", "", a)
    for a in (
        "attempt=5, max_retries=5, status=503, remaining_budget=30.0",
        "attempt=1, max_retries=5, status=503, remaining_budget=0.0",
        "attempt=1, max_retries=5, status=418, remaining_budget=30.0",
        "attempt=1, max_retries=5, status=None, remaining_budget=30.0, is_transport_error=True, rng=rng",
        "attempt=1, max_retries=5, status=429, remaining_budget=1.0, retry_after='120'",
    )
]


def main() -> int:
    report = Report.from_argv("dravina._core.transport.retry")
    f = floor.load()
    env = {"retry": retry, "py_decide": py_decide, "fk": f.fastkw, "parsedate_to_datetime": parsedate_to_datetime,
           "date": "Tue, 14 Nov 2023 22:13:50 GMT", "now": 1_700_000_000.0, "rng": random.Random(1),
           "parse": retry.parse_retry_after, "decide": retry.decide}  # fmt: skip

    # module functions, called as imported names, against a no-op module function
    report.cost(
        "parse_retry_after('120')", pair("parse('120')", "fk('120')", env), "<= 3", "floor fastkw"
    )
    report.cost("parse_retry_after(http_date, now=now)",
                pair("parse(date, now=now)", "parsedate_to_datetime(date)", env, 50_000), "<= 1.10",
                "parsedate_to_datetime")  # fmt: skip
    report.cost(
        "parse_retry_after(http_date) (wall clock)",
        pair("parse(date)", "parsedate_to_datetime(date)", env, 50_000),
        "",
        "parsedate_to_datetime",
    )

    # Explicit keywords, as a call site writes them.
    cases = [
        ("decide(503, backoff, rng)", ">= 3", "attempt=2, max_retries=5, status=503, remaining_budget=30.0, rng=rng"),
        ("decide(503, backoff, global)", "", "attempt=2, max_retries=5, status=503, remaining_budget=30.0"),
        ("decide(503, Retry-After '2')", "",
         "attempt=2, max_retries=5, status=503, remaining_budget=30.0, retry_after='2'"),
        ("decide(401, refused)", "", "attempt=0, max_retries=5, status=401, remaining_budget=30.0"),
    ]  # fmt: skip

    def answer(call: str, args: str) -> object:
        # the same draws on both sides: a seeded generator where the case leaves the global one
        args = args if "rng" in args else args + ", rng=rng"
        return eval(f"{call}({args})", {**env, "rng": random.Random(1)})

    agree(
        "decide",
        [
            (args, lambda a=args: answer("decide", a), lambda a=args: answer("py_decide", a))
            for _, _, args in cases + EXTRA_CASES
        ],
        key=lambda d: (d.retry, d.delay, d.reason),
    )
    agree(
        "parse_retry_after",
        [
            (
                repr(v),
                lambda v=v: retry.parse_retry_after(v, now=env["now"]),
                lambda v=v: py_parse_retry_after(v, now=env["now"]),
            )
            for v in ("120", " 7.5 ", "-3", "", None, "soon", env["date"])
        ],
    )
    for name, target, args in cases:
        report.speedup(
            name, pair(f"decide({args})", f"py_decide({args})", env, 50_000), target, "Python"
        )
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
