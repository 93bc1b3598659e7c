"""The request engine: every request of a session, through the core.

The road of one request (``_send``), each attempt:

1. the call's deadline bounds every wait below (``deadline=`` per call, else
   the config's);
2. the circuit breaker (``CircuitBreaker``) fails fast while open;
3. the token bucket (``TokenBucket.acquire``) paces against the daily quota,
   refusing with its own Vietnamese error when the time left cannot cover the
   wait, then the short rate window (``pacing.WindowLimiter``) spaces the
   request (``dravina._core.pacing`` says which policy spends the quota);
4. one HTTP client per engine sends the GET: under asyncio, with neither a
   ``transport`` of the user's nor ``http2``, aiohttp's (its C parser costs a
   fraction of httpx's pure-Python stack per request); otherwise, and under
   trio, an ``httpx.AsyncClient``. Both pass the body through raw, so that
   ``_Inflater`` bounds it;
5. the answer's rate-limit headers go to ``bucket.observe``;
6. success feeds the breaker and is decoded;
7. failure asks ``decide`` whether to retry and after how long; otherwise
   ``build`` turns the answer into the package's typed exception. A server
   that was never reached gives ``APIConnectionError``/``APITimeoutError``.

Above one request: the handshake (once, single-flight) seeds the bucket and
gives the group size; many-symbol operations are normalised, grouped and
gathered by the planner, and their per-symbol failures become exceptions
beside the data; the trading calendar is loaded from the service (or its
cache file) and decides which answers have settled; ``fetch`` answers are
cached by ``dravina._core.cache``.

A call's stages, in the order they run, and where each lives:

- memo: ``fetch`` (and ``cached``, a blocking caller's own thread) answers a
  repeated call whole from one memory-cache entry;
- cache: ``_run`` (one answer) and ``_run_symbols`` (one entry per symbol)
  look in the memory cache, then the shared store, and keep what arrives;
- plan: ``_gather`` cuts the missing symbols into the handshake's groups and
  gathers them (one group is awaited in place); ``_Pages.call`` turns each
  group's answer into data and per-symbol errors;
- send with retries: ``_send``/``_attempts``, the road above;
- one attempt: ``_get``, bounded whole, reading through ``_read_aiohttp`` or
  ``_read_answer``;
- decode: ``_decoded``, the body as a schema-checked answer.

The engine is built inside a coroutine on the event loop that drives it.
``rate_limit``, ``bucket_state`` and ``cache`` are read from other threads:
``rate_limit`` is replaced whole, ``bucket_state`` is built when read from
the bucket's and the window's own locked state, and the cache locks its own.
Nothing here logs the API key: it only ever travels in a request header.
"""

from __future__ import annotations

import asyncio
import contextlib
import datetime as _dt
import functools
import importlib.util
import logging
import math
import time
import warnings
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping
from pathlib import Path
from typing import Any
from urllib.parse import quote, urlencode, urlsplit

import anyio
import httpx
import orjson

from dravina import _columns, _schemas
from dravina import exceptions as _exc
from dravina._core import cache as _cache
from dravina._core import pacing as _pacing
from dravina._core import quota as _quota
from dravina._core.calendar import trading as _trading
from dravina._core.columns import decode_bars as _decode_bars
from dravina._core.config import Config, check_deadline
from dravina._core.errors.catalog import build, build_symbol_error
from dravina._core.planner import chunk, gather_pages, normalize_symbols, op_path
from dravina._core.throttle import TokenBucket
from dravina._core.transport.retry import CircuitBreaker, decide
from dravina._version import __version__

__all__ = [
    "API_KEY_HEADER",
    "API_VERSION",
    "CALENDAR_OP",
    "HANDSHAKE_OP",
    "RATE_LIMIT_HEADERS",
    "SETTLE_PARAM",
    "SYMBOL_OPS",
    "Engine",
]

API_KEY_HEADER = "X-API-Key"
API_VERSION = "1"
REQUEST_ID_HEADER = "X-Request-ID"
HANDSHAKE_OP = "handshake"
CALENDAR_OP = "calendar"
RATE_LIMIT_HEADERS = ("X-RateLimit-Limit", "X-RateLimit-Remaining", "X-RateLimit-Reset")
USER_AGENT = f"dravina-python/{__version__}"

# Operations that take many symbols: their answers are
# {"data": {symbol: payload}, "errors": {symbol: entry}}, planned in groups
# and cached per symbol.
SYMBOL_OPS: dict[str, str] = {
    "quotes": "symbols",
    "history": "symbols",
    "corporate_actions": "symbols",
}


class Codes(list[str]):
    """Symbols as :func:`symbol_codes` normalised them."""

    __slots__ = ()


def symbol_codes(value: Any, *, name: str = "symbols", limit: float | None = None) -> Codes:
    """The codes of a call's symbols, normalised once: a client method's when
    it checks its arguments (so a bad one is refused before any request, even
    the handshake), the low-level road's when the engine runs the call."""
    if type(value) is Codes:
        return value
    return Codes(normalize_symbols(value, name=name, limit=limit))


# The parameter holding the last day an answer covers: once the calendar
# says that day has settled, the answer never changes.
SETTLE_PARAM: dict[str, str] = {"history": "end", "intraday": "date", "corporate_actions": "end"}

_log = logging.getLogger("dravina.engine")

Query = tuple[tuple[str, str], ...]
Progress = Callable[[int, int], object]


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


def _query(params: Mapping[str, Any]) -> Query:
    """Sorted query pairs; ``None`` values are left out (parameter not given)."""
    return tuple(sorted((name, _query_value(v)) for name, v in params.items() if v is not None))


def _as_day(value: Any) -> _dt.date | None:
    if isinstance(value, _dt.datetime):
        return value.date()
    if isinstance(value, _dt.date):
        return value
    if isinstance(value, str):
        try:
            return _dt.date.fromisoformat(value.strip())
        except ValueError:
            return None
    return None


def _decode(body: bytes, op_id: str | None = None) -> Any:
    """The answer's JSON as Python objects; a history answer's columns come
    compact, decoded straight into their buffers by the core (a body that
    decoder does not take is decoded, or refused, by orjson)."""
    if not body:
        return None
    if op_id == "history":
        value = _decode_bars(body)
        if value is not None:
            return value
    return orjson.loads(body)


