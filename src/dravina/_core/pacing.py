"""Pacing by the server's two limits: the short rate window and the daily quota.

The service refuses (429 ``DV_QUOTA_RATE``) more than ``requests`` requests
of a key in any ``per_seconds`` seconds, and (429 ``DV_QUOTA_DAILY``) more
than the day's quota. Two rules pace the engine's requests, one per limit:

- :class:`WindowLimiter`, the short window: requests leave at least
  ``per_seconds / requests`` apart (with small margins for the network's
  jitter, and a small credit after a pause), and never more than
  ``requests`` in any span of the window (and its margins), so no sliding
  window of the server ever holds more than it allows and a burst runs at
  the window's full rate. Its figures come from the
  handshake's ``limits.rate_limit`` and, when the service changes them, from
  the ``X-RateLimit-Window-*`` headers of its answers. Its state is one
  number (when the next request may leave), kept in this process: processes
  sharing a key through a quota store share the daily quota, and a 429 that
  their windows meet together is waited out after its ``Retry-After``
  (the engine's ``_window_refusal``).
- the core's ``TokenBucket`` (driven by ``dravina._core.quota``), the daily
  quota. Two policies, the ``pacing`` setting:

  - ``"window"`` (the default): the quota is spent as fast as the window
    allows; once it is spent, requests wait for the reset (or are refused
    when the call's deadline cannot cover that wait). What a user fetching
    data at a prompt expects: a small job is never slowed down because the
    day is young.
  - ``"spread"``: the remaining quota is spread evenly up to the reset (the
    bucket's burst is then the server's ``max_concurrency`` doubled), so a
    process that runs all day never spends its day's quota in the morning.

A wait of a second or more is logged at INFO on ``dravina.pacing`` and shown
by ``progress=True`` (see :func:`note_wait`).
"""

from __future__ import annotations

import contextvars
import logging
import math
import threading
import time
from collections import deque
from collections.abc import Awaitable, Callable, Iterator, Mapping
from contextlib import contextmanager
from typing import Any, Literal

import anyio

from dravina._core.throttle import TokenBucket, _duration_text
from dravina.exceptions import ThrottleError

__all__ = [
    "POLICIES",
    "QUOTA_BURST",
    "WINDOW_MARGIN",
    "WindowLimiter",
    "daily_limits",
    "make_bucket",
    "note_wait",
    "waits_reported_to",
]

Policy = Literal["window", "spread"]
POLICIES: tuple[str, ...] = ("window", "spread")

#: The daily bucket's burst under the "window" policy: above any daily quota,
#: so the bucket itself never spaces requests and only the window does.
QUOTA_BURST = 1e9
#: Margins on the window: the server counts arrivals, the client departures,
#: and the network (and the server's own queue) moves one against the other.
#: Requests leave (per_seconds × (1 + WINDOW_MARGIN) + WINDOW_JITTER) /
#: requests apart: at 200 a second that is 97 % of the window's rate.
WINDOW_MARGIN = 0.01
WINDOW_JITTER = 0.03
#: Credit a pause leaves, as a share of the window: after a gap (the end of
#: one many-symbol call, a slow answer) that much time's requests may go
#: back to back, so a gap is not lost; the window itself is never exceeded.
WINDOW_CREDIT = 0.05
#: Headers by which the service changes the short window (requests, seconds).
WINDOW_LIMIT_HEADER = "X-RateLimit-Window-Limit"
WINDOW_SECONDS_HEADER = "X-RateLimit-Window-Seconds"
_HISTORY = 1024  # departures kept (a window of more requests than this is applied to these)
#: Waits from this many seconds on are logged at INFO and shown by progress.
LONG_WAIT = 1.0

_log = logging.getLogger("dravina.pacing")
_LISTENER: contextvars.ContextVar[Callable[[float, str], object] | None] = contextvars.ContextVar(
    "dravina_pacing_listener", default=None
)


def _positive(raw: object) -> float | None:
    if isinstance(raw, bool) or raw is None:
        return None
    try:
        value = float(raw)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return None
    return value if math.isfinite(value) and value > 0 else None


