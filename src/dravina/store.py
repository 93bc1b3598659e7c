"""dravina.store: a local store of settled daily bars, brought up to date by ``sync``.

    import dravina
    from dravina.store import Store

    with dravina.client() as c:
        c.sync("all", start="2015-01-01")           # the first time: everything; later: only what is new
    with Store() as s:                               # reads never touch the network
        df = s.history(["HPG", "VCB"], start="2020-01-01").to_pandas()
        s.sql("select symbol, max(close) from bars group by symbol").df()

Needs ``pip install "dravina[store]"`` (pyarrow and duckdb).

How it is kept (the README explains the measurements behind the choice):

- A store is a folder (by default ``dravina/store`` in the user's data folder,
  ``$DRAVINA_STORE`` to move it): ``store.json`` (its id), ``bars/`` (the
  data), ``locks/`` (the leases of the processes syncing it). The folder is
  private (0700) and its files 0600.
- ``bars/`` holds immutable Parquet *segments*. Each is written whole to a
  temporary name, synced to disk and renamed: a segment is there entirely or
  not at all, so a sync killed at any point leaves a store that opens and
  holds no partial rows. A segment's footer says which sessions it answers
  for each of its symbols (its *coverage*, empty answers included), so what
  the store holds is read from the segments themselves: there is no separate
  index to fall out of step.
- A sync asks only for the sessions that no segment covers (the trading
  calendar decides which sessions exist), and only up to the last completed
  session: today's session, still trading, never enters the store.
- Many small segments are merged (``compact``): the merged segment names the
  ones it replaces, which are then deleted; until they are, readers leave
  out any segment that another one replaces, so a crash in between shows no
  duplicate rows.
- Several processes may sync one store: each takes a lease on a symbol
  before asking for it (``flock`` on ``locks/SYMBOL``; in Redis when the
  client's quota store is Redis), so no two ask for the same symbol's range,
  and they share the quota through the client's quota store.
- Reading and SQL go through DuckDB over the live segments.
"""

from __future__ import annotations

import bisect
import contextlib
import datetime as _dt
import json
import os
import re
import sys
import threading
import time
import uuid
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit, urlunsplit

from dravina import _progress
from dravina import exceptions as _exc
from dravina._core.planner import normalize_symbols
from dravina._store_doc import SYNC_DOC as _SYNC_DOC
from dravina.records import _BAR_NUMBERS, VIETNAM_ZONE, Bars, DateColumn, History

if TYPE_CHECKING:
    import duckdb
    import pyarrow

    from dravina._client import AsyncClient, Client

__all__ = ["Store", "StoredHistory", "SyncSummary", "default_path"]

FORMAT = 1
_META_KEY = b"dravina"
_SEGMENT = re.compile(r"^[0-9]{14}-[0-9a-f]{16}\.parquet$")
_SYMBOL = re.compile(r"^[A-Z0-9][A-Z0-9._-]{0,31}$")
_ONE_DAY = _dt.timedelta(days=1)
#: Segments are merged once this many of them are of one size tier or less
#: (a daily update writes one small segment per group).
_MERGE_AT = 16
#: A temporary file older than this is the leftover of a killed writer.
_STALE_TMP_S = 3600.0
#: Symbols whose fetch failed for these reasons stop the sync: the next
#: batches could only fail the same way.
_FATAL = (
    _exc.AuthError,
    _exc.DailyQuotaExceededError,
    _exc.ClientClosedError,
    _exc.UpgradeRequiredError,
)


def _year_before(day: _dt.date) -> _dt.date:
    if day.month == 2 and day.day == 29:
        return day - _dt.timedelta(days=366)
    return day.replace(year=day.year - 1)


def _need() -> tuple[Any, Any, Any]:
    """pyarrow, pyarrow.parquet and duckdb, or say which extra brings them."""
    try:
        import duckdb
        import pyarrow
        import pyarrow.parquet as pq
    except ImportError as exc:
        raise ImportError(
            f'Kho dữ liệu cục bộ cần pyarrow và duckdb: pip install "dravina[store]" ({exc}).'
        ) from exc
    return pyarrow, pq, duckdb


def default_path() -> Path:
    """Where the store lives unless told: ``$DRAVINA_STORE``, else the user's data folder.

    ``$XDG_DATA_HOME/dravina/store`` (``~/.local/share/dravina/store``) on
    Linux, ``~/Library/Application Support/dravina/store`` on macOS and
    ``%LOCALAPPDATA%\\dravina\\store`` on Windows.
    """
    env = os.environ.get("DRAVINA_STORE", "").strip()
    if env:
        return Path(env).expanduser()
    if sys.platform == "darwin":
        base = Path.home() / "Library" / "Application Support"
    elif sys.platform == "win32":
        base = Path(os.environ.get("LOCALAPPDATA") or Path.home() / "AppData" / "Local")
    else:
        xdg = os.environ.get("XDG_DATA_HOME", "").strip()
        base = Path(xdg) if xdg else Path.home() / ".local" / "share"
    return base / "dravina" / "store"


def _store_path(path: str | os.PathLike[str] | None) -> Path:
    if path is None:
        return default_path()
    text = os.fspath(path)
    if "://" in text:
        if text.startswith("file://"):
            return Path(text[7:]).expanduser()
        raise _exc.ConfigurationError(
            f"Kho dữ liệu chỉ hỗ trợ thư mục cục bộ (hoặc file://…), chưa hỗ trợ {text.split('://')[0]}://…: "
            "các tiến trình cùng ghi một kho cần khoá tệp và đổi tên nguyên tử của hệ tệp cục bộ."
        )
    return Path(text).expanduser()


def _mkdir_private(path: Path) -> None:
    path.mkdir(mode=0o700, parents=True, exist_ok=True)
    with contextlib.suppress(OSError):
        if path.stat().st_mode & 0o077:
            path.chmod(0o700)


def _fsync_dir(path: Path) -> None:
    if sys.platform == "win32":
        return
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_private(path: Path, write: Callable[[Any], None], *, durable: bool = True) -> None:
    """Write a new file atomically: a private temporary file, renamed once complete.

    ``durable``: synced to disk before the rename (and the folder after it);
    otherwise the caller syncs it later (:func:`_sync_files`). Either way a
    killed process leaves the whole file or none.
    """
    tmp = path.with_name(f".tmp-{os.getpid()}-{uuid.uuid4().hex[:8]}-{path.name}")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            if durable:
                os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    if durable:
        _fsync_dir(path.parent)


