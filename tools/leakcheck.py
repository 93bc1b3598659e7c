"""Reference- and heap-leak check over the whole core.

Calls every module's main entry points many times and fails when the number
of allocated Python blocks or the *current* resident set size keeps growing.
Blocks catch a lost reference; RSS catches memory the C++ code allocates
itself, which no block count sees.

    python tools/leakcheck.py

Resolution: with the default 20 000 calls and 1 MiB of RSS slack, a heap
leak of about 50 bytes a call shows; a lost block a call always does (the
block slack is below the number of calls).
"""

from __future__ import annotations

import asyncio
import datetime as dt
import gc
import importlib
import os
import resource
import sys
import tempfile
import types
from collections.abc import Callable, Coroutine
from typing import Any

ROUNDS = 20_000
RSS_SLACK_KB = 1_024
_PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024 if hasattr(os, "sysconf") else 4


def rss_kb() -> int:
    """Current resident set size (peak size where /proc is missing)."""
    try:
        with open("/proc/self/statm", encoding="ascii") as f:
            return int(f.read().split()[1]) * _PAGE_KB
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def growth(fn: Callable[[], object], rounds: int) -> tuple[int, int]:
    """(blocks, KiB of RSS) still held after `rounds` calls, after a warm-up."""
    for _ in range(max(200, rounds // 10)):
        fn()
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_kb()
    for _ in range(rounds):
        fn()
    gc.collect()
    return sys.getallocatedblocks() - blocks, rss_kb() - rss


def measure(
    name: str, fn: Callable[[], object], rounds: int, kept: Callable[[], object] | None = None
) -> bool:
    """Fails when fn's calls keep memory; `kept` is a call whose retained
    memory is by design (subtracted: fn may keep that much, no more)."""
    slack = min(500, rounds // 4)
    grew, rss_grew = growth(fn, rounds)
    if kept is not None:
        by_design = growth(kept, rounds)
        grew, rss_grew = grew - by_design[0], rss_grew - by_design[1]
    ok = grew < slack and rss_grew < RSS_SLACK_KB
    print(f"{'ok  ' if ok else 'LEAK'} {name:48} {rounds:6d} calls  blocks {grew:+6d} (slack {slack})  "
          f"rss {rss_grew:+6d} KiB")  # fmt: skip
    return ok


def swallow(fn: Callable[[], object]) -> Callable[[], None]:
    def run() -> None:
        try:
            fn()
        except Exception:
            pass

    return run


def drive(coro: Coroutine[Any, Any, Any]) -> Any:
    """Runs a coroutine that must not suspend (the injected sleepers never do)."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("coroutine suspended")


def load(name: str) -> Any:
    """The module, or a stand-in whose every attribute raises the import error,
    so a missing module fails its own checks rather than the whole run."""
    try:
        return importlib.import_module(name)
    except ImportError as exc:
        error = exc

        class Missing(types.ModuleType):
            def __getattr__(self, attr: str) -> Any:
                raise error

        return Missing(name)


Check = tuple[str, Callable[[], object], int, Callable[[], object] | None]

# A history answer with every kind of cell the decoder packs, and one whose
# column does not fit a buffer (ints and floats mixed), with escapes.
BARS = (
    b'{"data": {"HPG": {"time": ["2024-01-02", "2024-01-03"], "open": [25000, 25100], '
    b'"high": [1.5, null], "low": [1, 2], "close": [null, 3], "volume": [10, null]}}, '
    b'"errors": {"X": {"code": "DV_X", "message": "m\\u1ea1"}}}'
)
MIXED = b'{"data": {"HPG": {"time": ["2024-01-02", "x"], "open": [1, 2.5], "close": [1, "a"]}}}'


def checks() -> list[Check]:
    _probe = load("dravina._core._probe")
    dispatch = load("dravina._core.dispatch")
    portal = load("dravina._core.runtime.portal")
    planner = load("dravina._core.planner")
    columns = load("dravina._core.columns")
    throttle = load("dravina._core.throttle")
    trading = load("dravina._core.calendar.trading")
    catalog = load("dravina._core.errors.catalog")
    retry = load("dravina._core.transport.retry")

    class Cfg:
        base_url = "http://local"
        max_concurrency = 4

    class Engine:
        def __init__(self, config: object) -> None:
            self.config = config
            self.rate_limit = None
            self.bucket_state = None

        async def fetch(self, op_id: str, **kw: object) -> str:
            return op_id

        async def call(self, op_id: str, **kw: object) -> dict[str, str]:
            return {"op": op_id}

        async def ensure_handshake(self) -> dict[str, object]:
            return {"limits": {"max_symbols_per_request": 2}}

        async def aclose(self) -> None:
            pass

    dispatch.resolve = lambda **kw: Cfg()
    dispatch.Engine = Engine
    session = dispatch.new_session()
    loop = asyncio.new_event_loop()

    def session_life() -> None:
        dispatch.close(dispatch.new_session())

    def portal_life() -> None:
        # A portal stays registered with atexit and the fork hook for the
        # process's life, by design: a blocking session may keep that, no more.
        portal.Portal().close()

    async def async_session() -> None:
        await dispatch.aclose(await dispatch.new_async_session())

    async def nothing(seconds: float) -> None:
        pass

    def bucket(**kw: Any) -> Any:
        b = throttle.TokenBucket(clock=lambda: 1_700_000_000.0, sleep=nothing, **kw)
        b.observe(
            {
                "X-RateLimit-Limit": "1e12",
                "X-RateLimit-Remaining": "1e12",
                "X-RateLimit-Reset": "3600",
            }
        )
        return b

    headers = {
        "X-RateLimit-Limit": "1000",
        "X-RateLimit-Remaining": "900",
        "X-RateLimit-Reset": "3600",
    }
    watched = bucket()
    free = bucket(capacity=1e12)  # a token is always free: no wait
    paced = bucket()
    paced._tokens = -1e9  # every booking computes a wait (the sleeper returns at once)
    refused = bucket()
    refused._tokens = -1e9

    moment = dt.datetime(2025, 3, 4, 10, 0, tzinfo=dt.timezone(dt.timedelta(hours=7)))
    cal = trading.TradingCalendar(now=lambda: moment)
    sessions = [dt.date(2025, 1, 2) + dt.timedelta(days=i) for i in range(60)]
    os.environ["XDG_CACHE_HOME"] = tempfile.mkdtemp(
        prefix="dravina-leakcheck-"
    )  # the cache file goes here

    return [
        ("_probe.selftest", _probe.selftest, ROUNDS, None),
        ("dispatch.fetch", lambda: dispatch.fetch(session, "op", k=1), 5_000, None),
        ("dispatch.afetch", lambda: loop.run_until_complete(dispatch.afetch(session, "op", k=1)), ROUNDS, None),
        ("dispatch._get (invalid)", swallow(lambda: dispatch._get(object())), ROUNDS, None),
        ("dispatch.new_session + close", session_life, 2_000, portal_life),
        ("dispatch.new_async_session + aclose", lambda: loop.run_until_complete(async_session()), ROUNDS, None),
        ("throttle.TokenBucket.observe", lambda: watched.observe(headers), ROUNDS, None),
        ("throttle.TokenBucket.state", lambda: watched.state, ROUNDS, None),
        ("throttle.TokenBucket.acquire (free token)", lambda: drive(free.acquire()), ROUNDS, None),
        ("throttle.TokenBucket.acquire (paced wait)", lambda: drive(paced.acquire(budget=1e18)), ROUNDS, None),
        ("throttle.TokenBucket.acquire (refused)", swallow(lambda: drive(refused.acquire(budget=0))), ROUNDS, None),
        ("retry.parse_retry_after", lambda: retry.parse_retry_after("120"), ROUNDS, None),
        ("retry.parse_retry_after (date)", lambda: retry.parse_retry_after("Tue, 14 Nov 2023 22:13:50 GMT"), ROUNDS, None),
        ("retry.decide", lambda: retry.decide(attempt=1, max_retries=3, status=503, remaining_budget=60.0), ROUNDS, None),
        ("catalog.build", lambda: catalog.build(status=429, body={"error": {"code": "DV_QUOTA_RATE"}}), ROUNDS, None),
        ("catalog.build_symbol_error", lambda: catalog.build_symbol_error("HPG", {"code": "DV_DATA_EMPTY"}), ROUNDS, None),
        ("planner.normalize_symbols", lambda: planner.normalize_symbols("hpg, vcb ,fpt"), ROUNDS, None),
        ("planner.normalize_symbols (bad)", swallow(lambda: planner.normalize_symbols("")), ROUNDS, None),
        ("planner.op_path", lambda: planner.op_path("/quotes/daily/"), ROUNDS, None),
        ("planner.op_path (bad)", swallow(lambda: planner.op_path("a/../b")), ROUNDS, None),
        ("planner.gather_pages", lambda: loop.run_until_complete(
            planner.gather_pages(Engine(Cfg()), "op", symbols=["A", "B", "C"], params={})), ROUNDS, None),
        ("columns.decode_bars", lambda: columns.decode_bars(BARS), ROUNDS, None),
        ("columns.decode_bars (a column kept as a list)", lambda: columns.decode_bars(MIXED), ROUNDS, None),
        ("columns.decode_bars (not taken)", lambda: columns.decode_bars(b'{"data": {"A": [1,'), ROUNDS, None),
        ("trading.is_trading_day", lambda: cal.is_trading_day(moment), ROUNDS, None),
        ("trading.is_settled", lambda: cal.is_settled(dt.date(2025, 3, 3)), ROUNDS, None),
        ("trading.last_completed_session", cal.last_completed_session, ROUNDS, None),
        ("trading.load", lambda: cal.load(sessions), ROUNDS, None),
        ("trading.save_cached + load_cached", lambda: (trading.save_cached(sessions), trading.load_cached()), 2_000, None),
    ]  # fmt: skip


def main() -> int:
    ok = True
    for name, fn, rounds, kept in checks():
        try:
            fn()
        except Exception as exc:  # an entry point whose signature moved: report, do not hide
            print(f"ERR  {name:48} {type(exc).__name__}: {exc}")
            ok = False
            continue
        ok &= measure(name, fn, rounds, kept)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
