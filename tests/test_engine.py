import asyncio
import datetime as dt
import os
import threading

import httpx
import pytest

from dravina import exceptions as exc
from dravina._core.config import resolve
from dravina._core.engine import _WINDOW_REFUSALS, Engine

SECRET = "sk-live-7f3a9c"


@pytest.fixture
def anyio_backend():
    return "asyncio"


class Server:
    """A MockTransport handler that records requests and answers from a table."""

    def __init__(self):
        self.requests: list[httpx.Request] = []
        self.routes: dict[str, httpx.Response | type[Exception]] = {}
        self.default_headers: dict[str, str] = {}

    def __call__(self, request: httpx.Request) -> httpx.Response:
        self.requests.append(request)
        op = request.url.path.removeprefix("/v1/")
        answer = self.routes.get(op)
        if isinstance(answer, type):
            raise answer("boom", request=request)
        if answer is None:
            return httpx.Response(
                200,
                json={"op": op, "query": dict(request.url.params)},
                headers=self.default_headers,
            )
        return answer

    def count(self, op: str) -> int:
        return sum(1 for r in self.requests if r.url.path == f"/v1/{op}")


@pytest.fixture
def server():
    return Server()


class Sleeps(list):
    """An injected sleeper: records each delay instead of waiting."""

    async def __call__(self, seconds):
        self.append(seconds)


@pytest.fixture
def sleeps():
    return Sleeps()


def make_engine(server, sleeps=None, **settings):
    return Engine(
        resolve(transport=httpx.MockTransport(server), **settings),
        sleep=Sleeps() if sleeps is None else sleeps,
    )


@pytest.fixture
async def engine(server, sleeps, monkeypatch):
    for name in list(os.environ):
        if name.startswith("DRAVINA_"):
            monkeypatch.delenv(name)
    e = make_engine(server, sleeps, api_key=SECRET)
    yield e
    await e.aclose()


@pytest.mark.anyio
async def test_request_shape_and_json(engine, server):
    result = await engine.call(
        "quotes/daily", symbols="FPT,VNM", start=None, adjusted=True, limit=5
    )
    assert result == {
        "op": "quotes/daily",
        "query": {"symbols": "FPT,VNM", "adjusted": "true", "limit": "5"},
    }
    assert [r.url.path for r in server.requests] == ["/v1/handshake", "/v1/quotes/daily"]
    request = server.requests[-1]
    assert request.method == "GET"
    assert str(request.url).startswith("https://api.dravina.vn/v1/quotes/daily?")
    assert request.headers["X-API-Key"] == SECRET
    assert SECRET not in str(request.url)
    assert request.headers["Accept"] == "application/json"
    assert request.headers["X-API-Version"] == "1"
    assert request.headers["User-Agent"].startswith("dravina-python/")


# A parameter's value and its one text in the query: equal values spelled
# differently share the text, and so the cache entry.
QUERY_TEXTS = [
    (True, "true"),
    (False, "false"),
    (5, "5"),
    (dt.date(2024, 3, 1), "2024-03-01"),
    (dt.datetime(2024, 3, 1, 10, 30), "2024-03-01T10:30:00"),
    (
        dt.datetime(2024, 3, 1, 10, 30, tzinfo=dt.timezone(dt.timedelta(hours=7))),
        "2024-03-01T10:30:00+07:00",
    ),
    (["HPG", "VCB"], "HPG,VCB"),
    ((dt.date(2024, 3, 1), dt.date(2024, 3, 4)), "2024-03-01,2024-03-04"),
    ([dt.datetime(2024, 3, 1, 9), True], "2024-03-01T09:00:00,true"),  # each item its own text
]


@pytest.mark.anyio
@pytest.mark.parametrize("value, text", QUERY_TEXTS)
async def test_each_value_has_one_text_in_the_query(engine, server, value, text):
    assert await engine.fetch("x", v=value) == {"op": "x", "query": {"v": text}}
    await engine.fetch("x", v=text)  # the same call, spelled as text: answered from the cache
    assert server.count("x") == 1


@pytest.mark.anyio
async def test_no_key_no_header(server):
    e = Engine(resolve(transport=httpx.MockTransport(server)))
    await e.call("ping")
    assert "X-API-Key" not in server.requests[0].headers
    await e.aclose()


@pytest.mark.anyio
@pytest.mark.parametrize(
    "op_id", ["https://evil.example/steal", "../admin", "a?b=1#c", "//evil.example/x"]
)
async def test_op_id_never_leaves_base_url(engine, server, op_id):
    try:
        await engine.call(op_id)
    except exc.ValidationError:
        return
    url = server.requests[-1].url
    assert url.host == "api.dravina.vn" and url.path.startswith("/v1/")
    assert url.query == b""


@pytest.mark.anyio
async def test_op_id_must_be_str(engine):
    with pytest.raises(TypeError, match="op_id"):
        await engine.fetch(1)


