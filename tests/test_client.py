"""The public clients: argument checks, life cycle, signatures.

Answers against the in-process sandbox are in test_client_sandbox.py.
"""

import asyncio
import gc
import inspect
import signal
import sys
import threading
import warnings
from datetime import UTC, date, datetime, timedelta, timezone

import anyio
import httpx
import pytest

import dravina
from dravina import exceptions as exc


class Refuse(httpx.AsyncBaseTransport):
    """A transport that counts requests: argument errors must make none."""

    def __init__(self):
        self.requests = []

    async def handle_async_request(self, request):
        self.requests.append(request)
        return httpx.Response(599)


HANDSHAKE = {
    "server": "stub",
    "server_version": "1",
    "api_version": 1,
    "account": {"tier": "demo"},
    "limits": {"max_symbols_per_request": 20, "rate_limit": {"requests": 1000, "per_seconds": 1}},
    "datasets": [],
}


def stub(request):
    op = request.url.path.rsplit("/", 1)[1]
    if op == "handshake":
        return httpx.Response(200, json=HANDSHAKE)
    return httpx.Response(200, json={"op": op, "params": dict(request.url.params)})


def settings(transport):
    return {"api_key": "secret-key-123", "base_url": "http://stub.local/v1", "transport": transport}


# Each method's argument errors: (method, args, kwargs, exception, words of the message).
ARGUMENT_ERRORS = [
    ("quotes", (123,), {}, exc.ValidationError, "`symbols` phải là chuỗi hoặc danh sách chuỗi"),
    ("quotes", ("",), {}, exc.ValidationError, "`symbols` rỗng"),
    ("quotes", ([],), {}, exc.ValidationError, "`symbols` rỗng"),
    ("quotes", ("HPG",), {"deadline": 0}, exc.ValidationError, "`deadline` phải là số giây dương"),
    ("quotes", ("HPG",), {"deadline": "5"}, TypeError, "`deadline` phải là số giây"),
    ("quotes", ("HPG",), {"progress": "yes"}, TypeError, "`progress` phải là True/False"),
    (
        "history",
        ("HPG",),
        {"start": "2024-13-01"},
        exc.ValidationError,
        "`start` không phải ngày hợp lệ",
    ),
    ("history", ("HPG",), {"end": 20240101}, TypeError, "`end` phải là date, datetime"),
    (
        "history",
        ("HPG", "2024-02-01", "2024-01-01"),
        {},
        exc.InvalidDateRangeError,
        "phải không muộn hơn",
    ),
    (
        "history",
        ("HPG",),
        {"interval": "5m"},
        exc.InvalidIntervalError,
        "history chỉ có nến ngày, tuần, tháng",
    ),
    ("history", ("HPG",), {"interval": 1}, TypeError, "`interval` phải là chuỗi"),
    ("history", (None,), {}, exc.ValidationError, "`symbols`"),
    (
        "history",
        ("HPG",),
        {"adjust": "forward"},
        exc.ValidationError,
        "`adjust` phải là 'none', 'split' hoặc 'total'",
    ),
    ("history", ("HPG",), {"adjust": None}, TypeError, "`adjust` phải là chuỗi"),
    (
        "corporate_actions",
        ("HPG", "2024-02-01", "2024-01-01"),
        {},
        exc.InvalidDateRangeError,
        "phải không muộn hơn",
    ),
    ("intraday", (["HPG", "VCB"],), {}, exc.ValidationError, "`symbol` nhận nhiều nhất 1 mã"),
    (
        "intraday",
        ("HPG",),
        {"date": "hôm qua"},
        exc.ValidationError,
        "`date` không phải ngày hợp lệ",
    ),
    ("company", ("HPG,VCB",), {}, exc.ValidationError, "`symbol` nhận nhiều nhất 1 mã"),
    (
        "listing",
        ("NYSE",),
        {},
        exc.ValidationError,
        "`exchange` phải là một trong 'HOSE', 'HNX', 'UPCOM'",
    ),
    ("listing", (5,), {}, TypeError, "`exchange` phải là chuỗi"),
    ("industry", ("",), {}, exc.ValidationError, "`icb_code` rỗng"),
    ("industry", ("83a5",), {}, exc.ValidationError, "Mã ICB phải là chuỗi chữ số"),
    ("industry", (None,), {}, TypeError, "`icb_code` phải là"),
    ("industry", ([8355, 1.5],), {}, TypeError, "Mã ICB phải là chuỗi hoặc số"),
    ("calendar", (2025, 2024), {}, exc.InvalidDateRangeError, "`start_year` (2025)"),
    ("calendar", ("2024",), {}, TypeError, "`start_year` phải là số nguyên"),
    ("indices", (), {"deadline": float("nan")}, exc.ValidationError, "`deadline`"),
    (
        "quotes",
        ("HPG",),
        {"deadline": float("inf")},
        exc.ValidationError,
        "`deadline` phải là số giây dương, hữu hạn",
    ),
    ("industries", (), {"deadline": True}, TypeError, "`deadline`"),
    ("server_info", (), {"deadline": -1}, exc.ValidationError, "`deadline`"),
    ("is_trading_day", ("30/04/2025",), {}, exc.ValidationError, "`day` không phải ngày hợp lệ"),
    ("is_settled", (None,), {}, TypeError, "`day` phải là date"),
]


