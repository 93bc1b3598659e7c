"""The typed answers of the client's methods.

Every answer is a dataclass with full type hints: the answer of a call
(:class:`Quotes`, :class:`History`, :class:`Bars`, :class:`Ticks`,
:class:`Listing`…) is frozen; the records of one row (:class:`Quote`,
:class:`Security`…) are plain slotted dataclasses, cheap to build by the
hundred, and a book level is a named tuple ``(price, volume)``. Tabular answers
(history, ticks, quotes, listings) also convert to a DataFrame:
``.to_pandas()`` (needs ``pip install "dravina[pandas]"``) and
``.to_polars()`` (``dravina[polars]``); neither library is imported until
asked for.

Conventions of the tables:

- Times are in Vietnam time (``Asia/Ho_Chi_Minh``, UTC+7 all year): history
  and ticks are indexed by a tz-aware ``DatetimeIndex`` named ``time`` (in
  polars, a ``time`` column of that zone); daily bars are stamped at midnight
  of their session.
- Prices keep the service's numbers: integers in VND for stocks, floats in
  points for indices. A column where both meet is float.
- Many-symbol answers (:class:`Quotes`, :class:`History`) are mappings from
  symbol to record, in the order asked, and keep the symbols that failed in
  ``errors`` (symbol → exception) beside the data; the DataFrame holds the
  symbols that succeeded.

Columns are kept as the service sends them (lists) and dates are parsed when
read, so converting a large answer to a DataFrame never goes through one
Python object per cell.
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from itertools import chain
from typing import TYPE_CHECKING, Any, Literal, NamedTuple, TypeVar, overload

from dravina.exceptions import DravinaError, SchemaMismatchError

if TYPE_CHECKING:  # only for annotations: never imported at run time unless asked
    import pandas
    import polars

__all__ = [
    "Bars",
    "Built",
    "CalendarData",
    "Company",
    "History",
    "Index",
    "Indices",
    "Industries",
    "Industry",
    "Level",
    "Limits",
    "Listing",
    "Price",
    "Quote",
    "Quotes",
    "Security",
    "ServerInfo",
    "Ticks",
    "VIETNAM_ZONE",
]

#: A price as the service sends it: int VND for stocks, float points for indices.
Price = int | float

#: The zone name of the tables' times (Vietnam keeps UTC+7 all year).
VIETNAM_ZONE = "Asia/Ho_Chi_Minh"
_VN_OFFSET = _dt.timedelta(hours=7)
_VN_TZ = _dt.timezone(_VN_OFFSET)
_VN_SUFFIX = "+07:00"

T = TypeVar("T")


def _need(module: str, extra: str) -> Any:
    """Import an optional table library, or say which extra brings it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as exc:
        raise ImportError(
            f"Cần thư viện {module} cho phương thức này: pip install \"dravina[{extra}]\"."
        ) from exc


# Columns of ISO text, read as dates or datetimes on access ------------------


class _IsoColumn(Sequence[T]):
    """A read-only column of ISO texts seen as parsed values.

    Parsing happens per access; ``iso`` keeps the texts for the table builders
    (numpy parses them in C, far faster than one Python object per cell).
    """

    __slots__ = ("iso",)

    def __init__(self, iso: Sequence[str]) -> None:
        self.iso: Sequence[str] = iso

    def _parse(self, text: str) -> T:
        raise NotImplementedError

    def __len__(self) -> int:
        return len(self.iso)

    @overload
    def __getitem__(self, index: int) -> T: ...
    @overload
    def __getitem__(self, index: slice) -> list[T]: ...
    def __getitem__(self, index: int | slice) -> T | list[T]:
        if isinstance(index, slice):
            return [self._parse(text) for text in self.iso[index]]
        return self._parse(self.iso[index])

    def __iter__(self) -> Iterator[T]:
        return map(self._parse, self.iso)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, _IsoColumn):
            return type(other) is type(self) and list(self.iso) == list(other.iso)
        if isinstance(other, Sequence) and not isinstance(other, str):
            return list(self) == list(other)
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        n = len(self.iso)
        if n <= 4:
            return repr(list(self))
        return f"[{self[0]!r}, {self[1]!r}, …, {self[-1]!r}] ({n})"


