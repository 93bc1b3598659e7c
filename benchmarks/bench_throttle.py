"""Ratios for dravina._core.throttle, measured in one run.

    python benchmarks/bench_throttle.py [--quick] [--check] [--json PATH]

- acquire's fast path (learned bucket, a token free, no-op sleeper) against
  aiolimiter's AsyncLimiter.acquire on the same asyncio loop;
- observe (three-header dict) and state against the same logic written in
  straightforward Python (PyBucket below);
- _as_float and parse_reset on typical header text against the CPython call
  floor (a no-op FASTCALL|KEYWORDS extension function).
"""

from __future__ import annotations

import asyncio
import math
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import floor
from _report import Report, agree, pair, pair_runs
from aiolimiter import AsyncLimiter

from dravina._core import throttle as th

# --- the baseline: the same logic in straightforward Python -------------------------

WINDOW_SECONDS = 86400.0
_MIN_HORIZON = 0.001
_EXHAUSTED_RESET_FLOOR = 5.0
RESET_EPOCH_THRESHOLD = 1000000000.0


def _header(headers, name):
    value = headers.get(name)
    if value is not None:
        return value
    lowered = name.lower()
    for key, value in headers.items():
        if key.lower() == lowered:
            return value
    return None


def _as_float(raw):
    if raw is None or isinstance(raw, bool):
        return None
    try:
        value = float((raw if type(raw) is str else str(raw)).strip())
    except (TypeError, ValueError):
        return None
    return value if math.isfinite(value) else None


def parse_reset(raw, *, now):
    value = _as_float(raw)
    if value is None:
        return None
    if value <= 0:
        return now
    if value >= RESET_EPOCH_THRESHOLD:
        return value
    return now + value


class PyBucket:
    def __init__(self, *, clock=None, capacity=None):
        self._clock = clock or time.time
        self._lock = threading.Lock()
        self._capacity = max(1.0, capacity) if capacity else 16.0
        now = self._clock()
        self._known = False
        self._limit = 0.0
        self._remaining = 0.0
        self._tokens = self._capacity
        self._reset_at = now + WINDOW_SECONDS
        self._updated_at = now
        self._pending_next_window = 0.0

    def observe(self, headers):
        with self._lock:
            now = self._clock()
            self._apply(
                now,
                limit=_as_float(_header(headers, "X-RateLimit-Limit")),
                remaining=_as_float(_header(headers, "X-RateLimit-Remaining")),
                reset_at=parse_reset(_header(headers, "X-RateLimit-Reset"), now=now),
            )

    @property
    def state(self):
        with self._lock:
            now = self._clock()
            remaining, reset_at, tokens = self._projected(now)
            return {
                "known": 1.0 if self._known else 0.0,
                "limit": self._limit,
                "remaining": remaining,
                "tokens": min(tokens, self._capacity),
                "capacity": self._capacity,
                "reset_at": reset_at,
                "reset_in": max(0.0, reset_at - now),
                "rate": max(remaining, 0.0) / max(reset_at - now, _MIN_HORIZON),
            }

    def _apply(self, now, *, limit, remaining, reset_at):
        self._advance(now)
        if limit is not None and limit >= 0:
            self._limit = limit
        if reset_at is not None:
            self._reset_at = min(max(reset_at, now), now + 2 * WINDOW_SECONDS)
        if remaining is None:
            return
        self._remaining = max(0.0, remaining)
        self._tokens = min(self._tokens, self._remaining)
        self._known = True
        if self._remaining <= 0 and self._reset_at < now + _EXHAUSTED_RESET_FLOOR:
            self._reset_at = now + _EXHAUSTED_RESET_FLOOR

    def _advance(self, now):
        rolled = now >= self._reset_at
        self._remaining, self._reset_at, self._tokens = self._projected(now)
        if rolled:
            self._pending_next_window = 0.0
        self._updated_at = now

    def _projected(self, now):
        if now >= self._reset_at:
            limit = self._limit if self._limit > 0 else self._capacity
            return (max(0.0, limit - self._pending_next_window), now + WINDOW_SECONDS,
                    self._capacity - self._pending_next_window)  # fmt: skip
        elapsed = max(0.0, now - self._updated_at)
        tokens = min(self._capacity, self._tokens + elapsed * self._rate_at(now))
        return self._remaining, self._reset_at, tokens

    def _rate_at(self, now):
        horizon = max(self._reset_at - now, _MIN_HORIZON)
        return max(self._remaining, 0.0) / horizon


