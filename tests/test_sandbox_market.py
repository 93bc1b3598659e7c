"""The sandbox as a market: co-movement, indices from their members, limit days, volumes, corporate actions."""

import sys
from datetime import date, datetime, timedelta, timezone
from pathlib import Path

import httpx
import numpy as np
import pytest

from dravina.sandbox import DEMO_API_KEY, FREE_API_KEY, Market, Sandbox
from dravina.sandbox._calibration import GUIDES
from dravina.sandbox._universe import LISTINGS, VN30
from dravina.sandbox.market import band

VN = timezone(timedelta(hours=7))
STOCKS = [s for s, row in LISTINGS.items() if row.type == "stock"]
INDEX_OF = {"HOSE": "VNINDEX", "HNX": "HNXINDEX", "UPCOM": "UPCOMINDEX"}


@pytest.fixture(scope="module", params=[0, 5])
def market(request):
    m = Market(seed=request.param)
    m.bars_many(STOCKS + list(INDEX_OF.values()) + ["VN30"])
    return m


def _returns(m, symbol, i, j):
    b = m.bars(symbol)
    return b.close[i:j] / b.reference[i:j] - 1.0


def test_stocks_move_together_as_a_market_does(market):
    i, j = market.span(date(2024, 1, 1), date(2025, 12, 31))
    everyone = np.corrcoef([_returns(market, s, i, j) for s in STOCKS])
    basket = np.array([_returns(market, s, i, j) for s in VN30])
    blue = np.corrcoef(basket)
    upper = np.triu_indices(len(STOCKS), 1)
    assert 0.1 < everyone[upper].mean() < 0.35
    assert 0.2 < blue[np.triu_indices(30, 1)].mean() < 0.55
    # Banks move with banks more than with the rest.
    banks = [k for k, s in enumerate(STOCKS) if LISTINGS[s].icb_code == "8355"]
    inside = everyone[np.ix_(banks, banks)][np.triu_indices(len(banks), 1)].mean()
    assert inside > everyone[upper].mean() + 0.1
    vn30 = _returns(market, "VN30", i, j)
    assert np.corrcoef(vn30, basket.mean(axis=0))[0, 1] > 0.9
    assert np.corrcoef(vn30, _returns(market, "VNINDEX", i, j))[0, 1] > 0.85


def test_vnindex_is_its_members_capitalisation_chained_day_by_day(market):
    members = [s for s in STOCKS if LISTINGS[s].exchange == "HOSE"]
    closes = np.array([market.bars(s).close for s in members], dtype=float)
    shares = np.array([market.shares(s) for s in members])
    base = np.concatenate(
        (np.array([market.bars(s).reference[:1] for s in members], dtype=float), closes[:, :-1]),
        axis=1,
    )
    for row, symbol in enumerate(
        members
    ):  # on an ex-date, the base is adjusted for share events only
        for day in sorted({a.index for a in market.actions(symbol)}):
            acts = [a for a in market.actions(symbol) if a.index == day]
            rights = sum(a.ratio or 0 for a in acts if a.kind == "rights")
            stock = sum(a.ratio or 0 for a in acts if a.kind in ("stock_dividend", "bonus_shares"))
            paid = sum((a.price or 0) * (a.ratio or 0) for a in acts if a.kind == "rights")
            base[row, day] = (closes[row, day - 1] + paid) / (1 + rights + stock)
    change = (shares * closes).sum(axis=0) / (shares * base).sum(axis=0)
    index = market.bars("VNINDEX")
    assert np.allclose(index.close[1:] / index.close[:-1], change[1:], atol=2e-5)


@pytest.mark.parametrize(
    "index, basket", [("VN30", list(VN30)), ("HNXINDEX", None), ("UPCOMINDEX", None)]
)
def test_an_index_change_lies_among_its_members_changes(market, index, basket):
    members = basket or [s for s in STOCKS if LISTINGS[s].exchange == LISTINGS[index].exchange]
    # A member's own change on the day, corporate actions taken out.
    moves = np.array([market.bars(s).close / market.bars(s).reference for s in members])
    for s_row, symbol in enumerate(members):
        for a in market.actions(symbol):
            moves[s_row, a.index] = (
                np.nan
            )  # the reference there includes cash; the index's base does not
    b = market.bars(index)
    change = b.close / b.reference
    lo, hi = np.nanmin(moves, axis=0), np.nanmax(moves, axis=0)
    assert ((change >= lo - 0.01) & (change <= hi + 0.01)).all()
    assert ((b.low <= np.minimum(b.open, b.close)) & (b.high >= np.maximum(b.open, b.close))).all()
    assert np.array_equal(b.volume, np.sum([market.bars(s).volume for s in members], axis=0))


