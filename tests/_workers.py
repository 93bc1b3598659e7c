"""Worker processes of the multi-process tests, kept apart from the test
modules so a spawned child imports only dravina, not the sandbox."""

CALLS = 20


def quota_worker(base_url, key, store, go, out):
    import dravina
    from dravina import exceptions as exc

    throttled = 0
    with dravina.client(api_key=key, base_url=base_url, quota_store=store, max_retries=0, pacing="spread") as c:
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
