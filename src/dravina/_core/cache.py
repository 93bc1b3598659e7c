"""The engine's answer cache: a bounded in-memory LRU and an optional store
of settled answers shared by the processes of one machine (SQLite) or of
many machines (Redis).

Entries are decoded answers keyed by text. Settled entries (data whose date
range has closed, as the trading calendar says) never expire; the others
expire after the configured TTL. Only settled entries go to disk: they are
what a research script re-run tomorrow would otherwise download again.

Answers served from the memory tier are the cached objects themselves (a hit
costs a dictionary lookup, not a decode): callers treat them as read-only.

``stats()`` and ``clear()`` are called from other threads than the engine's
loop; a ``threading.Lock`` guards each tier and is never held across an
``await`` or a call into user code.
"""

from __future__ import annotations

import logging
import sqlite3
import threading
import time
from collections import OrderedDict
from pathlib import Path
from typing import Any

import orjson

__all__ = ["MemoryCache", "DiskCache", "RedisCache", "ResponseCache", "DEFAULT_STORE_BYTES"]

DEFAULT_STORE_BYTES = 1 << 30  # the bound of a shared store of settled answers

_log = logging.getLogger("dravina.cache")

# (value, size in bytes, expiry as a monotonic time or None when settled)
_Entry = tuple[Any, int, float | None]
Key = Any  # any hashable: the engine uses tuples


class MemoryCache:
    """LRU bounded by entries and by bytes (the size of each answer's JSON)."""

    __slots__ = ("_entries", "_lock", "max_size", "max_bytes", "_bytes", "hits", "misses", "_clock")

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


class DiskCache:
    """Settled answers in one SQLite file (WAL mode), safe to share between
    processes: SQLite's locking orders the writers, and a writer killed
    mid-transaction leaves the last committed state readable.

    Bounded by bytes: past ``max_bytes`` the least recently used entries go.
    Any SQLite failure is logged at DEBUG and counts as a miss; the disk tier
    never fails a request.
    """

    kind = "file"

    def __init__(self, path: Path, max_bytes: int = DEFAULT_STORE_BYTES) -> None:
        self.path = path
        self.max_bytes = max_bytes
        self.hits = 0
        self.misses = 0
        self._lock = threading.Lock()
        path.parent.mkdir(parents=True, exist_ok=True)
        self._db = sqlite3.connect(path, timeout=10.0, isolation_level=None, check_same_thread=False)
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute("PRAGMA synchronous=NORMAL")
        self._db.execute(_SCHEMA)

    async def get(self, key: str) -> Any | None:
        try:
            with self._lock:
                row = self._db.execute("SELECT body FROM answers WHERE key = ?", (key,)).fetchone()
                if row is None:
                    self.misses += 1
                    return None
                self._db.execute("UPDATE answers SET used_at = ? WHERE key = ?", (time.time(), key))
                self.hits += 1
            return orjson.loads(row[0])
        except (sqlite3.Error, orjson.JSONDecodeError) as exc:
            _log.debug("disk cache read failed: %s", type(exc).__name__, exc_info=True)
            self.misses += 1
            return None

    async def put(self, key: str, body: bytes) -> None:
        try:
            with self._lock:
                self._db.execute("BEGIN IMMEDIATE")
                try:
                    self._db.execute(
                        "INSERT OR REPLACE INTO answers (key, body, size, used_at) VALUES (?, ?, ?, ?)",
                        (key, body, len(body), time.time()),
                    )
                    self._evict()
                    self._db.execute("COMMIT")
                except BaseException:
                    self._db.execute("ROLLBACK")
                    raise
        except sqlite3.Error:
            _log.debug("disk cache write failed", exc_info=True)

    def _evict(self) -> None:
        (total,) = self._db.execute("SELECT COALESCE(SUM(size), 0) FROM answers").fetchone()
        if total <= self.max_bytes:
            return
        excess = total - self.max_bytes
        for key, size in self._db.execute("SELECT key, size FROM answers ORDER BY used_at").fetchall():
            self._db.execute("DELETE FROM answers WHERE key = ?", (key,))
            excess -= size
            if excess <= 0:
                break

    def clear(self) -> None:
        try:
            with self._lock:
                self._db.execute("DELETE FROM answers")
                self.hits = 0
                self.misses = 0
        except sqlite3.Error:
            _log.debug("disk cache clear failed", exc_info=True)

    def stats(self) -> dict[str, Any]:
        try:
            with self._lock:
                size, total = self._db.execute(
                    "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM answers"
                ).fetchone()
        except sqlite3.Error:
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
        with self._lock:
            self._db.close()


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

