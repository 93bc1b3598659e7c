"""The local store: a first sync against the next session's update, and reading it back.

    python benchmarks/bench_store.py [--quick] [--check] [--json PATH]

Against the sandbox on loopback, served by another process (as in
bench_client.py), with 300 symbols over ten years (``--quick``: 20 symbols
over two years, which only shows that it still runs):

1. ``c.sync(symbols, start, end=day before)`` into a fresh store, then the
   next session's update ``c.sync(symbols)``, each with a new client (a
   process of its own would pay the same handshake): the update's time over
   the first sync's (target: at most 2 %). The update's requests are printed
   (at most ceil(300 / group size) history requests).
2. Reading everything back into one pandas DataFrame:
   ``Store.history(symbols, start, end).to_pandas()`` against fetching it
   (``c.history(...).to_pandas()``, the client's cache off; target: at least
   10 times faster) and against ``pandas.read_parquet`` of one file per
   symbol, concatenated, which is what a user keeping their own copy writes
   (target: at least 2 times faster).
"""

from __future__ import annotations

import datetime as dt
import math
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _report import Pair, Report  # noqa: E402
from bench_client import loopback_sandbox  # noqa: E402

import dravina  # noqa: E402
from dravina.store import Store  # noqa: E402


def _timed(fn):  # type: ignore[no-untyped-def]
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def sync_and_update(report: Report, base_url: str, key: str, symbols: list[str], start: dt.date,
                    rounds: int, scratch: Path) -> Path:  # fmt: skip
    with dravina.client(api_key=key, base_url=base_url) as c:
        last = c.last_completed_session()
        sessions = c.calendar(last.year - 1, last.year).sessions
        before = max(d for d in sessions if d < last)
        group = c.server_info().limits.max_symbols_per_request or 20
    firsts: list[float] = []
    updates: list[float] = []
    path = scratch / "store"
    for i in range(rounds):
        shutil.rmtree(path, ignore_errors=True)
        with dravina.client(api_key=key, base_url=base_url, cache_size=0) as c:
            first, summary = _timed(lambda: c.sync(symbols, start=start, end=before, store=path))
        with dravina.client(api_key=key, base_url=base_url, cache_size=0) as c:
            update, upd = _timed(lambda: c.sync(symbols, store=path))
        firsts.append(first)
        updates.append(update)
        if i == 0:
            print(f"    first sync: {summary}")
            print(f"    update:     {upd}")
            bound = math.ceil(len(symbols) / group)
            print(f"    update history requests {upd.requests} (bound ceil({len(symbols)}/{group}) = {bound})")
            assert upd.requests <= bound and upd.rows == len(symbols)
    report.cost(f"sync: next session's update over first sync ({len(symbols)} sym)", Pair(updates, firsts),
                "<= 0.02", "first sync of the same symbols")  # fmt: skip
    return path


def reading(report: Report, base_url: str, key: str, symbols: list[str], start: dt.date, path: Path,
            rounds: int, scratch: Path) -> None:  # fmt: skip
    import pandas as pd

    with Store(path) as store, dravina.client(api_key=key, base_url=base_url, cache_size=0) as c:
        end = store.coverage(symbols[0])[symbols[0]][-1][1]
        ours = store.history(symbols, start, end).to_pandas()
        fetched = c.history(symbols, start=start, end=end).to_pandas()
        pd.testing.assert_frame_equal(ours, fetched)
        # One Parquet file per symbol, as a user keeping their own copy would write it.
        folder = scratch / "per-symbol"
        folder.mkdir(exist_ok=True)
        for symbol, frame in fetched.groupby("symbol", observed=True):
            frame.drop(columns="symbol").to_parquet(folder / f"{symbol}.parquet")

        def own_files() -> pd.DataFrame:
            frames = []
            for symbol in symbols:
                frame = pd.read_parquet(folder / f"{symbol}.parquet")
                frame.insert(0, "symbol", symbol)
                frames.append(frame)
            return pd.concat(frames)

        assert len(own_files()) == len(ours)
        a: list[float] = []
        b: list[float] = []
        f: list[float] = []
        for _ in range(rounds):
            a.append(_timed(lambda: store.history(symbols, start, end).to_pandas())[0])
            b.append(_timed(lambda: c.history(symbols, start=start, end=end).to_pandas())[0])
            f.append(_timed(own_files)[0])
        print(f"    {len(ours):,} rows")
        report.speedup(f"read {len(symbols)} sym from the store -> DataFrame", Pair(a, b), ">= 10",
                       "fetching them (client cache off)")  # fmt: skip
        report.speedup(f"read {len(symbols)} sym from the store -> DataFrame", Pair(a, f), ">= 2",
                       "pd.read_parquet, one file per symbol + concat")  # fmt: skip


def main() -> int:
    report = Report.from_argv("dravina.store: first sync against the next update; reading it back")
    count, years, rounds = (20, 2, 2) if report.quick else (300, 10, 5)
    scratch = Path(tempfile.mkdtemp(prefix="dravina-bench-store-"))
    try:
        with loopback_sandbox() as (base_url, key):
            with dravina.client(api_key=key, base_url=base_url) as c:
                symbols = [s.symbol for s in c.listing()][:count]
                last = c.last_completed_session()
            start = dt.date(last.year - years, last.month, 1)
            path = sync_and_update(report, base_url, key, symbols, start, rounds, scratch)
            reading(report, base_url, key, symbols, start, path, rounds, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