# --- measurements ----------------------------------------------------------------------


def awaited(make) -> Callable[[int], float]:
    """A loop of `n` awaits of make()'s coroutine function, timed on one asyncio loop."""
    loop = asyncio.new_event_loop()

    def run(n: int) -> float:
        async def body() -> float:
            acquire = make()
            t0 = time.perf_counter()
            for _ in range(n):
                await acquire()
            return time.perf_counter() - t0

        return loop.run_until_complete(body())

    return run


# Header sets the baseline must follow as the core does, one observe() each
# at successive clock readings (seconds).
OBSERVED = [
    (
        0.0,
        {"X-RateLimit-Limit": "5000", "X-RateLimit-Remaining": "4321", "X-RateLimit-Reset": "3600"},
    ),
    (1.5, {"X-RateLimit-Remaining": "4300"}),
    (2.0, {"X-RateLimit-Limit": "5000", "X-RateLimit-Remaining": "0", "X-RateLimit-Reset": "0"}),
    (9.0, {"x-ratelimit-remaining": "12", "x-ratelimit-reset": "1700003600"}),
    (10.0, {"X-RateLimit-Remaining": "many", "X-RateLimit-Reset": ""}),
    (4000.0, {}),
    (
        90000.0,
        {"X-RateLimit-Limit": "-1", "X-RateLimit-Remaining": "-5", "X-RateLimit-Reset": "999999"},
    ),
]


def _states(make) -> list[dict[str, float]]:
    now = [1_700_000_000.0]
    bucket = make(lambda: now[0])
    seen = []
    for at, headers in OBSERVED:
        now[0] = 1_700_000_000.0 + at
        bucket.observe(headers)
        now[0] += 0.25
        seen.append({k: round(v, 6) for k, v in bucket.state.items()})
    return seen


def main() -> int:
    report = Report.from_argv("dravina._core.throttle")
    agree(
        "observe/state",
        [
            (
                "a header sequence",
                lambda: _states(lambda c: th.TokenBucket(clock=c)),
                lambda: _states(lambda c: PyBucket(clock=c)),
            )
        ],
    )
    fl = floor.load()

    # acquire fast path vs aiolimiter
    async def nothing(seconds):
        pass

    bucket = th.TokenBucket(sleep=nothing)
    bucket.observe({"X-RateLimit-Limit": "1000000000000", "X-RateLimit-Remaining": "1000000000000",
                    "X-RateLimit-Reset": "3600"})  # fmt: skip
    limiter = AsyncLimiter(max_rate=1e12, time_period=1)
    p = pair_runs(awaited(lambda: bucket.acquire), awaited(lambda: limiter.acquire), number=200_000)
    assert bucket._tokens > 0, "the measured path must be the fast path"
    report.speedup("await acquire() (fast path)", p, ">= 2", "AsyncLimiter.acquire")

    # observe and state vs straightforward Python
    hdrs = {
        "X-RateLimit-Limit": "5000",
        "X-RateLimit-Remaining": "4321",
        "X-RateLimit-Reset": "3600",
    }
    env = {"c": th.TokenBucket(), "p": PyBucket(), "h": hdrs, "o": fl.Obj()}
    report.speedup(
        "b.observe(h) (3-header dict)", pair("c.observe(h)", "p.observe(h)", env), ">= 4", "Python"
    )
    report.speedup("b.state", pair("c.state", "p.state", env), ">= 4", "Python")
    report.cost("b.state vs a no-op property", pair("c.state", "o.prop", env), "", "floor property")

    # header parsing vs the call floor: module functions against a module function
    env = {"af": th._as_float, "pr": th.parse_reset, "fk": fl.fastkw, "now": 1_700_000_000.0}
    report.cost("_as_float('4321')", pair("af('4321')", "fk('4321')", env), "<= 4", "floor fastkw")
    report.cost("parse_reset('3600', now=now)", pair("pr('3600', now=now)", "fk('3600', now=now)", env), "<= 4",
                "floor fastkw")  # fmt: skip
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
