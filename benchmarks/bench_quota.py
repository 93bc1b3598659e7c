"""Shared quota stores: what one booking costs through a file and through Redis.

    python benchmarks/bench_quota.py [--quick] [--check]

A booking is one ``acquire`` of a pacer whose quota is large enough that it
never waits, so only the store's transaction is measured:

- the file store (a memory-mapped record under ``flock``), in µs per booking;
  beside it, for the record of the choice, the same transaction on SQLite in
  WAL mode, and the in-process bucket alone;
- the Redis store against a bare ``EVALSHA`` of the same script on loopback
  (one round trip each). Skipped when ``redis-server`` is not installed.
"""

from __future__ import annotations

import asyncio
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
from datetime import UTC, datetime, timedelta
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from _report import Pair, Report, pair_runs

from dravina._core.quota import (
    _CAS_SCRIPT,
    _COUNTERS,
    FileStore,
    MemoryPacer,
    RedisStore,
    SharedPacer,
    _dump,
    _load,
)
from dravina._core.throttle import TokenBucket

LIMITS = {
    "requests_per_day": 10**12,
    "requests_remaining": 10**12,
    "resets_at": (datetime.now(UTC) + timedelta(hours=1)).isoformat(),
    "max_concurrency": 8,
}


class SqliteStore:
    """The alternative measured for the choice: the record in SQLite (WAL)."""

    kind = "sqlite"
    unreachable = (sqlite3.Error,)
    timeout = 2.0  # the pacer's bound on one step (unused: measured on the loop, as before)

    def __init__(self, path: Path) -> None:
        self._db = sqlite3.connect(path, isolation_level=None)
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute("PRAGMA synchronous=NORMAL")
        self._db.execute("CREATE TABLE IF NOT EXISTS q (id INTEGER PRIMARY KEY, c BLOB)")

    async def transact(self, bucket, step, limit=None):  # type: ignore[no-untyped-def]
        self._db.execute("BEGIN IMMEDIATE")
        try:
            row = self._db.execute("SELECT c FROM q WHERE id = 1").fetchone()
            if row is not None:
                _load(bucket, _COUNTERS.unpack(row[0]))
            result = step()
            self._db.execute(
                "INSERT OR REPLACE INTO q VALUES (1, ?)", (_COUNTERS.pack(*_dump(bucket)),)
            )
            self._db.execute("COMMIT")
            return result
        except BaseException:
            self._db.execute("ROLLBACK")
            raise

    async def aclose(self) -> None:
        self._db.close()


def bookings(pacer, loop):  # type: ignore[no-untyped-def]
    loop.run_until_complete(pacer.seed(LIMITS))

    async def run(n: int) -> float:
        start = time.perf_counter()
        for _ in range(n):
            await pacer.acquire(budget=1.0)
        return time.perf_counter() - start

    return lambda n: loop.run_until_complete(run(n))


def micros(p: Pair) -> Pair:
    # Against a fixed 1 µs, so the ratio reads as µs and the target as a bound.
    return Pair(p.ours, [1e-6] * len(p.ours))


def main() -> int:
    report = Report.from_argv(__doc__.splitlines()[0])
    loop = asyncio.new_event_loop()
    with tempfile.TemporaryDirectory() as tmp:
        file_pacer = SharedPacer(TokenBucket(), FileStore(Path(tmp) / "quota.bin"))
        sqlite_pacer = SharedPacer(TokenBucket(), SqliteStore(Path(tmp) / "quota.sqlite3"))  # type: ignore[arg-type]
        memory_pacer = MemoryPacer(TokenBucket())
        file_run = bookings(file_pacer, loop)
        p = pair_runs(file_run, bookings(memory_pacer, loop), 20_000, 7)
        report.cost("file store booking (µs)", micros(p), "<= 50", "1 µs")
        report.cost("file store booking vs in-process bucket", p, "", "MemoryPacer.acquire")
        report.cost("file store booking vs the same on SQLite WAL", pair_runs(file_run, bookings(sqlite_pacer, loop), 5_000, 7),
                    "<= 1", "SQLite, BEGIN IMMEDIATE")  # fmt: skip
        for pacer in (file_pacer, sqlite_pacer):
            loop.run_until_complete(pacer.aclose())

    binary = shutil.which("redis-server")
    if binary is None:
        print("  (redis-server not installed: the Redis rows are skipped)")
    else:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = subprocess.Popen([binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
                                  stdout=subprocess.DEVNULL)  # fmt: skip
        try:
            url = f"redis://127.0.0.1:{port}/0"
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), 0.1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            store = RedisStore(url, key="bench:quota", timeout=2.0)
            redis_pacer = SharedPacer(TokenBucket(), store)
            ours = bookings(redis_pacer, loop)
            ours(10)  # the store's version learned: from here each booking is one round trip
            client = store._redis
            script = client.register_script(_CAS_SCRIPT)
            blob = _COUNTERS.pack(*_dump(redis_pacer.bucket))

            def bare(n: int) -> float:
                # The store's client is redis' blocking one (run on a worker thread by the pacer).
                start = time.perf_counter()
                for _ in range(n):
                    script(
                        keys=["bench:bare"], args=[-1, blob]
                    )  # a version that never matches: no write
                return time.perf_counter() - start

            report.cost("Redis store booking vs bare EVALSHA", pair_runs(ours, bare, 3_000, 7),
                        "<= 1.2", "redis EVALSHA, loopback")  # fmt: skip
            loop.run_until_complete(redis_pacer.aclose())
        finally:
            server.terminate()
            server.wait(10)
    loop.close()
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
