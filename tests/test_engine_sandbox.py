"""The engine against the sandbox: in-process where that is enough, over real
loopback HTTP where sockets, processes or time matter."""

import datetime as dt
import os
import threading
import time

import anyio
import pytest

from dravina import exceptions as exc
from dravina._core import engine as engine_module
from dravina._core.config import resolve
from dravina._core.engine import Engine
from dravina._core.pacing import WindowLimiter
from dravina._core.throttle import TokenBucket

sandbox = pytest.importorskip("dravina.sandbox")
from dravina.sandbox import (  # noqa: E402
    DEMO_API_KEY,
    EXPIRED_ACCOUNT_API_KEY,
    EXPIRED_KEY_API_KEY,
    FREE_API_KEY,
    INACTIVE_API_KEY,
    TIERS,
    Faults,
    Sandbox,
    serve,
)

pytestmark = pytest.mark.anyio


@pytest.fixture
def anyio_backend():
    return "asyncio"


class Clock:
    """One fake time for the sandbox, the engine's deadlines and its sleeps."""

    def __init__(self, start: float) -> None:
        self.t = start

    def __call__(self) -> float:
        return self.t

    async def sleep(self, seconds: float) -> None:
        self.slept.append(seconds)
        self.t += seconds

    slept: list


def fake_clock(start=dt.datetime(2025, 3, 10, 10, 0, tzinfo=dt.timezone(dt.timedelta(hours=7)))):
    clock = Clock(start.timestamp())
    clock.slept = []
    return clock


def engine_for(sb, clock=None, *, key=DEMO_API_KEY, **settings):
    settings.setdefault("max_retries", 0)
    settings.setdefault("base_url", sb.base_url)
    config = resolve(api_key=key, transport=sb.transport(), **settings)
    if clock is None:
        return Engine(config)
    return Engine(
        config,
        clock=clock,
        sleep=clock.sleep,
        bucket=TokenBucket(clock=clock, sleep=clock.sleep),
        window=WindowLimiter(clock=clock, sleep=clock.sleep),
    )


def custom(**fields):
    from dataclasses import replace

    return replace(TIERS["pro"], **fields)


# code, HTTP status, how to provoke it: (sandbox options, engine key, op, params, engine settings)
PROVOKE = {
    "DV_CONFIG": (
        {},
        DEMO_API_KEY,
        "quotes",
        {"symbols": "HPG"},
        {"base_url": "http://sandbox.local/v2"},
    ),
    "DV_AUTH": ({}, None, "listing", {}, {}),
    "DV_AUTH_INVALID_KEY": ({}, "dv-not-a-key", "listing", {}, {}),
    "DV_AUTH_KEY_EXPIRED": ({}, EXPIRED_KEY_API_KEY, "listing", {}, {}),
    "DV_AUTH_ACCOUNT_EXPIRED": ({}, EXPIRED_ACCOUNT_API_KEY, "listing", {}, {}),
    "DV_AUTH_ACCOUNT_INACTIVE": ({}, INACTIVE_API_KEY, "listing", {}, {}),
    "DV_TIER": (
        {},
        FREE_API_KEY,
        "history",
        {"symbols": "HPG", "start": "2025-01-02", "end": "2025-02-28", "interval": "1W"},
        {},
    ),
    "DV_TIER_DATASET": ({}, FREE_API_KEY, "intraday", {"symbol": "HPG", "date": "2025-03-07"}, {}),
    "DV_QUOTA_RATE": ({"rate_limit": (2, 60.0)}, DEMO_API_KEY, "listing", {}, {}),
    "DV_QUOTA_DAILY": ({"keys": {"k": custom(requests_per_day=2)}}, "k", "listing", {}, {}),
    "DV_VALIDATION": ({}, DEMO_API_KEY, "listing", {"exchange": "NYSE"}, {}),
    "DV_VALIDATION_DATE_RANGE": (
        {},
        FREE_API_KEY,
        "history",
        {"symbols": "HPG", "start": "2020-01-01", "end": "2025-01-01"},
        {},
    ),
    "DV_VALIDATION_INTERVAL": (
        {},
        DEMO_API_KEY,
        "history",
        {"symbols": "HPG", "start": "2025-01-02", "end": "2025-02-28", "interval": "5D"},
        {},
    ),
    "DV_VALIDATION_INTERVAL_AMBIGUOUS": (
        {},
        DEMO_API_KEY,
        "history",
        {"symbols": "HPG", "start": "2025-01-02", "end": "2025-02-28", "interval": "1m"},
        {},
    ),
    "DV_VALIDATION_COMPANY_TYPE": (
        {},
        DEMO_API_KEY,
        "intraday",
        {"symbol": "VNINDEX", "date": "2025-03-07"},
        {},
    ),
    "DV_DATA_EMPTY": ({}, DEMO_API_KEY, "intraday", {"symbol": "HPG", "date": "2025-03-08"}, {}),
    "DV_DATA_SCHEMA": (
        {"faults": {"listing": Faults(schema_rate=1.0)}},
        DEMO_API_KEY,
        "listing",
        {},
        {},
    ),
    "DV_SERVER": (
        {"faults": {"listing": Faults(error_rate=1.0, statuses=(500,))}},
        DEMO_API_KEY,
        "listing",
        {},
        {},
    ),
    "DV_SERVICE_UNAVAILABLE": (
        {"faults": {"listing": Faults(error_rate=1.0, statuses=(503,))}},
        DEMO_API_KEY,
        "listing",
        {},
        {},
    ),
    "DV_VERSION_UPGRADE_REQUIRED": (
        {"min_client_version": "99.0.0"},
        DEMO_API_KEY,
        "listing",
        {},
        {},
    ),
    "DV_VERSION_API_INCOMPATIBLE": ({}, DEMO_API_KEY, "listing", {}, {"api_version": "2"}),
}


