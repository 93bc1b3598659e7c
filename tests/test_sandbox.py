"""The sandbox: contract of every operation, every error code, limits, faults, realism."""

import json
import logging
import re
import signal
import socket
import subprocess
import sys
import threading
from dataclasses import replace
from datetime import date, datetime, timedelta, timezone

import anyio
import httpx
import numpy as np
import pytest

import dravina.sandbox as sandbox_pkg
from dravina._core.calendar import trading
from dravina._core.errors import catalog
from dravina._core.throttle import parse_reset, parse_resets_at
from dravina._core.transport.retry import parse_retry_after
from dravina.sandbox import (
    DEMO_API_KEY,
    ERRORS,
    EXPIRED_ACCOUNT_API_KEY,
    EXPIRED_KEY_API_KEY,
    FREE_API_KEY,
    INACTIVE_API_KEY,
    TIERS,
    Faults,
    Market,
    Sandbox,
    serve,
)
from dravina.sandbox.market import band, tick_size

VN = timezone(timedelta(hours=7))
MONDAY_1030 = datetime(2025, 3, 3, 10, 30, tzinfo=VN).timestamp()  # a trading day, mid-morning


@pytest.fixture(params=["asyncio", "trio"])
def anyio_backend(request):
    return request.param


class Clock:
    def __init__(self, t: float = MONDAY_1030):
        self.t = t

    def __call__(self) -> float:
        return self.t


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def sandbox(clock):
    return Sandbox(seed=3, clock=clock)


async def get(sb, op, *, key=DEMO_API_KEY, headers=None, method="GET", url=None, **params):
    sent = {} if key is None else {"X-API-Key": key}
    sent.update(headers or {})
    async with httpx.AsyncClient(transport=sb.transport(), base_url=sb.base_url) as http:
        return await http.request(method, url or f"/{op}", params=params, headers=sent)


def built(response):
    """The response read back through the project's own error catalog."""
    return catalog.build(
        status=response.status_code,
        body=response.json(),
        request_id=response.headers.get("X-Request-ID"),
        retry_after_header=response.headers.get("Retry-After"),
    )


# --- the operations ----------------------------------------------------------


@pytest.mark.anyio
async def test_handshake_reports_account_and_limits(sandbox, clock):
    r = await get(sandbox, "handshake")
    assert r.status_code == 200
    body = r.json()
    assert body["api_version"] == 1 and body["account"]["tier"] == "pro"
    limits = body["limits"]
    assert limits["max_concurrency"] == 8 and limits["max_symbols_per_request"] == 20
    assert limits["max_history_days"] >= 3650
    assert (
        limits["requests_remaining"]
        == limits["requests_per_day"] - 1
        == int(r.headers["X-RateLimit-Remaining"])
    )
    # The project's own reader: the next midnight in Vietnam.
    assert parse_resets_at(limits["resets_at"]) == datetime(2025, 3, 4, tzinfo=VN).timestamp()
    assert set(body["datasets"]) == {"reference", "quotes", "history", "intraday"}


@pytest.mark.anyio
async def test_reference_operations(sandbox):
    listing = (await get(sandbox, "listing")).json()["data"]
    assert len({len(column) for column in listing.values()}) == 1
    stocks = [s for s, t in zip(listing["symbol"], listing["type"]) if t == "stock"]
    assert len(stocks) >= 300
    assert {"VNINDEX", "VN30", "HNXINDEX", "UPCOMINDEX"} <= set(listing["symbol"])
    assert set(listing["exchange"]) == {"HOSE", "HNX", "UPCOM"}
    hnx = (await get(sandbox, "listing", exchange="hnx")).json()["data"]
    assert set(hnx["exchange"]) == {"HNX"} and "PVS" in hnx["symbol"]

    indices = (await get(sandbox, "indices")).json()["data"]
    vn30 = indices["VN30"]["constituents"]
    assert (
        len(set(vn30)) == 30
        and set(vn30) <= set(stocks)
        and indices["VNINDEX"]["constituents"] is None
    )

    industries = (await get(sandbox, "industries")).json()["data"]
    assert "8355" in industries["icb_code"]
    banks = (await get(sandbox, "industry", icb="8355")).json()["data"]
    assert {"VCB", "BID", "CTG"} <= set(banks["symbol"]) and set(banks["icb_code"]) == {"8355"}
    financials = (await get(sandbox, "industry", icb="8000")).json()["data"]  # the industry level
    assert set(banks["symbol"]) < set(financials["symbol"]) and "SSI" in financials["symbol"]

    company = (await get(sandbox, "company", symbol="fpt")).json()["data"]
    assert company["symbol"] == "FPT" and company["exchange"] == "HOSE" and company["vn30"] is True


