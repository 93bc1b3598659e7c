"""The typed answers of the client's methods.

Every answer is a dataclass with full type hints: the answer of a call
(:class:`Quotes`, :class:`History`, :class:`Bars`, :class:`Ticks`,
:class:`CorporateActions`, :class:`Listing`…) is frozen; the records of one row (:class:`Quote`,
:class:`Security`…) are plain slotted dataclasses, cheap to build by the
hundred, and a book level is a named tuple ``(price, volume)``. Tabular answers
(history, ticks, quotes, listings) also convert to a DataFrame:
``.to_pandas()`` (needs ``pip install "dravina[pandas]"``) and
``.to_polars()`` (``dravina[polars]``); neither library is imported until
asked for.

Conventions of the tables:

- Times are in Vietnam time (``Asia/Ho_Chi_Minh``, UTC+7 all year): the
  bars of one symbol and ticks are indexed by a tz-aware ``DatetimeIndex``
  named ``time`` (in polars, a ``time`` column of that zone); daily bars are
  stamped at midnight of their session.
- Many symbols' history (:meth:`History.to_pandas`) is indexed by a sorted,
  unique ``MultiIndex`` (``symbol``, ``time``): ``df.loc["HPG"]`` is one
  symbol, ``df.loc[pd.IndexSlice[:, "2024-01-01":"2024-01-31"], :]`` a month
  of every symbol, ``df.groupby(level="symbol").resample("W", level="time")``
  resamples each symbol apart. ``wide="close"`` gives one column per symbol
  of that field, indexed by ``time``. In polars: a long table sorted by
  (``symbol``, ``time``), or the same wide table.
- Numbers keep the service's types: integer columns (stock prices in VND,
  volumes) are pandas' nullable ``Int64`` (a missing value is ``<NA>``, never
  a silent float) and polars' ``Int64``; index points are floats. A column
  where stocks and indices meet is float.
- Many-symbol answers (:class:`Quotes`, :class:`History`) are mappings from
  symbol to record, in the order asked, and keep the symbols that failed in
  ``errors`` (symbol → exception) beside the data; the DataFrame holds the
  symbols that succeeded.

Columns are kept as the engine keeps the service's payloads (history's as
compact buffers, see ``dravina._columns``; the others as lists) and dates are
parsed when read, so converting a large answer to a DataFrame never goes
through one Python object per cell: a history's columns go to numpy whole.
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from itertools import chain
from typing import TYPE_CHECKING, Any, Literal, NamedTuple, TypeVar, overload

from dravina import _schemas
from dravina._columns import IsoDates, Numbers
from dravina._core.errors.catalog import build_symbol_error
from dravina.exceptions import DravinaError, SchemaMismatchError

if TYPE_CHECKING:  # only for annotations: never imported at run time unless asked
    import pandas
    import polars

__all__ = [
    "VIETNAM_ZONE",
    "ActionKind",
    "Actions",
    "Bars",
    "Built",
    "CalendarData",
    "Company",
    "CorporateActions",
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
            f'Cần thư viện {module} cho phương thức này: pip install "dravina[{extra}]".'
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


def _days(np: Any, columns: Sequence[Sequence[str]]) -> Any:
    """ISO date columns end to end as one ``datetime64[D]`` array (numpy
    parses compact columns straight from their buffers)."""
    if all(type(column) is IsoDates for column in columns):
        blob = b"".join(column.blob for column in columns)  # type: ignore[attr-defined]
        return np.frombuffer(blob, dtype="S10").astype("datetime64[D]")
    return np.array(list(chain.from_iterable(columns)), dtype="datetime64[D]")


def _vn_wall(np: Any, pd: Any, wall: Any) -> Any:
    # Vietnam has no DST: its wall time is UTC shifted by exactly 7 hours.
    utc = wall.astype("datetime64[s]") - np.timedelta64(7, "h")
    return pd.DatetimeIndex(utc, name="time").tz_localize("UTC").tz_convert(VIETNAM_ZONE)


def _vn_index(np: Any, pd: Any, iso: Sequence[str], unit: str) -> Any:
    """A tz-aware DatetimeIndex in Vietnam time from ISO texts.

    Texts that all carry the Vietnam offset are parsed by numpy as local wall
    times; any other form is read as the records read it (a time without an
    offset is Vietnam time, not UTC).
    """
    if unit == "D":
        return _vn_wall(np, pd, _days(np, [iso]))
    texts = list(iso)
    if all(t.endswith(_VN_SUFFIX) for t in texts):
        local = [t[: -len(_VN_SUFFIX)] for t in texts]
        return _vn_wall(np, pd, np.array(local, dtype="datetime64[s]"))
    return pd.DatetimeIndex(list(DateTimeColumn(texts)), name="time").tz_convert(VIETNAM_ZONE)


def _pl_time(pl: Any, iso: Sequence[str], daily: bool) -> Any:
    if daily and type(iso) is IsoDates:
        np = _need("numpy", "polars")
        return _pl_days(pl, np, _days(np, [iso]))
    texts = pl.Series("time", list(iso), dtype=pl.Utf8)
    if daily:
        return (
            texts.str.to_date("%Y-%m-%d").cast(pl.Datetime("us")).dt.replace_time_zone(VIETNAM_ZONE)
        )
    # a time without an offset is Vietnam time; one with an offset is converted
    return texts.str.to_datetime(time_zone=VIETNAM_ZONE)


def _pl_days(pl: Any, np: Any, days: Any) -> Any:
    """Days (``datetime64[D]``) as polars' ``time``: midnight in Vietnam time,
    kept (as polars keeps every zoned time) as microseconds since the epoch in UTC."""
    micros = (days.astype("int64") * 86_400 - 7 * 3_600) * 1_000_000
    return pl.Series("time", micros).cast(pl.Datetime("us", VIETNAM_ZONE))


def _buffers(np: Any, columns: Sequence[Sequence[Any]]) -> tuple[Any, Any] | None:
    """Compact number columns end to end as (values, missing-mask) numpy
    arrays (int64, or float64 when any column holds floats; a fresh copy,
    writable); ``None`` when a column is not compact."""
    if not columns or not all(type(column) is Numbers for column in columns):
        return None
    numbers: Sequence[Numbers] = columns  # type: ignore[assignment]
    floats = any(column.is_float for column in numbers)
    values = np.concatenate(
        [
            np.frombuffer(column.values, dtype="float64" if column.is_float else "int64")
            for column in numbers
        ]
    ).astype("float64" if floats else "int64", copy=False)
    if all(column.nulls is None for column in numbers):
        return values, None
    mask = np.concatenate(
        [
            np.zeros(len(column), dtype=bool)
            if column.nulls is None
            else np.frombuffer(column.nulls, dtype=bool)
            for column in numbers
        ]
    )
    return values, mask


def _pd_joined(pd: Any, np: Any, columns: Sequence[Sequence[Any]]) -> Any:
    """Number columns end to end as one pandas column (see :func:`_pd_numbers`)."""
    found = _buffers(np, columns)
    if found is None:
        return _pd_numbers(pd, np, list(chain.from_iterable(columns)))
    values, mask = found
    if values.dtype.kind == "f":
        if mask is not None:
            values[mask] = np.nan
        return values
    return pd.arrays.IntegerArray(
        values, np.zeros(len(values), dtype=bool) if mask is None else mask
    )


def _pl_joined(pl: Any, name: str, columns: Sequence[Sequence[Any]]) -> Any:
    """Number columns end to end as one polars column (see :func:`_pl_numbers`)."""
    found = None
    if columns and all(type(column) is Numbers for column in columns):
        found = _buffers(_need("numpy", "polars"), columns)
    if found is None:
        return _pl_numbers(pl, name, list(chain.from_iterable(columns)))
    values, mask = found
    series = pl.Series(name, values)
    if mask is not None:
        series = series.scatter(mask.nonzero()[0], None)
    return series


def _pd_numbers(pd: Any, np: Any, values: Sequence[Any]) -> Any:
    """A pandas column of the service's numbers: nullable ``Int64`` when every
    value is an integer or missing, float64 (NaN for gaps) when a float is
    among them."""
    if type(values) is Numbers:
        return _pd_joined(pd, np, [values])
    array = np.asarray(values) if len(values) else np.array([], dtype="int64")
    if array.dtype.kind in "iu":
        return pd.array(array.astype("int64", copy=False), dtype="Int64")
    if array.dtype.kind == "f":
        return array
    if all(v is None or (isinstance(v, int) and not isinstance(v, bool)) for v in values):
        return pd.array(list(values), dtype="Int64")
    return np.array([np.nan if v is None else v for v in values], dtype="float64")


def _pl_numbers(pl: Any, name: str, values: Sequence[Any]) -> Any:
    """A polars column of the service's numbers: Int64, or Float64 when a float is among them."""
    if type(values) is Numbers:
        return _pl_joined(pl, name, [values])
    values = list(values)
    if any(isinstance(v, float) for v in values):
        return pl.Series(name, [None if v is None else float(v) for v in values], dtype=pl.Float64)
    return pl.Series(name, values, dtype=pl.Int64)