@pytest.mark.parametrize("code", sorted(PROVOKE))
async def test_every_error_code_reaches_the_caller_as_its_class(code, monkeypatch):
    from dravina._core.errors.catalog import CODE_TO_CLASS

    options, key, op, params, settings = PROVOKE[code]
    settings = dict(settings)
    if "api_version" in settings:
        monkeypatch.setattr(engine_module, "API_VERSION", settings.pop("api_version"))
    clock = fake_clock()
    sb = Sandbox(clock=clock, **options)
    e = engine_for(sb, clock, key=key, **settings)
    if code in ("DV_QUOTA_RATE", "DV_QUOTA_DAILY"):
        # Another client spends what the window or the day allows (its
        # handshake and one call), so this one hears it from the server.
        other = engine_for(sb, clock, key=key)
        await other.call(op, **params)
        await other.aclose()
    with pytest.raises(exc.DravinaError) as info:
        await e.call(op, **params)
    error = info.value
    assert type(error) is CODE_TO_CLASS[code], (code, error)
    assert error.code == code and error.request_id.startswith("req-")
    assert error.message and error.status_code >= 400
    if key:
        assert key not in str(error)
    await e.aclose()


@pytest.mark.parametrize(
    "code, key", [("DV_VALIDATION_SYMBOL", DEMO_API_KEY), ("DV_TIER_SYMBOL", FREE_API_KEY)]
)
async def test_per_symbol_failures_come_beside_the_good_data(code, key):
    sb = Sandbox(clock=fake_clock())
    e = engine_for(sb, key=key)
    bad = "ZZZZ" if code == "DV_VALIDATION_SYMBOL" else "SHS"  # SHS: an HNX code
    result = await e.call("quotes", symbols=["HPG", bad, "VCB"])
    assert list(result["data"]) == ["HPG", "VCB"]
    error = result["errors"][bad]
    assert error.code == code and bad in error.message
    await e.aclose()


async def test_pacing_shows_in_bucket_state_and_a_short_deadline_gets_the_bucket_error():
    clock = fake_clock()
    sb = Sandbox(clock=clock, keys={"k": custom(requests_per_day=100, max_concurrency=2)})
    e = engine_for(sb, clock, key="k", deadline=5, pacing="spread")
    for _ in range(4):  # the burst: 2 × max_concurrency
        await e.call("listing", exchange="HNX")
    state = e.bucket_state
    assert state["known"] and state["remaining"] == sb.usage("k")["remaining"] == 95
    assert state["capacity"] == 4 and state["tokens"] < 1
    with pytest.raises(exc.ThrottleError, match="Client đang tự rải đều hạn mức: cần chờ") as info:
        await e.call("listing", exchange="HNX")
    assert info.value.retry_after > 5
    assert sb.usage("k")["used_today"] == 5  # refused before sending
    await e.aclose()


async def test_a_burst_is_paced_by_the_short_window_and_never_refused():
    clock = fake_clock()
    sb = Sandbox(clock=clock, rate_limit=(2, 3.0))
    e = engine_for(sb, clock, max_retries=0)  # a 429 would fail the call
    for _ in range(4):  # handshake + 4: one every 1.5 s (and the margin)
        await e.call("listing", exchange="HNX")
    # 2 in any 3.06 s (the window and its margins), spaced about 1.53 s apart.
    assert sum(clock.slept) == pytest.approx(4 * 1.53, abs=0.02) and min(clock.slept) > 1.3
    assert sb.usage(DEMO_API_KEY)["used_today"] == 5
    assert (
        e.bucket_state["window"]["requests"] == 2 and e.bucket_state["window"]["per_seconds"] == 3.0
    )
    await e.aclose()


