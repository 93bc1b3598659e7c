"""The two clients, blocking and asynchronous, built from one set of methods.

Each public method is written once, below, as a *plan*: a plain function
that checks the arguments (so a wrong one is refused before any request)
and says which operation to ask and how to read its answer into a record.
``_blocking`` and ``_awaiting`` turn a plan into a method of :class:`Client`
and of :class:`AsyncClient`: same name, parameters and docstring; one runs
the plan on the session's background loop, the other on the caller's loop.
"""

from __future__ import annotations

import datetime as _dt
import inspect
import math
import os
import typing
import warnings
from collections.abc import Callable, Coroutine, Iterable, Mapping
from typing import TYPE_CHECKING, Any, Concatenate, Generic, ParamSpec, TypeVar, Unpack

from dravina import _progress
from dravina import _store_doc
from dravina import exceptions as _exc
from dravina._core import dispatch as _dispatch
from dravina._core.config import Settings, resolve, settings_signature
from dravina._core.errors.catalog import build_symbol_error
from dravina._core.planner import normalize_symbols
from dravina._core.runtime.portal import PortalClosedError
from dravina._progress import Progress
from dravina.records import (
    Bars,
    Built,
    CalendarData,
    Company,
    DateColumn,
    DateTimeColumn,
    History,
    Index,
    Indices,
    Industries,
    Level,
    Limits,
    Listing,
    Quote,
    Quotes,
    ServerInfo,
    Ticks,
)

if TYPE_CHECKING:
    from dravina._core.calendar.trading import TradingCalendar
    from dravina.store import Store, SyncSummary

__all__ = ["AsyncClient", "Client", "async_client", "client"]

P = ParamSpec("P")
R = TypeVar("R")

#: Symbols as one comma-separated text (``"HPG,VCB"``) or any iterable of texts.
Symbols = str | Iterable[str]
#: A day as a ``date``, a ``datetime`` (its date in Vietnam time) or ISO text ``"YYYY-MM-DD"``.
DateLike = _dt.date | _dt.datetime | str

_VN_TZ = _dt.timezone(_dt.timedelta(hours=7))
_INTERVALS = ("1D", "1W", "1M")
_EXCHANGES = ("HOSE", "HNX", "UPCOM")
_CLOSED = (_dispatch.InvalidTokenError, PortalClosedError)
_CLOSED_MSG = "Client đã đóng; hãy tạo client mới (dravina.client() hoặc dravina.async_client())."
_NOT_OPEN_MSG = (
    "AsyncClient chưa được mở: dùng `async with dravina.async_client(...) as c:` "
    "hoặc gọi `await c.open()` trước."
)


# Argument checks ------------------------------------------------------------


def _today_vn() -> _dt.date:
    return _dt.datetime.now(_VN_TZ).date()


def _as_date(value: object, name: str) -> _dt.date:
    """A day from a date, a datetime (its Vietnam date when aware) or ISO text."""
    if isinstance(value, _dt.datetime):
        return (value.astimezone(_VN_TZ) if value.tzinfo is not None else value).date()
    if isinstance(value, _dt.date):
        return value
    if isinstance(value, str):
        text = value.strip()
        try:
            return _dt.date.fromisoformat(text)
        except ValueError:
            pass
        try:
            return _as_date(_dt.datetime.fromisoformat(text), name)
        except ValueError:
            raise _exc.ValidationError(
                f"`{name}` không phải ngày hợp lệ (dạng ISO 'YYYY-MM-DD'), nhận được {value!r}."
            ) from None
    raise TypeError(
        f"`{name}` phải là date, datetime hoặc chuỗi 'YYYY-MM-DD', nhận được {type(value).__name__}."
    )


def _check_deadline(deadline: object) -> None:
    if deadline is None:
        return
    if isinstance(deadline, bool) or not isinstance(deadline, (int, float)):
        raise TypeError(f"`deadline` phải là số giây hoặc None, nhận được {type(deadline).__name__}.")
    if not (math.isfinite(deadline) and deadline > 0):
        raise _exc.ValidationError(f"`deadline` phải là số giây dương, hữu hạn, nhận được {deadline!r}.")