class Built(Mapping[str, T]):
    """Records built from the service's payloads when first read, then kept.

    A call's answer is returned without building one object per row; rows
    that are never looked at are never built.
    """

    __slots__ = ("_build", "_memo", "_op", "_payloads")

    def __init__(
        self, payloads: Mapping[str, Any], build: Callable[[str, Any], T], op: str = ""
    ) -> None:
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

_BAR_NUMBERS = _schemas.BAR_NUMBERS  # the columns the answer's schema checks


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
            {name: _pd_numbers(pd, np, getattr(self, name)) for name in _BAR_NUMBERS},
            index=_vn_index(np, pd, self.time.iso, "D"),
        )
        return frame

    def to_polars(self) -> polars.DataFrame:
        """A polars DataFrame: ``time`` (Datetime, Vietnam time) and the price columns."""
        pl = _need("polars", "polars")
        columns = {name: _pl_numbers(pl, name, getattr(self, name)) for name in _BAR_NUMBERS}
        frame: polars.DataFrame = pl.DataFrame(
            {"time": _pl_time(pl, self.time.iso, True), **columns}
        )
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

    def to_pandas(self, *, wide: str | None = None) -> pandas.DataFrame:
        """The bars of every symbol as one DataFrame.

        By default long: indexed by a sorted, unique ``MultiIndex``
        (``symbol``, ``time``), columns ``open``, ``high``, ``low``, ``close``,
        ``volume`` (see the module's conventions for slicing and resampling).
        ``wide="close"`` (or another of those columns): indexed by ``time``,
        one column per symbol holding that field. Symbols in ``errors`` are absent.
        """
        pd = _need("pandas", "pandas")
        np = _need("numpy", "pandas")
        field = _wide_field(wide)
        bars = sorted(self.data.values(), key=lambda b: b.symbol)
        if field is not None:
            series = {
                b.symbol: pd.Series(
                    _pd_numbers(pd, np, getattr(b, field)), index=_vn_index(np, pd, b.time.iso, "D")
                )
                for b in bars
            }
            if not series:
                return pd.DataFrame(index=pd.DatetimeIndex([], name="time", tz=VIETNAM_ZONE))
            table: pandas.DataFrame = pd.concat(series, axis=1, sort=False).sort_index()
            table.index.name, table.columns.name = "time", "symbol"
            return table
        lengths = np.fromiter((len(b) for b in bars), dtype=np.intp, count=len(bars))
        days = _days(np, [b.time.iso for b in bars]).astype("int64")
        time_codes, levels = _day_codes(np, days)
        index = pd.MultiIndex(
            levels=[
                pd.Index([b.symbol for b in bars], dtype=object),
                _vn_wall(np, pd, levels.astype("datetime64[D]")),
            ],
            codes=[np.repeat(np.arange(len(bars), dtype=np.intp), lengths), time_codes],
            names=["symbol", "time"],
            verify_integrity=False,
        )
        columns = {
            name: _pd_joined(pd, np, [getattr(b, name) for b in bars]) for name in _BAR_NUMBERS
        }
        frame: pandas.DataFrame = pd.DataFrame(columns, index=index, copy=False)
        if not _each_rising(np, days, lengths):  # a service that sent a symbol's bars out of order
            frame = frame.sort_index()
        return frame

    def to_polars(self, *, wide: str | None = None) -> polars.DataFrame:
        """The bars of every symbol as one polars DataFrame: long, sorted by
        (``symbol``, ``time``), or ``wide`` as for :meth:`to_pandas`."""
        pl = _need("polars", "polars")
        field = _wide_field(wide)
        np = _need("numpy", "polars")
        bars = sorted(self.data.values(), key=lambda b: b.symbol)
        symbols = [b.symbol for b in bars]
        lengths = np.fromiter((len(b) for b in bars), dtype=np.intp, count=len(bars))
        codes = np.repeat(np.arange(len(bars), dtype=np.uint32), lengths)
        days = _days(np, [b.time.iso for b in bars])
        frame: dict[str, Any] = {
            "symbol": pl.Series("symbol", symbols, dtype=pl.Enum(symbols)).gather(codes),
            "time": _pl_days(pl, np, days),
        }
        for name in _BAR_NUMBERS:
            frame[name] = _pl_joined(pl, name, [getattr(b, name) for b in bars])
        table: polars.DataFrame = pl.DataFrame(frame)
        if not _each_rising(np, days.astype("int64"), lengths):
            table = table.sort(["symbol", "time"])
        if field is not None:
            table = table.pivot(on="symbol", index="time", values=field).sort("time")
        return table


