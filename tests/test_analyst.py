"""An analyst's day against the sandbox: pacing by the server's two limits,
the failure policy of many-symbol calls, plan-aware requests, interval names,
the first run without a key, and frames that slice like market data."""

import datetime as dt
import logging
import time
import warnings
from collections import Counter

import httpx
import pytest

import dravina
from dravina import exceptions as exc

sandbox_mod = pytest.importorskip("dravina.sandbox")
pd = pytest.importorskip("pandas")
from dravina._core import pacing  # noqa: E402
from dravina._core.config import resolve  # noqa: E402
from dravina._core.engine import Engine  # noqa: E402
from dravina.sandbox import (  # noqa: E402
    DEMO_API_KEY,
    FREE_API_KEY,
    STANDARD_API_KEY,
    TIERS,
    Faults,
    Sandbox,
    serve,
)
from dravina.sandbox._universe import LISTINGS  # noqa: E402

VN = dt.timezone(dt.timedelta(hours=7))
STOCKS = [code for code, row in LISTINGS.items() if row.type == "stock"]
HOSE = [code for code, row in LISTINGS.items() if row.type == "stock" and row.exchange == "HOSE"]


class Counting(httpx.AsyncBaseTransport):
    """Counts the answers' statuses and keeps each request's operation and query."""

    def __init__(self, inner):
        self.inner = inner
        self.statuses = Counter()
        self.requests = []

    async def handle_async_request(self, request):
        self.requests.append((request.url.path.rsplit("/", 1)[1], dict(request.url.params)))
        response = await self.inner.handle_async_request(request)
        self.statuses[response.status_code] += 1
        return response

    async def aclose(self):
        await self.inner.aclose()

    def ops(self, op):
        return [params for name, params in self.requests if name == op]


def in_process(sb, key=DEMO_API_KEY, **settings):
    transport = Counting(sb.transport())
    settings.setdefault("max_retries", 0)
    return dravina.client(
        api_key=key, base_url=sb.base_url, transport=transport, **settings
    ), transport


def vn_clock(moment):
    """Sandbox time starting at ``moment`` (Vietnam time) and running with the wall clock."""
    start, origin = moment.timestamp(), time.time()
    return lambda: start + (time.time() - origin)


# Pacing ---------------------------------------------------------------------


def test_a_burst_runs_at_the_windows_rate_with_no_429_over_loopback():
    window = (20, 0.5)  # 40 requests a second
    with serve(rate_limit=window) as live:
        transport = Counting(httpx.AsyncHTTPTransport())
        settings = dict(
            api_key=live.api_key, base_url=live.base_url, transport=transport, max_retries=0
        )
        with dravina.client(max_concurrency=8, cache_size=0, **settings) as c:
            started = time.monotonic()
            for _ in range(4):
                answer = c.quotes(STOCKS[:200])  # 10 requests of 20 codes
                assert len(answer) == 200 and not answer.errors
            took = time.monotonic() - started
            state = c.bucket_state
    assert transport.statuses[429] == 0 and transport.statuses[200] == 41
    assert state["window"]["requests"] == 20 and state["policy"] == "window"
    # 41 requests at 40/s (less the first) cannot take less than a second.
    assert took >= 40 / 40 * 0.98


def test_the_window_follows_the_answers_when_the_service_changes_it():
    sb = Sandbox()
    c, transport = in_process(sb, cache_size=0)
    with c:
        c.quotes("HPG")
        sb.set_rate_limit(5, 0.5)
        c.quotes("VCB")  # its answer carries the new window
        started = time.monotonic()
        for code in ("FPT", "MWG", "VNM", "SSI", "TCB", "ACB"):
            c.quotes(code)
        took = time.monotonic() - started
        assert c.bucket_state["window"]["requests"] == 5
    assert transport.statuses[429] == 0 and took >= 6 * 0.1 * 0.98