@pytest.mark.parametrize("method, args, kwargs, error, words", ARGUMENT_ERRORS)
def test_argument_errors_make_no_request(method, args, kwargs, error, words):
    transport = Refuse()
    with dravina.client(**settings(transport)) as c:
        with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")) as caught:
            getattr(c, method)(*args, **kwargs)

    async def main():
        async with dravina.async_client(**settings(transport)) as ac:
            with pytest.raises(error) as acaught:
                await getattr(ac, method)(*args, **kwargs)
            return acaught.value

    assert str(asyncio.run(main())) == str(caught.value)
    assert transport.requests == []
    assert isinstance(caught.value, (exc.ValidationError, TypeError))


@pytest.mark.parametrize(
    "value, expected",
    [
        (date(2024, 3, 1), date(2024, 3, 1)),
        ("2024-03-01", date(2024, 3, 1)),
        (" 2024-03-01 ", date(2024, 3, 1)),
        ("2024-03-01T23:30:00+00:00", date(2024, 3, 2)),  # the Vietnam date of an aware moment
        (datetime(2024, 3, 1, 23, 30, tzinfo=UTC), date(2024, 3, 2)),
        (datetime(2024, 3, 1, 23, 30), date(2024, 3, 1)),  # naive: read as Vietnam time
    ],
)
def test_dates_are_sent_as_vietnam_days(value, expected):
    seen = []

    def handler(request):
        if request.url.path.endswith("/intraday"):
            seen.append(request.url.params["date"])
            return httpx.Response(
                200,
                json={
                    "symbol": "HPG",
                    "date": seen[-1],
                    "data": {"time": [], "price": [], "volume": [], "side": []},
                },
            )
        return stub(request)

    with dravina.client(**settings(httpx.MockTransport(handler))) as c:
        ticks = c.intraday("hpg", date=value)
    assert seen == [expected.isoformat()]
    assert ticks.symbol == "HPG" and ticks.date == expected and len(ticks) == 0


def test_history_defaults_to_the_last_year_and_sends_normalised_arguments():
    seen = []

    def handler(request):
        if request.url.path.endswith("/history"):
            seen.append(dict(request.url.params))
            bars = {"time": [], "open": [], "high": [], "low": [], "close": [], "volume": []}
            return httpx.Response(
                200, json={"data": dict.fromkeys(seen[-1]["symbols"].split(","), bars)}
            )
        return stub(request)

    with dravina.client(**settings(httpx.MockTransport(handler))) as c:
        c.history("hpg,vcb", interval="1w")
        c.history(("FPT",), start=date(2020, 2, 29), end="2021-02-28")
    today = datetime.now(timezone(timedelta(hours=7))).date()
    first, second = seen
    assert first["symbols"] == "HPG,VCB" and first["interval"] == "1W"
    assert first["end"] == today.isoformat()
    assert date.fromisoformat(first["start"]) in (
        today - timedelta(days=365),
        today - timedelta(days=366),
    )
    assert second == {
        "symbols": "FPT",
        "start": "2020-02-29",
        "end": "2021-02-28",
        "interval": "1D",
    }