def _sync_files(paths: Sequence[Path]) -> None:
    """fsync many files at once (the disk's journal commits them together), then their folders."""
    from concurrent.futures import ThreadPoolExecutor

    def one(path: Path) -> None:
        with contextlib.suppress(FileNotFoundError):  # merged and deleted meanwhile
            fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

    if not paths:
        return
    with ThreadPoolExecutor(min(16, len(paths)), thread_name_prefix="dravina-fsync") as pool:
        list(pool.map(one, paths))
    for folder in {p.parent for p in paths}:
        _fsync_dir(folder)


def _read_json(path: Path) -> dict[str, Any]:
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
    except FileNotFoundError:
        return {}
    with os.fdopen(fd, "rb") as f:
        raw = f.read()
    try:
        value = json.loads(raw)
    except ValueError as exc:
        raise _exc.DataError(f"Tệp {path} của kho dữ liệu bị hỏng ({type(exc).__name__}).") from exc
    if not isinstance(value, dict):
        raise _exc.DataError(f"Tệp {path} của kho dữ liệu bị hỏng.")
    return value


def _public_url(url: str) -> str:
    """The URL without user or password (they never reach a file or a message)."""
    parts = urlsplit(url)
    host = parts.hostname or ""
    if parts.port is not None:
        host = f"{host}:{parts.port}"
    return urlunsplit((parts.scheme, host, parts.path.rstrip("/"), "", ""))


def _day(value: object, name: str) -> _dt.date:
    from dravina._client import _as_date

    return _as_date(value, name)


# Segments -------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class _Segment:
    """What a segment's footer says about it."""

    name: str
    rows: int
    coverage: Mapping[str, tuple[tuple[_dt.date, _dt.date], ...]]
    floats: frozenset[str]
    replaces: tuple[str, ...]


def _segment_name() -> str:
    stamp = time.strftime("%Y%m%d%H%M%S", time.gmtime())
    return f"{stamp}-{uuid.uuid4().hex[:16]}.parquet"


def _encode_meta(
    coverage: Mapping[str, Sequence[tuple[_dt.date, _dt.date]]],
    floats: Iterable[str],
    replaces: Sequence[str],
    rows: int,
) -> bytes:
    return json.dumps(
        {
            "format": FORMAT,
            "rows": rows,
            "coverage": {
                s: [[a.isoformat(), b.isoformat()] for a, b in spans]
                for s, spans in sorted(coverage.items())
            },
            "floats": sorted(floats),
            "replaces": list(replaces),
        },
        separators=(",", ":"),
    ).encode()


def _decode_meta(name: str, raw: bytes) -> _Segment:
    meta = json.loads(raw)
    if meta.get("format") != FORMAT:
        raise ValueError(f"định dạng {meta.get('format')!r}")
    coverage = {
        s: tuple((_dt.date.fromisoformat(a), _dt.date.fromisoformat(b)) for a, b in spans)
        for s, spans in meta["coverage"].items()
    }
    return _Segment(
        name,
        int(meta["rows"]),
        coverage,
        frozenset(meta.get("floats", ())),
        tuple(meta.get("replaces", ())),
    )


def _merge(intervals: Iterable[tuple[_dt.date, _dt.date]]) -> list[tuple[_dt.date, _dt.date]]:
    merged: list[tuple[_dt.date, _dt.date]] = []
    for a, b in sorted(intervals):
        if merged and a <= merged[-1][1] + _ONE_DAY:
            if b > merged[-1][1]:
                merged[-1] = (merged[-1][0], b)
        else:
            merged.append((a, b))
    return merged


def _gaps(
    covered: Sequence[tuple[_dt.date, _dt.date]], start: _dt.date, end: _dt.date
) -> list[tuple[_dt.date, _dt.date]]:
    """The parts of ``[start, end]`` outside the (merged, sorted) covered intervals."""
    gaps: list[tuple[_dt.date, _dt.date]] = []
    cursor = start
    for a, b in covered:
        if b < cursor:
            continue
        if a > end:
            break
        if a > cursor:
            gaps.append((cursor, min(a - _ONE_DAY, end)))
        cursor = max(cursor, b + _ONE_DAY)
        if cursor > end:
            break
    if cursor <= end:
        gaps.append((cursor, end))
    return gaps


# The record a store read answers ---------------------------------------------


class _LazyBars(Mapping[str, Bars]):
    """symbol -> Bars, each built from its slice of the table when first read."""

    __slots__ = ("_floats", "_memo", "_spans", "_table")

    def __init__(
        self, table: Any, spans: dict[str, tuple[int, int]], floats: frozenset[str]
    ) -> None:
        self._table = table
        self._spans = spans
        self._floats = floats
        self._memo: dict[str, Bars] = {}

    def __getitem__(self, symbol: str) -> Bars:
        bars = self._memo.get(symbol)
        if bars is None:
            i, j = self._spans[symbol]
            part = _typed(self._table.slice(i, j - i), symbol in self._floats)
            iso = part.column("time").cast("string").to_pylist()
            columns = [part.column(name).to_pylist() for name in _BAR_NUMBERS]
            bars = Bars(symbol, DateColumn(iso), *columns)
            self._memo[symbol] = bars
        return bars

    def __iter__(self) -> Iterator[str]:
        return iter(self._spans)

    def __len__(self) -> int:
        return len(self._spans)

    def __contains__(self, key: object) -> bool:
        return key in self._spans

    def __repr__(self) -> str:
        return f"<bars of {len(self._spans)} symbols from the store>"


def _typed(table: Any, floats: bool) -> Any:
    """Prices as the service sends them: int64 unless a float symbol is among them."""
    pa, _, _ = _need()
    if floats or table.schema.field("close").type == pa.int64():
        return table
    for name in ("open", "high", "low", "close"):
        i = table.schema.get_field_index(name)
        table = table.set_column(i, name, table.column(name).cast(pa.int64()))
    return table


@dataclass(frozen=True, slots=True)
class StoredHistory(History):
    """The :class:`~dravina.records.History` of a store read.

    The same record as the client's answer (a mapping symbol → ``Bars``, the
    same ``to_pandas()`` and ``to_polars()`` tables, made by the same code),
    built straight from the store's columns; ``to_arrow()`` gives them as an
    Arrow table.
    """

    table: Any = field(default=None, repr=False, compare=False)
    floats: bool = field(default=False, repr=False, compare=False)

    def to_arrow(self) -> pyarrow.Table:
        """An Arrow table: ``symbol``, ``time`` (timestamp, Vietnam time) and the price columns."""
        pa, _, _ = _need()
        import pyarrow.compute as pc

        table = _typed(self.table, self.floats)
        when = table.column("time").cast(pa.timestamp("s")).cast(pa.int64())
        stamps = pc.subtract(when, pa.scalar(7 * 3600, pa.int64())).cast(
            pa.timestamp("s", tz=VIETNAM_ZONE)
        )
        arrays = {"symbol": table.column("symbol"), "time": stamps}
        arrays.update({name: table.column(name) for name in _BAR_NUMBERS})
        result: pyarrow.Table = pa.table(arrays)
        return result


