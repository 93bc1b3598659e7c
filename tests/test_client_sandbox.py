"""The public clients against the in-process sandbox: typed answers, tables,
parity of the blocking and asynchronous clients, the CLI, the demo and the
user's-eye type check."""

import asyncio
import csv
import dataclasses
import io
import os
import subprocess
import sys
from datetime import UTC, date, datetime
from pathlib import Path

import pytest

import dravina
from dravina import exceptions as exc
from dravina import records

sandbox_mod = pytest.importorskip("dravina.sandbox")
pd = pytest.importorskip("pandas")

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "every_method.py"
# 10:30 on Wednesday 2025-03-05 in Vietnam: a session is trading.
FROZEN = datetime(2025, 3, 5, 3, 30, tzinfo=UTC).timestamp()
VN = "Asia/Ho_Chi_Minh"


@pytest.fixture
def sandbox():
    return sandbox_mod.Sandbox(seed=0, clock=lambda: FROZEN)


@pytest.fixture
def settings(sandbox):
    return {
        "api_key": sandbox_mod.DEMO_API_KEY,
        "base_url": sandbox.base_url,
        "transport": sandbox.transport(),
    }


def plain(value):
    """A comparable form of an answer: exceptions by class and message."""
    if isinstance(value, BaseException):
        return (type(value).__name__, str(value))
    if dataclasses.is_dataclass(value):
        # How many requests are left depends on whether the calendar came from its cache file.
        fields = [f.name for f in dataclasses.fields(value) if f.name != "requests_remaining"]
        return (type(value).__name__, {name: plain(getattr(value, name)) for name in fields})
    if isinstance(value, dict) or hasattr(value, "items"):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, records.DateColumn | records.DateTimeColumn)):
        return [plain(v) for v in value]
    return value


# The same calls through both clients: (method, args, kwargs).
CALLS = [
    ("quotes", (["HPG", "VCB", "vnindex", "XXX1"],), {}),
    ("quotes", ("HPG,FPT",), {"deadline": 10}),
    ("history", (["HPG", "VNINDEX", "BAD!"], "2024-01-01", "2024-03-29"), {}),
    (
        "history",
        ("FPT",),
        {"start": date(2023, 1, 1), "end": date(2024, 12, 31), "interval": "1mo"},
    ),
    (
        "history",
        ("HPG",),
        {"start": "2018-01-01", "end": "2021-12-31", "interval": "1wk", "adjust": "total"},
    ),
    (
        "corporate_actions",
        (["HPG", "VNINDEX", "XXX1"],),
        {"start": "2018-01-01", "end": "2024-12-31"},
    ),
    ("intraday", ("HPG",), {"date": "2025-03-04"}),
    ("listing", (), {"exchange": "hnx"}),
    ("listing", (), {}),
    ("industry", (["8355", 8633],), {}),
    ("company", ("vcb",), {}),
    ("industries", (), {}),
    ("indices", (), {}),
    ("calendar", (2024, 2025), {}),
    ("server_info", (), {}),
    ("is_trading_day", ("2025-04-30",), {}),
    ("is_trading_day", (date(2025, 3, 5),), {}),
    ("last_completed_session", (), {}),
    ("is_settled", (date(2020, 1, 2),), {}),
]


def fresh_settings():
    """Settings of a new sandbox (its counters start afresh), the same seed and clock."""
    sandbox = sandbox_mod.Sandbox(seed=0, clock=lambda: FROZEN)
    return {
        "api_key": sandbox_mod.DEMO_API_KEY,
        "base_url": sandbox.base_url,
        "transport": sandbox.transport(),
    }


def test_both_clients_give_equal_answers():
    with dravina.client(**fresh_settings()) as c:
        blocking = [plain(getattr(c, m)(*a, **k)) for m, a, k in CALLS]

    async def main():
        async with dravina.async_client(**fresh_settings()) as ac:
            return [plain(await getattr(ac, m)(*a, **k)) for m, a, k in CALLS]

    awaited = asyncio.run(main())
    for (method, _, _), one, other in zip(CALLS, blocking, awaited):
        assert one == other, method


def test_the_example_script_gives_equal_answers_through_both_clients(settings, sandbox):
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import every_method
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    one = every_method.blocking(**settings)
    other = asyncio.run(every_method.awaiting(**{**settings, "transport": sandbox.transport()}))
    assert one == other
    assert one["error"] == "ValidationError" and one["closed"] is True
    assert one["quotes"][0] == ["HPG", "VCB", "FPT"] and one["is_trading_day"] is False