class DateColumn(_IsoColumn[_dt.date]):
    """Session dates, parsed from ``YYYY-MM-DD`` when read."""

    __slots__ = ()

    def _parse(self, text: str) -> _dt.date:
        return _dt.date.fromisoformat(text)


class DateTimeColumn(_IsoColumn[_dt.datetime]):
    """Aware datetimes in Vietnam time, parsed from ISO text when read."""

    __slots__ = ()

    def _parse(self, text: str) -> _dt.datetime:
        moment = _dt.datetime.fromisoformat(text)
        return moment.replace(tzinfo=_VN_TZ) if moment.tzinfo is None else moment.astimezone(_VN_TZ)


def _vn_index(np: Any, pd: Any, iso: Sequence[str], unit: str) -> Any:
    """A tz-aware DatetimeIndex in Vietnam time from ISO texts.

    Texts that all carry the Vietnam offset are parsed by numpy as local wall
    times (no DST in Vietnam, so shifting by 7 hours to UTC is exact); any
    other form is read as the records read it (a time without an offset is
    Vietnam time, not UTC).
    """
    texts = list(iso)
    if unit == "D" or all(t.endswith(_VN_SUFFIX) for t in texts):
        local = [t[: -len(_VN_SUFFIX)] for t in texts] if unit != "D" else texts
        wall = np.array(local, dtype=f"datetime64[{'D' if unit == 'D' else 's'}]").astype("datetime64[s]")
        utc = wall - np.timedelta64(7, "h")
        return pd.DatetimeIndex(utc, name="time").tz_localize("UTC").tz_convert(VIETNAM_ZONE)
    return pd.DatetimeIndex(list(DateTimeColumn(texts)), name="time").tz_convert(VIETNAM_ZONE)


def _pl_time(pl: Any, iso: Sequence[str], daily: bool) -> Any:
    texts = pl.Series("time", list(iso), dtype=pl.Utf8)
    if daily:
        return texts.str.to_date("%Y-%m-%d").cast(pl.Datetime("us")).dt.replace_time_zone(VIETNAM_ZONE)
    # a time without an offset is Vietnam time; one with an offset is converted
    return texts.str.to_datetime(time_zone=VIETNAM_ZONE)


def _number_array(np: Any, values: Sequence[Any]) -> Any:
    """int64 when every value is an int, float64 (NaN for gaps) otherwise."""
    array = np.asarray(values)
    if array.dtype == object:
        array = np.array([np.nan if v is None else v for v in values], dtype="float64")
    return array


class Built(Mapping[str, T]):
    """Records built from the service's payloads when first read, then kept.

    A call's answer is returned without building one object per row; rows
    that are never looked at are never built.
    """

    __slots__ = ("_payloads", "_build", "_memo", "_op")

    def __init__(self, payloads: Mapping[str, Any], build: Callable[[str, Any], T], op: str = "") -> None:
        self._payloads = payloads
        self._build = build
        self._memo: dict[str, T] = {}
        self._op = op

    def __getitem__(self, key: str) -> T:
        try:
            return self._memo[key]
        except KeyError:
            pass
        payload = self._payloads[key]
        try:
            record = self._build(key, payload)
        except (KeyError, TypeError, ValueError, IndexError, AttributeError) as exc:
            raise SchemaMismatchError(
                f"Phản hồi của thao tác `{self._op}` không đúng định dạng mong đợi ({type(exc).__name__}: {exc})."
            ) from exc
        self._memo[key] = record
        return record

    def __iter__(self) -> Iterator[str]:
        return iter(self._payloads)

    def __len__(self) -> int:
        return len(self._payloads)

    def __contains__(self, key: object) -> bool:
        return key in self._payloads

    def __repr__(self) -> str:
        return repr(dict(self))