# The core's CircuitBreaker keeps its state in two documented fields,
# `_opened_at` and `_consecutive_failures`; these are the engine's only
# readers of them.
def _decoded(op_id: str, body: bytes) -> Any:
    """The decode stage: a 2xx body as the answer, checked against the
    operation's schema on arrival, before any cache sees it (raises
    ``orjson.JSONDecodeError`` or ``_schemas.Invalid``: retried like a
    dropped answer)."""
    result = _decode(body, op_id)
    _schemas.check_answer(op_id, result)
    return result


def _opened_at(breaker: CircuitBreaker) -> float | None:
    """When the breaker opened (the engine's clock), or None while it is closed."""
    return breaker._opened_at


def _failures(breaker: CircuitBreaker) -> int:
    """Failures in a row since the last success."""
    return breaker._consecutive_failures


class _Deadline:
    """The time left of one call, on the monotonic clock."""

    __slots__ = ("_clock", "at", "seconds")

    def __init__(self, seconds: float | None, clock: Callable[[], float]) -> None:
        self._clock = clock
        self.seconds = seconds
        self.at = math.inf if seconds is None else clock() + seconds

    def left(self) -> float:
        return max(0.0, self.at - self._clock())

    @property
    def bounded(self) -> bool:
        return self.at != math.inf


