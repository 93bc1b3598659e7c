"""The typed answers on their own: labels of the many-symbol tables, times
in Vietnam time whatever offset the service wrote, rows built once.

Answers as the clients build them from the sandbox are in test_client_sandbox.py."""

import datetime as dt

import pytest

from dravina import records
from dravina.records import (
    Bars,
    Built,
    DateColumn,
    DateTimeColumn,
    History,
    Level,
    Quote,
    Quotes,
    Ticks,
)

VN = "Asia/Ho_Chi_Minh"
VN_TZ = dt.timezone(dt.timedelta(hours=7))


def bars(symbol, closes):
    days = [f"2024-03-{day:02d}" for day in range(4, 4 + len(closes))]
    return Bars(symbol, DateColumn(days), closes, closes, closes, closes, [100] * len(closes))


def quote(symbol, last):
    return Quote(symbol, "HOSE", last, None, None, None, None, None, last, None, None, 10, None,
                 (Level(last - 50, 1),), (), dt.datetime(2025, 3, 5, 10, tzinfo=VN_TZ))  # fmt: skip


# Symbols asked in an order that is not sorted, with bars of different lengths.
ASKED = {"VCB": [90_000, 91_000], "HPG": [25_000, 25_500, 26_000], "FPT": [120_000]}


def test_many_symbol_tables_label_each_row_with_its_own_symbol():
    history = History({symbol: bars(symbol, closes) for symbol, closes in ASKED.items()})
    pytest.importorskip("pandas")
    frame = history.to_pandas()
    for symbol, closes in ASKED.items():
        rows = frame.xs(symbol, level="symbol")
        assert rows["close"].tolist() == closes, symbol
        assert rows.index[0].day == 4, symbol
    assert len(frame) == history.rows == 6
    assert (
        frame.index.is_monotonic_increasing and frame.index.is_unique
    )  # (symbol, time), whatever the order asked
    pl = pytest.importorskip("polars")
    table = history.to_polars()
    for symbol, closes in ASKED.items():
        assert table.filter(pl.col("symbol") == symbol)["close"].to_list() == closes, symbol
    assert table["symbol"].cast(pl.Utf8).to_list() == sorted(s for s in ASKED for _ in ASKED[s])


def test_quotes_tables_rows_follow_the_symbols_asked():
    quotes = Quotes({symbol: quote(symbol, closes[0]) for symbol, closes in ASKED.items()})
    pytest.importorskip("pandas")
    frame = quotes.to_pandas()
    assert list(frame.index) == list(ASKED)
    assert {symbol: frame.loc[symbol, "last"] for symbol in ASKED} == {
        s: c[0] for s, c in ASKED.items()
    }
    assert frame.loc["HPG", "bid_price_1"] == 24_950
    pytest.importorskip("polars")
    table = quotes.to_polars()
    assert table["symbol"].to_list() == list(ASKED) and table["last"].to_list() == [
        c[0] for c in ASKED.values()
    ]


# A tick time as the service may write it, and the Vietnam wall time it stands for.
TICK_TIMES = [
    ("2025-03-04T09:15:00+07:00", dt.datetime(2025, 3, 4, 9, 15)),
    ("2025-03-04T09:15:00", dt.datetime(2025, 3, 4, 9, 15)),  # no offset: Vietnam time, not UTC
    ("2025-03-04T02:15:00+00:00", dt.datetime(2025, 3, 4, 9, 15)),
    ("2025-03-04T02:15:00Z", dt.datetime(2025, 3, 4, 9, 15)),
]


@pytest.mark.parametrize("text, wall", TICK_TIMES, ids=["vietnam", "no-offset", "utc", "zulu"])
def test_tick_times_are_vietnam_time_in_the_records_and_the_tables(text, wall):
    ticks = Ticks(
        "HPG", dt.date(2025, 3, 4), DateTimeColumn([text, text]), [1, 2], [3, 4], ["B", "S"]
    )
    moment = ticks.time[0]
    assert moment.utcoffset() == dt.timedelta(hours=7) and moment.replace(tzinfo=None) == wall
    pd = pytest.importorskip("pandas")
    assert ticks.to_pandas().index[0] == pd.Timestamp(wall, tz=VN)
    pl = pytest.importorskip("polars")
    assert ticks.to_polars()["time"][0] == wall.replace(tzinfo=VN_TZ)
    assert ticks.to_polars().schema["time"] == pl.Datetime("us", VN)


def test_rows_are_built_once_when_first_read():
    built = []

    def build(symbol, payload):
        built.append(symbol)
        return quote(symbol, payload)

    quotes = Quotes(Built({"VCB": 90_000, "HPG": 25_000}, build, "quotes"))
    assert built == [] and list(quotes) == ["VCB", "HPG"] and "HPG" in quotes
    first = quotes["HPG"]
    assert quotes["HPG"] is first and built == ["HPG"]
    with pytest.raises(KeyError):
        quotes["FPT"]


def test_a_row_that_does_not_build_is_a_schema_error_naming_the_operation():
    rows = Built({"VCB": {}}, lambda symbol, payload: payload["exchange"], "quotes")
    with pytest.raises(records.SchemaMismatchError, match="`quotes` không đúng định dạng"):
        rows["VCB"]