def answering(seen):
    """A stub that records each request's parameters and answers it in the shape its method reads."""

    def handler(request):
        op = request.url.path.rsplit("/", 1)[1]
        if op == "handshake" or (
            op == "calendar" and not request.url.params
        ):  # the calendar of settled answers
            return stub(request)
        seen.append((op, dict(request.url.params)))
        if op == "calendar":
            return httpx.Response(200, json={"sessions": [], "holidays": {}})
        if op == "history":
            bars = {"time": [], "open": [], "high": [], "low": [], "close": [], "volume": []}
            return httpx.Response(
                200, json={"data": dict.fromkeys(seen[-1][1]["symbols"].split(","), bars)}
            )
        if op == "intraday":
            return httpx.Response(
                200,
                json={
                    "symbol": seen[-1][1]["symbol"],
                    "date": seen[-1][1].get("date", "2025-03-04"),
                    "data": {"time": [], "price": [], "volume": [], "side": []},
                },
            )
        return httpx.Response(
            200, json={"data": {"symbol": [], "exchange": [], "name": [], "type": []}}
        )

    return httpx.MockTransport(handler)


# (method, args, kwargs, the operation's query as sent)
SENT = [
    (
        "history",
        ("HPG", "2024-03-01", "2024-03-01"),
        {},
        {"symbols": "HPG", "start": "2024-03-01", "end": "2024-03-01", "interval": "1D"},
    ),  # one day: start == end
    (
        "history",
        ("vcb,hpg",),
        {"end": "2024-02-29"},
        {"symbols": "VCB,HPG", "start": "2023-02-28", "end": "2024-02-29", "interval": "1D"},
    ),  # a leap day's year
    (
        "history",
        ("HPG",),
        {"end": date(2024, 3, 1), "interval": " 1mo "},
        {"symbols": "HPG", "start": "2023-03-01", "end": "2024-03-01", "interval": "1M"},
    ),  # a year, not 365 days
    (
        "history",
        ("HPG",),
        {"start": datetime(2024, 1, 1, 20, tzinfo=UTC), "end": "2024-01-31T23:00:00"},
        {"symbols": "HPG", "start": "2024-01-02", "end": "2024-01-31", "interval": "1D"},
    ),
    ("industry", (["8355", 8355, " 8355 ", "1753"],), {}, {"icb": "8355,1753"}),  # each code once
    ("industry", ("8355, 1753 8355",), {}, {"icb": "8355,1753"}),
    ("listing", (" hnx ",), {}, {"exchange": "HNX"}),
    ("intraday", ("hpg",), {}, {"symbol": "HPG"}),  # no date: the service's last session
    ("calendar", (2025, 2025), {}, {"start_year": "2025", "end_year": "2025"}),  # one year
]


@pytest.mark.parametrize(
    "method, args, kwargs, query",
    SENT,
    ids=[
        "one-day",
        "leap-day-year",
        "year-not-365-days",
        "vietnam-days",
        "icb-list-once",
        "icb-text-once",
        "exchange",
        "intraday-no-date",
        "one-year-calendar",
    ],
)
def test_arguments_are_sent_normalised(method, args, kwargs, query):
    seen = []
    with dravina.client(**settings(answering(seen))) as c:
        getattr(c, method)(*args, **kwargs)
    assert seen == [(method, query)]


def test_history_ends_by_default_on_todays_date_in_vietnam(monkeypatch):
    import types

    from dravina import _client

    class Evening(datetime):
        """20:00 UTC on 1 March 2024: already 2 March in Vietnam."""

        @classmethod
        def now(cls, tz=None):
            return datetime(2024, 3, 1, 20, tzinfo=UTC).astimezone(tz)

    class Day(date):
        @classmethod
        def today(cls):
            return date(2024, 3, 1)  # the machine's own (UTC) date

    monkeypatch.setattr(
        _client,
        "_dt",
        types.SimpleNamespace(datetime=Evening, date=Day, timedelta=timedelta, timezone=timezone),
    )
    seen = []
    with dravina.client(**settings(answering(seen))) as c:
        c.history("HPG")
    assert seen == [
        (
            "history",
            {"symbols": "HPG", "start": "2023-03-02", "end": "2024-03-02", "interval": "1D"},
        )
    ]