class Engine:
    """Performs the requests of one session; see the module docstring.

    ``clock`` (monotonic seconds, for deadlines and the breaker), ``sleep``
    (retry delays) and ``now`` (the calendar's clock) are for tests; the
    bucket and the short window take their own clock and sleeper through
    ``bucket`` and ``window``.
    """

    def __init__(
        self,
        config: Config,
        *,
        clock: Callable[[], float] = time.monotonic,
        sleep: Callable[[float], Awaitable[object]] | None = None,
        now: Callable[[], _dt.datetime] | None = None,
        bucket: TokenBucket | None = None,
        window: _pacing.WindowLimiter | None = None,
    ) -> None:
        if not isinstance(config, Config):
            raise TypeError(f"Engine cần một Config, nhận được kiểu {type(config).__name__}.")
        # checked before any file or connection is opened
        if config.http2 and importlib.util.find_spec("h2") is None:
            raise _exc.ConfigurationError("http2=True cần gói h2: pip install 'httpx[http2]'.")
        self.config = config
        self.rate_limit: dict[str, str] | None = None
        self._policy = config.pacing
        self.bucket = (
            bucket
            if bucket is not None
            else _pacing.make_bucket(config.pacing, sleep=_pacing.quota_sleeper())
        )
        self.pacer = _quota.make_pacer(
            self.bucket,
            config.quota_store,
            api_key=config.api_key,
            cache_dir=_trading._cache_dir(),
            redis_prefix=config.redis_prefix,
            redis_timeout=config.redis_timeout,
        )
        self._paced = False  # a handshake or an answer gave the pacing its figures
        self.window = window if window is not None else _pacing.WindowLimiter()
        self.breaker = CircuitBreaker()
        # The one request let through a reopened breaker, and whose call sent it.
        self._trial: anyio.Event | None = None
        self._trial_owner: _Deadline | None = None
        self._reopening = False  # the breaker opened and no request has succeeded since
        # The base URL names the shared store's entries: answers of the
        # sandbox and of the service never stand in for each other.
        try:
            store = _settled_store(config)
        except BaseException:
            self.pacer.close()  # a failed construction leaves no descriptor open
            raise
        self.cache = _cache.ResponseCache(
            _cache.MemoryCache(config.cache_size, config.cache_bytes, clock),
            store,
            namespace=config.base_url,
            validate=_valid_entry,
            keep=_kept_form,
            store_timeout=config.redis_timeout,
        )
        self._clock = clock
        self._sleep = sleep if sleep is not None else anyio.sleep
        self._calendar_now = now
        self._calendar = _trading.TradingCalendar(now=now)
        self._calendar_loaded = False
        self._calendar_lock = anyio.Lock()
        self._handshake: dict[str, Any] | None = None
        self._handshake_lock = anyio.Lock()
        self._host = urlsplit(config.base_url).netloc
        # Without a key only a local or injected server can answer: the
        # service itself would refuse every request, so say why at once.
        self._needs_key = (
            config.api_key is None and config.transport is None and not _local(self._host)
        )
        self._closed = False
        headers = {
            "Accept": "application/json",
            # Only what _Inflater bounds.
            "Accept-Encoding": "gzip, deflate",
            "User-Agent": USER_AGENT,
            "X-API-Version": API_VERSION,
            "X-Client-Version": __version__,
        }
        if config.api_key is not None:
            headers[API_KEY_HEADER] = config.api_key
        pool = config.max_concurrency
        self._aio: Any = None
        self._client: httpx.AsyncClient | None = None
        if config.transport is None and not config.http2 and _aiohttp_serves():
            self._aio = _aiohttp_session(headers, pool)
        else:
            self._client = httpx.AsyncClient(
                headers=headers,
                timeout=httpx.Timeout(config.timeout),
                limits=httpx.Limits(max_connections=pool, max_keepalive_connections=pool),
                transport=config.transport,
                http2=config.http2,
                follow_redirects=False,
            )

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<Engine {self.config.base_url} {state}>"

    @property
    def closed(self) -> bool:
        return self._closed

    # -- the two entry points ---------------------------------------------

    async def fetch(
        self,
        op_id: str,
        *,
        deadline: float | None = None,
        on_progress: Progress | None = None,
        **params: Any,
    ) -> Any:
        """The operation's decoded answer, from the cache when it is there.

        Many-symbol operations (``SYMBOL_OPS``) answer
        ``{"data": {symbol: payload}, "errors": {symbol: exception}}`` in the
        order asked; when every symbol failed, their one error is raised, or
        a ``FailedSymbolsError`` grouping theirs. A
        group that fails as a whole (its quota or deadline ran out, the
        server failed after the retries) puts that error under each of its
        symbols: the groups already fetched are kept.
        ``deadline`` overrides the configured time budget of this call;
        ``on_progress(done, total)`` follows a many-symbol call's groups.

        Answers come from the cache as the cached objects themselves: treat
        them as read-only (copy before changing one).

        Answers are the decoded JSON, except the columns of ``history``
        payloads, which are kept compact: ``time`` is a read-only
        ``Sequence[str]`` of ISO dates and each of ``open``, ``high``,
        ``low``, ``close``, ``volume`` a read-only ``Sequence`` of the
        numbers sent (ints stay ints, floats floats, ``None`` where a value
        is missing). They read like lists (``len``, indexing, iteration,
        ``==`` with a list; a slice is a list); ``list(column)`` gives a
        list, and ``orjson.dumps(answer, default=dravina._columns.plain)``
        the JSON back.
        """
        # A repeated call with the same arguments is answered from one memo
        # entry, before any parsing: a hit costs a few dictionary operations.
        try:
            memo: tuple[Any, ...] | None = _memo_key(op_id, params)
            hit = self.cache.memory.get(memo, count_miss=False)
        except TypeError:  # an unhashable argument (a list of symbols): no memo
            memo, hit = None, None
        if hit is not None:
            return hit
        result = await self._run(op_id, params, deadline, on_progress, cached=True)
        if memo is not None and not (isinstance(result, dict) and result.get("errors")):
            settled = self._calendar_loaded and await self._settled(op_id, params)
            self.cache.memory.put(
                memo, result, _cache.size_of(result), None if settled else self.config.cache_ttl
            )
        return result

    def cached(
        self,
        op_id: str,
        /,
        *,
        deadline: float | None = None,
        on_progress: Progress | None = None,
        **params: Any,
    ) -> Any:
        """:meth:`fetch`'s answer when its memo entry holds it, else ``None``:
        no wait and no request, so a blocking caller reads it on its own
        thread (the memory cache locks its state). ``deadline`` and
        ``on_progress`` are :meth:`fetch`'s and change nothing here."""
        try:
            return self.cache.memory.get(_memo_key(op_id, params), count_miss=False)
        except TypeError:  # an unhashable argument: never memoised
            return None

    async def call(
        self,
        op_id: str,
        *,
        deadline: float | None = None,
        on_progress: Progress | None = None,
        **params: Any,
    ) -> Any:
        """As :meth:`fetch`, always from the server (the answer is not cached)."""
        return await self._run(op_id, params, deadline, on_progress, cached=False)

    def start_deadline(self, seconds: float | None = None) -> _Deadline:
        """A call's time budget, running from now (``None``: the config's).
        A client call made of several steps (the handshake its plan needs,
        then the request) passes it as each step's ``deadline``, so the
        steps share one budget and errors name the call's own seconds."""
        check_deadline(seconds)
        return _Deadline(self.config.deadline if seconds is None else seconds, self._clock)

    async def ensure_handshake(self, deadline: _Deadline | None = None) -> dict[str, Any]:
        """The server's handshake answer, asked once per engine (concurrent
        first callers share one request); seeds the bucket from its limits.
        The wait (for another caller's handshake too) counts against the
        calling call's ``deadline`` (else the config's)."""
        if self._handshake is None:
            if self._needs_key:
                raise _exc.ConfigurationError(_NO_KEY)
            if deadline is None:
                deadline = self.start_deadline()
            async with self._within(deadline):
                async with self._handshake_lock:
                    if self._handshake is None:
                        answer, _ = await self._send(HANDSHAKE_OP, (), deadline)
                        if not isinstance(answer, dict):
                            raise _exc.SchemaMismatchError(
                                "Phản hồi bắt tay của máy chủ không phải một đối tượng JSON."
                            )
                        limits = answer.get("limits")
                        if isinstance(limits, Mapping):
                            await self.pacer.seed(_pacing.daily_limits(self._policy, limits))
                            self.window.seed(limits)
                            self._paced = True
                        self._handshake = answer
        return self._handshake

    @contextlib.asynccontextmanager
    async def _within(self, deadline: _Deadline) -> AsyncIterator[None]:
        """Bounds a wait by the call's deadline: its end is an APITimeoutError."""
        if not deadline.bounded:
            yield
            return
        try:
            with anyio.fail_after(deadline.left()):
                yield
        except TimeoutError:
            raise self._transport_error(TimeoutError(), deadline) from None

    async def calendar(
        self, deadline: _Deadline | None = None, *, fallback: bool = False
    ) -> _trading.TradingCalendar:
        """The trading calendar, loaded once: from this base URL's calendar
        cache file while it is fresh, else from the service (and saved to
        that file). The load counts against the calling call's ``deadline``.

        With ``fallback``, a calendar that cannot be loaded is not an error:
        the built-in rules answer (weekdays minus the fallback holidays),
        with a warning, and the service is asked again on a later call."""
        if not self._calendar_loaded:
            if deadline is None:
                deadline = _Deadline(self.config.deadline, self._clock)
            try:
                async with self._within(deadline):
                    async with self._calendar_lock:
                        if not self._calendar_loaded:
                            path = _cache.calendar_path(_trading._cache_dir(), self.config.base_url)
                            sessions = _cache.load_calendar(path)
                            if sessions is None:
                                seconds = deadline.left() if deadline.bounded else None
                                if seconds is not None and seconds <= 0:
                                    raise self._transport_error(TimeoutError(), deadline)
                                answer = await self._run(
                                    CALENDAR_OP, {}, seconds, None, cached=False
                                )
                                sessions = _sessions_of(answer)
                                _cache.save_calendar(path, sessions)
                            self._calendar.load(sessions)
                            self._calendar_loaded = True
            except _exc.DravinaError as exc:
                if not fallback:
                    raise
                warnings.warn(
                    "dravina: không tải được lịch giao dịch của máy chủ "
                    f"({type(exc).__name__}: {exc.message}); tạm trả lời theo quy tắc có sẵn "
                    "(ngày thường trừ các ngày lễ đã biết), có thể sai với ngày nghỉ bù.",
                    RuntimeWarning,
                    stacklevel=2,
                )
                return _trading.TradingCalendar(now=self._calendar_now)
        return self._calendar

    async def aclose(self) -> None:
        """Release the HTTP client and the disk cache; later requests are
        refused. Idempotent."""
        if self._closed:
            return
        self._closed = True
        try:
            if self._aio is not None:
                await self._aio.close()
            if self._client is not None:
                await self._client.aclose()
        finally:
            try:
                await self.pacer.aclose()
            finally:
                await self.cache.aclose()

    # -- one call -----------------------------------------------------------

    async def _run(
        self,
        op_id: str,
        params: dict[str, Any],
        seconds: float | None,
        on_progress: Progress | None,
        *,
        cached: bool,
    ) -> Any:
        if self._closed:
            raise _exc.ClientClosedError("Client đã đóng; hãy tạo client mới.")
        if self._needs_key:
            raise _exc.ConfigurationError(_NO_KEY)
        path = op_path(op_id)
        # a call's budget may already be running (see start_deadline)
        deadline = seconds if isinstance(seconds, _Deadline) else self.start_deadline(seconds)
        key = SYMBOL_OPS.get(path)
        if key is not None and key in params:
            with _pacing.waits_reported_to(getattr(on_progress, "on_wait", None)):
                return await self._run_symbols(path, key, params, deadline, on_progress, cached)
        query = _query(params)
        if not cached:
            await self.ensure_handshake(deadline)
            result, _ = await self._send(path, query, deadline)
            return result
        cache_key = self._cache_key(path, query)
        hit = await self.cache.lookup(cache_key, limit=self._store_limit(deadline))
        if hit is not None:
            return hit
        await self.ensure_handshake(deadline)
        result, _ = await self._send(path, query, deadline)
        try:
            _schemas.check_deep(path, result)  # the payloads too: the whole answer is kept
        except _schemas.Invalid as invalid:
            raise _schemas.mismatch(invalid) from None
        settled = await self._settled(path, params, deadline)
        await self.cache.put(
            cache_key,
            result,
            settled=settled,
            ttl=self.config.cache_ttl,
            limit=self._store_limit(deadline),
        )
        return result

    async def _run_symbols(
        self,
        op_id: str,
        key: str,
        params: dict[str, Any],
        deadline: _Deadline,
        on_progress: Progress | None,
        cached: bool,
    ) -> dict[str, Any]:
        params = dict(params)
        symbols = symbol_codes(params.pop(key), name=key)
        rest = _query(params)
        keys = {symbol: self._cache_key(op_id, rest, symbol) for symbol in symbols}
        data: dict[str, Any] = {}
        if cached:
            for symbol in symbols:
                hit = self.cache.get(keys[symbol])
                if hit is None and self.cache.store is not None:
                    hit = await self.cache.lookup(keys[symbol], limit=self._store_limit(deadline))
                if hit is not None:
                    data[symbol] = hit
        missing = [symbol for symbol in symbols if symbol not in data]
        errors: dict[str, _exc.DravinaError] = {}
        if missing:
            pages = _Pages(self, op_id, deadline, len(symbols), len(data), on_progress)
            for page in await _gather(pages, op_id, symbols=missing, params=dict(rest), key=key):
                data.update(page["data"])
                errors.update(page["errors"])
            if cached:
                settled = await self._settled(op_id, params, deadline)
                ttl = self.config.cache_ttl
                for symbol in missing:
                    if symbol in data:
                        await self.cache.put(
                            keys[symbol],
                            data[symbol],
                            settled=settled,
                            ttl=ttl,
                            limit=self._store_limit(deadline),
                        )
        if errors and not any(symbol in data for symbol in symbols):
            failures = {s: errors[s] for s in symbols if s in errors}
            first = failures[symbols[0]]
            if all(error is first for error in failures.values()):
                raise first  # one failure for them all (the range, the quota…): itself
            raise _exc.FailedSymbolsError.of(failures, asked=len(symbols))
        return {
            "data": {s: data[s] for s in symbols if s in data},
            "errors": {s: errors[s] for s in symbols if s in errors},
        }

    @staticmethod
    def _cache_key(op_id: str, query: Query, symbol: str | None = None) -> tuple[Any, ...]:
        return (op_id, query, symbol)

    def _store_limit(self, deadline: _Deadline) -> float:
        """The longest a shared store may be waited for by this call: the
        store's timeout, and at most half the call's time left (the other
        half stays for the request itself)."""
        limit = self.config.redis_timeout
        return min(limit, deadline.left() / 2) if deadline.bounded else limit

    async def _settled(
        self, op_id: str, params: Mapping[str, Any], deadline: _Deadline | None = None
    ) -> bool:
        name = SETTLE_PARAM.get(op_id)
        day = _as_day(params.get(name)) if name is not None else None
        if day is None:
            return False
        try:
            calendar = await self.calendar(deadline)
        except _exc.DravinaError:
            # Without the service's calendar nothing counts as settled: the
            # fallback holidays may be wrong, and a wrong "settled" is for ever.
            _log.debug("calendar unavailable; %s answer cached for the TTL only", op_id)
            return False
        return calendar.is_settled(day)

    # -- one request --------------------------------------------------------

    async def _send(self, op_id: str, query: Query, deadline: _Deadline) -> tuple[Any, int]:
        """One request with its retries: the decoded good answer and its size."""
        try:
            return await self._attempts(op_id, query, deadline)
        finally:
            if self._trial_owner is deadline:  # this call's trial ended without an outcome
                self._end_trial()

    def _can_wait_breaker(self, deadline: _Deadline) -> bool:
        return not deadline.bounded or deadline.left() > self._reopens_in()

    def _reopens_in(self) -> float:
        opened = _opened_at(self.breaker)
        return (
            0.0 if opened is None else max(0.0, opened + self.breaker.reset_after - self._clock())
        )

    async def _pass_breaker(self, deadline: _Deadline) -> None:
        """Past an open breaker: a call whose deadline outlasts its reopening
        waits for it (else CircuitOpenError at once); then one trial request
        goes first, and the others wait for its outcome."""
        while True:
            was_open = _opened_at(self.breaker) is not None
            if self.breaker.is_open(now=self._clock()):
                self._reopening = True
                if not self._can_wait_breaker(deadline):
                    raise self._breaker_error()
                await self._sleep(self._reopens_in())
                if self.breaker.is_open(
                    now=self._clock()
                ):  # the clock did not move (an injected sleeper)
                    raise self._breaker_error()
                continue
            if self._trial is not None:
                async with self._within(deadline):
                    await self._trial.wait()
                continue
            if was_open or self._reopening:
                # Reopened by its timeout, one failure short of opening again: this request is the trial.
                self._trial, self._trial_owner = anyio.Event(), deadline
            return

    def _end_trial(self) -> None:
        if self._trial is not None:
            self._trial.set()
        self._trial, self._trial_owner = None, None

    async def _attempts(self, op_id: str, query: Query, deadline: _Deadline) -> tuple[Any, int]:
        url = f"{self.config.base_url}/{quote(op_id, safe='/')}"
        attempt = 0
        refusals = 0  # the short window's refusals waited out, apart from the retries
        while True:
            if self._closed:  # closed by another thread while this call waited
                raise _exc.ClientClosedError("Client đã đóng; hãy tạo client mới.")
            await self._pass_breaker(deadline)
            started = self._clock()
            # Unbounded (deadline=None) is an infinite budget, never the bucket's default cap.
            await self.pacer.acquire(budget=deadline.left())
            await self.window.acquire(budget=deadline.left())
            waited = self._clock() - started
            if waited > 0.001:
                _log.debug("pacing wait %.3fs before %s", waited, op_id)
            answer: _Answer | None = None
            failure: BaseException | None = None
            try:
                response = await self._get(url, query, deadline)
            except (httpx.TransportError, TimeoutError) as exc:
                self._failed()
                failure = exc
            else:
                await self._observe(response, deadline)
                if response.is_success:
                    body = response.content
                    try:
                        result = _decoded(op_id, body)
                    except (orjson.JSONDecodeError, _schemas.Invalid) as exc:
                        # A garbled or malformed 2xx body is retried like a dropped answer.
                        self._failed()
                        failure = exc
                    else:
                        self._succeeded()
                        return result, len(body)
                else:
                    answer = response
                    if response.status_code >= 500:
                        self._failed()
                    else:
                        self._succeeded()
            if answer is not None and answer.status_code == 429 and refusals < _WINDOW_REFUSALS:
                wait = self._window_refusal(answer, deadline)
                if wait is not None:
                    refusals += 1
                    _log.info("%s refused by the rate window; again in %.2fs", op_id, wait)
                    await self._sleep(wait)
                    continue
            decision = decide(
                attempt=attempt,
                max_retries=self.config.max_retries,
                status=None if answer is None else answer.status_code,
                retry_after=None if answer is None else answer.headers.get("Retry-After"),
                remaining_budget=deadline.left() if deadline.bounded else math.inf,
                is_transport_error=answer is None,
            )
            opened = self.breaker.is_open(now=self._clock())
            if not decision.retry or (opened and not self._can_wait_breaker(deadline)):
                if answer is not None:
                    error = self._server_error(answer)
                    cause: BaseException | None = None
                else:
                    assert failure is not None
                    error, cause = self._transport_error(failure, deadline), failure
                if decision.retry:  # would retry, but this failure opened the breaker
                    error.__cause__ = cause
                    error, cause = self._breaker_error(), error
                raise error from cause
            _log.info(
                "retry %d of %s in %.2fs (status %s: %s)",
                attempt + 1,
                op_id,
                decision.delay,
                None if answer is None else answer.status_code,
                decision.reason,
            )
            await self._sleep(decision.delay)
            attempt += 1

    def _window_refusal(self, answer: _Answer, deadline: _Deadline) -> float | None:
        """The wait before sending again when ``answer`` is the short window's
        refusal (not the day's quota) and the call can afford it, else None.

        Such a refusal says "not yet", not that the request failed: other
        processes on the same key filled the window. Waiting it out does not
        spend the request's retries (``_WINDOW_REFUSALS`` bounds how often,
        the deadline how long)."""
        if self.config.max_retries <= 0:  # no retries asked: the refusal is the answer
            return None
        error = self._server_error(answer)
        if type(error) is not _exc.ThrottleError:
            return None
        wait = error.retry_after
        if wait is None:
            wait = self.window.per_seconds or 1.0  # one whole window, when the server says nothing
        if deadline.bounded and wait > deadline.left():
            return None
        return max(0.0, wait)

    async def _get(self, url: str, query: Query, deadline: _Deadline) -> _Answer:
        """One attempt, bounded whole (connecting, waiting and reading, however
        slowly the bytes come) by ``timeout`` and by the call's time left."""
        left = deadline.left() if deadline.bounded else math.inf
        if left <= 0:
            raise TimeoutError
        attempt = math.inf if self.config.timeout is None else self.config.timeout
        read = self._read_answer if self._aio is None else self._read_aiohttp
        try:
            if min(left, attempt) == math.inf:
                return await read(url, query)
            if self._aio is None:
                with anyio.fail_after(min(left, attempt)):
                    return await read(url, query)
            # aiohttp's road runs on asyncio, whose own timeout costs less than a cancel scope
            async with asyncio.timeout(min(left, attempt)):
                return await read(url, query)
        except TimeoutError:
            if attempt < left:  # this attempt's own limit, not the call's deadline
                raise httpx.ReadTimeout(f"no whole answer in {attempt:g}s") from None
            raise
        except RuntimeError:
            if self._closed:  # httpx's "client has been closed": another thread closed the client
                raise _exc.ClientClosedError("Client đã đóng; hãy tạo client mới.") from None
            raise
        except httpx.InvalidURL:
            raise _exc.ValidationError(
                f"Truy vấn của thao tác quá dài (tối đa {_MAX_URL // 1024} KiB); hãy chia thành nhiều lời gọi nhỏ hơn."
            ) from None

    async def _read_answer(self, url: str, query: Query) -> _Answer:
        """The answer with its body read and inflated, each bounded by
        ``max_answer_bytes`` (AnswerTooLargeError past it)."""
        cap = self.config.max_answer_bytes
        assert self._client is not None
        async with self._client.stream("GET", url, params=query) as response:
            declared = response.headers.get("Content-Length", "")
            if declared.isdigit() and int(declared) > cap:
                raise self._too_large(cap)
            if (
                response.is_stream_consumed
            ):  # a transport that answered with a read response (tests)
                body = response.content
                if len(body) > cap:
                    raise self._too_large(cap)
            else:
                encoding = response.headers.get("Content-Encoding")
                body = await self._bounded(response.aiter_raw(), encoding)
            return _Answer(response.status_code, response.headers, body)

    async def _read_aiohttp(self, url: str, query: Query) -> _Answer:
        """As :meth:`_read_answer`, through aiohttp (which inflates nothing
        itself: the session is made with ``auto_decompress=False``)."""
        cap = self.config.max_answer_bytes
        target = _target(url, query)
        try:
            async with self._aio.get(target, allow_redirects=False) as response:
                declared = response.content_length
                if declared is not None and declared > cap:
                    raise self._too_large(cap)
                encoding = response.headers.get("Content-Encoding")
                if declared is not None and encoding is None:
                    body = await response.read()  # exactly the declared length, at most cap
                else:
                    body = await self._bounded(response.content.iter_any(), encoding)
                return _Answer(response.status, response.headers, body)
        except _aiohttp_error() as exc:
            raise _as_httpx_error(exc) from exc

    async def _bounded(self, pieces: AsyncIterator[bytes], encoding: str | None) -> bytes:
        """A body from its raw pieces, inflated by ``encoding``; the bytes
        received and the bytes inflated each bounded by ``max_answer_bytes``."""
        cap = self.config.max_answer_bytes
        inflater = _Inflater(encoding, cap)
        received = 0
        async for piece in pieces:
            received += len(piece)
            if received > cap or not inflater.feed(piece):
                raise self._too_large(cap)
        body = inflater.finish()
        if body is None or len(body) > cap:
            raise self._too_large(cap)
        return body

    def _too_large(self, cap: int) -> _exc.AnswerTooLargeError:
        return _exc.AnswerTooLargeError(
            f"Phản hồi của máy chủ {self._host} lớn hơn giới hạn max_answer_bytes={cap} byte "
            "(trước hoặc sau khi giải nén); hãy hỏi ít dữ liệu hơn mỗi lần, hoặc tăng max_answer_bytes.",
            limit=cap,
        )

    def _breaker_error(self) -> _exc.CircuitOpenError:
        now = self._clock()
        opened = _opened_at(self.breaker)
        opened = now if opened is None else opened
        wait = max(0.0, opened + self.breaker.reset_after - now)
        return _exc.CircuitOpenError(
            f"Máy chủ {self._host} lỗi liên tiếp; tạm ngừng gửi yêu cầu, thử lại sau {wait:.1f}s.",
            retry_after=wait,
        )

    def _failed(self) -> None:
        self._end_trial()
        was_open = _opened_at(self.breaker) is not None
        self.breaker.record_failure(now=self._clock())
        if not was_open and _opened_at(self.breaker) is not None:
            _log.warning(
                "circuit breaker open: %s failed %d times in a row",
                self._host,
                _failures(self.breaker),
            )

    def _succeeded(self) -> None:
        self._end_trial()
        self._reopening = False
        if _failures(self.breaker):
            _log.info("circuit breaker closed: %s answers again", self._host)
        self.breaker.record_success()

    async def _observe(self, response: _Answer, deadline: _Deadline | None = None) -> None:
        headers = response.headers
        found = {name: headers[name] for name in RATE_LIMIT_HEADERS if name in headers}
        # Whole-object replacement: readers on other threads never see a
        # half-updated record.
        self.rate_limit = found or None
        self.window.observe(headers)
        if found:
            budget = deadline.left() if deadline is not None and deadline.bounded else None
            await self.pacer.observe(headers, budget=budget)
            self._paced = True

    @property
    def bucket_state(self) -> dict[str, Any] | None:
        """The pacing's state now (a new dict each time; the bucket and the
        window lock their own), or None before the service gave any figures.
        Built when read, not on every answer."""
        if not self._paced:
            return None
        state = self.pacer.state
        state["policy"] = self._policy
        state["window"] = self.window.state
        return state

    def gather_slots(self) -> int:
        """Concurrent requests of one many-symbol call: the client's
        ``max_concurrency``, never more than the server's for this key."""
        wanted = self.config.max_concurrency
        limits = (self._handshake or {}).get("limits")
        allowed = limits.get("max_concurrency") if isinstance(limits, Mapping) else None
        if isinstance(allowed, int) and not isinstance(allowed, bool) and allowed > 0:
            return min(wanted, allowed)
        return wanted

    @property
    def handshake(self) -> dict[str, Any] | None:
        """The server's handshake answer, once asked (see :meth:`ensure_handshake`)."""
        return self._handshake

    @staticmethod
    def _server_error(response: _Answer) -> _exc.DravinaError:
        try:
            body: Any = _decode(response.content)
        except orjson.JSONDecodeError:
            body = response.content.decode("utf-8", "replace")
        return build(
            status=response.status_code,
            body=body,
            request_id=response.headers.get(REQUEST_ID_HEADER),
            retry_after_header=response.headers.get("Retry-After"),
        )

    def _transport_error(self, failure: BaseException, deadline: _Deadline) -> _exc.DravinaError:
        # Only the class name of the cause: transport messages may quote the request.
        name = type(failure).__name__
        host = self._host
        if isinstance(failure, orjson.JSONDecodeError):
            return _exc.DataError(f"Phản hồi của máy chủ {host} không phải JSON hợp lệ.")
        if isinstance(failure, _schemas.Invalid):
            return _schemas.mismatch(failure)
        if isinstance(failure, httpx.TimeoutException):
            return _exc.APITimeoutError(
                f"Máy chủ {host} không phản hồi trong {self.config.timeout:g} giây ({name}).",
                host=host,
            )
        if isinstance(failure, TimeoutError):
            return _exc.APITimeoutError(
                f"Máy chủ {host} không phản hồi trước khi hết thời hạn "
                f"{deadline.seconds:g} giây của lời gọi.",
                host=host,
            )
        return _exc.APIConnectionError(
            f"Không kết nối được tới máy chủ {host} ({name}).", host=host
        )