@pytest.mark.anyio
async def test_quotes_many_symbols_with_per_symbol_failures(sandbox):
    many_dupes = await get(sandbox, "quotes", symbols=",".join(["HPG"] * 50))
    assert list(many_dupes.json()["data"]) == ["HPG"]
    r = await get(sandbox, "quotes", symbols="HPG, vcb,ZZZ,PVS,VNINDEX,HPG")
    body = r.json()
    assert list(body["data"]) == ["HPG", "VCB", "PVS", "VNINDEX"]
    assert list(body["errors"]) == ["ZZZ"]
    err = catalog.build_symbol_error("ZZZ", body["errors"]["ZZZ"])
    assert type(err) is catalog.CODE_TO_CLASS["DV_VALIDATION_SYMBOL"]
    for code in ("HPG", "VCB", "PVS"):
        q = body["data"][code]
        floor, ceiling = band(q["reference"], q["exchange"])
        assert (q["floor"], q["ceiling"]) == (floor, ceiling)
        assert floor <= q["low"] <= q["last"] <= q["high"] <= ceiling
        assert q["change"] == q["last"] - q["reference"]
        assert q["volume"] % 100 == 0 and q["volume"] > 0
        assert q["time"].startswith("2025-03-03T") and q["time"].endswith("+07:00")
        assert q["time"][11:19] <= "10:30:00"
        for price, volume in q["bid"] + q["ask"]:
            assert (
                floor <= price <= ceiling
                and price % tick_size(price, q["exchange"]) == 0
                and volume % 100 == 0
            )
        assert max(p for p, _ in q["bid"]) < min(p for p, _ in q["ask"])
    index = body["data"]["VNINDEX"]
    assert isinstance(index["last"], float) and index["ceiling"] is None and index["bid"] == []


@pytest.mark.anyio
async def test_history_daily_weekly_monthly(sandbox):
    r = await get(sandbox, "history", symbols="HPG,ACV", start="2025-01-01", end="2025-02-28")
    data = r.json()["data"]
    daily = data["HPG"]
    assert set(daily) == {"time", "open", "high", "low", "close", "volume"}
    assert len({len(col) for col in daily.values()}) == 1
    assert daily["time"][0] == "2025-01-02"  # New Year's Day is closed
    assert not {"2025-01-27", "2025-01-31"} & set(daily["time"])  # Tết week

    weekly = (
        await get(
            sandbox, "history", symbols="HPG", start="2025-01-01", end="2025-02-28", interval="1W"
        )
    ).json()["data"]["HPG"]
    monthly = (
        await get(
            sandbox, "history", symbols="HPG", start="2025-01-01", end="2025-02-28", interval="1M"
        )
    ).json()["data"]["HPG"]
    assert monthly["time"] == ["2025-01-02", "2025-02-03"]
    for bars in (weekly, monthly):
        assert sum(bars["volume"]) == sum(daily["volume"])
        assert max(bars["high"]) == max(daily["high"]) and min(bars["low"]) == min(daily["low"])
        assert bars["open"][0] == daily["open"][0] and bars["close"][-1] == daily["close"][-1]
        assert set(bars["time"]) <= set(daily["time"])
    assert weekly["time"][:3] == ["2025-01-02", "2025-01-06", "2025-01-13"]


@pytest.mark.anyio
async def test_history_stops_at_the_last_completed_session(sandbox, clock):
    r = await get(sandbox, "history", symbols="HPG", start="2025-02-24")
    assert r.json()["data"]["HPG"]["time"][-1] == "2025-02-28"  # Monday 10:30: today is not done
    clock.t = datetime(2025, 3, 3, 15, 0, tzinfo=VN).timestamp()
    r = await get(sandbox, "history", symbols="HPG", start="2025-02-24")
    bars = r.json()["data"]["HPG"]
    assert bars["time"][-1] == "2025-03-03"
    quote = (await get(sandbox, "quotes", symbols="HPG")).json()["data"]["HPG"]
    assert (quote["open"], quote["high"], quote["low"], quote["last"], quote["volume"]) == (
        bars["open"][-1],
        bars["high"][-1],
        bars["low"][-1],
        bars["close"][-1],
        bars["volume"][-1],
    )
    assert quote["reference"] == bars["close"][-2]


@pytest.mark.anyio
async def test_intraday_inside_session_hours(sandbox, clock):
    clock.t = datetime(2025, 3, 4, 20, 0, tzinfo=VN).timestamp()
    bars = (await get(sandbox, "history", symbols="HPG,PVS,ACV", start="2025-03-04")).json()["data"]
    windows = {
        "HPG": [("09:15:00", "11:30:00"), ("13:00:00", "14:30:00"), ("14:45:00", "14:45:00")],
        "PVS": [("09:00:00", "11:30:00"), ("13:00:00", "14:30:00"), ("14:45:00", "14:45:00")],
        "ACV": [("09:00:00", "11:30:00"), ("13:00:00", "15:00:00")],
    }
    for code, allowed in windows.items():
        body = (await get(sandbox, "intraday", symbol=code)).json()
        assert body["date"] == "2025-03-04"
        tape = body["data"]
        times = [t[11:19] for t in tape["time"]]
        assert times == sorted(times)
        assert all(any(a <= t <= b for a, b in allowed) for t in times)
        bar = {k: v[-1] for k, v in bars[code].items()}
        assert sum(tape["volume"]) == bar["volume"] and all(v % 100 == 0 for v in tape["volume"])
        assert (max(tape["price"]), min(tape["price"])) == (bar["high"], bar["low"])
        assert tape["price"][0] == bar["open"] and tape["price"][-1] == bar["close"]
        assert set(tape["side"]) <= {"B", "S", "ATO", "ATC"}
        assert ("ATO" in tape["side"]) == (code == "HPG") and ("ATC" in tape["side"]) == (
            code != "ACV"
        )

    clock.t = datetime(2025, 3, 5, 10, 0, tzinfo=VN).timestamp()
    live = (await get(sandbox, "intraday", symbol="HPG", date="2025-03-05")).json()["data"]
    assert live["time"] and max(t[11:19] for t in live["time"]) <= "10:00:00"