def _choice(value: object, name: str, choices: tuple[str, ...], error: type[_exc.ValidationError]) -> str:
    if not isinstance(value, str):
        raise TypeError(f"`{name}` phải là chuỗi, nhận được {type(value).__name__}.")
    word = value.strip().upper()
    if word not in choices:
        shown = ", ".join(repr(c) for c in choices)
        raise error(f"`{name}` phải là một trong {shown}, nhận được {value!r}.")
    return word


def _icb_codes(value: object) -> list[str]:
    items: list[object]
    if isinstance(value, (str, int)) and not isinstance(value, bool):
        items = [part for part in str(value).replace(",", " ").split()] if isinstance(value, str) else [value]
    elif isinstance(value, Iterable):
        items = list(value)
    else:
        raise TypeError(f"`icb_code` phải là chuỗi, số hoặc danh sách mã ICB, nhận được {type(value).__name__}.")
    codes: list[str] = []
    for item in items:
        if isinstance(item, bool) or not isinstance(item, (str, int)):
            raise TypeError(f"Mã ICB phải là chuỗi hoặc số, nhận được {type(item).__name__}.")
        code = str(item).strip()
        if not code.isdigit() or not code.isascii():
            raise _exc.ValidationError(f"Mã ICB phải là chuỗi chữ số (ví dụ '8355'), nhận được {item!r}.")
        if code not in codes:
            codes.append(code)
    if not codes:
        raise _exc.ValidationError("`icb_code` rỗng. Ví dụ: `icb_code='8355'` hoặc `icb_code=['8355', '1753']`.")
    return codes


def _year(value: object, name: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"`{name}` phải là số nguyên (năm), nhận được {type(value).__name__}.")
    if not 1900 <= value <= 2200:
        raise _exc.ValidationError(f"`{name}` phải là một năm hợp lệ, nhận được {value!r}.")
    return value


# Plans ----------------------------------------------------------------------


class _Plan(Generic[R]):
    """What one method call asks: an operation and how to read its answer.

    ``op`` is ``None`` for a question to the trading calendar; ``read`` then
    receives the loaded calendar instead of an answer.
    """

    __slots__ = ("op", "params", "read", "progress", "label")

    def __init__(
        self,
        op: str | None,
        params: dict[str, Any],
        read: Callable[[Any], R],
        progress: Progress = False,
        label: str = "",
    ) -> None:
        self.op = op
        self.params = params
        self.read = read
        self.progress = progress
        self.label = label


def _request(op: str, params: dict[str, Any], read: Callable[[Any], R], deadline: float | None) -> _Plan[R]:
    _check_deadline(deadline)
    if deadline is not None:
        params["deadline"] = deadline
    return _Plan(op, params, read)


def _schema_error(op: str, exc: Exception) -> _exc.SchemaMismatchError:
    return _exc.SchemaMismatchError(
        f"Phản hồi của thao tác `{op}` không đúng định dạng mong đợi ({type(exc).__name__}: {exc})."
    )


def _by_symbol(raw: Any) -> tuple[Mapping[str, Any], dict[str, _exc.DravinaError]]:
    data = raw["data"]
    errors = {
        symbol: entry if isinstance(entry, _exc.DravinaError) else build_symbol_error(symbol, entry)
        for symbol, entry in (raw.get("errors") or {}).items()
    }
    return data, errors


def _aware(text: str | None) -> _dt.datetime | None:
    if text is None:
        return None
    moment = _dt.datetime.fromisoformat(text)
    return moment.replace(tzinfo=_VN_TZ) if moment.tzinfo is None else moment


def _levels(rows: Any) -> tuple[Level, ...]:
    return tuple([Level._make(row) for row in rows]) if rows else ()