class _Slots:
    """The part of a configuration that ``gather_pages`` reads."""

    __slots__ = ("max_concurrency",)

    def __init__(self, max_concurrency: int) -> None:
        self.max_concurrency = max_concurrency


_MAX_URL = 65536  # httpx refuses longer URLs
# How many of the short window's refusals one request waits out before they
# count as failed attempts (a server that never lets it through still ends).
_WINDOW_REFUSALS = 16


class _Answer:
    """One answer, its body whole (read and inflated): what either HTTP
    client's response is reduced to. ``headers`` is that client's own
    case-insensitive mapping."""

    __slots__ = ("content", "headers", "status_code")

    def __init__(self, status_code: int, headers: Mapping[str, str], content: bytes) -> None:
        self.status_code = status_code
        self.headers = headers
        self.content = content

    @property
    def is_success(self) -> bool:
        return 200 <= self.status_code < 300


def _aiohttp_serves() -> bool:
    """Whether aiohttp's road serves this engine: on asyncio, aiohttp
    installed, and no proxy in the environment (httpx's client reads those)."""
    if not _on_asyncio() or importlib.util.find_spec("aiohttp") is None:
        return False
    import urllib.request

    return not urllib.request.getproxies()


def _aiohttp_session(headers: dict[str, str], pool: int) -> Any:
    """aiohttp's session for one engine: ``pool`` connections, kept alive as
    long as httpx keeps them, the same certificates, no cookies, no redirects
    (asked per request), nothing inflated on its own and no timeouts of its
    own (``Engine._get`` bounds each attempt whole)."""
    import aiohttp

    connector = aiohttp.TCPConnector(
        limit=pool, limit_per_host=0, keepalive_timeout=5.0, ssl=httpx.create_ssl_context()
    )
    session = aiohttp.ClientSession(
        connector=connector,
        headers=headers,
        skip_auto_headers=("Content-Type",),
        auto_decompress=False,
        cookie_jar=aiohttp.DummyCookieJar(),
        timeout=aiohttp.ClientTimeout(total=None),
        raise_for_status=False,
    )
    # aiohttp sends a GET once more, unseen, when the connection drops before
    # the answer; every attempt is the engine's to count, pace and retry.
    # (No public setting says so; the attribute is in the session's slots.)
    if hasattr(session, "_retry_connection"):
        session._retry_connection = False
    return session