def test_a_small_job_at_the_start_of_the_day_is_not_spread_unless_asked():
    # A standard key at 00:30: its whole day's quota is left, 23.5 hours to spread it over.
    sb = Sandbox(clock=vn_clock(dt.datetime(2025, 3, 11, 0, 30, tzinfo=VN)))
    symbols = HOSE[:120]  # 12 requests of 10 codes
    c, transport = in_process(sb, key=STANDARD_API_KEY, deadline=3)
    with c:
        answer = c.history(symbols, start="2024-01-01", end="2024-03-31")
    assert len(answer) == 120 and not answer.errors and transport.statuses[429] == 0
    # The long-running policy keeps the day's quota for later: beyond its
    # burst (2 × max_concurrency), the 3 s budget cannot cover the spacing.
    c, transport = in_process(sb, key=STANDARD_API_KEY, deadline=3, pacing="spread")
    with c:
        spread = c.history(symbols, start="2024-01-01", end="2024-06-30", errors="ignore")
    assert spread.errors and all(isinstance(e, exc.ThrottleError) for e in spread.errors.values())
    assert transport.statuses[429] == 0


class Clock:
    def __init__(self, moment):
        self.t = moment.timestamp()
        self.slept = []

    def __call__(self):
        return self.t

    async def sleep(self, seconds):
        self.slept.append(seconds)
        self.t += seconds


@pytest.mark.anyio
async def test_the_daily_quota_is_never_overrun_and_deadline_none_waits_for_the_reset(caplog):
    clock = Clock(dt.datetime(2025, 3, 10, 10, 0, tzinfo=VN))
    account = {"k": __import__("dataclasses").replace(TIERS["pro"], requests_per_day=3)}
    sb = Sandbox(clock=clock, keys=account)

    def engine(deadline):
        config = resolve(
            api_key="k",
            base_url=sb.base_url,
            transport=sb.transport(),
            deadline=deadline,
            max_retries=0,
        )
        return Engine(
            config, clock=clock, sleep=clock.sleep,
            bucket=pacing.make_bucket("window", clock=clock, sleep=pacing.quota_sleeper(clock.sleep)),
            window=pacing.WindowLimiter(clock=clock, sleep=clock.sleep),
        )  # fmt: skip

    bounded = engine(5)
    await bounded.call("quotes", symbols="HPG")
    await bounded.call("quotes", symbols="VCB")  # the handshake and these two: the day's 3
    with pytest.raises(exc.DailyQuotaExceededError) as caught:
        await bounded.call("listing")
    assert caught.value.resets_at.startswith("2025-03-11T00:00:00")
    assert sb.usage("k")["used_today"] == 3  # refused before sending: never a 429
    await bounded.aclose()

    unbounded = engine(None)
    unbounded.bucket.seed(
        {"requests_per_day": 3, "requests_remaining": 0, "resets_at": "2025-03-11T00:00:00+07:00"}
    )
    seen = []

    def progress(done, total):
        pass

    progress.on_wait = lambda seconds, reason: seen.append((round(seconds), reason))
    with caplog.at_level(logging.INFO, logger="dravina.pacing"):
        answer = await unbounded.call("quotes", symbols="FPT", on_progress=progress)
    assert answer["data"]["FPT"]["reference"] > 0  # answered after the reset, not refused at 60 s
    assert seen == [(14 * 3600, "quota")]
    assert any("hạn mức trong ngày" in r.getMessage() for r in caplog.records)
    await unbounded.aclose()


def test_window_limiter_refuses_a_wait_beyond_the_budget_and_books_nothing():
    now = [100.0]
    window = pacing.WindowLimiter(clock=lambda: now[0], margin=0.0, jitter=0.0)
    window.seed({"rate_limit": {"requests": 2, "per_seconds": 1.0}})
    assert [window.book(), window.book(), window.book()] == [0.0, pytest.approx(0.45), 1.0]
    with pytest.raises(exc.ThrottleError, match=r"cần chờ 1\.[45]s") as caught:
        window.book(budget=1.0)
    assert caught.value.retry_after == pytest.approx(1.45)
    assert window.book() == pytest.approx(1.45)  # the refused booking left no trace
    assert window.book() == 2.0  # never 3 in one second
    window.configure("bad", None)  # unreadable figures keep the window
    assert window.requests == 2


@pytest.mark.parametrize("value", ["window", " Spread "])
def test_pacing_setting(value, monkeypatch):
    assert resolve(pacing=value).pacing == value.strip().lower()
    monkeypatch.setenv("DRAVINA_PACING", "spread")
    assert resolve().pacing == "spread"
    monkeypatch.setenv("DRAVINA_PACING", "fast")
    with pytest.raises(exc.ConfigurationError, match="DRAVINA_PACING"):
        resolve()


# Failure policy -------------------------------------------------------------


ASKED = ["HPG", "ZZZ1", "VCB", "ZZZ2"]