def _quote(symbol: str, p: Mapping[str, Any]) -> Quote:
    return Quote(
        symbol,
        p["exchange"],
        p.get("reference"),
        p.get("ceiling"),
        p.get("floor"),
        p.get("open"),
        p.get("high"),
        p.get("low"),
        p.get("last"),
        p.get("change"),
        p.get("change_pct"),
        p.get("volume"),
        p.get("value"),
        _levels(p.get("bid")),
        _levels(p.get("ask")),
        _aware(p.get("time")),
    )


def _read_quotes(raw: Any) -> Quotes:
    data, errors = _by_symbol(raw)
    for payload in data.values():
        # Rows are built when read: check the shape now, so that a malformed
        # answer fails here, not in the caller's loop.
        if "exchange" not in payload:
            raise KeyError("exchange")
    return Quotes(Built(data, _quote, "quotes"), errors)


def _bars(symbol: str, p: Mapping[str, Any]) -> Bars:
    return Bars(symbol, DateColumn(p["time"]), p["open"], p["high"], p["low"], p["close"], p["volume"])


def _listing(raw: Any) -> Listing:
    d = raw["data"]
    n = len(d["symbol"])
    icb = d.get("icb_code") or [None] * n
    return Listing(d["symbol"], d["exchange"], d["name"], icb, d["type"])


def _read_ticks(raw: Any) -> Ticks:
    d = raw["data"]
    return Ticks(
        raw["symbol"], _dt.date.fromisoformat(raw["date"]), DateTimeColumn(d["time"]), d["price"], d["volume"], d["side"]
    )


def _read_indices(raw: Any) -> Indices:
    return Indices(
        {
            code: Index(
                code,
                entry.get("name", code),
                entry.get("exchange", ""),
                None if entry.get("constituents") is None else tuple(entry["constituents"]),
            )
            for code, entry in raw["data"].items()
        }
    )


def _read_industries(raw: Any) -> Industries:
    d = raw["data"]
    return Industries([str(code) for code in d["icb_code"]], d["name"])


def _read_company(raw: Any) -> Company:
    d = raw["data"]
    return Company(
        d["symbol"], d["exchange"], d["name"], d.get("icb_code"), d.get("industry"), d["type"], bool(d.get("vn30"))
    )


def _read_calendar(raw: Any) -> CalendarData:
    return CalendarData(
        tuple(map(_dt.date.fromisoformat, raw["sessions"])),
        {_dt.date.fromisoformat(day): name for day, name in (raw.get("holidays") or {}).items()},
    )


def _read_server_info(raw: Any) -> ServerInfo:
    account = raw.get("account") or {}
    limits = raw.get("limits") or {}
    pace = limits.get("rate_limit") or {}
    return ServerInfo(
        raw.get("server", ""),
        raw.get("server_version", ""),
        raw.get("api_version", ""),
        account.get("tier"),
        account.get("key_expires_at"),
        account.get("account_expires_at"),
        Limits(
            limits.get("requests_per_day"),
            limits.get("requests_remaining"),
            limits.get("resets_at"),
            limits.get("max_concurrency"),
            limits.get("max_symbols_per_request"),
            limits.get("max_history_days"),
            pace.get("requests"),
            pace.get("per_seconds"),
        ),
        tuple(raw.get("datasets") or ()),
    )


def quotes(symbols: Symbols, *, deadline: float | None = None, progress: Progress = False) -> _Plan[Quotes]:
    """The current quotes of one or many symbols (stocks or indices).

    ``symbols``: one comma-separated text (``"HPG,VCB"``) or any iterable of
    texts; codes are upper-cased and de-duplicated, and many symbols are asked
    in groups, concurrently. A symbol the service refuses ends up in the
    answer's ``errors``; the call fails only when every symbol failed.
    ``deadline`` overrides the client's time budget for this call (seconds);
    ``progress=True`` shows a progress bar (``dravina[progress]``), or pass a
    callable ``(done, total)``.
    """
    names = normalize_symbols(symbols)
    _progress.check(progress)
    plan = _request("quotes", {"symbols": names}, _read_quotes, deadline)
    plan.progress, plan.label = progress, "quotes"
    return plan


