import asyncio

import httpx
import pytest

import dravina
from dravina._core.dispatch import InvalidTokenError


def handler(request: httpx.Request) -> httpx.Response:
    return httpx.Response(
        200,
        json={"path": request.url.path, "params": dict(request.url.params)},
        headers={"X-RateLimit-Limit": "100", "X-RateLimit-Remaining": "99", "X-RateLimit-Reset": "60"},
    )


def test_blocking_client_road():
    with dravina.client(api_key="secret-key", base_url="http://test.local/v1", transport=httpx.MockTransport(handler)) as c:
        out = c.fetch("listing", exchange="HOSE")
        assert out == {"path": "/v1/listing", "params": {"exchange": "HOSE"}}
        assert c.call("listing", exchange="HOSE") == out
        assert c.base_url == "http://test.local/v1"
        assert c.rate_limit["X-RateLimit-Remaining"] == "99"
        assert c.cache_stats()["hits"] == 0
        c.fetch("listing", exchange="HOSE")
        assert c.cache_stats()["hits"] == 1
        assert "secret-key" not in repr(c)
    with pytest.raises(InvalidTokenError):
        c.fetch("listing")
    c.close()  # idempotent


def test_async_client_road():
    async def main():
        async with dravina.async_client(api_key="k", base_url="http://test.local", transport=httpx.MockTransport(handler)) as c:
            return await c.fetch("a", n=1), await c.call("b")

    first, second = asyncio.run(main())
    assert first["path"] == "/a" and first["params"] == {"n": "1"}
    assert second["path"] == "/b"
