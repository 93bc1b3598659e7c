"""Sandbox accounts: keys, tiers and the per-key quota, rate window and concurrency.

A key maps to an :class:`Account`. The ledger counts, per key, the requests
of the current Vietnam day (the quota resets at midnight Vietnam time), the
requests of the short rate window, and the requests in flight. Everything is
read from the sandbox's clock, so tests move through days without sleeping.
"""

from __future__ import annotations

import math
import threading
import time
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass, field, replace
from datetime import datetime, timedelta, timezone

__all__ = [
    "ALL_DATASETS",
    "DEFAULT_KEYS",
    "DEMO_API_KEY",
    "EXPIRED_ACCOUNT_API_KEY",
    "EXPIRED_KEY_API_KEY",
    "FREE_API_KEY",
    "INACTIVE_API_KEY",
    "STANDARD_API_KEY",
    "TIERS",
    "Account",
    "Admission",
    "Ledger",
]

VN_TZ = timezone(timedelta(hours=7))

# Public, sandbox-only keys: settings with these defaults, not secrets.
DEMO_API_KEY = "dv-sandbox-demo"
FREE_API_KEY = "dv-sandbox-free"
STANDARD_API_KEY = "dv-sandbox-standard"
EXPIRED_KEY_API_KEY = "dv-sandbox-expired-key"
EXPIRED_ACCOUNT_API_KEY = "dv-sandbox-expired-account"
INACTIVE_API_KEY = "dv-sandbox-inactive"

ALL_DATASETS: tuple[str, ...] = ("reference", "quotes", "history", "intraday")
ALL_EXCHANGES: tuple[str, ...] = ("HOSE", "HNX", "UPCOM")
ALL_INTERVALS: tuple[str, ...] = ("1D", "1W", "1M")


@dataclass(frozen=True)
class Account:
    """What a key may do. Expiry times are Unix seconds (None: never)."""

    tier: str
    requests_per_day: int
    max_symbols_per_request: int
    max_history_days: int
    max_concurrency: int
    datasets: tuple[str, ...] = ALL_DATASETS
    exchanges: tuple[str, ...] = ALL_EXCHANGES
    intervals: tuple[str, ...] = ALL_INTERVALS
    key_expires_at: float | None = None
    account_expires_at: float | None = None
    active: bool = True


TIERS: dict[str, Account] = {
    "free": Account(
        tier="free",
        requests_per_day=1_000,
        max_symbols_per_request=5,
        max_history_days=366,
        max_concurrency=2,
        datasets=("reference", "quotes", "history"),
        exchanges=("HOSE",),
        intervals=("1D",),
    ),
    "standard": Account(
        tier="standard",
        requests_per_day=20_000,
        max_symbols_per_request=10,
        max_history_days=5 * 366,
        max_concurrency=4,
    ),
    "pro": Account(
        tier="pro",
        requests_per_day=5_000_000,
        max_symbols_per_request=20,
        max_history_days=20 * 366,
        max_concurrency=8,
    ),
}

_LONG_AGO = datetime(2020, 1, 1, tzinfo=VN_TZ).timestamp()

DEFAULT_KEYS: dict[str, Account] = {
    DEMO_API_KEY: TIERS["pro"],
    FREE_API_KEY: TIERS["free"],
    STANDARD_API_KEY: TIERS["standard"],
    EXPIRED_KEY_API_KEY: replace(TIERS["pro"], key_expires_at=_LONG_AGO),
    EXPIRED_ACCOUNT_API_KEY: replace(TIERS["pro"], account_expires_at=_LONG_AGO),
    INACTIVE_API_KEY: replace(TIERS["pro"], active=False),
}


def lowest_tier_with(predicate: Callable[[Account], bool]) -> str | None:
    """The cheapest ready-made tier that satisfies ``predicate``."""
    for name, account in TIERS.items():
        if predicate(account):
            return name
    return None


def next_midnight(now: float) -> float:
    """The Unix time of the next midnight in Vietnam."""
    local = datetime.fromtimestamp(now, VN_TZ)
    midnight = datetime(local.year, local.month, local.day, tzinfo=VN_TZ) + timedelta(days=1)
    return midnight.timestamp()


@dataclass
class _Counters:
    day: int = -1  # Vietnam date ordinal the quota count belongs to
    used: int = 0
    window: deque[float] = field(default_factory=deque)
    in_flight: int = 0


