"""The local market store: sync asks only for what is missing, settled days only,
survives SIGKILL, shares one store between processes, and reads offline."""

from __future__ import annotations

import datetime as dt
import os
import random
import re
import signal
import socket
import stat
import subprocess
import sys
import time
from dataclasses import replace
from urllib.parse import parse_qs

import pytest

pytest.importorskip("dravina.sandbox")
pytest.importorskip("duckdb")
pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")

import dravina  # noqa: E402
from dravina import exceptions as exc  # noqa: E402
from dravina.sandbox import DEMO_API_KEY, TIERS, Faults, Sandbox, serve  # noqa: E402
from dravina.sandbox.accounts import DEFAULT_KEYS  # noqa: E402
from dravina.store import Store, default_path  # noqa: E402

VN = dt.timezone(dt.timedelta(hours=7))
SYMBOLS = ["HPG", "VCB", "FPT", "VNINDEX"]
# A key with small groups and short ranges (as the free tier) but a large quota, so pacing never waits.
SMALL_KEY = "dv-test-small"
KEYS = {
    **DEFAULT_KEYS,
    SMALL_KEY: replace(TIERS["pro"], max_symbols_per_request=5, max_history_days=366),
}


class Recording(Sandbox):
    """The sandbox, noting each history request's symbols and range."""

    def __init__(self, **kwargs):
        super().__init__(keys=KEYS, **kwargs)
        self.asked: list[tuple[tuple[str, ...], str, str]] = []

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http" and scope["path"].endswith("/history"):
            q = {k: v[0] for k, v in parse_qs(scope["query_string"].decode()).items()}
            self.asked.append(
                (tuple(q.get("symbols", "").split(",")), q.get("start", ""), q.get("end", ""))
            )
        await super().__call__(scope, receive, send)


def _client(sb, **settings):
    return dravina.client(
        api_key=DEMO_API_KEY, base_url=sb.base_url, transport=sb.transport(), **settings
    )


def _rows(store):
    return store.sql("select * from bars order by symbol, time").fetchall()


def _duplicates(store):
    return store.sql(
        "select count(*) from (select symbol, time from bars group by all having count(*) > 1)"
    ).fetchall()[0][0]


def test_incremental_sync_asks_only_for_new_sessions(tmp_path):
    sb = Recording(seed=0)
    path = tmp_path / "store"
    with _client(sb) as c:
        first = c.sync([*SYMBOLS, "XXX1"], start="2022-01-01", end="2024-12-31", store=path)
        assert first.requests == 1 and len(sb.asked) == 1
        assert first.updated == 4 and set(first.errors) == {"XXX1"}
        assert isinstance(first.errors["XXX1"], exc.InvalidSymbolError)
        assert first.up_to == dt.date(2024, 12, 31) and first.rows > 0

        # The next sessions only: 2025-01-02 (the first after New Year) to 01-03, one request.
        sb.asked.clear()
        nxt = c.sync(SYMBOLS, end="2025-01-03", store=path)
        assert sb.asked == [(tuple(SYMBOLS), "2025-01-02", "2025-01-03")]
        assert nxt.rows == 2 * len(SYMBOLS) and nxt.requests == 1

        # Up to date: nothing asked. Earlier start: only the stretch before what is stored.
        sb.asked.clear()
        assert c.sync(SYMBOLS, end="2025-01-03", store=path).requests == 0
        assert sb.asked == []
        c.sync(SYMBOLS, start="2021-06-01", end="2025-01-03", store=path)
        assert sb.asked == [(tuple(SYMBOLS), "2021-06-01", "2021-12-31")]

        expected = c.history(SYMBOLS, start="2021-06-01", end="2025-01-03")
    with Store(path) as store:
        got = store.history(SYMBOLS, start="2021-06-01", end="2025-01-03")
        assert isinstance(got, dravina.History) and list(got) == SYMBOLS
        pd.testing.assert_frame_equal(got.to_pandas(), expected.to_pandas())
        assert got["HPG"] == expected["HPG"] and got["VNINDEX"] == expected["VNINDEX"]
        assert _duplicates(store) == 0
        assert store.coverage("HPG") == {"HPG": [(dt.date(2021, 6, 1), dt.date(2025, 1, 3))]}


