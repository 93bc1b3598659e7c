"""Every public method of both clients, written as a user would.

The tests run it against the in-process sandbox and check it with
``mypy --strict``, so it doubles as a proof that the package's types serve a
user's script. Run it yourself against the sandbox on loopback:

    python -m dravina serve --port 8000 &
    DRAVINA_BASE_URL=http://127.0.0.1:8000/v1 DRAVINA_API_KEY=<the demo key it prints> \
        python examples/every_method.py
"""

from __future__ import annotations

import asyncio
import datetime as dt
from typing import Unpack

import dravina
from dravina import Settings
from dravina.exceptions import ClientClosedError, DravinaError, ValidationError
from dravina.records import (
    Actions,
    Bars,
    CalendarData,
    Company,
    CorporateActions,
    History,
    Indices,
    Industries,
    Listing,
    Quote,
    Quotes,
    ServerInfo,
    Ticks,
)

SYMBOLS = ["HPG", "VCB", "FPT"]


def blocking(**settings: Unpack[Settings]) -> dict[str, object]:
    """Each method once through the blocking client; the answers by method name."""
    out: dict[str, object] = {}
    with dravina.client(**settings) as c:
        info: ServerInfo = c.server_info()
        out["server_info"] = info.limits.max_symbols_per_request
        quotes: Quotes = c.quotes(SYMBOLS)
        first: Quote = quotes["HPG"]
        out["quotes"] = (list(quotes), first.exchange, dict(quotes.errors))
        history: History = c.history(
            SYMBOLS, start=dt.date(2024, 1, 1), end="2024-06-28", interval="1D"
        )
        bars: Bars = history["VCB"]
        out["history"] = (history.rows, bars.time[0], bars.close[-1])
        weekly: History = c.history(
            SYMBOLS, period="6mo", end="2024-06-28", interval="1wk", errors="ignore"
        )
        out["weekly"] = (weekly.interval, sorted(weekly.errors))
        adjusted: History = c.history("MWG", start="2019-06-01", end="2021-06-30", adjust="total")
        actions: CorporateActions = c.corporate_actions("MWG", start="2019-06-01", end="2021-06-30")
        mwg: Actions = actions["MWG"]
        out["adjusted"] = (adjusted["MWG"].close[0], list(mwg.kind), mwg.ex_date[0])
        ticks: Ticks = c.intraday("FPT", date=dt.date(2024, 6, 28))
        out["intraday"] = (ticks.date, len(ticks))
        listing: Listing = c.listing(exchange="HOSE")
        out["listing"] = listing.symbols[:5]
        industries: Industries = c.industries()
        code = industries[0].icb_code
        out["industries"] = len(industries)
        members: Listing = c.industry(code)
        out["industry"] = members.symbols
        profile: Company = c.company("VCB")
        out["company"] = (profile.name, profile.vn30)
        indices: Indices = c.indices()
        out["indices"] = indices["VN30"].constituents
        calendar: CalendarData = c.calendar(2024, 2024)
        out["calendar"] = (len(calendar.sessions), len(calendar.holidays))
        out["is_trading_day"] = c.is_trading_day(dt.date(2024, 4, 30))
        last: dt.date = c.last_completed_session()
        out["is_settled"] = (c.is_settled("2024-06-28"), isinstance(last, dt.date))
        out["fetch"] = sorted(c.fetch("indices")["data"])
        out["call"] = sorted(c.call("indices")["data"])
        try:
            c.history("HPG", start="2024-02-30")
        except ValidationError as exc:
            out["error"] = type(exc).__name__
        stats = c.cache_stats()
        out["cache_stats"] = stats is not None
        c.cache_clear()
        out["rate_limit"] = c.rate_limit is not None
        out["bucket_state"] = c.bucket_state is not None
    try:
        c.indices()
    except ClientClosedError:
        out["closed"] = c.closed
    return out


async def awaiting(**settings: Unpack[Settings]) -> dict[str, object]:
    """The same, awaited through the asynchronous client."""
    out: dict[str, object] = {}
    async with dravina.async_client(**settings) as c:
        info: ServerInfo = await c.server_info()
        out["server_info"] = info.limits.max_symbols_per_request
        quotes: Quotes = await c.quotes(SYMBOLS)
        first: Quote = quotes["HPG"]
        out["quotes"] = (list(quotes), first.exchange, dict(quotes.errors))
        history: History = await c.history(
            SYMBOLS, start=dt.date(2024, 1, 1), end="2024-06-28", interval="1D"
        )
        bars: Bars = history["VCB"]
        out["history"] = (history.rows, bars.time[0], bars.close[-1])
        weekly: History = await c.history(
            SYMBOLS, period="6mo", end="2024-06-28", interval="1wk", errors="ignore"
        )
        out["weekly"] = (weekly.interval, sorted(weekly.errors))
        adjusted: History = await c.history(
            "MWG", start="2019-06-01", end="2021-06-30", adjust="total"
        )
        actions: CorporateActions = await c.corporate_actions(
            "MWG", start="2019-06-01", end="2021-06-30"
        )
        mwg: Actions = actions["MWG"]
        out["adjusted"] = (adjusted["MWG"].close[0], list(mwg.kind), mwg.ex_date[0])
        ticks: Ticks = await c.intraday("FPT", date=dt.date(2024, 6, 28))
        out["intraday"] = (ticks.date, len(ticks))
        listing: Listing = await c.listing(exchange="HOSE")
        out["listing"] = listing.symbols[:5]
        industries: Industries = await c.industries()
        code = industries[0].icb_code
        out["industries"] = len(industries)
        members: Listing = await c.industry(code)
        out["industry"] = members.symbols
        profile: Company = await c.company("VCB")
        out["company"] = (profile.name, profile.vn30)
        indices: Indices = await c.indices()
        out["indices"] = indices["VN30"].constituents
        calendar: CalendarData = await c.calendar(2024, 2024)
        out["calendar"] = (len(calendar.sessions), len(calendar.holidays))
        out["is_trading_day"] = await c.is_trading_day(dt.date(2024, 4, 30))
        last: dt.date = await c.last_completed_session()
        out["is_settled"] = (await c.is_settled("2024-06-28"), isinstance(last, dt.date))
        out["fetch"] = sorted((await c.fetch("indices"))["data"])
        out["call"] = sorted((await c.call("indices"))["data"])
        try:
            await c.history("HPG", start="2024-02-30")
        except ValidationError as exc:
            out["error"] = type(exc).__name__
        stats = c.cache_stats()
        out["cache_stats"] = stats is not None
        c.cache_clear()
        out["rate_limit"] = c.rate_limit is not None
        out["bucket_state"] = c.bucket_state is not None
    try:
        await c.indices()
    except ClientClosedError:
        out["closed"] = c.closed
    return out


def tables(history: History) -> int:
    """DataFrames are optional: ``dravina[pandas]``, ``dravina[polars]``."""
    try:
        frame = history.to_pandas()  # indexed by (symbol, time)
        closes = history.to_pandas(wide="close")  # indexed by time, a column per symbol
    except ImportError:
        return 0
    return len(frame) + 0 * len(closes)


if __name__ == "__main__":
    try:
        print(blocking())
        print(asyncio.run(awaiting()))
    except DravinaError as exc:
        print(f"{type(exc).__name__}: {exc}")
