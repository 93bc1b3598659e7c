"""The engine's answer cache: a bounded in-memory LRU and an optional store
of settled answers shared by the processes of one machine (SQLite) or of
many machines (Redis).

Entries are decoded answers keyed by text. Settled entries (data whose date
range has closed, as the trading calendar says) never expire; the others
expire after the configured TTL. Only settled entries go to disk: they are
what a research script re-run tomorrow would otherwise download again.

Answers served from the memory tier are the cached objects themselves (a hit
costs a dictionary lookup, not a decode): callers treat them as read-only.
The memory tier is bounded by the bytes its entries really hold
(``size_of``); the engine keeps columnar payloads compact
(``dravina._columns``), so a bound in MiB is roughly the memory it costs.

``stats()`` and ``clear()`` are called from other threads than the engine's
loop; a ``threading.Lock`` guards each tier and is never held across an
``await`` or a call into user code.
"""

from __future__ import annotations

import contextlib
import logging
import os
import sqlite3
import sys
import threading
import time
from collections import OrderedDict
from collections.abc import Callable
from pathlib import Path
from typing import Any

import orjson

from dravina._columns import plain as _plain
from dravina._core import files as _files
from dravina._core import redis_link as _redis_link
from dravina.exceptions import ConfigurationError

__all__ = [
    "DEFAULT_STORE_BYTES",
    "DiskCache",
    "MemoryCache",
    "RedisCache",
    "ResponseCache",
    "calendar_path",
    "load_calendar",
    "save_calendar",
]

DEFAULT_STORE_BYTES = 1 << 30  # the bound of a shared store of settled answers
RETRY_STORE_AFTER = 5.0  # seconds a stalled or unreachable shared store is skipped

_log = logging.getLogger("dravina.cache")

# (value, size in bytes, expiry as a monotonic time or None when settled)
_Entry = tuple[Any, int, float | None]
Key = Any  # any hashable: the engine uses tuples


class MemoryCache:
    """LRU bounded by entries and by bytes (what each answer holds, ``size_of``).

    ``get`` and ``put`` are safe to call from any thread: each holds one
    small lock for a few dictionary operations, and never calls out.
    """

    __slots__ = ("_bytes", "_clock", "_entries", "_lock", "hits", "max_bytes", "max_size", "misses")

    def __init__(self, max_size: int, max_bytes: int, clock: Any = time.monotonic) -> None:
        self._entries: OrderedDict[Key, _Entry] = OrderedDict()
        self._lock = threading.Lock()
        self.max_size = max_size
        self.max_bytes = max_bytes
        self._bytes = 0
        self.hits = 0
        self.misses = 0
        self._clock = clock

    def get(self, key: Key, *, count_miss: bool = True) -> Any | None:
        with self._lock:
            entry = self._entries.get(key)
            if entry is not None:
                expires = entry[2]
                if expires is None or expires > self._clock():
                    self._entries.move_to_end(key)
                    self.hits += 1
                    return entry[0]
                del self._entries[key]
                self._bytes -= entry[1]
            if count_miss:
                self.misses += 1
            return None

    def put(self, key: Key, value: Any, size: int, ttl: float | None) -> None:
        """Keep ``value``; ``ttl`` None means settled (kept until evicted)."""
        if self.max_size <= 0 or size > self.max_bytes:
            return
        expires = None if ttl is None else self._clock() + ttl
        with self._lock:
            old = self._entries.pop(key, None)
            if old is not None:
                self._bytes -= old[1]
            self._entries[key] = (value, size, expires)
            self._bytes += size
            while len(self._entries) > self.max_size or self._bytes > self.max_bytes:
                _, dropped = self._entries.popitem(last=False)
                self._bytes -= dropped[1]

    def clear(self) -> None:
        with self._lock:
            self._entries.clear()
            self._bytes = 0
            self.hits = 0
            self.misses = 0

    def stats(self) -> dict[str, int]:
        with self._lock:
            return {
                "hits": self.hits,
                "misses": self.misses,
                "size": len(self._entries),
                "bytes": self._bytes,
                "max_size": self.max_size,
                "max_bytes": self.max_bytes,
            }


_SCHEMA = """
CREATE TABLE IF NOT EXISTS answers (
    key TEXT PRIMARY KEY,
    body BLOB NOT NULL,
    size INTEGER NOT NULL,
    used_at REAL NOT NULL
) WITHOUT ROWID
"""

