"""Adjusted history and corporate actions through the client, against the sandbox:
no jump on an ex-date, raw bars untouched, windows of the plan joined seamlessly."""

import asyncio
import csv
import io
from datetime import UTC, datetime

import pytest

import dravina
from dravina import exceptions as exc
from dravina import records

sandbox_mod = pytest.importorskip("dravina.sandbox")
pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")

# 10:30 on Wednesday 2025-03-05 in Vietnam.
FROZEN = datetime(2025, 3, 5, 3, 30, tzinfo=UTC).timestamp()
# Seed 0: MWG has cash dividends on 2019-09-06, 2020-09-04 and 2021-05-25 and
# a 20 % stock dividend on 2020-04-27; SSI 50 % bonus shares on 2019-08-26
# and a cash dividend on 2020-06-25.
RANGE = ("2019-06-01", "2021-06-30")
STOCKS = ["MWG", "SSI"]
BAND = 0.07 + 0.005  # HOSE's daily band, plus the tick's rounding


def client(key=sandbox_mod.DEMO_API_KEY):
    sandbox = sandbox_mod.Sandbox(seed=0, clock=lambda: FROZEN)
    return dravina.client(api_key=key, base_url=sandbox.base_url, transport=sandbox.transport())


def columns(bars):
    return {
        name: list(getattr(bars, name)) for name in ("open", "high", "low", "close", "volume")
    } | {"time": list(bars.time.iso)}


@pytest.mark.parametrize("how", ["split", "total"])
def test_adjusted_history_has_no_jump_on_an_ex_date_and_leaves_raw_bars_alone(how):
    with client() as c:
        raw = c.history([*STOCKS, "VNINDEX"], *RANGE)
        adjusted = c.history([*STOCKS, "VNINDEX"], *RANGE, adjust=how)
        served = c.fetch(
            "history", symbols=",".join(STOCKS), start=RANGE[0], end=RANGE[1], adjust=how
        )["data"]
        actions = c.corporate_actions(STOCKS, *RANGE)
        assert columns(c.history("MWG", *RANGE, adjust="none")["MWG"]) == columns(raw["MWG"])
        assert (
            columns(raw["MWG"])
            == c.fetch("history", symbols="MWG", start=RANGE[0], end=RANGE[1])["data"]["MWG"]
        )
    assert columns(adjusted["VNINDEX"]) == columns(raw["VNINDEX"])  # an index is never adjusted
    kinds = set()
    for symbol in STOCKS:
        r, a = raw[symbol], adjusted[symbol]
        acts = actions[symbol]
        ex = {
            day: [acts.kind[k] for k in range(len(acts)) if acts.ex_date.iso[k] == day]
            for day in acts.ex_date.iso
        }
        assert (
            list(a.time.iso) == list(r.time.iso) and a.close[-1] == r.close[-1]
        )  # anchored at the last bar
        for name in (
            "open",
            "high",
            "low",
            "close",
        ):  # the service's own adjustment, to its rounding
            assert max(abs(x - y) for x, y in zip(getattr(a, name), served[symbol][name])) <= 0.011
        for k in range(1, len(r)):
            day = r.time.iso[k]
            raw_move, move = r.close[k] / r.close[k - 1] - 1, a.close[k] / a.close[k - 1] - 1
            if day not in ex or (how == "split" and ex[day] == ["cash_dividend"]):
                assert move == pytest.approx(raw_move, abs=2e-4), (symbol, day)  # as traded
            else:
                assert abs(move) <= BAND, (symbol, day, ex[day])
                if ex[day] != ["cash_dividend"]:
                    assert abs(raw_move) > BAND  # where the raw series jumps
                kinds.update(ex[day])
        assert a.volume[-1] == r.volume[-1] and a.volume[0] >= r.volume[0]
    assert kinds >= (
        {"stock_dividend", "bonus_shares"} | ({"cash_dividend"} if how == "total" else set())
    )


@pytest.mark.parametrize("interval, step", [("1wk", "1W"), ("1mo", "1M")])
def test_weekly_and_monthly_adjusted_bars_are_the_service_s_own(interval, step):
    with client() as c:
        mine = c.history(STOCKS, *RANGE, adjust="total", interval=interval)
        served = c.fetch(
            "history",
            symbols=",".join(STOCKS),
            start=RANGE[0],
            end=RANGE[1],
            adjust="total",
            interval=step,
        )["data"]
    assert mine.interval == step
    for symbol in STOCKS:
        assert list(mine[symbol].time.iso) == served[symbol]["time"]
        assert list(mine[symbol].volume) == served[symbol]["volume"]
        for name in ("open", "high", "low", "close"):
            assert (
                max(abs(x - y) for x, y in zip(getattr(mine[symbol], name), served[symbol][name]))
                <= 0.011
            )