# The store --------------------------------------------------------------------


class Store:
    """A local store of settled daily bars (see the module docstring).

    ``path``: a folder (created when missing), ``file://`` URL, or ``None``
    for :func:`default_path`. Reads (:meth:`history`, :meth:`sql`,
    :meth:`coverage`) never touch the network; :meth:`Client.sync
    <dravina.Client.sync>` fills it. Safe to share between threads; many
    processes may read and sync one store at once.
    """

    def __init__(self, path: str | os.PathLike[str] | None = None) -> None:
        _need()
        self.path = _store_path(path)
        self._bars = self.path / "bars"
        self._locks = self.path / "locks"
        for folder in (self.path, self._bars, self._locks):
            _mkdir_private(folder)
        self.id = self._identity()
        self._lock = threading.RLock()
        self._known: dict[str, _Segment | None] = {}
        self._con: duckdb.DuckDBPyConnection | None = None
        self._closed = False

    def _identity(self) -> str:
        info = self.path / "store.json"
        meta = _read_json(info)
        if meta:
            if not isinstance(meta.get("id"), str):
                raise _exc.DataError(f"Tệp {info} của kho dữ liệu bị hỏng (thiếu id).")
            return str(meta["id"])
        body = json.dumps({"format": FORMAT, "id": uuid.uuid4().hex}).encode()
        tmp = info.with_name(f".tmp-{os.getpid()}-{uuid.uuid4().hex[:8]}-store.json")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(body)
            f.flush()
            os.fsync(f.fileno())
        try:
            os.link(tmp, info)  # the first creator wins; the others read its id
        except FileExistsError:
            pass
        finally:
            os.unlink(tmp)
        return str(_read_json(info)["id"])

    def __repr__(self) -> str:
        return f"<dravina.store.Store {str(self.path)!r}>"

    @property
    def source(self) -> str | None:
        """The service the store's data came from (its base URL, without credentials), once synced."""
        value = _read_json(self.path / "store.json").get("source")
        return None if value is None else str(value)

    def _bind(self, base_url: str) -> None:
        """Tie the store to one service: data of the sandbox and of the service never mix."""
        source = _public_url(base_url)
        leases = _FileLeases(self._locks)
        handle = None
        deadline = time.monotonic() + 30
        while handle is None:
            handle = leases.try_acquire(".store")
            if handle is None:
                if time.monotonic() > deadline:
                    raise _exc.DataError(
                        f"Kho dữ liệu {self.path} đang bị khoá quá lâu (locks/.store)."
                    )
                time.sleep(0.02)
        try:
            info = self.path / "store.json"
            meta = _read_json(info)
            if meta.get("source") is None:
                meta["source"] = source
                body = json.dumps(meta).encode()
                _write_private(info, lambda f: f.write(body))
            elif meta["source"] != source:
                raise _exc.ConfigurationError(
                    f"Kho dữ liệu {self.path} chứa dữ liệu của {meta['source']}, không phải của {source}: "
                    "hãy dùng một kho khác (store=...) cho dịch vụ này."
                )
        finally:
            leases.release(handle)

    def __enter__(self) -> Store:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        """Release the SQL connection. Idempotent; the files stay."""
        with self._lock:
            self._closed = True
            if self._con is not None:
                self._con.close()
                self._con = None

    # -- what is stored ----------------------------------------------------

    def _segments(self) -> list[_Segment]:
        """The live segments: present, readable, and replaced by none."""
        _, pq, _ = _need()
        with self._lock:
            names = sorted(n for n in os.listdir(self._bars) if _SEGMENT.match(n))
            present: list[_Segment] = []
            for name in names:
                if name not in self._known:
                    try:
                        raw = (pq.read_metadata(self._bars / name).metadata or {}).get(_META_KEY)
                        self._known[name] = None if raw is None else _decode_meta(name, raw)
                    except FileNotFoundError:
                        continue  # deleted by a merge since the listing
                    except Exception as exc:
                        warnings.warn(
                            f"Bỏ qua tệp {name} của kho dữ liệu: {type(exc).__name__}: {exc}",
                            stacklevel=3,
                        )
                        self._known[name] = None
                segment = self._known[name]
                if segment is not None:
                    present.append(segment)
            for name in set(self._known) - set(names):
                del self._known[name]
            dead = {old for segment in present for old in segment.replaces}
            return [s for s in present if s.name not in dead]

    def coverage(
        self, symbols: str | Iterable[str] | None = None
    ) -> dict[str, list[tuple[_dt.date, _dt.date]]]:
        """symbol -> the date ranges the store answers for (bars or their absence), merged."""
        wanted = None if symbols is None else set(normalize_symbols(symbols))
        spans: dict[str, list[tuple[_dt.date, _dt.date]]] = {}
        for segment in self._segments():
            for symbol, parts in segment.coverage.items():
                if wanted is None or symbol in wanted:
                    spans.setdefault(symbol, []).extend(parts)
        return {symbol: _merge(spans[symbol]) for symbol in sorted(spans)}

    def symbols(self) -> list[str]:
        """The symbols the store holds, sorted."""
        return list(self.coverage())

    # -- reading -------------------------------------------------------------

    def _connection(self) -> duckdb.DuckDBPyConnection:
        _, _, duckdb = _need()
        if self._closed:
            raise _exc.ClientClosedError(
                "Kho dữ liệu đã đóng; hãy mở lại (dravina.store.Store(...))."
            )
        if self._con is None:
            self._con = duckdb.connect(":memory:")
        return self._con

    def _view(self, con: Any, segments: Sequence[_Segment]) -> None:
        if segments:
            files = ", ".join(
                "'" + str(self._bars / s.name).replace("'", "''") + "'" for s in segments
            )
            con.execute(
                f"create or replace temp view bars as select * from read_parquet([{files}])"
            )
        else:
            con.execute(
                "create or replace temp view bars as select * from (select null::varchar as symbol, "
                "null::date as time, null::double as open, null::double as high, null::double as low, "
                "null::double as close, null::bigint as volume) where false"
            )

    def sql(
        self, query: str, params: Sequence[Any] | Mapping[str, Any] | None = None
    ) -> duckdb.DuckDBPyRelation:
        """A DuckDB relation of ``query`` over the view ``bars`` (symbol, time, open, high, low, close, volume).

        Materialise it promptly (``.df()``, ``.pl()``, ``.arrow()``,
        ``.fetchall()``): a sync running beside it may merge the files the
        view names. Prices are DOUBLE (stocks in VND, indices in points).
        """
        with self._lock:
            con = self._connection()
            self._view(con, self._segments())
            return con.sql(query, params=params)

    def history(
        self,
        symbols: str | Iterable[str] | None = None,
        start: object | None = None,
        end: object | None = None,
    ) -> StoredHistory:
        """Daily bars from the store, ``start`` to ``end`` inclusive: the client's ``History``.

        ``symbols`` as for the client (``None``: every stored symbol); dates
        as for the client (``None``: no bound). Never touches the network.
        A symbol without bars in the range is in ``errors``
        (``NoDataError``); when no symbol has any, that error is raised.
        """
        names = self.symbols() if symbols is None else normalize_symbols(symbols)
        first = None if start is None else _day(start, "start")
        last = None if end is None else _day(end, "end")
        if first is not None and last is not None and first > last:
            raise _exc.InvalidDateRangeError(
                f"`start` ({first.isoformat()}) phải không muộn hơn `end` ({last.isoformat()})."
            )
        for attempt in range(5):
            try:
                return self._read(names, first, last)
            except FileNotFoundError:
                if attempt == 4:
                    raise
            except Exception as exc:
                # A merge may delete a file between the listing and the read: list again.
                if attempt == 4 or not any(
                    t in str(exc) for t in ("No such file", "No files found")
                ):
                    raise
        raise AssertionError("unreachable")

    def _read(
        self, names: list[str], first: _dt.date | None, last: _dt.date | None
    ) -> StoredHistory:
        pa, _, _ = _need()
        import numpy as np
        import pyarrow.compute as pc

        wanted = set(names)
        segments = [s for s in self._segments() if wanted.intersection(s.coverage)]
        float_symbols = frozenset(x for s in segments for x in s.floats if x in wanted)
        # Earliest first, so that one symbol's rows already follow in time from file to file;
        # then in the order asked, so that the rows often need no reordering at all.
        position = {s: k for k, s in enumerate(names)}
        segments.sort(
            key=lambda s: (
                min(s.coverage[x][0][0] for x in wanted.intersection(s.coverage)),
                min(position[x] for x in wanted.intersection(s.coverage)),
            )
        )
        table = None
        if segments:
            where: list[str] = []
            params: dict[str, Any] = {"files": [str(self._bars / s.name) for s in segments]}
            if first is not None:
                where.append("time >= $first")
                params["first"] = first
            if last is not None:
                where.append("time <= $last")
                params["last"] = last
            # Stock prices are whole VND: read them as integers unless an index (points) is among them.
            price = (
                "{0}" if any(x in wanted for x in float_symbols) else "cast({0} as bigint) as {0}"
            )
            prices = ", ".join(price.format(name) for name in ("open", "high", "low", "close"))
            query = f"select symbol, time, {prices}, volume from read_parquet($files)"
            if where:
                query += " where " + " and ".join(where)
            with self._lock:
                table = self._connection().sql(query, params=params).to_arrow_table()
        if table is None:
            table = _schema(pa).empty_table()
        # Rows by the order asked, then time: a stable sort on the symbol's place keeps the
        # files' time order; a full sort only when the files did not give it.
        where_asked = pc.index_in(table.column("symbol"), value_set=pa.array(names, pa.string()))
        if where_asked.null_count:
            keep = pc.is_valid(where_asked)
            table, where_asked = table.filter(keep), where_asked.filter(keep)
        codes = where_asked.to_numpy(zero_copy_only=False).astype(np.int32, copy=False)
        days = (
            table.column("time")
            .to_numpy(zero_copy_only=False)
            .astype("datetime64[D]", copy=False)
            .view(np.int64)
        )
        order = np.argsort(codes, kind="stable")
        codes, days = codes[order], days[order]
        if len(codes) > 1 and bool(((codes[1:] == codes[:-1]) & (days[1:] <= days[:-1])).any()):
            fix = np.lexsort((days, codes))
            order, codes = order[fix], codes[fix]
        table = table.drop_columns(["symbol"])  # replaced below by codes into the symbols found
        if len(order) and not bool((order == np.arange(len(order))).all()):
            table = table.take(pa.array(order))
        starts = (
            np.flatnonzero(np.concatenate(([True], codes[1:] != codes[:-1])))
            if len(codes)
            else np.array([], int)
        )
        ends = np.append(starts[1:], len(codes))
        spans = {names[int(codes[i])]: (int(i), int(j)) for i, j in zip(starts, ends)}
        errors: dict[str, _exc.DravinaError] = {
            s: _exc.NoDataError(
                f"Kho dữ liệu {self.path} không có phiên nào của {s} trong khoảng đã hỏi."
            )
            for s in names
            if s not in spans
        }
        if names and not spans:
            raise errors[names[0]]
        present = list(spans)
        remap = np.full(len(names), -1, np.int32)
        remap[[position[s] for s in present]] = np.arange(len(present), dtype=np.int32)
        symbol = pa.DictionaryArray.from_arrays(
            pa.array(remap[codes], pa.int32()), pa.array(present, pa.string())
        )
        table = table.add_column(0, "symbol", symbol)
        floats = any(s in float_symbols for s in present)
        return StoredHistory(_LazyBars(table, spans, float_symbols), errors, "1D", table, floats)

    # -- writing ---------------------------------------------------------------

    def _write(
        self,
        table: Any,
        coverage: Mapping[str, Sequence[tuple[_dt.date, _dt.date]]],
        floats: Iterable[str],
        replaces: Sequence[str] = (),
        *,
        durable: bool = True,
    ) -> str:
        """One segment, atomically; returns its name (``durable``: see :func:`_write_private`)."""
        _, pq, _ = _need()
        meta = dict(table.schema.metadata or {})
        meta[_META_KEY] = _encode_meta(coverage, floats, replaces, table.num_rows)
        table = table.replace_schema_metadata(meta)
        name = _segment_name()
        _write_private(
            self._bars / name,
            lambda f: pq.write_table(table, f, row_group_size=128 * 1024),
            durable=durable,
        )
        return name

    def _clean(self) -> None:
        """Remove leftovers: temporary files of killed writers, segments a merge replaced."""
        now = time.time()
        for entry in os.scandir(self._bars):
            if entry.name.startswith(".tmp-"):
                with contextlib.suppress(OSError):
                    if now - entry.stat().st_mtime > _STALE_TMP_S:
                        os.unlink(entry.path)
        live = {s.name for s in self._segments()}
        with self._lock:
            dead = [n for n, s in self._known.items() if s is not None and n not in live]
            # A segment that cannot be read was cut short by a power loss before it reached the
            # disk (a killed process leaves none): its sessions are asked again.
            broken = [n for n, s in self._known.items() if s is None]
        for name in broken:
            with contextlib.suppress(OSError):
                if now - (self._bars / name).stat().st_mtime > _STALE_TMP_S:
                    os.unlink(self._bars / name)
        for name in dead:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self._bars / name)

    def compact(self, *, full: bool = False, lock: Any = None) -> int:
        """Merge the smallest segments (all of them with ``full=True``) into one; returns how many were merged.

        Only one process merges at a time (a lease); a merge that finds the
        lease taken returns 0.
        """
        pa, _, duckdb = _need()
        leases = lock if lock is not None else _FileLeases(self._locks)
        handle = leases.try_acquire(".compact")
        if handle is None:
            return 0
        try:
            segments = self._segments()
            chosen = segments if full else _pick(segments)
            if len(chosen) < 2:
                return 0
            coverage: dict[str, list[tuple[_dt.date, _dt.date]]] = {}
            floats: set[str] = set()
            for segment in chosen:
                floats |= segment.floats
                for symbol, parts in segment.coverage.items():
                    coverage.setdefault(symbol, []).extend(parts)
            merged = {symbol: _merge(spans) for symbol, spans in coverage.items()}
            con = duckdb.connect(":memory:")
            try:
                table = con.sql(
                    "select symbol, time, open, high, low, close, volume from read_parquet($files) "
                    "order by symbol, time",
                    params={"files": [str(self._bars / s.name) for s in chosen]},
                ).to_arrow_table()
            finally:
                con.close()
            table = pa.table(table.columns, schema=_schema(pa))
            self._write(table, merged, floats, [s.name for s in chosen])
            self._clean()
            return len(chosen)
        finally:
            leases.release(handle)