def _target(url: str, query: Query) -> Any:
    """The request's URL as aiohttp takes it. Short ones are encoded once
    (a repeated request reuses it); long ones are not kept."""
    if sum(len(value) for _, value in query) <= 512:
        return _kept_target(url, query)
    return _encoded_target(url, query)


@functools.lru_cache(maxsize=512)
def _kept_target(url: str, query: Query) -> Any:
    return _encoded_target(url, query)


def _encoded_target(url: str, query: Query) -> Any:
    import yarl

    target = f"{url}?{urlencode(query, quote_via=quote)}" if query else url
    if len(target) > _MAX_URL:
        raise httpx.InvalidURL("URL too long")
    return yarl.URL(target, encoded=True)


@functools.cache
def _aiohttp_error() -> type[BaseException]:
    import aiohttp

    return aiohttp.ClientError


def _as_httpx_error(exc: BaseException) -> httpx.TransportError:
    """aiohttp's failure as the httpx transport error of the same kind, so
    that retries and messages read one family of errors."""
    import aiohttp

    if isinstance(exc, aiohttp.ClientConnectorError):
        return httpx.ConnectError(type(exc).__name__)
    if isinstance(exc, aiohttp.InvalidURL):
        return httpx.UnsupportedProtocol(type(exc).__name__)
    if isinstance(exc, aiohttp.ClientOSError):
        return httpx.ReadError(type(exc).__name__)
    return httpx.RemoteProtocolError(type(exc).__name__)


