"""Faults a user meets, grouped by class: hostile answers, stalled stores,
waits past the deadline, oversized answers, planted files, untyped errors,
leaked secrets and forged lines, the breaker, trio, the sandbox's limits.

Each row is a reproduction: it failed before the library was mended."""

from __future__ import annotations

import ast
import datetime as dt
import fcntl
import functools
import os
import signal
import socket
import sqlite3
import stat
import struct
import threading
import time
import zlib
from pathlib import Path

import anyio
import httpx
import orjson
import pytest

import dravina
from dravina import exceptions as exc
from dravina._core import quota
from dravina._core.config import Config, resolve
from dravina._core.engine import Engine
from dravina.sandbox import Sandbox
from dravina.sandbox.accounts import DEMO_API_KEY, FREE_API_KEY

BASE = "http://stub.local/v1"
PAST = dt.date(2024, 3, 5)
SESSIONS = [
    d.isoformat()
    for d in (dt.date(2023, 1, 2) + dt.timedelta(n) for n in range(900))
    if d.weekday() < 5
]


def bars(n=2, day=PAST.isoformat()):
    return {
        "time": [day] * n,
        "open": [1000] * n,
        "high": [1100] * n,
        "low": [900] * n,
        "close": [1000] * n,
        "volume": [100] * n,
    }


def quote():
    return {
        "exchange": "HOSE",
        "last": 1000,
        "bid": [[1000, 100]],
        "ask": [],
        "time": "2024-03-05T10:00:00+07:00",
    }


def actions():
    return {
        "ex_date": ["2024-03-04"],
        "kind": ["cash_dividend"],
        "cash": [500],
        "ratio": [None],
        "price": [None],
        "reference": [26500],
        "previous_close": [27000],
    }


TICKS = {
    "symbol": "HPG",
    "date": PAST.isoformat(),
    "data": {
        "time": ["2024-03-05T09:15:00+07:00"],
        "price": [1000],
        "volume": [100],
        "side": ["B"],
    },
}


class Service:
    """A stub of the service: good answers unless `broken` names a bad one."""

    def __init__(self, group=2):
        self.requests: list[httpx.Request] = []
        self.broken: dict[str, object] = {}
        self.handshake = {"server": "stub", "limits": {"max_symbols_per_request": group}}

    def ops(self, op):
        return [r for r in self.requests if r.url.path.endswith("/" + op)]

    def __call__(self, request):
        self.requests.append(request)
        op = request.url.path.rsplit("/", 1)[1]
        if op in self.broken:
            bad = self.broken[op]
            return httpx.Response(200, json=bad(request) if callable(bad) else bad)
        if op == "handshake":
            return httpx.Response(200, json=self.handshake)
        if op == "calendar":
            return httpx.Response(200, json={"sessions": SESSIONS})
        if op == "intraday":
            return httpx.Response(200, json=TICKS)
        if op in ("history", "quotes", "corporate_actions"):
            symbols = request.url.params["symbols"].split(",")
            make = {"history": bars, "quotes": quote, "corporate_actions": actions}[op]
            return httpx.Response(200, json={"data": {s: make() for s in symbols}, "errors": {}})
        return httpx.Response(200, json={"op": op})


def valid(op, symbol, value):
    from dravina import _schemas  # imported late: the rows run (and fail) on builds without it

    return _schemas.is_valid(op, symbol, value)


def stored_entries(path):
    """(op, symbol, value) of every entry of a disk cache file."""
    db = sqlite3.connect(path)
    try:
        rows = db.execute("SELECT key, body FROM answers").fetchall()
    finally:
        db.close()
    out = []
    for key, body in rows:
        op, _, symbol = ast.literal_eval(key.split("|", 1)[1])
        out.append((op, symbol, orjson.loads(body)))
    return out


@pytest.fixture
def service():
    return Service()


@pytest.fixture
def stub_client(service, tmp_path):
    def make(**settings):
        settings.setdefault("disk_cache_path", tmp_path / "answers.sqlite3")
        return dravina.client(
            api_key="k",
            base_url=BASE,
            transport=httpx.MockTransport(service),
            disk_cache=True,
            max_retries=1,
            **settings,
        )

    return make


# --- hostile answers: checked on arrival, never kept --------------------------------

