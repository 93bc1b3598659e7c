"""History answers into DataFrames, and what the memory cache costs in memory.

1. Frames: the same answer bytes (100 symbols x 5 years and x 20 years of
   daily bars, made here: 90 stocks with int prices, 10 indices with float
   points, a few missing volumes) taken to a pandas and a polars frame.
   Ours is the client's road from the bytes: the engine's decode (history
   columns straight into compact buffers), the schema checks, the records,
   ``to_pandas()`` / ``to_polars()``. The obvious way: ``orjson.loads``, one
   DataFrame per symbol from its lists, concat, the time column parsed, the
   (symbol, time) index set. Both results are checked equal before timing.
2. Memory: a child process fills an async client's memory cache (the
   default 64 MiB bound) with history answers served by an in-process
   transport, then calls ``cache_clear()`` and fills it again; it reports
   RSS growth over the bound at each step (informative rows: RSS is not a
   timing, so no ratio of two sides).
"""

from __future__ import annotations

import datetime as dt
import json
import random
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

import orjson
from _report import Pair, Report, pair_runs

VN = "Asia/Ho_Chi_Minh"


def sessions(years: int, first: dt.date = dt.date(2005, 1, 3)) -> list[str]:
    days: list[str] = []
    day = first
    while len(days) < 250 * years:
        if day.weekday() < 5:
            days.append(day.isoformat())
        day += dt.timedelta(days=1)
    return days