@pytest.mark.anyio
async def test_calendar_follows_the_shipped_holidays_not_the_fallback(sandbox):
    from dravina.sandbox._holidays_table import HOLIDAYS

    body = (await get(sandbox, "calendar", start_year="2024", end_year="2026")).json()
    sessions = {date.fromisoformat(d) for d in body["sessions"]}
    days = [
        date(2024, 1, 1) + timedelta(days=i)
        for i in range((date(2026, 12, 31) - date(2024, 1, 1)).days + 1)
    ]
    closed = {date.fromisoformat(d) for d in HOLIDAYS}
    assert sessions == {d for d in days if d.weekday() < 5 and d not in closed}
    assert body["holidays"] == {d: n for d, n in HOLIDAYS.items() if "2024" <= d[:4] <= "2026"}
    # 2024 and 2025 agree; in 2026 the shipped table has 31 August (in lieu of
    # 22 August), National Day on 1-2 September and the new Culture Day of 24
    # November, where the fallback closes 2-3 September.
    differs = {d for d in days if (d in sessions) != trading._fallback_is_trading_day(d)}
    assert differs == {date(2026, 8, 31), date(2026, 9, 1), date(2026, 9, 3), date(2026, 11, 24)}
    assert date(2026, 9, 3) in sessions and date(2026, 8, 31) not in sessions
    assert sandbox.calendar_sessions(2026) == sorted(d for d in sessions if d.year == 2026)

    # What the engine does with it: a loaded calendar decides, not the fallback.
    cal = trading.TradingCalendar(now=lambda: datetime(2026, 12, 1, tzinfo=VN))
    cal.load(sorted(sessions))
    assert cal.is_trading_day(date(2026, 9, 3)) and not cal.is_trading_day(date(2026, 11, 24))


# --- every error code, read back through the catalog ------------------------

HIST = {"symbols": "HPG", "start": "2025-01-02", "end": "2025-02-28"}
ONE_A_DAY = "dv-test-one-a-day"

# code -> (sandbox keywords, key, op, params, headers, requests made, concurrent)
PROVOKE = {
    "DV_CONFIG": ({}, DEMO_API_KEY, "quotes", {}, {}, 1, "http://sandbox.local/quotes"),
    "DV_AUTH": ({}, None, "handshake", {}, {}, 1, None),
    "DV_AUTH_INVALID_KEY": ({}, "dv-not-a-key", "handshake", {}, {}, 1, None),
    "DV_AUTH_KEY_EXPIRED": ({}, EXPIRED_KEY_API_KEY, "handshake", {}, {}, 1, None),
    "DV_AUTH_ACCOUNT_EXPIRED": ({}, EXPIRED_ACCOUNT_API_KEY, "handshake", {}, {}, 1, None),
    "DV_AUTH_ACCOUNT_INACTIVE": ({}, INACTIVE_API_KEY, "handshake", {}, {}, 1, None),
    "DV_TIER": ({}, FREE_API_KEY, "history", {**HIST, "interval": "1W"}, {}, 1, None),
    "DV_TIER_DATASET": ({}, FREE_API_KEY, "intraday", {"symbol": "HPG"}, {}, 1, None),
    "DV_TIER_SYMBOL": ({}, FREE_API_KEY, "company", {"symbol": "PVS"}, {}, 1, None),
    "DV_QUOTA": (
        {"faults": Faults(latency=(0.3, 0.3))},
        FREE_API_KEY,
        "handshake",
        {},
        {},
        3,
        "concurrent",
    ),
    "DV_QUOTA_RATE": ({"rate_limit": (1, 10.0)}, DEMO_API_KEY, "handshake", {}, {}, 2, None),
    "DV_QUOTA_DAILY": (
        {"keys": {ONE_A_DAY: replace(TIERS["pro"], requests_per_day=1)}},
        ONE_A_DAY,
        "handshake",
        {},
        {},
        2,
        None,
    ),
    "DV_VALIDATION": ({}, DEMO_API_KEY, "quotes", {}, {}, 1, None),
    "DV_VALIDATION_SYMBOL": ({}, DEMO_API_KEY, "intraday", {"symbol": "ZZZ"}, {}, 1, None),
    "DV_VALIDATION_DATE_RANGE": (
        {},
        DEMO_API_KEY,
        "history",
        {**HIST, "start": "2025-03-01"},
        {},
        1,
        None,
    ),
    "DV_VALIDATION_INTERVAL": (
        {},
        DEMO_API_KEY,
        "history",
        {**HIST, "interval": "5X"},
        {},
        1,
        None,
    ),
    "DV_VALIDATION_INTERVAL_AMBIGUOUS": (
        {},
        DEMO_API_KEY,
        "history",
        {**HIST, "interval": "1m"},
        {},
        1,
        None,
    ),
    "DV_VALIDATION_COMPANY_TYPE": ({}, DEMO_API_KEY, "company", {"symbol": "VNINDEX"}, {}, 1, None),
    "DV_DATA_EMPTY": (
        {},
        DEMO_API_KEY,
        "history",
        {**HIST, "start": "2025-01-27", "end": "2025-02-02"},
        {},
        1,
        None,
    ),
    "DV_DATA_SCHEMA": (
        {"faults": Faults(schema_rate=1.0)},
        DEMO_API_KEY,
        "handshake",
        {},
        {},
        1,
        None,
    ),
    "DV_SERVER": (
        {"faults": Faults(error_rate=1.0, statuses=(500,))},
        DEMO_API_KEY,
        "quotes",
        {"symbols": "HPG"},
        {},
        1,
        None,
    ),
    "DV_SERVICE_UNAVAILABLE": (
        {"faults": Faults(error_rate=1.0, statuses=(503,))},
        DEMO_API_KEY,
        "quotes",
        {"symbols": "HPG"},
        {},
        1,
        None,
    ),
    "DV_VERSION_UPGRADE_REQUIRED": (
        {"min_client_version": "0.2.0"},
        DEMO_API_KEY,
        "handshake",
        {},
        {"X-Client-Version": "0.1.9"},
        1,
        None,
    ),
    "DV_VERSION_API_INCOMPATIBLE": (
        {},
        DEMO_API_KEY,
        "handshake",
        {},
        {"X-API-Version": "2"},
        1,
        None,
    ),
}


