import multiprocessing
import os
import signal
import time
import warnings
from datetime import UTC

import anyio
import pytest
from _workers import collect

from dravina._core.config import Config, resolve
from dravina._core.quota import FileStore, MemoryPacer, RedisStore, SharedPacer, make_pacer
from dravina._core.throttle import TokenBucket
from dravina.exceptions import ConfigurationError, DailyQuotaExceededError

pytestmark = pytest.mark.anyio


@pytest.fixture
def anyio_backend():
    return "asyncio"


def limits(remaining, reset_in, *, per_day=None, concurrency=8):
    from datetime import datetime, timedelta

    reset = datetime.now(UTC) + timedelta(seconds=reset_in)
    return {
        "requests_per_day": per_day or remaining,
        "requests_remaining": remaining,
        "resets_at": reset.isoformat(),
        "max_concurrency": concurrency,
    }


class Sleeps(list):
    async def __call__(self, seconds):
        self.append(seconds)


def pacer(store, sleeps=None):
    return SharedPacer(TokenBucket(sleep=sleeps if sleeps is not None else Sleeps()), store)


@pytest.mark.parametrize(
    "spec, ok",
    [
        ("memory", True),
        ("file", True),
        ("file:/tmp/q.bin", True),
        ("redis://localhost:6379/0", True),
        ("rediss://:pw@h:1/0", True),
        ("file:", False),
        ("sqlite", False),
        ("redis://", False),
        (3, False),
    ],
)
def test_quota_store_setting(spec, ok):
    if ok:
        assert Config(quota_store=spec).quota_store == spec
    else:
        with pytest.raises(ConfigurationError, match="^quota_store"):
            Config(quota_store=spec)


def test_redis_password_never_shown():
    config = resolve(quota_store="redis://:s3cret-pw@cache.local:6380/1")
    assert "s3cret-pw" not in repr(config) and "***@cache.local:6380" in repr(config)


def test_make_pacer_scopes_counters_by_key_without_naming_it(tmp_path):
    memory = make_pacer(
        TokenBucket(), "memory", api_key="k", cache_dir=tmp_path, redis_prefix="p:", redis_timeout=1
    )
    assert isinstance(memory, MemoryPacer)
    one = make_pacer(
        TokenBucket(),
        "file",
        api_key="key-one",
        cache_dir=tmp_path,
        redis_prefix="p:",
        redis_timeout=1,
    )
    two = make_pacer(
        TokenBucket(),
        "file",
        api_key="key-two",
        cache_dir=tmp_path,
        redis_prefix="p:",
        redis_timeout=1,
    )
    assert one.store.path != two.store.path and "key-one" not in str(one.store.path)
    assert one.state["store"] == "file"


@pytest.mark.parametrize("budget", [-1.0, 0.0])
@pytest.mark.parametrize("store", ["memory", "file"])
async def test_a_budget_of_zero_or_less_still_takes_a_free_token(tmp_path, store, budget):
    """Every pacer reads a budget below zero as none at all, as the bucket does."""
    bucket = TokenBucket(sleep=Sleeps())
    p = (
        MemoryPacer(bucket)
        if store == "memory"
        else SharedPacer(bucket, FileStore(tmp_path / "quota.bin"))
    )
    await p.seed(limits(100, 3600))
    await p.acquire(budget=budget)
    assert round(p.state["remaining"]) == 99
    await p.aclose()


class StepFailed(Exception):
    pass


@pytest.mark.parametrize("outcome", ["returns", "raises"])
@pytest.mark.parametrize(
    "other", ["shared", "exclusive"], ids=["another-shared-lock", "another-exclusive-lock"]
)
async def test_a_file_store_step_holds_the_file_exclusively_and_only_while_it_runs(
    tmp_path, other, outcome
):
    """What another process could take of the counters' file (a lock of
    another open file description: flock treats it like one of another
    process), while one step runs and after it."""
    import fcntl

    path = tmp_path / "quota.bin"
    store = FileStore(path)
    probe = os.open(path, os.O_RDWR)
    kind = fcntl.LOCK_SH if other == "shared" else fcntl.LOCK_EX
    refused = []

    def step():
        try:
            fcntl.flock(probe, kind | fcntl.LOCK_NB)
        except BlockingIOError:
            refused.append(True)
        else:
            fcntl.flock(probe, fcntl.LOCK_UN)
            refused.append(False)
        if outcome == "raises":
            raise StepFailed
        return "done"

    try:
        if outcome == "raises":
            with pytest.raises(StepFailed):
                await store.transact(TokenBucket(), step)
        else:
            assert await store.transact(TokenBucket(), step) == "done"
        assert refused == [True]  # nobody else reads or writes the counters mid-step
        fcntl.flock(
            probe, fcntl.LOCK_EX | fcntl.LOCK_NB
        )  # and the lock is free once the step ended
    finally:
        os.close(probe)
        await store.aclose()


async def test_file_store_shares_one_quota(tmp_path):
    path = tmp_path / "quota.bin"
    a, b = pacer(FileStore(path)), pacer(FileStore(path))
    await a.seed(limits(100, 3600, concurrency=2))
    for p in (a, b, a, b, b):
        await p.acquire(budget=1000)
    # Five bookings, whoever made them, against one count.
    assert round(b.state["remaining"]) == 95
    await a.observe({"X-RateLimit-Remaining": "40"})
    await b.acquire(budget=1000)
    assert round(b.state["remaining"]) == 39


