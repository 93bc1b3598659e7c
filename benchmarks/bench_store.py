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
3. Why the store is Parquet segments read by DuckDB rather than one DuckDB
   database file (informative rows): writing the next session's update,
   one write per group as sync does (segments: one file each; the database:
   open, one transaction, close, since only one process may hold it open
   for writing), and reading everything back into Arrow, the same rows in
   both.
4. Resilience, counted rather than timed (printed, no row), with the free
   tier's request shape (5 codes, 366 days, 2 at a time: 660 requests for
   300 symbols x 10 years): a sync killed with SIGKILL at random points (20
   times; ``--quick``: 2, on 10 symbols x 2 years), then resumed:
   the store equals an uninterrupted sync's, row for row, and the requests
   of all the runs over the uninterrupted sync's (target: at most 1.1);
   then 4 processes syncing one store on one shared quota (the file store):
   (symbol, range) pairs asked twice and 429 answers (target: none).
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

from _report import Pair, Report
from bench_client import loopback_sandbox

import dravina
from dravina.store import Store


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
            print(
                f"    update history requests {upd.requests} (bound ceil({len(symbols)}/{group}) = {bound})"
            )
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
        for symbol, frame in fetched.groupby(level="symbol"):
            frame.droplevel("symbol").to_parquet(folder / f"{symbol}.parquet")

        def own_files() -> pd.DataFrame:
            frames = [pd.read_parquet(folder / f"{symbol}.parquet") for symbol in symbols]
            return pd.concat(frames, keys=symbols, names=["symbol"])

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


def engines(report: Report, path: Path, symbols: list[str], rounds: int, scratch: Path) -> None:
    import duckdb
    import pyarrow as pa
    import pyarrow.compute

    with Store(path) as store:
        rows = store.sql("select * from bars order by symbol, time").to_arrow_table()
        last = store.sql("select max(time) from bars").fetchall()[0][0]
        group = 20
        day = rows.filter(pa.compute.equal(rows.column("time"), pa.scalar(last, pa.date32())))
        batches = [day.slice(i, group) for i in range(0, day.num_rows, group)]
        coverage = {s: [(last, last)] for s in symbols}
        database = scratch / "bars.duckdb"
        database.unlink(missing_ok=True)
        with duckdb.connect(str(database)) as con:
            con.execute("create table bars as select * from rows")
        segments = Store(scratch / "segments")

        def write_segments(n: int) -> float:
            t0 = time.perf_counter()
            for _ in range(n):
                for batch in batches:
                    names = set(batch.column("symbol").to_pylist())
                    segments._write(batch, {s: c for s, c in coverage.items() if s in names}, ())
            return time.perf_counter() - t0

        def write_database(n: int) -> float:
            t0 = time.perf_counter()
            for _ in range(n):
                for batch in batches:
                    with duckdb.connect(str(database)) as con:
                        con.register("batch", batch)
                        con.execute("begin")
                        con.execute("insert into bars select * from batch")
                        con.execute("commit")
            return time.perf_counter() - t0

        files = [str(path / "bars" / s.name) for s in store._segments()]

        def read_segments(n: int) -> float:
            t0 = time.perf_counter()
            for _ in range(n):
                with duckdb.connect() as con:
                    con.sql(
                        "select * from read_parquet($f) order by symbol, time", params={"f": files}
                    ).to_arrow_table()
            return time.perf_counter() - t0

        def read_database(n: int) -> float:
            t0 = time.perf_counter()
            for _ in range(n):
                with duckdb.connect(str(database), read_only=True) as con:
                    con.sql("select * from bars order by symbol, time").to_arrow_table()
            return time.perf_counter() - t0

        from _report import pair_runs

        p = pair_runs(write_segments, write_database, number=1, rounds=rounds)
        report.speedup(
            f"write one session, {len(batches)} groups: segments", p, "", "one DuckDB database file"
        )
        p = pair_runs(read_segments, read_database, number=1, rounds=rounds)
        report.speedup(
            f"read {rows.num_rows:,} rows to Arrow: segments", p, "", "one DuckDB database file"
        )
        segments.close()