@pytest.mark.parametrize(
    "index, exchange", [("VNINDEX", "HOSE"), ("HNXINDEX", "HNX"), ("UPCOMINDEX", "UPCOM")]
)
def test_index_levels_are_of_the_published_order_each_year(market, index, exchange):
    # The published path: the line through the year's published closes, highs and lows.
    days = np.array([date.fromisoformat(day).toordinal() for day, _ in GUIDES[exchange]])
    levels = np.array([level for _, level in GUIDES[exchange]])
    b = market.bars(index)
    for year in range(2015, 2026):
        i, j = market.span(date(year, 1, 1), date(year, 12, 31))
        published = np.interp(market.ordinals[i:j], days, levels)
        low, high = float(b.close[i:j].min()), float(b.close[i:j].max())
        assert 0.6 * published.min() < low and high < 1.6 * published.max(), (
            index,
            year,
            low,
            high,
        )


def test_limit_days_happen_every_year_and_close_at_the_band(market):
    years = {}
    for symbol in STOCKS:
        b = market.bars(symbol)
        floor, ceiling = band(b.reference, b.exchange)
        assert ((b.close <= ceiling) & (b.close >= floor)).all()
        for kind, hit in (("up", b.close == ceiling), ("down", b.close == floor)):
            for k in np.flatnonzero(hit).tolist():
                key = (market.sessions[k].year, LISTINGS[symbol].exchange, kind)
                years[key] = years.get(key, 0) + 1
                assert b.high[k] == ceiling[k] if kind == "up" else b.low[k] == floor[k]
    hose = sum(1 for s in STOCKS if LISTINGS[s].exchange == "HOSE")
    for year in range(2015, 2028):
        for kind in ("up", "down"):
            per_stock = years.get((year, "HOSE", kind), 0) / hose
            assert 0.5 < per_stock < 12, (year, kind, per_stock)
    for ex in ("HNX", "UPCOM"):  # wider bands, fewer limit days, but some
        for kind in ("up", "down"):
            assert sum(v for (_, e, t), v in years.items() if (e, t) == (ex, kind)) > 10, (ex, kind)


def _limit_day(m, kind):
    for symbol in ("HPG", "SSI", "DIG", "PDR", "NVL", "HSG", "DXG", "KBC"):
        b = m.bars(symbol)
        floor, ceiling = band(b.reference, "HOSE")
        hits = np.flatnonzero(b.close == (ceiling if kind == "up" else floor))
        hits = hits[
            (hits > m.span(date(2024, 1, 1), date(2024, 1, 1))[0]) & (hits < len(b.close) - 300)
        ]
        if hits.size:
            return symbol, int(hits[0])
    raise AssertionError("no limit day")


@pytest.mark.anyio
@pytest.mark.parametrize("anyio_backend", ["asyncio"])
@pytest.mark.parametrize("kind", ["up", "down"])
async def test_the_order_book_on_a_limit_day(kind, anyio_backend):
    market = Market(seed=0)
    symbol, k = _limit_day(market, kind)
    day = market.sessions[k]
    after_close = datetime(day.year, day.month, day.day, 15, 30, tzinfo=VN).timestamp()
    sb = Sandbox(seed=0, clock=lambda: after_close)
    async with httpx.AsyncClient(
        transport=sb.transport(), base_url=sb.base_url, headers={"X-API-Key": DEMO_API_KEY}
    ) as http:
        quote = (await http.get("/quotes", params={"symbols": symbol})).json()["data"][symbol]
    if kind == "up":
        assert quote["last"] == quote["ceiling"] == quote["high"] and quote["ask"] == []
        assert quote["bid"][0][0] == quote["ceiling"] and all(
            p < quote["ceiling"] for p, _ in quote["bid"][1:]
        )
    else:
        assert quote["last"] == quote["floor"] == quote["low"] and quote["bid"] == []
        assert quote["ask"][0][0] == quote["floor"] and all(
            p > quote["floor"] for p, _ in quote["ask"][1:]
        )