def _day_codes(np: Any, days: Any) -> tuple[Any, Any]:
    """Each day's position among the distinct days (sorted), and those days:
    trading days span a few thousand values, so a table of them is cheaper
    than sorting every row."""
    if not len(days):
        return np.zeros(0, dtype=np.intp), days
    first = days.min()
    seen = np.zeros(int(days.max() - first) + 1, dtype=bool)
    seen[days - first] = True
    rank = np.cumsum(seen, dtype=np.intp) - 1
    return rank[days - first], np.flatnonzero(seen) + first


def _each_rising(np: Any, days: Any, lengths: Any) -> bool:
    """Whether each symbol's days (``lengths`` rows each, end to end) strictly rise."""
    if len(days) < 2:
        return True
    rising = np.diff(days) > 0
    starts = np.cumsum(lengths)[:-1]  # a symbol's first row may be any day
    rising[starts[(starts > 0) & (starts < len(days))] - 1] = True
    return bool(rising.all())


def _wide_field(wide: str | None) -> str | None:
    if wide is None or wide in _BAR_NUMBERS:
        return wide
    raise ValueError(f"`wide` phải là một trong {', '.join(_BAR_NUMBERS)}, nhận được {wide!r}.")


# Corporate actions ----------------------------------------------------------

ActionKind = Literal["cash_dividend", "stock_dividend", "bonus_shares", "rights"]
_ACTION_KINDS = ["cash_dividend", "stock_dividend", "bonus_shares", "rights"]


