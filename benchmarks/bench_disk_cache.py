"""The disk cache (SQLite) at 0, 50 and 100 % of its bound: an operation's cost and a call's.

    python benchmarks/bench_disk_cache.py [--quick] [--check] [--json PATH]

Each row sets a store filled to 50 % or 100 % of its bound against an empty
one, the two timed in alternating rounds (best round of each):

1. ``DiskCache.put_sync`` of a new 64 KiB answer and ``get_sync`` of one
   (a hit: the read, its stamp of use and the decode) on a 512 MiB bound,
   at 50 % and 100 % against an empty store (informative: at the bound a
   put also evicts, work an empty store never does), and at 100 % against
   a full store of 8 MiB, which does the same work (target: at most 1.1;
   the size alone must not cost).
2. A client's call that misses memory and the store, so that its answers are
   written to the store: ``c.history`` of 20 symbols over one settled year
   from the in-process sandbox, each call a new range, with
   ``cache_store="file:..."`` at 0, 50 and 100 % of the default bound
   (1 GiB) (target at 100 %: at most 1.1).

``--quick`` fills 4 MiB stores and runs a few operations: it only shows that
the benchmark still runs.
"""

from __future__ import annotations

import contextlib
import datetime as dt
import itertools
import sqlite3
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import replace
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _report import Report, pair_runs

import dravina
from dravina._core.cache import DEFAULT_STORE_BYTES, DiskCache
from dravina.sandbox import DEMO_API_KEY, TIERS, Sandbox
from dravina.sandbox._universe import VN30

ENTRY = 64 << 10
BODY = b'"' + b"x" * (ENTRY - 2) + b'"'  # a JSON string, so that a hit decodes


def fill(path: Path, bound: int, share: float) -> None:
    """A store file holding `share` of `bound` in 64 KiB answers, the oldest
    first in the order of use (written in one transaction, like many puts)."""
    DiskCache(path, max_bytes=bound).stats()  # the schema, with its totals
    count = int(bound * share) // ENTRY
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as db:
        db.execute("BEGIN")
        db.executemany(
            "INSERT INTO answers (key, body, size, used_at) VALUES (?, ?, ?, ?)",
            ((f"filled {i}", BODY, ENTRY, float(i)) for i in range(count)),
        )
        db.execute("COMMIT")
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def store_ops(report: Report, scratch: Path) -> None:
    bound = (4 << 20) if report.quick else (512 << 20)
    small = max(1 << 20, bound // 64)
    stores = {}
    for name, size, share in (("0%", bound, 0.0), ("50%", bound, 0.5), ("100%", bound, 1.0),
                              ("small 100%", small, 1.0)):  # fmt: skip
        path = scratch / f"ops-{share}-{size}.sqlite3"
        fill(path, size, share)
        stores[name] = DiskCache(path, max_bytes=size)
    names = itertools.count()

    def puts(cache: DiskCache) -> Callable[[int], float]:
        full = cache.stats()["bytes"] + ENTRY > cache.max_bytes

        def run(n: int) -> float:
            keys = [f"new {next(names)}" for _ in range(n)]
            t0 = time.perf_counter()
            for key in keys:
                cache.put_sync(key, BODY)
            took = time.perf_counter() - t0
            if not full:  # a store below its bound stays as full as it was
                for key in keys:
                    cache.delete_sync(key)
            return took

        return run

    def hits(cache: DiskCache) -> Callable[[int], float]:
        cache.put_sync("hot", BODY)

        def run(n: int) -> float:
            t0 = time.perf_counter()
            for _ in range(n):
                cache.get_sync("hot")
            return time.perf_counter() - t0

        return run

    mib = bound >> 20
    empty = stores["0%"]
    for name in ("50%", "100%"):
        report.cost(f"disk put 64 KiB, store {name} of {mib} MiB", pair_runs(puts(stores[name]), puts(empty), 200),
                    "", "the same on an empty store")  # fmt: skip
        report.cost(f"disk hit 64 KiB, store {name} of {mib} MiB", pair_runs(hits(stores[name]), hits(empty), 500),
                    "", "the same on an empty store")  # fmt: skip
    # At its bound a put also evicts: the same work on a full store 64 times
    # smaller shows what the size itself costs.
    full, small_full = stores["100%"], stores["small 100%"]
    report.cost(f"disk put 64 KiB, full {mib} MiB store", pair_runs(puts(full), puts(small_full), 200),
                "<= 1.1", f"the same on a full {small >> 20} MiB store")  # fmt: skip
    report.cost(f"disk hit 64 KiB, full {mib} MiB store", pair_runs(hits(full), hits(small_full), 500),
                "<= 1.1", f"the same on a full {small >> 20} MiB store")  # fmt: skip
    for name, cache in stores.items():
        stats = cache.stats()
        print(f"    store {name}: {stats['size']} answers, {stats['bytes'] / 2**20:.0f} MiB")
        cache.clear()


def client_calls(report: Report, scratch: Path) -> None:
    bound = (4 << 20) if report.quick else DEFAULT_STORE_BYTES
    keys = {DEMO_API_KEY: replace(TIERS["pro"], requests_per_day=10**12)}
    sandbox = Sandbox(seed=1, keys=keys, rate_limit=(10**9, 1.0))
    symbols = list(VN30[:20])
    clients = {}
    for share in (0.0, 0.5, 1.0):
        path = scratch / f"calls-{share}.sqlite3"
        fill(path, bound, share)
        clients[share] = dravina.client(
            api_key=DEMO_API_KEY,
            base_url=sandbox.base_url,
            transport=sandbox.transport(),
            cache_store=f"file:{path}",
        )
    end = dt.date(2024, 12, 31)
    starts = {share: itertools.count() for share in clients}

    def calls(share: float) -> Callable[[int], float]:
        client = clients[share]

        def run(n: int) -> float:
            # Each call a new range: a miss in memory and in the store, then a put.
            ranges = [end - dt.timedelta(days=366 + next(starts[share])) for _ in range(n)]
            t0 = time.perf_counter()
            for start in ranges:
                client.history(symbols, start=start, end=end)
            took = time.perf_counter() - t0
            if share == 0.0:
                client.cache_clear()  # the empty store stays empty
            return took

        return run

    for share in (0.5, 1.0):
        report.cost(f"client history 20 sym, disk cache {share:.0%} full", pair_runs(calls(share), calls(0.0), 20),
                    "<= 1.1" if share == 1.0 else "", "the same with an empty disk cache")  # fmt: skip
    for share, client in clients.items():
        disk = client.cache_stats()["disk"]
        print(
            f"    calls, store {share:.0%}: {disk['size']} answers, {disk['bytes'] / 2**20:.0f} MiB"
        )
        client.close()


def main() -> int:
    report = Report.from_argv(__doc__.splitlines()[0])
    with tempfile.TemporaryDirectory(prefix="bench-disk-") as tmp:
        store_ops(report, Path(tmp))
        client_calls(report, Path(tmp))
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