def test_every_catalog_code_is_provoked_and_documented():
    assert set(PROVOKE) == set(catalog.CODE_TO_CLASS) == set(ERRORS)
    documented = re.findall(r"^(DV_[A-Z_]+)\s+(\d{3})\s", sandbox_pkg.__doc__, re.M)
    assert {code: int(status) for code, status in documented} == {
        c: s for c, (s, _) in ERRORS.items()
    }


@pytest.mark.anyio
@pytest.mark.parametrize("code", list(PROVOKE))
async def test_error_code_provoked_by_a_real_request(code, clock):
    kwargs, key, op, params, headers, count, special = PROVOKE[code]
    sb = Sandbox(seed=3, clock=clock, **kwargs)
    responses = []
    if special == "concurrent":
        async with anyio.create_task_group() as tg:
            for _ in range(count):

                async def one():
                    responses.append(await get(sb, op, key=key, headers=headers, **params))

                tg.start_soon(one)
        response = next(r for r in responses if r.status_code != 200)
    else:
        for _ in range(count):
            response = await get(sb, op, key=key, headers=headers, url=special, **params)
    assert response.status_code == ERRORS[code][0]
    error = response.json()["error"]
    assert error["code"] == code and error["request_id"] == response.headers["X-Request-ID"]
    assert error["doc_url"].endswith(f"/docs/errors#{code}")
    exception = built(response)
    assert type(exception) is catalog.CODE_TO_CLASS[code]
    assert exception.message == error["message"] and exception.code == code
    assert (
        exception.status_code == response.status_code
        and exception.request_id == error["request_id"]
    )
    if response.status_code in (429, 503):
        assert parse_retry_after(response.headers["Retry-After"], now=clock()) is not None


@pytest.mark.anyio
async def test_error_extras_reach_the_exception(clock):
    sb = Sandbox(
        seed=3,
        clock=clock,
        rate_limit=(2, 2.0),
        keys={ONE_A_DAY: replace(TIERS["free"], requests_per_day=1), FREE_API_KEY: TIERS["free"]},
    )
    long = await get(
        sb, "history", key=FREE_API_KEY, symbols="HPG", start="2023-01-01", end="2025-01-01"
    )
    assert built(long).max_days == 366
    tier = built(await get(sb, "history", key=FREE_API_KEY, **{**HIST, "interval": "1M"}))
    assert (tier.account_type, tier.required_tier) == ("free", "standard")
    rate = await get(sb, "handshake", key=FREE_API_KEY)
    assert rate.status_code == 429 and built(rate).retry_after == pytest.approx(2.0)
    await get(sb, "handshake", key=ONE_A_DAY)
    daily = await get(sb, "handshake", key=ONE_A_DAY)
    assert built(daily).resets_at == "2025-03-04T00:00:00+07:00"
    assert (
        parse_retry_after(daily.headers["Retry-After"], now=clock()) == 13.5 * 3600
    )  # the HTTP-date form

    clock.t += 2.0  # the rate window has passed
    mixed = (await get(sb, "quotes", key=FREE_API_KEY, symbols="HPG,PVS")).json()
    assert list(mixed["data"]) == ["HPG"]
    tier_symbol = catalog.build_symbol_error("PVS", mixed["errors"]["PVS"])
    assert (
        type(tier_symbol) is catalog.CODE_TO_CLASS["DV_TIER_SYMBOL"]
        and tier_symbol.account_type == "free"
    )


# --- limits ---------------------------------------------------------------


