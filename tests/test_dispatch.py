import asyncio
import gc
import os
import signal
import threading
import weakref

import anyio
import pytest

from dravina._core import dispatch
from dravina._core.dispatch import InvalidTokenError, _Session
from dravina._core.runtime.portal import Portal, PortalClosedError

NO_API = "`dravina._core` không có API công khai. Dùng `dravina.client()`."


class FakeCache:
    def __init__(self):
        self.cleared = 0

    def clear(self):
        self.cleared += 1
        return "ignored"

    def stats(self):
        return {"hits": 1}


class FakeConfig:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.base_url = kwargs.get("base_url", "http://local")


class FakeEngine:
    instances: list = []

    def __init__(self, config):
        self.config = config
        self.built_on = threading.get_ident()
        self.rate_limit = None
        self.bucket_state = None
        self.cache = FakeCache()
        self.closed = 0
        FakeEngine.instances.append(self)

    def cached(self, op_id, **kwargs):
        return ("cached", op_id, kwargs, threading.get_ident()) if op_id == "memo" else None

    async def fetch(self, op_id, **kwargs):
        return ("fetch", op_id, kwargs, threading.get_ident())

    async def call(self, op_id, **kwargs):
        if op_id == "fail":
            raise kwargs["exc"]
        return ("call", op_id, kwargs, threading.get_ident())

    async def aclose(self):
        self.closed += 1


@pytest.fixture(autouse=True)
def fake_engine(monkeypatch):
    FakeEngine.instances = []
    monkeypatch.setattr(dispatch, "resolve", lambda **kw: FakeConfig(**kw))
    monkeypatch.setattr(dispatch, "Engine", FakeEngine)
    yield
    for session in list(dispatch._SESSIONS.values()):
        if session.portal is not None:
            dispatch.close(session)
        else:
            dispatch._SESSIONS.pop(id(session), None)


@pytest.fixture
def session():
    return dispatch.new_session(base_url="http://x")


def test_shape():
    assert _Session.__slots__ == ("portal", "engine", "config")
    s = _Session(None, engine=1, config=2)
    assert (s.portal, s.engine, s.config) == (None, 1, 2)
    assert not hasattr(s, "__dict__")
    assert InvalidTokenError.__bases__ == (RuntimeError,)
    assert InvalidTokenError.__module__ == "dravina._core.dispatch"


def test_blocking_road(session):
    assert isinstance(session.portal, Portal)
    assert session.config.kwargs == {"base_url": "http://x"}
    assert session.engine.config is session.config
    assert session.engine.built_on != threading.get_ident()  # built on the portal's loop thread
    kind, op, kwargs, ran_on = dispatch.fetch(session, "quotes", symbols="HPG", n=1)
    assert (kind, op, kwargs) == ("fetch", "quotes", {"symbols": "HPG", "n": 1})
    assert ran_on == session.engine.built_on
    # a memo hit is read on the caller's thread, with the caller's keywords
    assert dispatch.fetch(session, "memo", n=2) == (
        "cached",
        "memo",
        {"n": 2},
        threading.get_ident(),
    )
    assert dispatch.call(token=session, op_id="x")[:3] == ("call", "x", {})
    err = LookupError("engine says no")
    with pytest.raises(LookupError) as info:
        dispatch.call(session, "fail", exc=err)
    assert info.value is err


def test_an_engine_without_a_memo_answers_on_the_loop(monkeypatch):
    class Plain:  # the fake engine without its `cached`
        __init__, fetch, aclose = FakeEngine.__init__, FakeEngine.fetch, FakeEngine.aclose

    monkeypatch.setattr(dispatch, "Engine", Plain)
    s = dispatch.new_session()
    try:
        kind, op, _, ran_on = dispatch.fetch(s, "memo")
        assert (kind, op, ran_on) == ("fetch", "memo", s.engine.built_on)
    finally:
        dispatch.close(s)


def test_kwargs_are_a_copy(session):
    params = {"a": 1}
    result = dispatch.fetch(session, "op", **params)
    result[2]["a"] = 2
    assert params == {"a": 1}