@dataclass(frozen=True, slots=True)
class Actions:
    """The corporate actions of one symbol, one row per action, by ex-date.

    Several actions may share an ex-date. ``cash`` is VND per share (a cash
    dividend), ``ratio`` new shares per share held (stock dividend, bonus
    shares, rights), ``price`` the rights' subscription price in VND; each is
    ``None`` where the kind has none. ``reference`` is the ex-date's reference
    price as the exchange set it (from ``previous_close``, the close before
    the ex-date, adjusted for every action of that day). An index has none.
    """

    symbol: str
    ex_date: DateColumn
    kind: Sequence[ActionKind]
    cash: Sequence[int | None]
    ratio: Sequence[float | None]
    price: Sequence[int | None]
    reference: Sequence[Price]
    previous_close: Sequence[Price]

    def __len__(self) -> int:
        return len(self.ex_date)

    def to_pandas(self) -> pandas.DataFrame:
        """A DataFrame indexed by ``ex_date`` (midnight, Vietnam time; not unique
        when actions share a day): ``kind`` (categorical), ``cash``, ``ratio``
        (float), ``price``, ``reference``, ``previous_close``."""
        pd = _need("pandas", "pandas")
        np = _need("numpy", "pandas")
        frame: pandas.DataFrame = pd.DataFrame(
            {
                "kind": pd.Categorical(list(self.kind), categories=_ACTION_KINDS),
                "cash": _pd_numbers(pd, np, self.cash),
                "ratio": np.array(
                    [np.nan if v is None else v for v in self.ratio], dtype="float64"
                ),
                "price": _pd_numbers(pd, np, self.price),
                "reference": _pd_numbers(pd, np, self.reference),
                "previous_close": _pd_numbers(pd, np, self.previous_close),
            },
            index=_vn_index(np, pd, self.ex_date.iso, "D").rename("ex_date"),
        )
        return frame

    def to_polars(self) -> polars.DataFrame:
        """A polars DataFrame: ``ex_date`` (Date) and the columns of :meth:`to_pandas`."""
        pl = _need("polars", "polars")
        frame: polars.DataFrame = pl.DataFrame(
            {
                "ex_date": pl.Series("ex_date", list(self.ex_date.iso), dtype=pl.Utf8).str.to_date(
                    "%Y-%m-%d"
                ),
                "kind": pl.Series("kind", list(self.kind), dtype=pl.Utf8).cast(
                    pl.Enum(_ACTION_KINDS)
                ),
                "cash": _pl_numbers(pl, "cash", self.cash),
                "ratio": pl.Series("ratio", list(self.ratio), dtype=pl.Float64),
                "price": _pl_numbers(pl, "price", self.price),
                "reference": _pl_numbers(pl, "reference", self.reference),
                "previous_close": _pl_numbers(pl, "previous_close", self.previous_close),
            }
        )
        return frame