async def test_429_is_retried_after_its_retry_after():
    # Two clients of one key, each pacing its own window: the server's
    # shared window refuses one, which waits out Retry-After.
    clock = fake_clock()
    sb = Sandbox(clock=clock, rate_limit=(2, 3.0))
    first, second = engine_for(sb, clock, max_retries=2), engine_for(sb, clock, max_retries=2)
    await first.call("listing", exchange="HNX")  # its handshake and this fill the window
    await second.call("listing", exchange="HNX")  # its handshake is refused and retried
    # first's window spaced its call after its handshake; the refusal asked
    # second to wait out the rest of the server's 3 s (Retry-After), and its
    # headers taught second's window, which then spaced the rest.
    assert clock.slept[0] + clock.slept[1] == pytest.approx(3.0, abs=0.01)
    assert sb.usage(DEMO_API_KEY)["used_today"] == 4  # the refusal is not counted
    await first.aclose()
    await second.aclose()


async def test_503_burst_is_retried_then_opens_the_breaker_which_closes_again():
    clock = fake_clock()
    sb = Sandbox(clock=clock, faults={"listing": Faults(error_rate=1.0, statuses=(503,), seed=3)})
    e = engine_for(sb, clock, max_retries=10, deadline=600)
    with pytest.raises(exc.CircuitOpenError):  # its deadline ends before the breaker reopens
        await e.call("listing", deadline=8)
    assert (
        len([s for s in clock.slept if not 0.004 < s < 0.006]) == 4
    )  # four retries, then the fifth failure opens it
    with pytest.raises(exc.CircuitOpenError):
        await e.call("listing", deadline=5)
    # A deadline that outlasts the reopening waits for it; each trial fails
    # again here, so the retries run out with the server's own error.
    with pytest.raises(exc.ServerError):
        await e.call("listing")
    assert sum(1 for s in clock.slept if s == pytest.approx(10.0, abs=0.5)) >= 2
    sb.set_faults(None)
    clock.t += 10
    assert (await e.call("listing"))["data"]["symbol"]
    assert e.breaker._opened_at is None and e.breaker._consecutive_failures == 0
    await e.aclose()


@pytest.mark.parametrize(
    "faults, expected",
    [
        (Faults(drop_rate=1.0), exc.APIConnectionError),
        (Faults(truncate_rate=1.0), exc.DataError),
        (Faults(drop_rate=0.5, seed=1), None),
        (Faults(truncate_rate=0.5, seed=2), None),
    ],
)
async def test_dropped_and_truncated_answers_are_retried_or_typed(faults, expected):
    clock = fake_clock()
    sb = Sandbox(clock=clock, faults={"listing": faults})
    e = engine_for(sb, clock, max_retries=3, deadline=600)
    if expected is None:
        assert (await e.call("listing"))["data"]["symbol"]
    else:
        with pytest.raises(expected) as info:
            await e.call("listing")
        assert not isinstance(info.value, exc.ServerError) and info.value.__cause__ is not None
    await e.aclose()


async def test_sessions_loaded_from_the_sandbox_decide_what_has_settled():
    # 2026: the sandbox's published calendar closes 31 August and 1 September,
    # which the built-in fallback keeps open.
    sb = Sandbox(clock=fake_clock())
    e = Engine(
        resolve(api_key=DEMO_API_KEY, base_url=sb.base_url, transport=sb.transport()),
        now=lambda: dt.datetime(2026, 9, 1, 16, 0),
    )
    calendar = await e.calendar()
    assert not calendar.is_trading_day(dt.date(2026, 8, 31))
    assert calendar.last_completed_session() == dt.date(2026, 8, 28)
    assert await e._settled("history", {"end": "2026-08-31"})
    await e.aclose()


def test_engine_under_trio():
    trio = pytest.importorskip("trio")
    sb = Sandbox(clock=fake_clock())

    async def main():
        e = engine_for(sb)
        try:
            return await e.fetch("quotes", symbols="HPG,VCB")
        finally:
            await e.aclose()

    assert list(trio.run(main)["data"]) == ["HPG", "VCB"]


@pytest.fixture(scope="module")
def live():
    with serve(seed=1) as server:
        yield server


