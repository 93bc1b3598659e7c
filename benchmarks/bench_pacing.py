"""Pacing by the server's limits: an analyst's jobs against the sandbox in its own process.

    python benchmarks/bench_pacing.py [--quick] [--check]

The sandbox runs in a child process (uvicorn on loopback), so the client
and the server do not share a GIL. Every answer's status is counted on the
client's side. Three jobs:

1. a 316-stock history (one year) on a standard key (10 codes a request)
   under a window of 10 requests a second: no symbol in ``.errors``, no 429,
   and the wall time against the least the window's rate allows ((n - 1)
   requests after the first at the window's rate);
2. the default window (200 a second), ``max_concurrency=8``, 10 rounds of
   quotes of 316 symbols (20 codes a request, no cache): no 429, and the
   rate achieved against the window's (and against the same job unpaced,
   the machine's own ceiling, which a loaded machine puts below the window);
3. a free key (5 codes a request) fetching 100 HOSE stocks of this year
   under a window of 10 a second: every symbol answered, the wall time
   against the least the window's rate allows;
4. a server that refuses: two processes' worth of clients (two clients,
   each pacing itself to the whole window) on one standard key, each
   fetching a 316-stock history: the server refuses what their sum
   overruns (429 with Retry-After); every symbol still answered, and the
   wall time against the least the window allows their requests together.

Each job first runs once untimed (the server generates its market data on
first use, which stalls its loop and bunches arrivals: the few 429s that
can cause are retried and reported), then, after an idle window, timed.

The figures are absolute (seconds, ratios, counts) in the shared row format.
"""

from __future__ import annotations

import contextlib
import subprocess
import sys
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import httpx

sys.path.insert(0, str(Path(__file__).parent))
from _report import Report, Row, meets

import dravina


class Counting(httpx.AsyncBaseTransport):
    """The network, with each answer's status counted."""

    def __init__(self) -> None:
        self.inner = httpx.AsyncHTTPTransport()
        self.statuses: Counter[int] = Counter()

    async def handle_async_request(self, request: httpx.Request) -> httpx.Response:
        response = await self.inner.handle_async_request(request)
        self.statuses[response.status_code] += 1
        return response

    async def aclose(self) -> None:
        await self.inner.aclose()