@pytest.mark.anyio
async def test_fetch_cache(engine, server):
    first = await engine.fetch("lists", exchange="HOSE", day=None)
    again = await engine.fetch("lists", exchange="HOSE")
    assert again == first
    assert server.count("lists") == 1
    stats = engine.cache.stats()
    # One answer, and a memo of each distinct call spelling (day=None or not).
    assert (stats["hits"], stats["misses"], stats["size"], stats["disk"]) == (1, 1, 3, None)
    assert stats["bytes"] > 0

    await engine.fetch("lists", exchange="HNX")  # other params: another entry
    await engine.call("lists", exchange="HOSE")  # call bypasses the cache
    assert server.count("lists") == 3
    assert engine.cache.stats()["size"] == 5

    engine.cache.clear()
    assert engine.cache.stats()["size"] == engine.cache.stats()["hits"] == 0
    await engine.fetch("lists", exchange="HOSE")
    assert server.count("lists") == 4


@pytest.mark.anyio
async def test_cache_is_bounded_and_skips_errors(server):
    server.routes["bad"] = httpx.Response(500)
    e = make_engine(server, cache_size=2, max_retries=0)
    for symbol in ("A", "B", "C"):
        await e.fetch("q", s=symbol)
    assert e.cache.stats()["size"] == 2
    await e.fetch("q", s="A")  # evicted as least recently used
    assert server.count("q") == 4
    for _ in range(2):
        with pytest.raises(exc.ServerError):
            await e.fetch("bad")
    assert server.count("bad") == 2
    await e.aclose()


@pytest.mark.anyio
async def test_cache_size_zero_disables_cache(server):
    e = make_engine(server, cache_size=0)
    await e.fetch("q")
    await e.fetch("q")
    assert server.count("q") == 2 and e.cache.stats()["size"] == 0
    await e.aclose()


@pytest.mark.anyio
async def test_handshake_asked_once(engine, server):
    server.routes["handshake"] = httpx.Response(
        200, json={"limits": {"max_symbols_per_request": 50}}
    )
    results = await asyncio.gather(*(engine.ensure_handshake() for _ in range(5)), engine.call("q"))
    assert all(r == {"limits": {"max_symbols_per_request": 50}} for r in results[:5])
    assert await engine.ensure_handshake() is results[0]
    assert server.count("handshake") == 1


@pytest.mark.anyio
async def test_handshake_must_be_an_object(engine, server):
    server.routes["handshake"] = httpx.Response(200, json=[1, 2])
    with pytest.raises(exc.SchemaMismatchError):
        await engine.ensure_handshake()


@pytest.mark.anyio
async def test_rate_limit_follows_last_response(engine, server):
    assert engine.rate_limit is None and engine.bucket_state is None
    server.routes["limited"] = httpx.Response(
        200,
        json={},
        headers={
            "X-RateLimit-Limit": "1000",
            "X-RateLimit-Remaining": "999",
            "X-RateLimit-Reset": "3600",
            "X-Other": "1",
        },
    )
    await engine.call("limited")
    assert engine.rate_limit == {
        "X-RateLimit-Limit": "1000",
        "X-RateLimit-Remaining": "999",
        "X-RateLimit-Reset": "3600",
    }
    assert engine.bucket_state["known"] and engine.bucket_state["remaining"] == 999
    assert engine.bucket_state["store"] == "memory"
    server.routes["partial"] = httpx.Response(400, headers={"X-RateLimit-Remaining": "500"})
    with pytest.raises(exc.ValidationError):
        await engine.call("partial")
    assert engine.rate_limit == {"X-RateLimit-Remaining": "500"}
    assert engine.bucket_state["remaining"] == 500
    await engine.call("plain")
    assert engine.rate_limit is None


@pytest.mark.anyio
@pytest.mark.parametrize(
    "status, cls",
    [
        (400, exc.ValidationError),
        (401, exc.AuthError),
        (403, exc.TierError),
        (404, exc.NoDataError),
        (426, exc.UpgradeRequiredError),
        (429, exc.QuotaError),
        (500, exc.ServerError),
        (503, exc.ServerError),
        (418, exc.ServerError),
    ],
)
async def test_error_status_through_the_catalog(server, status, cls):
    e = make_engine(server, api_key=SECRET, max_retries=0)
    server.routes["x"] = httpx.Response(status, text="not json", headers={"X-Request-ID": "req-42"})
    with pytest.raises(cls) as info:
        await e.call("x")
    error = info.value
    assert error.status_code == status and error.request_id == "req-42"
    assert error.message == f"Server trả về HTTP {status}: not json"
    assert SECRET not in str(error)
    await e.aclose()