@dataclass(frozen=True, slots=True)
class CorporateActions(Mapping[str, Actions]):
    """Corporate actions of many symbols: symbol → :class:`Actions`, in the
    order asked, with the symbols that failed in ``errors`` (symbol → exception)."""

    data: Mapping[str, Actions]
    errors: Mapping[str, DravinaError] = field(default_factory=dict)

    def __getitem__(self, symbol: str) -> Actions:
        return self.data[symbol]

    def __iter__(self) -> Iterator[str]:
        return iter(self.data)

    def __len__(self) -> int:
        return len(self.data)

    def to_pandas(self) -> pandas.DataFrame:
        """Every symbol's actions in one DataFrame indexed by (``symbol``,
        ``ex_date``), sorted; the columns of :meth:`Actions.to_pandas`."""
        pd = _need("pandas", "pandas")
        parts = {symbol: self.data[symbol].to_pandas() for symbol in sorted(self.data)}
        if not parts:
            parts = {"": Actions("", DateColumn([]), [], [], [], [], [], []).to_pandas()}
            frame: pandas.DataFrame = pd.concat(parts, names=["symbol"]).iloc[:0]
        else:
            frame = pd.concat(parts, names=["symbol"])
        return frame.sort_index(kind="stable")

    def to_polars(self) -> polars.DataFrame:
        """A long polars table: ``symbol`` first, then the columns of
        :meth:`Actions.to_polars`, sorted by (``symbol``, ``ex_date``)."""
        pl = _need("polars", "polars")
        symbols = sorted(self.data)
        parts = [
            self.data[s].to_polars().select(pl.lit(s, dtype=pl.Utf8).alias("symbol"), pl.all())
            for s in symbols
        ]
        if not parts:
            empty = Actions("", DateColumn([]), [], [], [], [], [], []).to_polars()
            parts = [empty.select(pl.lit("", dtype=pl.Utf8).alias("symbol"), pl.all())]
        table: polars.DataFrame = pl.concat(parts).sort(["symbol", "ex_date"], maintain_order=True)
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
                "price": _pd_numbers(pd, np, self.price),
                "volume": _pd_numbers(pd, np, self.volume),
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
                "price": _pl_numbers(pl, "price", self.price),
                "volume": _pl_numbers(pl, "volume", self.volume),
                "side": pl.Series("side", list(self.side)).cast(pl.Enum(["B", "S", "ATO", "ATC"])),
            }
        )
        return frame