def _pick(segments: Sequence[_Segment]) -> list[_Segment]:
    """The segments to merge: once ``_MERGE_AT`` segments share a size tier, that tier and the smaller ones.

    Tiers are powers of ten of rows, so a merge rewrites rows of about its
    own size (a size-tiered merge): a day's small segments merge among
    themselves, and the large ones of a first download only rarely.
    """
    tiers: dict[int, list[_Segment]] = {}
    for segment in segments:
        tiers.setdefault(len(str(max(1, segment.rows))), []).append(segment)
    full = [t for t in sorted(tiers) if len(tiers[t]) >= _MERGE_AT]
    if not full:
        return []
    return [s for t in sorted(tiers) if t <= full[0] for s in tiers[t]]


def _schema(pa: Any) -> Any:
    return pa.schema(
        [
            ("symbol", pa.string()),
            ("time", pa.date32()),
            ("open", pa.float64()),
            ("high", pa.float64()),
            ("low", pa.float64()),
            ("close", pa.float64()),
            ("volume", pa.int64()),
        ]
    )


# Leases -----------------------------------------------------------------------


class _FileLeases:
    """A lease per symbol: an exclusive ``flock`` on ``locks/SYMBOL``.

    The kernel drops the lock when its holder dies, SIGKILL included.
    ``flock`` locks belong to the open file, so threads of one process
    exclude each other too.
    """

    kind = "file"

    def __init__(self, folder: Path) -> None:
        self.folder = folder

    def try_acquire(self, name: str) -> Any:
        import fcntl

        fd = os.open(
            self.folder / name, os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0), 0o600
        )
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return None
        return fd

    def release(self, handle: Any) -> None:
        import fcntl

        try:
            fcntl.flock(handle, fcntl.LOCK_UN)
        finally:
            os.close(handle)

    def close(self) -> None:
        pass