@pytest.mark.anyio
async def test_error_body_fields_and_retry_after(engine, server, sleeps):
    body = {
        "error": {
            "code": "DV_QUOTA_RATE",
            "message": "Quá nhiều yêu cầu.",
            "detail": {"a": 1},
            "request_id": "body-id",
            "doc_url": "https://docs.dravina.vn/e",
        }
    }
    server.routes["x"] = httpx.Response(429, json=body, headers={"Retry-After": "7"})
    with pytest.raises(exc.ThrottleError) as info:
        await engine.call("x")
    error = info.value
    assert (error.code, error.request_id, error.detail, error.doc_url) == (
        "DV_QUOTA_RATE",
        "body-id",
        {"a": 1},
        "https://docs.dravina.vn/e",
    )
    assert error.retry_after == 7.0 and error.message == "Quá nhiều yêu cầu."
    # The window's refusal waited out (the server's delay) as often as the
    # engine allows, then retried max_retries times, then raised.
    assert sleeps == [7.0] * (_WINDOW_REFUSALS + 3)
    assert server.count("x") == _WINDOW_REFUSALS + 4


def _refusal(code, retry_after="2"):
    body = {"error": {"code": code, "message": "chậm lại"}}
    return httpx.Response(429, json=body, headers={"Retry-After": retry_after})


@pytest.mark.anyio
@pytest.mark.parametrize(
    "refusal, settings, outcome, waits",
    [
        # another process filled the window: waited out, the retries untouched
        (_refusal("DV_QUOTA_RATE"), {}, {"ok": 1}, [2.0] * 5),
        # no retries asked: the refusal is the answer
        (_refusal("DV_QUOTA_RATE"), {"max_retries": 0}, exc.ThrottleError, []),
        # a wait longer than the call's time left is not started
        (_refusal("DV_QUOTA_RATE", "30"), {"deadline": 5}, exc.ThrottleError, []),
        # the day's quota is no window: its retries are counted
        (_refusal("DV_QUOTA_DAILY"), {}, exc.DailyQuotaExceededError, [2.0] * 3),
    ],
)
async def test_window_refusals_are_waited_out(server, sleeps, refusal, settings, outcome, waits):
    handler = routed(server, "x", *[refusal] * 5, httpx.Response(200, json={"ok": 1}))
    e = Engine(resolve(transport=httpx.MockTransport(handler), **settings), sleep=sleeps)
    try:
        if isinstance(outcome, dict):
            assert await e.call("x") == outcome
        else:
            with pytest.raises(outcome):
                await e.call("x")
        assert sleeps == waits
    finally:
        await e.aclose()


class Sequence:
    """Answers a route from a list, one per request, the last one repeated."""

    def __init__(self, *answers):
        self.answers = list(answers)

    def __call__(self, request):
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, type):
            raise answer("boom", request=request)
        return answer


def routed(server, op, *answers):
    table = Sequence(*answers)
    original = server.__call__

    def handler(request):
        if request.url.path == f"/v1/{op}":
            server.requests.append(request)
            return table(request)
        return original(request)

    return handler


@pytest.mark.anyio
@pytest.mark.parametrize(
    "first",
    [
        httpx.Response(
            503, json={"error": {"code": "DV_SERVICE_UNAVAILABLE"}}, headers={"Retry-After": "2"}
        ),
        httpx.Response(502),
        httpx.ConnectError,
        httpx.ReadTimeout,
        httpx.RemoteProtocolError,
        httpx.Response(200, text='{"trunc'),
    ],
)
async def test_transient_failures_are_retried(server, sleeps, first):
    handler = routed(server, "x", first, httpx.Response(200, json={"ok": 1}))
    e = Engine(resolve(transport=httpx.MockTransport(handler)), sleep=sleeps)
    assert await e.call("x") == {"ok": 1}
    assert server.count("x") == 2 and len(sleeps) == 1
    if isinstance(first, httpx.Response) and "Retry-After" in first.headers:
        assert sleeps == [2.0]
    await e.aclose()


@pytest.mark.anyio
@pytest.mark.parametrize(
    "route, cls, phrase",
    [
        (
            httpx.ConnectError,
            exc.APIConnectionError,
            "Không kết nối được tới máy chủ api.dravina.vn",
        ),
        (httpx.ReadTimeout, exc.APITimeoutError, "api.dravina.vn không phản hồi trong 30 giây"),
        (httpx.Response(200, text="<html>"), exc.DataError, "không phải JSON"),
    ],
)
async def test_transport_failures_raise_typed_errors(engine, server, sleeps, route, cls, phrase):
    server.routes["x"] = route
    with pytest.raises(cls, match=phrase) as info:
        await engine.fetch("x")
    error = info.value
    assert not isinstance(error, exc.ServerError)  # the server never answered
    assert error.__cause__ is not None
    if isinstance(error, exc.APIConnectionError):
        assert error.host == "api.dravina.vn"
    assert SECRET not in str(error)
    assert engine.cache.stats()["size"] == 0
    assert len(sleeps) == 3  # retried as transport failures first