# What eviction reads, kept by triggers in the writer's own transaction:
# the running byte and entry totals (one row), and each answer's last use
# and size in a small table of its own, indexed by use. A hit stamps that
# small row, never the answer's (rewriting a large row moves its pages on
# every read). Every writer of the file, an older version of this library
# too, keeps them exact, and a crash leaves them as consistent as the rows.
# A REPLACE removes the old row without firing delete triggers (recursive
# triggers stay off), so the insert triggers take its place themselves.
_INDEXED = (
    """CREATE TABLE IF NOT EXISTS totals (
        id INTEGER PRIMARY KEY CHECK (id = 0),
        bytes INTEGER NOT NULL,
        entries INTEGER NOT NULL
    )""",
    """CREATE TABLE IF NOT EXISTS uses (
        key TEXT PRIMARY KEY,
        used_at REAL NOT NULL,
        size INTEGER NOT NULL
    ) WITHOUT ROWID""",
    "CREATE INDEX IF NOT EXISTS uses_by_time ON uses (used_at, size)",
    """CREATE TRIGGER IF NOT EXISTS answers_insert BEFORE INSERT ON answers BEGIN
        UPDATE totals SET
            bytes = bytes + NEW.size - COALESCE((SELECT size FROM uses WHERE key = NEW.key), 0),
            entries = entries + NOT EXISTS (SELECT 1 FROM uses WHERE key = NEW.key);
    END""",
    """CREATE TRIGGER IF NOT EXISTS answers_inserted AFTER INSERT ON answers BEGIN
        INSERT OR REPLACE INTO uses (key, used_at, size) VALUES (NEW.key, NEW.used_at, NEW.size);
    END""",
    """CREATE TRIGGER IF NOT EXISTS answers_delete AFTER DELETE ON answers BEGIN
        UPDATE totals SET bytes = bytes - OLD.size, entries = entries - 1;
        DELETE FROM uses WHERE key = OLD.key;
    END""",
    """CREATE TRIGGER IF NOT EXISTS answers_update AFTER UPDATE OF size, used_at ON answers BEGIN
        UPDATE totals SET bytes = bytes - OLD.size + NEW.size;
        UPDATE uses SET used_at = NEW.used_at, size = NEW.size WHERE key = NEW.key;
    END""",
    "DELETE FROM uses",
    "INSERT INTO uses (key, used_at, size) SELECT key, used_at, size FROM answers",
    "DELETE FROM totals",
    "INSERT INTO totals SELECT 0, COALESCE(SUM(size), 0), COUNT(*) FROM uses",
)
# PRAGMA user_version once the totals and the index exist. A file of an
# older version (0) gets them built once, on its first operation.
_INDEXED_VERSION = 1
# Victims read from the index per round of eviction.
_EVICT_BATCH = 32