def test_errors_policy_warn_raise_ignore():
    sb = Sandbox()
    c, _ = in_process(sb)
    with c:
        with pytest.warns(
            exc.PartialDataWarning, match=r"2/4 mã .*InvalidSymbolError.*ZZZ1, ZZZ2"
        ) as caught:
            answer = c.quotes(ASKED)
        assert (
            len(caught) == 1
            and list(answer) == ["HPG", "VCB"]
            and set(answer.errors) == {"ZZZ1", "ZZZ2"}
        )
        assert caught[0].filename == __file__  # pointed at the caller's line

        with pytest.raises(exc.FailedSymbolsError) as raised:
            c.history(ASKED, start="2024-01-01", end="2024-01-31", errors="raise")
        group = raised.value
        assert set(group.errors) == {"ZZZ1", "ZZZ2"} and list(group.result) == ["HPG", "VCB"]
        assert all(isinstance(e, exc.InvalidSymbolError) for e in group.exceptions)

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert set(c.quotes(ASKED, errors="ignore").errors) == {"ZZZ1", "ZZZ2"}
        with pytest.raises(exc.ValidationError, match="`errors` phải là"):
            c.quotes(ASKED, errors="skip")


@pytest.mark.anyio
@pytest.mark.parametrize("anyio_backend", ["asyncio"])
async def test_partial_server_failures_are_never_silent(anyio_backend):
    sb = Sandbox(faults={"quotes": Faults(error_rate=0.7, statuses=(500,), seed=4)})
    async with dravina.async_client(api_key=DEMO_API_KEY, base_url=sb.base_url, transport=sb.transport(),
                                    max_retries=0) as c:  # fmt: skip
        with pytest.warns(exc.PartialDataWarning, match="ServerError"):
            answer = await c.quotes(STOCKS[:100])
    assert answer.errors and len(answer) + len(answer.errors) == 100


# Interval names and period= ---------------------------------------------------


class Recorder(httpx.AsyncBaseTransport):
    async def handle_async_request(self, request):
        op = request.url.path.rsplit("/", 1)[1]
        if op == "handshake":
            return httpx.Response(200, json={"limits": {"max_symbols_per_request": 20}})
        if op == "history":
            self.last = dict(request.url.params)
        empty = {key: [] for key in ("time", "open", "high", "low", "close", "volume")}
        return httpx.Response(200, json={"data": {"HPG": empty}, "errors": {}})


def history_params(**kwargs):
    transport = Recorder()
    with dravina.client(api_key="k", base_url="http://stub.local/v1", transport=transport) as c:
        c.history("HPG", errors="ignore", **kwargs)
    return transport.last


@pytest.mark.parametrize(
    "names, sent",
    [
        (("1d", "1D", "d", "daily"), "1D"),
        (("1wk", "1W", "1w", "week"), "1W"),
        (("1mo", "1M", "M", "monthly"), "1M"),
    ],
)
def test_interval_names_users_type(names, sent):
    for name in names:
        assert history_params(end="2024-06-28", interval=name)["interval"] == sent, name


@pytest.mark.parametrize(
    "name, words",
    [("1m", "mơ hồ (phút hay tháng?). Nến tháng: dùng '1mo'"), ("m", "mơ hồ"), ("5m", "chỉ có nến ngày, tuần, tháng"),
     ("1h", "`intraday()`"), ("2d", "phải là '1d', '1wk' hoặc '1mo'")],
)  # fmt: skip
def test_ambiguous_or_unknown_intervals_are_refused_with_the_name_to_use(name, words):
    with pytest.raises(
        exc.InvalidIntervalError,
        match=words.replace("(", r"\(").replace("?", r"\?").replace(")", r"\)"),
    ):
        history_params(interval=name)


@pytest.mark.parametrize(
    "period, end, start",
    [("1y", "2024-06-30", "2023-06-30"), ("1mo", "2024-03-31", "2024-02-29"), ("6mo", "2024-08-31", "2024-02-29"),
     ("5d", "2024-06-30", "2024-06-25"), ("1wk", "2024-06-30", "2024-06-23"), ("ytd", "2024-06-30", "2024-01-01"),
     ("5y", "2024-06-30", "2019-06-30"), ("max", "2024-06-30", "2000-07-28")],
)  # fmt: skip
def test_period_ends_on_end(period, end, start):
    assert history_params(period=period, end=end)["start"] == start