@pytest.mark.parametrize(
    "example", [EXAMPLE, ROOT / "examples" / "market_tour.py"], ids=lambda p: p.stem
)
def test_mypy_strict_passes_on_the_examples(tmp_path, example):
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--cache-dir",
            str(tmp_path / "cache"),
            str(example),
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_quotes_record_and_table(settings):
    with dravina.client(**settings) as c:
        quotes = c.quotes(["hpg", "VNINDEX", "VCB", "ZZZ9"])
    assert list(quotes) == ["HPG", "VNINDEX", "VCB"]
    assert isinstance(quotes.errors["ZZZ9"], exc.InvalidSymbolError)
    hpg, index = quotes["HPG"], quotes["VNINDEX"]
    assert isinstance(hpg, records.Quote) and isinstance(hpg.last, int) and len(hpg.bid) == 3
    assert hpg.floor <= hpg.last <= hpg.ceiling and hpg.bid[0].price < hpg.ask[0].price
    assert hpg.time.utcoffset().total_seconds() == 7 * 3600 and hpg.time.date() == date(2025, 3, 5)
    assert index.ceiling is None and isinstance(index.last, float) and index.bid == ()
    price, volume = hpg.bid[0]
    assert isinstance(price, int) and volume > 0
    with pytest.raises(dataclasses.FrozenInstanceError):
        quotes.errors = {}

    df = quotes.to_pandas()
    assert list(df.index) == ["HPG", "VNINDEX", "VCB"] and df.index.name == "symbol"
    assert str(df["time"].dt.tz) == VN
    assert (
        df["last"].dtype == "float64" and df["volume"].dtype == "Int64"
    )  # an index's points make it float
    assert df.loc["HPG", "last"] == hpg.last and pd.isna(df.loc["VNINDEX", "ceiling"])
    assert df.loc["VCB", "bid_price_1"] == quotes["VCB"].bid[0].price
    # Integers stay integers, a gap included (an index has no band, no book).
    assert df["bid_price_1"].dtype == "Int64" and df["bid_volume_1"].dtype == "Int64"
    assert pd.isna(df.loc["VNINDEX", "bid_volume_1"])
    stocks = dravina.records.Quotes({k: v for k, v in quotes.items() if k != "VNINDEX"}).to_pandas()
    assert stocks["last"].dtype == "Int64" and stocks["ceiling"].dtype == "Int64"


def test_history_record_and_tables(settings):
    with dravina.client(**settings) as c:
        history = c.history(["HPG", "VCB", "NOPE9"], start="2024-01-01", end=date(2024, 12, 31))
        weekly = c.history("HPG", start="2024-01-01", end="2024-12-31", interval="1W")
        index = c.history("VNINDEX", start="2024-01-01", end="2024-01-31")
    assert list(history) == ["HPG", "VCB"] and isinstance(
        history.errors["NOPE9"], exc.InvalidSymbolError
    )
    bars = history["HPG"]
    assert isinstance(bars, records.Bars) and 240 <= len(bars) <= 255  # trading days of one year
    assert bars.time[0] >= date(2024, 1, 2) and bars.time[-1] <= date(2024, 12, 31)
    assert all(d.weekday() < 5 for d in bars.time) and list(bars.time) == sorted(bars.time)
    assert all(isinstance(v, int) for v in bars.close) and history.rows == len(bars) + len(
        history["VCB"]
    )
    assert len(weekly["HPG"]) in range(50, 54) and weekly.interval == "1W"

    df = history.to_pandas()
    assert (
        df.index.names == ["symbol", "time"]
        and df.index.is_monotonic_increasing
        and df.index.is_unique
    )
    assert str(df.index.levels[1].tz) == VN
    assert df.index[0] == ("HPG", pd.Timestamp(bars.time[0].isoformat(), tz=VN))
    assert list(df.columns) == ["open", "high", "low", "close", "volume"]
    assert (df.dtypes == "Int64").all()
    assert len(df) == history.rows
    assert df.loc["HPG", "close"].tolist() == list(bars.close)
    one = bars.to_pandas()
    assert one["close"].tolist() == list(bars.close) and str(one.index.tz) == VN
    assert index["VNINDEX"].to_pandas()["close"].dtype == "float64"


def test_polars_tables(settings):
    pl = pytest.importorskip("polars")
    with dravina.client(**settings) as c:
        history = c.history(["HPG", "VCB"], start="2024-01-01", end="2024-03-29")
        ticks = c.intraday("FPT", date="2025-03-04")
        quotes = c.quotes("HPG,VCB")
        listing = c.listing("HOSE")
    frame = history.to_polars()
    assert frame.columns == ["symbol", "time", "open", "high", "low", "close", "volume"]
    assert (
        frame.select(["symbol", "time"]).is_duplicated().sum() == 0
        and frame["symbol"].to_list()[0] == "HPG"
    )
    assert frame.schema["time"] == pl.Datetime("us", VN) and frame.schema["close"] == pl.Int64
    assert frame.height == history.rows
    assert frame.filter(pl.col("symbol") == "VCB")["close"].to_list() == list(history["VCB"].close)
    assert ticks.to_polars()["price"].to_list() == list(ticks.price)
    assert quotes.to_polars()["symbol"].to_list() == ["HPG", "VCB"]
    assert listing.to_polars().height == len(listing)