@pytest.mark.parametrize(
    "method, args", [("quotes", ("HPG",)), ("history", ("HPG",)), ("indices", ())]
)
def test_a_methods_deadline_bounds_that_call(method, args):
    async def slow(request):
        if request.url.path.endswith(("/handshake", "/calendar")):
            return stub(request)
        await anyio.sleep(5)

    with dravina.client(**settings(httpx.MockTransport(slow))) as c:
        with pytest.raises(exc.APITimeoutError, match="thời hạn 0.05 giây"):
            getattr(c, method)(*args, deadline=0.05)


@pytest.mark.parametrize("method", ["quotes", "history"])
def test_per_symbol_errors_reach_the_record(method):
    def handler(request):
        op = request.url.path.rsplit("/", 1)[1]
        if op not in ("quotes", "history"):
            return stub(request)
        good = (
            {"exchange": "HOSE", "last": 1}
            if op == "quotes"
            else {
                "time": ["2024-03-01"],
                "open": [1],
                "high": [1],
                "low": [1],
                "close": [1],
                "volume": [1],
            }
        )
        return httpx.Response(
            200,
            json={
                "data": {"HPG": good},
                "errors": {
                    "ZZZ": {"code": "DV_VALIDATION_SYMBOL", "message": "ZZZ: không tồn tại."}
                },
            },
        )

    with dravina.client(**settings(httpx.MockTransport(handler))) as c:
        answer = getattr(c, method)("HPG,ZZZ")
    assert list(answer) == ["HPG"] and "ZZZ" not in answer
    assert (
        isinstance(answer.errors["ZZZ"], exc.InvalidSymbolError)
        and answer.errors["ZZZ"].message == "ZZZ: không tồn tại."
    )


# A quote's time as sent, and the moment it stands for: a time without an
# offset is Vietnam time, as every time the service sends.
QUOTE_TIMES = [
    ("2025-03-05T10:00:00+07:00", datetime(2025, 3, 5, 3, tzinfo=UTC)),
    ("2025-03-05T10:00:00", datetime(2025, 3, 5, 3, tzinfo=UTC)),
    ("2025-03-05T10:00:00.250", datetime(2025, 3, 5, 3, 0, 0, 250000, tzinfo=UTC)),
    ("2025-03-05T03:00:00+00:00", datetime(2025, 3, 5, 3, tzinfo=UTC)),
    (None, None),
]


@pytest.mark.parametrize(
    "sent, moment", QUOTE_TIMES, ids=["vietnam", "no-offset", "no-offset-fraction", "utc", "none"]
)
def test_quote_times_without_an_offset_are_vietnam_time(sent, moment):
    with dravina.client(
        **settings(quotes_answer({"exchange": "HOSE", "last": 1, "time": sent}))
    ) as c:
        quotes = c.quotes("HPG")
    assert quotes["HPG"].time == moment
    if moment is not None:
        assert quotes["HPG"].time.utcoffset() is not None
        pd = pytest.importorskip("pandas")
        assert quotes.to_pandas().loc["HPG", "time"] == pd.Timestamp(moment).tz_convert(
            "Asia/Ho_Chi_Minh"
        )


def test_one_declaration_of_each_method():
    """Both clients' methods share name, parameters and docstring; the async ones are coroutine functions."""
    names = [
        "quotes",
        "history",
        "corporate_actions",
        "intraday",
        "listing",
        "industry",
        "company",
        "industries",
        "indices",
        "calendar",
        "server_info",
        "is_trading_day",
        "last_completed_session",
        "is_settled",
    ]
    for name in names:
        sync, aio = getattr(dravina.Client, name), getattr(dravina.AsyncClient, name)
        assert inspect.signature(sync) == inspect.signature(aio), name
        assert sync.__doc__ and sync.__doc__ == aio.__doc__, name
        assert not inspect.iscoroutinefunction(sync) and inspect.iscoroutinefunction(aio), name
        assert inspect.signature(sync).return_annotation is not inspect.Signature.empty
    history = inspect.signature(dravina.Client.history)
    assert list(history.parameters) == [
        "self",
        "symbols",
        "start",
        "end",
        "interval",
        "period",
        "adjust",
        "errors",
        "deadline",
        "progress",
    ]
    assert history.return_annotation is dravina.History