def test_period_is_refused_beside_start_or_when_unreadable():
    with pytest.raises(exc.ValidationError, match="`start` hoặc `period`"):
        history_params(period="1y", start="2024-01-01")
    with pytest.raises(exc.ValidationError, match="'5d', '1wk', '1mo'"):
        history_params(period="3x")


# The account's plan -------------------------------------------------------------


def test_a_range_longer_than_the_plan_allows_is_split_into_windows_and_joined():
    sb = Sandbox()
    c, transport = in_process(sb, key=FREE_API_KEY)
    with c:
        joined = c.history(
            HOSE[:7], start="2022-06-01", end="2024-12-31"
        )  # 945 days; 366 per request
    windows = [(p["start"], p["end"]) for p in transport.ops("history")]
    assert sorted(set(windows)) == [("2022-06-01", "2023-06-01"), ("2023-06-02", "2024-06-01"),
                                    ("2024-06-02", "2024-12-31")]  # fmt: skip
    assert len(transport.ops("history")) == 6  # 2 groups (5 codes a request) × 3 windows
    c, _ = in_process(sb)  # the pro plan asks it in one
    with c:
        whole = c.history(HOSE[:7], start="2022-06-01", end="2024-12-31")
    assert list(joined) == list(whole) == HOSE[:7]
    for code in HOSE[:7]:
        days = list(joined[code].time)
        assert days == list(whole[code].time) and len(days) == len(
            set(days)
        )  # in order, none twice, none missing
        assert list(joined[code].close) == list(whole[code].close)


def test_windows_without_sessions_add_nothing_and_none_at_all_is_no_data():
    sb = Sandbox()
    c, _ = in_process(sb, key=FREE_API_KEY)
    with c:
        everything = c.history(
            "HPG", period="max", end="2024-12-31"
        )  # 25 windows, most before the data
        days = list(everything["HPG"].time)
        assert (
            days == sorted(set(days))
            and days[0].year == sb.market.years.start
            and days[-1].year == 2024
        )
        with pytest.raises(exc.NoDataError):
            c.history("HPG", start="2010-01-01", end="2012-12-31")


def test_what_the_plan_forbids_is_refused_before_any_request():
    sb = Sandbox()
    c, transport = in_process(sb, key=FREE_API_KEY)
    with c:
        with pytest.raises(exc.DatasetNotInTierError, match="không bao gồm dữ liệu intraday"):
            c.intraday("HPG", date="2025-03-04")
        with pytest.raises(exc.TierError, match="không có nến 1W"):
            c.history("HPG", interval="1wk")
    assert [op for op, _ in transport.requests] == ["handshake"]


def test_a_free_key_gets_100_symbols_of_this_year_all_answered():
    sb = Sandbox(clock=vn_clock(dt.datetime(2025, 6, 2, 16, 0, tzinfo=VN)))
    c, transport = in_process(sb, key=FREE_API_KEY)
    with c:
        answer = c.history(HOSE[:100], period="ytd", end="2025-06-02")
    assert len(answer) == 100 and not answer.errors and transport.statuses[429] == 0
    assert len(transport.ops("history")) == 20  # 5 codes a request, from the handshake


# First run --------------------------------------------------------------------


def test_without_a_key_the_first_call_says_how_to_get_one(monkeypatch):
    monkeypatch.delenv("DRAVINA_API_KEY", raising=False)
    monkeypatch.delenv("DRAVINA_BASE_URL", raising=False)
    with dravina.client() as c:
        started = time.monotonic()
        with pytest.raises(exc.ConfigurationError) as caught:
            c.quotes("HPG")
        assert time.monotonic() - started < 1  # at once: no connection was tried
        message = str(caught.value)
        for words in ("DRAVINA_API_KEY", "api_key=", "python -m dravina serve", "dv-sandbox-demo"):
            assert words in message
        with pytest.warns(RuntimeWarning, match="quy tắc có sẵn"):
            assert c.is_trading_day("2025-03-05") is True  # the calendar's built-in rules


def test_the_calendar_answers_from_built_in_rules_when_the_service_fails():
    sb = Sandbox(faults={"calendar": Faults(error_rate=1.0, statuses=(503,))})
    c, _ = in_process(sb)
    with c:
        with pytest.warns(RuntimeWarning, match="không tải được lịch giao dịch"):
            assert c.is_trading_day("2025-03-08") is False  # a Saturday
        sb.set_faults(None)
        assert c.is_trading_day("2025-03-05") is True  # loaded once the service answers


