"""The answer cache's own rules, without an engine: the memory tier's bounds,
expiry and least-recently-used order, the shared stores' byte bound, and
what the two tiers together keep where."""

import contextlib
import sqlite3
import types

import pytest

from dravina._core import cache as _cache
from dravina._core.cache import DiskCache, MemoryCache, RedisCache, ResponseCache


class Clock:
    def __init__(self, now: float = 1000.0) -> None:
        self.now = now

    def __call__(self) -> float:
        return self.now


def play(cache: MemoryCache, clock: Clock, steps) -> None:
    for step, *args in steps:
        if step == "put":
            key, size, ttl = args
            cache.put(key, f"value of {key}", size, ttl)
        elif step == "get":
            cache.get(args[0])
        elif step == "tick":
            clock.now += args[0]
        elif step == "clear":
            cache.clear()
        else:  # pragma: no cover
            raise ValueError(step)


# (what it shows, max entries, max bytes, steps, keys kept, bytes counted after the steps)
MEMORY_CASES = [
    (
        "an expired entry's bytes are released when it is found expired",
        10,
        100,
        [("put", "a", 60, 5), ("tick", 6), ("get", "a"), ("put", "b", 60, 5)],
        ["b"],
        60,
    ),
    (
        "an entry expires when its ttl has passed exactly",
        10,
        100,
        [("put", "a", 10, 5), ("tick", 5)],
        [],
        10,
    ),
    (
        "a settled entry never expires",
        10,
        100,
        [("put", "a", 10, None), ("tick", 10**9)],
        ["a"],
        10,
    ),
    (
        "an answer larger than the byte bound is not kept and evicts nothing",
        10,
        100,
        [("put", "a", 40, None), ("put", "b", 40, None), ("put", "big", 101, None)],
        ["a", "b"],
        80,
    ),
    (
        "an answer of exactly the byte bound is kept",
        10,
        100,
        [("put", "a", 40, None), ("put", "full", 100, None)],
        ["full"],
        100,
    ),
    (
        "the byte bound evicts the least recently used until the new answer fits",
        10,
        100,
        [("put", "a", 40, None), ("put", "b", 40, None), ("put", "c", 40, None)],
        ["b", "c"],
        80,
    ),
    (
        "the entry bound keeps exactly max_size entries",
        2,
        100,
        [("put", "a", 1, None), ("put", "b", 1, None)],
        ["a", "b"],
        2,
    ),
    (
        "past the entry bound the least recently used goes",
        2,
        100,
        [("put", "a", 1, None), ("put", "b", 1, None), ("put", "c", 1, None)],
        ["b", "c"],
        2,
    ),
    (
        "a read refreshes an entry: the least recently read goes, not the first put",
        2,
        100,
        [("put", "a", 1, None), ("put", "b", 1, None), ("get", "a"), ("put", "c", 1, None)],
        ["a", "c"],
        2,
    ),
    (
        "a read refreshes an entry under the byte bound too",
        10,
        100,
        [("put", "a", 40, None), ("put", "b", 40, None), ("get", "a"), ("put", "c", 40, None)],
        ["a", "c"],
        80,
    ),
    (
        "replacing an entry counts its bytes once",
        10,
        100,
        [("put", "a", 60, None), ("put", "a", 30, None), ("put", "b", 60, None)],
        ["a", "b"],
        90,
    ),
    (
        "clear forgets the bytes too",
        10,
        100,
        [("put", "a", 40, None), ("clear",), ("put", "b", 100, None)],
        ["b"],
        100,
    ),
    ("max_size 0 keeps nothing", 0, 100, [("put", "a", 1, None)], [], 0),
]


@pytest.mark.parametrize(
    "max_size, max_bytes, steps, kept, counted",
    [case[1:] for case in MEMORY_CASES],
    ids=[case[0] for case in MEMORY_CASES],
)
def test_memory_tier(max_size, max_bytes, steps, kept, counted):
    clock = Clock()
    cache = MemoryCache(max_size, max_bytes, clock)
    play(cache, clock, steps)
    assert cache.stats()["bytes"] == counted
    keys = {key for step, *args in steps if step == "put" for key in args[:1]}
    found = sorted(key for key in keys if cache.get(key) is not None)
    assert found == sorted(kept)
    assert cache.stats()["size"] == len(kept)