@pytest.mark.anyio
async def test_fatal_statuses_are_not_retried(engine, server, sleeps):
    server.routes["x"] = httpx.Response(
        401, json={"error": {"code": "DV_AUTH_INVALID_KEY", "message": "Sai khóa."}}
    )
    with pytest.raises(exc.InvalidApiKeyError, match="Sai khóa."):
        await engine.call("x")
    assert sleeps == [] and server.count("x") == 1


@pytest.mark.anyio
async def test_breaker_opens_after_consecutive_failures_and_closes_again(server, sleeps):
    now = [1000.0]
    server.routes["x"] = httpx.Response(503)
    e = Engine(
        resolve(transport=httpx.MockTransport(server), max_retries=10),
        sleep=sleeps,
        clock=lambda: now[0],
    )
    with pytest.raises(
        exc.CircuitOpenError
    ) as info:  # its deadline ends before the breaker reopens
        await e.call("x", deadline=5)
    assert server.count("x") == 5  # the default threshold
    assert info.value.retry_after == pytest.approx(10.0)
    assert "thử lại sau 10.0s" in str(info.value)
    assert isinstance(info.value.__cause__, exc.ServerError)  # the failure that opened it
    with pytest.raises(exc.CircuitOpenError):  # fails fast, nothing sent
        await e.call("x")
    assert server.count("x") == 5
    now[0] += 10.0
    server.routes["x"] = httpx.Response(200, json={"ok": 1})
    assert await e.call("x") == {"ok": 1}
    assert e.breaker._consecutive_failures == 0
    await e.aclose()


@pytest.mark.anyio
async def test_empty_body_is_none(engine, server):
    server.routes["x"] = httpx.Response(204)
    assert await engine.call("x") is None


@pytest.mark.anyio
@pytest.mark.parametrize("per_call", [False, True])
async def test_deadline_bounds_the_request(server, per_call):
    async def slow(request):
        if request.url.path.endswith("handshake"):
            return httpx.Response(200, json={})
        await asyncio.sleep(5)
        return httpx.Response(200, json={})

    e = Engine(resolve(deadline=None if per_call else 0.05, transport=httpx.MockTransport(slow)))
    started = asyncio.get_running_loop().time()
    with pytest.raises(exc.APITimeoutError, match="thời hạn 0.05 giây") as info:
        await e.call("x", **({"deadline": 0.05} if per_call else {}))
    assert asyncio.get_running_loop().time() - started < 1
    assert isinstance(info.value.__cause__, TimeoutError)
    await e.aclose()


@pytest.mark.anyio
async def test_deadline_too_short_for_pacing_raises_the_bucket_error(server):
    server.routes["handshake"] = httpx.Response(
        200,
        json={
            "limits": {
                "requests_per_day": 1000,
                "requests_remaining": 1,
                "resets_at": "2999-01-01T00:00:00+07:00",
                "max_concurrency": 1,
            }
        },
    )
    e = make_engine(server, deadline=0.5)
    await e.call("x")  # the one request left
    with pytest.raises(exc.DailyQuotaExceededError, match="Đã dùng hết hạn mức request trong ngày"):
        await e.call("x")
    assert server.count("x") == 1  # refused before sending
    await e.aclose()


@pytest.mark.anyio
async def test_aclose(server):
    e = make_engine(server)
    await e.call("x")
    await e.aclose()
    await e.aclose()  # idempotent
    assert e.closed
    with pytest.raises(exc.ClientClosedError, match="đã đóng"):
        await e.call("x")
    assert server.count("x") == 1


def test_sync_queries_from_another_thread(server):
    # A blocking session's engine lives on a loop thread; queries come from
    # the caller's thread without going through that loop.
    server.default_headers = {"X-RateLimit-Remaining": "5"}
    ready, done = threading.Event(), threading.Event()
    box = {}

    def loop_thread():
        async def main():
            box["engine"] = e = make_engine(server)
            await e.fetch("q")
            ready.set()
            while not done.is_set():
                await asyncio.sleep(0.01)
            await e.aclose()

        asyncio.run(main())

    thread = threading.Thread(target=loop_thread)
    thread.start()
    try:
        assert ready.wait(5)
        engine = box["engine"]
        assert engine.rate_limit == {"X-RateLimit-Remaining": "5"}
        assert engine.bucket_state["remaining"] == 5
        assert engine.cache.stats()["size"] == 2  # the answer and the memo of the call
        assert engine.cache.clear() is None
        assert engine.cache.stats()["size"] == 0
        assert engine.config.max_concurrency == 4
    finally:
        done.set()
        thread.join(5)


def test_engine_runs_under_trio(server):
    trio = pytest.importorskip("trio")

    async def main():
        e = make_engine(server)
        try:
            await e.ensure_handshake()
            return await e.fetch("q", s="A")
        finally:
            await e.aclose()

    assert trio.run(main) == {"op": "q", "query": {"s": "A"}}