# History --------------------------------------------------------------------

_BAR_NUMBERS = ("open", "high", "low", "close", "volume")


@dataclass(frozen=True, slots=True)
class Bars:
    """Price history of one symbol: one bar per trading session (or week, month).

    Columns are parallel sequences; ``time`` holds each bar's session date
    (weekly and monthly bars are stamped with their first session).
    """

    symbol: str
    time: DateColumn
    open: Sequence[Price]
    high: Sequence[Price]
    low: Sequence[Price]
    close: Sequence[Price]
    volume: Sequence[int]

    def __len__(self) -> int:
        return len(self.time)

    def to_pandas(self) -> pandas.DataFrame:
        """A DataFrame indexed by ``time`` (Vietnam time) with the price columns."""
        pd = _need("pandas", "pandas")
        np = _need("numpy", "pandas")
        frame: pandas.DataFrame = pd.DataFrame(
            {name: _number_array(np, getattr(self, name)) for name in _BAR_NUMBERS},
            index=_vn_index(np, pd, self.time.iso, "D"),
        )
        return frame

    def to_polars(self) -> polars.DataFrame:
        """A polars DataFrame: ``time`` (Datetime, Vietnam time) and the price columns."""
        pl = _need("polars", "polars")
        columns = {name: list(getattr(self, name)) for name in _BAR_NUMBERS}
        frame: polars.DataFrame = pl.DataFrame({"time": _pl_time(pl, self.time.iso, True), **columns})
        return frame


@dataclass(frozen=True, slots=True)
class History(Mapping[str, Bars]):
    """Price history of many symbols: symbol → :class:`Bars`, in the order asked.

    ``errors`` maps each symbol that failed to its exception (an unknown
    symbol, one outside the account's tier…); the others are in the mapping.
    """

    data: Mapping[str, Bars]
    errors: Mapping[str, DravinaError] = field(default_factory=dict)
    interval: str = "1D"

    def __getitem__(self, symbol: str) -> Bars:
        return self.data[symbol]

    def __iter__(self) -> Iterator[str]:
        return iter(self.data)

    def __len__(self) -> int:
        return len(self.data)

    @property
    def rows(self) -> int:
        """Bars across every symbol."""
        return sum(len(bars) for bars in self.data.values())

    def to_pandas(self) -> pandas.DataFrame:
        """One long DataFrame indexed by ``time`` (Vietnam time).

        Columns: ``symbol`` (categorical, in the order asked), ``open``,
        ``high``, ``low``, ``close``, ``volume``. Symbols in ``errors`` are absent.
        """
        pd = _need("pandas", "pandas")
        np = _need("numpy", "pandas")
        bars = list(self.data.values())
        lengths = np.fromiter((len(b) for b in bars), dtype=np.intp, count=len(bars))
        symbol = pd.Categorical.from_codes(
            np.repeat(np.arange(len(bars), dtype=np.int32), lengths), categories=[b.symbol for b in bars]
        )
        columns: dict[str, Any] = {"symbol": symbol}
        for name in _BAR_NUMBERS:
            columns[name] = _number_array(np, list(chain.from_iterable(getattr(b, name) for b in bars)))
        index = _vn_index(np, pd, list(chain.from_iterable(b.time.iso for b in bars)), "D")
        frame: pandas.DataFrame = pd.DataFrame(columns, index=index)
        return frame

    def to_polars(self) -> polars.DataFrame:
        """One long polars DataFrame: ``symbol``, ``time`` and the price columns."""
        pl = _need("polars", "polars")
        bars = list(self.data.values())
        symbols = [b.symbol for b in bars]
        symbol = pl.Series("symbol", list(chain.from_iterable([b.symbol] * len(b) for b in bars)))
        frame: dict[str, Any] = {
            "symbol": symbol.cast(pl.Enum(symbols)),
            "time": _pl_time(pl, list(chain.from_iterable(b.time.iso for b in bars)), True),
        }
        for name in _BAR_NUMBERS:
            frame[name] = list(chain.from_iterable(getattr(b, name) for b in bars))
        table: polars.DataFrame = pl.DataFrame(frame)
        return table