@dataclass(frozen=True)
class Admission:
    """The ledger's verdict on one request.

    ``refusal`` is None when admitted, else "DV_QUOTA_DAILY", "DV_QUOTA_RATE"
    or "DV_QUOTA" (too many requests in flight); ``retry_after`` is seconds.
    """

    refusal: str | None
    limit: int
    remaining: int
    resets_at: float
    now: float
    retry_after: float = 0.0


class Ledger:
    """Per-key counters. Every method reads the clock before taking the lock."""

    def __init__(self, clock: Callable[[], float], rate_limit: tuple[int, float]) -> None:
        self.set_rate_limit(rate_limit)
        self._clock = clock
        self._lock = threading.Lock()
        self._counters: dict[str, _Counters] = {}
        self._day = (0.0, 0.0)
        # The clock's last reading and when (monotonic) it was first seen.
        self._seen: tuple[float | None, float] = (None, 0.0)

    def set_rate_limit(self, rate_limit: tuple[int, float]) -> None:
        """The short window: (requests >= 1, per_seconds > 0)."""
        requests, per_seconds = rate_limit
        if int(requests) < 1 or not float(per_seconds) > 0:
            raise ValueError(
                f"rate_limit phải là (requests >= 1, per_seconds > 0), nhận được {rate_limit!r}."
            )
        self.rate_limit = (int(requests), float(per_seconds))

    def _window_time(self, now: float) -> float:
        """The rate window's time: the sandbox's clock, and while that clock
        stands still (a fixed one freezes the date) also the whole windows of
        real time since it last moved, so a frozen clock's window drains,
        once per window, and a clock a test moves stays exact."""
        last, since = self._seen
        moment = time.monotonic()
        if now != last:
            self._seen = (now, moment)
            return now
        per_seconds = self.rate_limit[1]
        return now + math.floor((moment - since) / per_seconds) * per_seconds

    def _roll(self, counters: _Counters, now: float, window_now: float | None = None) -> None:
        day = int((now + 7 * 3600) // 86_400)  # days since the epoch, Vietnam time
        if counters.day != day:
            counters.day = day
            counters.used = 0
        horizon = (now if window_now is None else window_now) - self.rate_limit[1]
        window = counters.window
        while window and window[0] <= horizon:
            window.popleft()

    def _resets_at(self, now: float) -> float:
        # One midnight per Vietnam day: remember the day's bounds.
        start, end = self._day
        if not start <= now < end:
            end = next_midnight(now)
            self._day = (end - 86_400.0, end)
        return end

    def admit(self, key: str, account: Account, now: float) -> Admission:
        """Count one request of ``key`` at ``now``, or say why it is refused."""
        resets_at = self._resets_at(now)
        limit = account.requests_per_day
        requests, per_seconds = self.rate_limit
        with self._lock:
            counters = self._counters.setdefault(key, _Counters())
            window_now = self._window_time(now)
            self._roll(counters, now, window_now)
            remaining = max(0, limit - counters.used)
            if counters.used >= limit:
                return Admission("DV_QUOTA_DAILY", limit, 0, resets_at, now, resets_at - now)
            if len(counters.window) >= requests:
                wait = counters.window[0] + per_seconds - window_now
                return Admission(
                    "DV_QUOTA_RATE", limit, remaining, resets_at, now, max(wait, 0.001)
                )
            if counters.in_flight >= account.max_concurrency:
                return Admission("DV_QUOTA", limit, remaining, resets_at, now, 1.0)
            counters.used += 1
            counters.window.append(window_now)
            counters.in_flight += 1
            return Admission(None, limit, limit - counters.used, resets_at, now)

    def release(self, key: str) -> None:
        """The admitted request of ``key`` has been answered."""
        with self._lock:
            counters = self._counters.get(key)
            if counters is not None and counters.in_flight:
                counters.in_flight -= 1

    def usage(self, key: str, account: Account | None) -> dict[str, int]:
        """The key's counters now: used today, remaining, window count, in flight."""
        now = self._clock()
        limit = account.requests_per_day if account is not None else 0
        with self._lock:
            counters = self._counters.setdefault(key, _Counters())
            self._roll(counters, now, self._window_time(now))
            return {
                "used_today": counters.used,
                "remaining": max(0, limit - counters.used),
                "window_count": len(counters.window),
                "in_flight": counters.in_flight,
                "requests_per_day": limit,
            }