@pytest.mark.anyio
async def test_repr_hides_key(engine):
    assert SECRET not in repr(engine)
    assert SECRET not in repr(engine.config)


def quotes_server(limit=2, fail=(), down_groups=()):
    """A fake service for the many-symbol road: `limit` symbols per request;
    symbols in `fail` fail per symbol, groups holding one of `down_groups`
    answer 503."""
    calls = []

    def handler(request):
        op = request.url.path.removeprefix("/v1/")
        if op == "handshake":
            return httpx.Response(200, json={"limits": {"max_symbols_per_request": limit}})
        symbols = request.url.params["symbols"].split(",")
        calls.append(symbols)
        assert len(symbols) <= limit
        if any(s in down_groups for s in symbols):
            return httpx.Response(503, json={"error": {"code": "DV_SERVER", "message": "Sập."}})
        day = request.url.params.get("end")
        if op == "quotes":
            payload = lambda s: {"exchange": "HOSE", "last": len(s) * 1000, "day": day}
        else:
            payload = lambda s: {
                "time": [day or "2025-03-03"],
                "open": [len(s) * 1000],
                "high": [1],
                "low": [1],
                "close": [1],
                "volume": [100],
                "day": day,
            }
        data = {s: payload(s) for s in symbols if s not in fail}
        errors = {
            s: {"code": "DV_VALIDATION_SYMBOL", "message": f"{s}: không tồn tại."}
            for s in symbols
            if s in fail
        }
        return httpx.Response(200, json={"data": data, "errors": errors})

    return handler, calls


@pytest.mark.anyio
async def test_many_symbols_are_normalised_grouped_and_merged_in_order(sleeps):
    handler, calls = quotes_server(limit=2, fail={"ZZZ"})
    e = Engine(resolve(transport=httpx.MockTransport(handler)), sleep=sleeps)
    progress = []
    result = await e.fetch(
        "quotes", symbols=" vcb,HPG,zzz,fpt,hpg", on_progress=lambda d, t: progress.append((d, t))
    )
    assert calls == [["VCB", "HPG"], ["ZZZ", "FPT"]]
    assert list(result["data"]) == ["VCB", "HPG", "FPT"]
    assert list(result["errors"]) == ["ZZZ"]
    error = result["errors"]["ZZZ"]
    assert isinstance(error, exc.InvalidSymbolError) and error.message == "ZZZ: không tồn tại."
    assert sorted(progress) == [(2, 4), (4, 4)]
    # Cached per symbol: a new call asks only for what it lacks, and its
    # progress counts the cached symbols as done.
    progress.clear()
    again = await e.fetch(
        "quotes", symbols=["FPT", "MWG", "VCB"], on_progress=lambda d, t: progress.append((d, t))
    )
    assert calls[2:] == [["MWG"]] and list(again["data"]) == ["FPT", "MWG", "VCB"]
    assert progress == [(3, 3)]
    await e.aclose()


@pytest.mark.anyio
async def test_a_failed_group_keeps_the_others_and_all_failed_raises_the_first(sleeps):
    handler, calls = quotes_server(limit=1, down_groups={"HPG"})
    e = Engine(resolve(transport=httpx.MockTransport(handler), max_retries=0), sleep=sleeps)
    result = await e.call("quotes", symbols="VCB,HPG,FPT")
    assert list(result["data"]) == ["VCB", "FPT"]
    assert isinstance(result["errors"]["HPG"], exc.ServerError)
    with pytest.raises(exc.ServerError, match="Sập."):
        await e.call("quotes", symbols="HPG")
    with pytest.raises(exc.ValidationError, match="rỗng"):
        await e.call("quotes", symbols=" , ")
    assert len(calls) == 4
    await e.aclose()


def with_march_calendar(handler):
    """``handler``, and the service's calendar: the sessions of 3-10 March 2025."""
    days = ["2025-03-03", "2025-03-04", "2025-03-05", "2025-03-06", "2025-03-07", "2025-03-10"]

    def serve(request):
        if request.url.path.endswith("/calendar"):
            return httpx.Response(200, json={"sessions": days})
        return handler(request)

    return serve