def test_long_ranges_follow_the_tier_limits(tmp_path):
    """5 codes per request, 366 days per range (as the free tier): the store stitches the windows."""
    sb = Recording(seed=0)
    names = ["ACB", "BID", "CTG", "FPT", "GAS", "HPG"]
    with dravina.client(api_key=SMALL_KEY, base_url=sb.base_url, transport=sb.transport()) as c:
        summary = c.sync(names, start="2022-01-01", end="2024-06-28", store=tmp_path / "s")
        asked = list(sb.asked)
        expected = c.history(names, start="2024-01-01", end="2024-06-28").to_pandas()
    assert all(len(symbols) <= 5 for symbols, _, _ in asked)
    assert all(
        (dt.date.fromisoformat(b) - dt.date.fromisoformat(a)).days < 366 for _, a, b in asked
    )
    assert summary.requests == len(asked) == 2 * 3
    with Store(tmp_path / "s") as store:
        pd.testing.assert_frame_equal(
            store.history(names, "2024-01-01", "2024-06-28").to_pandas(), expected
        )
        assert store.coverage(names) == {
            s: [(dt.date(2022, 1, 1), dt.date(2024, 6, 28))] for s in names
        }


def test_unsettled_session_never_stored(tmp_path, monkeypatch):
    from dravina._core.calendar import trading

    now = [dt.datetime(2025, 3, 10, 10, 30, tzinfo=VN).timestamp()]  # a Monday, mid-session
    monkeypatch.setattr(trading, "_default_now", lambda: dt.datetime.fromtimestamp(now[0], VN))
    sb = Recording(seed=0, clock=lambda: now[0])
    path = tmp_path / "store"
    with _client(sb) as c:
        summary = c.sync(["HPG"], start="2025-03-03", end="2025-03-10", store=path)
        assert summary.up_to == dt.date(2025, 3, 7)
        with Store(path) as store:
            assert store.coverage()["HPG"] == [(dt.date(2025, 3, 3), dt.date(2025, 3, 7))]
            assert store.sql("select max(time) from bars").fetchall()[0][0] == dt.date(2025, 3, 7)
        now[0] = dt.datetime(2025, 3, 10, 15, 30, tzinfo=VN).timestamp()  # the session has closed
    with _client(sb) as c:
        sb.asked.clear()
        c.sync(["HPG"], store=path)
    assert sb.asked == [(("HPG",), "2025-03-10", "2025-03-10")]
    with Store(path) as store:
        assert store.sql("select max(time) from bars").fetchall()[0][0] == dt.date(2025, 3, 10)


def test_rows_past_the_last_session_are_dropped(tmp_path):
    """Even if an answer held a bar of the session still trading, it is not stored."""
    from dravina.store import _table

    payload = {
        "time": ["2025-03-06", "2025-03-07", "2025-03-10"],
        "open": [1, 2, 3],
        "high": [1, 2, 3],
        "low": [1, 2, 3],
        "close": [1, 2, 3],
        "volume": [10, 20, 30],
    }
    table, floats = _table(
        {"HPG": payload}, {"HPG": (dt.date(2025, 3, 6), dt.date(2025, 3, 10))}, dt.date(2025, 3, 7)
    )
    assert (
        table.column("time").to_pylist() == [dt.date(2025, 3, 6), dt.date(2025, 3, 7)]
        and not floats
    )


def test_reads_never_touch_the_network(tmp_path, monkeypatch):
    sb = Sandbox(seed=0)
    path = tmp_path / "store"
    with _client(sb) as c:
        c.sync(SYMBOLS, start="2024-01-01", end="2024-12-31", store=path)
        expected = c.history(SYMBOLS, start="2024-01-01", end="2024-12-31")

    def refuse(*args, **kwargs):
        raise AssertionError("the store must not open a connection")

    monkeypatch.setattr(socket.socket, "connect", refuse)
    monkeypatch.setenv("DRAVINA_BASE_URL", "http://127.0.0.1:9/v1")
    with Store(path) as store:
        got = store.history(SYMBOLS, start="2024-01-01", end="2024-12-31")
        pd.testing.assert_frame_equal(got.to_pandas(), expected.to_pandas())
        pl_testing = pytest.importorskip("polars.testing")
        pl_testing.assert_frame_equal(
            store.history(["HPG", "VCB"], "2024-01-01", "2024-12-31").to_polars(),
            expected.__class__({s: expected[s] for s in ("HPG", "VCB")}).to_polars(),
        )
        arrow = got.to_arrow()
        assert (
            arrow.num_rows == expected.rows
            and str(arrow.schema.field("time").type) == "timestamp[s, tz=Asia/Ho_Chi_Minh]"
        )
        assert store.sql("select count(distinct symbol) from bars").fetchall()[0][0] == 4
        assert store.symbols() == sorted(SYMBOLS)
        partial = store.history(["HPG", "MWG"], start="2024-06-01", end="2024-06-30")
        assert list(partial) == ["HPG"] and isinstance(partial.errors["MWG"], exc.NoDataError)
        with pytest.raises(exc.NoDataError):
            store.history(["MWG"])


