"""The request engine: performs the operations of the data service over HTTP.

An operation ``op_id`` is ``GET {base_url}/{op_id}`` with the parameters as
the query string; the answer is decoded JSON. ``fetch`` is served from an
in-memory cache when the same operation and parameters were fetched before;
``call`` always asks the server.

The engine is built inside a coroutine on the event loop that will drive it
(the httpx client binds to that loop). ``rate_limit``, ``bucket_state`` and
``cache`` are also read from other threads, so they are plain attributes
that are replaced whole, and the cache guards its dict with a lock that is
never held across an ``await``.

The engine does not log; the API key only ever travels in a request header.
"""

from __future__ import annotations

import datetime as _dt
import json
import threading
from collections import OrderedDict
from collections.abc import Mapping
from typing import Any
from urllib.parse import quote

import anyio
import httpx

from dravina import exceptions as _exc
from dravina._core.config import Config

__all__ = ["Engine", "ResponseCache", "API_KEY_HEADER", "HANDSHAKE_OP", "RATE_LIMIT_HEADERS"]

API_KEY_HEADER = "X-API-Key"
REQUEST_ID_HEADER = "X-Request-ID"
HANDSHAKE_OP = "handshake"
RATE_LIMIT_HEADERS = ("X-RateLimit-Limit", "X-RateLimit-Remaining", "X-RateLimit-Reset")
USER_AGENT = "dravina-python/0.1.0"

_CacheKey = tuple[str, tuple[tuple[str, str], ...]]


class ResponseCache:
    """Bounded LRU of raw fetch answers, keyed by operation and query.

    Bodies are stored as bytes and decoded on every hit, so a caller that
    mutates its result cannot alter what the next caller receives.
    """

    __slots__ = ("_entries", "_lock", "_max_size", "_hits", "_misses")

    def __init__(self, max_size: int) -> None:
        self._entries: OrderedDict[_CacheKey, bytes] = OrderedDict()
        self._lock = threading.Lock()
        self._max_size = max_size
        self._hits = 0
        self._misses = 0

    def get(self, key: _CacheKey) -> bytes | None:
        with self._lock:
            body = self._entries.get(key)
            if body is None:
                self._misses += 1
                return None
            self._entries.move_to_end(key)
            self._hits += 1
            return body

    def put(self, key: _CacheKey, body: bytes) -> None:
        if self._max_size <= 0:
            return
        with self._lock:
            self._entries[key] = body
            self._entries.move_to_end(key)
            while len(self._entries) > self._max_size:
                self._entries.popitem(last=False)

    def clear(self) -> None:
        """Drop every entry and reset the counters."""
        with self._lock:
            self._entries.clear()
            self._hits = 0
            self._misses = 0

    def stats(self) -> dict[str, int]:
        with self._lock:
            return {
                "hits": self._hits,
                "misses": self._misses,
                "size": len(self._entries),
                "max_size": self._max_size,
            }


def _query_value(value: Any) -> str:
    # One canonical text per value, so equal parameters share a cache entry
    # however the caller spelled them.
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (_dt.date, _dt.datetime, _dt.time)):
        return value.isoformat()
    if isinstance(value, (list, tuple)):
        return ",".join(_query_value(item) for item in value)
    return str(value)


def _query(params: Mapping[str, Any]) -> tuple[tuple[str, str], ...]:
    """Sorted query pairs; ``None`` values are left out (parameter not given)."""
    return tuple(sorted((name, _query_value(v)) for name, v in params.items() if v is not None))


# Status → class used until the error catalog takes over `_error_for`.
_STATUS_CLASS: dict[int, type[_exc.DravinaError]] = {
    400: _exc.ValidationError,
    401: _exc.AuthError,
    403: _exc.TierError,
    404: _exc.NoDataError,
    422: _exc.ValidationError,
    426: _exc.UpgradeRequiredError,
    429: _exc.ThrottleError,
}


def _retry_after_seconds(value: str | None) -> float | None:
    if value is None:
        return None
    try:
        seconds = float(value)
    except ValueError:
        return None
    return seconds if seconds >= 0 else None