class DiskCache:
    """Settled answers in one SQLite file (WAL mode), safe to share between
    processes: SQLite's locking orders the writers, and a writer killed
    mid-transaction leaves the last committed state readable.

    Bounded by bytes: past ``max_bytes`` the least recently used entries go.
    Each operation costs the same whatever the store holds: the byte total
    is a row kept by triggers, and eviction walks an index by last use.
    (An older version's reads and writes of the file keep both right; its
    own eviction still orders by the stamps it wrote.)
    The file is private to its user (0600). Each operation (``*_sync``) runs
    on a worker thread and waits at most the seconds it is given for
    another process's write lock; ``ResponseCache`` turns any failure into a
    miss. A path SQLite cannot use is refused at construction with a
    :class:`~dravina.exceptions.ConfigurationError`.
    """

    kind = "file"
    errors: tuple[type[BaseException], ...] = (sqlite3.Error, OSError)

    def __init__(
        self, path: Path, max_bytes: int = DEFAULT_STORE_BYTES, *, setting: str = "disk_cache_path"
    ) -> None:
        self.path = path
        self.max_bytes = max_bytes
        self.hits = 0
        self.misses = 0
        self._lock = threading.Lock()
        # Created private (and never through a link) before SQLite opens it;
        # SQLite gives its -wal and -shm files the same mode.
        os.close(_files.open_private(path, setting))
        db = None
        try:
            db = sqlite3.connect(path, timeout=2.0, isolation_level=None, check_same_thread=False)
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("PRAGMA synchronous=NORMAL")
            db.execute(_SCHEMA)
            (version,) = db.execute("PRAGMA user_version").fetchone()
        except (sqlite3.Error, OSError, ValueError) as exc:
            if db is not None:
                db.close()
            raise ConfigurationError(
                f"Tệp {str(path)!r} không dùng được làm bộ nhớ đệm SQLite ({type(exc).__name__}). "
                f"Hãy xóa tệp hỏng hoặc chọn một đường dẫn khác cho `{setting}`."
            ) from exc
        self._db = db
        # Building the totals of an older file reads every row: that waits
        # for the first operation, on a worker thread.
        self._indexed = version >= _INDEXED_VERSION

    @contextlib.contextmanager
    def _locked(self, limit: float) -> Any:
        if not self._lock.acquire(timeout=max(0.0, limit)):
            raise _files.StoreStalled("the disk cache is busy in this process")
        try:
            # Another process's write lock is waited for at most `limit`.
            self._db.execute(f"PRAGMA busy_timeout = {max(1, int(limit * 1000))}")
            if not self._indexed:
                self._build_index()
            yield self._db
        finally:
            self._lock.release()

    def _build_index(self) -> None:
        """Add the totals and the index to a file that lacks them, once
        (another process may have done it first: checked under the write lock)."""
        db = self._db
        db.execute("BEGIN IMMEDIATE")
        try:
            (version,) = db.execute("PRAGMA user_version").fetchone()
            if version < _INDEXED_VERSION:
                for statement in _INDEXED:
                    db.execute(statement)
                db.execute(f"PRAGMA user_version = {_INDEXED_VERSION}")
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise
        self._indexed = True

    def get_sync(self, key: str, limit: float = 2.0) -> Any | None:
        with self._locked(limit) as db:
            row = db.execute("SELECT body FROM answers WHERE key = ?", (key,)).fetchone()
            if row is None:
                self.misses += 1
                return None
            db.execute("UPDATE uses SET used_at = ? WHERE key = ?", (time.time(), key))
        try:
            value = orjson.loads(row[0])
        except orjson.JSONDecodeError:
            self.delete_sync(key, limit)
            self.misses += 1
            return None
        self.hits += 1
        return value

    def put_sync(self, key: str, body: bytes, limit: float = 2.0) -> None:
        with self._locked(limit) as db:
            db.execute("BEGIN IMMEDIATE")
            try:
                db.execute(
                    "INSERT OR REPLACE INTO answers (key, body, size, used_at) VALUES (?, ?, ?, ?)",
                    (key, body, len(body), time.time()),
                )
                self._evict()
                db.execute("COMMIT")
            except BaseException:
                db.execute("ROLLBACK")
                raise

    def delete_sync(self, key: str, limit: float = 2.0) -> None:
        with self._locked(limit) as db:
            db.execute("DELETE FROM answers WHERE key = ?", (key,))

    async def get(self, key: str) -> Any | None:
        try:
            return await _files.offload(self.get_sync, key, 2.0, limit=2.5)
        except self.errors:
            _log.debug("disk cache read failed", exc_info=True)
            self.misses += 1
            return None

    async def put(self, key: str, body: bytes) -> None:
        try:
            await _files.offload(self.put_sync, key, body, 2.0, limit=2.5)
        except self.errors:
            _log.debug("disk cache write failed", exc_info=True)

    async def delete(self, key: str) -> None:
        try:
            await _files.offload(self.delete_sync, key, 2.0, limit=2.5)
        except self.errors:
            _log.debug("disk cache delete failed", exc_info=True)

    def _evict(self) -> None:
        """Drop the least recently used entries until the total fits: reads
        the total's row and as many index entries as there are victims."""
        db = self._db
        (excess,) = db.execute("SELECT bytes - ? FROM totals", (self.max_bytes,)).fetchone()
        while excess > 0:
            victims = db.execute(
                "SELECT key, size FROM uses ORDER BY used_at LIMIT ?", (_EVICT_BATCH,)
            ).fetchall()
            if not victims:
                return
            for key, size in victims:
                db.execute("DELETE FROM answers WHERE key = ?", (key,))
                excess -= size
                if excess <= 0:
                    return

    def clear(self) -> None:
        try:
            with self._locked(2.0) as db:
                db.execute("DELETE FROM answers")
                self.hits = 0
                self.misses = 0
        except self.errors:
            _log.debug("disk cache clear failed", exc_info=True)

    def stats(self) -> dict[str, Any]:
        try:
            with self._locked(2.0) as db:
                size, total = db.execute("SELECT entries, bytes FROM totals").fetchone()
        except self.errors:
            size, total = None, None
        return {
            "hits": self.hits,
            "misses": self.misses,
            "size": size,
            "bytes": total,
            "max_bytes": self.max_bytes,
            "path": str(self.path),
        }

    async def aclose(self) -> None:
        # A worker abandoned mid-operation holds the lock at most its limit.
        got = self._lock.acquire(timeout=5.0)
        try:
            self._db.close()
        finally:
            if got:
                self._lock.release()