def test_ticks_listing_and_reference_records(settings):
    with dravina.client(**settings) as c:
        ticks = c.intraday("hpg", date=datetime(2025, 3, 4, 12, 0))
        hose = c.listing("HOSE")
        banks = c.industry("8355")
        profile = c.company("VCB")
        industries = c.industries()
        indices = c.indices()
        cal = c.calendar(2025, 2025)
        info = c.server_info()
    assert ticks.symbol == "HPG" and ticks.date == date(2025, 3, 4) and len(ticks) > 100
    assert ticks.time[0].utcoffset().total_seconds() == 7 * 3600 and ticks.side[0] == "ATO"
    df = ticks.to_pandas()
    assert str(df.index.tz) == VN and df.index[0] == pd.Timestamp(ticks.time[0])
    assert df["price"].dtype == "Int64" and df["side"].dtype == "category"
    assert df.index.is_monotonic_increasing and df.index[-1].hour == 14

    assert len(hose) > 50 and set(hose.exchange) == {"HOSE"} and "HPG" in hose.symbols
    assert isinstance(hose[0], records.Security) and hose[:2] == [hose[0], hose[1]]
    table = hose.to_pandas()
    assert table["exchange"].dtype == "category" and len(table) == len(hose)
    assert all(code.startswith("835") for code in banks.icb_code) and "VCB" in banks.symbols
    assert profile.symbol == "VCB" and profile.vn30 is True and profile.icb_code.startswith("835")
    assert isinstance(industries[0], records.Industry) and len(industries.to_pandas()) == len(
        industries
    )
    assert "HPG" in indices["VN30"].constituents and indices["VNINDEX"].constituents is None
    assert date(2025, 4, 30) in cal.holidays and date(2025, 3, 5) in cal.sessions
    assert info.tier == "pro" and info.limits.max_symbols_per_request == 20


def test_calendar_questions(settings):
    with dravina.client(**settings) as c:
        assert c.is_trading_day("2025-04-30") is False  # a holiday
        assert c.is_trading_day("2025-04-29") is True
        assert (
            c.is_trading_day(datetime(2025, 4, 29, 23, 0, tzinfo=UTC)) is False
        )  # 30 April in Vietnam
        last = c.last_completed_session()
        assert isinstance(last, date) and c.is_settled(last) and not c.is_settled(date(2100, 1, 4))


def test_many_symbols_are_grouped_and_progress_is_reported(settings, capsys):
    seen = []
    with dravina.client(**settings) as c:
        vn30 = c.indices()["VN30"].constituents
        history = c.history(
            vn30, start="2024-01-01", end="2024-01-31", progress=lambda d, t: seen.append((d, t))
        )
        assert list(history) == list(vn30) and not history.errors
        # symbols done after each group (of at most 20), in the order the groups finish
        assert len(seen) == 2 and seen[0] in ((20, 30), (10, 30)) and seen[1] == (30, 30)
        c.quotes(vn30, progress=True)
    assert "quotes" in capsys.readouterr().err  # the tqdm bar, on stderr


def test_every_symbol_failing_raises_them_all_together(settings):
    with dravina.client(**settings) as c:
        with pytest.raises(exc.InvalidSymbolError):  # one symbol: its own error
            c.quotes("QQQ1")
        with pytest.raises(exc.FailedSymbolsError) as caught:
            c.quotes(["QQQ1", "QQQ2", "SHS!"])
    group = caught.value
    assert isinstance(group, ExceptionGroup) and isinstance(group, exc.DravinaError)
    assert set(group.errors) == {"QQQ1", "QQQ2", "SHS!"} and group.result is None
    assert "3/3 mã" in str(group) and "QQQ1" in str(group)
    invalid, rest = group.split(exc.InvalidSymbolError)
    assert invalid is not None and rest is None and set(invalid.errors) == {"QQQ1", "QQQ2", "SHS!"}


def test_malformed_answers_are_schema_errors(sandbox, settings):
    sandbox.set_faults(sandbox_mod.Faults(malformed_rate=1.0), op="industries")
    with dravina.client(**settings) as c:
        with pytest.raises(exc.DataError):
            c.industries()


def test_a_503_is_retried_and_a_deadline_refuses(sandbox, settings):
    sandbox.set_faults(sandbox_mod.Faults(error_rate=1.0, statuses=(503,)), op="quotes")
    with dravina.client(**settings, max_retries=1) as c:
        with pytest.raises(exc.ServerError) as caught:
            c.quotes("HPG")
        assert caught.value.status_code == 503
    sandbox.set_faults(sandbox_mod.Faults(latency=(0.5, 0.5)), op="indices")
    with dravina.client(**settings) as c:
        with pytest.raises(exc.APITimeoutError, match="giây"):
            c.indices(deadline=0.05)