def test_memory_counters_and_reads_that_do_not_count_a_miss():
    cache = MemoryCache(10, 100, Clock())
    cache.put("a", 1, 1, None)
    assert (
        cache.get("a") == 1 and cache.get("b") is None and cache.get("c", count_miss=False) is None
    )
    assert (cache.stats()["hits"], cache.stats()["misses"]) == (1, 1)
    cache.clear()
    assert cache.stats() == {
        "hits": 0,
        "misses": 0,
        "size": 0,
        "bytes": 0,
        "max_size": 10,
        "max_bytes": 100,
    }


# Shared stores of settled answers ---------------------------------------------


@pytest.fixture
def fake_time(monkeypatch):
    """The stores stamp each use with time.time(): a clock that moves one
    second per reading makes their least-recently-used order exact."""
    ticks = iter(range(1_000_000, 2_000_000))
    monkeypatch.setattr(_cache, "time", types.SimpleNamespace(time=lambda: float(next(ticks))))


@pytest.fixture(params=["file", "redis"])
async def store(request, tmp_path, fake_time):
    """A shared store bounded at 30 bytes: three answers of 10 bytes each."""
    if request.param == "file":
        made = DiskCache(tmp_path / "answers.sqlite3", max_bytes=30)
    else:
        server = request.getfixturevalue("redis_server")
        made = RedisCache(server.url, prefix=f"t{id(tmp_path)}:", timeout=1, max_bytes=30)
    yield made
    made.clear()
    await made.aclose()


TEN_BYTES = b'"' + b"x" * 8 + b'"'

# (what it shows, steps: ("put", key) or ("get", key), keys kept)
STORE_CASES = [
    (
        "answers up to exactly the bound are all kept",
        [("put", "k0"), ("put", "k1"), ("put", "k2")],
        ["k0", "k1", "k2"],
    ),
    (
        "past the bound the least recently used goes, and only as many as needed",
        [("put", "k0"), ("put", "k1"), ("put", "k2"), ("put", "k3")],
        ["k1", "k2", "k3"],
    ),
    (
        "a read refreshes an answer",
        [("put", "k0"), ("put", "k1"), ("put", "k2"), ("get", "k0"), ("put", "k3")],
        ["k0", "k2", "k3"],
    ),
    (
        "rewriting an answer counts its bytes once",
        [("put", "k0"), ("put", "k1"), ("put", "k1"), ("put", "k2")],
        ["k0", "k1", "k2"],
    ),
    (
        "a deleted answer gives its bytes back at once",
        [("put", "k0"), ("put", "k1"), ("put", "k2"), ("delete", "k2"), ("put", "k3")],
        ["k0", "k1", "k3"],
    ),
]


@pytest.mark.anyio
@pytest.mark.parametrize(
    "steps, kept", [case[1:] for case in STORE_CASES], ids=[case[0] for case in STORE_CASES]
)
async def test_shared_store_bound(store, steps, kept):
    for step, key in steps:
        if step == "put":
            await store.put(key, TEN_BYTES)
        elif step == "delete":
            await store.delete(key)
        else:
            assert await store.get(key) == "x" * 8
    keys = sorted({key for _, key in steps})
    found = [key for key in keys if await store.get(key) is not None]
    assert found == kept


def rows_of(path):
    """(entries, bytes) counted from the rows themselves."""
    with contextlib.closing(sqlite3.connect(path)) as db:
        return db.execute("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM answers").fetchone()