# The free plan's 366 days cut a range into windows: (range, why).
WINDOWED = [
    (RANGE, "three windows; the first window's bars carry the later windows' actions"),
    (
        ("2019-04-27", "2020-06-30"),
        "MWG's stock dividend on the first session of the second window",
    ),
    (("2019-06-01", "2020-04-27"), "the range ends on MWG's stock dividend"),
]


@pytest.mark.parametrize("span, why", WINDOWED)
def test_windows_of_the_plan_join_seamlessly_and_reuse_the_raw_cache(span, why):
    with client() as c:  # the service's own adjustment of the whole range, in one request
        served = c.fetch(
            "history", symbols=",".join(STOCKS), start=span[0], end=span[1], adjust="total"
        )["data"]
    with client(sandbox_mod.FREE_API_KEY) as c:
        assert c.server_info().limits.max_history_days == 366
        joined = c.history(STOCKS, *span, adjust="total")
        before = c.cache_stats()
        raw = c.history(STOCKS, *span)
        after = c.cache_stats()
    for symbol in STOCKS:
        assert list(joined[symbol].time.iso) == served[symbol]["time"]
        assert (
            max(abs(x - y) for x, y in zip(joined[symbol].close, served[symbol]["close"])) <= 0.011
        ), why
        assert list(joined[symbol].volume) == served[symbol]["volume"], why
    assert after["misses"] == before["misses"] and after["hits"] > before["hits"]  # no new request
    assert (
        joined["MWG"].close[0] != raw["MWG"].close[0]
        and joined["MWG"].close[-1] == raw["MWG"].close[-1]
    )


def test_the_async_client_adjusts_across_windows_alike_within_the_plan_s_bar_sizes():
    with client(sandbox_mod.FREE_API_KEY) as c:
        blocking = c.history(STOCKS, *RANGE, adjust="split")
        with pytest.raises(
            exc.TierError, match="không có nến 1W"
        ):  # made from daily bars, still not sold
            c.history(STOCKS, *RANGE, adjust="split", interval="1wk")

    async def main():
        sandbox = sandbox_mod.Sandbox(seed=0, clock=lambda: FROZEN)
        settings = {
            "api_key": sandbox_mod.FREE_API_KEY,
            "base_url": sandbox.base_url,
            "transport": sandbox.transport(),
        }
        async with dravina.async_client(**settings) as ac:
            return await ac.history(STOCKS, *RANGE, adjust="split")

    awaited = asyncio.run(main())
    assert {s: columns(b) for s, b in awaited.items()} == {
        s: columns(b) for s, b in blocking.items()
    }


def test_corporate_actions_records_and_tables():
    with client() as c:
        answer = c.corporate_actions(
            ["MWG", "VNINDEX", "XXX1"], start="2019-01-01", end="2020-12-31", errors="ignore"
        )
    assert isinstance(answer, records.CorporateActions) and list(answer) == ["MWG", "VNINDEX"]
    assert isinstance(answer.errors["XXX1"], exc.DravinaError) and len(answer["VNINDEX"]) == 0
    mwg = answer["MWG"]
    assert list(mwg.kind) == ["cash_dividend", "stock_dividend", "cash_dividend"]
    stock = mwg.kind.index("stock_dividend")
    assert (
        mwg.ex_date[stock].isoformat() == "2020-04-27"
        and mwg.ratio[stock] == 0.2
        and mwg.cash[stock] is None
    )
    assert mwg.reference[stock] < mwg.previous_close[stock]
    table = answer.to_pandas()
    assert table.index.names == ["symbol", "ex_date"] and len(table) == 3
    assert str(table["kind"].dtype) == "category" and str(table["cash"].dtype) == "Int64"
    assert str(table.index.levels[1].tz) == "Asia/Ho_Chi_Minh"
    frame = answer.to_polars()
    assert frame.columns[:3] == ["symbol", "ex_date", "kind"] and frame.height == 3
    assert frame["ex_date"].dtype == pl.Date and frame["ratio"].dtype == pl.Float64


def test_cli_history_adjust(monkeypatch, tmp_path):
    from dravina._cli import main

    monkeypatch.delenv("DRAVINA_API_KEY", raising=False)
    rows = {}
    for how in ("none", "total"):
        target = tmp_path / f"{how}.csv"
        code = main(
            [
                "history",
                "MWG",
                "--start",
                RANGE[0],
                "--end",
                RANGE[1],
                "--adjust",
                how,
                "--csv",
                str(target),
            ],
            io.StringIO(),
            io.StringIO(),
        )
        assert code == 0
        rows[how] = list(csv.reader(target.open(encoding="utf-8")))
    assert len(rows["none"]) == len(rows["total"]) and float(rows["none"][-1][5]) == float(
        rows["total"][-1][5]
    )
    assert float(rows["total"][1][5]) < float(
        rows["none"][1][5]
    )  # dividends taken out of the early prices