# KEYS: the entry, the LRU index (a sorted set by last use), the size table
# (a hash) and the byte total. ARGV: the body, now, the bound in bytes.
_PUT_SCRIPT = """
local old = tonumber(redis.call('HGET', KEYS[3], KEYS[1]) or '0')
redis.call('SET', KEYS[1], ARGV[1])
redis.call('HSET', KEYS[3], KEYS[1], #ARGV[1])
redis.call('ZADD', KEYS[2], ARGV[2], KEYS[1])
local total = redis.call('INCRBY', KEYS[4], #ARGV[1] - old)
while total > tonumber(ARGV[3]) do
    local oldest = redis.call('ZPOPMIN', KEYS[2])
    if #oldest == 0 then break end
    local size = tonumber(redis.call('HGET', KEYS[3], oldest[1]) or '0')
    redis.call('DEL', oldest[1])
    redis.call('HDEL', KEYS[3], oldest[1])
    total = redis.call('DECRBY', KEYS[4], size)
end
return total
"""

# KEYS as for _PUT_SCRIPT: an entry leaves the index and the total with its body.
_DELETE_SCRIPT = """
local size = redis.call('HGET', KEYS[3], KEYS[1])
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], KEYS[1])
if size then
    redis.call('HDEL', KEYS[3], KEYS[1])
    redis.call('DECRBY', KEYS[4], tonumber(size))
end
"""

_GET_SCRIPT = """
local body = redis.call('GET', KEYS[1])
if body then redis.call('ZADD', KEYS[2], ARGV[1], KEYS[1]) end
return body
"""


class RedisCache:
    """Settled answers in Redis, shared by every machine that uses it; bounded
    by bytes with least-recently-used eviction done inside one server-side
    script, so concurrent writers keep the total exact. Each operation runs
    on a worker thread through redis' blocking client (so under every anyio
    backend, never blocking the loop); ``ResponseCache`` bounds its wait and
    turns any failure into a miss. An entry that is not JSON is dropped."""

    kind = "redis"

    def __init__(
        self, url: str, *, prefix: str, timeout: float, max_bytes: int = DEFAULT_STORE_BYTES
    ) -> None:
        import hashlib

        self._redis, self.errors = _redis_link.connect(url, timeout=timeout, setting="cache_store")
        self._hash = hashlib.sha256
        self._url, self._timeout = url, timeout
        self._put = self._redis.register_script(_PUT_SCRIPT)
        self._get = self._redis.register_script(_GET_SCRIPT)
        self._delete = self._redis.register_script(_DELETE_SCRIPT)
        self._prefix = f"{prefix}cache:"
        self._index = [f"{self._prefix}lru", f"{self._prefix}sizes", f"{self._prefix}bytes"]
        self.max_bytes = max_bytes
        self.hits = 0
        self.misses = 0

    def _key(self, key: str) -> str:
        return self._prefix + self._hash(key.encode()).hexdigest()

    def get_sync(self, key: str, limit: float = 0.0) -> Any | None:
        body = self._get(keys=[self._key(key), self._index[0]], args=[time.time()])
        if body is None:
            self.misses += 1
            return None
        try:
            value = orjson.loads(body)
        except orjson.JSONDecodeError:
            # Not one of ours (or damaged): a miss, and dropped so it is not read again.
            _log.warning("dravina: an unreadable entry of the redis cache was dropped")
            self.delete_sync(key)
            self.misses += 1
            return None
        self.hits += 1
        return value

    def put_sync(self, key: str, body: bytes, limit: float = 0.0) -> None:
        self._put(keys=[self._key(key), *self._index], args=[body, time.time(), self.max_bytes])

    def delete_sync(self, key: str, limit: float = 0.0) -> None:
        self._delete(keys=[self._key(key), *self._index])

    async def get(self, key: str) -> Any | None:
        try:
            return await _files.offload(self.get_sync, key, limit=self._timeout * 2)
        except self.errors:
            _log.debug("redis cache read failed", exc_info=True)
            self.misses += 1
            return None

    async def put(self, key: str, body: bytes) -> None:
        try:
            await _files.offload(self.put_sync, key, body, limit=self._timeout * 2)
        except self.errors:
            _log.debug("redis cache write failed", exc_info=True)

    async def delete(self, key: str) -> None:
        try:
            await _files.offload(self.delete_sync, key, limit=self._timeout * 2)
        except self.errors:
            _log.debug("redis cache delete failed", exc_info=True)

    def clear(self) -> None:
        try:
            keys = list(self._redis.scan_iter(match=f"{self._prefix}*"))
            if keys:
                self._redis.delete(*keys)
        except self.errors:
            _log.debug("redis cache clear failed", exc_info=True)
        self.hits = 0
        self.misses = 0

    def stats(self) -> dict[str, Any]:
        return {
            "hits": self.hits,
            "misses": self.misses,
            "max_bytes": self.max_bytes,
            "path": "redis",
        }

    async def aclose(self) -> None:
        self._redis.close()