class WindowLimiter:
    """Spaces requests so that at most ``requests`` leave in any ``per_seconds``.

    Unknown figures (before the handshake, or a service that gives none)
    pace nothing. ``clock`` is monotonic seconds; ``sleep`` an awaitable
    sleeper (both for tests).
    """

    def __init__(
        self,
        *,
        clock: Callable[[], float] = time.monotonic,
        sleep: Callable[[float], Awaitable[object]] | None = None,
        margin: float = WINDOW_MARGIN,
        jitter: float = WINDOW_JITTER,
    ) -> None:
        self._clock = clock
        self._sleep = sleep
        self._margin = margin
        self._jitter = jitter
        self._lock = threading.Lock()
        self._next = -math.inf  # when the next request may leave
        # Recent departures: a new window (the first, or a changed one) is
        # applied to what already left, not only to what comes next.
        self._sent: deque[float] = deque(maxlen=_HISTORY)
        self.requests: int | None = None
        self.per_seconds: float | None = None
        self.interval = 0.0
        self._span = 0.0
        self._credit = 0.0
        self._observed: tuple[str, str | None] | None = None  # the headers last read

    def configure(self, requests: object, per_seconds: object) -> None:
        """Take the window's figures; unreadable ones leave it as it was."""
        count, seconds = _positive(requests), _positive(per_seconds)
        if count is None or seconds is None:
            return
        with self._lock:
            if (int(count), seconds) == (self.requests, self.per_seconds):
                return
            self.requests, self.per_seconds = int(count), seconds
            # At most `count` departures in any span longer than the window
            # and its margins, so at most `count` arrivals in any window.
            self._span = seconds * (1.0 + self._margin) + self._jitter
            self.interval = self._span / count
            self._credit = seconds * WINDOW_CREDIT
            if self._sent:
                self._next = max(self._next, self._sent[-1] + self.interval)

    def seed(self, limits: Mapping[str, Any]) -> None:
        """The handshake's limits record: its ``rate_limit`` entry."""
        window = limits.get("rate_limit")
        if isinstance(window, Mapping):
            self.configure(window.get("requests"), window.get("per_seconds"))

    def observe(self, headers: Mapping[str, str]) -> None:
        """An answer's headers: the window's figures when the service changes them."""
        limit = headers.get(WINDOW_LIMIT_HEADER)
        if limit is None:
            return
        raw = (limit, headers.get(WINDOW_SECONDS_HEADER))
        if raw != self._observed:  # every answer repeats them: read them when they change
            self._observed = raw
            self.configure(*raw)

    def book(self, budget: float = math.inf) -> float:
        """Books the next departure; returns the wait before it.

        Raises :class:`~dravina.exceptions.ThrottleError` (and books nothing)
        when the wait is longer than ``budget`` seconds.
        """
        with self._lock:
            now = self._clock()
            at = max(now, self._next - self._credit)
            count = self.requests or 0
            if 0 < count <= len(self._sent):
                # What left before the window was known (or before it changed)
                # was not spaced by it: never more than `count` in any span.
                at = max(at, self._sent[-count] + self._span)
            wait = at - now
            if wait > budget:
                raise ThrottleError(
                    f"Cửa sổ giới hạn tốc độ của máy chủ ({self.requests} request trong "
                    f"{self.per_seconds:g}s) cần chờ {wait:.1f}s, nhưng lời gọi này chỉ còn "
                    f"{budget:.1f}s ngân sách thời gian.",
                    retry_after=wait,
                )
            self._sent.append(at)
            if self.interval > 0:
                self._next = max(self._next, at) + self.interval
            return wait

    async def acquire(self, *, budget: float = math.inf) -> None:
        """Books a departure and sleeps until it."""
        wait = self.book(budget)
        if wait > 0:
            await pause(wait, "window", self._sleep)

    @property
    def state(self) -> dict[str, Any]:
        with self._lock:
            return {
                "requests": self.requests,
                "per_seconds": self.per_seconds,
                "interval": self.interval,
                "next_in": max(0.0, self._next - self._clock()),
            }


# -- the daily quota -----------------------------------------------------------


def make_bucket(
    policy: str,
    *,
    clock: Callable[[], float] | None = None,
    sleep: Callable[[float], Awaitable[object]] | None = None,
) -> TokenBucket:
    """The daily-quota bucket a policy paces with (``clock``: Unix seconds)."""
    return TokenBucket(
        clock=clock, sleep=sleep, capacity=QUOTA_BURST if policy == "window" else None
    )


def daily_limits(policy: str, limits: Mapping[str, Any]) -> Mapping[str, Any]:
    """The part of the handshake's limits record that the daily bucket takes.

    Under "window" the concurrency does not size the bucket's burst (it is
    the whole quota); under "spread" it does.
    """
    if policy == "window":
        return {name: value for name, value in limits.items() if name != "max_concurrency"}
    return limits


# -- long waits ------------------------------------------------------------------


@contextmanager
def waits_reported_to(listener: Callable[[float, str], object] | None) -> Iterator[None]:
    """Within this block (and the tasks it starts), long pacing waits call
    ``listener(seconds, reason)``; ``reason`` is "window" or "quota"."""
    token = _LISTENER.set(listener)
    try:
        yield
    finally:
        _LISTENER.reset(token)


def note_wait(seconds: float, reason: str) -> None:
    """Logs a long wait at INFO and tells the call's listener, if any."""
    if seconds < LONG_WAIT:
        return
    what = "hạn mức trong ngày" if reason == "quota" else "cửa sổ giới hạn tốc độ"
    _log.info(
        "dravina: chờ %s theo %s của máy chủ trước request kế tiếp", _duration_text(seconds), what
    )
    listener = _LISTENER.get()
    if listener is not None:
        listener(seconds, reason)


async def pause(
    seconds: float, reason: str, sleep: Callable[[float], Awaitable[object]] | None = None
) -> None:
    """One pacing sleep, noted when long."""
    note_wait(seconds, reason)
    await (sleep or anyio.sleep)(seconds)


def quota_sleeper(
    sleep: Callable[[float], Awaitable[object]] | None = None,
) -> Callable[[float], Awaitable[object]]:
    """The sleeper handed to the daily bucket: its waits are noted too."""

    async def sleeper(seconds: float) -> None:
        await pause(seconds, "quota", sleep)

    return sleeper
