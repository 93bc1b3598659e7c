import asyncio
import threading

import httpx
import pytest

from dravina import exceptions as exc
from dravina._core.config import resolve
from dravina._core.engine import Engine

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
                200, json={"op": op, "query": dict(request.url.params)}, headers=self.default_headers
            )
        return answer

    def count(self, op: str) -> int:
        return sum(1 for r in self.requests if r.url.path == f"/v1/{op}")


@pytest.fixture
def server():
    return Server()


@pytest.fixture
async def engine(server, monkeypatch):
    monkeypatch.delenv("DRAVINA_API_KEY", raising=False)
    monkeypatch.delenv("DRAVINA_BASE_URL", raising=False)
    e = Engine(resolve(api_key=SECRET, transport=httpx.MockTransport(server)))
    yield e
    await e.aclose()


@pytest.mark.anyio
async def test_request_shape_and_json(engine, server):
    result = await engine.call("quotes/daily", symbols="FPT,VNM", start=None, adjusted=True, limit=5)
    assert result == {"op": "quotes/daily", "query": {"symbols": "FPT,VNM", "adjusted": "true", "limit": "5"}}
    request = server.requests[0]
    assert request.method == "GET"
    assert str(request.url).startswith("https://api.dravina.vn/v1/quotes/daily?")
    assert request.headers["X-API-Key"] == SECRET
    assert SECRET not in str(request.url)
    assert request.headers["Accept"] == "application/json"


@pytest.mark.anyio
async def test_no_key_no_header(server):
    e = Engine(resolve(transport=httpx.MockTransport(server)))
    await e.call("ping")
    assert "X-API-Key" not in server.requests[0].headers
    await e.aclose()


@pytest.mark.anyio
@pytest.mark.parametrize("op_id", ["https://evil.example/steal", "../admin", "a?b=1#c", "//evil.example/x"])
async def test_op_id_never_leaves_base_url(engine, server, op_id):
    try:
        await engine.call(op_id)
    except exc.ValidationError:
        return
    url = server.requests[0].url
    assert url.host == "api.dravina.vn" and url.path.startswith("/v1/")
    assert url.query == b""


@pytest.mark.anyio
async def test_op_id_must_be_str(engine):
    with pytest.raises(TypeError, match="op_id"):
        await engine.fetch(1)


@pytest.mark.anyio
async def test_fetch_cache(engine, server):
    first = await engine.fetch("quotes", symbols="FPT", day=None)
    first["mutated"] = True  # must not leak into the cache
    again = await engine.fetch("quotes", symbols="FPT")
    assert "mutated" not in again
    assert server.count("quotes") == 1
    assert engine.cache.stats() == {"hits": 1, "misses": 1, "size": 1, "max_size": 256}

    await engine.fetch("quotes", symbols="VNM")  # other params: another entry
    await engine.call("quotes", symbols="FPT")  # call bypasses the cache
    assert server.count("quotes") == 3
    assert engine.cache.stats()["size"] == 2

    engine.cache.clear()
    assert engine.cache.stats() == {"hits": 0, "misses": 0, "size": 0, "max_size": 256}
    await engine.fetch("quotes", symbols="FPT")
    assert server.count("quotes") == 4


@pytest.mark.anyio
async def test_cache_is_bounded_and_skips_errors(server):
    server.routes["bad"] = httpx.Response(500)
    e = Engine(resolve(cache_size=2, transport=httpx.MockTransport(server)))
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
    e = Engine(resolve(cache_size=0, transport=httpx.MockTransport(server)))
    await e.fetch("q")
    await e.fetch("q")
    assert server.count("q") == 2 and e.cache.stats()["size"] == 0
    await e.aclose()