class ResponseCache:
    """Both tiers behind one face. ``get`` reads the memory tier alone (a
    hit costs a dictionary lookup); ``lookup`` falls through to the shared
    store. ``clear`` and ``stats`` are for callers on any thread."""

    def __init__(
        self,
        memory: MemoryCache,
        store: DiskCache | RedisCache | None = None,
        *,
        namespace: str = "",
        validate: Callable[[Key, Any], bool] | None = None,
        keep: Callable[[Key, Any], Any] | None = None,
        store_timeout: float = 2.0,
    ) -> None:
        self.memory = memory
        self.store = store
        self._namespace = namespace
        # Whether an entry matches its operation's schema: nothing else is
        # kept, and an entry read back from a shared store that does not
        # (written by an older version, or by hand) is dropped, not served.
        self._validate = validate
        # The form an entry read back from the shared store is kept and
        # served in (the same as an answer that came from the service).
        self._keep = keep
        self.store_timeout = store_timeout
        self._store_down_until = 0.0
        self._warned = False

    def _text(self, key: Key) -> str:
        # The shared store's name of an entry: stable across processes.
        return f"{self._namespace}|{key!r}"

    def get(self, key: Key) -> Any | None:
        return self.memory.get(key)

    def _store_open(self) -> bool:
        return self.store is not None and time.monotonic() >= self._store_down_until

    async def _store_io(self, fn: Callable[..., Any], *args: Any, limit: float) -> Any:
        """One store operation off the loop, waited for at most ``limit``
        seconds. A failure or stall is a miss, and the store is skipped for
        ``RETRY_STORE_AFTER`` seconds (as the pacer falls back), so one stall
        costs one wait, not one per symbol; it is never the server's fault."""
        assert self.store is not None
        try:
            return await _files.offload(fn, *args, limit, limit=limit)
        except self.store.errors as exc:
            self._store_down_until = time.monotonic() + RETRY_STORE_AFTER
            if not self._warned:
                self._warned = True
                _log.warning(
                    "dravina: the shared cache (%s) did not answer (%s); answers stay in memory for %gs",
                    self.store.kind,
                    type(exc).__name__,
                    RETRY_STORE_AFTER,
                )
            return None

    async def lookup(self, key: Key, *, limit: float | None = None) -> Any | None:
        value = self.memory.get(key)
        if value is not None or not self._store_open():
            return value
        assert self.store is not None
        limit = self.store_timeout if limit is None else min(limit, self.store_timeout)
        if limit <= 0:
            return None
        text = self._text(key)
        value = await self._store_io(self.store.get_sync, text, limit=limit)
        if value is not None and self._validate is not None and not self._validate(key, value):
            _log.warning("dravina: an invalid entry of the %s cache was dropped", self.store.kind)
            await self._store_io(self.store.delete_sync, text, limit=limit)
            value = None
        if value is not None:
            _log.debug("%s cache hit: %s", self.store.kind, text)
            if self._keep is not None:
                value = self._keep(key, value)
            self.memory.put(key, value, size_of(value), None)
        return value

    async def put(
        self,
        key: Key,
        value: Any,
        *,
        settled: bool,
        ttl: float,
        size: int | None = None,
        limit: float | None = None,
    ) -> None:
        if self._validate is not None and not self._validate(key, value):
            return
        if settled and self._store_open():
            assert self.store is not None
            body = orjson.dumps(value, default=_plain)
            limit = self.store_timeout if limit is None else min(limit, self.store_timeout)
            if limit > 0:
                await self._store_io(self.store.put_sync, self._text(key), body, limit=limit)
        self.memory.put(
            key, value, size_of(value) if size is None else size, None if settled else ttl
        )

    def clear(self) -> None:
        """Drop every entry of both tiers and reset the counters."""
        self.memory.clear()
        if self.store is not None:
            self.store.clear()

    def stats(self) -> dict[str, Any]:
        """Hits, misses, entries and bytes of each tier (``disk`` None when off)."""
        result: dict[str, Any] = self.memory.stats()
        result["disk"] = None if self.store is None else self.store.stats()
        return result

    async def aclose(self) -> None:
        if self.store is not None:
            await self.store.aclose()