def test_store_folder_is_private_and_keyed_by_service(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    monkeypatch.delenv("DRAVINA_STORE", raising=False)
    if sys.platform.startswith("linux"):
        assert default_path() == tmp_path / "data" / "dravina" / "store"
    sb = Sandbox(seed=0)
    with _client(sb) as c:
        c.sync(["HPG"], start="2024-01-01", end="2024-03-29")
    path = default_path()
    assert stat.S_IMODE(path.stat().st_mode) == 0o700
    for entry in [*path.iterdir(), *(path / "bars").iterdir()]:
        if entry.is_file():
            assert stat.S_IMODE(entry.stat().st_mode) == 0o600, entry
    other = Sandbox(seed=0)
    other.base_url = "http://elsewhere.invalid/v1"
    with dravina.client(
        api_key=DEMO_API_KEY, base_url=other.base_url, transport=other.transport()
    ) as c:
        with pytest.raises(exc.ConfigurationError, match="elsewhere.invalid"):
            c.sync(["HPG"], start="2024-01-01", end="2024-03-29")
    with pytest.raises(exc.ConfigurationError):
        Store("s3://bucket/store")


@pytest.fixture(params=["asyncio", "trio"])
def anyio_backend(request):
    return request.param


@pytest.mark.anyio
async def test_async_client_syncs_the_same_store(tmp_path):
    sb = Recording(seed=0)
    path = tmp_path / "store"
    async with dravina.async_client(
        api_key=DEMO_API_KEY, base_url=sb.base_url, transport=sb.transport()
    ) as c:
        summary = await c.sync(SYMBOLS, start="2024-01-01", end="2024-12-31", store=path)
        again = await c.sync(SYMBOLS, end="2024-12-31", store=path)
        assert summary.requests == 1 and again.requests == 0 and len(sb.asked) == 1
        expected = await c.history(SYMBOLS, start="2024-01-01", end="2024-12-31")
    with Store(path) as store:
        pd.testing.assert_frame_equal(store.history(SYMBOLS).to_pandas(), expected.to_pandas())


def test_merging_small_segments_keeps_every_row_once(tmp_path):
    sb = Sandbox(seed=0)
    path = tmp_path / "store"
    day = dt.date(2024, 1, 2)
    with _client(sb) as c, Store(path) as store:
        sessions = [d for d in c.calendar(2024, 2024).sessions if d >= day][:20]
        for end in sessions:  # one small segment a day, as daily updates write them
            c.sync(["HPG", "VCB"], start=day, end=end, store=store)
        segments = [n for n in os.listdir(path / "bars") if n.endswith(".parquet")]
        assert len(segments) < 16  # merged along the way
        before = _rows(store)
        assert store.compact(full=True) >= 1
        assert len([n for n in os.listdir(path / "bars") if n.endswith(".parquet")]) == 1
        assert (
            _rows(store) == before and len(before) == 2 * len(sessions) and _duplicates(store) == 0
        )
        expected = c.history(["HPG", "VCB"], start=day, end=sessions[-1])
        pd.testing.assert_frame_equal(
            store.history(["HPG", "VCB"]).to_pandas(), expected.to_pandas()
        )


# Processes ------------------------------------------------------------------------------------------


def _sync_command(live, key, path, symbols, start, cache, quota=None):
    env = dict(
        os.environ, DRAVINA_API_KEY=key, DRAVINA_BASE_URL=live.base_url, XDG_CACHE_HOME=str(cache)
    )
    if quota is not None:
        env["DRAVINA_QUOTA_STORE"] = quota
    env.pop("DRAVINA_STORE", None)
    argv = [
        sys.executable,
        "-m",
        "dravina",
        "sync",
        *symbols,
        "--start",
        start,
        "--store",
        str(path),
        "--no-progress",
    ]
    return argv, env


@pytest.mark.slow
def test_sigkill_then_resume_gives_the_same_store(tmp_path):
    """A sync killed at random points, then resumed, equals an uninterrupted one, row for row."""
    sb = Recording(seed=0, faults={"history": Faults(latency=(0.02, 0.06), seed=1)})
    names = ["ACB", "BID", "CTG", "FPT", "GAS", "HPG", "MWG", "VCB"]
    rng = random.Random(24)
    with serve(sb) as live:
        argv, env = _sync_command(
            live, SMALL_KEY, tmp_path / "whole", names, "2021-01-01", tmp_path / "c1"
        )
        subprocess.run(argv, env=env, check=True, capture_output=True, timeout=100)
        whole_requests = len(sb.asked)

        sb.asked.clear()
        argv, env = _sync_command(
            live, SMALL_KEY, tmp_path / "killed", names, "2021-01-01", tmp_path / "c2"
        )
        for run in range(7):
            with Store(tmp_path / "killed") as store:  # opens, holds no duplicate
                assert _duplicates(store) == 0
                stored = store.coverage()
            first = len(sb.asked)
            if run < 6:
                proc = subprocess.Popen(
                    argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
                )
                time.sleep(rng.uniform(0.3, 1.5))
                proc.send_signal(signal.SIGKILL)
                proc.wait(10)
            else:
                done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=100)
                assert done.returncode == 0, done.stderr
            # Nothing already stored is asked again.
            for symbols, a, b in sb.asked[first:]:
                for symbol in symbols:
                    for lo, hi in stored.get(symbol, []):
                        assert b < lo.isoformat() or a > hi.isoformat(), (symbol, a, b, lo, hi)
    with Store(tmp_path / "whole") as whole, Store(tmp_path / "killed") as killed:
        assert _rows(killed) == _rows(whole) and len(_rows(whole)) > 1000
        assert killed.coverage() == whole.coverage()
    # Only batches in flight at a kill (at most max_concurrency of them) are asked twice.
    assert len(sb.asked) <= whole_requests + 6 * 4


