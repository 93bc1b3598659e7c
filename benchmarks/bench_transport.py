"""One request on every road, against a fast loopback server, beside the clients users pick.

    python benchmarks/bench_transport.py [--quick] [--check] [--json PATH]

The server (``_replay.py``, its own process) replays the sandbox's answers
to ``handshake`` and ``quotes?symbols=HPG`` over keep-alive HTTP/1.1 with a
few microseconds of work per request, so the client is what is measured. Each
of our calls is ``call("quotes", symbols="HPG")`` (never the cache); each
baseline sends the same GET with the same key and decodes the body with
orjson, as a speed-minded user would.

1. Async, one request after another: the client process's CPU time
   (``time.process_time``) per request, ``dravina.AsyncClient`` against
   aiohttp and against ``httpx.AsyncClient``.
2. Blocking, one request after another: wall time per request,
   ``dravina.Client`` (its loop on a background thread) against
   ``httpx.Client`` and ``requests.Session``.
3. Eight threads, one shared ``dravina.Client`` (``max_concurrency=8``, so
   the pool holds eight connections) against eight ``httpx.Client``s, one per
   thread: wall time per request, the ratio as requests per second (ours
   over theirs).
4. A blocking call answered from the memory cache on the caller's thread:
   ``c.fetch(...)`` and the typed ``c.quotes(...)`` repeated with the same
   arguments, beside a dictionary lookup and a ``functools.lru_cache`` hit.
"""

from __future__ import annotations

import asyncio
import functools
import json
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import replace
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _replay
from _report import Report, pair, pair_runs

import dravina

HERE = Path(__file__).resolve().parent
KEY = "dv-sandbox-bench"
OP, PARAMS = "quotes", {"symbols": "HPG"}
HEADERS = {"X-API-Key": KEY, "X-API-Version": "1"}