def history(
    symbols: Symbols,
    start: DateLike | None = None,
    end: DateLike | None = None,
    interval: str = "1D",
    *,
    deadline: float | None = None,
    progress: Progress = False,
) -> _Plan[History]:
    """Price history (OHLCV bars) of one or many symbols, ``start`` to ``end`` inclusive.

    Dates are ``date``, ``datetime`` or ISO text; ``end`` defaults to today
    (Vietnam time) and ``start`` to one year before ``end``. ``interval`` is
    ``"1D"`` (daily, the default), ``"1W"`` or ``"1M"``. Symbols, ``deadline``
    and ``progress`` are as for :meth:`quotes`. ``.to_pandas()`` of the answer
    gives one long table indexed by time.
    """
    names = normalize_symbols(symbols)
    last = _today_vn() if end is None else _as_date(end, "end")
    if start is not None:
        first = _as_date(start, "start")
    elif last.month == 2 and last.day == 29:
        first = last - _dt.timedelta(days=366)
    else:
        first = last.replace(year=last.year - 1)
    if first > last:
        raise _exc.InvalidDateRangeError(
            f"`start` ({first.isoformat()}) phải không muộn hơn `end` ({last.isoformat()})."
        )
    step = _choice(interval, "interval", _INTERVALS, _exc.InvalidIntervalError)
    _progress.check(progress)

    def read(raw: Any) -> History:
        data, errors = _by_symbol(raw)
        return History({symbol: _bars(symbol, p) for symbol, p in data.items()}, errors, step)

    params = {"symbols": names, "start": first, "end": last, "interval": step}
    plan = _request("history", params, read, deadline)
    plan.progress, plan.label = progress, "history"
    return plan


def intraday(symbol: str, date: DateLike | None = None, *, deadline: float | None = None) -> _Plan[Ticks]:
    """The matched trades (ticks) of one symbol in one session.

    ``date`` defaults to the last completed session (the service decides).
    One symbol per call: the tick table of one session is already tens of
    thousands of rows.
    """
    (name,) = normalize_symbols(symbol, name="symbol", limit=1)
    params: dict[str, Any] = {"symbol": name}
    if date is not None:
        params["date"] = _as_date(date, "date")
    return _request("intraday", params, _read_ticks, deadline)


def listing(exchange: str | None = None, *, deadline: float | None = None) -> _Plan[Listing]:
    """The listed securities, of one exchange (``"HOSE"``, ``"HNX"``, ``"UPCOM"``) or all."""
    params: dict[str, Any] = {}
    if exchange is not None:
        params["exchange"] = _choice(exchange, "exchange", _EXCHANGES, _exc.ValidationError)
    return _request("listing", params, _listing, deadline)


def industry(icb_code: str | int | Iterable[str | int], *, deadline: float | None = None) -> _Plan[Listing]:
    """The securities of one or more industries, by ICB code (``"8355"`` or ``["8355", "1753"]``)."""
    return _request("industry", {"icb": _icb_codes(icb_code)}, _listing, deadline)


def company(symbol: str, *, deadline: float | None = None) -> _Plan[Company]:
    """The profile of one listed company: name, exchange, ICB industry, VN30 membership."""
    (name,) = normalize_symbols(symbol, name="symbol", limit=1)
    return _request("company", {"symbol": name}, _read_company, deadline)


def industries(*, deadline: float | None = None) -> _Plan[Industries]:
    """The industries of the ICB classification: codes and names."""
    return _request("industries", {}, _read_industries, deadline)


def indices(*, deadline: float | None = None) -> _Plan[Indices]:
    """The market indices (VNINDEX, VN30, HNXINDEX, UPCOMINDEX) and their constituents."""
    return _request("indices", {}, _read_indices, deadline)


