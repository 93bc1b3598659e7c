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
import functools
import inspect
import os
import re
import time
import typing
import warnings
from collections.abc import Callable, Coroutine, Iterable, Mapping
from typing import TYPE_CHECKING, Any, Concatenate, Generic, Literal, ParamSpec, TypeVar, Unpack

from dravina import _adjust, _columns, _progress, _store_doc
from dravina import exceptions as _exc
from dravina._core import dispatch as _dispatch
from dravina._core.config import Settings, check_deadline, resolve, settings_signature
from dravina._core.engine import symbol_codes
from dravina._core.runtime.portal import PortalClosedError
from dravina._progress import Progress
from dravina.records import (
    Bars,
    CalendarData,
    Company,
    CorporateActions,
    History,
    Indices,
    Industries,
    Listing,
    Quotes,
    ServerInfo,
    Ticks,
    _actions,
    _bars,
    _by_symbol,
    _listing,
    _read_calendar,
    _read_company,
    _read_corporate_actions,
    _read_history,
    _read_indices,
    _read_industries,
    _read_quotes,
    _read_server_info,
    _read_ticks,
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

#: What to do when some symbols of a many-symbol call fail: raise them all
#: together (``FailedSymbolsError``, the data fetched reachable from it), warn
#: once (``PartialDataWarning``), or say nothing (they are in ``.errors``).
OnErrors = Literal["raise", "warn", "ignore"]

_VN_TZ = _dt.timezone(_dt.timedelta(hours=7))
# The names users type for each bar size, lower-cased ("1M", month, is the
# one upper-case name and is read before lower-casing).
_INTERVAL_NAMES = {
    **dict.fromkeys(("1d", "d", "1day", "day", "daily"), "1D"),
    **dict.fromkeys(("1wk", "1w", "w", "wk", "1week", "week", "weekly"), "1W"),
    **dict.fromkeys(("1mo", "mo", "1mon", "1month", "month", "monthly"), "1M"),
}
_MINUTES = re.compile(r"\d*(m|min|mins|minute|minutes|h|hr|hour|hours|s|sec)")
_PERIOD = re.compile(r"(\d+)(d|wk|mo|y)")
_FIRST_SESSION = _dt.date(2000, 7, 28)  # the exchange's first trading day: period="max"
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


def _choice(
    value: object, name: str, choices: tuple[str, ...], error: type[_exc.ValidationError]
) -> str:
    if not isinstance(value, str):
        raise TypeError(f"`{name}` phải là chuỗi, nhận được {type(value).__name__}.")
    word = value.strip().upper()
    if word not in choices:
        shown = ", ".join(repr(c) for c in choices)
        raise error(f"`{name}` phải là một trong {shown}, nhận được {value!r}.")
    return word


def _interval(value: object) -> str:
    """The service's bar size for a name a user types: ``1d``/``1D``, ``1wk``/``1W``, ``1mo``/``1M``."""
    if not isinstance(value, str):
        raise TypeError(f"`interval` phải là chuỗi, nhận được {type(value).__name__}.")
    raw = value.strip()
    if raw in ("1M", "M"):
        return "1M"
    word = raw.lower()
    if word in _INTERVAL_NAMES:
        return _INTERVAL_NAMES[word]
    if word in ("1m", "m"):
        raise _exc.InvalidIntervalError(
            f"`interval={value!r}` mơ hồ (phút hay tháng?). Nến tháng: dùng '1mo' (hoặc '1M'); "
            "history không có nến phút — từng lệnh khớp trong phiên có ở `intraday()`."
        )
    if _MINUTES.fullmatch(word):
        raise _exc.InvalidIntervalError(
            f"`interval={value!r}`: history chỉ có nến ngày, tuần, tháng ('1d', '1wk', '1mo'); "
            "từng lệnh khớp trong phiên có ở `intraday()`."
        )
    raise _exc.InvalidIntervalError(
        f"`interval` phải là '1d', '1wk' hoặc '1mo' (hay '1D', '1W', '1M'), nhận được {value!r}."
    )


def _period_start(period: object, last: _dt.date) -> _dt.date:
    """The first day of ``period`` ending on ``last``: "5d", "1wk", "1mo", "1y", "ytd", "max"."""
    if not isinstance(period, str):
        raise TypeError(f"`period` phải là chuỗi, nhận được {type(period).__name__}.")
    word = period.strip().lower()
    if word == "max":
        return _FIRST_SESSION
    if word == "ytd":
        return last.replace(month=1, day=1)
    match = _PERIOD.fullmatch(word)
    if match is None or int(match[1]) < 1:
        raise _exc.ValidationError(
            "`period` phải có dạng '5d', '1wk', '1mo', '6mo', '1y', '5y', 'ytd' hoặc 'max', "
            f"nhận được {period!r}."
        )
    count, unit = int(match[1]), match[2]
    if unit in ("d", "wk"):
        return last - _dt.timedelta(days=count * (7 if unit == "wk" else 1))
    months = count * (12 if unit == "y" else 1)
    year, month = divmod(last.year * 12 + last.month - 1 - months, 12)
    if year < 1:
        return _FIRST_SESSION
    return _dt.date(year, month + 1, min(last.day, _month_days(year, month + 1)))


def _month_days(year: int, month: int) -> int:
    following = _dt.date(year + month // 12, month % 12 + 1, 1)
    return (following - _dt.timedelta(days=1)).day


def _on_errors(value: object) -> str:
    if value in ("raise", "warn", "ignore"):
        return str(value)
    raise _exc.ValidationError(
        f"`errors` phải là 'raise', 'warn' hoặc 'ignore', nhận được {value!r}."
    )


def _icb_codes(value: object) -> list[str]:
    items: list[object]
    if isinstance(value, (str, int)) and not isinstance(value, bool):
        items = list(str(value).replace(",", " ").split()) if isinstance(value, str) else [value]
    elif isinstance(value, Iterable):
        items = list(value)
    else:
        raise TypeError(
            f"`icb_code` phải là chuỗi, số hoặc danh sách mã ICB, nhận được {type(value).__name__}."
        )
    codes: list[str] = []
    for item in items:
        if isinstance(item, bool) or not isinstance(item, (str, int)):
            raise TypeError(f"Mã ICB phải là chuỗi hoặc số, nhận được {type(item).__name__}.")
        code = str(item).strip()
        if not code.isdigit() or not code.isascii():
            raise _exc.ValidationError(
                f"Mã ICB phải là chuỗi chữ số (ví dụ '8355'), nhận được {item!r}."
            )
        if code not in codes:
            codes.append(code)
    if not codes:
        raise _exc.ValidationError(
            "`icb_code` rỗng. Ví dụ: `icb_code='8355'` hoặc `icb_code=['8355', '1753']`."
        )
    return codes


def _adjustment(value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"`adjust` phải là chuỗi, nhận được {type(value).__name__}.")
    word = value.strip().lower()
    if word not in _adjust.ADJUSTMENTS:
        raise _exc.ValidationError(
            f"`adjust` phải là 'none', 'split' hoặc 'total', nhận được {value!r}."
        )
    return word


def _range(start: DateLike | None, end: DateLike) -> tuple[_dt.date | None, _dt.date]:
    first = None if start is None else _as_date(start, "start")
    last = _as_date(end, "end")
    if first is not None and first > last:
        raise _exc.InvalidDateRangeError(
            f"`start` ({first.isoformat()}) phải không muộn hơn `end` ({last.isoformat()})."
        )
    return first, last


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

    __slots__ = (
        "born",
        "check",
        "follow",
        "join",
        "label",
        "op",
        "params",
        "progress",
        "read",
        "shape",
    )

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
        # shape(handshake): the requests the account's plan allows for this
        # call (each its params), or a refusal before any is sent; join: their
        # answers as one; check(answer): the failure policy, run in the caller.
        self.shape: Callable[[Mapping[str, Any]], list[dict[str, Any]]] | None = None
        self.join: Callable[[list[Any]], Any] | None = None
        self.check: Callable[[R], None] | None = None
        # follow(answer): a second request the answer needs before it is
        # read, as (op, params); ``read`` then gets (answer, its answer).
        self.follow: Callable[[Any], tuple[str, dict[str, Any]] | None] | None = None
        self.born = time.monotonic()

    def left(self, config: Any) -> float | None:
        """Seconds left of the call's deadline, which runs from the plan's
        making (``None``: no limit); every later request of the call gets it."""
        budget = self.params.get("deadline", config.deadline)
        return None if budget is None else max(self.born + budget - time.monotonic(), 1e-3)


def _request(
    op: str, params: dict[str, Any], read: Callable[[Any], R], deadline: float | None
) -> _Plan[R]:
    check_deadline(deadline)
    if deadline is not None:
        params["deadline"] = deadline
    return _Plan(op, params, read)


def _schema_error(op: str, exc: Exception) -> _exc.SchemaMismatchError:
    return _exc.SchemaMismatchError(
        f"Phản hồi của thao tác `{op}` không đúng định dạng mong đợi ({type(exc).__name__}: {exc})."
    )


def quotes(
    symbols: Symbols,
    *,
    errors: OnErrors = "warn",
    deadline: float | None = None,
    progress: Progress = False,
) -> _Plan[Quotes]:
    """The current quotes of one or many symbols (stocks or indices).

    ``symbols``: one comma-separated text (``"HPG,VCB"``) or any iterable of
    texts; codes are upper-cased and de-duplicated, and many symbols are asked
    in groups (of the size the account's plan allows), concurrently. A symbol
    that fails ends up in the answer's ``errors``, and ``errors=`` says what
    else happens: ``"warn"`` (the default: one ``PartialDataWarning`` naming
    the failed symbols and why), ``"raise"`` (a ``FailedSymbolsError``, an
    ``ExceptionGroup`` of their errors whose ``.result`` is the answer with
    the others) or ``"ignore"``. When every symbol failed the call raises
    whatever the policy. ``deadline`` overrides the client's time budget for
    this call (seconds; ``None``: the client's); ``progress=True`` shows a
    progress bar (``dravina[progress]``), or pass a callable ``(done, total)``.
    """
    names = symbol_codes(symbols)
    policy = _on_errors(errors)
    _progress.check(progress)
    plan = _request("quotes", {"symbols": names}, _read_quotes, deadline)
    plan.progress, plan.label = progress, "quotes"
    plan.shape = _needs_dataset("quotes", plan.params)
    plan.check = functools.partial(_apply_policy, policy=policy, asked=len(names))
    return plan


def history(
    symbols: Symbols,
    start: DateLike | None = None,
    end: DateLike | None = None,
    interval: str = "1d",
    *,
    period: str | None = None,
    adjust: _adjust.Adjust = "none",
    errors: OnErrors = "warn",
    deadline: float | None = None,
    progress: Progress = False,
) -> _Plan[History]:
    """Price history (OHLCV bars) of one or many symbols, ``start`` to ``end`` inclusive.

    Dates are ``date``, ``datetime`` or ISO text; ``end`` defaults to today
    (Vietnam time) and ``start`` to one year before ``end``, or give
    ``period`` instead of ``start``: ``"5d"``, ``"1wk"``, ``"1mo"``, ``"6mo"``,
    ``"1y"``, ``"5y"``, ``"ytd"`` or ``"max"`` (from the exchange's first
    session), ending on ``end``. ``interval`` is ``"1d"`` (daily, the
    default), ``"1wk"`` or ``"1mo"`` (also ``"1D"``, ``"1W"``, ``"1M"``);
    ``"1m"`` is refused as ambiguous. A range longer than the account's plan
    allows in one request is asked in windows it allows and joined; what the
    plan does not include at all is refused before any request. Symbols,
    ``errors``, ``deadline`` and ``progress`` are as for :meth:`quotes`.
    ``.to_pandas()`` of the answer gives one table indexed by (symbol, time).

    ``adjust`` back-adjusts the prices for the corporate actions inside the
    range, to its last bar, so that an ex-date shows no jump: ``"none"``
    (the default: the prices as traded), ``"split"`` (share events only:
    stock dividends, bonus shares, rights issues) or ``"total"`` (every
    action, cash dividends reinvested: a total-return series). Adjusted
    prices are floats (VND, two decimals) and volumes before a share event
    are scaled to today's shares; an index is never adjusted. The client
    adjusts the raw daily bars itself with the symbols' actions (one more
    request, see :meth:`corporate_actions`), across the plan's windows, and
    builds weekly or monthly bars from the adjusted daily ones.
    """
    names = symbol_codes(symbols)
    last = _today_vn() if end is None else _as_date(end, "end")
    if period is not None:
        if start is not None:
            raise _exc.ValidationError("Chỉ truyền một trong hai: `start` hoặc `period`.")
        first = _period_start(period, last)
    elif start is not None:
        first = _as_date(start, "start")
    elif last.month == 2 and last.day == 29:
        first = last - _dt.timedelta(days=366)
    else:
        first = last.replace(year=last.year - 1)
    if first > last:
        raise _exc.InvalidDateRangeError(
            f"`start` ({first.isoformat()}) phải không muộn hơn `end` ({last.isoformat()})."
        )
    step = _interval(interval)
    how = _adjustment(adjust)
    policy = _on_errors(errors)
    _progress.check(progress)

    # Adjusted bars are made from the raw daily ones (see ``_adjusted``).
    params = {
        "symbols": names,
        "start": first,
        "end": last,
        "interval": step if how == "none" else "1D",
    }
    plan = _request(
        "history",
        params,
        functools.partial(_read_history, step=step)
        if how == "none"
        else functools.partial(_adjusted, how, step),
        deadline,
    )
    if how != "none":
        plan.follow = _actions_of_bars
    plan.progress, plan.label = progress, "history"
    plan.shape = functools.partial(_history_windows, params=plan.params, sold=step)
    plan.join = _join_windows
    plan.check = functools.partial(_apply_policy, policy=policy, asked=len(names))
    return plan


# The account's plan ---------------------------------------------------------


def _refuse_dataset(handshake: Mapping[str, Any], dataset: str) -> None:
    datasets = handshake.get("datasets")
    if isinstance(datasets, (list, tuple)) and datasets and dataset not in datasets:
        tier = (handshake.get("account") or {}).get("tier")
        raise _exc.DatasetNotInTierError(
            f"Gói {tier or 'hiện tại'} không bao gồm dữ liệu {dataset}; chưa gửi request nào. "
            f"Gói này có: {', '.join(map(str, datasets))}.",
            account_type=tier,
        )


def _needs_dataset(
    dataset: str, params: dict[str, Any]
) -> Callable[[Mapping[str, Any]], list[dict[str, Any]]]:
    def shape(handshake: Mapping[str, Any]) -> list[dict[str, Any]]:
        _refuse_dataset(handshake, dataset)
        return [params]

    return shape


def _refuse_interval(handshake: Mapping[str, Any], interval: str) -> None:
    allowed = (handshake.get("limits") or {}).get("intervals")
    if isinstance(allowed, (list, tuple)) and interval not in allowed:
        tier = (handshake.get("account") or {}).get("tier")
        raise _exc.TierError(
            f"Gói {tier or 'hiện tại'} không có nến {interval} (chỉ có "
            f"{', '.join(map(str, allowed))}); chưa gửi request nào.",
            account_type=tier,
        )


def _history_windows(
    handshake: Mapping[str, Any], *, params: dict[str, Any], sold: str | None = None
) -> list[dict[str, Any]]:
    """The requests of one history call: its range cut into the windows the
    plan allows (``max_history_days``, both ends counted), in order. ``sold``:
    the bar size the caller gets when it differs from the one asked (adjusted
    weekly bars are made from daily ones), which the plan must include too."""
    _refuse_dataset(handshake, "history")
    _refuse_interval(handshake, params["interval"])
    if sold is not None:
        _refuse_interval(handshake, sold)
    limits = handshake.get("limits") or {}
    days = limits.get("max_history_days")
    first, last = params["start"], params["end"]
    if not isinstance(days, int) or isinstance(days, bool) or days < 1:
        return [params]
    windows = []
    while first <= last:
        stop = min(last, first + _dt.timedelta(days=days - 1))
        windows.append({**params, "start": first, "end": stop})
        first = stop + _dt.timedelta(days=1)
    return windows


_BAR_COLUMNS = ("time", "open", "high", "low", "close", "volume")


def _join_windows(answers: list[Any]) -> dict[str, Any]:
    """History answers of consecutive windows as one: each symbol's columns
    end to end, in window order. A window without sessions (a symbol's
    ``NoDataError``) adds nothing; any other failure of a symbol in any
    window fails that symbol (a history with a hole is not returned). When
    no symbol has data, the call fails as one request would."""
    parts: dict[str, list[Any]] = {}
    errors: dict[str, Any] = {}
    for answer in answers:
        if answer is None:
            continue
        for symbol, payload in answer["data"].items():
            parts.setdefault(symbol, []).append(payload)
        for symbol, error in (answer.get("errors") or {}).items():
            if not isinstance(error, _exc.NoDataError):
                errors.setdefault(symbol, error)
    data = {
        symbol: {name: _columns.concat([p[name] for p in payloads]) for name in _BAR_COLUMNS}
        for symbol, payloads in parts.items()
    }
    order = [
        s
        for answer in answers
        if answer is not None
        for s in (*answer["data"], *(answer.get("errors") or {}))
    ]
    for symbol in dict.fromkeys(order):
        if symbol not in data and symbol not in errors:
            errors[symbol] = next(
                a["errors"][symbol]
                for a in answers
                if a is not None and symbol in (a.get("errors") or {})
            )
    joined = {
        "data": {s: data[s] for s in dict.fromkeys(order) if s in data and s not in errors},
        "errors": {s: errors[s] for s in dict.fromkeys(order) if s in errors},
    }
    failures = joined["errors"]
    if failures and not joined["data"]:  # as one request would: nothing to return
        distinct = list({id(error): error for error in failures.values()}.values())
        if len(distinct) == 1 or all(isinstance(error, _exc.NoDataError) for error in distinct):
            raise distinct[0]
        raise _exc.FailedSymbolsError.of(failures, asked=len(failures))
    return joined


def _actions_of_bars(raw: Any) -> tuple[str, dict[str, Any]] | None:
    """The request for the corporate actions over the days of a raw history answer."""
    spans = {symbol: p["time"] for symbol, p in raw["data"].items() if p["time"]}
    if not spans:
        return None
    first = min(times[0] for times in spans.values())
    last = max(times[-1] for times in spans.values())
    # Bounded by the bars, not the range asked: a range ending today has
    # settled actions once its last bar has.
    return "corporate_actions", {
        "symbols": list(spans),
        "start": _dt.date.fromisoformat(first),
        "end": _dt.date.fromisoformat(last),
    }


def _adjusted(how: str, step: str, answers: tuple[Any, Any]) -> History:
    """Raw daily bars and their symbols' actions as adjusted bars of ``step``.

    A symbol whose actions failed fails with their error: its bars are not
    returned unadjusted under an adjusted name.
    """
    raw, second = answers
    data, failures = _by_symbol(raw)
    actions, missing = _by_symbol(second) if second is not None else ({}, {})
    bars: dict[str, Bars] = {}
    for symbol, payload in data.items():
        if symbol in missing:
            failures[symbol] = missing[symbol]
            continue
        daily = _bars(symbol, payload)
        if payload["time"]:  # every symbol with bars was asked for its actions
            daily = _adjust.adjust_bars(daily, _actions(symbol, actions[symbol]), how)
        bars[symbol] = _adjust.resample_bars(daily, step)
    return History(bars, failures, step)


def _apply_policy(answer: Quotes | History | CorporateActions, *, policy: str, asked: int) -> None:
    """The ``errors=`` policy on a many-symbol answer; runs in the caller's frame."""
    if not answer.errors or policy == "ignore":
        return
    if policy == "raise":
        raise _exc.FailedSymbolsError.of(answer.errors, asked=asked, result=answer)
    warnings.warn(
        _exc.describe_failures(answer.errors, asked)
        + f" {len(answer)} mã còn lại có dữ liệu; lỗi từng mã ở `.errors` "
        "(errors='raise' để dừng, errors='ignore' để bỏ cảnh báo này).",
        _exc.PartialDataWarning,
        stacklevel=3,
    )


def corporate_actions(
    symbols: Symbols,
    start: DateLike | None = None,
    end: DateLike | None = None,
    *,
    errors: OnErrors = "warn",
    deadline: float | None = None,
    progress: Progress = False,
) -> _Plan[CorporateActions]:
    """The corporate actions of one or many symbols with an ex-date from ``start`` to ``end`` inclusive.

    Cash dividends, stock dividends, bonus shares and rights issues, one row
    per action by ex-date, with the reference price the exchange set on the
    ex-date and the close before it (an index has none). ``start`` defaults
    to the first session the service serves and ``end`` to today (Vietnam
    time): today's ex-dates are known before the session opens. Part of the
    ``history`` dataset; one request covers any range. Symbols, ``errors``,
    ``deadline`` and ``progress`` are as for :meth:`quotes`.
    """
    names = symbol_codes(symbols)
    first, last = _range(start, _today_vn() if end is None else end)
    policy = _on_errors(errors)
    _progress.check(progress)
    params: dict[str, Any] = {"symbols": names, "end": last}
    if first is not None:
        params["start"] = first
    plan = _request("corporate_actions", params, _read_corporate_actions, deadline)
    plan.progress, plan.label = progress, "corporate_actions"
    plan.shape = _needs_dataset("history", plan.params)
    plan.check = functools.partial(_apply_policy, policy=policy, asked=len(names))
    return plan


def intraday(
    symbol: str, date: DateLike | None = None, *, deadline: float | None = None
) -> _Plan[Ticks]:
    """The matched trades (ticks) of one symbol in one session.

    ``date`` defaults to the last completed session (the service decides).
    One symbol per call: the tick table of one session is already tens of
    thousands of rows.
    """
    (name,) = symbol_codes(symbol, name="symbol", limit=1)
    params: dict[str, Any] = {"symbol": name}
    if date is not None:
        params["date"] = _as_date(date, "date")
    plan = _request("intraday", params, _read_ticks, deadline)

    def shape(handshake: Mapping[str, Any]) -> list[dict[str, Any]]:
        _refuse_dataset(handshake, "intraday")
        days = (handshake.get("limits") or {}).get("max_history_days")
        day = params.get("date")
        if isinstance(days, int) and day is not None and (_today_vn() - day).days > days:
            raise _exc.InvalidDateRangeError(
                f"Ngày {day.isoformat()} cũ hơn giới hạn {days} ngày của gói; chưa gửi request nào.",
                max_days=days,
            )
        return [params]

    plan.shape = shape
    return plan


def listing(exchange: str | None = None, *, deadline: float | None = None) -> _Plan[Listing]:
    """The listed securities, of one exchange (``"HOSE"``, ``"HNX"``, ``"UPCOM"``) or all."""
    params: dict[str, Any] = {}
    if exchange is not None:
        params["exchange"] = _choice(exchange, "exchange", _EXCHANGES, _exc.ValidationError)
    return _request("listing", params, _listing, deadline)


def industry(
    icb_code: str | int | Iterable[str | int], *, deadline: float | None = None
) -> _Plan[Listing]:
    """The securities of one or more industries, by ICB code (``"8355"`` or ``["8355", "1753"]``)."""
    return _request("industry", {"icb": _icb_codes(icb_code)}, _listing, deadline)


def company(symbol: str, *, deadline: float | None = None) -> _Plan[Company]:
    """The profile of one listed company: name, exchange, ICB industry, VN30 membership."""
    (name,) = symbol_codes(symbol, name="symbol", limit=1)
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
        raise _exc.InvalidDateRangeError(
            f"`start_year` ({first}) phải không lớn hơn `end_year` ({last})."
        )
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
    params += [
        p.replace(annotation=hints.get(name, p.annotation)) for name, p in sig.parameters.items()
    ]
    return sig.replace(parameters=params, return_annotation=_result_type(plan))


def _copy_face(method: Any, plan: Callable[..., Any], owner: str) -> None:
    method.__name__ = plan.__name__
    method.__qualname__ = f"{owner}.{plan.__name__}"
    method.__doc__ = plan.__doc__
    method.__module__ = "dravina"
    method.__signature__ = _method_signature(plan)


def _blocking(plan: Callable[P, _Plan[R]]) -> Callable[Concatenate[Client, P], R]:
    def method(self: Client, /, *args: P.args, **kwargs: P.kwargs) -> R:
        todo = plan(*args, **kwargs)
        result = self._run(todo)
        if todo.check is not None:
            todo.check(result)
        return result

    _copy_face(method, plan, "Client")
    return method


def _awaiting(
    plan: Callable[P, _Plan[R]],
) -> Callable[Concatenate[AsyncClient, P], Coroutine[Any, Any, R]]:
    async def method(self: AsyncClient, /, *args: P.args, **kwargs: P.kwargs) -> R:
        todo = plan(*args, **kwargs)
        result = await self._run(todo)
        if todo.check is not None:
            todo.check(result)
        return result

    _copy_face(method, plan, "AsyncClient")
    return method


def _sharing(params: dict[str, Any], budget: Any) -> dict[str, Any]:
    """A plan's request params on the budget its handshake already ran on
    (when it had to wait for one): one deadline for the whole call, and
    errors that name the call's own seconds."""
    return params if budget is None else {**params, "deadline": budget}


class _Windows:
    """The requests of a call cut into windows: each one's time budget (what
    is left of the call's), its progress, and a window without sessions
    counted as empty."""

    def __init__(self, plan: _Plan[Any], parts: list[dict[str, Any]], config: Any) -> None:
        self.plan, self.parts, self.config = plan, parts, config

    def params(self, part: dict[str, Any]) -> dict[str, Any]:
        params = dict(part)
        left = self.plan.left(self.config)
        if left is not None:
            params["deadline"] = left
        return params

    def progress(self, on_progress: Any, index: int) -> Any:
        if on_progress is None:
            return None
        count = len(self.parts)

        def report(done: int, total: int) -> None:
            on_progress(index * total + done, count * total)

        report.on_wait = getattr(on_progress, "on_wait", None)  # type: ignore[attr-defined]
        return report


def _windows_blocking(
    token: Any, plan: _Plan[Any], parts: list[dict[str, Any]], config: Any
) -> list[Any]:
    windows, answers = _Windows(plan, parts, config), []
    assert plan.op is not None
    with _progress.reporter(plan.progress, plan.label) as on_progress:
        for index, part in enumerate(parts):
            extra = (
                {} if on_progress is None else {"on_progress": windows.progress(on_progress, index)}
            )
            try:
                answers.append(_dispatch.fetch(token, plan.op, **extra, **windows.params(part)))
            except _exc.FailedSymbolsError as failed:  # every symbol failed in this window
                answers.append({"data": {}, "errors": failed.errors})
            except _exc.DravinaError as error:  # the window failed as a whole: its symbols carry it
                answers.append({"data": {}, "errors": dict.fromkeys(part["symbols"], error)})
    return answers


async def _windows_async(
    token: Any, plan: _Plan[Any], parts: list[dict[str, Any]], config: Any
) -> list[Any]:
    windows, answers = _Windows(plan, parts, config), []
    assert plan.op is not None
    with _progress.reporter(plan.progress, plan.label) as on_progress:
        for index, part in enumerate(parts):
            extra = (
                {} if on_progress is None else {"on_progress": windows.progress(on_progress, index)}
            )
            try:
                answers.append(
                    await _dispatch.afetch(token, plan.op, **extra, **windows.params(part))
                )
            except _exc.FailedSymbolsError as failed:  # every symbol failed in this window
                answers.append({"data": {}, "errors": failed.errors})
            except _exc.DravinaError as error:  # the window failed as a whole: its symbols carry it
                answers.append({"data": {}, "errors": dict.fromkeys(part["symbols"], error)})
    return answers


def _second(plan: _Plan[Any], raw: Any, config: Any) -> tuple[str, dict[str, Any]] | None:
    """The follow-up request of a plan, with what is left of the call's time budget."""
    assert plan.follow is not None
    step = plan.follow(raw)
    if step is None:
        return None
    op, params = step
    left = plan.left(config)
    if left is not None:
        params["deadline"] = left
    return op, params


def _follow_blocking(token: Any, plan: _Plan[Any], raw: Any, config: Any) -> Any:
    if plan.follow is None:
        return raw
    step = _second(plan, raw, config)
    if step is None:
        return raw, None
    try:
        return raw, _dispatch.fetch(token, step[0], **step[1])
    except _exc.FailedSymbolsError as failed:  # each symbol's failure is the caller's to report
        return raw, {"data": {}, "errors": failed.errors}


async def _follow_async(token: Any, plan: _Plan[Any], raw: Any, config: Any) -> Any:
    if plan.follow is None:
        return raw
    step = _second(plan, raw, config)
    if step is None:
        return raw, None
    try:
        return raw, await _dispatch.afetch(token, step[0], **step[1])
    except _exc.FailedSymbolsError as failed:
        return raw, {"data": {}, "errors": failed.errors}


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


# The core's dispatch specifies its session registry as two module
# attributes: ``_get(token)``, the lookup the clients call as it is, and the
# dict ``_SESSIONS`` (``id(token)`` → session), which only ``_forget`` touches.


def _registered(token: Any) -> bool:
    """Whether ``token``'s session is still in the core's registry."""
    try:
        _dispatch._get(token)
    except _dispatch.InvalidTokenError:
        return False
    return True


def _forget(token: Any) -> None:
    """Drops ``token``'s session from the core's registry without closing it
    (what a finaliser can do: it cannot await the engine's close)."""
    _dispatch._SESSIONS.pop(id(token), None)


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

    __slots__ = ("__weakref__", "_token")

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
                return _read(
                    plan,
                    session.portal.call(functools.partial(session.engine.calendar, fallback=True)),
                )
            budget = None
            if plan.shape is not None:
                session = _dispatch._get(self._token)
                handshake = session.engine.handshake
                if handshake is None:
                    budget = session.engine.start_deadline(plan.params.get("deadline"))
                    handshake = session.portal.call(session.engine.ensure_handshake, budget)
                parts = plan.shape(handshake)
                if len(parts) > 1:
                    assert plan.join is not None
                    joined = plan.join(_windows_blocking(self._token, plan, parts, self._config()))
                    return _read(plan, _follow_blocking(self._token, plan, joined, self._config()))
                plan.params = parts[0]
            if plan.progress is False:
                raw = _dispatch.fetch(self._token, plan.op, **_sharing(plan.params, budget))
            else:
                with _progress.reporter(plan.progress, plan.label) as on_progress:
                    raw = _dispatch.fetch(
                        self._token,
                        plan.op,
                        on_progress=on_progress,
                        **_sharing(plan.params, budget),
                    )
            raw = _follow_blocking(self._token, plan, raw, self._config())
        except _CLOSED as exc:
            raise _closed(exc) from None
        return _read(plan, raw)

    quotes = _blocking(quotes)
    history = _blocking(history)
    corporate_actions = _blocking(corporate_actions)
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
        return _store.sync_blocking(
            self, self._config(), symbols, start, end, store=store, progress=progress
        )

    def fetch(self, op_id: str, /, **params: Any) -> Any:
        """The decoded answer of operation ``op_id`` (the low-level road).

        Parameters go to the query string; the answer may come from the cache
        (treat it as read-only). The columns of a ``history`` payload are
        compact read-only sequences: ``time`` of ISO date texts, ``open`` …
        ``volume`` of the numbers sent (``None`` where missing); they read
        like lists (``len``, indexing, iteration, ``==``; a slice is a list),
        and ``list(column)`` makes one.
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
                stacklevel=2,
                source=self,
            )
            _dispatch.close(token)
        except Exception:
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
    together. It works under asyncio and trio (through anyio); under trio its
    requests go through httpx, at more CPU per request than aiohttp's under
    asyncio (see the README's settings). The methods
    are those of :class:`Client`, awaited. A client collected while open
    warns with a ``ResourceWarning``. The settings are those of
    :func:`dravina.client`; they are checked when the client is made.
    """

    __slots__ = ("__weakref__", "_config_", "_settings", "_state", "_token")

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
                calendar: TradingCalendar = await session.engine.calendar(fallback=True)
                return _read(plan, calendar)
            budget = None
            if plan.shape is not None:
                handshake = session.engine.handshake
                if handshake is None:
                    budget = session.engine.start_deadline(plan.params.get("deadline"))
                    handshake = await session.engine.ensure_handshake(budget)
                parts = plan.shape(handshake)
                if len(parts) > 1:
                    assert plan.join is not None
                    answers = await _windows_async(self._token, plan, parts, self._config())
                    joined = await _follow_async(
                        self._token, plan, plan.join(answers), self._config()
                    )
                    return _read(plan, joined)
                plan.params = parts[0]
            del session
            if plan.progress is False:
                raw = await _dispatch.afetch(self._token, plan.op, **_sharing(plan.params, budget))
            else:
                with _progress.reporter(plan.progress, plan.label) as on_progress:
                    raw = await _dispatch.afetch(
                        self._token,
                        plan.op,
                        on_progress=on_progress,
                        **_sharing(plan.params, budget),
                    )
            raw = await _follow_async(self._token, plan, raw, self._config())
        except _CLOSED as exc:
            raise _closed(exc) from None
        return _read(plan, raw)

    quotes = _awaiting(quotes)
    history = _awaiting(history)
    corporate_actions = _awaiting(corporate_actions)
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
        return await _store.sync_async(
            self, self._config(), symbols, start, end, store=store, progress=progress
        )

    async def fetch(self, op_id: str, /, **params: Any) -> Any:
        """The decoded answer of operation ``op_id`` (the low-level road), as
        :meth:`Client.fetch` (which says what a ``history`` payload's
        columns are), awaited."""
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
                stacklevel=2,
                source=self,
            )
            # Nothing can be awaited here: drop the session from the registry
            # so its engine and connections can be collected.
            _forget(token)
        except Exception:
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