class _Inflater:
    """gzip/deflate inflation that never produces more than ``cap`` bytes
    (a small compressed answer may inflate a thousandfold)."""

    __slots__ = ("_cap", "_chunks", "_encoding", "_first", "_size", "_zlib")

    def __init__(self, encoding: str | None, cap: int) -> None:
        import zlib

        self._cap = cap
        self._chunks: list[bytes] = []
        self._size = 0
        self._encoding = (encoding or "identity").strip().lower()
        self._first = True
        if self._encoding in ("identity", ""):
            self._zlib = None
        elif self._encoding in ("gzip", "x-gzip"):
            self._zlib = zlib.decompressobj(16 + zlib.MAX_WBITS)
        elif self._encoding == "deflate":
            self._zlib = zlib.decompressobj()
        else:
            raise httpx.RemoteProtocolError(f"unsupported Content-Encoding {self._encoding!r}")

    def _keep(self, out: bytes) -> bool:
        self._size += len(out)
        if self._size > self._cap:
            return False
        if out:
            self._chunks.append(out)
        return True

    def feed(self, data: bytes) -> bool:
        """False once past the cap."""
        import zlib

        if self._zlib is None:
            return self._keep(data)
        while data:
            try:
                out = self._zlib.decompress(data, self._cap - self._size + 1)
            except zlib.error:
                if (
                    self._first and self._encoding == "deflate"
                ):  # raw deflate, without the zlib header
                    self._zlib = zlib.decompressobj(-zlib.MAX_WBITS)
                    self._first = False
                    continue
                raise httpx.RemoteProtocolError("garbled compressed answer") from None
            self._first = False
            if not self._keep(out):
                return False
            data = self._zlib.unconsumed_tail
        return True

    def finish(self) -> bytes | None:
        import zlib

        if self._zlib is not None:
            try:
                if not self._keep(self._zlib.flush()):
                    return None
            except zlib.error:
                raise httpx.RemoteProtocolError("garbled compressed answer") from None
        return b"".join(self._chunks)