_RELEASE = """
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
"""


class _RedisLeases:
    """A lease per symbol in Redis (``SET NX PX``), for processes on many machines.

    A lease expires after ``ttl`` seconds, so a dead holder's symbols come
    free; it is released (only by its holder) as soon as the batch is stored.
    """

    kind = "redis"

    def __init__(self, url: str, prefix: str, store_id: str, ttl: float, timeout: float) -> None:
        try:
            import redis
        except ImportError as exc:
            raise ImportError(
                "Lease qua Redis cần gói redis: pip install 'dravina[redis]'."
            ) from exc
        self._redis = redis.Redis.from_url(
            url, socket_timeout=timeout, socket_connect_timeout=timeout
        )
        self._release = self._redis.register_script(_RELEASE)
        self._prefix = f"{prefix}store:{store_id}:lease:"
        self._ttl_ms = max(1000, int(ttl * 1000))

    def try_acquire(self, name: str) -> Any:
        token = uuid.uuid4().hex
        if self._redis.set(self._prefix + name, token, nx=True, px=self._ttl_ms):
            return (name, token)
        return None

    def release(self, handle: Any) -> None:
        name, token = handle
        self._release(keys=[self._prefix + name], args=[token])

    def close(self) -> None:
        self._redis.close()


# Sync -------------------------------------------------------------------------


@dataclass(frozen=True)
class SyncSummary:
    """What one sync did."""

    #: The symbols asked for.
    symbols: int
    #: The symbols that got new sessions (rows or the knowledge that there are none).
    updated: int
    #: Rows written to the store.
    rows: int
    #: Requests this sync sent (history groups, plus the listing for "all"), retries not counted.
    requests: int
    #: The key's requests left today, from the last answer's headers (None: not said).
    quota_left: int | None
    #: The last session the store was brought to.
    up_to: _dt.date
    #: Wall time, seconds.
    seconds: float
    #: symbol -> why it could not be brought up to date.
    errors: Mapping[str, _exc.DravinaError] = field(default_factory=dict)
    #: Symbols another process held past the wait (it is syncing them).
    busy: tuple[str, ...] = ()
    path: str = ""

    def __str__(self) -> str:
        quota = "không rõ" if self.quota_left is None else f"{self.quota_left:,}"
        text = (
            f"Đồng bộ tới phiên {self.up_to.isoformat()}: {self.symbols} mã ({self.updated} mã có phiên mới), "
            f"{self.rows:,} dòng mới, {self.requests} yêu cầu, còn {quota} yêu cầu trong ngày, "
            f"{self.seconds:.1f}s."
        )
        if self.errors:
            text += f" {len(self.errors)} mã lỗi: " + ", ".join(sorted(self.errors)[:10])
            text += "…" if len(self.errors) > 10 else ""
        if self.busy:
            text += f" {len(self.busy)} mã đang do tiến trình khác đồng bộ."
        return text