@contextmanager
def replay_server() -> Iterator[str]:
    """The replay server on 127.0.0.1 in a child process; its base URL."""
    from dravina.sandbox import TIERS, Sandbox

    sandbox = Sandbox(seed=0, keys={KEY: replace(TIERS["pro"], requests_per_day=10**12)},
                      rate_limit=(10**9, 1.0))  # fmt: skip
    answers = _replay.record(sandbox, KEY, ["handshake", "quotes?symbols=HPG"])
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "answers.json"
        path.write_text(json.dumps(answers), encoding="utf-8")
        proc = subprocess.Popen([sys.executable, str(HERE / "_replay.py"), str(path)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)  # fmt: skip
        try:
            assert proc.stdout is not None
            yield proc.stdout.readline().strip()
        finally:
            assert proc.stdin is not None
            proc.stdin.close()
            proc.wait(timeout=30)


def async_cpu(report: Report, base: str) -> None:
    import aiohttp
    import httpx
    import orjson

    url = f"{base}/{OP}"

    async def main() -> None:
        async with (
            dravina.async_client(api_key=KEY, base_url=base) as c,
            aiohttp.ClientSession(headers=HEADERS) as session,
            httpx.AsyncClient(headers=HEADERS) as http,
        ):

            async def ours(n: int) -> float:
                t = time.process_time()
                for _ in range(n):
                    await c.call(OP, **PARAMS)
                return time.process_time() - t

            async def with_aiohttp(n: int) -> float:
                t = time.process_time()
                for _ in range(n):
                    async with session.get(url, params=PARAMS) as r:
                        orjson.loads(await r.read())
                return time.process_time() - t

            async def with_httpx(n: int) -> float:
                t = time.process_time()
                for _ in range(n):
                    orjson.loads((await http.get(url, params=PARAMS)).content)
                return time.process_time() - t

            for name, other, target in (("aiohttp + orjson", with_aiohttp, "<= 1.3"),
                                        ("httpx.AsyncClient + orjson", with_httpx, "")):  # fmt: skip
                p = await async_pair(ours, other, number=1000, rounds=7)
                report.cost("async request, client CPU", p, target, name)

    asyncio.run(main())


async def async_pair(ours: Callable[[int], Any], other: Callable[[int], Any], number: int,
                     rounds: int) -> Any:  # fmt: skip
    """pair_runs for coroutine functions: alternating rounds on this loop."""
    from _report import QUICK, Pair

    number, rounds = (max(1, number // 100), 2) if QUICK else (number, rounds)
    await ours(max(1, number // 10))
    await other(max(1, number // 10))
    a: list[float] = []
    b: list[float] = []
    for i in range(rounds):
        first, second = (other, ours) if i % 2 else (ours, other)
        x = await first(number) / number
        y = await second(number) / number
        (b if i % 2 else a).append(x)
        (a if i % 2 else b).append(y)
    return Pair(a, b)


def timed(fn: Callable[[], object]) -> Callable[[int], float]:
    def run(n: int) -> float:
        t = time.perf_counter()
        for _ in range(n):
            fn()
        return time.perf_counter() - t

    return run


def blocking(report: Report, base: str) -> None:
    import httpx
    import orjson
    import requests

    url = f"{base}/{OP}"
    with (
        dravina.client(api_key=KEY, base_url=base) as c,
        httpx.Client(headers=HEADERS) as http,
        requests.Session() as session,
    ):
        session.headers.update(HEADERS)

        def ours() -> object:
            return c.call(OP, **PARAMS)

        def with_httpx() -> object:
            return orjson.loads(http.get(url, params=PARAMS).content)

        def with_requests() -> object:
            return orjson.loads(session.get(url, params=PARAMS).content)

        p = pair_runs(timed(ours), timed(with_httpx), number=1000, rounds=7)
        report.cost("blocking request, wall time", p, "<= 1.0", "httpx.Client + orjson")
        p = pair_runs(timed(ours), timed(with_requests), number=1000, rounds=7)
        report.cost("blocking request, wall time", p, "", "requests.Session + orjson")


def threads(report: Report, base: str, workers: int = 8) -> None:
    import httpx
    import orjson

    url = f"{base}/{OP}"

    def spread(work: Callable[[int], Callable[[], None]], n: int) -> float:
        per = max(1, n // workers)
        jobs = [threading.Thread(target=work(i), args=(per,)) for i in range(workers)]
        t = time.perf_counter()
        for j in jobs:
            j.start()
        for j in jobs:
            j.join()
        return (time.perf_counter() - t) * n / (per * workers)

    with dravina.client(api_key=KEY, base_url=base, max_concurrency=workers) as c:
        clients = [httpx.Client(headers=HEADERS) for _ in range(workers)]
        try:

            def ours_worker(_: int) -> Callable[[int], None]:
                def run(n: int) -> None:
                    for _ in range(n):
                        c.call(OP, **PARAMS)

                return run

            def httpx_worker(i: int) -> Callable[[int], None]:
                http = clients[i]

                def run(n: int) -> None:
                    for _ in range(n):
                        orjson.loads(http.get(url, params=PARAMS).content)

                return run

            p = pair_runs(functools.partial(spread, ours_worker),
                          functools.partial(spread, httpx_worker), number=2000, rounds=5)  # fmt: skip
            report.speedup(f"{workers} threads, requests/s", p, ">= 1.0",
                           f"{workers} httpx.Client, one per thread")  # fmt: skip
        finally:
            for http in clients:
                http.close()


def cache_hit(report: Report, base: str) -> None:
    with dravina.client(api_key=KEY, base_url=base) as c:
        c.fetch(OP, **PARAMS)
        c.quotes("HPG")
        table = {(OP, "HPG"): c.fetch(OP, **PARAMS)}

        @functools.lru_cache(maxsize=128)
        def remembered(op: str, symbols: str) -> object:
            return c.fetch(op, symbols=symbols)

        remembered(OP, "HPG")
        env = {"c": c, "table": table, "remembered": remembered, "OP": OP}
        fetch = 'c.fetch(OP, symbols="HPG")'
        for stmt, name in ((fetch, "Client.fetch, memory-cache hit"),
                           ('c.quotes("HPG")', "Client.quotes, memory-cache hit")):  # fmt: skip
            p = pair(stmt, 'remembered(OP, "HPG")', env, number=50_000, rounds=7)
            report.cost(name, p, "", "functools.lru_cache hit")
        p = pair(fetch, 'table[(OP, "HPG")]', env, number=50_000, rounds=7)
        report.cost("Client.fetch, memory-cache hit", p, "", "dict lookup")


def main() -> int:
    report = Report.from_argv("one request on every road, beside aiohttp, httpx and requests")
    with replay_server() as base:
        async_cpu(report, base)
        blocking(report, base)
        threads(report, base)
        cache_hit(report, base)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