def answer(symbols: int, years: int, seed: int = 0) -> bytes:
    """A history answer as the service shapes it."""
    rng = random.Random(seed)
    days = sessions(years)
    data: dict[str, Any] = {}
    for i in range(symbols):
        index = i % 10 == 9
        prices: list[Any] = [
            round(rng.uniform(500, 1500), 2) if index else rng.randrange(1_000, 90_000, 50)
            for _ in days
        ]
        volume: list[Any] = [rng.randrange(0, 10**7) for _ in days]
        if i % 7 == 0:
            volume[len(days) // 2] = None
        data[f"S{i:03d}"] = {
            "time": days,
            "open": prices,
            "high": prices,
            "low": prices,
            "close": prices,
            "volume": volume,
        }
    return orjson.dumps({"data": data, "errors": {}})


def ours_history(body: bytes) -> Any:
    """The engine's road from an answer's bytes to the client's records."""
    from dravina import _columns, _schemas
    from dravina._core.engine import _decode
    from dravina.records import _read_history

    raw = _decode(body, "history")
    _schemas.check_answer("history", raw)
    data = {}
    for symbol, payload in raw["data"].items():
        _schemas.check_payload("history", symbol, payload)
        data[symbol] = _columns.compact("history", payload)
    return _read_history({"data": data, "errors": {}}, "1D")


def obvious_pandas(body: bytes) -> Any:
    import pandas as pd

    frames = []
    for symbol, payload in orjson.loads(body)["data"].items():
        frame = pd.DataFrame(payload)
        frame["symbol"] = symbol
        frames.append(frame)
    table = pd.concat(frames, ignore_index=True)
    table["time"] = pd.to_datetime(table["time"]).dt.tz_localize(VN)
    return table.set_index(["symbol", "time"]).sort_index()


def obvious_polars(body: bytes) -> Any:
    import polars as pl

    frames = [
        pl.DataFrame(payload).with_columns(symbol=pl.lit(symbol))
        for symbol, payload in orjson.loads(body)["data"].items()
    ]
    table = pl.concat(frames, how="vertical_relaxed")
    return table.with_columns(
        pl.col("time").str.to_date().cast(pl.Datetime("us")).dt.replace_time_zone(VN)
    )


def timer(fn: Callable[[bytes], object], body: bytes) -> Callable[[int], float]:
    def run(n: int) -> float:
        t0 = time.perf_counter()
        for _ in range(n):
            fn(body)
        return time.perf_counter() - t0

    return run


def frames(report: Report) -> None:
    import numpy as np

    sizes = [(10, 1)] if report.quick else [(100, 5), (100, 20)]
    for symbols, years in sizes:
        body = answer(symbols, years)
        label = f"{symbols} sym x {years} y"
        mine, theirs = ours_history(body).to_pandas(), obvious_pandas(body)
        assert mine.index.equals(theirs.index)
        for name in ("close", "volume"):
            assert np.array_equal(
                mine[name].to_numpy(dtype="float64", na_value=np.nan),
                theirs[name].to_numpy(dtype="float64", na_value=np.nan),
                equal_nan=True,
            ), name
        mine_pl, theirs_pl = ours_history(body).to_polars(), obvious_polars(body)
        assert mine_pl["close"].cast(float).to_list() == theirs_pl["close"].cast(float).to_list()
        assert mine_pl["time"].to_list() == theirs_pl["time"].to_list()
        for kind, ours, theirs, target in (
            ("pandas", lambda b: ours_history(b).to_pandas(), obvious_pandas, ">= 3"),
            ("polars", lambda b: ours_history(b).to_polars(), obvious_polars, ">= 2"),
        ):
            p = pair_runs(timer(ours, body), timer(theirs, body), number=2, rounds=7)
            report.speedup(
                f"history {label} bytes -> {kind}",
                p,
                target,
                f"orjson + {kind} DataFrame per symbol + concat",
            )
        print(f"    {label}: {len(mine):,} rows, {len(body) / 2**20:.1f} MiB of JSON")


# The child of the memory measure: prints one JSON line of RSS figures (bytes).
MEMORY = r"""
import asyncio, datetime as dt, gc, json, os, random, sys
import httpx, orjson
import dravina

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

QUICK = sys.argv[1] == "quick"
DAYS = []
day = dt.date(2000, 1, 3)
while day < dt.date(2025, 1, 1):
    if day.weekday() < 5:
        DAYS.append(day)
    day += dt.timedelta(days=1)
TEXT = [d.isoformat() for d in DAYS]

def handler(request):
    op = request.url.path.strip("/")
    q = request.url.params
    if op == "handshake":
        body = {"server": "bench", "api_version": "1", "limits": {
            "max_symbols_per_request": 50, "max_history_days": 20 * 366,
            "requests_per_day": 10**12, "requests_remaining": 10**12, "max_concurrency": 4}}
    elif op == "calendar":
        body = {"sessions": TEXT}
    else:
        first, last = q["start"], q["end"]
        days = [t for t in TEXT if first <= t <= last]
        rng = random.Random(hash((q["symbols"], first)))
        data = {}
        for s in q["symbols"].split(","):
            px = [rng.randrange(1000, 90000, 50) for _ in days]
            data[s] = {"time": days, "open": px, "high": px, "low": px, "close": px,
                       "volume": [rng.randrange(0, 10**7) for _ in days]}
        body = {"data": data, "errors": {}}
    return httpx.Response(200, content=orjson.dumps(body),
                          headers={"content-type": "application/json"})

async def fill(c, rounds):
    for k in range(rounds):
        start = dt.date(2001, 1, 1) + dt.timedelta(days=3 * k)
        await c.history([f"S{i:03d}" for i in range(40)], start=start,
                        end=start + dt.timedelta(days=5 * 365), errors="raise")

async def main():
    async with dravina.async_client(api_key="dv-bench", base_url="http://sandbox.local",
                                    transport=httpx.MockTransport(handler),
                                    cache_size=10**6) as c:  # bound by bytes, not entries
        await fill(c, 1)
        c.cache_clear()
        gc.collect()
        base = rss()
        bound = c.cache_stats()["max_bytes"]
        rounds = 3 if QUICK else 40  # each call ~ 40 x 1250 bars
        await fill(c, rounds)
        gc.collect()
        full, held = rss(), c.cache_stats()["bytes"]
        c.cache_clear()
        gc.collect()
        cleared = rss()
        await fill(c, rounds)
        gc.collect()
        refilled = rss()
    print(json.dumps({"bound": bound, "base": base, "full": full, "held": held,
                      "cleared": cleared, "refilled": refilled}))

asyncio.run(main())
"""


def memory(report: Report) -> None:
    out = subprocess.run(
        [sys.executable, "-c", MEMORY, "quick" if report.quick else "full"],
        capture_output=True,
        text=True,
        check=True,
    )
    m = json.loads(out.stdout.strip().splitlines()[-1])
    bound = m["bound"]
    growth = {k: (m[k] - m["base"]) / bound for k in ("full", "cleared", "refilled")}
    for step, what in (
        ("full", "after filling"),
        ("cleared", "after cache_clear()"),
        ("refilled", "after filling again"),
    ):
        # An informative row: the figure is RSS growth over the bound (a
        # count, not a time); "ours" holds it, "other" the bound (1.0).
        row_pair = Pair([growth[step]], [1.0])
        report.cost(
            f"memory cache RSS growth / bound, {what}",
            row_pair,
            "" if step == "cleared" else "<= 1.5",
            "the bound (64 MiB)",
        )
    print(
        f"    bound {bound / 2**20:.0f} MiB, cache counts {m['held'] / 2**20:.1f} MiB; RSS growth "
        + ", ".join(
            f"{k} {(m[k] - m['base']) / 2**20:.1f} MiB" for k in ("full", "cleared", "refilled")
        )
    )


def main() -> int:
    report = Report.from_argv("history answers into DataFrames; the memory cache's memory")
    frames(report)
    memory(report)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
