"""Worker processes of the multi-process tests, kept apart from the test
modules so a spawned child imports only dravina, not the sandbox."""

CALLS = 20


def quota_worker(base_url, key, store, go, out):
    import dravina
    from dravina import exceptions as exc

    throttled = 0
    with dravina.client(
        api_key=key, base_url=base_url, quota_store=store, max_retries=0, pacing="spread"
    ) as c:
        c.call("handshake")
        go.wait(60)
        for _ in range(CALLS):
            try:
                c.call("listing", exchange="HNX")
            except exc.ThrottleError as error:
                assert error.code == "DV_QUOTA_RATE", error  # the server's refusal, not our pacing
                throttled += 1
    out.put(throttled)


def history_worker(base_url, key, path, symbols, out):
    """Download settled history through the on-disk cache, one symbol at a time."""
    import dravina

    with dravina.client(api_key=key, base_url=base_url, disk_cache=True, disk_cache_path=path) as c:
        for symbol in symbols:
            c.fetch("history", symbols=symbol, start="2023-01-02", end="2023-12-29")
            if out is not None:
                out.put(symbol)
        stats = c.cache_stats()["disk"]
    if out is not None:
        out.put(stats)


def collect(out, procs, count, timeout=60.0):
    """`count` items from the queue `out`, filled by the worker processes
    `procs`. Fails as soon as a worker has died (or they all ended without
    giving that many), instead of waiting out the timeout: a test whose
    workers crash then fails in a second, naming the exit code."""
    import queue
    import time

    items = []
    deadline = time.monotonic() + timeout
    ended_at = None
    while len(items) < count:
        try:
            items.append(out.get(timeout=0.1))
            continue
        except queue.Empty:
            pass
        dead = [p for p in procs if p.exitcode not in (None, 0)]
        if dead:
            raise AssertionError(
                f"a worker process died (exit code {dead[0].exitcode}) after {len(items)} of {count} results; "
                "its traceback is in the captured stderr"
            )
        if all(p.exitcode is not None for p in procs):
            # everything they put is readable within moments of their exit
            ended_at = ended_at or time.monotonic()
            if time.monotonic() - ended_at > 2.0:
                raise AssertionError(
                    f"the worker processes ended after giving {len(items)} of {count} results"
                )
        if time.monotonic() > deadline:
            raise AssertionError(
                f"{len(items)} of {count} results from the worker processes after {timeout:g} s"
            )
    return items


def wait_until(condition, procs, timeout=60.0):
    """Polls `condition()` until it holds, failing as soon as a worker died."""
    import time

    deadline = time.monotonic() + timeout
    while not condition():
        dead = [p for p in procs if p.exitcode not in (None, 0)]
        if dead:
            raise AssertionError(
                f"a worker process died (exit code {dead[0].exitcode}); see the captured stderr"
            )
        if time.monotonic() > deadline:
            raise AssertionError(f"not ready after {timeout:g} s")
        time.sleep(0.05)