@pytest.mark.anyio
async def test_disk_cache_keeps_settled_history_across_engines(tmp_path, sleeps):
    handler, calls = quotes_server(limit=5)
    settings = dict(
        transport=httpx.MockTransport(with_march_calendar(handler)),
        disk_cache=True,
        disk_cache_path=tmp_path / "c.db",
    )
    now = lambda: dt.datetime(2025, 3, 10, 16, 0)
    first = Engine(resolve(**settings), sleep=sleeps, now=now)
    old = await first.fetch("history", symbols="HPG,VCB", start="2025-03-03", end="2025-03-07")
    fresh = await first.fetch("history", symbols="HPG", start="2025-03-03", end="2025-03-11")
    await first.aclose()
    second = Engine(resolve(**settings), sleep=sleeps, now=now)
    assert (
        await second.fetch("history", symbols="HPG,VCB", start="2025-03-03", end="2025-03-07")
        == old
    )
    await second.fetch("history", symbols="HPG", start="2025-03-03", end="2025-03-11")
    assert len(calls) == 3  # the settled range came from disk; the open one was asked again
    stats = second.cache.stats()
    assert stats["disk"]["hits"] == 2 and stats["disk"]["size"] == 2
    assert fresh["data"]["HPG"]["day"] == "2025-03-11"
    await second.aclose()


@pytest.mark.anyio
async def test_loaded_sessions_win_over_the_fallback(tmp_path, monkeypatch):
    # 2026: the fallback closes 2 January; the published calendar trades on
    # it and closes 31 August and 1 September instead.
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    sessions = [
        d.isoformat()
        for d in (dt.date(2026, 1, 1) + dt.timedelta(n) for n in range(365))
        if d.weekday() < 5
        and d not in (dt.date(2026, 1, 1), dt.date(2026, 8, 31), dt.date(2026, 9, 1))
    ]

    def handler(request):
        return httpx.Response(
            200, json={"sessions": sessions} if request.url.path.endswith("calendar") else {}
        )

    now = lambda: dt.datetime(2026, 9, 1, 16, 0)
    e = Engine(resolve(transport=httpx.MockTransport(handler)), now=now)
    calendar = await e.calendar()
    assert calendar.source == "backend"
    assert calendar.is_trading_day(dt.date(2026, 1, 2)) and not calendar.is_trading_day(
        dt.date(2026, 8, 31)
    )
    assert calendar.last_completed_session() == dt.date(2026, 8, 28)
    assert await e._settled("history", {"end": dt.date(2026, 8, 31)})
    assert not await e._settled("history", {"end": dt.date(2026, 9, 2)})
    await e.aclose()

    # A new engine reads the cache file instead of asking again.
    def refuse(request):
        raise AssertionError("asked the service again")

    again = Engine(resolve(transport=httpx.MockTransport(refuse)), now=now)
    assert not (await again.calendar()).is_trading_day(dt.date(2026, 9, 1))
    await again.aclose()


@pytest.mark.anyio
async def test_retries_and_breaker_are_logged_without_the_key(server, sleeps, caplog):
    import logging

    caplog.set_level(logging.DEBUG, logger="dravina")
    handler = routed(server, "x", httpx.Response(503), httpx.Response(200, json={}))
    e = Engine(resolve(api_key=SECRET, transport=httpx.MockTransport(handler)), sleep=sleeps)
    await e.call("x")
    retries = [
        r for r in caplog.records if r.name == "dravina.engine" and "retry 1 of x" in r.getMessage()
    ]
    assert len(retries) == 1 and "503" in retries[0].getMessage()
    assert SECRET not in caplog.text
    await e.aclose()


@pytest.mark.anyio
async def test_cancelled_call_frees_its_connection():
    import anyio

    release = anyio.Event()

    async def handler(request):
        if request.url.path.endswith("/slow"):
            await release.wait()
        return httpx.Response(200, json={"path": request.url.path})

    e = Engine(resolve(transport=httpx.MockTransport(handler), max_concurrency=1))
    with anyio.move_on_after(0.05) as scope:
        await e.call("slow")
    assert scope.cancelled_caught
    with anyio.fail_after(2):  # the one pooled connection is free again
        assert await e.call("fast") == {"path": "/v1/fast"}
    await e.aclose()


@pytest.mark.anyio
async def test_redis_store_shares_settled_answers_and_stays_bounded(redis_server, sleeps):
    from dravina._core.cache import RedisCache

    handler, calls = quotes_server(limit=5)
    prefix = f"t{os.getpid()}-{id(calls)}:"
    settings = dict(
        transport=httpx.MockTransport(with_march_calendar(handler)),
        cache_store=redis_server.url,
        redis_prefix=prefix,
    )
    now = lambda: dt.datetime(2025, 3, 10, 16, 0)
    machines = [Engine(resolve(**settings), sleep=sleeps, now=now) for _ in range(2)]
    first = await machines[0].fetch(
        "history", symbols="HPG,VCB", start="2025-03-03", end="2025-03-07"
    )
    assert await machines[1].fetch(
        "history", symbols="VCB,HPG", start="2025-03-03", end="2025-03-07"
    ) == {"data": {"VCB": first["data"]["VCB"], "HPG": first["data"]["HPG"]}, "errors": {}}
    assert len(calls) == 1 and machines[1].cache.stats()["disk"]["hits"] == 2
    # The bound holds across writers: the least recently used go first.
    store = RedisCache(redis_server.url, prefix=prefix + "b:", timeout=1, max_bytes=100)
    for n in range(5):
        await store.put(f"k{n}", b'"' + b"x" * 38 + b'"')
    assert await store.get("k0") is None and await store.get("k4") is not None
    store.clear()
    assert await store.get("k4") is None
    await store.aclose()
    for e in machines:
        e.cache.clear()
        await e.aclose()


