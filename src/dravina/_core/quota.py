"""Where the engine's pacing counters live: in this process, in a file shared
by the processes of one machine, or in Redis shared by many machines.

A daily quota belongs to an API key, not to a process. Every pacer here uses
the core's ``TokenBucket`` for the rule itself (refill, roll-over,
next-window booking, budgeted waits, the Vietnamese errors, correction from
the server's headers and limits record); a shared store only holds the
bucket's counters between two steps. One step (a booking, a correction) is:
load the shared counters into the bucket, let the bucket decide, store the
counters back, all as one atomic transaction of the store:

- ``FileStore``: a small memory-mapped record under an exclusive ``flock``
  (the kernel drops the lock of a killed process, and a record is written
  whole or detected as torn by its checksum);
- ``RedisStore``: optimistic concurrency in one server-side script: the
  script writes the new counters only if the version the step started from
  is still current, else returns the current record and the step is redone.
  An uncontended booking is one round trip.

When the shared store cannot be reached the pacer warns once and goes on with
the counters it last saw (in-process pacing), saying so in ``state``; it
tries the store again every ``RETRY_SHARED_AFTER`` seconds.
"""

from __future__ import annotations

import fcntl
import logging
import mmap
import os
import struct
import time
import warnings
import zlib
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, TypeVar

from dravina._core.throttle import TokenBucket
from dravina.exceptions import ConfigurationError

__all__ = ["Pacer", "MemoryPacer", "SharedPacer", "FileStore", "RedisStore", "make_pacer"]

_log = logging.getLogger("dravina.quota")
T = TypeVar("T")

# The counters of the bucket, in the order a record stores them.
FIELDS = ("_known", "_limit", "_remaining", "_tokens", "_reset_at", "_updated_at",
          "_pending_next_window", "_capacity")
RETRY_SHARED_AFTER = 5.0

Counters = tuple[float, ...]


class Pacer:
    """The engine's view of pacing: book before each request, correct from
    each answer, report a snapshot."""

    bucket: TokenBucket
    store_name = "memory"

    async def acquire(self, *, budget: float | None = None) -> None:
        raise NotImplementedError

    async def seed(self, limits: Mapping[str, Any]) -> None:
        raise NotImplementedError

    async def observe(self, headers: Any) -> None:
        raise NotImplementedError

    @property
    def state(self) -> dict[str, Any]:
        state: dict[str, Any] = dict(self.bucket.state)
        state["store"] = self.store_name
        return state

    async def aclose(self) -> None:
        return None


class MemoryPacer(Pacer):
    """In-process pacing: the bucket alone."""

    def __init__(self, bucket: TokenBucket) -> None:
        self.bucket = bucket

    async def acquire(self, *, budget: float | None = None) -> None:
        await self.bucket.acquire(budget=budget)

    async def seed(self, limits: Mapping[str, Any]) -> None:
        self.bucket.seed(limits)

    async def observe(self, headers: Any) -> None:
        self.bucket.observe(headers)


def _dump(bucket: TokenBucket) -> Counters:
    return tuple(float(getattr(bucket, name)) for name in FIELDS)


def _load(bucket: TokenBucket, counters: Counters) -> None:
    for name, value in zip(FIELDS, counters):
        setattr(bucket, name, value)


class SharedPacer(Pacer):
    """Pacing against counters held by a shared store."""

    def __init__(self, bucket: TokenBucket, store: FileStore | RedisStore) -> None:
        self.bucket = bucket
        self.store = store
        self._fallback_since: float | None = None
        self._warned = False

    @property
    def store_name(self) -> str:  # type: ignore[override]
        if self._fallback_since is not None:
            return f"memory (fallback: {self.store.kind} unreachable)"
        return self.store.kind

    async def acquire(self, *, budget: float | None = None) -> None:
        allowed = self.bucket._max_wait if budget is None else max(0.0, budget)

        def book() -> float:
            if not self.bucket._known:
                return 0.0
            with self.bucket._lock:
                wait: float = self.bucket._reserve(allowed)
            return wait

        wait = await self._step(book)
        if wait > 0:
            await self.bucket._sleep_for(wait)

    async def seed(self, limits: Mapping[str, Any]) -> None:
        await self._step(lambda: self.bucket.seed(limits))

    async def observe(self, headers: Any) -> None:
        await self._step(lambda: self.bucket.observe(headers))

    async def _step(self, step: Callable[[], T]) -> T:
        """Run one step of the bucket on the shared counters (or, while the
        store is unreachable, on the local ones)."""
        if self._fallback_since is not None:
            if time.monotonic() - self._fallback_since < RETRY_SHARED_AFTER:
                return step()
            self._fallback_since = None
        before = _dump(self.bucket)
        try:
            return await self.store.transact(self.bucket, step)
        except self.store.unreachable as exc:
            # The step may have run before the store failed: run it once, here.
            _load(self.bucket, before)
            self._fallback_since = time.monotonic()
            if not self._warned:
                self._warned = True
                message = (
                    f"dravina: kho hạn mức chung ({self.store.kind}) không truy cập được "
                    f"({type(exc).__name__}); tạm rải request bằng bộ đếm trong tiến trình này."
                )
                warnings.warn(message, RuntimeWarning, stacklevel=2)
                _log.warning(message)
            return step()

    async def aclose(self) -> None:
        await self.store.aclose()