def test_cli_honours_base_url_without_a_key(monkeypatch, capsys):
    from dravina import _cli

    monkeypatch.delenv("DRAVINA_API_KEY", raising=False)
    with serve() as live:
        status = _cli.main(["quotes", "HPG", "VCB", "--base-url", live.base_url])
        usage = live.sandbox.usage(live.api_key)
    out, err = capsys.readouterr()
    assert status == 0 and "HPG" in out and "SANDBOX" not in err
    assert usage["used_today"] >= 2  # it went to that server


# Frames ------------------------------------------------------------------------


MIXED = ["VNINDEX", "HPG", "VN30", "VCB"]


@pytest.fixture(scope="module")
def mixed():
    sb = Sandbox()
    with dravina.client(api_key=DEMO_API_KEY, base_url=sb.base_url, transport=sb.transport()) as c:
        return (
            c.history(MIXED, start="2024-01-01", end="2024-03-31"),
            c.indices(),
            c.calendar(2025, 2025),
        )


def test_history_frame_slices_by_date_and_resamples_per_symbol(mixed):
    history, _, _ = mixed
    df = history.to_pandas()
    assert (
        df.index.names == ["symbol", "time"]
        and df.index.is_monotonic_increasing
        and df.index.is_unique
    )
    assert list(df.index.get_level_values("symbol").unique()) == sorted(MIXED)
    january = df.loc[pd.IndexSlice[:, "2024-01-01":"2024-01-31"], :]
    assert set(january.index.get_level_values("symbol")) == set(MIXED)
    assert all(t.month == 1 for t in january.index.get_level_values("time"))
    weekly = df.groupby(level="symbol").resample("W", level="time").last()
    hpg = df.loc["HPG"]
    assert (
        weekly.loc["HPG", "close"].dropna().tolist()
        == hpg["close"].resample("W").last().dropna().tolist()
    )
    assert hpg.loc["2024-02"].index.min().month == 2  # one symbol: a plain DatetimeIndex
    assert (
        df["close"].dtype == "float64" and df["volume"].dtype == "Int64"
    )  # stocks and indices meet
    assert history.to_pandas().equals(df)  # the same every time

    wide = history.to_pandas(wide="close")
    assert (
        list(wide.columns) == sorted(MIXED)
        and wide.index.is_unique
        and wide.index.is_monotonic_increasing
    )
    assert wide["HPG"].dtype == "Int64" and wide["VNINDEX"].dtype == "float64"
    assert wide["HPG"].dropna().tolist() == list(history["HPG"].close)
    with pytest.raises(ValueError, match="`wide` phải là"):
        history.to_pandas(wide="price")


def test_polars_frames_mix_stocks_and_indices(mixed):
    pl = pytest.importorskip("polars")
    history, indices, calendar = mixed
    frame = history.to_polars()
    assert frame.schema["close"] == pl.Float64 and frame.schema["volume"] == pl.Int64
    assert frame.select(["symbol", "time"]).is_duplicated().sum() == 0
    assert frame["symbol"].cast(pl.Utf8).to_list() == sorted(
        frame["symbol"].cast(pl.Utf8).to_list()
    )
    wide = history.to_polars(wide="close")
    assert wide.columns == ["time", *sorted(MIXED)] and wide["time"].is_sorted()
    assert history["HPG"].to_polars().schema["close"] == pl.Int64
    table = indices.to_polars()
    assert "HPG" in table.filter(pl.col("code") == "VN30")["constituents"][0].to_list()
    days = calendar.to_polars()
    assert days.filter(pl.col("date") == dt.date(2025, 4, 30))["trading"].to_list() == [False]


def test_indices_and_calendar_tables(mixed):
    _, indices, calendar = mixed
    table = indices.to_pandas()
    assert table.index.name == "code" and "HPG" in table.loc["VN30", "constituents"]
    assert table.loc["VNINDEX", "constituents"] is None
    days = calendar.to_pandas()
    assert (
        days.index.name == "date"
        and str(days.index.tz) == "Asia/Ho_Chi_Minh"
        and days.index.is_monotonic_increasing
    )
    assert int(days["trading"].sum()) == len(calendar.sessions)
    assert days.loc["2025-04-30", "holiday"] == calendar.holidays[dt.date(2025, 4, 30)]