@dataclass
class _Batch:
    """One request: a group of symbols, one date range; coverage to record per symbol."""

    start: _dt.date
    end: _dt.date
    units: dict[str, tuple[_dt.date, _dt.date]]
    handles: dict[str, Any] = field(default_factory=dict)


class _Job:
    """The work of one sync, between the store and a client driver (blocking or async)."""

    def __init__(
        self,
        store: Store,
        symbols: list[str],
        start: _dt.date | None,
        end: _dt.date,
        sessions: Sequence[_dt.date],
        group: int,
        max_days: int,
        leases: Any,
        lease_wait: float,
    ) -> None:
        self.store = store
        self.symbols = symbols
        self.end = end
        self.sessions = sorted(d for d in sessions if d <= end)
        self.group = max(1, group)
        self.max_days = max(1, max_days)
        self.leases = leases
        self.lease_wait = lease_wait
        self.rows = 0
        self.requests = 0
        self.updated: set[str] = set()
        self.errors: dict[str, _exc.DravinaError] = {}
        self.busy: set[str] = set()
        self.written: list[Path] = []
        self.fatal: _exc.DravinaError | None = None
        self._lock = threading.Lock()
        if start is None:
            starts = [spans[0][0] for spans in store.coverage().values() if spans]
            start = min(starts) if starts else _year_before(end)
        self.start = start
        self.total = 0
        self.done = 0

    # planning: pure, from the store's coverage --------------------------------

    def _units(
        self, symbol: str, covered: Sequence[tuple[_dt.date, _dt.date]]
    ) -> list[tuple[_dt.date, _dt.date, _dt.date, _dt.date]]:
        """(request start, request end, coverage start, coverage end) for each missing stretch."""
        out = []
        for a, b in _gaps(covered, self.start, self.end):
            i = bisect.bisect_left(self.sessions, a)
            j = bisect.bisect_right(self.sessions, b)
            if i >= j:
                continue  # no session in the gap: nothing to ask
            days = self.sessions[i:j]
            cov_start = a
            k = 0
            while k < len(days):
                m = k
                while m + 1 < len(days) and (days[m + 1] - days[k]).days + 1 <= self.max_days:
                    m += 1
                cov_end = b if m == len(days) - 1 else days[m]
                out.append((days[k], days[m], cov_start, cov_end))
                cov_start = days[m] + _ONE_DAY
                k = m + 1
        return out

    def first_missing(self) -> _dt.date | None:
        """The earliest day some symbol lacks (None: the store is up to date)."""
        coverage = self.store.coverage(self.symbols)
        firsts = [
            gaps[0][0]
            for s in self.symbols
            if (gaps := _gaps(coverage.get(s, []), self.start, self.end))
        ]
        return min(firsts) if firsts else None

    def plan(self) -> list[_Batch]:
        coverage = self.store.coverage(self.symbols)
        by_range: dict[tuple[_dt.date, _dt.date], dict[str, tuple[_dt.date, _dt.date]]] = {}
        for symbol in self.symbols:
            if symbol in self.errors or symbol in self.busy:
                continue
            for req_a, req_b, cov_a, cov_b in self._units(symbol, coverage.get(symbol, [])):
                by_range.setdefault((req_a, req_b), {}).setdefault(symbol, (cov_a, cov_b))
        batches: list[_Batch] = []
        for (a, b), units in sorted(by_range.items()):
            items = list(units.items())
            batches.extend(
                _Batch(a, b, dict(items[k : k + self.group]))
                for k in range(0, len(items), self.group)
            )
        return batches

    # one batch: claim, (the driver fetches), commit -----------------------------

    def claim(self, batch: _Batch) -> bool:
        """Take the leases of the batch's symbols that are free; keep those still missing.

        Returns False when nothing is left to ask (all taken by others or
        already stored). Symbols leased by another process are left for the
        next pass.
        """
        if self.fatal is not None:
            return False
        for symbol in list(batch.units):
            handle = self.leases.try_acquire(symbol) if _SYMBOL.match(symbol) else None
            if handle is None and not batch.handles:
                # Another process is on this group (all take leases in the same order): leave it whole.
                return False
            if handle is None:
                del batch.units[symbol]
            else:
                batch.handles[symbol] = handle
        if batch.units:
            # Another process may have stored them since the plan: ask only what is still missing.
            coverage = self.store.coverage(list(batch.units))
            for symbol, (_cov_a, _cov_b) in list(batch.units.items()):
                wanted = [
                    u
                    for u in self._units(symbol, coverage.get(symbol, []))
                    if u[0] == batch.start and u[1] == batch.end
                ]
                if not wanted:
                    del batch.units[symbol]
                    self._release(batch, symbol)
                    if not self._units(symbol, coverage.get(symbol, [])):
                        with self._lock:
                            self.done += 1  # stored meanwhile by another process
                else:
                    batch.units[symbol] = (wanted[0][2], wanted[0][3])
        if not batch.units:
            self._release_all(batch)
            return False
        with self._lock:
            self.requests += 1
        return True

    def commit(self, batch: _Batch, raw: Any, failure: _exc.DravinaError | None) -> None:
        """Store one answer as one segment (its symbols' bars and coverage), then free the leases."""
        try:
            if failure is not None:
                if isinstance(failure, _exc.NoDataError):
                    # No session in the range for any of them: an answer, kept as empty coverage.
                    raw = {"data": {}, "errors": dict.fromkeys(batch.units, failure)}
                else:
                    self._failed(batch.units, failure)
                    return
            data = raw.get("data") or {}
            errors = raw.get("errors") or {}
            coverage: dict[str, tuple[_dt.date, _dt.date]] = {}
            payloads: dict[str, Any] = {}
            for symbol, span in batch.units.items():
                if symbol in data:
                    payloads[symbol] = data[symbol]
                    coverage[symbol] = span
                elif isinstance(errors.get(symbol), _exc.NoDataError):
                    coverage[symbol] = span
                else:
                    error = errors.get(symbol)
                    self._failed(
                        {symbol: span},
                        error
                        if isinstance(error, _exc.DravinaError)
                        else _exc.DataError(f"Máy chủ không trả lời cho {symbol}."),
                    )
            if coverage:
                table, floats = _table(payloads, coverage, self.end)
                # Synced to disk together at the end of the sync (one journal commit, not one per answer).
                name = self.store._write(
                    table,
                    {symbol: [span] for symbol, span in coverage.items()},
                    floats,
                    durable=False,
                )
                with self._lock:
                    self.written.append(self.store._bars / name)
                    self.rows += table.num_rows
                    self.updated.update(coverage)
        finally:
            self._release_all(batch)
            with self._lock:
                self.done += len(batch.units)

    def _failed(self, units: Mapping[str, Any], error: _exc.DravinaError) -> None:
        with self._lock:
            for symbol in units:
                self.errors.setdefault(symbol, error)
            if isinstance(error, _FATAL) and self.fatal is None:
                self.fatal = error

    def _release(self, batch: _Batch, symbol: str) -> None:
        handle = batch.handles.pop(symbol, None)
        if handle is not None:
            with contextlib.suppress(Exception):
                self.leases.release(handle)

    def _release_all(self, batch: _Batch) -> None:
        for symbol in list(batch.handles):
            self._release(batch, symbol)

    def next_pass(self) -> list[_Batch]:
        """The batches still to do (none once a fatal error stopped the sync)."""
        if self.fatal is not None:
            for batch in self.plan():
                for symbol in batch.units:
                    self.errors.setdefault(symbol, self.fatal)
            return []
        batches = self.plan()
        if self.total == 0:
            self.total = sum(len(b.units) for b in batches)
        return batches

    def summary(self, client: Any, started: float) -> SyncSummary:
        quota = None
        with contextlib.suppress(Exception):
            headers = client.rate_limit or {}
            if "X-RateLimit-Remaining" in headers:
                quota = int(float(headers["X-RateLimit-Remaining"]))
        return SyncSummary(
            symbols=len(self.symbols),
            updated=len(self.updated),
            rows=self.rows,
            requests=self.requests,
            quota_left=quota,
            up_to=self.end,
            seconds=time.perf_counter() - started,
            errors=dict(self.errors),
            busy=tuple(sorted(self.busy)),
            path=str(self.store.path),
        )