HOSTILE = {
    "intraday broken envelope": (
        "intraday",
        {"data": [["time", []]]},
        lambda c: c.intraday("HPG", PAST),
    ),
    "intraday columns of different lengths": (
        "intraday",
        {**TICKS, "data": {**TICKS["data"], "price": [1, 2]}},
        lambda c: c.intraday("HPG", PAST),
    ),
    "history prices as text": (
        "history",
        lambda r: {"data": {"HPG": {**bars(), "close": ["1000", "1000"]}}},
        lambda c: c.history("HPG", start="2024-03-01", end=PAST),
    ),
    "actions of an unknown kind": (
        "corporate_actions",
        lambda r: {"data": {"HPG": {**actions(), "kind": ["dividend"]}}},
        lambda c: c.corporate_actions("HPG", start="2024-03-01", end=PAST),
    ),
    "quotes errors as a list": (
        "quotes",
        {"data": {}, "errors": [["HPG", "x"]]},
        lambda c: c.quotes("HPG"),
    ),
    "quotes errors as text": ("quotes", {"data": {}, "errors": "lỗi"}, lambda c: c.quotes("HPG")),
    "handshake limits as a list": (
        "handshake",
        {"limits": [1, 2]},
        lambda c: c.quotes("HPG,VCB,FPT"),
    ),
    "handshake group size as text": (
        "handshake",
        {"limits": {"max_symbols_per_request": "2"}},
        lambda c: c.quotes("HPG,VCB,FPT"),
    ),
}


@pytest.mark.parametrize("name", list(HOSTILE))
def test_a_malformed_answer_is_typed_and_never_kept(name, service, stub_client, tmp_path):
    op, bad, use = HOSTILE[name]
    service.broken[op] = bad
    with stub_client() as c:
        with pytest.raises(exc.SchemaMismatchError):
            use(c)
        del service.broken[op]  # the server is healthy again: the next call is answered
        use(c)
    with stub_client() as c:  # a new process would read the disk cache: nothing bad is there
        use(c)
    for op_name, symbol, value in stored_entries(tmp_path / "answers.sqlite3"):
        assert valid(op_name, symbol, value)


def test_one_broken_symbol_fails_alone_and_is_asked_again(service, stub_client):
    service.broken["history"] = lambda r: {
        "data": {
            s: bars() if s != "VCB" else {**bars(), "open": [1]}
            for s in r.url.params["symbols"].split(",")
        }
    }
    with stub_client() as c:
        for _ in range(3):
            answer = c.history("HPG,VCB", start="2024-03-01", end=PAST)
            assert list(answer) == ["HPG"] and isinstance(
                answer.errors["VCB"], exc.SchemaMismatchError
            )
        asked = [r.url.params["symbols"] for r in service.ops("history")]
        assert asked == ["HPG,VCB", "VCB", "VCB"]  # HPG was kept; VCB's broken payload never was
        del service.broken["history"]
        assert list(c.history("HPG,VCB", start="2024-03-01", end=PAST)) == ["HPG", "VCB"]


@pytest.mark.parametrize("planted", [b"{not json", orjson.dumps({"data": [1, 2]})])
def test_an_invalid_entry_of_the_disk_store_is_dropped_not_served(
    planted, service, stub_client, tmp_path
):
    with stub_client() as c:
        c.intraday("HPG", PAST)
    path = tmp_path / "answers.sqlite3"
    db = sqlite3.connect(path)
    with db:
        db.execute("UPDATE answers SET body = ?", (planted,))
    db.close()
    with stub_client() as c:
        assert len(c.intraday("HPG", PAST)) == 1
    assert len(service.ops("intraday")) == 2
    assert all(valid(op, s, v) for op, s, v in stored_entries(path))


def test_an_unreadable_redis_entry_is_a_miss(service, redis_server):
    import redis

    prefix = f"faults{os.getpid()}:"
    settings = dict(
        api_key="k",
        base_url=BASE,
        transport=httpx.MockTransport(service),
        cache_store=redis_server.url,
        redis_prefix=prefix,
    )
    with dravina.client(**settings) as c:
        c.intraday("HPG", PAST)
    raw = redis.Redis.from_url(redis_server.url)
    keys = [k for k in raw.scan_iter(match=f"{prefix}cache:*") if len(k) > len(prefix) + 20]
    for key in keys:
        raw.set(key, b"\x00 not json")
    with dravina.client(**settings) as c:
        c.intraday("HPG", PAST)  # a miss, asked again; the entry is replaced
        c.cache_clear()
    assert len(service.ops("intraday")) == 2
    raw.close()


# --- one calendar per service -----------------------------------------------------------


