"""One key, many processes, against the sandbox's quota on loopback: with a
shared quota store they pace together; with private buckets they do not."""

import datetime as dt
import multiprocessing
import time

import pytest

sandbox = pytest.importorskip("dravina.sandbox")
from _workers import CALLS, collect, wait_until  # noqa: E402
from _workers import quota_worker as worker  # noqa: E402

from dravina.sandbox import TIERS, Sandbox, serve  # noqa: E402

RATE = 30.0  # requests per second the key's quota allows, spread evenly to the reset
WINDOW = (
    50,
    1.0,
)  # the sandbox's short window: one burst + a second of pacing fits, 8 bursts do not


def _run(live, key, store, workers):
    context = multiprocessing.get_context("spawn")
    go, out = context.Event(), context.Queue()
    procs = [
        context.Process(target=worker, args=(live.base_url, key, store, go, out))
        for _ in range(workers)
    ]
    for p in procs:
        p.start()
    wait_until(
        lambda: live.sandbox.usage(key)["used_today"] >= 2 * workers, procs
    )  # every handshake in
    started = time.monotonic()
    go.set()
    # a worker that dies (an error it did not expect) fails the test at once
    throttled = sum(collect(out, procs, len(procs), timeout=100))
    elapsed = time.monotonic() - started
    for p in procs:
        p.join(30)
    assert all(p.exitcode == 0 for p in procs)
    return throttled, elapsed


def _seconds_to_midnight() -> float:
    vn = dt.timezone(dt.timedelta(hours=7))
    now = dt.datetime.now(vn)
    midnight = dt.datetime.combine(now.date() + dt.timedelta(days=1), dt.time(), vn)
    return (midnight - now).total_seconds()


@pytest.mark.slow
@pytest.mark.parametrize(
    "store, workers",
    [("file:{tmp}/quota.bin", 8), ("redis", 2)],
)
def test_processes_sharing_one_key_pace_together(store, workers, tmp_path, request, capsys):
    from dataclasses import replace

    horizon = _seconds_to_midnight()
    if horizon < 120:
        pytest.skip("too close to the quota's reset at midnight Vietnam time")
    if store == "redis":
        server = request.getfixturevalue("redis_server")
        store = server.url
        import redis

        redis.Redis.from_url(store).flushdb()
    store = store.format(tmp=tmp_path)
    per_day = int(RATE * horizon)
    account = replace(TIERS["pro"], requests_per_day=per_day, max_concurrency=8)
    keys = {"shared": account, "private": account}
    with serve(Sandbox(keys=keys, rate_limit=WINDOW)) as live:
        shared_429, shared_time = _run(live, "shared", store, workers)
        private_429, private_time = _run(live, "private", "memory", workers)
        usage = live.sandbox.usage("shared")
    total = workers * (CALLS + 2)  # the engine's handshake, the explicit one, the calls
    with capsys.disabled():
        print(
            f"\n  {workers} processes x {CALLS} calls, quota paced at {RATE:.0f}/s, window {WINDOW[0]}/s:"
            f"\n    shared store : {shared_429:3d} DV_QUOTA_RATE answers, {shared_time:5.2f} s"
            f"\n    private      : {private_429:3d} DV_QUOTA_RATE answers, {private_time:5.2f} s"
        )
    assert shared_429 == 0
    # Every request reached the server once, and the server's count is exact.
    assert usage["used_today"] == total and usage["remaining"] == per_day - total
    # Paced to the quota's even rate: the burst (2 x max_concurrency) then RATE per second.
    assert shared_time >= (workers * CALLS - 16) / RATE * 0.8
    # The private side is shown, not asserted: whether eight private bursts
    # overrun the window within one second depends on this machine's speed.