@pytest.mark.anyio
async def test_rate_limit_headers_are_the_truth(clock):
    sb = Sandbox(clock=clock, keys={ONE_A_DAY: replace(TIERS["pro"], requests_per_day=3)})
    midnight = datetime(2025, 3, 4, tzinfo=VN).timestamp()
    seen = []
    for op, params in [
        ("handshake", {}),
        ("quotes", {"symbols": "HPG"}),
        ("quotes", {}),
        ("quotes", {}),
    ]:
        r = await get(sb, op, key=ONE_A_DAY, **params)
        assert r.headers["X-RateLimit-Limit"] == "3"
        assert parse_reset(r.headers["X-RateLimit-Reset"], now=clock()) == pytest.approx(midnight)
        seen.append((r.status_code, int(r.headers["X-RateLimit-Remaining"])))
        clock.t += 1
    # A validation failure counts; the refusal of a spent quota does not.
    assert seen == [(200, 2), (200, 1), (400, 0), (429, 0)]
    assert sb.usage(ONE_A_DAY)["used_today"] == 3 and sb.usage(ONE_A_DAY)["remaining"] == 0

    clock.t = midnight  # a new Vietnam day
    r = await get(sb, "handshake", key=ONE_A_DAY)
    assert r.status_code == 200 and r.headers["X-RateLimit-Remaining"] == "2"
    assert sb.usage(ONE_A_DAY) == {
        "used_today": 1,
        "remaining": 2,
        "window_count": 1,
        "in_flight": 0,
        "requests_per_day": 3,
    }
    # Answers refused before authentication carry no quota headers.
    assert "X-RateLimit-Remaining" not in (await get(sb, "handshake", key="nope")).headers


@pytest.mark.anyio
async def test_rate_window_refills_with_the_clock(clock):
    sb = Sandbox(clock=clock, rate_limit=(3, 1.0))
    statuses = [(await get(sb, "handshake")).status_code for _ in range(4)]
    assert statuses == [200, 200, 200, 429]
    assert sb.usage(DEMO_API_KEY)["window_count"] == 3
    clock.t += 1.0
    assert (await get(sb, "handshake")).status_code == 200


# --- bad input -------------------------------------------------------------

BAD = [
    ("quotes", {}, "DV_VALIDATION"),
    ("quotes", {"symbols": " , ,"}, "DV_VALIDATION"),
    ("quotes", {"symbols": ",".join(f"S{i:04d}" for i in range(1000))}, "DV_VALIDATION"),
    ("quotes", {"symbols": "HPG" * 4000}, "DV_VALIDATION"),
    ("quotes", {"symbol": "HPG"}, "DV_VALIDATION"),
    ("history", {"symbols": "HPG"}, "DV_VALIDATION"),
    ("history", {"symbols": "HPG", "start": "2025-02-30"}, "DV_VALIDATION_DATE_RANGE"),
    ("history", {"symbols": "HPG", "start": "20250101"}, "DV_VALIDATION_DATE_RANGE"),
    ("history", {"symbols": "HPG", "start": "２０２５-01-01"}, "DV_VALIDATION_DATE_RANGE"),
    (
        "history",
        {"symbols": "HPG", "start": "2025-01-01", "end": "'; DROP"},
        "DV_VALIDATION_DATE_RANGE",
    ),
    (
        "history",
        {"symbols": "HPG", "start": "1900-01-01", "end": "2025-01-01"},
        "DV_VALIDATION_DATE_RANGE",
    ),
    (
        "history",
        {"symbols": "HPG", "start": "2025-01-01", "interval": ""},
        "DV_VALIDATION_INTERVAL",
    ),
    ("intraday", {}, "DV_VALIDATION"),
    ("intraday", {"symbol": "HPG", "date": "2025-13-45"}, "DV_VALIDATION_DATE_RANGE"),
    ("intraday", {"symbol": "\x00\u0300"}, "DV_VALIDATION_SYMBOL"),
    ("company", {"symbol": "H" * 500}, "DV_VALIDATION_SYMBOL"),
    ("listing", {"exchange": "NYSE"}, "DV_VALIDATION"),
    ("industry", {"icb": "banks"}, "DV_VALIDATION"),
    ("calendar", {"start_year": "20x6"}, "DV_VALIDATION"),
    ("calendar", {"start_year": "2026", "end_year": "2025"}, "DV_VALIDATION_DATE_RANGE"),
    ("no-such-op", {}, "DV_VALIDATION"),
    ("quotes/daily", {}, "DV_VALIDATION"),
    ("../../etc/passwd", {}, "DV_CONFIG"),
]


@pytest.mark.anyio
@pytest.mark.parametrize("op, params, code", BAD)
async def test_bad_input_is_a_validation_answer(sandbox, op, params, code):
    r = await get(sandbox, op, **params)
    assert 400 <= r.status_code < 500
    assert r.json()["error"]["code"] == code
    assert "Traceback" not in r.text


@pytest.mark.anyio
async def test_wrong_method_is_refused(sandbox):
    r = await get(sandbox, "quotes", method="POST", symbols="HPG")
    assert (
        r.status_code == 405
        and r.json()["error"]["code"] == "DV_VALIDATION"
        and r.headers["Allow"] == "GET"
    )


# --- faults --------------------------------------------------------------


