"""The public client: a large download into one DataFrame, and a method's cost over fetch.

    python benchmarks/bench_client.py [--quick] [--check] [--json PATH]

1. ``history`` of 100 symbols over five years into one pandas DataFrame, from
   the sandbox on loopback (served by another process, so server and client
   do not share a GIL): ``c.history(symbols, ...).to_pandas()`` against the
   obvious path a competent user writes with httpx (one request per symbol,
   ``response.json()``, ``pandas.DataFrame`` of the payload, ``pandas.concat``,
   the time column parsed into the index). Both sides make the same table
   (a DatetimeIndex in Vietnam time, the symbol and the OHLCV columns); the
   ratio is rows per second, ours over theirs. Our cache is off.
2. The cost of a typed method over ``fetch`` of the same operation with the
   same parameters (argument checks, the record, the many-symbol shape), on
   the in-process sandbox with the answer in the cache, so that the fixed
   part is as large a share as it can be.
"""

from __future__ import annotations

import asyncio
import datetime as dt
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _report import Report, pair, pair_runs

import dravina

# A key whose daily quota is far beyond what a benchmark spends: the client
# paces against the daily quota, and its waits are not what is measured here.
BENCH_KEY = "dv-sandbox-bench"

SERVER = f"""
import sys
from dataclasses import replace
from dravina.sandbox import TIERS, serve
keys = {{{BENCH_KEY!r}: replace(TIERS["pro"], requests_per_day=10**12)}}
with serve(seed=0, keys=keys, rate_limit=(1_000_000, 1.0)) as live:
    print(live.base_url, flush=True)
    sys.stdin.read()
"""


def bench_sandbox() -> object:
    """An in-process sandbox that knows BENCH_KEY."""
    from dataclasses import replace

    from dravina.sandbox import TIERS, Sandbox

    return Sandbox(seed=0, keys={BENCH_KEY: replace(TIERS["pro"], requests_per_day=10**12)},
                   rate_limit=(1_000_000, 1.0))  # fmt: skip


@contextmanager
def loopback_sandbox() -> Iterator[tuple[str, str]]:
    """The sandbox on 127.0.0.1 in a child process; stopped when stdin closes."""
    proc = subprocess.Popen(
        [sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        assert proc.stdout is not None
        yield proc.stdout.readline().strip(), BENCH_KEY
    finally:
        assert proc.stdin is not None
        proc.stdin.close()
        proc.wait(timeout=30)


def download(report: Report) -> None:
    import httpx
    import pandas as pd

    end = dt.date(2025, 12, 31)
    start = dt.date(2021, 1, 1)
    with loopback_sandbox() as (base_url, api_key):
        with dravina.client(api_key=api_key, base_url=base_url, cache_size=0) as c:
            symbols = [s.symbol for s in c.listing() if s.type == "stock"][:100]
            http = httpx.Client(base_url=base_url, headers={"X-API-Key": api_key}, timeout=60)
            query = {"start": start.isoformat(), "end": end.isoformat()}

            def ours_once() -> pd.DataFrame:
                return c.history(symbols, start=start, end=end).to_pandas()

            def obvious_once() -> pd.DataFrame:
                frames = []
                for symbol in symbols:
                    response = http.get("/history", params={"symbols": symbol, **query})
                    response.raise_for_status()
                    frame = pd.DataFrame(response.json()["data"][symbol])
                    frame["symbol"] = symbol
                    frames.append(frame)
                # The same shape as the client's frame: indexed by (symbol, time), sorted.
                table = pd.concat(frames, ignore_index=True)
                table["time"] = pd.to_datetime(table["time"]).dt.tz_localize("Asia/Ho_Chi_Minh")
                return table.set_index(["symbol", "time"]).sort_index()

            mine, theirs = ours_once(), obvious_once()
            assert (
                len(mine) == len(theirs)
                and (mine["close"].to_numpy() == theirs["close"].to_numpy()).all()
            )
            rows = len(mine)

            def timer(fn: Callable[[], object]) -> Callable[[int], float]:
                def run(n: int) -> float:
                    t0 = time.perf_counter()
                    for _ in range(n):
                        fn()
                    return time.perf_counter() - t0

                return run

            p = pair_runs(timer(ours_once), timer(obvious_once), number=2, rounds=5)
            report.speedup("history 100 sym x 5 y -> DataFrame (rows/s)", p, ">= 2",
                           "httpx + json() + DataFrame per symbol + concat")  # fmt: skip
            print(
                f"    {rows:,} rows: ours {rows / p.best_ours:,.0f} rows/s, obvious {rows / p.best_other:,.0f} rows/s"
            )
            http.close()


def overhead(report: Report) -> None:
    from _report import Pair

    sandbox: Any = bench_sandbox()
    symbols = ["HPG", "VCB", "FPT", "MWG", "VNM"]
    start, end = dt.date(2024, 1, 1), dt.date(2024, 12, 31)
    quotes = ("c.quotes(symbols)", "c.fetch('quotes', symbols=symbols)")
    history = ("c.history('HPG', start=start, end=end)",
               "c.fetch('history', symbols=['HPG'], start=start, end=end, interval='1D')")  # fmt: skip
    # With the cache off every call is a request to the in-process sandbox
    # (the target rows); with it on, the fixed part of the method is the
    # largest share it can be (informative rows).
    for label, cache, target, number in (
        ("request", 0, "<= 1.10", 300),
        ("cache hit", 256, "", 1000),
    ):
        settings = {"api_key": BENCH_KEY, "base_url": sandbox.base_url, "transport": sandbox.transport(),
                    "cache_size": cache, "cache_ttl": 3600.0}  # fmt: skip
        with dravina.client(**settings) as c:
            env = {"c": c, "symbols": symbols, "start": start, "end": end}
            c.quotes(symbols)
            c.history("HPG", start=start, end=end)
            p = pair(*quotes, env, number=number, rounds=7)
            report.cost(f"Client.quotes over fetch, 5 symbols ({label})", p, target, "fetch")
            p = pair(*history, env, number=number, rounds=7)
            report.cost(f"Client.history over fetch, 1 symbol x 1 y ({label})", p, target, "fetch")

        async def run_async(settings: dict[str, object], number: int) -> Pair:
            loop = asyncio.get_running_loop()
            async with dravina.async_client(**settings) as ac:  # type: ignore[arg-type]
                await ac.quotes(symbols)

                async def ours(n: int) -> float:
                    t0 = loop.time()
                    for _ in range(n):
                        await ac.quotes(symbols)
                    return loop.time() - t0

                async def other(n: int) -> float:
                    t0 = loop.time()
                    for _ in range(n):
                        await ac.fetch("quotes", symbols=symbols)
                    return loop.time() - t0

                n, rounds = (5, 2) if QUICK else (number, 7)
                a: list[float] = []
                b: list[float] = []
                for i in range(rounds):  # alternating which side goes first, as pair_runs does
                    first, second = (ours, other) if i % 2 == 0 else (other, ours)
                    x = await first(n) / n
                    y = await second(n) / n
                    a.append(x if first is ours else y)
                    b.append(y if first is ours else x)
                return Pair(a, b)

        settings["transport"] = sandbox.transport()
        p = asyncio.run(run_async(settings, number))
        report.cost(f"AsyncClient.quotes over fetch, 5 symbols ({label})", p, target, "fetch")


QUICK = False


def main() -> int:
    global QUICK
    report = Report.from_argv(
        "dravina.Client: a large download into a DataFrame; a method's cost over fetch"
    )
    QUICK = report.quick
    overhead(report)
    download(report)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