def test_each_base_url_has_its_own_calendar():
    day = dt.date(2024, 3, 6)

    def server(closed):
        def handler(request):
            if request.url.path.endswith("/calendar"):
                return httpx.Response(200, json={"sessions": [s for s in SESSIONS if s != closed]})
            return httpx.Response(200, json={})

        return httpx.MockTransport(handler)

    with dravina.client(base_url="http://a.local/v1", transport=server(day.isoformat())) as a:
        assert not a.is_trading_day(day)
    with dravina.client(base_url="http://b.local/v1", transport=server(None)) as b:
        assert b.is_trading_day(day)  # B's own calendar, not A's file


# --- files: private, never through a planted link ---------------------------------------


def test_every_file_the_library_writes_is_private(service, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    old = os.umask(0o022)
    try:
        with dravina.client(
            api_key="k",
            base_url=BASE,
            transport=httpx.MockTransport(service),
            disk_cache=True,
            quota_store="file",
        ) as c:
            c.intraday("HPG", PAST)
            assert c.is_trading_day(PAST)
    finally:
        os.umask(old)
    files = [p for p in (tmp_path / "xdg").rglob("*") if p.is_file()]
    assert {p.name.split("-")[0].split(".")[0] for p in files} >= {"responses", "quota", "calendar"}
    for p in files:
        assert stat.S_IMODE(p.stat().st_mode) == 0o600, p.name


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def plant_record(path, **counters):
    bucket = dict(
        zip(quota.FIELDS, (1.0, 1000.0, 0.0, 0.0, time.time() + 30 * 86400, time.time(), 0.0, 10.0))
    )
    bucket.update(counters)
    body = quota._RECORD.pack(quota._MAGIC, 7, *bucket.values(), 0)[:-4]
    path.write_bytes(body + struct.pack("<I", zlib.crc32(body)))
    path.chmod(0o600)


def test_the_quota_file_is_never_opened_through_a_link(tmp_path):
    target = tmp_path / "precious.txt"
    target.write_bytes(b"keep me " * 20)
    link = tmp_path / "quota.bin"
    link.symlink_to(target)
    before = open_fds()
    with pytest.raises(exc.ConfigurationError, match="quota_store"):
        dravina.client(quota_store=f"file:{link}")
    assert target.read_bytes() == b"keep me " * 20
    assert open_fds() == before


def test_a_file_others_may_write_is_refused(tmp_path):
    path = tmp_path / "quota.bin"
    path.write_bytes(b"")
    path.chmod(0o666)
    with pytest.raises(exc.ConfigurationError, match="quyền ghi"):
        dravina.client(quota_store=f"file:{path}")


def test_a_planted_record_beyond_the_window_is_not_believed(service, tmp_path):
    path = tmp_path / "quota.bin"
    plant_record(path)  # "quota spent, resets in 30 days"
    with dravina.client(
        api_key="k",
        base_url=BASE,
        transport=httpx.MockTransport(service),
        quota_store=f"file:{path}",
    ) as c:
        assert c.fetch("echo") == {"op": "echo"}
    assert len(service.ops("echo")) == 1


@pytest.mark.parametrize("setting", ["disk_cache_path", "cache_store"])
@pytest.mark.parametrize("kind", ["directory", "not a database", "nul byte"])
def test_an_unusable_store_path_is_a_configuration_error_leaking_nothing(setting, kind, tmp_path):
    path = tmp_path / "store"
    if kind == "directory":
        path.mkdir()
    elif kind == "not a database":
        path.write_bytes(b"this is not SQLite " * 100)
        path.chmod(0o600)
    else:
        path = Path(str(path) + "\x00x")
    value = (
        {"disk_cache_path": path, "disk_cache": True}
        if setting == "disk_cache_path"
        else {"cache_store": f"file:{path}"}
    )
    before = open_fds()
    for _ in range(3):
        with pytest.raises(exc.ConfigurationError, match=setting):
            dravina.client(quota_store=f"file:{tmp_path / 'q.bin'}", **value)
    assert open_fds() == before


# --- stalled stores: bounded, off the loop, never the server's fault ----------------------


class Ticker:
    """The longest gap between the event loop's turns while a call runs."""

    def __init__(self):
        self.gap = 0.0

    async def run(self):
        last = time.monotonic()
        while True:
            await anyio.sleep(0.01)
            now = time.monotonic()
            self.gap = max(self.gap, now - last)
            last = now


def stall_sqlite(tmp_path, redis_server):
    path = tmp_path / "answers.sqlite3"
    dravina.client(
        disk_cache=True, disk_cache_path=path
    ).close()  # made, then locked by "another process"
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("BEGIN EXCLUSIVE")
    return {"disk_cache": True, "disk_cache_path": path}, db.close


def stall_flock(tmp_path, redis_server):
    path = tmp_path / "quota.bin"
    dravina.client(quota_store=f"file:{path}").close()
    fd = os.open(path, os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX)
    # Released by a timer too: a build that waits for the lock on the loop must not hang the run.
    timer = threading.Timer(12, lambda: fcntl.flock(fd, fcntl.LOCK_UN))
    timer.start()

    def release():
        timer.cancel()
        os.close(fd)

    return {"quota_store": f"file:{path}"}, release


def stall_redis(tmp_path, redis_server):
    os.kill(redis_server.process.pid, signal.SIGSTOP)
    timer = threading.Timer(15, lambda: os.kill(redis_server.process.pid, signal.SIGCONT))
    timer.start()

    def release():
        timer.cancel()
        os.kill(redis_server.process.pid, signal.SIGCONT)

    prefix = f"stall{os.getpid()}:"
    return {
        "quota_store": redis_server.url,
        "cache_store": redis_server.url,
        "redis_prefix": prefix,
    }, release


@pytest.mark.parametrize(
    "stall", [stall_sqlite, stall_flock, stall_redis], ids=["sqlite lock", "quota flock", "redis"]
)
def test_a_stalled_store_keeps_the_deadline_and_the_loop(stall, service, tmp_path, request):
    redis_server = request.getfixturevalue("redis_server") if stall is stall_redis else None
    settings, release = stall(tmp_path, redis_server)
    symbols = ",".join(f"S{i:02d}" for i in range(10))
    ticker = Ticker()

    async def main():
        async with dravina.async_client(
            api_key="k",
            base_url=BASE,
            transport=httpx.MockTransport(service),
            redis_timeout=2,
            **settings,
        ) as c:
            async with anyio.create_task_group() as tasks:
                tasks.start_soon(ticker.run)
                started = time.monotonic()
                try:
                    answer = await c.history(symbols, start="2024-03-01", end=PAST, deadline=3)
                finally:
                    tasks.cancel_scope.cancel()
                return answer, time.monotonic() - started

    try:
        with pytest.warns(RuntimeWarning) if "quota_store" in settings else _nothing():
            answer, took = anyio.run(main)
    finally:
        release()
    assert len(answer) == 10 and not answer.errors
    assert took < 3.2
    assert ticker.gap < 0.5


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return False


# --- every wait under the call's deadline -------------------------------------------------


def slow_op(op, seconds, then):
    async def handler(request):
        if request.url.path.endswith("/" + op):
            await anyio.sleep(seconds)
        return then(request)

    return handler


def trickle(request):
    async def body():
        for _ in range(60):
            yield b" "
            await anyio.sleep(0.1)
        yield b"{}"

    if request.url.path.endswith("/handshake"):
        return httpx.Response(200, json={})
    return httpx.Response(200, stream=_Stream(body()))


class _Stream(httpx.AsyncByteStream):
    def __init__(self, gen):
        self.gen = gen

    async def __aiter__(self):
        async for chunk in self.gen:
            yield chunk


DEADLINES = {
    "slow handshake": (
        dict(transport=httpx.MockTransport(slow_op("handshake", 4, Service()))),
        lambda c: c.quotes("HPG", deadline=1),
        exc.APITimeoutError,
        1.6,
    ),
    "slow calendar": (
        dict(transport=httpx.MockTransport(slow_op("calendar", 4, Service()))),
        lambda c: c.history("HPG", start="2024-03-01", end=PAST, deadline=1),
        None,
        1.6,
    ),
    "trickling answer, no deadline": (
        dict(transport=httpx.MockTransport(trickle), deadline=None, timeout=0.5, max_retries=1),
        lambda c: c.fetch("echo"),
        exc.APITimeoutError,
        2.0,
    ),
}


@pytest.mark.parametrize("name", list(DEADLINES))
def test_every_wait_counts_against_the_deadline(name):
    settings, use, error, limit = DEADLINES[name]
    with dravina.client(api_key="k", base_url=BASE, **settings) as c:
        started = time.monotonic()
        if error is None:
            assert len(use(c)) == 1
        else:
            with pytest.raises(error):
                use(c)
        assert time.monotonic() - started < limit


# --- answer size -------------------------------------------------------------------------


@functools.lru_cache(maxsize=1)
def packed_bomb():
    """~250 KiB of gzip that inflate to 256 MiB (made a MiB at a time)."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    block = b" " * (1 << 20)
    return b"".join(packer.compress(block) for _ in range(256)) + packer.flush()


def bomb(request):
    if request.url.path.endswith("/handshake"):
        return httpx.Response(200, json={})
    packed = packed_bomb()
    return httpx.Response(
        200,
        headers={"Content-Encoding": "gzip", "Content-Type": "application/json"},
        stream=httpx.ByteStream(packed),
    )


def huge(request):
    if request.url.path.endswith("/handshake"):
        return httpx.Response(200, json={})
    return httpx.Response(200, stream=httpx.ByteStream(b" " * (3 << 20)))


@pytest.mark.parametrize("handler", [bomb, huge], ids=["gzip bomb", "plain"])
def test_an_answer_past_max_answer_bytes_is_refused_while_read(handler):
    import tracemalloc

    packed_bomb()
    with dravina.client(
        base_url=BASE, transport=httpx.MockTransport(handler), max_answer_bytes=1 << 20
    ) as c:
        tracemalloc.start()
        try:
            with pytest.raises(exc.AnswerTooLargeError, match="max_answer_bytes") as info:
                c.fetch("echo")
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert info.value.limit == 1 << 20 and isinstance(info.value, exc.DataError)
    assert peak < 64 << 20


def test_max_answer_bytes_is_a_setting(monkeypatch):
    monkeypatch.setenv("DRAVINA_MAX_ANSWER_BYTES", "4096")
    assert resolve().max_answer_bytes == 4096
    with pytest.raises(exc.ConfigurationError, match="max_answer_bytes"):
        Config(max_answer_bytes=10)


# --- typed errors ------------------------------------------------------------------------


def test_a_query_too_long_for_a_url_is_a_validation_error(service):
    with dravina.client(base_url=BASE, transport=httpx.MockTransport(service)) as c:
        with pytest.raises(exc.ValidationError, match="quá dài"):
            c.fetch("echo", q="x" * 70_000)


def test_close_while_other_threads_call_raises_only_typed_errors():
    sb = Sandbox()
    c = dravina.client(api_key=DEMO_API_KEY, base_url=sb.base_url, transport=sb.transport())
    untyped = []
    stop = threading.Event()

    def work():
        while not stop.is_set():
            try:
                c.quotes("HPG,VCB")
                c.cache_clear()
            except exc.DravinaError:
                if c.closed:
                    return
            except BaseException as error:
                untyped.append(error)
                return

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    c.close()
    stop.set()
    for t in threads:
        t.join(10)
    assert untyped == []


# --- secrets and forged lines --------------------------------------------------------------


@pytest.mark.parametrize(
    "url",
    [
        "redis://cache.local/0?password=s3cr3t-pw",
        "rediss://user:s3cr3t-pw@cache.local:6380/0",
        "redis://:s3cr3t-pw@[::1]:6379/0?db=1",
        "redis://cache.local/0?db=1&password=s3cr3t-pw#s3cr3t-pw",
    ],
)
def test_no_redis_secret_reaches_repr_or_str(url):
    config = Config(quota_store=url, cache_store=url)
    for text in (repr(config), str(config)):
        assert ("s3cr3t-pw" not in text and "cache.local" in text) or "::1" in text


def test_user_input_with_line_breaks_is_escaped_in_messages():
    forged = "HPG\r\nERROR forged line"
    with pytest.raises(exc.ValidationError) as info:
        dravina._core.planner.normalize_symbols([forged, "VCB"], name="symbol", limit=1)
    from dravina._core.errors.catalog import build, build_symbol_error

    texts = [
        str(info.value),
        str(build_symbol_error(forged.upper(), {"code": "DV_VALIDATION_SYMBOL"})),
        str(
            build_symbol_error(
                "HPG", {"code": "DV_VALIDATION_SYMBOL", "message": f"{forged}: không tồn tại"}
            )
        ),
        str(build(status=400, body={"error": {"code": "DV_VALIDATION", "message": forged}})),
    ]
    for text in texts:
        assert "\r" not in text and "\n" not in text and "forged line" in text.lower()


# --- the breaker waits when the deadline allows ---------------------------------------------


@pytest.mark.anyio
@pytest.mark.parametrize("anyio_backend", ["asyncio"])
async def test_a_call_outlasting_the_breaker_waits_and_one_trial_closes_it(anyio_backend):
    from dravina._core.transport.retry import CircuitBreaker

    down = [True]
    seen = []

    async def handler(request):
        started = time.monotonic()
        if request.url.path.endswith("/handshake"):
            return httpx.Response(200, json={})
        if not down[0]:
            await anyio.sleep(0.05)
        seen.append((started, time.monotonic()))
        return httpx.Response(503 if down[0] else 200, json={})

    e = Engine(resolve(transport=httpx.MockTransport(handler), max_retries=0))
    e.breaker = CircuitBreaker(reset_after=0.3)
    for _ in range(5):
        with pytest.raises(exc.ServerError):
            await e.call("x")
    with pytest.raises(exc.CircuitOpenError):  # a deadline shorter than the reopening: at once
        await e.call("x", deadline=0.1)
    down[0] = False
    before = len(seen)
    results = []

    async def one():
        results.append(await e.call("x", deadline=5))

    async with anyio.create_task_group() as tasks:
        for _ in range(3):
            tasks.start_soon(one)
    assert results == [{}, {}, {}]
    trial, *others = sorted(seen[before:])
    assert len(others) == 2
    assert all(
        start >= trial[1] for start, _ in others
    )  # the trial went alone; the others after its answer
    await e.aclose()


# --- trio: many groups, shared stores ----------------------------------------------------------


@pytest.mark.parametrize("stores", [False, True], ids=["memory", "redis"])
def test_trio_gathers_several_groups(stores, request):
    sb = Sandbox()
    settings = {}
    if stores:
        url = request.getfixturevalue("redis_server").url
        settings = dict(quota_store=url, cache_store=url, redis_prefix=f"trio{os.getpid()}:")

    async def main():
        async with dravina.async_client(
            api_key=FREE_API_KEY, base_url=sb.base_url, transport=sb.transport(), **settings
        ) as c:  # 5 codes per request: two groups
            quotes = await c.quotes("HPG,VCB,FPT,MWG,VNM,SSI,TCB,ACB")
            history = await c.history(
                "HPG,VCB,FPT,MWG,VNM,SSI,TCB", start="2024-01-02", end="2024-01-31"
            )
            return list(quotes), list(history), c.bucket_state

    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # no false "store unreachable"
        quotes, history, state = anyio.run(main, backend="trio")
    assert quotes == ["HPG", "VCB", "FPT", "MWG", "VNM", "SSI", "TCB", "ACB"]
    assert history == ["HPG", "VCB", "FPT", "MWG", "VNM", "SSI", "TCB"]
    if stores:
        assert state["store"] == "redis"


# --- the sandbox's own limits -------------------------------------------------------------------


def test_a_frozen_sandbox_clock_still_drains_the_rate_window():
    sb = Sandbox(seed=7, clock=lambda: 1_741_000_000.0, rate_limit=(5, 0.2))

    async def main():
        async with httpx.AsyncClient(
            transport=sb.transport(), base_url=sb.base_url, headers={"X-API-Key": DEMO_API_KEY}
        ) as h:
            first = [(await h.get("/indices")).status_code for _ in range(7)]
            await anyio.sleep(0.45)
            return first, (await h.get("/indices")).status_code

    first, later = anyio.run(main)
    assert first == [200] * 5 + [429] * 2 and later == 200


def test_the_sandbox_server_bounds_request_heads():
    from dravina.sandbox import serve

    with serve(head_timeout=0.5) as live:
        address = (live.host, live.port)
        with socket.create_connection(address, timeout=5) as s:  # too many header bytes: refused
            s.sendall(
                b"GET /v1/indices HTTP/1.1\r\nHost: x\r\n"
                + b"X-Pad: "
                + b"a" * 200_000
                + b"\r\n\r\n"
            )
            head = s.recv(64)
            assert head.startswith(b"HTTP/1.1 400") or head == b""
        half_open = []
        for _ in range(20):
            s = socket.create_connection(address, timeout=5)
            s.sendall(b"GET /v1/indices HTTP/1.1\r\nHost: x\r\n")  # and never the rest
            half_open.append(s)
        idle = socket.create_connection(address, timeout=5)  # and nothing at all
        time.sleep(1.2)
        for s in [*half_open, idle]:
            assert s.recv(16) == b""  # closed by the server
            s.close()