_FLAT = frozenset({str, int, float, bool, type(None), bytes})
_NONE = type(None)
_FLOAT = sys.getsizeof(0.0)
_EMPTY_TEXT = sys.getsizeof("")  # an ASCII text holds this and one byte a character
_SMALL_INT = 1 << 60
_SMALL_INT_BYTES = 32  # the most an int below 2**60 in magnitude holds (floats hold less)


def size_of(value: Any) -> int:
    """The bytes an answer holds, as it counts in the memory cache's bound.

    ``sys.getsizeof`` of the containers and what they hold (compact columns
    count their buffers); a column of plain cells is counted from its kinds
    of cell at once, by the most a cell of that kind holds. An object reached
    twice, or a value the interpreter shares, is counted each time, so the
    figure errs high, never low. A walk of the containers: nothing is serialised.
    """
    kind = type(value)
    if kind is dict:
        return sys.getsizeof(value) + sum(sys.getsizeof(k) + size_of(v) for k, v in value.items())
    if kind is list or kind is tuple:
        return sys.getsizeof(value) + _cells(value)
    return sys.getsizeof(value)


def _cells(items: list[Any] | tuple[Any, ...]) -> int:
    kinds = set(map(type, items))
    if not kinds <= _FLAT:
        return sum(map(size_of, items))
    cells: Any = items
    if _NONE in kinds:  # None is shared: a missing cell holds nothing
        kinds.discard(_NONE)
        cells = [cell for cell in items if cell is not None]
    if not cells:
        return 0
    if kinds == {float}:
        return _FLOAT * len(cells)
    if kinds <= {int, float, bool} and min(cells) > -_SMALL_INT and max(cells) < _SMALL_INT:
        return _SMALL_INT_BYTES * len(cells)
    if kinds == {str}:
        text = "".join(cells)
        if text.isascii():
            return _EMPTY_TEXT * len(cells) + len(text)
    return sum(map(sys.getsizeof, cells))


# -- the trading calendar of one service --------------------------------------

CALENDAR_VERSION = 1
CALENDAR_MAX_AGE = 86400.0


def calendar_path(directory: Path, base_url: str) -> Path:
    """The calendar cache file of the service at ``base_url``: each service
    (the sandbox, a staging host, the real one) has its own, so one's
    sessions never decide what has settled for another."""
    import hashlib

    digest = hashlib.sha256(base_url.encode()).hexdigest()[:16]
    return directory / f"calendar-{digest}.json"


def load_calendar(path: Path, max_age: float = CALENDAR_MAX_AGE) -> list[Any] | None:
    """The sessions saved at ``path`` while fresh; None when missing, stale,
    not ours (a link, another user's, writable by others) or unreadable."""
    import datetime as _dt

    raw = _files.read_private(path)
    if raw is None:
        return None
    try:
        doc = orjson.loads(raw)
        if not isinstance(doc, dict) or doc.get("version") != CALENDAR_VERSION:
            return None
        age = abs(time.time() - float(doc["saved_at"]))
        if not age <= max_age:  # NaN too
            return None
        sessions = doc["sessions"]
        if not isinstance(sessions, list):
            return None
        return [_dt.date.fromisoformat(day) for day in sessions]
    except (orjson.JSONDecodeError, KeyError, TypeError, ValueError):
        _log.debug("calendar cache file unreadable", exc_info=True)
        return None


def save_calendar(path: Path, sessions: list[Any]) -> None:
    """Replace ``path`` whole with the sessions (private to the user); a
    failure is logged at DEBUG and leaves no file behind."""
    doc = {
        "version": CALENDAR_VERSION,
        "saved_at": time.time(),
        "sessions": [d.isoformat() for d in sessions],
    }
    try:
        _files.write_private(path, orjson.dumps(doc))
    except OSError:
        _log.debug("calendar cache file not written", exc_info=True)