class Engine:
    """Performs requests for one session. See the module docstring."""

    def __init__(self, config: Config) -> None:
        if not isinstance(config, Config):
            raise TypeError(f"Engine cần một Config, nhận được kiểu {type(config).__name__}.")
        self.config = config
        self.rate_limit: dict[str, str] | None = None
        # Filled once client-side pacing is wired in.
        self.bucket_state: dict[str, Any] | None = None
        self.cache = ResponseCache(config.cache_size)
        self._handshake: dict[str, Any] | None = None
        self._handshake_lock = anyio.Lock()
        self._closed = False
        headers = {"Accept": "application/json", "User-Agent": USER_AGENT}
        if config.api_key is not None:
            headers[API_KEY_HEADER] = config.api_key
        self._client = httpx.AsyncClient(
            headers=headers,
            timeout=httpx.Timeout(config.timeout),
            transport=config.transport,
            follow_redirects=False,
        )

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<Engine {self.config.base_url} {state}>"

    @property
    def closed(self) -> bool:
        return self._closed

    async def fetch(self, op_id: str, **params: Any) -> Any:
        """The operation's decoded answer, from the cache when fetched before."""
        query = _query(params)
        key = (self._url(op_id), query)
        body = self.cache.get(key)
        if body is not None:
            return self._decode(body)
        body = await self._request(key[0], query)
        result = self._decode(body)  # only answers that decode are kept
        self.cache.put(key, body)
        return result

    async def call(self, op_id: str, **params: Any) -> Any:
        """The operation's decoded answer, always from the server."""
        return self._decode(await self._request(self._url(op_id), _query(params)))

    async def ensure_handshake(self) -> dict[str, Any]:
        """The server's handshake answer, asked once per engine."""
        if self._handshake is None:
            async with self._handshake_lock:
                if self._handshake is None:
                    answer = await self.call(HANDSHAKE_OP)
                    if not isinstance(answer, dict):
                        raise _exc.SchemaMismatchError(
                            "Phản hồi bắt tay của máy chủ không phải một đối tượng JSON."
                        )
                    self._handshake = answer
        return self._handshake

    async def aclose(self) -> None:
        """Release the HTTP client; later requests are refused. Idempotent."""
        if self._closed:
            return
        self._closed = True
        await self._client.aclose()

    def _url(self, op_id: str) -> str:
        # Always an absolute URL under base_url, built here: an operation
        # name must never steer the request (and its key) to another host.
        return f"{self.config.base_url}/{quote(_path(op_id), safe='/')}"

    async def _request(self, url: str, query: tuple[tuple[str, str], ...]) -> bytes:
        if self._closed:
            raise _exc.DravinaError("Engine đã đóng; không thể gửi yêu cầu.")
        try:
            if self.config.deadline is None:
                response = await self._client.get(url, params=query)
            else:
                with anyio.fail_after(self.config.deadline):
                    response = await self._client.get(url, params=query)
        except TimeoutError as exc:
            raise _exc.ServerError(
                f"Yêu cầu vượt quá thời hạn {self.config.deadline:g} giây."
            ) from exc
        except httpx.TransportError as exc:
            raise self._transport_error(exc) from exc
        self._observe(response)
        if not response.is_success:
            raise self._error_for(response)
        return response.content

    def _observe(self, response: httpx.Response) -> None:
        # Replace the whole dict so readers on other threads never see a
        # half-updated record.
        found = {
            name: response.headers[name] for name in RATE_LIMIT_HEADERS if name in response.headers
        }
        self.rate_limit = found or None

    @staticmethod
    def _decode(body: bytes) -> Any:
        if not body:
            return None
        try:
            return json.loads(body)
        except ValueError as exc:
            raise _exc.DataError("Phản hồi của máy chủ không phải JSON hợp lệ.") from exc

    def _transport_error(self, exc: httpx.TransportError) -> _exc.DravinaError:
        # Only the class name: httpx messages may quote the request.
        if isinstance(exc, httpx.TimeoutException):
            return _exc.ServerError(
                f"Máy chủ không phản hồi trong {self.config.timeout:g} giây ({type(exc).__name__})."
                if self.config.timeout is not None
                else f"Máy chủ không phản hồi ({type(exc).__name__})."
            )
        return _exc.ServerError(f"Không kết nối được tới máy chủ ({type(exc).__name__}).")

    def _error_for(self, response: httpx.Response) -> _exc.DravinaError:
        """The exception for a non-2xx answer (returned, not raised).

        The single place to swap for the error catalog.
        """
        status = response.status_code
        error: dict[str, Any] = {}
        try:
            body = response.json()
        except ValueError:
            body = None
        if isinstance(body, dict) and isinstance(body.get("error"), dict):
            error = body["error"]

        code = error.get("code") if isinstance(error.get("code"), str) else None
        request_id = response.headers.get(REQUEST_ID_HEADER) or (
            error.get("request_id") if isinstance(error.get("request_id"), str) else None
        )
        doc_url = error.get("doc_url") if isinstance(error.get("doc_url"), str) else None
        server_message = error.get("message") if isinstance(error.get("message"), str) else None

        if status >= 500:
            cls: type[_exc.DravinaError] = _exc.ServerError
        else:
            cls = _STATUS_CLASS.get(status, _exc.DravinaError)
        message = f"Máy chủ trả về lỗi HTTP {status}."
        if server_message:
            message = f"{message} {server_message}"

        kwargs: dict[str, Any] = {
            "code": code,
            "request_id": request_id,
            "status_code": status,
            "detail": error.get("detail"),
            "doc_url": doc_url,
        }
        if cls is _exc.ThrottleError:
            kwargs["retry_after"] = _retry_after_seconds(response.headers.get("Retry-After"))
        return cls(message, **kwargs)


def _path(op_id: str) -> str:
    if type(op_id) is not str:
        raise TypeError(
            f"Argument 'op_id' has incorrect type (expected str, got {type(op_id).__name__})"
        )
    path = op_id.strip("/")
    if not path or any(part in ("", ".", "..") for part in path.split("/")):
        raise _exc.ValidationError(f"Mã thao tác không hợp lệ: {op_id!r}.")
    return path
