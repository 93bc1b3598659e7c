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

When the shared store cannot be reached, or does not answer in time (the
store's timeout, and at most half the call's time left), the pacer warns
once and goes on with the counters it last saw (in-process pacing), saying so
in ``state``; it tries the store again every ``RETRY_SHARED_AFTER`` seconds.
Each step runs on a worker thread (the store's I/O never blocks the event
loop, and works under every anyio backend); a stalled store is never
reported as the server's fault.

The quota file is private (0600), opened without following a link, refused
when it is another user's or writable by others, and a record whose reset
lies further away than one quota window is not believed.
"""

from __future__ import annotations

import fcntl
import logging
import math
import mmap
import os
import struct
import threading
import time
import warnings
import zlib
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, TypeVar

from dravina._core import files as _files
from dravina._core import redis_link as _redis_link
from dravina._core.throttle import WINDOW_SECONDS, TokenBucket
from dravina.exceptions import ConfigurationError

__all__ = ["FileStore", "MemoryPacer", "Pacer", "RedisStore", "SharedPacer", "make_pacer"]

_log = logging.getLogger("dravina.quota")
T = TypeVar("T")

# The counters of the bucket, in the order a record stores them.
FIELDS = (
    "_known",
    "_limit",
    "_remaining",
    "_tokens",
    "_reset_at",
    "_updated_at",
    "_pending_next_window",
    "_capacity",
)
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

    async def observe(self, headers: Any, *, budget: float | None = None) -> None:
        raise NotImplementedError

    @property
    def state(self) -> dict[str, Any]:
        state: dict[str, Any] = dict(self.bucket.state)
        state["store"] = self.store_name
        return state

    async def aclose(self) -> None:
        return None

    def close(self) -> None:
        return None


class MemoryPacer(Pacer):
    """In-process pacing: the bucket alone."""

    def __init__(self, bucket: TokenBucket) -> None:
        self.bucket = bucket

    async def acquire(self, *, budget: float | None = None) -> None:
        await self.bucket.acquire(budget=budget)

    async def seed(self, limits: Mapping[str, Any]) -> None:
        self.bucket.seed(limits)

    async def observe(self, headers: Any, *, budget: float | None = None) -> None:
        self.bucket.observe(headers)


# -- the core's bucket, beyond its public methods ---------------------------------
# A shared store runs the bucket's rule on counters it loaded from elsewhere,
# so it needs what the core's TokenBucket specifies as underscored members:
# the counters (FIELDS), the clock, the lock guarding the counters, the
# booking step and the sleeper. These five functions are the only readers of
# them outside the core.


def _dump(bucket: TokenBucket) -> Counters:
    """The bucket's counters, in the order a record stores them."""
    return tuple(float(getattr(bucket, name)) for name in FIELDS)


def _load(bucket: TokenBucket, counters: Counters) -> None:
    """Puts counters read from a store into the bucket."""
    for name, value in zip(FIELDS, counters):
        setattr(bucket, name, value)


def _now(bucket: TokenBucket) -> float:
    """The bucket's clock (Unix seconds)."""
    return bucket._clock()


def _book(bucket: TokenBucket, budget: float | None) -> float:
    """Books one request on the bucket's counters, under its lock; returns the
    wait before it (0 while the quota is unknown). ``budget`` is the longest
    wait allowed (``None``: the bucket's own cap); a longer one raises the
    bucket's pacing error."""
    if not bucket._known:
        return 0.0
    allowed = bucket._max_wait if budget is None else max(0.0, budget)
    with bucket._lock:
        wait: float = bucket._reserve(allowed)
    return wait


