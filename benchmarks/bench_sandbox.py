"""Sandbox: how fast it answers and generates, so engine benchmarks know it is not their bottleneck.

    python benchmarks/bench_sandbox.py [--quick] [--check]

Measures, for `quotes` of 20 symbols, one year of daily `history` and the
small `handshake` answer (the target, 2 000 a second, is for that small
answer, answered by the application itself; the rest is reported):
- the application alone (ASGI calls, no client): the sandbox's own cost;
- in-process through httpx's ASGITransport (what unit tests pay; httpx's
  client side dominates there);
- on loopback through uvicorn with one keep-alive httpx client;
and the generation of five years of daily bars for 100 symbols (cold cache).

--quick runs a tiny number of requests, only to prove the paths work.
--check exits non-zero when a target is missed.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import anyio
import httpx

sys.path.insert(0, str(Path(__file__).parent))
from _report import Report, Row, meets

from dravina.sandbox import DEMO_API_KEY, Market, Sandbox, serve
from dravina.sandbox._universe import LISTINGS

TWENTY = "HPG,VCB,FPT,SSI,VNM,MWG,TCB,ACB,VHM,VIC,GAS,PLX,MSN,BID,CTG,MBB,VPB,STB,HDB,SAB"
OPS = [
    ("handshake", {}),
    ("quotes x20", {"symbols": TWENTY}),
    ("history 1y", {"symbols": "HPG", "start": "2024-01-01", "end": "2024-12-31"}),
]
# Fixed at a Monday mid-session, so every run measures the same answers; the
# rate window never slides under a frozen clock, so it is opened wide.
NOW = 1_740_972_600.0  # 2025-03-03 10:30 Vietnam time
WIDE = (10**9, 1.0)


def _path(name: str) -> str:
    return "/" + name.split()[0]


def _scope(name: str, params: dict[str, str]) -> dict[str, object]:
    query = "&".join(f"{k}={v}" for k, v in params.items()).encode()
    path = "/v1" + _path(name)
    return {
        "type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET",
        "scheme": "http", "path": path, "raw_path": path.encode(), "query_string": query,
        "root_path": "", "server": ("sandbox.local", 80), "client": ("127.0.0.1", 1),
        "headers": [(b"host", b"sandbox.local"), (b"x-api-key", DEMO_API_KEY.encode())],
    }  # fmt: skip


async def app_alone(sb: Sandbox, name: str, params: dict[str, str], n: int) -> float:
    scope = _scope(name, params)
    statuses: list[int] = []

    async def receive() -> dict[str, object]:
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message: dict[str, object]) -> None:
        if message["type"] == "http.response.start":
            statuses.append(int(message["status"]))  # type: ignore[call-overload]

    await sb(scope, receive, send)
    start = time.perf_counter()
    for _ in range(n):
        await sb(scope, receive, send)
    elapsed = time.perf_counter() - start
    assert set(statuses) == {200}, sorted(set(statuses))
    return n / elapsed


async def through_httpx(
    client: httpx.AsyncClient, name: str, params: dict[str, str], n: int
) -> float:
    assert (await client.get(_path(name), params=params)).status_code == 200
    start = time.perf_counter()
    for _ in range(n):
        await client.get(_path(name), params=params)
    return n / (time.perf_counter() - start)


def bars_generation_ms(repeat: int) -> float:
    market = Market(seed=1, years=range(2021, 2026))  # five years
    codes = [code for code, row in LISTINGS.items() if row.type == "stock"][:100]
    best = float("inf")
    for _ in range(repeat):
        market._bars.clear()
        start = time.perf_counter()
        market.bars_many(codes)
        best = min(best, time.perf_counter() - start)
    return best * 1e3


async def measure(n: int) -> list[tuple[str, float, str, bool]]:
    rows: list[tuple[str, float, str, bool]] = []
    sb = Sandbox(seed=1, clock=lambda: NOW, rate_limit=WIDE)
    for name, params in OPS:
        rate = await app_alone(sb, name, params, n)
        # The target is for small answers; the big ones are reported.
        if name == "handshake":
            rows.append((f"app alone: {name} (req/s)", rate, ">= 2000", rate >= 2000))
        else:
            rows.append((f"app alone: {name} (req/s)", rate, "report", True))
    headers = {"X-API-Key": DEMO_API_KEY}
    async with httpx.AsyncClient(
        transport=sb.transport(), base_url=sb.base_url, headers=headers
    ) as client:
        for name, params in OPS:
            rate = await through_httpx(client, name, params, n)
            rows.append((f"in-process httpx: {name} (req/s)", rate, "report", True))
    with serve(seed=1, clock=lambda: NOW, rate_limit=WIDE) as live:
        async with httpx.AsyncClient(base_url=live.base_url, headers=headers) as client:
            for name, params in OPS:
                rate = await through_httpx(client, name, params, max(5, n // 4))
                rows.append((f"loopback uvicorn: {name} (req/s)", rate, "report", True))
    return rows


def main() -> int:
    # Absolute figures (requests per second, milliseconds) in the shared row
    # format: the "ratio" column holds the figure itself.
    report = Report.from_argv(__doc__.splitlines()[0])
    n = 20 if report.quick else 1000

    rows = anyio.run(measure, n)
    ms = bars_generation_ms(1 if report.quick else 7)
    rows.append(("5 years x 100 symbols of daily bars (ms)", ms, "<= 50", ms <= 50))
    for name, value, target, _ in rows:
        target = "" if target == "report" else target
        report.rows.append(Row(report.bench, name, value, [value, value], target, 0.0, 0.0, "absolute",
                               meets(value, target)))  # fmt: skip
        print(f"  {name:52} {value:10.1f}  {target or '-'}", flush=True)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