def calendar(
    start_year: int | None = None, end_year: int | None = None, *, deadline: float | None = None
) -> _Plan[CalendarData]:
    """The exchange's sessions and holidays, as the service publishes them, for a span of years."""
    params: dict[str, Any] = {}
    first, last = _year(start_year, "start_year"), _year(end_year, "end_year")
    if first is not None and last is not None and first > last:
        raise _exc.InvalidDateRangeError(f"`start_year` ({first}) phải không lớn hơn `end_year` ({last}).")
    if first is not None:
        params["start_year"] = first
    if last is not None:
        params["end_year"] = last
    return _request("calendar", params, _read_calendar, deadline)


def server_info(*, deadline: float | None = None) -> _Plan[ServerInfo]:
    """What the service says about itself and the account: versions, tier, limits, datasets."""
    return _request("handshake", {}, _read_server_info, deadline)


def is_trading_day(day: DateLike) -> _Plan[bool]:
    """Whether ``day`` is a trading session of the exchange.

    Answered by the trading calendar, loaded from the service once and kept
    in a cache file (see the README); no request per question.
    """
    target = _as_date(day, "day")
    return _Plan(None, {}, lambda cal: cal.is_trading_day(target))


def last_completed_session() -> _Plan[_dt.date]:
    """The date of the last trading session that has closed, as of now (Vietnam time)."""
    return _Plan(None, {}, lambda cal: cal.last_completed_session())


def is_settled(day: DateLike) -> _Plan[bool]:
    """Whether data up to ``day`` can no longer change (its session has closed)."""
    target = _as_date(day, "day")
    return _Plan(None, {}, lambda cal: cal.is_settled(target))


# Turning plans into methods -------------------------------------------------


def _result_type(plan: Callable[..., Any]) -> Any:
    hint = typing.get_type_hints(plan)["return"]
    return typing.get_args(hint)[0]


def _method_signature(plan: Callable[..., Any]) -> inspect.Signature:
    sig = inspect.signature(plan)
    hints = typing.get_type_hints(plan)
    params = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    params += [p.replace(annotation=hints.get(name, p.annotation)) for name, p in sig.parameters.items()]
    return sig.replace(parameters=params, return_annotation=_result_type(plan))


def _copy_face(method: Any, plan: Callable[..., Any], owner: str) -> None:
    method.__name__ = plan.__name__
    method.__qualname__ = f"{owner}.{plan.__name__}"
    method.__doc__ = plan.__doc__
    method.__module__ = "dravina"
    method.__signature__ = _method_signature(plan)


def _blocking(plan: Callable[P, _Plan[R]]) -> Callable[Concatenate[Client, P], R]:
    def method(self: Client, /, *args: P.args, **kwargs: P.kwargs) -> R:
        return self._run(plan(*args, **kwargs))

    _copy_face(method, plan, "Client")
    return method


def _awaiting(plan: Callable[P, _Plan[R]]) -> Callable[Concatenate[AsyncClient, P], Coroutine[Any, Any, R]]:
    async def method(self: AsyncClient, /, *args: P.args, **kwargs: P.kwargs) -> R:
        return await self._run(plan(*args, **kwargs))

    _copy_face(method, plan, "AsyncClient")
    return method


def _read(plan: _Plan[R], raw: Any) -> R:
    try:
        return plan.read(raw)
    except (KeyError, TypeError, ValueError, AttributeError, IndexError) as exc:
        raise _schema_error(plan.op or "calendar", exc) from exc


def _init_signature() -> inspect.Signature:
    sig = settings_signature(None)
    self_param = inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)
    return sig.replace(parameters=[self_param, *sig.parameters.values()])


# The clients ----------------------------------------------------------------