# Ticks ----------------------------------------------------------------------

Side = Literal["B", "S", "ATO", "ATC"]


@dataclass(frozen=True, slots=True)
class Ticks:
    """The matched trades of one symbol in one session, in time order.

    ``side`` is ``"B"`` (buyer-initiated), ``"S"`` (seller-initiated), or the
    opening/closing auction ``"ATO"``/``"ATC"``.
    """

    symbol: str
    date: _dt.date
    time: DateTimeColumn
    price: Sequence[Price]
    volume: Sequence[int]
    side: Sequence[Side]

    def __len__(self) -> int:
        return len(self.time)

    def to_pandas(self) -> pandas.DataFrame:
        """A DataFrame indexed by ``time`` (Vietnam time): ``price``, ``volume``, ``side`` (categorical)."""
        pd = _need("pandas", "pandas")
        np = _need("numpy", "pandas")
        frame: pandas.DataFrame = pd.DataFrame(
            {
                "price": _number_array(np, self.price),
                "volume": _number_array(np, self.volume),
                "side": pd.Categorical(list(self.side), categories=["B", "S", "ATO", "ATC"]),
            },
            index=_vn_index(np, pd, self.time.iso, "s"),
        )
        return frame

    def to_polars(self) -> polars.DataFrame:
        """A polars DataFrame: ``time`` (Vietnam time), ``price``, ``volume``, ``side``."""
        pl = _need("polars", "polars")
        frame: polars.DataFrame = pl.DataFrame(
            {
                "time": _pl_time(pl, self.time.iso, False),
                "price": list(self.price),
                "volume": list(self.volume),
                "side": pl.Series("side", list(self.side)).cast(pl.Enum(["B", "S", "ATO", "ATC"])),
            }
        )
        return frame


# Quotes ---------------------------------------------------------------------


class Level(NamedTuple):
    """One level of the order book: a price and the volume waiting at it."""

    price: Price | None
    volume: int | None


_QUOTE_NUMBERS = (
    "reference",
    "ceiling",
    "floor",
    "open",
    "high",
    "low",
    "last",
    "change",
    "change_pct",
    "volume",
    "value",
)
_BOOK_DEPTH = 3


@dataclass(slots=True)
class Quote:
    """The current quote of one symbol.

    Stocks have a price band (``ceiling``, ``floor``); indices do not (``None``).
    ``bid`` and ``ask`` are the three best levels of each side of the book.
    """

    symbol: str
    exchange: str
    reference: Price | None
    ceiling: Price | None
    floor: Price | None
    open: Price | None
    high: Price | None
    low: Price | None
    last: Price | None
    change: Price | None
    change_pct: float | None
    volume: int | None
    value: Price | None
    bid: tuple[Level, ...]
    ask: tuple[Level, ...]
    time: _dt.datetime | None


def _book_columns(quotes: Sequence[Quote]) -> dict[str, list[Any]]:
    columns: dict[str, list[Any]] = {}
    for side in ("bid", "ask"):
        for i in range(_BOOK_DEPTH):
            prices: list[Any] = []
            volumes: list[Any] = []
            for q in quotes:
                levels = getattr(q, side)
                level = levels[i] if i < len(levels) else Level(None, None)
                prices.append(level.price)
                volumes.append(level.volume)
            columns[f"{side}_price_{i + 1}"] = prices
            columns[f"{side}_volume_{i + 1}"] = volumes
    return columns