# -- one machine ------------------------------------------------------------

_RECORD = struct.Struct("<4sI8dI")  # magic, version, counters, crc32 of the rest
_MAGIC = b"DVQ1"


class FileStore:
    """The counters in a small file mapped into memory, changed under an
    exclusive ``flock``: safe between the processes of one machine, no
    server needed."""

    kind = "file"
    unreachable: tuple[type[BaseException], ...] = (OSError,)

    def __init__(self, path: Path) -> None:
        self.path = path
        path.parent.mkdir(parents=True, exist_ok=True)
        self._fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        if os.fstat(self._fd).st_size < _RECORD.size:
            os.ftruncate(self._fd, _RECORD.size)
        self._map = mmap.mmap(self._fd, _RECORD.size)

    def _read(self) -> tuple[int, Counters] | None:
        magic, version, *rest = _RECORD.unpack_from(self._map)
        counters, crc = tuple(rest[:-1]), rest[-1]
        body = self._map[: _RECORD.size - 4]
        if magic != _MAGIC or zlib.crc32(body) != crc:
            return None  # never written, or torn: the bucket's own counters stand
        return version, counters

    def _write(self, version: int, counters: Counters) -> None:
        body = _RECORD.pack(_MAGIC, version, *counters, 0)[:-4]
        self._map[: _RECORD.size] = body + struct.pack("<I", zlib.crc32(body))

    async def transact(self, bucket: TokenBucket, step: Callable[[], T]) -> T:
        fcntl.flock(self._fd, fcntl.LOCK_EX)
        try:
            record = self._read()
            if record is not None:
                _load(bucket, record[1])
            result = step()
            self._write((record[0] + 1) if record else 1, _dump(bucket))
            return result
        finally:
            fcntl.flock(self._fd, fcntl.LOCK_UN)

    async def aclose(self) -> None:
        if not self._map.closed:
            self._map.close()
            os.close(self._fd)


# -- many machines ----------------------------------------------------------

# KEYS[1]: the record. ARGV[1]: the version the step started from; ARGV[2]:
# the new counters. Writes and answers {version} when nobody wrote in
# between, else answers the current {version, counters} unchanged.
_CAS_SCRIPT = """
local current = redis.call('HMGET', KEYS[1], 'v', 'c')
local version = tonumber(current[1]) or 0
if version ~= tonumber(ARGV[1]) then
    return {version, current[2]}
end
redis.call('HSET', KEYS[1], 'v', version + 1, 'c', ARGV[2])
redis.call('EXPIRE', KEYS[1], 259200)
return {version + 1}
"""

_COUNTERS = struct.Struct("<8d")


class RedisStore:
    """The counters in one Redis hash, changed by a compare-and-set script."""

    kind = "redis"

    def __init__(self, url: str, *, key: str, timeout: float) -> None:
        try:
            import redis.asyncio as aioredis
            from redis.exceptions import ConnectionError as RedisConnectionError
            from redis.exceptions import TimeoutError as RedisTimeoutError
        except ImportError:
            raise ConfigurationError(
                "quota_store=redis://… cần gói redis: pip install 'dravina[redis]'."
            ) from None
        self.unreachable = (RedisConnectionError, RedisTimeoutError, OSError)
        self._redis = aioredis.Redis.from_url(
            url, socket_timeout=timeout, socket_connect_timeout=timeout
        )
        self._script = self._redis.register_script(_CAS_SCRIPT)
        self._key = key
        self._version = -1  # unknown: the first step learns the record
        self.round_trips = 0

    async def transact(self, bucket: TokenBucket, step: Callable[[], T]) -> T:
        while True:
            result = step()
            self.round_trips += 1
            answer = await self._script(
                keys=[self._key], args=[self._version, _COUNTERS.pack(*_dump(bucket))]
            )
            if len(answer) == 1:
                self._version = int(answer[0])
                return result
            # Someone else wrote first: redo the step on their counters.
            self._version = int(answer[0])
            if answer[1] is not None:
                _load(bucket, _COUNTERS.unpack(answer[1]))

    async def aclose(self) -> None:
        await self._redis.aclose()


def make_pacer(
    bucket: TokenBucket,
    spec: str,
    *,
    api_key: str | None,
    cache_dir: Path,
    redis_prefix: str,
    redis_timeout: float,
) -> Pacer:
    """The pacer a ``quota_store`` setting names (already checked by config)."""
    if spec == "memory":
        return MemoryPacer(bucket)
    # Counters are per key; the key itself never reaches a file name or Redis.
    scope = _key_digest(api_key)
    if spec == "file" or spec.startswith("file:"):
        path = Path(spec[5:]) if spec.startswith("file:") else cache_dir / f"quota-{scope}.bin"
        return SharedPacer(bucket, FileStore(path))
    return SharedPacer(bucket, RedisStore(spec, key=f"{redis_prefix}quota:{scope}", timeout=redis_timeout))


def _key_digest(api_key: str | None) -> str:
    import hashlib

    return hashlib.sha256((api_key or "").encode()).hexdigest()[:16]

