"""Fault soak: many callers against a faulty sandbox with shared stores, and a
Redis stall in the middle; every answer checked against a fault-free one.

    python tools/soak.py [--callers 8] [--calls 40] [--seed 7]

Needs redis-server on the PATH (started here on 127.0.0.1, stopped at the
end) and the sandbox extra. The sandbox runs on loopback with 20 % 5xx,
dropped connections, truncated and malformed 200s; the callers share one
blocking client whose quota lives in Redis and whose settled answers live in
an SQLite file. A third of the way in, Redis is frozen (SIGSTOP) for three
seconds. Measured and printed as JSON: calls, answers, typed errors by
class, wrong answers, untyped errors, calls over their deadline, the worst
overrun, invalid entries left in the memory cache and the SQLite store, and
descriptors and threads before and after. Exit status 1 when any of wrong,
untyped, over-deadline, invalid or leaked is not zero.
"""

from __future__ import annotations

import argparse
import ast
import collections
import datetime as dt
import gc
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

SYMBOLS = ["HPG", "VCB", "FPT", "MWG", "VNM", "SSI", "TCB", "ACB", "VIC", "GAS", "MSN", "VHM"]
DEADLINE = 5.0
SLACK = 0.25  # scheduling noise allowed past a deadline


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def _start_redis(binary: str) -> tuple[subprocess.Popen[bytes], str]:
    port = _free_port()
    process = subprocess.Popen(
        [binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
                s.sendall(b"PING\r\n")
                if s.recv(16).startswith(b"+PONG"):
                    return process, f"redis://127.0.0.1:{port}/0"
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("redis-server did not start")


def _plan(rng: random.Random) -> tuple[str, tuple[Any, ...]]:
    """One call: what to ask (past data only, so the reference never changes)."""
    kind = rng.choice(["history", "history", "intraday", "listing"])
    if kind == "history":
        symbols = ",".join(rng.sample(SYMBOLS, rng.randint(1, 4)))
        start = dt.date(2024, 1, 2) + dt.timedelta(days=rng.randint(0, 200))
        return kind, (symbols, start, start + dt.timedelta(days=rng.randint(5, 60)))
    if kind == "intraday":
        day = dt.date(2024, 3, 4) + dt.timedelta(days=rng.choice([0, 1, 2, 3, 4, 7, 8]))
        return kind, (rng.choice(SYMBOLS), day)
    return kind, (rng.choice(["HOSE", "HNX", None]),)


def _ask(client: Any, kind: str, args: tuple[Any, ...], deadline: float | None) -> Any:
    """The call, and its answer as plain data for comparison."""
    if kind == "history":
        symbols, start, end = args
        answer = client.history(symbols, start=start, end=end, deadline=deadline)
        data = {
            s: (list(b.time.iso), list(b.open), list(b.close), list(b.volume))
            for s, b in answer.items()
        }
        return data, {s: type(e).__name__ for s, e in answer.errors.items()}
    if kind == "intraday":
        symbol, day = args
        ticks = client.intraday(symbol, day, deadline=deadline)
        return (list(ticks.time.iso), list(ticks.price), list(ticks.volume), list(ticks.side)), {}
    (exchange,) = args
    listing = client.listing(exchange, deadline=deadline)
    return (list(listing.symbol), list(listing.name)), {}


def run(callers: int = 8, calls: int = 40, seed: int = 7, stall: float = 3.0) -> dict[str, Any]:
    import dravina
    from dravina import _schemas
    from dravina.exceptions import DravinaError
    from dravina.sandbox import Sandbox, serve
    from dravina.sandbox.accounts import DEMO_API_KEY
    from dravina.sandbox.faults import Faults

    binary = shutil.which("redis-server")
    if binary is None:
        raise RuntimeError("redis-server is not installed")
    gc.collect()
    fds_before = len(os.listdir("/proc/self/fd"))
    threads_before = threading.active_count()

    faults = Faults(
        error_rate=0.2, drop_rate=0.03, truncate_rate=0.03, malformed_rate=0.03, seed=seed
    )
    reference = Sandbox(seed=seed)
    reference_client = dravina.client(
        api_key=DEMO_API_KEY,
        base_url=reference.base_url,
        transport=reference.transport(),
        cache_size=0,
    )
    expected: dict[Any, Any] = {}
    expected_lock = threading.Lock()

    def truth(kind: str, args: tuple[Any, ...]) -> Any:
        with expected_lock:
            if (kind, args) not in expected:
                try:
                    expected[(kind, args)] = _ask(reference_client, kind, args, None)
                except DravinaError as error:
                    expected[(kind, args)] = type(error).__name__
            return expected[(kind, args)]

    redis, redis_url = _start_redis(binary)
    scratch = tempfile.TemporaryDirectory(prefix="dravina-soak-")
    store_path = Path(scratch.name) / "answers.sqlite3"
    counts: collections.Counter[str] = collections.Counter()
    problems: list[str] = []
    overruns: list[float] = []
    slowest = [0.0]
    froze_at: list[int] = []
    lock = threading.Lock()
    try:
        with serve(Sandbox(seed=seed, faults=faults)) as live:
            client = dravina.client(
                api_key=live.api_key,
                base_url=live.base_url,
                max_retries=3,
                deadline=DEADLINE,
                quota_store=redis_url,
                cache_store=f"file:{store_path}",
                redis_prefix=f"soak{os.getpid()}:",
                redis_timeout=1.0,
            )
            done = [0]
            stalled = threading.Event()

            def freeze() -> None:
                os.kill(redis.pid, signal.SIGSTOP)
                time.sleep(stall)
                os.kill(redis.pid, signal.SIGCONT)

            def caller(index: int) -> None:
                rng = random.Random(seed * 1000 + index)
                for _ in range(calls):
                    kind, args = _plan(rng)
                    started = time.monotonic()
                    try:
                        got: Any = _ask(client, kind, args, DEADLINE)
                        outcome = "answer"
                    except DravinaError as error:
                        got, outcome = type(error).__name__, type(error).__name__
                    except BaseException as error:
                        got, outcome = None, "untyped"
                        with lock:
                            problems.append(f"untyped {type(error).__name__}: {error!r}"[:300])
                    took = time.monotonic() - started
                    with lock:
                        counts[outcome] += 1
                        done[0] += 1
                        slowest[0] = max(slowest[0], took)
                        if took > DEADLINE + SLACK:
                            counts["over deadline"] += 1
                            overruns.append(took - DEADLINE)
                        if done[0] == callers * calls // 3 and not stalled.is_set():
                            stalled.set()
                            froze_at.append(done[0])
                            threading.Thread(target=freeze, name="soak-freeze").start()
                    if outcome == "answer":
                        want = truth(kind, args)
                        data, _errors = got
                        ref_data, _ = want if isinstance(want, tuple) else (None, None)
                        if kind == "history":
                            # Symbols that failed are reported beside the data; every one answered must match.
                            wrong = ref_data is None or any(
                                data[s] != ref_data.get(s) for s in data
                            )
                        else:
                            wrong = data != ref_data
                        if wrong:
                            with lock:
                                counts["wrong"] += 1
                                problems.append(f"wrong answer to {kind}{args}")

            workers = [
                threading.Thread(target=caller, args=(i,), name=f"soak-{i}") for i in range(callers)
            ]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            # Nothing invalid in the memory tier ...
            engine = client._session().engine
            invalid = 0
            for key, entry in list(engine.cache.memory._entries.items()):
                if isinstance(key, tuple) and len(key) == 3 and isinstance(key[0], str):
                    invalid += not _schemas.is_valid(key[0], key[2], entry[0])
            stats = client.cache_stats()
            client.close()
        # ... nor in the shared store.
        db = sqlite3.connect(store_path)
        try:
            rows = db.execute("SELECT key, body FROM answers").fetchall()
        finally:
            db.close()
        for key, body in rows:
            op, _, symbol = ast.literal_eval(key.split("|", 1)[1])
            invalid += not _schemas.is_valid(op, symbol, json.loads(body))
    finally:
        os.kill(redis.pid, signal.SIGCONT)
        redis.terminate()
        redis.wait(10)
        reference_client.close()
        scratch.cleanup()
    for _ in range(50):  # worker threads of the stores end on their own
        gc.collect()
        if (
            threading.active_count() <= threads_before
            and len(os.listdir("/proc/self/fd")) <= fds_before
        ):
            break
        time.sleep(0.1)
    fds_after = len(os.listdir("/proc/self/fd"))
    threads_after = threading.active_count()
    answered = counts["answer"]
    return {
        "calls": callers * calls,
        "answers": answered,
        "typed errors": {
            k: v
            for k, v in counts.items()
            if k not in ("answer", "wrong", "untyped", "over deadline")
        },
        "wrong": counts["wrong"],
        "untyped": counts["untyped"],
        "over deadline": counts["over deadline"],
        "worst overrun s": round(max(overruns, default=0.0), 3),
        "slowest call s": round(slowest[0], 3),
        "redis frozen": {"after calls": froze_at[0] if froze_at else None, "seconds": stall},
        "invalid entries": invalid,
        "store entries": len(rows),
        "memory cache": {k: stats[k] for k in ("hits", "misses", "size")} if stats else None,
        "descriptors": [fds_before, fds_after],
        "threads": [threads_before, threads_after],
        "problems": problems[:10],
    }


def failed(result: dict[str, Any]) -> bool:
    leaked = (
        result["descriptors"][1] > result["descriptors"][0]
        or result["threads"][1] > result["threads"][0]
    )
    return bool(
        result["wrong"]
        or result["untyped"]
        or result["over deadline"]
        or result["invalid entries"]
        or leaked
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--callers", type=int, default=8)
    parser.add_argument("--calls", type=int, default=40)
    parser.add_argument("--seed", type=int, default=7)
    options = parser.parse_args()
    result = run(options.callers, options.calls, options.seed)
    print(json.dumps(result, ensure_ascii=False, indent=2))
    return 1 if failed(result) else 0


if __name__ == "__main__":
    sys.exit(main())
