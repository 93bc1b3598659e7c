"""Retry policy: parse_retry_after against the call floor and the date parser,
decide against the same logic in plain Python.

    python benchmarks/bench_retry.py
"""

from __future__ import annotations

import random
import sys
import time
from dataclasses import dataclass
from datetime import timezone
from email.utils import parsedate_to_datetime
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import floor  # noqa: E402

from dravina._core.transport import retry  # noqa: E402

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
        dt = dt.replace(tzinfo=timezone.utc)
    return max(0.0, dt.timestamp() - (time.time() if now is None else now))


def py_backoff_delay(attempt, *, rng=None):
    ceiling = min(MAX_BACKOFF, BASE_BACKOFF * 2 ** int(attempt))
    return (rng or random).uniform(0.0, ceiling)


def py_decide(*, attempt, max_retries, status, retry_after=None, remaining_budget, is_transport_error=False,
              rng=None):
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
        return PyRetryDecision(False, reason=f"can cho {wait:.1f}s nhung chi con {remaining_budget:.1f}s")
    return PyRetryDecision(True, wait, "Retry-After cua server" if server is not None else "backoff")


# ---------------------------------------------------------------- measurements


SEC_LABEL = "parse_retry_after('120'):"


def paired(a, b, number=20_000, rounds=9):
    """Best per-call seconds of a and of b, measured in alternation so that a
    change in machine load hits both alike."""
    best_a = best_b = float("inf")
    for _ in range(rounds):
        best_a = min(best_a, floor.best_of(a, number=number, repeat=1))
        best_b = min(best_b, floor.best_of(b, number=number, repeat=1))
    return best_a, best_b


def main() -> None:
    f = floor.load()
    date = "Tue, 14 Nov 2023 22:13:50 GMT"
    now = 1_700_000_000.0
    rng = random.Random(1)

    t_floor, t_sec = paired(lambda: f.fastkw("120"), lambda: retry.parse_retry_after("120"), number=100_000)
    print(f"{SEC_LABEL:32}{t_sec * 1e9:7.1f} ns  floor {t_floor * 1e9:6.1f} ns  "
          f"ratio {t_sec / t_floor:.2f}  (target <= 3)")

    t_pd, t_date = paired(lambda: parsedate_to_datetime(date), lambda: retry.parse_retry_after(date, now=now))
    t_pd2, t_date_clock = paired(lambda: parsedate_to_datetime(date), lambda: retry.parse_retry_after(date))
    t_pd = min(t_pd, t_pd2)
    print(f"{'parse_retry_after(HTTP date):':32}{t_date * 1e9:7.1f} ns  parsedate_to_datetime {t_pd * 1e9:6.1f} ns  "
          f"ratio {t_date / t_pd:.3f}  (target <= 1.10)")
    print(f"{'  same, wall clock (no now):':32}{t_date_clock * 1e9:7.1f} ns  ratio {t_date_clock / t_pd:.3f}")

    # Explicit keywords, as a call site writes them.
    cases = [
        ("decide(503, backoff, rng)", "target >= 3",
         lambda: retry.decide(attempt=2, max_retries=5, status=503, remaining_budget=30.0, rng=rng),
         lambda: py_decide(attempt=2, max_retries=5, status=503, remaining_budget=30.0, rng=rng)),
        ("decide(503, backoff, global)", "",
         lambda: retry.decide(attempt=2, max_retries=5, status=503, remaining_budget=30.0),
         lambda: py_decide(attempt=2, max_retries=5, status=503, remaining_budget=30.0)),
        ("decide(503, Retry-After '2')", "",
         lambda: retry.decide(attempt=2, max_retries=5, status=503, remaining_budget=30.0, retry_after="2"),
         lambda: py_decide(attempt=2, max_retries=5, status=503, remaining_budget=30.0, retry_after="2")),
        ("decide(401, refused)", "",
         lambda: retry.decide(attempt=0, max_retries=5, status=401, remaining_budget=30.0),
         lambda: py_decide(attempt=0, max_retries=5, status=401, remaining_budget=30.0)),
    ]
    for name, target, ours, python in cases:
        t_c, t_py = paired(ours, python, number=50_000)
        note = f"  ({target})" if target else ""
        print(f"{name + ':':32}{t_c * 1e9:7.1f} ns  Python {t_py * 1e9:6.1f} ns  speed-up {t_py / t_c:.2f}x{note}")

if __name__ == "__main__":
    main()