class _Pages:
    """What ``gather_pages`` drives for one many-symbol call: each group's
    request, with its failure kept beside the data of the other groups."""

    __slots__ = ("_deadline", "_done", "_engine", "_op", "_progress", "_total")

    def __init__(
        self,
        engine: Engine,
        op_id: str,
        deadline: _Deadline,
        total: int,
        done: int,
        progress: Progress | None,
    ) -> None:
        self._engine = engine
        self._op = op_id
        self._deadline = deadline
        self._total = total
        self._done = done
        self._progress = progress

    @property
    def config(self) -> _Slots:
        # Read by gather_pages after the handshake, which bounds it.
        return _Slots(self._engine.gather_slots())

    def ensure_handshake(self) -> Awaitable[dict[str, Any]]:
        return self._engine.ensure_handshake(self._deadline)

    async def call(self, op_id: str, **params: Any) -> dict[str, Any]:
        key = SYMBOL_OPS[op_id]
        group = params[key].split(",")
        data: dict[str, Any] = {}
        errors: dict[str, _exc.DravinaError] = {}
        try:
            # _send checked the envelope; each payload is checked here, so a
            # broken one fails its own symbol and is never kept.
            answer, _ = await self._engine._send(op_id, _query(params), self._deadline)
            received = answer["data"]
            entries = answer.get("errors") or {}
            for symbol in group:
                if symbol in entries:
                    errors[symbol] = build_symbol_error(symbol, entries[symbol])
                elif symbol in received:
                    try:
                        _schemas.check_payload(op_id, symbol, received[symbol])
                    except _schemas.Invalid as invalid:
                        errors[symbol] = _schemas.mismatch(invalid)
                    else:
                        data[symbol] = _columns.compact(op_id, received[symbol])
                else:
                    # Neither data nor an error: never drop a symbol silently.
                    errors[symbol] = build_symbol_error(symbol, {"code": "DV_DATA_EMPTY"})
        except _exc.DravinaError as error:
            # One group's failure (its quota, its deadline) must not lose the
            # groups already fetched: its symbols carry the error instead.
            errors = dict.fromkeys(group, error)
        self._done += len(group)
        if self._progress is not None:
            self._progress(self._done, self._total)
        return {"data": data, "errors": errors}