@pytest.mark.anyio
async def test_handshake_asked_once(engine, server):
    server.routes["handshake"] = httpx.Response(200, json={"limits": {"max_symbols_per_request": 50}})
    results = await asyncio.gather(*(engine.ensure_handshake() for _ in range(5)))
    assert all(r == {"limits": {"max_symbols_per_request": 50}} for r in results)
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
        headers={"X-RateLimit-Limit": "1000", "X-RateLimit-Remaining": "999", "X-RateLimit-Reset": "3600", "X-Other": "1"},
    )
    await engine.call("limited")
    assert engine.rate_limit == {"X-RateLimit-Limit": "1000", "X-RateLimit-Remaining": "999", "X-RateLimit-Reset": "3600"}
    server.routes["partial"] = httpx.Response(429, headers={"X-RateLimit-Remaining": "0"})
    with pytest.raises(exc.ThrottleError):
        await engine.call("partial")
    assert engine.rate_limit == {"X-RateLimit-Remaining": "0"}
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
        (429, exc.ThrottleError),
        (500, exc.ServerError),
        (503, exc.ServerError),
        (418, exc.DravinaError),
    ],
)
async def test_error_status(engine, server, status, cls):
    server.routes["x"] = httpx.Response(status, text="not json", headers={"X-Request-ID": "req-42"})
    with pytest.raises(cls) as info:
        await engine.call("x")
    error = info.value
    assert isinstance(error, exc.DravinaError)
    assert error.status_code == status and error.request_id == "req-42"
    assert f"Máy chủ trả về lỗi HTTP {status}." in str(error)
    assert SECRET not in str(error)


@pytest.mark.anyio
async def test_error_body_fields(engine, server):
    body = {"error": {"code": "DV_QUOTA_THROTTLE", "message": "Quá nhiều yêu cầu.", "detail": {"a": 1},
                      "request_id": "body-id", "doc_url": "https://docs.dravina.vn/e"}}
    server.routes["x"] = httpx.Response(429, json=body, headers={"Retry-After": "7"})
    with pytest.raises(exc.ThrottleError) as info:
        await engine.call("x")
    error = info.value
    assert (error.code, error.request_id, error.detail, error.doc_url) == (
        "DV_QUOTA_THROTTLE", "body-id", {"a": 1}, "https://docs.dravina.vn/e")
    assert error.retry_after == 7.0
    assert "Quá nhiều yêu cầu." in error.message


@pytest.mark.anyio
@pytest.mark.parametrize(
    "route, cls, phrase",
    [
        (httpx.ConnectError, exc.ServerError, "Không kết nối được"),
        (httpx.ReadTimeout, exc.ServerError, "không phản hồi"),
        (httpx.Response(200, text="<html>"), exc.DataError, "không phải JSON"),
    ],
)
async def test_transport_and_decoding_failures(engine, server, route, cls, phrase):
    server.routes["x"] = route
    with pytest.raises(cls, match=phrase) as info:
        await engine.fetch("x")
    assert SECRET not in str(info.value)
    assert engine.cache.stats()["size"] == 0


@pytest.mark.anyio
async def test_empty_body_is_none(engine, server):
    server.routes["x"] = httpx.Response(204)
    assert await engine.call("x") is None


@pytest.mark.anyio
async def test_deadline(server):
    async def slow(request):
        await asyncio.sleep(5)
        return httpx.Response(200, json={})

    e = Engine(resolve(deadline=0.05, transport=httpx.MockTransport(slow)))
    with pytest.raises(exc.ServerError, match="thời hạn"):
        await e.call("x")
    await e.aclose()


@pytest.mark.anyio
async def test_aclose(server):
    e = Engine(resolve(transport=httpx.MockTransport(server)))
    await e.call("x")
    await e.aclose()
    await e.aclose()  # idempotent
    assert e.closed
    with pytest.raises(exc.DravinaError, match="đã đóng"):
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
            box["engine"] = e = Engine(resolve(transport=httpx.MockTransport(server)))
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
        assert engine.bucket_state is None
        assert engine.cache.stats()["size"] == 1
        assert engine.cache.clear() is None
        assert engine.cache.stats()["size"] == 0
        assert engine.config.max_concurrency == 4
    finally:
        done.set()
        thread.join(5)


def test_engine_runs_under_trio(server):
    trio = pytest.importorskip("trio")

    async def main():
        e = Engine(resolve(transport=httpx.MockTransport(server)))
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