@dataclass(frozen=True, slots=True)
class Quotes(Mapping[str, Quote]):
    """Quotes of many symbols: symbol → :class:`Quote`, in the order asked,
    with the symbols that failed in ``errors`` (symbol → exception)."""

    data: Mapping[str, Quote]
    errors: Mapping[str, DravinaError] = field(default_factory=dict)

    def __getitem__(self, symbol: str) -> Quote:
        return self.data[symbol]

    def __contains__(self, symbol: object) -> bool:
        return symbol in self.data

    def __iter__(self) -> Iterator[str]:
        return iter(self.data)

    def __len__(self) -> int:
        return len(self.data)

    def to_pandas(self) -> pandas.DataFrame:
        """One row per symbol (index ``symbol``): ``exchange`` (categorical),
        the prices, the book as ``bid_price_1`` … ``ask_volume_3`` and ``time``
        (Vietnam time)."""
        pd = _need("pandas", "pandas")
        np = _need("numpy", "pandas")
        quotes = list(self.data.values())
        columns: dict[str, Any] = {"exchange": pd.Categorical([q.exchange for q in quotes])}
        for name in _QUOTE_NUMBERS:
            columns[name] = _number_array(np, [getattr(q, name) for q in quotes])
        for name, values in _book_columns(quotes).items():
            columns[name] = _number_array(np, values)
        columns["time"] = pd.to_datetime([q.time for q in quotes], utc=True).tz_convert(VIETNAM_ZONE)
        frame: pandas.DataFrame = pd.DataFrame(columns, index=pd.Index([q.symbol for q in quotes], name="symbol"))
        return frame

    def to_polars(self) -> polars.DataFrame:
        """One row per symbol, the same columns as :meth:`to_pandas` with ``symbol`` first."""
        pl = _need("polars", "polars")
        quotes = list(self.data.values())
        frame: dict[str, Any] = {
            "symbol": [q.symbol for q in quotes],
            "exchange": [q.exchange for q in quotes],
        }
        for name in _QUOTE_NUMBERS:
            values = [getattr(q, name) for q in quotes]
            if any(isinstance(v, float) for v in values):
                values = [None if v is None else float(v) for v in values]
            frame[name] = values
        frame.update(_book_columns(quotes))
        frame["time"] = pl.Series("time", [q.time for q in quotes], dtype=pl.Datetime("us", VIETNAM_ZONE))
        table: polars.DataFrame = pl.DataFrame(frame)
        return table


# Reference data -------------------------------------------------------------


@dataclass(slots=True)
class Security:
    """A listed security: a stock or an index."""

    symbol: str
    exchange: str
    name: str
    icb_code: str | None
    type: Literal["stock", "index"]


_SECURITY_COLUMNS = ("symbol", "exchange", "name", "icb_code", "type")


@dataclass(frozen=True, slots=True)
class Listing(Sequence[Security]):
    """Securities (of an exchange, or of an industry), one :class:`Security` per item.

    Kept as the service's columns; ``symbols`` lists the codes.
    """

    symbol: Sequence[str]
    exchange: Sequence[str]
    name: Sequence[str]
    icb_code: Sequence[str | None]
    type: Sequence[Literal["stock", "index"]]

    def __len__(self) -> int:
        return len(self.symbol)

    @overload
    def __getitem__(self, index: int) -> Security: ...
    @overload
    def __getitem__(self, index: slice) -> Sequence[Security]: ...
    def __getitem__(self, index: int | slice) -> Security | Sequence[Security]:
        if isinstance(index, slice):
            return [self[i] for i in range(len(self))[index]]
        return Security(
            self.symbol[index], self.exchange[index], self.name[index], self.icb_code[index], self.type[index]
        )

    @property
    def symbols(self) -> list[str]:
        """The codes, in the service's order."""
        return list(self.symbol)

    def to_pandas(self) -> pandas.DataFrame:
        """One row per security: ``symbol``, ``exchange`` and ``type`` (categorical), ``name``, ``icb_code``."""
        pd = _need("pandas", "pandas")
        frame: pandas.DataFrame = pd.DataFrame(
            {
                "symbol": list(self.symbol),
                "exchange": pd.Categorical(list(self.exchange)),
                "name": list(self.name),
                "icb_code": list(self.icb_code),
                "type": pd.Categorical(list(self.type), categories=["stock", "index"]),
            }
        )
        return frame

    def to_polars(self) -> polars.DataFrame:
        """The same columns as :meth:`to_pandas`."""
        pl = _need("polars", "polars")
        frame: polars.DataFrame = pl.DataFrame(
            {
                "symbol": list(self.symbol),
                "exchange": pl.Series(list(self.exchange), dtype=pl.Categorical),
                "name": list(self.name),
                "icb_code": pl.Series(list(self.icb_code), dtype=pl.Utf8),
                "type": pl.Series(list(self.type)).cast(pl.Enum(["stock", "index"])),
            }
        )
        return frame