async def _sleep(bucket: TokenBucket, seconds: float) -> None:
    """Sleeps a booked wait with the bucket's sleeper."""
    await bucket._sleep_for(seconds)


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
        bucket = self.bucket
        # The store gets at most half the time left; the rest is the request's.
        wait = await self._step(
            lambda: _book(bucket, budget), None if budget is None else max(0.0, budget) / 2
        )
        if wait > 0:
            await _sleep(bucket, wait)

    async def seed(self, limits: Mapping[str, Any]) -> None:
        await self._step(lambda: self.bucket.seed(limits))

    async def observe(self, headers: Any, *, budget: float | None = None) -> None:
        await self._step(
            lambda: self.bucket.observe(headers), None if budget is None else max(0.0, budget) / 2
        )

    async def _step(self, step: Callable[[], T], limit: float | None = None) -> T:
        """Run one step of the bucket on the shared counters (or, while the
        store is unreachable or stalled, on the local ones). The store is
        waited for at most ``limit`` seconds and its own timeout."""
        if self._fallback_since is not None:
            if time.monotonic() - self._fallback_since < RETRY_SHARED_AFTER:
                return step()
            self._fallback_since = None
        before = _dump(self.bucket)
        timeout = self.store.timeout if limit is None else min(limit, self.store.timeout)
        try:
            return await self.store.transact(self.bucket, step, timeout)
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

    def close(self) -> None:
        """Release the store now (a failed engine construction)."""
        self.store.close()


# -- one machine ------------------------------------------------------------

_RECORD = struct.Struct("<4sI8dI")  # magic, version, counters, crc32 of the rest
_MAGIC = b"DVQ1"


class FileStore:
    """The counters in a small file mapped into memory, changed under an
    exclusive ``flock``: safe between the processes of one machine, no
    server needed. The lock is waited for at most the step's limit (then
    :class:`~dravina._core.files.StoreStalled`, and the pacer falls back)."""

    kind = "file"
    # ValueError: the map closed under a step (the client closed meanwhile).
    unreachable: tuple[type[BaseException], ...] = (OSError, ValueError)

    def __init__(self, path: Path, *, timeout: float = 2.0) -> None:
        self.path = path
        self.timeout = timeout
        self._lock = threading.Lock()  # flock does not order this process's threads
        fd = _files.open_private(path, "quota_store")
        try:
            if os.fstat(fd).st_size < _RECORD.size:
                os.ftruncate(fd, _RECORD.size)
            self._map = mmap.mmap(fd, _RECORD.size)
        except (OSError, ValueError) as exc:
            os.close(fd)
            raise ConfigurationError(
                f"Không dùng được tệp {str(path)!r} của `quota_store` ({type(exc).__name__}); "
                "hãy chọn một đường dẫn khác."
            ) from exc
        self._fd = fd

    def _read(self, now: float) -> tuple[int, Counters] | None:
        magic, version, *rest = _RECORD.unpack_from(self._map)
        counters, crc = tuple(rest[:-1]), rest[-1]
        body = self._map[: _RECORD.size - 4]
        if magic != _MAGIC or zlib.crc32(body) != crc:
            return None  # never written, or torn: the bucket's own counters stand
        if not _believable(counters, now):
            _log.warning(
                "dravina: the quota file %r holds an impossible record; it is ignored",
                str(self.path),
            )
            return None
        return version, counters

    def _write(self, version: int, counters: Counters) -> None:
        body = _RECORD.pack(_MAGIC, version, *counters, 0)[:-4]
        self._map[: _RECORD.size] = body + struct.pack("<I", zlib.crc32(body))

    async def transact(
        self, bucket: TokenBucket, step: Callable[[], T], limit: float | None = None
    ) -> T:
        # Uncontended, the step runs here: a lock taken without waiting and a
        # record in memory never block the loop. Contended, a worker thread
        # waits for the lock, at most `limit`.
        if self._lock.acquire(blocking=False):
            try:
                try:
                    fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    pass
                else:
                    return self._step_locked(bucket, step)
            finally:
                self._lock.release()
        limit = self.timeout if limit is None else limit
        return await _files.offload(self._transact, bucket, step, limit, limit=limit + 0.5)

    def _step_locked(self, bucket: TokenBucket, step: Callable[[], T]) -> T:
        """The step on the file's record; the flock is held and released here."""
        try:
            record = self._read(_now(bucket))
            if record is not None:
                _load(bucket, record[1])
            result = step()
            self._write((record[0] + 1) if record else 1, _dump(bucket))
            return result
        finally:
            fcntl.flock(self._fd, fcntl.LOCK_UN)

    def _transact(self, bucket: TokenBucket, step: Callable[[], T], limit: float) -> T:
        end = time.monotonic() + limit
        if not self._lock.acquire(timeout=max(0.0, limit)):
            raise _files.StoreStalled("the quota file is busy in this process")
        try:
            pause = 0.001
            while True:
                try:
                    fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() >= end:
                        raise _files.StoreStalled(
                            "another process holds the quota file's lock"
                        ) from None
                    time.sleep(pause)
                    pause = min(pause * 2, 0.02)
            return self._step_locked(bucket, step)
        finally:
            self._lock.release()

    def close(self) -> None:
        got = self._lock.acquire(timeout=5.0)
        try:
            if not self._map.closed:
                self._map.close()
                os.close(self._fd)
        finally:
            if got:
                self._lock.release()

    async def aclose(self) -> None:
        self.close()