def _open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_nothing_leaks_after_close_over_loopback(live):
    async def session():
        e = Engine(resolve(api_key=live.api_key, base_url=live.base_url, max_concurrency=4))
        await e.fetch("quotes", symbols=[f"{s}" for s in ("HPG", "VCB", "FPT", "MWG", "VNM")])
        await e.fetch("history", symbols="HPG", start="2024-01-02", end="2024-12-31")
        await e.aclose()

    anyio.run(session)  # warm-up: imports, the calendar file
    fds, threads = _open_fds(), threading.active_count()
    for _ in range(3):
        anyio.run(session)
    # The server runs in this process too: give it a moment to close its ends.
    for _ in range(100):
        if _open_fds() <= fds:
            break
        time.sleep(0.02)
    assert _open_fds() <= fds and threading.active_count() == threads


def _soak_sleep(seconds: float):
    # Retry delays shortened a hundredfold so 5 000 calls fit in a minute;
    # the decisions themselves are unchanged.
    return anyio.sleep(seconds / 100)


@pytest.mark.slow
@pytest.mark.timeout(300)  # about a minute on an idle machine; several when it is shared
def test_fault_soak(live):
    faults = Faults(
        error_rate=0.2, statuses=(500, 502, 503, 504), latency=(0.0, 0.004), drop_rate=0.01, seed=11
    )
    live.sandbox.set_faults(faults)
    outcomes = {"ok": 0, "typed": 0}
    symbols = ["HPG", "VCB", "FPT", "MWG", "VNM", "SSI", "TCB", "ACB"]

    async def main():
        e = Engine(
            resolve(
                api_key=live.api_key,
                base_url=live.base_url,
                max_concurrency=8,
                deadline=20,
                max_retries=5,
            ),
            sleep=_soak_sleep,
        )
        await e.ensure_handshake()

        async def caller(n):
            for i in range(625):
                symbol = symbols[(n + i) % len(symbols)]
                try:
                    with anyio.fail_after(25):  # the deadline (20 s) must end every call first
                        answer = await e.call("quotes", symbols=symbol)
                    assert answer["data"][symbol]["reference"] > 0
                    outcomes["ok"] += 1
                except exc.DravinaError:
                    outcomes["typed"] += 1

        try:
            async with anyio.create_task_group() as tg:
                for n in range(8):
                    tg.start_soon(caller, n)
        finally:
            live.sandbox.set_faults(None)
            try:
                await e.call("listing", exchange="HNX")  # one clean answer carries the final count
            except (
                exc.CircuitOpenError
            ) as error:  # the soak's last failures opened it: wait until it closes
                await anyio.sleep(error.retry_after)
                await e.call("listing", exchange="HNX")
            remaining = int(e.rate_limit["X-RateLimit-Remaining"])
            await e.aclose()
        return remaining

    remaining = anyio.run(main)
    assert outcomes["ok"] + outcomes["typed"] == 5000
    # Typed errors are allowed (retries used up, the breaker opening on a run
    # of failures), but most calls get through.
    assert outcomes["ok"] > 2500
    assert remaining == live.sandbox.usage(live.api_key)["remaining"]


@pytest.mark.slow
def test_disk_cache_shared_by_processes_survives_a_killed_writer(live, tmp_path):
    import multiprocessing
    import signal
    import sqlite3

    from _workers import collect, history_worker

    path = tmp_path / "answers.sqlite3"
    symbols = ["HPG", "VCB", "FPT", "MWG", "VNM", "SSI", "TCB", "ACB"]
    context = multiprocessing.get_context("spawn")
    out = context.Queue()
    first = context.Process(
        target=history_worker, args=(live.base_url, live.api_key, path, symbols, out)
    )
    first.start()
    *done, stats = collect(out, [first], len(symbols) + 1)
    assert done == symbols and stats["size"] == len(symbols)
    first.join(30)
    before = live.sandbox.usage(live.api_key)["used_today"]
    second = context.Process(
        target=history_worker, args=(live.base_url, live.api_key, path, symbols, out)
    )
    second.start()
    *done, stats = collect(out, [second], len(symbols) + 1)
    assert done == symbols and stats["hits"] == len(symbols)
    second.join(30)
    # The second process asked only for its handshake and the calendar, if that.
    assert live.sandbox.usage(live.api_key)["used_today"] - before <= 2

    # A writer killed mid-run leaves a store that opens and reads.
    many = [f"{s}" for s in ("GAS", "PLX", "MSN", "BID", "CTG", "MBB", "VPB", "STB", "HDB", "SAB")]
    writer = context.Process(
        target=history_worker, args=(live.base_url, live.api_key, path, many, out)
    )
    writer.start()
    collect(out, [writer], 1)  # it has written at least one entry
    os.kill(writer.pid, signal.SIGKILL)
    writer.join(10)
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert db.execute("SELECT COUNT(*) FROM answers").fetchone()[0] >= len(symbols) + 1