@dataclass(slots=True)
class Company:
    """The profile of one listed company."""

    symbol: str
    exchange: str
    name: str
    icb_code: str | None
    industry: str | None
    type: Literal["stock", "index"]
    vn30: bool


@dataclass(slots=True)
class Industry:
    """An industry of the ICB classification."""

    icb_code: str
    name: str


@dataclass(frozen=True, slots=True)
class Industries(Sequence[Industry]):
    """The industries the service classifies securities into."""

    icb_code: Sequence[str]
    name: Sequence[str]

    def __len__(self) -> int:
        return len(self.icb_code)

    @overload
    def __getitem__(self, index: int) -> Industry: ...
    @overload
    def __getitem__(self, index: slice) -> Sequence[Industry]: ...
    def __getitem__(self, index: int | slice) -> Industry | Sequence[Industry]:
        if isinstance(index, slice):
            return [self[i] for i in range(len(self))[index]]
        return Industry(self.icb_code[index], self.name[index])

    def to_pandas(self) -> pandas.DataFrame:
        """Columns ``icb_code`` and ``name``."""
        pd = _need("pandas", "pandas")
        frame: pandas.DataFrame = pd.DataFrame({"icb_code": list(self.icb_code), "name": list(self.name)})
        return frame

    def to_polars(self) -> polars.DataFrame:
        """Columns ``icb_code`` and ``name``."""
        pl = _need("polars", "polars")
        frame: polars.DataFrame = pl.DataFrame({"icb_code": list(self.icb_code), "name": list(self.name)})
        return frame


@dataclass(slots=True)
class Index:
    """A market index; ``constituents`` is ``None`` where the service lists none."""

    code: str
    name: str
    exchange: str
    constituents: tuple[str, ...] | None


@dataclass(frozen=True, slots=True)
class Indices(Mapping[str, Index]):
    """The market indices: code (``"VN30"``…) → :class:`Index`."""

    data: Mapping[str, Index]

    def __getitem__(self, code: str) -> Index:
        return self.data[code]

    def __iter__(self) -> Iterator[str]:
        return iter(self.data)

    def __len__(self) -> int:
        return len(self.data)


@dataclass(frozen=True, slots=True)
class CalendarData:
    """The exchange's sessions and holidays as the service publishes them."""

    sessions: tuple[_dt.date, ...]
    holidays: Mapping[_dt.date, str]


@dataclass(frozen=True, slots=True)
class Limits:
    """The limits of the account's key."""

    requests_per_day: int | None
    requests_remaining: int | None
    resets_at: str | None
    max_concurrency: int | None
    max_symbols_per_request: int | None
    max_history_days: int | None
    rate_limit_requests: int | None
    rate_limit_per_seconds: float | None


@dataclass(frozen=True, slots=True)
class ServerInfo:
    """What the service says about itself and the account (its handshake)."""

    server: str
    server_version: str
    api_version: int | str
    tier: str | None
    key_expires_at: str | None
    account_expires_at: str | None
    limits: Limits
    datasets: tuple[str, ...]