class _Base:
    """What both clients share: state queries that never wait on the engine."""

    __slots__ = ()
    _token: Any

    def _session(self) -> Any:
        """The registered session, or ClientClosedError."""
        raise NotImplementedError

    @property
    def base_url(self) -> str:
        """The root URL of the service this client talks to."""
        return str(self._config().base_url)

    def _config(self) -> Any:
        return self._session().config

    @property
    def rate_limit(self) -> dict[str, Any] | None:
        """The rate-limit headers of the last answer (limit, remaining, reset), if any."""
        self._session()
        try:
            return _dispatch.rate_limit(self._token)
        except _CLOSED:
            raise _exc.ClientClosedError(_CLOSED_MSG) from None

    @property
    def bucket_state(self) -> dict[str, Any] | None:
        """The client-side pacing bucket (tokens left, refill rate), if pacing is active."""
        self._session()
        try:
            return _dispatch.bucket_state(self._token)
        except _CLOSED:
            raise _exc.ClientClosedError(_CLOSED_MSG) from None

    def cache_stats(self) -> dict[str, Any] | None:
        """Counters of the answer cache (hits, misses, size…)."""
        self._session()
        try:
            return _dispatch.cache_stats(self._token)
        except _CLOSED:
            raise _exc.ClientClosedError(_CLOSED_MSG) from None

    def cache_clear(self) -> None:
        """Forget every cached answer (the calendar's cache file is kept)."""
        self._session()
        try:
            _dispatch.cache_clear(self._token)
        except _CLOSED:
            raise _exc.ClientClosedError(_CLOSED_MSG) from None


def _registered(token: Any) -> bool:
    try:
        _dispatch._get(token)
    except _dispatch.InvalidTokenError:
        return False
    return True


class Client(_Base):
    """A blocking client of the data service.

    Its session's engine runs on a background event-loop thread; every method
    blocks until its answer is ready. One client may be shared by many threads
    (calls from different threads run concurrently on that loop, paced
    together). Close it with :meth:`close` or use it as a context manager; a
    client collected unclosed is released with a ``ResourceWarning``.

    Ctrl-C (KeyboardInterrupt) during a call cancels the call and **closes the
    client**: its loop thread is stopped so the program can exit. Later calls
    raise :class:`~dravina.exceptions.ClientClosedError`; make a new client to
    go on. The settings are those of :func:`dravina.client`.
    """

    __slots__ = ("_token", "__weakref__")

    def __init__(self, **settings: Unpack[Settings]) -> None:
        self._token: Any = None
        self._token = _dispatch.new_session(**settings)

    def _session(self) -> Any:
        token = self._token
        try:
            session = _dispatch._get(token)
        except _dispatch.InvalidTokenError:
            raise _exc.ClientClosedError(_CLOSED_MSG) from None
        return session

    def _config(self) -> Any:
        return self._token.config

    def _run(self, plan: _Plan[R]) -> R:
        try:
            if plan.op is None:
                session: Any = _dispatch._get(self._token)
                return _read(plan, session.portal.call(session.engine.calendar))
            if plan.progress is False:
                raw = _dispatch.fetch(self._token, plan.op, **plan.params)
            else:
                with _progress.reporter(plan.progress, plan.label) as on_progress:
                    raw = _dispatch.fetch(self._token, plan.op, on_progress=on_progress, **plan.params)
        except _CLOSED as exc:
            raise _closed(exc) from None
        return _read(plan, raw)

    quotes = _blocking(quotes)
    history = _blocking(history)
    intraday = _blocking(intraday)
    listing = _blocking(listing)
    industry = _blocking(industry)
    company = _blocking(company)
    industries = _blocking(industries)
    indices = _blocking(indices)
    calendar = _blocking(calendar)
    server_info = _blocking(server_info)
    is_trading_day = _blocking(is_trading_day)
    last_completed_session = _blocking(last_completed_session)
    is_settled = _blocking(is_settled)

    def sync(
        self,
        symbols: Symbols,
        start: DateLike | None = None,
        end: DateLike | None = None,
        *,
        store: Store | str | os.PathLike[str] | None = None,
        progress: Progress = False,
    ) -> SyncSummary:
        from dravina import store as _store

        self._session()
        return _store.sync_blocking(self, self._config(), symbols, start, end, store=store, progress=progress)

    def fetch(self, op_id: str, /, **params: Any) -> Any:
        """The decoded answer of operation ``op_id`` (the low-level road).

        Parameters go to the query string; the answer may come from the cache.
        """
        try:
            return _dispatch.fetch(self._token, op_id, **params)
        except _CLOSED as exc:
            raise _closed(exc) from None

    def call(self, op_id: str, /, **params: Any) -> Any:
        """Like :meth:`fetch`, always asking the server (never the cache)."""
        try:
            return _dispatch.call(self._token, op_id, **params)
        except _CLOSED as exc:
            raise _closed(exc) from None

    @property
    def closed(self) -> bool:
        """True once the client was closed (or stopped by Ctrl-C)."""
        token = self._token
        return token is None or not _registered(token) or bool(token.portal.closed)

    def close(self) -> None:
        """Close the session and stop its loop thread. Idempotent."""
        if self._token is not None:
            _dispatch.close(self._token)

    def __enter__(self) -> Client:
        self._session()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._token is None:
            return "<dravina.Client closed>"
        state = "closed" if self.closed else "open"
        return f"<dravina.Client base_url={self._token.config.base_url!r} {state}>"

    def __del__(self) -> None:
        token = getattr(self, "_token", None)
        if token is None:
            return
        try:
            if self.closed:
                return
            warnings.warn(
                f"Client chưa được đóng: {self!r}. Hãy gọi close() hoặc dùng `with dravina.client(...)`.",
                ResourceWarning,
                source=self,
            )
            _dispatch.close(token)
        except Exception:  # noqa: BLE001 - a finaliser must not raise (e.g. at shutdown)
            pass