def test_async_road():
    async def main():
        s = await dispatch.new_async_session(base_url="http://a")
        assert s.portal is None
        assert s.engine.built_on == threading.get_ident()
        assert (await dispatch.afetch(s, "op", k=1))[:3] == ("fetch", "op", {"k": 1})
        assert (await dispatch.acall(s, op_id="op"))[3] == threading.get_ident()
        assert dispatch.base_url(s) == "http://a"
        await dispatch.aclose(s)
        assert s.engine.closed == 1
        assert await dispatch.aclose(s) is None
        with pytest.raises(InvalidTokenError):
            await dispatch.afetch(s, "op")

    asyncio.run(main())


@pytest.mark.parametrize("backend", ["asyncio", "trio"])
def test_async_under_anyio(backend):
    async def main():
        s = await dispatch.new_async_session()
        out = await dispatch.afetch(s, "op")
        await dispatch.aclose(s)
        return out[:2]

    assert anyio.run(main, backend=backend) == ("fetch", "op")


def test_async_entry_points_accept_blocking_tokens(session):
    assert asyncio.run(dispatch.afetch(session, "op"))[3] == threading.get_ident()


def test_blocking_entry_points_refuse_async_sessions():
    s = asyncio.run(dispatch.new_async_session())
    with pytest.raises(AttributeError):
        dispatch.fetch(s, "op")
    with pytest.raises(AttributeError):
        dispatch.close(s)
    assert id(s) not in dispatch._SESSIONS


@pytest.mark.parametrize(
    "token",
    ["x", 1, None, 10**100, _Session(None, None, None)],
    ids=["str", "int", "None", "huge", "unregistered"],
)
@pytest.mark.parametrize(
    "entry",
    [
        "_get",
        "fetch",
        "call",
        "rate_limit",
        "base_url",
        "bucket_state",
        "cache_clear",
        "cache_stats",
    ],
)
def test_invalid_tokens(token, entry):
    fn = getattr(dispatch, entry)
    with pytest.raises(InvalidTokenError) as info:
        fn(token, "op") if entry in ("fetch", "call") else fn(token)
    assert info.value.args == (NO_API,)


def test_closed_token_is_invalid_and_close_is_idempotent(session):
    assert dispatch.close(session) is None
    assert session.engine.closed == 1
    assert session.portal.closed
    assert dispatch.close(session) is None
    assert dispatch.close("never registered") is None
    with pytest.raises(InvalidTokenError):
        dispatch.fetch(session, "op")


class StrSub(str):
    pass


@pytest.mark.parametrize("op_id", [1, None, b"op", StrSub("op"), 10**100])
def test_op_id_must_be_exactly_str(session, op_id):
    msg = f"Argument 'op_id' has incorrect type (expected str, got {type(op_id).__name__})"
    for fn in (dispatch.fetch, dispatch.call, dispatch.afetch, dispatch.acall):
        with pytest.raises(TypeError) as info:
            fn("invalid token", op_id)  # the type test runs before the lookup
        assert str(info.value) == msg


def test_afetch_checks_token_only_when_awaited():
    coro = dispatch.afetch(object(), "op")
    with pytest.raises(InvalidTokenError):
        asyncio.run(coro)


