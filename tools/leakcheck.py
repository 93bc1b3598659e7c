"""Reference-leak check over the whole core.

Calls every module's main entry points many times and fails when the number of
allocated blocks or the resident set size keeps growing.

    python tools/leakcheck.py
"""

from __future__ import annotations

import asyncio
import gc
import resource
import sys
from collections.abc import Callable

ROUNDS = 20_000
BLOCK_SLACK = 500
RSS_SLACK_KB = 8_192


def rss_kb() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def measure(name: str, fn: Callable[[], object], rounds: int = ROUNDS) -> bool:
    for _ in range(500):
        fn()
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_kb()
    for _ in range(rounds):
        fn()
    gc.collect()
    grew, rss_grew = sys.getallocatedblocks() - blocks, rss_kb() - rss
    ok = grew < BLOCK_SLACK and rss_grew < RSS_SLACK_KB
    print(f"{'ok  ' if ok else 'LEAK'} {name:45} blocks {grew:+6d}  rss {rss_grew:+6d} KiB")
    return ok


def swallow(fn: Callable[[], object]) -> Callable[[], None]:
    def run() -> None:
        try:
            fn()
        except Exception:
            pass

    return run


def checks() -> list[tuple[str, Callable[[], object]]]:
    import importlib
    import types

    def load(name: str):
        # a missing module fails its own checks, not the whole run
        try:
            return importlib.import_module(name)
        except ImportError as exc:
            error = exc

            class Missing(types.ModuleType):
                def __getattr__(self, attr):
                    raise error

            return Missing(name)

    _probe = load("dravina._core._probe")
    dispatch = load("dravina._core.dispatch")
    planner = load("dravina._core.planner")
    throttle = load("dravina._core.throttle")
    trading = load("dravina._core.calendar.trading")
    catalog = load("dravina._core.errors.catalog")
    retry = load("dravina._core.transport.retry")

    class Cfg:
        base_url = "http://local"

    class Engine:
        def __init__(self, config):
            self.config = config
            self.rate_limit = None
            self.bucket_state = None

        async def fetch(self, op_id, **kw):
            return op_id

        async def call(self, op_id, **kw):
            return {"op": op_id}

        async def ensure_handshake(self):
            return {"limits": {"max_symbols_per_request": 2}}

        async def aclose(self):
            pass

    dispatch.resolve = lambda **kw: Cfg()
    dispatch.Engine = Engine
    session = dispatch.new_session()
    loop = asyncio.new_event_loop()
    bucket = swallow(lambda: None) if isinstance(throttle, types.ModuleType) and not hasattr(
        throttle, "TokenBucket") else throttle.TokenBucket(clock=lambda: 1_700_000_000.0, sleep=None)
    headers = {"X-RateLimit-Limit": "1000", "X-RateLimit-Remaining": "900", "X-RateLimit-Reset": "3600"}
    cal = trading.TradingCalendar() if hasattr(trading, "TradingCalendar") else None
    import datetime as dt

    day = dt.date(2026, 12, 16)
    engine = Engine(Cfg())
    engine.config = type("C", (), {"max_concurrency": 4})()
    return [
        ("_probe.selftest", _probe.selftest),
        ("dispatch.fetch", lambda: dispatch.fetch(session, "op", k=1)),
        ("dispatch.afetch", lambda: loop.run_until_complete(dispatch.afetch(session, "op", k=1))),
        ("dispatch._get (invalid)", swallow(lambda: dispatch._get(object()))),
        ("throttle.TokenBucket.observe", lambda: bucket.observe(headers)),
        ("throttle.TokenBucket.state", lambda: bucket.state),
        ("retry.parse_retry_after", lambda: retry.parse_retry_after("120")),
        ("retry.decide", lambda: retry.decide(attempt=1, max_retries=3, status=503, remaining_budget=60.0)),
        ("catalog.build", lambda: catalog.build(status=429, body={"error": {"code": "DV_QUOTA_RATE"}})),
        ("planner.normalize_symbols", lambda: planner.normalize_symbols("hpg, vcb ,fpt")),
        ("planner.normalize_symbols (bad)", swallow(lambda: planner.normalize_symbols(""))),
        ("planner.gather_pages", lambda: loop.run_until_complete(
            planner.gather_pages(engine, "op", symbols=["A", "B", "C"], params={}))),
        ("trading.is_trading_day", lambda: cal.is_trading_day(day)),
    ]


def main() -> int:
    ok = True
    for name, fn in checks():
        try:
            fn()
        except Exception as exc:  # an entry point whose signature moved: report, do not hide
            print(f"ERR  {name:45} {type(exc).__name__}: {exc}")
            ok = False
            continue
        ok &= measure(name, fn)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