# Quotes ---------------------------------------------------------------------


class Level(NamedTuple):
    """One level of the order book: a price and the volume waiting at it."""

    price: Price | None
    volume: int | None


_QUOTE_NUMBERS = _schemas.QUOTE_NUMBERS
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
            columns[name] = _pd_numbers(pd, np, [getattr(q, name) for q in quotes])
        for name, values in _book_columns(quotes).items():
            columns[name] = _pd_numbers(pd, np, values)
        columns["time"] = pd.to_datetime([q.time for q in quotes], utc=True).tz_convert(
            VIETNAM_ZONE
        )
        frame: pandas.DataFrame = pd.DataFrame(
            columns, index=pd.Index([q.symbol for q in quotes], name="symbol")
        )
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
            frame[name] = _pl_numbers(pl, name, [getattr(q, name) for q in quotes])
        for name, values in _book_columns(quotes).items():
            frame[name] = _pl_numbers(pl, name, values)
        frame["time"] = pl.Series(
            "time", [q.time for q in quotes], dtype=pl.Datetime("us", VIETNAM_ZONE)
        )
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


_SECURITY_COLUMNS = _schemas.SECURITY_COLUMNS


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
            self.symbol[index],
            self.exchange[index],
            self.name[index],
            self.icb_code[index],
            self.type[index],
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
        frame: pandas.DataFrame = pd.DataFrame(
            {"icb_code": list(self.icb_code), "name": list(self.name)}
        )
        return frame

    def to_polars(self) -> polars.DataFrame:
        """Columns ``icb_code`` and ``name``."""
        pl = _need("polars", "polars")
        frame: polars.DataFrame = pl.DataFrame(
            {"icb_code": list(self.icb_code), "name": list(self.name)}
        )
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

    def to_pandas(self) -> pandas.DataFrame:
        """One row per index (index ``code``): ``name``, ``exchange``, ``constituents`` (a tuple or None)."""
        pd = _need("pandas", "pandas")
        rows = list(self.data.values())
        frame: pandas.DataFrame = pd.DataFrame(
            {
                "name": [r.name for r in rows],
                "exchange": pd.Categorical([r.exchange for r in rows]),
                "constituents": pd.Series([r.constituents for r in rows], dtype=object).to_numpy(),
            },
            index=pd.Index([r.code for r in rows], name="code"),
        )
        return frame

    def to_polars(self) -> polars.DataFrame:
        """``code``, ``name``, ``exchange`` and ``constituents`` (a list of codes, or null)."""
        pl = _need("polars", "polars")
        rows = list(self.data.values())
        frame: polars.DataFrame = pl.DataFrame(
            {
                "code": [r.code for r in rows],
                "name": [r.name for r in rows],
                "exchange": pl.Series([r.exchange for r in rows], dtype=pl.Categorical),
                "constituents": pl.Series(
                    [None if r.constituents is None else list(r.constituents) for r in rows],
                    dtype=pl.List(pl.Utf8),
                ),
            }
        )
        return frame