@pytest.mark.anyio
async def test_unsettled_answers_and_call_memos_expire_after_the_ttl(server):
    now = [100.0]
    e = Engine(resolve(transport=httpx.MockTransport(server), cache_ttl=30), clock=lambda: now[0])
    await e.fetch("lists", exchange="HOSE")
    now[0] += 29
    await e.fetch("lists", exchange="HOSE")
    assert server.count("lists") == 1
    now[0] += 2
    await e.fetch("lists", exchange="HOSE")
    assert server.count("lists") == 2
    await e.aclose()


# (the answer repeated, whether a run of them opens the breaker): only a server
# that failed feeds it; an answer refusing the request shows the server is up.
BREAKER_FEEDS = [
    (httpx.Response(503), True),
    (httpx.Response(500, json={"error": {"code": "DV_SERVER"}}), True),
    (httpx.ConnectError, True),
    (httpx.Response(200, text='{"trunc'), True),
    (httpx.Response(400, json={"error": {"code": "DV_VALIDATION"}}), False),
    (httpx.Response(401, json={"error": {"code": "DV_AUTH_INVALID_KEY"}}), False),
    (httpx.Response(404, json={"error": {"code": "DV_DATA_EMPTY"}}), False),
    (httpx.Response(429, json={"error": {"code": "DV_QUOTA_RATE"}}), False),
]


@pytest.mark.anyio
@pytest.mark.parametrize(
    "answer, opens",
    BREAKER_FEEDS,
    ids=[getattr(a, "status_code", None) or a.__name__ for a, _ in BREAKER_FEEDS],
)
async def test_what_feeds_the_circuit_breaker(server, sleeps, answer, opens):
    server.routes["x"] = answer
    e = Engine(
        resolve(transport=httpx.MockTransport(server), max_retries=0),
        sleep=sleeps,
        clock=lambda: 1000.0,
    )
    raised = []
    for _ in range(7):  # the threshold is 5 in a row
        with pytest.raises(exc.DravinaError) as info:
            await e.call("x")
        raised.append(type(info.value))
    assert (exc.CircuitOpenError in raised) is opens, raised
    if opens:
        # the fifth failure opens it; the calls after it are refused unsent
        assert raised[5:] == [exc.CircuitOpenError] * 2 and server.count("x") == 5
    else:
        assert server.count("x") == 7
        server.routes["x"] = httpx.Response(200, json={"ok": 1})
        assert await e.call("x") == {"ok": 1}  # five user mistakes block nothing
    await e.aclose()


@pytest.mark.anyio
async def test_a_refused_request_restarts_the_count_of_failures(server, sleeps):
    answers = (
        [httpx.Response(503)] * 4
        + [httpx.Response(400)]
        + [httpx.Response(503)] * 4
        + [httpx.Response(200, json={"ok": 1})]
    )
    handler = routed(server, "x", *answers)
    e = Engine(
        resolve(transport=httpx.MockTransport(handler), max_retries=0),
        sleep=sleeps,
        clock=lambda: 1000.0,
    )
    for expected in [exc.ServerError] * 4 + [exc.ValidationError] + [exc.ServerError] * 4:
        with pytest.raises(expected) as info:
            await e.call("x")
        assert not isinstance(info.value, exc.CircuitOpenError)
    assert await e.call("x") == {"ok": 1}  # eight failures, but never five in a row
    await e.aclose()


def payload(symbol):
    return {"exchange": "HOSE", "last": len(symbol), "of": symbol}


# One group's answer to `VCB,HPG` (asked in that order, not sorted) and what the
# call gives: (answer, symbols with data in order, errors by symbol, or what is
# raised and the start of its message when every symbol failed).
GROUP_ANSWERS = [
    ({"data": {"HPG": payload("HPG"), "VCB": payload("VCB")}}, ["VCB", "HPG"], {}, None),
    ({"data": {"VCB": payload("VCB")}, "errors": None}, ["VCB"], {"HPG": exc.NoDataError}, None),
    ({"data": {"HPG": payload("HPG")}, "errors": {}}, ["HPG"], {"VCB": exc.NoDataError}, None),
    (
        {"data": {"HPG": payload("HPG")}, "errors": {"VCB": {"code": "DV_TIER_SYMBOL"}}},
        ["HPG"],
        {"VCB": exc.SymbolNotInTierError},
        None,
    ),
    (
        {
            "data": {},
            "errors": {"HPG": {"code": "DV_VALIDATION_SYMBOL"}, "VCB": {"code": "DV_TIER_SYMBOL"}},
        },
        [],
        {},
        (
            exc.FailedSymbolsError,
            "2/2 mã không lấy được dữ liệu — SymbolNotInTierError (DV_TIER_SYMBOL) ×1: VCB; "
            "InvalidSymbolError",
        ),
    ),
    (
        {"data": {}},
        [],
        {},
        (
            exc.FailedSymbolsError,
            "2/2 mã không lấy được dữ liệu — NoDataError (DV_DATA_EMPTY) ×2: VCB, HPG",
        ),
    ),
    (
        {"data": []},
        [],
        {},
        (exc.SchemaMismatchError, "Phản hồi của máy chủ không đúng định dạng: quotes.data"),
    ),
]