def _closed(exc: BaseException) -> _exc.ClientClosedError:
    # The portal's own message names the fork case; the registry's is internal.
    if isinstance(exc, PortalClosedError):
        return _exc.ClientClosedError(str(exc) if "fork" in str(exc) else _CLOSED_MSG)
    return _exc.ClientClosedError(_CLOSED_MSG)


class AsyncClient(_Base):
    """An asynchronous client of the data service, on the caller's event loop.

    Open it with ``async with dravina.async_client(...) as c`` (or
    ``await c.open()`` and later ``await c.aclose()``). One client may be
    shared by many tasks of its loop; its calls run concurrently, paced
    together. It works under asyncio and trio (through anyio). The methods
    are those of :class:`Client`, awaited. A client collected while open
    warns with a ``ResourceWarning``. The settings are those of
    :func:`dravina.client`; they are checked when the client is made.
    """

    __slots__ = ("_settings", "_config_", "_token", "_state", "__weakref__")

    def __init__(self, **settings: Unpack[Settings]) -> None:
        self._token: Any = None
        self._state = "new"
        self._config_ = resolve(**settings)  # refuse bad settings now, not at open()
        self._settings = settings

    def _session(self) -> Any:
        if self._state == "new":
            raise _exc.ClientClosedError(_NOT_OPEN_MSG)
        try:
            return _dispatch._get(self._token)
        except _dispatch.InvalidTokenError:
            raise _exc.ClientClosedError(_CLOSED_MSG) from None

    def _config(self) -> Any:
        return self._config_

    async def open(self) -> AsyncClient:
        """Start the session (idempotent); returns the client."""
        if self._state == "closed":
            raise _exc.ClientClosedError(_CLOSED_MSG)
        if self._token is None:
            self._token = await _dispatch.new_async_session(**self._settings)
            self._state = "open"
        return self

    async def _run(self, plan: _Plan[R]) -> R:
        session: Any = self._session()
        try:
            if plan.op is None:
                calendar: TradingCalendar = await session.engine.calendar()
                return _read(plan, calendar)
            del session
            if plan.progress is False:
                raw = await _dispatch.afetch(self._token, plan.op, **plan.params)
            else:
                with _progress.reporter(plan.progress, plan.label) as on_progress:
                    raw = await _dispatch.afetch(self._token, plan.op, on_progress=on_progress, **plan.params)
        except _CLOSED as exc:
            raise _closed(exc) from None
        return _read(plan, raw)

    quotes = _awaiting(quotes)
    history = _awaiting(history)
    intraday = _awaiting(intraday)
    listing = _awaiting(listing)
    industry = _awaiting(industry)
    company = _awaiting(company)
    industries = _awaiting(industries)
    indices = _awaiting(indices)
    calendar = _awaiting(calendar)
    server_info = _awaiting(server_info)
    is_trading_day = _awaiting(is_trading_day)
    last_completed_session = _awaiting(last_completed_session)
    is_settled = _awaiting(is_settled)

    async def sync(
        self,
        symbols: Symbols,
        start: DateLike | None = None,
        end: DateLike | None = None,
        *,
        store: Store | str | os.PathLike[str] | None = None,
        progress: Progress = False,
    ) -> SyncSummary:
        from dravina import store as _store

        self._session()
        return await _store.sync_async(self, self._config(), symbols, start, end, store=store, progress=progress)

    async def fetch(self, op_id: str, /, **params: Any) -> Any:
        """The decoded answer of operation ``op_id`` (the low-level road).

        Parameters go to the query string; the answer may come from the cache.
        """
        self._session()
        try:
            return await _dispatch.afetch(self._token, op_id, **params)
        except _CLOSED as exc:
            raise _closed(exc) from None

    async def call(self, op_id: str, /, **params: Any) -> Any:
        """Like :meth:`fetch`, always asking the server (never the cache)."""
        self._session()
        try:
            return await _dispatch.acall(self._token, op_id, **params)
        except _CLOSED as exc:
            raise _closed(exc) from None

    @property
    def closed(self) -> bool:
        """True once :meth:`aclose` ran (False before :meth:`open`)."""
        return self._state == "closed" or (self._state == "open" and not _registered(self._token))

    async def aclose(self) -> None:
        """Close the session and its connections. Idempotent."""
        token, self._state = self._token, "closed"
        if token is not None:
            await _dispatch.aclose(token)

    async def __aenter__(self) -> AsyncClient:
        return await self.open()

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

    def __repr__(self) -> str:
        state = "not opened" if self._state == "new" else ("closed" if self.closed else "open")
        return f"<dravina.AsyncClient base_url={self._config_.base_url!r} {state}>"

    def __del__(self) -> None:
        token = getattr(self, "_token", None)
        if token is None or getattr(self, "_state", "closed") == "closed":
            return
        try:
            if not _registered(token):
                return
            warnings.warn(
                f"AsyncClient chưa được đóng: {self!r}. Hãy dùng `async with` hoặc `await c.aclose()`.",
                ResourceWarning,
                source=self,
            )
            # Nothing can be awaited here: drop the session from the registry
            # so its engine and connections can be collected.
            _dispatch._SESSIONS.pop(id(token), None)
        except Exception:  # noqa: BLE001 - a finaliser must not raise
            pass