@dataclass(frozen=True, slots=True)
class CalendarData:
    """The exchange's sessions and holidays as the service publishes them."""

    sessions: tuple[_dt.date, ...]
    holidays: Mapping[_dt.date, str]

    def _days(self) -> list[_dt.date]:
        return sorted(set(self.sessions) | set(self.holidays))

    def to_pandas(self) -> pandas.DataFrame:
        """One row per session or holiday, indexed by ``date`` (midnight, Vietnam
        time): ``trading`` (bool) and ``holiday`` (its name, or None)."""
        pd = _need("pandas", "pandas")
        np = _need("numpy", "pandas")
        days, sessions = self._days(), set(self.sessions)
        frame: pandas.DataFrame = pd.DataFrame(
            {
                "trading": np.array([d in sessions for d in days], dtype=bool),
                "holiday": pd.Series([self.holidays.get(d) for d in days], dtype=object).to_numpy(),
            },
            index=_vn_index(np, pd, [d.isoformat() for d in days], "D").rename("date"),
        )
        return frame

    def to_polars(self) -> polars.DataFrame:
        """``date`` (Date), ``trading`` (bool) and ``holiday`` (its name, or null)."""
        pl = _need("polars", "polars")
        days, sessions = self._days(), set(self.sessions)
        frame: polars.DataFrame = pl.DataFrame(
            {
                "date": pl.Series(days, dtype=pl.Date),
                "trading": [d in sessions for d in days],
                "holiday": pl.Series([self.holidays.get(d) for d in days], dtype=pl.Utf8),
            }
        )
        return frame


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


# Reading the service's answers ----------------------------------------------
#
# Each operation's payload becomes its records here, beside the records
# themselves; the clients' methods (dravina._client) say which to call.


def _by_symbol(raw: Any) -> tuple[Mapping[str, Any], dict[str, DravinaError]]:
    data = raw["data"]
    errors = {
        symbol: entry if isinstance(entry, DravinaError) else build_symbol_error(symbol, entry)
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
    return Bars(
        symbol, DateColumn(p["time"]), p["open"], p["high"], p["low"], p["close"], p["volume"]
    )


def _actions(symbol: str, p: Mapping[str, Any]) -> Actions:
    return Actions(
        symbol,
        DateColumn(p["ex_date"]),
        p["kind"],
        p["cash"],
        p["ratio"],
        p["price"],
        p["reference"],
        p["previous_close"],
    )


def _read_corporate_actions(raw: Any) -> CorporateActions:
    """The ``corporate_actions`` answer as records (the one reader of its payload)."""
    data, errors = _by_symbol(raw)
    return CorporateActions({symbol: _actions(symbol, p) for symbol, p in data.items()}, errors)


def _listing(raw: Any) -> Listing:
    d = raw["data"]
    n = len(d["symbol"])
    icb = d.get("icb_code") or [None] * n
    return Listing(d["symbol"], d["exchange"], d["name"], icb, d["type"])


def _read_ticks(raw: Any) -> Ticks:
    d = raw["data"]
    return Ticks(
        raw["symbol"],
        _dt.date.fromisoformat(raw["date"]),
        DateTimeColumn(d["time"]),
        d["price"],
        d["volume"],
        d["side"],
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
        d["symbol"],
        d["exchange"],
        d["name"],
        d.get("icb_code"),
        d.get("industry"),
        d["type"],
        bool(d.get("vn30")),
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


def _read_history(raw: Any, step: str) -> History:
    """The ``history`` answer as records, its bars of size ``step``."""
    data, failures = _by_symbol(raw)
    return History({symbol: _bars(symbol, p) for symbol, p in data.items()}, failures, step)