@pytest.mark.anyio
async def test_disk_totals_follow_every_writer_of_the_file(tmp_path, fake_time):
    """Two caches on one file (two processes) and a writer of the previous
    version (plain SQL, no bookkeeping of its own): the running totals stay
    those of the rows, and the bound holds over all their writes."""
    path = tmp_path / "answers.sqlite3"
    one, two = DiskCache(path, max_bytes=100), DiskCache(path, max_bytes=100)
    one.put_sync("k0", TEN_BYTES)
    two.put_sync("k1", TEN_BYTES * 2)
    two.put_sync("k0", b"y" * 30)  # rewritten by the other
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as old:
        old.execute("INSERT OR REPLACE INTO answers VALUES ('k1', x'00', 1, 0)")
        old.execute("INSERT OR REPLACE INTO answers VALUES ('k2', x'00', 5, 0)")
        old.execute("DELETE FROM answers WHERE key = 'k2'")
        old.execute("UPDATE answers SET used_at = 5e6 WHERE key = 'k1'")  # its read: the latest use
    assert (one.stats()["size"], one.stats()["bytes"]) == rows_of(path) == (2, 31)
    one.delete_sync("k0")
    for i in range(25):
        (one if i % 2 else two).put_sync(f"n{i}", TEN_BYTES)
    assert (one.stats()["size"], one.stats()["bytes"]) == rows_of(path) == (10, 91)
    with contextlib.closing(sqlite3.connect(path)) as db:
        assert db.execute("SELECT 1 FROM answers WHERE key = 'k1'").fetchone()  # evicted last
    two.clear()
    assert (one.stats()["size"], one.stats()["bytes"]) == (0, 0)
    await one.aclose()
    await two.aclose()


@pytest.mark.anyio
async def test_disk_file_of_the_previous_version_gets_its_totals_once(tmp_path, fake_time):
    path = tmp_path / "answers.sqlite3"
    with contextlib.closing(sqlite3.connect(path)) as old:
        old.execute(_cache._SCHEMA)
        old.executemany(
            "INSERT INTO answers VALUES (?, ?, 10, ?)",
            [(f"k{i}", TEN_BYTES, float(i)) for i in range(5)],
        )
        old.commit()
    path.chmod(0o600)
    disk = DiskCache(path, max_bytes=40)
    assert (disk.stats()["size"], disk.stats()["bytes"]) == (5, 50)
    await disk.put("new", TEN_BYTES)  # past the bound: the two least recently used go
    kept = [key for key in ("k0", "k1", "k2", "k3", "k4", "new") if await disk.get(key)]
    assert kept == ["k2", "k3", "k4", "new"]
    again = DiskCache(path, max_bytes=40)  # already built: opened as is
    assert again.stats()["bytes"] == rows_of(path)[1] == 40
    await disk.aclose()
    await again.aclose()


# Both tiers together ------------------------------------------------------------


@pytest.fixture
def anyio_backend():
    return "asyncio"


@pytest.mark.anyio
async def test_tiers_keep_settled_answers_in_the_store_and_promote_its_hits(tmp_path):
    clock = Clock()
    disk = DiskCache(tmp_path / "answers.sqlite3")
    cache = ResponseCache(MemoryCache(10, 10_000, clock), disk, namespace="https://api.example/v1")
    await cache.put("settled", {"a": 1}, settled=True, ttl=30)
    await cache.put("open", {"b": 2}, settled=False, ttl=30)
    assert disk.stats()["size"] == 1  # only what has settled goes to the store
    clock.now += 31
    assert cache.get("settled") == {"a": 1}  # settled: no ttl in memory either
    assert cache.get("open") is None

    other = ResponseCache(MemoryCache(10, 10_000, clock), disk, namespace="https://api.example/v1")
    assert await other.lookup("settled") == {"a": 1} and await other.lookup("settled") == {"a": 1}
    assert (
        disk.stats()["hits"] == 1 and other.memory.stats()["hits"] == 1
    )  # the store's hit went to memory
    clock.now += 10**6
    assert other.get("settled") == {"a": 1}  # and is kept there as settled

    # Another service's answers (the sandbox's, say) never stand in for these.
    sandbox = ResponseCache(
        MemoryCache(10, 10_000, clock), disk, namespace="http://127.0.0.1:8000/v1"
    )
    assert await sandbox.lookup("settled") is None
    await disk.aclose()