# The command line ------------------------------------------------------------


def run_cli(monkeypatch, *argv):
    from dravina._cli import main

    monkeypatch.delenv("DRAVINA_API_KEY", raising=False)
    out, err = io.StringIO(), io.StringIO()
    code = main(list(argv), out, err)
    return code, out.getvalue(), err.getvalue()


def test_cli_quotes_and_history_default_to_the_sandbox(monkeypatch, tmp_path):
    code, out, err = run_cli(monkeypatch, "quotes", "HPG", "VCB", "FPT")
    assert code == 0 and "SANDBOX" in err
    lines = out.splitlines()
    assert lines[0].split()[:2] == ["mã", "sàn"] and [line.split()[0] for line in lines[2:]] == [
        "HPG",
        "VCB",
        "FPT",
    ]

    target = tmp_path / "out.csv"
    code, out, err = run_cli(
        monkeypatch,
        "history",
        "HPG",
        "--start",
        "2024-01-01",
        "--end",
        "2024-03-29",
        "--csv",
        str(target),
    )
    assert code == 0 and "SANDBOX" in err and str(target) in out
    rows = list(csv.reader(target.open(encoding="utf-8")))
    assert rows[0] == ["symbol", "time", "open", "high", "low", "close", "volume"]
    assert {r[0] for r in rows[1:]} == {"HPG"} and rows[1][1] >= "2024-01-02" and len(rows) > 50

    code, out, err = run_cli(
        monkeypatch, "history", "HPG", "XXX9", "--tail", "3", "--interval", "1W"
    )
    assert code == 1 and "XXX9" in err and "HPG:" in out


def test_cli_reports_errors_plainly(monkeypatch):
    code, _out, err = run_cli(monkeypatch, "history", "HPG", "--start", "2024-02-30")
    assert code == 1 and "\nLỗi (ValidationError): `start` không phải ngày hợp lệ" in err


@pytest.mark.parametrize(
    "argv", [["--help"], ["quotes", "--help"], ["history", "--help"], ["demo", "--help"]]
)
def test_cli_help(argv, capsys):
    from dravina._cli import main

    with pytest.raises(SystemExit) as stop:
        main(argv)
    assert stop.value.code == 0
    assert capsys.readouterr().out.startswith("usage: python -m dravina")


def test_demo_runs_and_names_no_secret(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DRAVINA_")}
    result = subprocess.run(
        [sys.executable, "-m", "dravina", "demo", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    out = result.stdout
    assert sandbox_mod.DEMO_API_KEY not in out + result.stderr
    for heading in (
        "VN30",
        "Năm năm lịch sử",
        "cửa sổ giới hạn tốc độ",
        "Hạn thời gian",
        "503",
        "Lịch giao dịch",
    ):
        assert heading in out
    assert "APITimeoutError" in out or "ThrottleError" in out
    assert "Thành công" in out and "503, 503, 200" in out
    assert (tmp_path / "dravina-demo-history.png").exists() or "▁" in out


@pytest.mark.parametrize(
    "method, dates",
    [
        ("quotes", {}),
        ("history", {"start": "2025-02-03", "end": "2025-03-04"}),
        ("corporate_actions", {"end": "2025-03-04"}),
    ],
)
def test_a_calls_symbols_are_normalised_once(settings, monkeypatch, method, dates):
    from dravina._core import engine

    seen = []
    normalize = engine.normalize_symbols

    def counted(value, **kwargs):
        seen.append(value)
        return normalize(value, **kwargs)

    monkeypatch.setattr(engine, "normalize_symbols", counted)
    with dravina.client(**settings) as c:
        answer = getattr(c, method)(" hpg,VCB ", errors="ignore", **dates)
        assert seen == [" hpg,VCB "]  # by the method; the engine takes its codes as they are
        c.fetch("quotes", symbols="fpt")  # the low-level road: by the engine
    assert seen == [" hpg,VCB ", "fpt"]
    assert answer is not None


def test_a_repeated_typed_call_is_answered_on_the_callers_thread(settings, monkeypatch):
    from dravina._core.engine import Engine

    hits = []
    cached = Engine.cached

    def spy(self, op_id, /, **params):
        hit = cached(self, op_id, **params)
        hits.append((op_id, hit is not None))
        return hit

    monkeypatch.setattr(Engine, "cached", spy)
    with dravina.client(**settings) as c:
        for _ in range(2):
            c.quotes("HPG,VCB")
            c.history(["HPG"], start="2024-01-02", end="2024-01-31")
    assert hits == [("quotes", False), ("history", False), ("quotes", True), ("history", True)]