def _table(
    payloads: Mapping[str, Any], coverage: Mapping[str, tuple[_dt.date, _dt.date]], last: _dt.date
) -> tuple[Any, set[str]]:
    """The segment's rows: each symbol's bars inside its coverage, never after ``last``."""
    pa, _, _ = _need()
    symbols: list[str] = []
    times: list[str] = []
    columns: dict[str, list[Any]] = {name: [] for name in _BAR_NUMBERS}
    floats: set[str] = set()
    for symbol in sorted(payloads):
        p = payloads[symbol]
        a, b = coverage[symbol]
        lo, hi = a.isoformat(), min(b, last).isoformat()
        iso = p["time"]
        keep = [i for i, t in enumerate(iso) if lo <= t[:10] <= hi]  # ISO dates compare as text
        if not keep:
            continue
        everything = len(keep) == len(iso)
        symbols.extend([symbol] * len(keep))
        times.extend(iso if everything else [iso[i] for i in keep])
        for name in _BAR_NUMBERS:
            values = p[name]
            columns[name].extend(values if everything else [values[i] for i in keep])
        if any(isinstance(v, float) for v in p["close"]):
            floats.add(symbol)
    table = pa.table(
        {
            "symbol": pa.array(symbols, pa.string()),
            "time": pa.array([t[:10] for t in times], pa.string()).cast(pa.date32()),
            **{
                name: pa.array(columns[name], pa.float64())
                for name in ("open", "high", "low", "close")
            },
            "volume": pa.array(columns["volume"], pa.int64()),
        },
        schema=_schema(pa),
    )
    return table.sort_by([("symbol", "ascending"), ("time", "ascending")]), floats


# The drivers ----------------------------------------------------------------------


def _as_store(store: Store | str | os.PathLike[str] | None) -> tuple[Store, bool]:
    if isinstance(store, Store):
        return store, False
    return Store(store), True


def _leases_for(store: Store, config: Any, lease_ttl: float) -> Any:
    spec = str(getattr(config, "quota_store", "") or "")
    if not spec.startswith(("redis://", "rediss://", "unix://")):
        spec = str(getattr(config, "cache_store", "") or "")
    if spec.startswith(("redis://", "rediss://", "unix://")):
        return _RedisLeases(
            spec, str(config.redis_prefix), store.id, lease_ttl, float(config.redis_timeout)
        )
    return _FileLeases(store._locks)


def _resolve_symbols(symbols: Any) -> list[str] | None:
    if isinstance(symbols, str) and symbols.strip().lower() == "all":
        return None
    return normalize_symbols(symbols)


def _check_args(
    start: object, end: object, progress: object
) -> tuple[_dt.date | None, _dt.date | None]:
    _progress.check(progress)
    first = None if start is None else _day(start, "start")
    last = None if end is None else _day(end, "end")
    if first is not None and last is not None and first > last:
        raise _exc.InvalidDateRangeError(
            f"`start` ({first.isoformat()}) phải không muộn hơn `end` ({last.isoformat()})."
        )
    return first, last


def _limits(info: Any) -> tuple[int, int]:
    group = getattr(info.limits, "max_symbols_per_request", None) or 20
    days = getattr(info.limits, "max_history_days", None) or 366
    return int(group), int(days)


def _finish(job: _Job, client: Any, started: float, store: Store) -> SyncSummary:
    try:
        _sync_files(job.written)
        if job.rows or job.updated:
            store.compact(lock=job.leases)
    finally:
        job.leases.close()
    summary = job.summary(client, started)
    if summary.errors and not job.updated and len(summary.errors) == len(job.symbols):
        raise next(iter(summary.errors.values()))
    return summary


def sync_blocking(
    client: Client,
    config: Any,
    symbols: Any,
    start: object = None,
    end: object = None,
    *,
    store: Store | str | os.PathLike[str] | None = None,
    progress: _progress.Progress = False,
    lease_wait: float | None = None,
) -> SyncSummary:
    first, last = _check_args(start, end, progress)
    wanted = _resolve_symbols(symbols)
    started = time.perf_counter()
    target, owned = _as_store(store)
    try:
        requests = 0
        if wanted is None:
            wanted = list(dict.fromkeys(s.symbol for s in client.listing()))
            requests += 1
        limit = client.last_completed_session()
        up_to = limit if last is None else min(last, limit)
        group, max_days = _limits(client.server_info())
        job = _prepare(target, config, wanted, first, up_to, group, max_days, lease_wait)
        job.requests += requests
        missing = job.first_missing()
        if missing is not None and (up_to - missing).days <= _LOCAL_CALENDAR_DAYS:
            job.sessions = [d for d in _days(missing, up_to) if client.is_trading_day(d)]
        elif missing is not None:
            job.sessions = _sessions(
                client.calendar(missing.year, up_to.year).sessions, missing, up_to
            )
        try:
            _drive_blocking(job, client, config, progress)
        except BaseException:
            job.leases.close()
            _sync_files(job.written)
            raise
        return _finish(job, client, started, target)
    finally:
        if owned:
            target.close()