@pytest.mark.anyio
async def test_faults_are_seeded_and_per_operation(clock):
    faults = Faults(error_rate=0.5, seed=11)

    async def statuses():
        sb = Sandbox(clock=clock, faults={"quotes": faults})
        quotes = [(await get(sb, "quotes", symbols="HPG")).status_code for _ in range(20)]
        other = [(await get(sb, "handshake")).status_code for _ in range(5)]
        return quotes, other

    first, second = await statuses(), await statuses()
    assert first == second
    assert set(first[0]) > {200} and set(first[1]) == {200}
    assert set(first[0]) <= {200, 500, 502, 503, 504}


@pytest.mark.anyio
async def test_each_fault_kind(sandbox):
    sandbox.set_faults(Faults(drop_rate=1.0), op="quotes")
    with pytest.raises(httpx.TransportError):
        await get(sandbox, "quotes", symbols="HPG")
    assert (await get(sandbox, "handshake")).status_code == 200

    sandbox.set_faults(Faults(truncate_rate=1.0))
    r = await get(sandbox, "quotes", symbols="HPG")
    assert r.status_code == 200
    with pytest.raises(ValueError):
        json.loads(r.content)

    sandbox.set_faults(Faults(non_json_rate=1.0))
    r = await get(sandbox, "quotes", symbols="HPG")
    assert r.status_code == 502 and r.headers["content-type"].startswith("text/html")
    assert type(catalog.build(status=502, body=r.text)) is catalog.STATUS_FALLBACK[502]

    sandbox.set_faults(Faults(malformed_rate=1.0))
    r = await get(sandbox, "quotes", symbols="HPG")
    assert r.status_code == 200 and isinstance(r.json()["data"], list)

    sandbox.set_faults(Faults(error_rate=1.0, statuses=(503,), seed=2))
    forms = {
        (await get(sandbox, "quotes", symbols="HPG")).headers["Retry-After"].isdigit()
        for _ in range(12)
    }
    assert forms == {True, False}  # seconds and HTTP dates both

    sandbox.set_faults(None)
    assert (await get(sandbox, "quotes", symbols="HPG")).status_code == 200


def test_faults_parse():
    assert Faults.parse(
        "error_rate=0.2, latency=0.01:0.05,drop_rate=0.01,statuses=502:503,seed=4"
    ) == Faults(error_rate=0.2, latency=(0.01, 0.05), drop_rate=0.01, statuses=(502, 503), seed=4)
    assert Faults.parse("latency=0.1").latency == (0.1, 0.1)
    assert Faults.parse(None) == Faults.parse("none") == Faults()
    for text in (
        "error_rate=2",
        "bogus=1",
        "latency=0.5:0.1",
        "statuses=404",
        "drop_rate=x",
        "error_rate",
    ):
        with pytest.raises(ValueError):
            Faults.parse(text)


# --- realism and determinism -------------------------------------------------

MIXED = [
    "HPG",
    "VCB",
    "FPT",
    "SSI",
    "HSG",
    "PVS",
    "SHS",
    "CEO",
    "TNG",
    "IDC",
    "ACV",
    "MCH",
    "VGI",
    "QNS",
    "BSR",
]


def test_every_bar_on_the_grid_and_inside_the_band():
    market = Market(seed=9)
    checked = 0
    for code, bars in market.bars_many(MIXED).items():
        ex = bars.exchange
        floor, ceiling = band(bars.reference, ex)
        # The reference is the previous close, except on an ex-date, where the
        # exchange adjusts it for the day's corporate actions.
        ex_dates = sorted({a.index for a in market.actions(code)})
        plain = np.ones(len(bars.close), dtype=bool)
        plain[0] = False
        plain[ex_dates] = False
        assert np.array_equal(bars.reference[plain], bars.close[np.flatnonzero(plain) - 1])
        for day in ex_dates:
            acts = [a for a in market.actions(code) if a.index == day]
            cash = sum(a.cash or 0 for a in acts)
            rights = sum(a.ratio or 0 for a in acts if a.kind == "rights")
            shares = sum(a.ratio or 0 for a in acts if a.kind in ("stock_dividend", "bonus_shares"))
            paid = sum((a.price or 0) * (a.ratio or 0) for a in acts if a.kind == "rights")
            exact = (bars.close[day - 1] - cash + paid) / (1 + rights + shares)
            assert abs(bars.reference[day] - exact) <= tick_size(int(exact), ex) / 2 + 1e-6, (
                code,
                day,
            )
            assert {a.previous_close for a in acts} == {bars.close[day - 1]}
            assert {a.reference for a in acts} == {bars.reference[day]}
        for prices in (bars.open, bars.high, bars.low, bars.close):
            assert ((floor <= prices) & (prices <= ceiling)).all(), code
            steps = np.array([tick_size(int(p), ex) for p in prices])
            assert (prices % steps == 0).all(), code
        assert (bars.low <= np.minimum(bars.open, bars.close)).all()
        assert (bars.high >= np.maximum(bars.open, bars.close)).all()
        assert (bars.volume % 100 == 0).all() and (bars.volume > 0).all()
        checked += len(bars.close)
    assert checked > 40_000