@pytest.mark.anyio
@pytest.mark.parametrize(
    "answer, with_data, errors, raised",
    GROUP_ANSWERS,
    ids=[
        "both",
        "HPG-left-out",
        "VCB-left-out",
        "VCB-refused",
        "both-refused",
        "none",
        "not-a-mapping",
    ],
)
async def test_every_symbol_asked_comes_back_as_data_or_an_error(
    sleeps, answer, with_data, errors, raised
):
    def handler(request):
        if request.url.path.endswith("/handshake"):
            return httpx.Response(200, json={"limits": {"max_symbols_per_request": 5}})
        assert request.url.params["symbols"] == "VCB,HPG"
        return httpx.Response(200, json=answer)

    e = Engine(resolve(transport=httpx.MockTransport(handler)), sleep=sleeps)
    try:
        if raised is not None:
            cls, words = raised
            with pytest.raises(cls) as info:  # every symbol failed: all of them, in the order asked
                await e.fetch("quotes", symbols="VCB,HPG")
            assert info.value.message.startswith(words)
            return
        result = await e.fetch("quotes", symbols="VCB,HPG")
        assert list(result["data"]) == with_data
        assert {symbol: payload["of"] for symbol, payload in result["data"].items()} == {
            s: s for s in with_data
        }
        assert {symbol: type(error) for symbol, error in result["errors"].items()} == errors
    finally:
        await e.aclose()


@pytest.mark.anyio
async def test_a_call_with_a_failed_symbol_asks_again_for_it(sleeps):
    handler, calls = quotes_server(limit=5, fail={"ZZZ"})
    e = Engine(resolve(transport=httpx.MockTransport(handler)), sleep=sleeps)
    first = await e.fetch("quotes", symbols="VCB,ZZZ")
    assert list(first["errors"]) == ["ZZZ"]
    again = await e.fetch(
        "quotes", symbols="VCB,ZZZ"
    )  # not answered from a memo of the failed call
    assert calls == [["VCB", "ZZZ"], ["ZZZ"]] and list(again["errors"]) == ["ZZZ"]
    ok = await e.fetch("quotes", symbols="VCB")
    assert (
        await e.fetch("quotes", symbols="VCB") is ok and len(calls) == 2
    )  # a clean call is memoised
    await e.aclose()


@pytest.mark.anyio
@pytest.mark.parametrize(
    "deadline, error",
    [
        (0, exc.ValidationError),
        (-1, exc.ValidationError),
        (0.0, exc.ValidationError),
        (float("nan"), exc.ValidationError),
        (float("inf"), exc.ValidationError),  # no limit is None, as on the client
        (True, TypeError),
        ("5", TypeError),
    ],
)
async def test_a_deadline_that_is_not_a_positive_number_is_refused(engine, server, deadline, error):
    with pytest.raises(error, match="`deadline`"):
        await engine.call("x", deadline=deadline)
    assert server.count("x") == 0


@pytest.mark.anyio
async def test_without_the_services_calendar_nothing_counts_as_settled(
    tmp_path, monkeypatch, sleeps
):
    # The fallback holidays may be wrong, and an answer wrongly settled would be kept for ever.
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    handler, calls = quotes_server(limit=5)

    def calendar_down(request):
        if request.url.path.endswith("/calendar"):
            return httpx.Response(503)
        return handler(request)

    now = [100.0]
    e = Engine(resolve(transport=httpx.MockTransport(calendar_down), max_retries=0, cache_ttl=30,
                       disk_cache=True, disk_cache_path=tmp_path / "c.db"),
               sleep=sleeps, clock=lambda: now[0], now=lambda: dt.datetime(2025, 3, 10, 16, 0))  # fmt: skip
    await e.fetch("history", symbols="HPG", start="2020-01-02", end="2020-12-31")
    assert not await e._settled("history", {"end": "2020-12-31"})
    assert e.cache.stats()["disk"]["size"] == 0  # nothing went to the store of settled answers
    now[0] += 31
    await e.fetch("history", symbols="HPG", start="2020-01-02", end="2020-12-31")
    assert len(calls) == 2  # expired after the ttl, asked again
    await e.aclose()