async def sync_async(
    client: AsyncClient,
    config: Any,
    symbols: Any,
    start: object = None,
    end: object = None,
    *,
    store: Store | str | os.PathLike[str] | None = None,
    progress: _progress.Progress = False,
    lease_wait: float | None = None,
) -> SyncSummary:
    import anyio

    first, last = _check_args(start, end, progress)
    wanted = _resolve_symbols(symbols)
    started = time.perf_counter()
    target, owned = await anyio.to_thread.run_sync(_as_store, store)
    try:
        requests = 0
        if wanted is None:
            wanted = list(dict.fromkeys(s.symbol for s in await client.listing()))
            requests += 1
        limit = await client.last_completed_session()
        up_to = limit if last is None else min(last, limit)
        group, max_days = _limits(await client.server_info())
        job = await anyio.to_thread.run_sync(
            _prepare, target, config, wanted, first, up_to, group, max_days, lease_wait
        )
        job.requests += requests
        missing = await anyio.to_thread.run_sync(job.first_missing)
        if missing is not None and (up_to - missing).days <= _LOCAL_CALENDAR_DAYS:
            job.sessions = [d for d in _days(missing, up_to) if await client.is_trading_day(d)]
        elif missing is not None:
            job.sessions = _sessions(
                (await client.calendar(missing.year, up_to.year)).sessions, missing, up_to
            )
        try:
            await _drive_async(job, client, config, progress)
        except BaseException:
            job.leases.close()
            await anyio.to_thread.run_sync(_sync_files, job.written)
            raise
        return await anyio.to_thread.run_sync(_finish, job, client, started, target)
    finally:
        if owned:
            target.close()


def _prepare(
    store: Store,
    config: Any,
    symbols: list[str],
    start: _dt.date | None,
    end: _dt.date,
    group: int,
    max_days: int,
    lease_wait: float | None,
) -> _Job:
    deadline = config.deadline if config.deadline is not None else 600.0
    ttl = max(60.0, 2 * float(deadline) + 10.0)
    store._bind(str(config.base_url))
    leases = _leases_for(store, config, ttl)
    store._clean()
    wait = ttl + 5.0 if lease_wait is None else float(lease_wait)
    return _Job(store, symbols, start, end, (), group, max_days, leases, wait)


#: Up to this many days, the sessions to fill come from the client's calendar (no request);
#: longer spans ask the service's calendar once.
_LOCAL_CALENDAR_DAYS = 366


def _days(start: _dt.date, end: _dt.date) -> list[_dt.date]:
    return [start + _dt.timedelta(days=k) for k in range((end - start).days + 1)]


def _sessions(sessions: Iterable[_dt.date], start: _dt.date, end: _dt.date) -> list[_dt.date]:
    return sorted(d for d in sessions if start <= d <= end)


def _fetch_params(batch: _Batch) -> dict[str, Any]:
    return {"symbols": list(batch.units), "start": batch.start, "end": batch.end, "interval": "1D"}


@contextlib.contextmanager
def _reporting(job: _Job, progress: _progress.Progress) -> Iterator[Callable[[], None]]:
    with _progress.reporter(progress, "sync") as on_progress:

        def report() -> None:
            if on_progress is not None and job.total:
                on_progress(min(job.done, job.total), job.total)

        yield report


def _drive_blocking(job: _Job, client: Client, config: Any, progress: _progress.Progress) -> None:
    from concurrent.futures import ThreadPoolExecutor

    workers = max(1, int(getattr(config, "max_concurrency", 4) or 4))

    def one(batch: _Batch) -> None:
        if not job.claim(batch):
            return
        raw, failure = None, None
        try:
            raw = client.call("history", **_fetch_params(batch))
        except _exc.ClientClosedError:
            job._release_all(batch)
            raise
        except _exc.DravinaError as exc:
            failure = exc
        except BaseException:
            job._release_all(batch)
            raise
        job.commit(batch, raw, failure)

    with (
        _reporting(job, progress) as report,
        ThreadPoolExecutor(workers, thread_name_prefix="dravina-sync") as pool,
    ):
        waited_since: float | None = None
        while True:
            batches = job.next_pass()
            if not batches:
                break
            before = job.done
            for future in [pool.submit(one, b) for b in batches]:
                future.result()
                report()
            if job.done == before and job.fatal is None:
                # Everything left is leased by other processes: wait for them, then look again.
                waited_since = waited_since or time.monotonic()
                if time.monotonic() - waited_since > job.lease_wait:
                    job.busy.update(s for b in job.plan() for s in b.units)
                    break
                time.sleep(0.1)
            else:
                waited_since = None


async def _drive_async(
    job: _Job, client: AsyncClient, config: Any, progress: _progress.Progress
) -> None:
    import anyio

    workers = max(1, int(getattr(config, "max_concurrency", 4) or 4))
    limiter = anyio.CapacityLimiter(workers)

    async def one(batch: _Batch, report: Callable[[], None]) -> None:
        async with limiter:
            if not await anyio.to_thread.run_sync(job.claim, batch):
                return
            raw, failure = None, None
            try:
                raw = await client.call("history", **_fetch_params(batch))
            except _exc.ClientClosedError:
                job._release_all(batch)
                raise
            except _exc.DravinaError as exc:
                failure = exc
            except BaseException:
                job._release_all(batch)
                raise
            await anyio.to_thread.run_sync(job.commit, batch, raw, failure)
            report()

    with _reporting(job, progress) as report:
        waited_since: float | None = None
        while True:
            batches = await anyio.to_thread.run_sync(job.next_pass)
            if not batches:
                break
            before = job.done
            async with anyio.create_task_group() as tg:
                for batch in batches:
                    tg.start_soon(one, batch, report)
            if job.done == before and job.fatal is None:
                waited_since = waited_since or time.monotonic()
                if time.monotonic() - waited_since > job.lease_wait:
                    job.busy.update(s for b in job.plan() for s in b.units)
                    break
                await anyio.sleep(0.1)
            else:
                waited_since = None


sync_blocking.__doc__ = _SYNC_DOC
sync_async.__doc__ = _SYNC_DOC