@pytest.mark.parametrize(
    "call",
    [
        lambda: dispatch.new_session(1),
        lambda: dispatch.new_async_session(1),
        lambda: dispatch.fetch(),
        lambda: dispatch.close(),
        lambda: dispatch.close(1, 2),
        lambda: dispatch.rate_limit(token=1, other=2),
        lambda: dispatch.fetch(1, "op", token=2),
    ],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


class RaisingEq:
    def __eq__(self, other):
        raise RuntimeError("eq")

    def __hash__(self):
        raise RuntimeError("hash")


def test_odd_values_pass_through(session):
    odd = RaisingEq()
    assert dispatch.fetch(session, "op", v=odd, s=StrSub("x"), n=None)[2]["v"] is odd
    with pytest.raises(InvalidTokenError):
        dispatch._get(odd)


def test_two_sessions_are_independent():
    a = dispatch.new_session(k=1)
    b = dispatch.new_session(k=1)
    assert a.portal is not b.portal and a.engine is not b.engine
    assert {id(a), id(b)} <= set(dispatch._SESSIONS)


def test_close_with_portal_already_closed_skips_engine(session):
    session.portal.close()
    with pytest.raises(PortalClosedError, match="Client đã đóng."):
        dispatch.fetch(session, "op")
    assert dispatch.close(session) is None
    assert session.engine.closed == 0
    assert id(session) not in dispatch._SESSIONS


def test_close_with_failing_engine_still_closes_portal(session, monkeypatch):
    async def broken():
        raise OSError("aclose failed")

    session.engine.aclose = broken
    with pytest.raises(OSError, match="aclose failed"):
        dispatch.close(session)
    assert session.portal.closed
    assert id(session) not in dispatch._SESSIONS


def test_two_threads_closing_one_token_close_the_engine_once(session):
    # The first close is still waiting on the engine when the second one starts.
    entered = threading.Event()

    async def slow_close():
        session.engine.closed += 1
        entered.set()
        await anyio.sleep(0.2)

    session.engine.aclose = slow_close
    results, errors = [], []

    def closer():
        try:
            results.append(dispatch.close(session))
        except BaseException as exc:
            errors.append(exc)

    first = threading.Thread(target=closer)
    first.start()
    assert entered.wait(5)
    second = threading.Thread(target=closer)
    second.start()
    first.join(10)
    second.join(10)
    assert errors == [] and results == [None, None]
    assert session.engine.closed == 1
    assert session.portal.closed and id(session) not in dispatch._SESSIONS


def test_aclose_with_a_failing_engine_still_unregisters():
    async def main():
        s = await dispatch.new_async_session()

        async def broken():
            raise OSError("aclose failed")

        s.engine.aclose = broken
        with pytest.raises(OSError, match="aclose failed"):
            await dispatch.aclose(s)
        assert id(s) not in dispatch._SESSIONS
        assert await dispatch.aclose(s) is None
        with pytest.raises(InvalidTokenError):
            await dispatch.afetch(s, "op")

    asyncio.run(main())


def test_cancelling_an_afetch_task_cancels_the_engine_call():
    async def main():
        s = await dispatch.new_async_session()
        started, seen = asyncio.Event(), []

        async def slow_fetch(op_id, **kwargs):
            started.set()
            try:
                await asyncio.sleep(60)
            except asyncio.CancelledError:
                seen.append("cancelled")
                raise
            finally:
                seen.append("cleaned up")

        s.engine.fetch = slow_fetch
        task = asyncio.ensure_future(dispatch.afetch(s, "op"))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()
        assert seen == ["cancelled", "cleaned up"]  # the engine saw it, in its own frame
        del s.engine.fetch  # the session still serves requests
        assert (await dispatch.afetch(s, "op"))[:2] == ("fetch", "op")
        await dispatch.aclose(s)

    asyncio.run(main())


def test_failed_engine_build_closes_its_portal(monkeypatch):
    portals = []

    class RecordingPortal(Portal):
        def __init__(self):
            super().__init__()
            portals.append(self)

    class Broken:
        def __init__(self, config):
            raise ValueError("no engine")

    monkeypatch.setattr(dispatch, "Portal", RecordingPortal)
    monkeypatch.setattr(dispatch, "Engine", Broken)
    before = len(dispatch._SESSIONS)
    with pytest.raises(ValueError, match="no engine"):
        dispatch.new_session()
    assert len(portals) == 1 and portals[0].closed
    assert len(dispatch._SESSIONS) == before


@pytest.mark.parametrize("road", ["failed build", "failed engine close"])
def test_a_failing_portal_close_keeps_the_first_error_as_context(monkeypatch, road):
    # The clean-up's own error surfaces, the failure it was cleaning up after
    # as its context, as `except: portal.close(); raise` would have it.
    class FailingClose(Portal):
        def close(self):
            super().close()
            raise RuntimeError("close failed")

    monkeypatch.setattr(dispatch, "Portal", FailingClose)
    first = ValueError("engine failed")
    if road == "failed build":

        def broken(config):
            raise first

        monkeypatch.setattr(dispatch, "Engine", broken)
        with pytest.raises(RuntimeError, match="close failed") as info:
            dispatch.new_session()
    else:
        s = dispatch.new_session()

        async def broken_aclose():
            raise first

        s.engine.aclose = broken_aclose
        with pytest.raises(RuntimeError, match="close failed") as info:
            dispatch.close(s)
    assert info.value.__context__ is first


def test_resolve_errors_propagate(monkeypatch):
    def refuse(**kw):
        raise KeyError("bad config")

    monkeypatch.setattr(dispatch, "resolve", refuse)
    with pytest.raises(KeyError):
        dispatch.new_session()
    with pytest.raises(KeyError):
        asyncio.run(dispatch.new_async_session())


@pytest.mark.parametrize(
    ("attr", "fn", "value", "expected"),
    [
        ("rate_limit", dispatch.rate_limit, {"X-RateLimit-Limit": "5"}, None),
        ("rate_limit", dispatch.rate_limit, ["x"], "Expected dict, got list"),
        ("bucket_state", dispatch.bucket_state, {"k": 1.0}, None),
        ("bucket_state", dispatch.bucket_state, 1.5, "Expected dict, got float"),
    ],
)
def test_engine_queries(session, attr, fn, value, expected):
    setattr(session.engine, attr, value)
    if expected is None:
        assert fn(session) is value
    else:
        with pytest.raises(TypeError) as info:
            fn(session)
        assert str(info.value) == expected


def test_config_and_cache_queries(session):
    assert dispatch.base_url(session) == "http://x"
    session.config.base_url = None
    assert dispatch.base_url(session) is None
    session.config.base_url = b"http://x"
    with pytest.raises(TypeError, match="^Expected str, got bytes$"):
        dispatch.base_url(session)
    assert dispatch.cache_clear(session) is None
    assert session.engine.cache.cleared == 1
    assert dispatch.cache_stats(session) == {"hits": 1}
    session.engine.cache.stats = lambda: "text"
    with pytest.raises(TypeError, match="^Expected dict, got str$"):
        dispatch.cache_stats(session)


def test_live_module_names(session, monkeypatch):
    seen = []
    real_get = dispatch._get
    monkeypatch.setattr(dispatch, "_get", lambda token: seen.append(token) or real_get(token))
    dispatch.fetch(session, "op")
    assert seen == [session]
    monkeypatch.setattr(dispatch, "_SESSIONS", {})
    with pytest.raises(InvalidTokenError):
        real_get(session)


@pytest.fixture
def sigint_raises():
    """SIGINT raises KeyboardInterrupt even where the test run inherited it
    ignored (a background job), in which case Python installs no handler."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_keyboard_interrupt_in_blocking_call_closes_portal(session, sigint_raises):
    main = threading.main_thread().ident

    async def interrupted(op_id, **kwargs):
        # A SIGINT that lands just before the caller starts to wait is only
        # handled when the wait ends (signals are checked between bytecodes),
        # so send another if the first one went unseen; the portal cancels
        # this coroutine as soon as one is seen.
        while True:
            signal.pthread_kill(main, signal.SIGINT)
            await anyio.sleep(5)

    session.engine.fetch = interrupted
    with pytest.raises(KeyboardInterrupt):
        dispatch.fetch(session, "op")
    with pytest.raises(PortalClosedError, match="Client đã đóng."):
        dispatch.fetch(session, "op")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
# forking a process with the portal's thread running is the point of the test
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_fork_child_refused_parent_works(session):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            dispatch.fetch(session, "op")
        except PortalClosedError as exc:
            code = 0 if "fork" in exc.args[0] else 2
        finally:
            os.write(write, bytes([code]))
            os._exit(0)
    os.close(write)
    result = os.read(read, 1)
    os.waitpid(pid, 0)
    os.close(read)
    assert result == b"\x00"
    assert dispatch.fetch(session, "op")[1] == "op"


def test_no_leak_over_blocking_fetches(session, assert_no_leak):
    # 5 000 round trips: a block leaked per call shows well above the slack
    assert_no_leak(lambda: dispatch.fetch(session, "op", k=1), rounds=5_000)


def test_no_leak_over_async_fetches(session, assert_no_leak):
    async def many():
        for _ in range(20_000):
            await dispatch.afetch(session, "op", k=1)

    assert_no_leak(lambda: asyncio.run(many()), rounds=5)


class Suspends:
    """An awaitable that yields once and returns what is sent back."""

    def __init__(self, log):
        self.log = log

    def __await__(self):
        try:
            answer = yield "suspended"
            return answer
        except ValueError:
            return "recovered"
        finally:
            self.log.append("left")


@pytest.fixture
def driven():
    s = _Session(None, FakeEngine(FakeConfig()), None)
    dispatch._SESSIONS[id(s)] = s
    log = []

    async def fetch(op_id, **kwargs):
        return await Suspends(log)

    s.engine.fetch = fetch
    return s, log


def test_afetch_forwards_send_throw_and_close(driven):
    s, log = driven
    coro = dispatch.afetch(s, "op")
    assert asyncio.iscoroutine(coro) and coro.__qualname__ == "afetch"
    with pytest.raises(TypeError, match="just-started"):
        coro.send("early")
    assert coro.send(None) == "suspended"
    assert coro.cr_await is not None
    with pytest.raises(StopIteration) as info:
        coro.send("answer")
    assert info.value.value == "answer"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)

    coro = dispatch.afetch(s, "op")
    coro.send(None)
    with pytest.raises(StopIteration) as info:
        coro.throw(ValueError("late"))  # reaches the engine's frame, which recovers
    assert info.value.value == "recovered"

    coro = dispatch.afetch(s, "op")
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError, KeyError("k"), None)

    log.clear()
    coro = dispatch.afetch(s, "op")
    coro.send(None)
    coro.close()
    assert log == ["left"]
    coro = dispatch.afetch(s, "op")
    coro.send(None)
    del coro
    gc.collect()
    assert log == ["left", "left"]


def test_afetch_never_awaited_warns_and_unstarted_throw_raises_here(driven):
    s, _ = driven
    with pytest.warns(RuntimeWarning, match="coroutine 'acall' was never awaited"):
        dispatch.acall(s, "op")
        gc.collect()
    coro = dispatch.afetch(s, "op")
    with pytest.raises(OSError, match="thrown"):
        coro.throw(OSError("thrown"))
    assert coro.close() is None


def test_afetch_lookup_raising_stopiteration_is_a_runtime_error(driven, monkeypatch):
    s, _ = driven

    def get(token):
        raise StopIteration("not a return value")

    monkeypatch.setattr(dispatch, "_get", get)
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        asyncio.run(dispatch.afetch(s, "op"))
    assert isinstance(info.value.__cause__, StopIteration)


def test_abandoned_afetch_task_can_be_collected(driven):
    s, _ = driven

    async def never(op_id, **kwargs):
        await asyncio.get_running_loop().create_future()

    s.engine.fetch = never
    loop = asyncio.new_event_loop()
    task = loop.create_task(dispatch.afetch(s, "op"))
    loop.call_soon(loop.stop)
    loop.run_forever()
    assert not task.done()
    ref = weakref.ref(task)
    loop.close()
    del task, loop, s.engine.fetch
    gc.collect()
    assert ref() is None


def test_lookups_follow_rebound_names_after_a_warm_run(monkeypatch):
    s = _Session(None, FakeEngine(FakeConfig()), None)
    dispatch._SESSIONS[id(s)] = s
    run = lambda: asyncio.run(dispatch.afetch(s, "op"))[:2]
    assert run() == ("fetch", "op")
    monkeypatch.setattr(dispatch, "_SESSIONS", {})
    with pytest.raises(InvalidTokenError):
        run()
    monkeypatch.undo()
    assert run() == ("fetch", "op")
    monkeypatch.setattr(
        dispatch, "_get", lambda token: _Session(None, FakeEngine(FakeConfig()), None)
    )
    assert run() == ("fetch", "op")
    monkeypatch.delattr(dispatch, "_get")
    with pytest.raises(NameError, match="_get"):
        run()