def _adjusted(closes, acts, *, cash):
    """Back-adjusted closes: each earlier close times reference / previous close of every later ex-date."""
    factor = np.ones(len(closes))
    for day in sorted({a.index for a in acts}):
        same = [a for a in acts if a.index == day]
        prev = same[0].previous_close
        if cash:
            ratio = same[0].reference / prev
        else:
            rights = sum(a.ratio or 0 for a in same if a.kind == "rights")
            stock = sum(a.ratio or 0 for a in same if a.kind in ("stock_dividend", "bonus_shares"))
            paid = sum((a.price or 0) * (a.ratio or 0) for a in same if a.kind == "rights")
            ratio = (prev + paid) / (1 + rights + stock) / prev
        factor[:day] *= ratio
    return closes * factor


def test_adjusted_prices_have_no_jump_on_an_ex_date(market):
    checked = 0
    for symbol in STOCKS:
        b = market.bars(symbol)
        acts = market.actions(symbol)
        pct = {"HOSE": 0.07, "HNX": 0.10, "UPCOM": 0.15}[b.exchange]
        total = _adjusted(b.close.astype(float), acts, cash=True)
        split = _adjusted(b.close.astype(float), acts, cash=False)
        for a in acts:
            k = a.index
            assert abs(total[k] / total[k - 1] - 1) <= pct + 0.005, (symbol, a)
            if a.kind in ("stock_dividend", "bonus_shares"):
                raw = b.close[k] / b.close[k - 1] - 1
                # The raw series drops by the new shares (past the band from 20 % on).
                assert raw <= (1 + pct) / (1 + a.ratio) - 1 + 0.01, (symbol, a)
                assert (
                    abs(split[k] / split[k - 1] - 1)
                    <= pct + 0.005 + (a.cash or 0) / a.previous_close
                )
            checked += 1
    assert checked > 500
    kinds = {a.kind for s in STOCKS for a in market.actions(s)}
    assert kinds == {"cash_dividend", "stock_dividend", "bonus_shares", "rights"}


def test_volumes_are_of_the_right_order(market):
    i, j = market.span(date(2024, 1, 1), date(2024, 12, 31))
    assert 5e6 < np.median(market.bars("HPG").volume[i:j]) < 1e8
    assert 1e5 < np.median(market.bars("VCB").volume[i:j]) < 2e7
    assert 1e8 < np.median(market.bars("VNINDEX").volume[i:j]) < 2e9
    assert np.median(market.bars("VNINDEX").volume[i:j]) > np.median(
        market.bars("VN30").volume[i:j]
    )


@pytest.mark.anyio
@pytest.mark.parametrize("anyio_backend", ["asyncio", "trio"])
async def test_the_corporate_actions_operation(anyio_backend):
    now = datetime(2025, 3, 3, 10, 30, tzinfo=VN).timestamp()
    sb = Sandbox(seed=3, clock=lambda: now)
    market = sb.market
    async with httpx.AsyncClient(transport=sb.transport(), base_url=sb.base_url) as http:
        r = await http.get(
            "/corporate_actions",
            params={"symbols": "HPG,VNINDEX,XXX1", "start": "2018-01-01"},
            headers={"X-API-Key": DEMO_API_KEY},
        )
        body = r.json()
        assert r.status_code == 200 and list(body["errors"]) == ["XXX1"]
        hpg = body["data"]["HPG"]
        expected = [
            a
            for a in market.actions("HPG")
            if date(2018, 1, 1) <= market.sessions[a.index] <= date(2025, 3, 3)
        ]
        assert hpg["ex_date"] == [market.iso[a.index] for a in expected]
        assert (
            hpg["reference"] == [a.reference for a in expected]
            and len(set(map(len, hpg.values()))) == 1
        )
        assert all(d <= "2025-03-03" for d in hpg["ex_date"])
        assert body["data"]["VNINDEX"]["ex_date"] == []
        free = await http.get(
            "/corporate_actions", params={"symbols": "HPG,PVS"}, headers={"X-API-Key": FREE_API_KEY}
        )
        assert free.status_code == 200 and free.json()["errors"]["PVS"]["code"] == "DV_TIER_SYMBOL"
        bad = await http.get(
            "/corporate_actions",
            params={"symbols": "HPG", "start": "2025-02-01", "end": "2025-01-01"},
            headers={"X-API-Key": DEMO_API_KEY},
        )
        assert bad.json()["error"]["code"] == "DV_VALIDATION_DATE_RANGE"