@pytest.mark.parametrize(
    "reference, exchange, floor, ceiling",
    [
        (20_000, "HOSE", 18_600, 21_400),  # 0.93 x 20 000 is a hair above 18 600 in floats
        (10_000, "HOSE", 9_300, 10_700),
        (9_990, "HOSE", 9_300, 10_650),  # the floor on the 10-grid, the ceiling on the 50-grid
        (50_000, "HOSE", 46_500, 53_500),
        (48_000, "HOSE", 44_650, 51_300),
        (12_300, "HNX", 11_100, 13_500),
        (12_300, "UPCOM", 10_500, 14_100),
    ],
)
def test_band_edges(reference, exchange, floor, ceiling):
    assert band(reference, exchange) == (floor, ceiling)


def test_a_close_cut_at_the_band_carries_into_the_next_bands():
    from dravina.sandbox.market import _settle

    # A fair price 36 % above the reference: four limit-up days on HOSE, each
    # band around the previous (cut) close, then the price is caught up.
    latent = np.array([[10_000.0, 12_000.0, 13_000.0, 13_500.0, 13_600.0, 13_000.0]])
    zeros = np.zeros_like(latent)
    none = np.full(latent.shape, -1, dtype=np.int64)
    terms = tuple(np.zeros(1) for _ in range(4))
    reference, _open, high, low, close, _base = _settle(
        latent,
        np.array([[10_000.0]]),
        zeros,
        np.array([[0.02]]),
        zeros,
        zeros,
        zeros,
        np.array([[7]]),
        none,
        terms,
        True,
    )
    assert close[0].tolist() == [10_000, 10_700, 11_400, 12_150, 13_000, 13_000]
    assert reference[0].tolist() == [10_000, 10_000, 10_700, 11_400, 12_150, 13_000]
    floor, ceiling = band(reference[0], "HOSE")
    assert (
        (close[0][1:4] == ceiling[1:4]).all()
        and (high[0] <= ceiling).all()
        and (low[0] >= floor).all()
    )


def test_no_bar_on_a_non_trading_day():
    market = Market(seed=1)
    weekdays_off = {d for d in market.holidays if d.weekday() < 5}
    assert weekdays_off and not weekdays_off & market.session_set
    assert all(d.weekday() < 5 for d in market.sessions)
    i, j = market.span(date(2015, 1, 1), date(2027, 12, 31))
    times = {date.fromisoformat(t) for t in market.history("FPT", i, j, "1D")["time"]}
    assert times == market.session_set


DIGEST = """
import hashlib
from datetime import datetime, timedelta, timezone
from dravina.sandbox import Market
m = Market(seed=42)
h = hashlib.sha256()
for code in ("HPG", "PVS", "ACV", "VN30"):
    b = m.bars(code)
    for a in (b.open, b.high, b.low, b.close, b.volume):
        h.update(a.tobytes())
    t = m.ticks(code, 2000)
    h.update(t.price.tobytes() + t.volume.tobytes() + t.seconds.tobytes() + "".join(t.side).encode())
h.update(repr(m.quote("HPG", datetime(2025, 3, 3, 10, 30, tzinfo=timezone(timedelta(hours=7))))).encode())
print(h.hexdigest())
"""


def test_deterministic_across_processes_whatever_holidays_is_installed():
    # The second run cannot import ``holidays`` at all: the data must not care.
    blocked = "import sys; sys.modules['holidays'] = None\n"
    digests = {
        subprocess.run(
            [sys.executable, "-c", prefix + DIGEST], capture_output=True, text=True, check=True
        ).stdout
        for prefix in ("", blocked)
    }
    assert len(digests) == 1
    # A symbol's numbers do not depend on what it was generated with.
    alone, together = (
        Market(seed=42).bars("HPG"),
        Market(seed=42).bars_many(["FPT", "HPG", "VNM"])["HPG"],
    )
    assert np.array_equal(alone.close, together.close) and np.array_equal(
        alone.volume, together.volume
    )
    assert not np.array_equal(alone.close, Market(seed=43).bars("HPG").close)


def test_a_new_session_changes_that_day_and_later_never_the_years_before(monkeypatch):
    from dravina.sandbox import _holidays_table
    from dravina.sandbox import market as market_module

    before = Market(seed=9)
    table = dict(_holidays_table.HOLIDAYS)
    del table["2020-09-02"]  # National Day becomes a session
    monkeypatch.setattr(_holidays_table, "HOLIDAYS", table)
    market_module._calendar.cache_clear()
    try:
        after = Market(seed=9)
    finally:
        monkeypatch.undo()
        market_module._calendar.cache_clear()
    new = after.session_index(date(2020, 9, 2))
    assert new is not None and before.session_index(date(2020, 9, 2)) is None
    for code in ("PVS", "ACV"):  # codes without an anchor level
        old_bars, new_bars = before.bars(code), after.bars(code)
        for column in ("open", "high", "low", "close", "volume"):
            assert np.array_equal(
                getattr(old_bars, column)[:new], getattr(new_bars, column)[:new]
            ), (code, column)
        assert not np.array_equal(old_bars.close[new:], new_bars.close[new + 1 :])
        assert [a for a in before.actions(code) if a.index < new] == [
            a for a in after.actions(code) if a.index < new
        ]
    # The common factors are keyed by (seed, factor, date) like the stocks' own draws.
    old_factors, new_factors = before._factors(), after._factors()
    for name in ("vol", "guide", "market", "industry", "sector", "turnover"):
        assert np.array_equal(
            getattr(old_factors, name)[..., :new], getattr(new_factors, name)[..., :new]
        ), name