def _settled_store(config: Config) -> _cache.DiskCache | _cache.RedisCache | None:
    """The shared home of settled answers that the settings choose."""
    spec = config.cache_store
    if spec == "memory":
        if not config.disk_cache:
            return None
        spec = "file"
    if spec == "file":
        return _cache.DiskCache(
            config.disk_cache_path or (_trading._cache_dir() / "responses.sqlite3")
        )
    if spec.startswith("file:"):
        return _cache.DiskCache(Path(spec[5:]).expanduser(), setting="cache_store")
    return _cache.RedisCache(spec, prefix=config.redis_prefix, timeout=config.redis_timeout)


def _sessions_of(answer: Any) -> list[_dt.date]:
    sessions = answer.get("sessions") if isinstance(answer, dict) else None
    if not isinstance(sessions, list):
        raise _exc.SchemaMismatchError("Phản hồi lịch giao dịch thiếu danh sách `sessions`.")
    try:
        return [_dt.date.fromisoformat(day) for day in sessions]
    except (TypeError, ValueError) as exc:
        raise _exc.SchemaMismatchError("Lịch giao dịch có ngày không hợp lệ.") from exc


def _on_asyncio() -> bool:
    try:
        asyncio.current_task()
    except RuntimeError:  # no asyncio loop runs this thread: another anyio backend (trio)
        return False
    return True


async def _gather(
    pages: _Pages, op_id: str, *, symbols: list[str], params: dict[str, Any], key: str
) -> list[Any]:
    """The pages of a many-symbol call. Symbols that fit one request are
    that request, awaited here (no task to start, join and schedule: most
    calls of a user at a prompt are one group); more go through the
    gathering of the running backend."""
    handshake = await pages.ensure_handshake()
    limits = handshake.get("limits")
    groups = chunk(symbols, limits.get("max_symbols_per_request") if limits else None)
    if len(groups) == 1:
        return [dict(await pages.call(op_id, **{key: ",".join(groups[0])}, **params))]
    gather = gather_pages if _on_asyncio() else _gather_anyio
    return await gather(pages, op_id, symbols=symbols, params=params, key=key)


async def _gather_anyio(
    pages: _Pages, op_id: str, *, symbols: list[str], params: dict[str, Any], key: str
) -> list[Any]:
    """``gather_pages`` for the anyio backends other than asyncio (the core's
    gathering is asyncio's): the same groups, at most ``max_concurrency`` at
    a time, in a task group of the running backend."""
    handshake = await pages.ensure_handshake()
    limits = handshake.get("limits")
    groups = chunk(symbols, limits.get("max_symbols_per_request") if limits else None)
    results: list[Any] = [None] * len(groups)
    slots = anyio.Semaphore(max(1, pages.config.max_concurrency))

    async def one(i: int, group: list[str]) -> None:
        async with slots:
            results[i] = dict(await pages.call(op_id, **{key: ",".join(group)}, **params))

    try:
        async with anyio.create_task_group() as tasks:
            for i, group in enumerate(groups):
                tasks.start_soon(one, i, group)
    except BaseExceptionGroup as failed:  # as gather would: the first failure itself
        raise failed.exceptions[0] from None
    return results


def _valid_entry(key: tuple[Any, ...], value: Any) -> bool:
    # The engine's cache keys are (op, query, symbol or None).
    return _schemas.is_valid(key[0], key[2], value)


def _kept_form(key: tuple[Any, ...], value: Any) -> Any:
    # A payload read back from a shared store is kept as one from the service.
    return value if key[2] is None else _columns.compact(key[0], value)


_MEMO = object()  # marks the memo entries of whole calls in the memory cache


def _memo_key(op_id: str, params: Mapping[str, Any]) -> tuple[Any, ...]:
    """The memo entry of a whole ``fetch`` call (hashing it raises TypeError
    when an argument is unhashable: no memo then)."""
    # the typed methods pass symbols as a list (their Codes): as a tuple it hashes
    return (
        _MEMO,
        op_id,
        *[(k, tuple(v) if type(v) is list or type(v) is Codes else v) for k, v in params.items()],
    )


_NO_KEY = (
    "Chưa có API key. Đặt biến môi trường DRAVINA_API_KEY, hoặc truyền "
    '`dravina.client(api_key="...")`. Chưa có tài khoản? Thử thư viện với sandbox: '
    "chạy `python -m dravina serve` rồi dùng base_url nó in ra với khoá sandbox "
    '(dravina.sandbox.DEMO_API_KEY = "dv-sandbox-demo").'
)


def _local(host: str) -> bool:
    """Whether a base URL's host is this machine or the in-process sandbox:
    there a missing key is the server's to refuse."""
    name = urlsplit(f"//{host}").hostname or ""
    return name in ("localhost", "sandbox.local", "::1") or name.startswith("127.")