def _believable(counters: Counters, now: float) -> bool:
    """A record whose numbers a bucket could have written: finite, a limit
    and capacity not negative (tokens may be: booked ahead), and a reset no
    further away than one quota window."""
    values = dict(zip(FIELDS, counters))
    if not all(math.isfinite(v) for v in counters):
        return False
    if values["_limit"] < 0 or values["_capacity"] < 0:
        return False
    return values["_reset_at"] <= now + WINDOW_SECONDS + 60.0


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
    """The counters in one Redis hash, changed by a compare-and-set script,
    through redis' blocking client on a worker thread (so under asyncio and
    trio alike, and never blocking the loop)."""

    kind = "redis"

    def __init__(self, url: str, *, key: str, timeout: float) -> None:
        self._redis, self.unreachable = _redis_link.connect(
            url, timeout=timeout, setting="quota_store"
        )
        self.timeout = timeout
        self._script = self._redis.register_script(_CAS_SCRIPT)
        self._key = key
        self._version = -1  # unknown: the first step learns the record
        self._lock = threading.Lock()
        self.round_trips = 0

    async def transact(
        self, bucket: TokenBucket, step: Callable[[], T], limit: float | None = None
    ) -> T:
        limit = self.timeout if limit is None else limit
        return await _files.offload(self._transact, bucket, step, limit, limit=limit)

    def _transact(self, bucket: TokenBucket, step: Callable[[], T], limit: float) -> T:
        if not self._lock.acquire(timeout=max(0.0, limit)):
            raise _files.StoreStalled("the quota store is busy in this process")
        try:
            while True:
                result = step()
                self.round_trips += 1
                answer = self._script(
                    keys=[self._key], args=[self._version, _COUNTERS.pack(*_dump(bucket))]
                )
                if len(answer) == 1:
                    self._version = int(answer[0])
                    return result
                # Someone else wrote first: redo the step on their counters.
                self._version = int(answer[0])
                if answer[1] is not None:
                    _load(bucket, _COUNTERS.unpack(answer[1]))
        finally:
            self._lock.release()

    def close(self) -> None:
        self._redis.close()

    async def aclose(self) -> None:
        self.close()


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
        return SharedPacer(bucket, FileStore(path.expanduser(), timeout=redis_timeout))
    return SharedPacer(
        bucket, RedisStore(spec, key=f"{redis_prefix}quota:{scope}", timeout=redis_timeout)
    )


def _key_digest(api_key: str | None) -> str:
    import hashlib

    return hashlib.sha256((api_key or "").encode()).hexdigest()[:16]