# --- loopback ------------------------------------------------------------


def _listening(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def test_loopback_server_starts_serves_and_stops(caplog):
    caplog.set_level(logging.DEBUG)
    with serve(seed=5, faults={"intraday": Faults(drop_rate=1.0)}) as live:
        assert live.base_url == f"http://127.0.0.1:{live.port}/v1" and _listening(live.port)
        with httpx.Client(base_url=live.base_url, headers={"X-API-Key": live.api_key}) as http:
            r = http.get("/quotes", params={"symbols": "HPG,VCB"})
            assert r.status_code == 200 and set(r.json()["data"]) == {"HPG", "VCB"}
            assert r.headers["X-Request-ID"].startswith("req-")
            assert (
                http.get(
                    "/intraday", params={"symbol": "HPG"}, headers={"X-API-Key": "dv-secret-x"}
                ).json()["error"]["code"]
                == "DV_AUTH_INVALID_KEY"
            )
            with pytest.raises(httpx.TransportError):
                http.get("/intraday", params={"symbol": "HPG"})
            assert http.get("/handshake").status_code == 200  # the server survives the drop
        assert live.sandbox.usage(live.api_key)["used_today"] == 3
    assert not _listening(live.port)
    assert not [t for t in threading.enumerate() if t.name == "dravina-sandbox"]
    assert live.api_key not in caplog.text and "dv-secret-x" not in caplog.text


def test_cli_prints_url_and_key_and_stops_on_ctrl_c():
    proc = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import sys; from dravina.sandbox._cli import run_cli; "
            "sys.exit(run_cli(port=0, seed=1, faults='latency=0:0.001'))",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        url = re.search(r"http://127\.0\.0\.1:\d+/v1", proc.stdout.readline()).group(0)
        assert DEMO_API_KEY in proc.stdout.readline()
        assert httpx.get(f"{url}/handshake", headers={"X-API-Key": DEMO_API_KEY}).status_code == 200
        proc.send_signal(signal.SIGINT)
        _out, err = proc.communicate(timeout=15)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert (
        subprocess.run(
            [
                sys.executable,
                "-c",
                "from dravina.sandbox._cli import run_cli; "
                "raise SystemExit(run_cli(faults='nope=1'))",
            ],
            capture_output=True,
        ).returncode
        == 2
    )


@pytest.mark.parametrize(
    "make",
    [
        lambda: Sandbox(rate_limit=(0, 1.0)),
        lambda: Sandbox(min_client_version="latest"),
        lambda: Sandbox(years=range(2025, 2025)),
        lambda: serve(Sandbox(), seed=1).__enter__(),
    ],
)
def test_bad_construction_is_refused(make):
    with pytest.raises((ValueError, TypeError)):
        make()


def test_the_public_client_runs_against_the_sandbox_in_process():
    import dravina

    sb = Sandbox(seed=2, clock=Clock())
    with dravina.client(
        api_key=DEMO_API_KEY, base_url=sb.base_url, transport=sb.transport()
    ) as client:
        assert list(client.fetch("quotes", symbols="HPG,VCB")["data"]) == ["HPG", "VCB"]
        with pytest.raises(dravina.exceptions.ValidationError) as caught:
            client.call("history", symbols="HPG", start="2025-01-02", interval="1m")
    assert caught.value.code == "DV_VALIDATION_INTERVAL_AMBIGUOUS"
    assert sb.usage(DEMO_API_KEY)["used_today"] >= 2  # the engine may also shake hands


@pytest.mark.anyio
async def test_random_parameters_never_get_a_server_error(clock):
    from random import Random

    from dravina.sandbox.app import _OP_PARAMS

    sb = Sandbox(seed=1, clock=clock, rate_limit=(10**9, 1.0))
    rnd = Random(5)
    samples = [
        "",
        " ",
        "2025-01-01",
        "2025-02-29",
        "9999-12-31",
        "0001-01-01",
        "HPG",
        "VNINDEX",
        "1D",
        "1W",
        "8000",
        "0000",
        "2026",
        "-1",
        "1e9",
        "HPG,,VCB",
        ",",
        "hpg",
        "2015-01-01",
    ]
    alphabet = "ABCXYZhpg0123456789-,:/ .%\x00éđ\u0300"
    async with httpx.AsyncClient(
        transport=sb.transport(), base_url=sb.base_url, headers={"X-API-Key": DEMO_API_KEY}
    ) as http:
        for _ in range(400):
            op = rnd.choice(list(_OP_PARAMS))
            params = {
                name: rnd.choice(samples)
                if rnd.random() < 0.6
                else "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 12)))
                for name in _OP_PARAMS[op]
                if rnd.random() < 0.7
            }
            r = await http.get(f"/{op}", params=params)
            assert r.status_code < 500, (op, params, r.text)
            if r.status_code >= 400:
                assert r.json()["error"]["code"].startswith(("DV_VALIDATION", "DV_DATA_EMPTY")), (
                    op,
                    params,
                )


def test_a_busy_port_is_reported_not_hung():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with pytest.raises(RuntimeError), serve(port=taken.getsockname()[1]):
            pass
    assert not [t for t in threading.enumerate() if t.name == "dravina-sandbox"]