# One docstring for both sync methods (declared once, in dravina._store_doc).
Client.sync.__doc__ = AsyncClient.sync.__doc__ = _store_doc.SYNC_DOC
Client.__init__.__signature__ = _init_signature()  # type: ignore[attr-defined]
AsyncClient.__init__.__signature__ = _init_signature()  # type: ignore[attr-defined]


def client(**settings: Unpack[Settings]) -> Client:
    """A blocking client of the data service; close it (or use ``with``) when done.

    Safe to share between threads. Every setting is an optional keyword; each
    also comes from its ``DRAVINA_*`` environment variable (listed below).
    """
    return Client(**settings)


def async_client(**settings: Unpack[Settings]) -> AsyncClient:
    """An asynchronous client; open it with ``async with dravina.async_client(...) as c``.

    Safe to share between the tasks of one event loop. The settings are those
    of :func:`client` (listed below).
    """
    return AsyncClient(**settings)


def _settings_doc() -> str:
    # The settings are documented once, on their declaration.
    body = inspect.cleandoc(Settings.__doc__ or "")
    return "\n\nSettings\n--------\n" + body


for _fn in (client, async_client):
    _fn.__doc__ = inspect.cleandoc(_fn.__doc__ or "") + _settings_doc()
del _fn

client.__signature__ = settings_signature(Client)  # type: ignore[attr-defined]
async_client.__signature__ = settings_signature(AsyncClient)  # type: ignore[attr-defined]