_GET_SCRIPT = """
local body = redis.call('GET', KEYS[1])
if body then redis.call('ZADD', KEYS[2], ARGV[1], KEYS[1]) end
return body
"""


class RedisCache:
    """Settled answers in Redis, shared by every machine that uses it; bounded
    by bytes with least-recently-used eviction done inside one server-side
    script, so concurrent writers keep the total exact. Unreachable Redis
    counts as a miss (logged at DEBUG), never as a failed request."""

    kind = "redis"

    def __init__(self, url: str, *, prefix: str, timeout: float, max_bytes: int = DEFAULT_STORE_BYTES) -> None:
        import hashlib

        import redis.asyncio as aioredis
        from redis.exceptions import RedisError

        self._errors: tuple[type[BaseException], ...] = (RedisError, OSError)
        self._hash = hashlib.sha256
        self._url, self._timeout = url, timeout
        self._redis = aioredis.Redis.from_url(url, socket_timeout=timeout, socket_connect_timeout=timeout)
        self._put = self._redis.register_script(_PUT_SCRIPT)
        self._get = self._redis.register_script(_GET_SCRIPT)
        self._prefix = f"{prefix}cache:"
        self._index = [f"{self._prefix}lru", f"{self._prefix}sizes", f"{self._prefix}bytes"]
        self.max_bytes = max_bytes
        self.hits = 0
        self.misses = 0

    def _key(self, key: str) -> str:
        return self._prefix + self._hash(key.encode()).hexdigest()

    async def get(self, key: str) -> Any | None:
        try:
            body = await self._get(keys=[self._key(key), self._index[0]], args=[time.time()])
        except self._errors:
            _log.debug("redis cache read failed", exc_info=True)
            body = None
        if body is None:
            self.misses += 1
            return None
        self.hits += 1
        return orjson.loads(body)

    async def put(self, key: str, body: bytes) -> None:
        try:
            await self._put(keys=[self._key(key), *self._index], args=[body, time.time(), self.max_bytes])
        except self._errors:
            _log.debug("redis cache write failed", exc_info=True)

    def clear(self) -> None:
        # Called from any thread, so not through the loop-bound async client.
        import redis

        try:
            client = redis.Redis.from_url(self._url, socket_timeout=self._timeout)
            with client:
                keys = list(client.scan_iter(match=f"{self._prefix}*"))
                if keys:
                    client.delete(*keys)
        except self._errors:
            _log.debug("redis cache clear failed", exc_info=True)
        self.hits = 0
        self.misses = 0

    def stats(self) -> dict[str, Any]:
        return {"hits": self.hits, "misses": self.misses, "max_bytes": self.max_bytes, "path": "redis"}

    async def aclose(self) -> None:
        await self._redis.aclose()


class ResponseCache:
    """Both tiers behind one face. ``get`` reads the memory tier alone (a
    hit costs a dictionary lookup); ``lookup`` falls through to the shared
    store. ``clear`` and ``stats`` are for callers on any thread."""

    def __init__(
        self, memory: MemoryCache, store: DiskCache | RedisCache | None = None, *, namespace: str = ""
    ) -> None:
        self.memory = memory
        self.store = store
        self._namespace = namespace

    def _text(self, key: Key) -> str:
        # The shared store's name of an entry: stable across processes.
        return f"{self._namespace}|{key!r}"

    def get(self, key: Key) -> Any | None:
        return self.memory.get(key)

    async def lookup(self, key: Key) -> Any | None:
        value = self.memory.get(key)
        if value is not None or self.store is None:
            return value
        text = self._text(key)
        value = await self.store.get(text)
        if value is not None:
            _log.debug("%s cache hit: %s", self.store.kind, text)
            self.memory.put(key, value, _size_of(value), None)
        return value

    async def put(self, key: Key, value: Any, *, settled: bool, ttl: float, size: int | None = None) -> None:
        if self.store is not None and settled:
            body = orjson.dumps(value)
            await self.store.put(self._text(key), body)
            size = len(body)
        self.memory.put(key, value, _size_of(value) if size is None else size, None if settled else ttl)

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


def _size_of(value: Any) -> int:
    return len(orjson.dumps(value))