def _serve(requests: int, per_seconds: float) -> tuple[subprocess.Popen[str], str]:
    """The sandbox in a child process with that window; its base URL."""
    code = (
        "import sys, threading\n"
        "from dravina.sandbox import Sandbox, serve\n"
        f"with serve(Sandbox(rate_limit=({requests}, {per_seconds}))) as live:\n"
        "    print(live.base_url, flush=True)\n"
        "    sys.stdin.read()\n"
    )
    child = subprocess.Popen(
        [sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    assert child.stdout is not None
    return child, child.stdout.readline().strip()


def _stop(child: subprocess.Popen[str]) -> None:
    assert child.stdin is not None
    child.stdin.close()
    child.wait(30)


def _least(admitted: int, requests: int, per_seconds: float) -> float:
    """The least time the window's rate allows `admitted` requests: (n - 1) / rate."""
    return (admitted - 1) / requests * per_seconds


def _burst_floor(admitted: int, requests: int, per_seconds: float) -> float:
    """The least time of a client that sends bursts of the window's size one
    window apart (which the server's queue can turn into 429s; for reference)."""
    return (admitted - 1) // requests * per_seconds


def _ratio(took: float, least: float) -> float:
    return took / least if least else 0.0  # a job within one window has no least time to compare


def _universe() -> tuple[list[str], list[str]]:
    from dravina.sandbox._universe import LISTINGS

    stocks = [code for code, row in LISTINGS.items() if row.type == "stock"]
    hose = [code for code in stocks if LISTINGS[code].exchange == "HOSE"]
    return stocks, hose


def job(
    key: str, window: tuple[int, float], run: Any, *, clients: int = 1, **settings: Any
) -> dict[str, Any]:
    """Times ``run(client)`` (on each of ``clients`` clients at once, each
    with its own engine and pacing) after a round that warms the server (its
    generated market data) and an idle window; counts the answers of the
    timed part."""
    child, base_url = _serve(*window)
    transports = [Counting() for _ in range(clients)]

    def statuses() -> Counter[int]:
        return sum((t.statuses for t in transports), Counter())

    try:
        with contextlib.ExitStack() as stack, ThreadPoolExecutor(clients) as pool:
            each = [
                stack.enter_context(
                    dravina.client(api_key=key, base_url=base_url, transport=t, **settings)
                )
                for t in transports
            ]
            list(pool.map(run, each))
            for c in each:
                c.cache_clear()
            time.sleep(window[1] * 1.2)  # nothing of the warm-up left in the server's window
            before = statuses()
            started = time.monotonic()
            errors = sum(pool.map(run, each))
            took = time.monotonic() - started
    finally:
        _stop(child)
    timed = statuses() - before
    admitted = sum(n for status, n in timed.items() if status != 429)
    return {"took": took, "errors": errors, "refused": timed[429], "admitted": admitted,
            "cold_refused": before[429]}  # fmt: skip


def main() -> int:
    from dravina.sandbox import DEMO_API_KEY, FREE_API_KEY, STANDARD_API_KEY

    report = Report.from_argv(__doc__.splitlines()[0])
    quick = report.quick
    stocks, hose = _universe()
    rows: list[tuple[str, float, str]] = []

    # 1. A 316-stock history on a standard key.
    count = 40 if quick else 316
    window = (10, 1.0)
    one = job(STANDARD_API_KEY, window,
              lambda c: len(c.history(stocks[:count], period="1y", errors="ignore").errors))  # fmt: skip
    least = _least(one["admitted"], *window)
    rows += [
        (f"1: {count}-stock history, standard key: symbols in .errors", one["errors"], "<= 0"),
        ("1: answers 429", one["refused"], "<= 0"),
        (
            f"1: wall time (s), {one['admitted']} requests at {window[0]}/{window[1]:g}s",
            one["took"],
            "",
        ),
        ("1: wall time / least the window's rate allows", _ratio(one["took"], least), "<= 1.2"),
        (
            "1: wall time / least of window-sized bursts",
            _ratio(one["took"], _burst_floor(one["admitted"], *window)),
            "",
        ),
        ("1: answers 429 in the warm-up round (cold server; retried)", one["cold_refused"], ""),
    ]

    # 2. The default window, max_concurrency=8, 10 × quotes of 316 symbols.
    rounds, count = (2, 100) if quick else (10, 316)
    window = (200, 1.0)

    def quotes(c: dravina.Client) -> int:
        return sum(len(c.quotes(stocks[:count], errors="ignore").errors) for _ in range(rounds))

    two = job(DEMO_API_KEY, window, quotes, max_concurrency=8, cache_size=0)
    rate = two["admitted"] / two["took"]
    # The same job under a window too wide to pace anything: what this
    # machine (the client and the server on its cores) can do at all.
    free = job(DEMO_API_KEY, (10**6, 1.0), quotes, max_concurrency=8, cache_size=0)
    ceiling = free["admitted"] / free["took"]
    rows += [
        (f"2: {rounds} x {count}-symbol quotes: answers 429", two["refused"], "<= 0"),
        ("2: answers 429 in the warm-up round (cold server; retried)", two["cold_refused"], ""),
        ("2: symbols in .errors", two["errors"], "<= 0"),
        (f"2: achieved rate (req/s), {two['admitted']} requests", rate, ""),
        (
            "2: achieved rate / the window's",
            rate / (window[0] / window[1]),
            "" if quick else ">= 0.95",
        ),
        ("2: unpaced rate of the same job (req/s): the machine's ceiling", ceiling, ""),
        (
            "2: achieved rate / min(window's, ceiling)",
            rate / min(window[0] / window[1], ceiling),
            "",
        ),
    ]

    # 3. A free key fetching 100 symbols of this year.
    count = 30 if quick else 100
    window = (10, 1.0)
    three = job(FREE_API_KEY, window,
                lambda c: len(c.history(hose[:count], period="ytd", errors="ignore").errors))  # fmt: skip
    least = _least(three["admitted"], *window)
    rows += [
        (f"3: free key, {count} symbols this year: symbols in .errors", three["errors"], "<= 0"),
        ("3: answers 429", three["refused"], "<= 0"),
        (
            f"3: wall time (s), {three['admitted']} requests at {window[0]}/{window[1]:g}s",
            three["took"],
            "",
        ),
        ("3: wall time / least the window's rate allows", _ratio(three["took"], least), "<= 1.2"),
        (
            "3: wall time / least of window-sized bursts",
            _ratio(three["took"], _burst_floor(three["admitted"], *window)),
            "",
        ),
        ("3: answers 429 in the warm-up round (cold server; retried)", three["cold_refused"], ""),
    ]

    # 4. Two clients, each pacing itself to the whole window, on one key.
    count = 80 if quick else 316
    window = (10, 1.0)
    four = job(STANDARD_API_KEY, window, clients=2,
               run=lambda c: len(c.history(stocks[:count], period="1y", errors="ignore").errors))  # fmt: skip
    least = _least(four["admitted"], *window)
    rows += [
        (
            f"4: 2 clients x {count}-stock history, one key: symbols in .errors",
            four["errors"],
            "<= 0",
        ),
        ("4: answers 429 (what the two overran; retried)", four["refused"], ""),
        (
            f"4: wall time (s), {four['admitted']} requests at {window[0]}/{window[1]:g}s",
            four["took"],
            "",
        ),
        ("4: wall time / least the window's rate allows", _ratio(four["took"], least), ""),
    ]

    for name, value, target in rows:
        report.rows.append(Row(report.bench, name, float(value), [float(value)] * 2, target, 0.0, 0.0, "absolute",
                               meets(float(value), target)))  # fmt: skip
        print(f"  {name:62} {value:10.2f}  {target or '-'}", flush=True)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