def test_settings_are_real_parameters():
    from dravina._core.config import Settings

    expected = list(Settings.__annotations__)
    for fn in (dravina.client, dravina.async_client, dravina.Client, dravina.AsyncClient):
        params = inspect.signature(fn).parameters
        assert list(params) == expected, fn
        assert all(p.kind is p.KEYWORD_ONLY and p.default is None for p in params.values())
    assert inspect.signature(dravina.client).parameters["deadline"].annotation == float | None
    with pytest.raises(exc.ConfigurationError, match="'dedline'"):
        dravina.client(dedline=3)
    with pytest.raises(exc.ConfigurationError, match="'dedline'"):
        dravina.async_client(dedline=3)  # refused when made, not at open()


def test_blocking_life_cycle_and_low_level_road():
    c = dravina.client(**settings(httpx.MockTransport(stub)))
    assert repr(c) == "<dravina.Client base_url='http://stub.local/v1' open>"
    assert c.fetch("echo", x=1) == {"op": "echo", "params": {"x": "1"}}
    assert c.call("echo")["op"] == "echo"
    assert c.base_url == "http://stub.local/v1" and not c.closed
    c.close()
    c.close()  # idempotent
    assert c.closed and repr(c) == "<dravina.Client base_url='http://stub.local/v1' closed>"
    for use in (
        lambda: c.fetch("echo"),
        lambda: c.call("echo"),
        lambda: c.indices(),
        lambda: c.is_trading_day(date.today()),
        lambda: c.rate_limit,
        lambda: c.cache_stats(),
        lambda: c.cache_clear(),
    ):
        with pytest.raises(exc.ClientClosedError, match="Client đã đóng") as caught:
            use()
        assert isinstance(caught.value, RuntimeError) and isinstance(caught.value, exc.DravinaError)
        assert "_core" not in str(caught.value)
    with pytest.raises(exc.ClientClosedError):
        with c:
            pass


def test_async_life_cycle():
    c = dravina.async_client(**settings(httpx.MockTransport(stub)))
    assert repr(c) == "<dravina.AsyncClient base_url='http://stub.local/v1' not opened>"

    async def before_open():
        with pytest.raises(exc.ClientClosedError, match="chưa được mở") as caught:
            await c.indices()
        assert isinstance(caught.value, RuntimeError)
        with pytest.raises(exc.ClientClosedError, match="chưa được mở"):
            await c.fetch("echo")
        with pytest.raises(exc.ClientClosedError, match="chưa được mở"):
            c.cache_stats()

    async def used():
        async with c:
            assert repr(c).endswith(" open>")
            assert (await c.call("echo"))["op"] == "echo"
        assert repr(c).endswith(" closed>") and c.closed
        with pytest.raises(exc.ClientClosedError, match="Client đã đóng"):
            await c.fetch("echo")
        with pytest.raises(exc.ClientClosedError, match="Client đã đóng"):
            await c.open()
        await c.aclose()  # idempotent

    asyncio.run(before_open())
    asyncio.run(used())


def test_async_client_under_trio():
    async def main():
        async with dravina.async_client(**settings(httpx.MockTransport(stub))) as c:
            return await c.call("echo")

    assert anyio.run(main, backend="trio")["op"] == "echo"


def test_ctrl_c_in_a_blocking_call_closes_the_client():
    main = threading.main_thread().ident

    async def interrupt(request):
        if request.url.path.endswith("/handshake"):
            return stub(request)
        signal.pthread_kill(main, signal.SIGINT)
        await anyio.sleep_forever()

    c = dravina.client(**settings(httpx.MockTransport(interrupt)))
    with pytest.raises(KeyboardInterrupt):
        c.call("echo")
    assert c.closed and repr(c).endswith(" closed>")
    with pytest.raises(exc.ClientClosedError, match="Client đã đóng"):
        c.call("echo")
    c.close()


def loop_threads():
    return {t for t in threading.enumerate() if t is not threading.main_thread()}