async def test_file_store_refusal_books_nothing_and_torn_record_is_ignored(tmp_path):
    path = tmp_path / "quota.bin"
    a, b = pacer(FileStore(path)), pacer(FileStore(path))
    await a.seed(limits(0, 3600))
    with pytest.raises(DailyQuotaExceededError):
        await b.acquire(budget=1)
    assert b.state["remaining"] == 0
    with open(path, "r+b") as f:
        f.seek(20)
        f.write(b"\xff\xff\xff")
    fresh = pacer(FileStore(path))
    await fresh.acquire(budget=1)  # nothing readable: its own (unknown) counters, no pacing
    assert not fresh.state["known"]


def _book(path, n, ready, go, out):
    async def main():
        p = SharedPacer(TokenBucket(), FileStore(path))
        ready.put(True)
        go.wait(60)
        for _ in range(n):
            await p.acquire(budget=60)
            out.put(time.time())

    anyio.run(main)


@pytest.mark.slow
async def test_processes_pace_together_through_the_file_store(tmp_path):
    path = tmp_path / "quota.bin"
    context = multiprocessing.get_context("spawn")
    out, ready, go = context.Queue(), context.Queue(), context.Event()
    workers = [context.Process(target=_book, args=(path, 10, ready, go, out)) for _ in range(4)]
    for w in workers:
        w.start()
    collect(ready, workers, len(workers))
    seed = pacer(FileStore(path))
    await seed.seed(limits(200, 4.0, concurrency=2))  # 50 requests a second, burst of 4
    go.set()
    stamps = sorted(collect(out, workers, 40))
    for w in workers:
        w.join(30)
    assert all(w.exitcode == 0 for w in workers)
    check = pacer(FileStore(path))
    await check.acquire(budget=60)
    # 40 bookings by four processes plus this one, counted exactly once each.
    assert round(check.state["remaining"]) == 200 - 41
    # Paced together: 40 requests at ~50/s after a burst of 4 take ~0.7 s,
    # where four private buckets would have sent them all at once.
    assert stamps[-1] - stamps[0] > 0.5


def _hold_lock_then_die(path, ready):
    import fcntl

    fd = os.open(path, os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX)
    ready.set()
    time.sleep(60)


async def test_killed_worker_mid_booking_does_not_stop_the_others(tmp_path):
    path = tmp_path / "quota.bin"
    a = pacer(FileStore(path))
    await a.seed(limits(100, 3600))
    context = multiprocessing.get_context("spawn")
    ready = context.Event()
    worker = context.Process(target=_hold_lock_then_die, args=(path, ready))
    worker.start()
    assert ready.wait(30)
    os.kill(worker.pid, signal.SIGKILL)
    worker.join(10)
    with anyio.fail_after(5):
        await a.acquire(budget=10)
    assert round(a.state["remaining"]) == 99


async def test_redis_store_shares_one_quota_in_one_round_trip(redis_server):
    key = f"test:{time.monotonic_ns()}"
    a = pacer(RedisStore(redis_server.url, key=key, timeout=1))
    b = pacer(RedisStore(redis_server.url, key=key, timeout=1))
    await a.seed(limits(100, 3600))
    await b.acquire(budget=100)  # b learns the record (one conflict), then books
    before = b.store.round_trips
    for _ in range(3):
        await b.acquire(budget=100)
    assert b.store.round_trips - before == 3  # uncontended: one round trip each
    await a.acquire(budget=100)  # a's version is stale: redone on b's counters
    assert round(a.state["remaining"]) == 95
    assert a.state["store"] == "redis"
    await a.aclose()
    await b.aclose()


async def test_redis_concurrent_tasks_never_book_the_same_token(redis_server):
    key = f"test:{time.monotonic_ns()}"
    pacers = [pacer(RedisStore(redis_server.url, key=key, timeout=1)) for _ in range(4)]
    await pacers[0].seed(limits(100_000, 3600, concurrency=8))
    async with anyio.create_task_group() as tg:
        for p in pacers:
            for _ in range(10):
                tg.start_soon(p.acquire)
    await pacers[0].acquire()
    assert round(pacers[0].state["remaining"]) == 100_000 - 41
    for p in pacers:
        await p.aclose()


async def test_redis_down_falls_back_with_one_warning_and_recovers(redis_server, monkeypatch):
    from dravina._core import quota

    monkeypatch.setattr(quota, "RETRY_SHARED_AFTER", 0.0)
    key = f"test:{time.monotonic_ns()}"
    a = pacer(RedisStore(redis_server.url, key=key, timeout=0.5))
    await a.seed(limits(100, 3600))
    redis_server.stop()
    try:
        with pytest.warns(RuntimeWarning, match="không truy cập được") as caught:
            await a.acquire(budget=10)
            await a.acquire(budget=10)
        assert len(caught) == 1
        assert a.state["store"] == "memory (fallback: redis unreachable)"
        assert round(a.state["remaining"]) == 98  # paced on the counters it last saw
    finally:
        redis_server.start()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        await a.acquire(budget=10)
    assert a.state["store"] == "redis"
    await a.aclose()
