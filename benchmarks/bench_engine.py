"""Engine: what the road through the core costs over plain httpx, on loopback.

    python benchmarks/bench_engine.py [--quick] [--check]

The sandbox runs in its own process (so this process's CPU time is the
client's alone), with its rate window opened wide: pacing and retries are on
in the engine, but nothing makes it wait.

- client CPU per request: ``engine.call("quotes", symbols=...)`` against a
  bare ``httpx.AsyncClient`` GET + ``response.json()`` of the same request;
- 1 000-symbol quote (50 groups of 20): wall time against a hand-written
  ``asyncio.gather`` over httpx with the same concurrency;
- decoding a large history answer: orjson (the engine's decoder) against
  ``response.json()``;
- a cache hit of a settled history answer in memory (µs per ``fetch``).
"""

from __future__ import annotations

import asyncio
import subprocess
import sys
import time
from pathlib import Path

import httpx
import orjson

sys.path.insert(0, str(Path(__file__).parent))
from _report import Pair, Report, pair_runs

from dravina._core.config import resolve
from dravina._core.engine import Engine
from dravina.sandbox import DEMO_API_KEY
from dravina.sandbox._universe import LISTINGS

# A quota so large that the bucket's even spreading never makes a request
# wait: the benchmark measures the road, not the pacing.
SERVER = """
import sys
from dataclasses import replace
from dravina.sandbox import DEMO_API_KEY, TIERS, Sandbox, serve
keys = {DEMO_API_KEY: replace(TIERS["pro"], requests_per_day=10**12)}
with serve(Sandbox(seed=1, keys=keys, rate_limit=(10**9, 1.0))) as live:
    print(live.base_url, flush=True)
    sys.stdin.read()
"""

TWENTY = "HPG,VCB,FPT,SSI,VNM,MWG,TCB,ACB,VHM,VIC,GAS,PLX,MSN,BID,CTG,MBB,VPB,STB,HDB,SAB"


def start_server() -> tuple[subprocess.Popen[str], str]:
    proc = subprocess.Popen(
        [sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    assert proc.stdout is not None
    return proc, proc.stdout.readline().strip()


def headers() -> dict[str, str]:
    return {"X-API-Key": DEMO_API_KEY, "X-API-Version": "1", "X-Client-Version": "0.1.0"}


def main() -> int:
    report = Report.from_argv(__doc__.splitlines()[0])
    proc, base = start_server()
    try:
        loop = asyncio.new_event_loop()
        run = loop.run_until_complete
        engine = run(_make_engine(base))
        http = httpx.AsyncClient(headers=headers(), limits=httpx.Limits(max_connections=8))

        async def ours_loop(n: int) -> None:
            for _ in range(n):
                await engine.call("quotes", symbols=TWENTY)

        async def bare_loop(n: int) -> None:
            for _ in range(n):
                response = await http.get(f"{base}/quotes", params={"symbols": TWENTY})
                response.raise_for_status()
                response.json()

        def cpu(loop_fn):  # type: ignore[no-untyped-def]
            def timed(n: int) -> float:
                start = time.process_time()
                run(loop_fn(n))
                return time.process_time() - start

            return timed

        report.cost("client CPU per request, quotes x20", pair_runs(cpu(ours_loop), cpu(bare_loop), 300, 7),
                    "<= 1.15", "bare httpx + response.json()")  # fmt: skip

        # The sandbox lists a few hundred codes; the rest of the thousand are
        # unknown codes, which fail per symbol as real typos would.
        thousand = [code for code, listing in LISTINGS.items() if listing.type == "stock"]
        thousand += [f"X{n:03d}" for n in range(1000 - len(thousand))]

        async def hand_gather() -> None:
            sem = asyncio.Semaphore(8)

            async def one(group: list[str]) -> dict[str, object]:
                async with sem:
                    response = await http.get(f"{base}/quotes", params={"symbols": ",".join(group)})
                    return response.json()  # type: ignore[no-any-return]

            groups = [thousand[i : i + 20] for i in range(0, len(thousand), 20)]
            await asyncio.gather(*(one(g) for g in groups))

        def wall(fn):  # type: ignore[no-untyped-def]
            def timed(n: int) -> float:
                start = time.perf_counter()
                for _ in range(n):
                    run(fn())
                return time.perf_counter() - start

            return timed

        report.cost("1 000-symbol quote, 50 groups (wall)",
                    pair_runs(wall(lambda: engine.call("quotes", symbols=thousand)), wall(hand_gather), 10, 5),
                    "<= 1.10", "asyncio.gather over httpx, 8 at once")  # fmt: skip

        body = run(
            http.get(
                f"{base}/history",
                params={"symbols": TWENTY, "start": "2015-01-05", "end": "2024-12-31"},
            )
        )
        body.raise_for_status()

        def decode_ours(n: int) -> float:
            start = time.perf_counter()
            for _ in range(n):
                orjson.loads(body.content)
            return time.perf_counter() - start

        def decode_json(n: int) -> float:
            start = time.perf_counter()
            for _ in range(n):
                body.json()
            return time.perf_counter() - start

        size = len(body.content) / 1e6
        report.speedup(f"decode history x20 x10y ({size:.1f} MB)", pair_runs(decode_ours, decode_json, 20, 5),
                       ">= 2", "response.json()")  # fmt: skip

        run(engine.fetch("history", symbols="HPG", start="2020-01-02", end="2024-12-31"))

        async def hits(n: int) -> None:
            for _ in range(n):
                await engine.fetch("history", symbols="HPG", start="2020-01-02", end="2024-12-31")

        async def nothing(n: int) -> None:
            async def noop() -> None:
                return None

            for _ in range(n):
                await noop()

        p = pair_runs(lambda n: _timed(run, hits, n), lambda n: _timed(run, nothing, n), 20_000, 7)
        # Shown as µs per hit against a fixed 1 µs, so the target reads as an absolute bound.
        report.cost("cache hit, settled history in memory (µs)", Pair(p.ours, [1e-6] * len(p.ours)),
                    "<= 5", "1 µs")  # fmt: skip
        assert engine.cache.stats()["hits"] > 0

        run(engine.aclose())
        run(http.aclose())
        loop.close()
    finally:
        assert proc.stdin is not None
        proc.stdin.close()
        proc.wait(10)
    return report.finish()


def _timed(run, fn, n: int) -> float:  # type: ignore[no-untyped-def]
    start = time.perf_counter()
    run(fn(n))
    return time.perf_counter() - start


async def _make_engine(base: str) -> Engine:
    engine = Engine(resolve(api_key=DEMO_API_KEY, base_url=base, max_concurrency=8))
    await engine.ensure_handshake()
    await engine.calendar()
    return engine


if __name__ == "__main__":
    sys.exit(main())