def test_unclosed_clients_warn_and_are_released():
    before = loop_threads()
    c = dravina.client(**settings(httpx.MockTransport(stub)))
    assert loop_threads() - before  # the session's loop thread
    text = repr(c)
    with pytest.warns(ResourceWarning, match="Client chưa được đóng") as record:
        del c
        gc.collect()
    assert text in str(record[0].message) and "secret" not in str(record[0].message)
    assert not loop_threads() - before

    async def leave_open():
        ac = dravina.async_client(**settings(httpx.MockTransport(stub)))
        await ac.open()
        return len(dravina._core.dispatch._SESSIONS)

    with pytest.warns(ResourceWarning, match="AsyncClient chưa được đóng"):
        count = asyncio.run(leave_open())
        gc.collect()
    assert len(dravina._core.dispatch._SESSIONS) == count - 1

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with dravina.client(**settings(httpx.MockTransport(stub))):
            pass
        gc.collect()


def test_secret_never_shown():
    with dravina.client(**settings(httpx.MockTransport(stub))) as c:
        shown = [repr(c), str(c), repr(c._token.config)]
    ac = dravina.async_client(**settings(httpx.MockTransport(stub)))
    shown.append(repr(ac))
    assert not any("secret-key-123" in text for text in shown)


def test_blocking_client_shared_by_threads():
    with dravina.client(**settings(httpx.MockTransport(stub))) as c:
        results = {}

        def worker(i):
            results[i] = c.call("echo", page=i)["params"]["page"]

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert results == {i: str(i) for i in range(8)}


def test_import_stays_light():
    """`import dravina` loads neither the clients' machinery nor a table
    library, the in-process sandbox no server; every public name is there
    when first asked for, and an unknown one is an AttributeError."""
    import subprocess

    code = (
        "import sys, dravina\n"
        "heavy = ('pandas', 'polars', 'numpy', 'tqdm', 'matplotlib', 'httpx', 'anyio', 'sqlite3',"
        " 'dravina._client', 'dravina._core.engine')\n"
        "print(sorted(m for m in heavy if m in sys.modules))\n"
        "import dravina.sandbox\n"
        "print('uvicorn' in sys.modules)\n"
        "from dravina import *\n"
        "print(all(getattr(dravina, n) is not None for n in dravina.__all__),"
        " History is dravina.records.History, hasattr(dravina, 'nope'))\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    ).stdout
    assert out.split("\n")[:3] == ["[]", "False", "True True False"]


def quotes_answer(payload, **by_symbol):
    def handler(request):
        if request.url.path.endswith("/quotes"):
            symbols = request.url.params["symbols"].split(",")
            return httpx.Response(
                200, json={"data": {s: by_symbol.get(s, payload) for s in symbols}, "errors": {}}
            )
        return stub(request)

    return httpx.MockTransport(handler)


def test_malformed_answers_are_schema_errors_at_the_call_or_at_the_row():
    good = {
        "exchange": "HOSE",
        "last": 1,
        "bid": [[1, 2]],
        "ask": [],
        "time": "2025-03-05T10:00:00+07:00",
    }
    with dravina.client(**settings(quotes_answer(good, HPG={**good, "bid": [[1, 2, 3]]}))) as c:
        quotes = c.quotes("HPG,VCB")  # checked on arrival: HPG's payload is broken, VCB's is not
        assert isinstance(quotes.errors["HPG"], exc.SchemaMismatchError)
        assert "quotes['HPG'].bid[0]" in str(quotes.errors["HPG"])
        assert "VCB" in quotes and list(quotes) == ["VCB"]
    with dravina.client(**settings(quotes_answer({"last": 1}))) as c:
        with pytest.raises(exc.SchemaMismatchError, match=r"quotes\['HPG'\]\.exchange thiếu"):
            c.quotes("HPG")
    with dravina.client(**settings(quotes_answer(good))) as c:
        quote = c.quotes("HPG")["HPG"]
        assert quote.bid == (dravina.records.Level(1, 2),) and quote.ceiling is None
        assert quote.time == datetime(2025, 3, 5, 3, tzinfo=UTC)


def test_progress_bar_needs_tqdm_and_says_which_extra(monkeypatch):
    transport = Refuse()
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)  # as if tqdm were not installed
    with dravina.client(**settings(transport)) as c:
        with pytest.raises(ImportError, match=r'pip install "dravina\[progress\]"'):
            c.history("HPG", progress=True)
    assert transport.requests == []
