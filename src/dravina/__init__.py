"""dravina: a client for the Vietnamese stock-market data service.

    import dravina

    with dravina.client(api_key="...") as c:
        quotes = c.fetch("quotes", symbols="HPG,VCB")

    async with dravina.async_client(api_key="...") as c:
        quotes = await c.fetch("quotes", symbols="HPG,VCB")

Settings are keyword arguments (see ``dravina._core.config.resolve``); the API
key may also come from the DRAVINA_API_KEY environment variable.
"""

from __future__ import annotations

from typing import Any

from dravina import exceptions
from dravina._version import __version__
from dravina._core import dispatch as _dispatch

__all__ = ["AsyncClient", "Client", "async_client", "client", "exceptions", "__version__"]


class _Queries:
    """Synchronous queries shared by both clients: they never wait on the engine."""

    __slots__ = ()
    _token: Any

    @property
    def base_url(self) -> str | None:
        return _dispatch.base_url(self._token)

    @property
    def rate_limit(self) -> dict[str, Any] | None:
        """The rate-limit headers of the last response, if any."""
        return _dispatch.rate_limit(self._token)

    @property
    def bucket_state(self) -> dict[str, Any] | None:
        return _dispatch.bucket_state(self._token)

    def cache_stats(self) -> dict[str, Any] | None:
        return _dispatch.cache_stats(self._token)

    def cache_clear(self) -> None:
        _dispatch.cache_clear(self._token)


class Client(_Queries):
    """A blocking client: one session whose engine runs on a background loop."""

    __slots__ = ("_token",)

    def __init__(self, **kwargs: Any) -> None:
        self._token = _dispatch.new_session(**kwargs)

    def fetch(self, op_id: str, /, **params: Any) -> Any:
        """Fetch an operation's data (served from the cache when fetched before)."""
        return _dispatch.fetch(self._token, op_id, **params)

    def call(self, op_id: str, /, **params: Any) -> Any:
        """Call an operation on the server, bypassing the cache."""
        return _dispatch.call(self._token, op_id, **params)

    def close(self) -> None:
        """Close the session and stop its background loop. Idempotent."""
        _dispatch.close(self._token)

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        try:
            url = self.base_url
        except RuntimeError:
            return "<dravina.Client closed>"
        return f"<dravina.Client base_url={url!r}>"


class AsyncClient(_Queries):
    """An asynchronous client for the caller's own event loop.

    Use ``async with dravina.async_client(...) as c`` or ``await c.open()``.
    """

    __slots__ = ("_kwargs", "_token")

    def __init__(self, **kwargs: Any) -> None:
        self._kwargs = kwargs
        self._token: Any = None

    async def open(self) -> AsyncClient:
        if self._token is None:
            self._token = await _dispatch.new_async_session(**self._kwargs)
        return self

    async def fetch(self, op_id: str, /, **params: Any) -> Any:
        return await _dispatch.afetch(self._token, op_id, **params)

    async def call(self, op_id: str, /, **params: Any) -> Any:
        return await _dispatch.acall(self._token, op_id, **params)

    async def aclose(self) -> None:
        await _dispatch.aclose(self._token)

    async def __aenter__(self) -> AsyncClient:
        return await self.open()

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

    def __repr__(self) -> str:
        return "<dravina.AsyncClient>"


def client(**kwargs: Any) -> Client:
    """A blocking client; close it (or use it as a context manager) when done."""
    return Client(**kwargs)


def async_client(**kwargs: Any) -> AsyncClient:
    """An asynchronous client; open it with ``async with`` or ``await .open()``."""
    return AsyncClient(**kwargs)