@pytest.mark.slow
@pytest.mark.parametrize("shared", ["file", "redis"])
def test_two_processes_on_one_store_never_ask_twice(tmp_path, request, shared):
    """One quota store shared (a file, or Redis whose leases then split the work); no range asked twice."""
    if shared == "redis":
        server = request.getfixturevalue("redis_server")
        quota = server.url
    else:
        quota = f"file:{tmp_path / 'quota.sqlite3'}"
    sb = Recording(
        seed=0, faults={"history": Faults(latency=(0.2, 0.4), seed=2)}
    )  # long enough to overlap
    names = ["ACB", "BID", "CTG", "FPT", "GAS", "HPG", "MWG", "VCB", "VIC", "VNM"]
    path = tmp_path / "store"
    with serve(sb) as live:
        procs = []
        for i in range(2):
            argv, env = _sync_command(
                live, SMALL_KEY, path, names, "2022-01-01", tmp_path / f"c{i}", quota=quota
            )
            procs.append(
                subprocess.Popen(
                    argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
                )
            )
        outs = [p.communicate(timeout=100) for p in procs]
        assert all(p.returncode == 0 for p in procs), outs
    pairs = [(s, a, b) for symbols, a, b in sb.asked for s in symbols]
    assert len(pairs) == len(set(pairs)), "a (symbol, range) was asked twice"
    spent = [int(re.search(r"(\d+) yêu cầu,", out).group(1)) for out, _ in outs]
    assert (
        sum(spent) == len(sb.asked) == 2 * 5
    )  # 2 groups x 5 yearly windows, split between the two
    with Store(path) as store:
        assert _duplicates(store) == 0
        assert set(store.coverage()) == set(names)
        with dravina.client(api_key=SMALL_KEY, base_url=sb.base_url, transport=sb.transport()) as c:
            expected = c.history(names[:5], start="2024-01-01", end="2024-06-28").to_pandas()
        pd.testing.assert_frame_equal(
            store.history(names[:5], "2024-01-01", "2024-06-28").to_pandas(), expected
        )


def test_leases_live_in_redis_when_the_quota_does(tmp_path, redis_server):
    from dravina._core.config import resolve
    from dravina.store import _FileLeases, _leases_for, _RedisLeases

    with Store(tmp_path / "s") as store:
        assert isinstance(_leases_for(store, resolve(), 60), _FileLeases)
        leases = _leases_for(store, resolve(quota_store=redis_server.url), 60)
        assert isinstance(leases, _RedisLeases)
        held = leases.try_acquire("HPG")
        assert held is not None and leases.try_acquire("HPG") is None
        leases.release(held)
        again = leases.try_acquire("HPG")
        assert again is not None
        leases.release(again)
        leases.close()


def test_rows_come_in_the_order_asked_then_by_time(tmp_path):
    """Segments whose stretches interleave (a symbol later in one file, earlier in the other) still read in order."""
    from dravina.store import _table

    d = [dt.date(2024, 1, k) for k in (2, 3, 4, 5)]
    bars = {"open": [1, 2], "high": [1, 2], "low": [1, 2], "close": [1, 2], "volume": [5, 6]}
    with Store(tmp_path / "s") as store:
        for early, late in (("VCB", "HPG"), ("HPG", "VCB")):
            payloads = {
                early: {"time": [d[0].isoformat(), d[1].isoformat()], **bars},
                late: {"time": [d[2].isoformat(), d[3].isoformat()], **bars},
            }
            spans = {early: (d[0], d[1]), late: (d[2], d[3])}
            table, floats = _table(payloads, spans, d[3])
            store._write(table, {s: [span] for s, span in spans.items()}, floats)
        history = store.history(["VCB", "HPG"])
        assert list(history) == ["VCB", "HPG"]
        assert list(history["HPG"].time) == d and list(history["VCB"].time) == d
        frame = history.to_pandas()  # the client's frame: sorted by (symbol, time)
        assert list(frame.index.get_level_values("symbol")) == ["HPG"] * 4 + ["VCB"] * 4
        assert frame.index.is_monotonic_increasing and frame.index.is_unique