class _Counting:
    """ASGI middleware around the sandbox: each history request's symbols and range, and 429s."""

    def __init__(self, app: object) -> None:
        self.app = app
        self.asked: list[tuple[str, str, str]] = []
        self.refused = 0

    async def __call__(self, scope, receive, send):  # type: ignore[no-untyped-def]
        from urllib.parse import parse_qs

        if scope["type"] == "http" and scope["path"].endswith("/history"):
            # Counted when received: a request whose client was killed before the answer counts too.
            q = {k: v[0] for k, v in parse_qs(scope["query_string"].decode()).items()}
            self.asked.extend((s, q["start"], q["end"]) for s in q["symbols"].split(","))

        async def counted(message):  # type: ignore[no-untyped-def]
            if message["type"] == "http.response.start" and message["status"] == 429:
                self.refused += 1
            await send(message)

        await self.app(scope, receive, counted)


def resilience(quick: bool, scratch: Path) -> None:
    import os
    import random
    import signal
    import subprocess
    from dataclasses import replace

    from dravina.sandbox import TIERS, Faults, Sandbox
    from dravina.sandbox.server import serve

    key = "dv-bench-small"
    # The free tier's request shape (5 codes and 366 days per request), a quota that never waits, and
    # room for 4 processes of 2 requests at a time (the service counts requests in flight per key).
    shape = replace(
        TIERS["pro"], requests_per_day=10**9, max_symbols_per_request=5, max_history_days=366
    )
    sandbox = Sandbox(seed=0, keys={key: shape},
                      rate_limit=(10**6, 1.0), faults={"history": Faults(latency=(0.01, 0.03), seed=5)})  # fmt: skip
    counting = _Counting(sandbox)
    count, years, kills = (10, 2, 2) if quick else (300, 10, 20)
    with serve(counting) as live:  # type: ignore[arg-type]
        with dravina.client(api_key=key, base_url=live.base_url) as c:
            symbols = [s.symbol for s in c.listing()][:count]
            last = c.last_completed_session()
        start = dt.date(last.year - years, last.month, 1).isoformat()

        def command(path: Path, quota: str | None = None) -> tuple[list[str], dict[str, str]]:
            env = dict(
                os.environ,
                DRAVINA_API_KEY=key,
                DRAVINA_BASE_URL=live.base_url,
                DRAVINA_MAX_CONCURRENCY="2",
            )
            if quota:
                env["DRAVINA_QUOTA_STORE"] = quota
            return [sys.executable, "-m", "dravina", "sync", *symbols, "--start", start, "--store", str(path),
                    "--no-progress"], env  # fmt: skip

        argv, env = command(scratch / "whole")
        seconds, _ = _timed(lambda: subprocess.run(argv, env=env, check=True, capture_output=True))
        whole = len(counting.asked)
        # A run with nothing to do: the start-up (imports, handshake, reading the store) before any request.
        idle, _ = _timed(lambda: subprocess.run(argv, env=env, check=True, capture_output=True))
        counting.asked.clear()
        rng = random.Random(20)
        argv, env = command(scratch / "killed")
        for _ in range(kills):
            # Each kill after the start-up and a random share of the work, so the kills spread over all of it.
            proc = subprocess.Popen(
                argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
            )
            time.sleep(idle + rng.uniform(0.0, 2 * max(0.1, seconds - idle) / kills))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        during = len(counting.asked)
        subprocess.run(argv, env=env, check=True, capture_output=True)
        resumed = len(counting.asked)
        with Store(scratch / "whole") as a, Store(scratch / "killed") as b:
            query = "select * from bars order by symbol, time"
            same = a.sql(query).fetchall() == b.sql(query).fetchall()
            twice = b.sql(
                "select count(*) from (select symbol, time from bars group by all having count(*) > 1)"
            )
            duplicates = twice.fetchall()[0][0]
        print(f"    {kills} SIGKILLs in a sync of {count} sym x {years} y ({seconds:.1f} s uninterrupted), then resumed: "
              f"same rows {same}, duplicates {duplicates}; (symbol, range) pairs asked {resumed} ({during} by the "
              f"killed runs) vs {whole} uninterrupted "
              f"= {resumed / whole:.3f} (target <= 1.1)")  # fmt: skip

        counting.asked.clear()
        refused = counting.refused
        argv, env = command(scratch / "shared", f"file:{scratch / 'quota.sqlite3'}")
        procs = [
            subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(4)
        ]
        codes = [p.wait() for p in procs]
        asked = counting.asked
        print(
            f"    4 processes, one store, one file quota: exit codes {codes}, (symbol, range) asked twice "
            f"{len(asked) - len(set(asked))} of {len(asked)}, 429 answers {counting.refused - refused} (target 0, 0)"
        )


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
            engines(report, path, symbols, rounds, scratch)
        resilience(report.quick, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