TOUR = Path(__file__).resolve().parent.parent / "examples" / "market_tour.py"


def test_the_market_tour_example_shows_a_market(capsys):
    sys.path.insert(0, str(TOUR.parent))
    try:
        import market_tour
    finally:
        sys.path.remove(str(TOUR.parent))
    figures = market_tour.main()
    printed = capsys.readouterr().out
    assert 0.15 < figures["mean_pairwise"] < 0.6 and figures["index_vs_mean"] > 0.9
    book = figures["limit_up"]
    assert book.last == book.ceiling and book.ask == () and book.bid[0].price == book.ceiling
    moved = figures["adjustment"]
    assert moved["raw_move"] < -0.07 and abs(moved["adjusted_move"]) <= 0.075
    assert moved["served_move"] == pytest.approx(moved["adjusted_move"], abs=1e-4)
    assert "nobody offers at the ceiling" in printed and "change on the ex-date" in printed


@pytest.mark.anyio
@pytest.mark.parametrize("anyio_backend", ["asyncio"])
async def test_history_adjusted_for_corporate_actions(anyio_backend):
    now = datetime(2026, 1, 5, 10, 30, tzinfo=VN).timestamp()
    sb = Sandbox(seed=3, clock=lambda: now)
    market = sb.market
    symbols = [
        s for s in ("HPG", "SSI", "VND", "HSG", "FPT", "VNM", "MWG", "DIG") if market.actions(s)
    ]
    answers = {}
    async with httpx.AsyncClient(
        transport=sb.transport(), base_url=sb.base_url, headers={"X-API-Key": DEMO_API_KEY}
    ) as http:
        for adjust in ("none", "split", "total"):
            r = await http.get(
                "/history",
                params={
                    "symbols": ",".join([*symbols, "VNINDEX"]),
                    "start": "2016-01-01",
                    "end": "2025-12-31",
                    "adjust": adjust,
                },
            )
            answers[adjust] = r.json()["data"]
        bad = await http.get(
            "/history", params={"symbols": "HPG", "start": "2025-01-01", "adjust": "forward"}
        )
    assert bad.status_code == 400 and bad.json()["error"]["detail"]["allowed"] == [
        "none",
        "split",
        "total",
    ]
    assert answers["total"]["VNINDEX"] == answers["none"]["VNINDEX"]  # an index has no actions
    checked = 0
    for symbol in symbols:
        raw, split, total = (answers[a][symbol] for a in ("none", "split", "total"))
        assert (
            raw["close"][-1] == split["close"][-1] == total["close"][-1]
        )  # adjusted to the range's last bar
        days = raw["time"]
        for a in market.actions(symbol):
            when = market.iso[a.index]
            if when not in days or days.index(when) == 0:
                continue
            k = days.index(when)
            pct = 0.07 + 0.005
            assert abs(total["close"][k] / total["close"][k - 1] - 1) <= pct, (symbol, a)
            if a.kind != "cash_dividend":
                assert abs(split["close"][k] / split["close"][k - 1] - 1) <= pct + 0.1, (symbol, a)
            assert split["volume"][k - 1] >= raw["volume"][k - 1]
            checked += 1
        # Reinvested dividends: the total-return series starts lower than the split-adjusted one.
        if any(
            a.kind == "cash_dividend" and market.iso[a.index] in days[1:]
            for a in market.actions(symbol)
        ):
            assert total["close"][0] < split["close"][0]
    assert checked > 20


def test_a_stock_without_corporate_actions_is_made_alone():
    m = Market(seed=1, years=range(2027, 2028))
    plain = [
        s for s in STOCKS[:60] if not m.actions(s)
    ]  # one symbol at a time: blocks without any action
    assert plain and all(len(m.bars(s).close) == len(m.sessions) for s in plain)
