import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import anyio
import pytest

from dravina._core.runtime import portal as portal_mod
from dravina._core.runtime.portal import Portal, PortalClosedError

CLOSED = "Client đã đóng."
FORKED = (
    "Client này được tạo TRƯỚC khi tiến trình fork. Mỗi tiến trình con phải tự tạo client của nó — ví dụ trong "
    "`initializer` của Pool, hoặc ở đầu mỗi worker."
)


@pytest.fixture
def portal():
    p = Portal()
    yield p
    p.close()


async def add(a, b):
    return (a, b, threading.get_ident())


def test_shape():
    assert Portal.__slots__ == ("_portal", "_cm", "_lock", "_closed", "_pid")
    assert PortalClosedError.__bases__ == (RuntimeError,)
    assert PortalClosedError.__module__ == "dravina._core.runtime.portal"
    with pytest.raises(AttributeError):
        Portal().__dict__  # noqa: B018


def test_call_runs_on_loop_thread_in_order(portal):
    a, b, ident = portal.call(add, 1, 2)
    assert (a, b) == (1, 2)
    assert ident != threading.get_ident()
    assert portal.closed is False
    assert portal._pid == os.getpid()


def test_exception_comes_back_unchanged(portal):
    err = ValueError("boom")

    async def fail():
        raise err

    with pytest.raises(ValueError) as info:
        portal.call(fail)
    assert info.value is err
    assert portal.call(add, 3, 4)[:2] == (3, 4)


def test_close_is_idempotent_and_refuses_later_calls():
    p = Portal()
    exits = []
    real_exit = p._cm.__exit__

    class CountingCM:
        def __exit__(self, *args):
            exits.append(args)
            return real_exit(*args)

    p._cm = CountingCM()
    assert p.close() is None
    assert p.close() is None
    assert exits == [(None, None, None)]
    assert p.closed is True
    with pytest.raises(PortalClosedError) as info:
        p.call(add, 1, 2)
    assert info.value.args == (CLOSED,)


def test_close_suppresses_shutdown_errors_but_not_base_exceptions():
    p = Portal()
    real = p._cm

    class Failing:
        def __init__(self, exc):
            self.exc = exc

        def __exit__(self, *args):
            real.__exit__(*args)
            raise self.exc

    p._cm = Failing(OSError("shutdown failed"))
    assert p.close() is None
    q = Portal()
    real = q._cm
    q._cm = Failing(SystemExit(3))
    with pytest.raises(SystemExit):
        q.close()
    assert q.closed


def test_concurrent_callers_share_one_loop(portal):
    idents, errors = [], []

    def worker():
        try:
            idents.append(portal.call(add, 1, 1)[2])
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(set(idents)) == 1


def test_close_lets_calls_in_flight_end_and_refuses_queued_ones():
    p = Portal()
    release = threading.Event()
    started = threading.Event()
    outcomes = []

    async def slow():
        started.set()
        await anyio.to_thread.run_sync(release.wait)
        return "finished"

    def caller(func):
        try:
            outcomes.append(p.call(func))
        except BaseException as exc:
            outcomes.append(exc)

    first = threading.Thread(target=caller, args=(slow,))
    first.start()
    assert started.wait(10)
    closer = threading.Thread(target=p.close)
    closer.start()
    time.sleep(0.2)
    assert closer.is_alive()  # close waits for the running call, as the loop's stop does
    caller(slow)  # after close began: refused at once, never started
    release.set()
    first.join(10)
    closer.join(10)
    assert not closer.is_alive()
    assert outcomes[0].args == (CLOSED,)
    assert outcomes[1] == "finished"


def test_sync_callables_and_many_threads_share_one_wake_up(portal):
    # plain functions run on the loop thread too; 8 threads x 50 calls all come back
    assert portal.call(threading.get_ident) != threading.get_ident()
    results, errors = [], []

    def worker(i):
        try:
            results.extend(portal.call(add, i, j)[:2] for j in range(50))
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert sorted(results) == [(i, j) for i in range(8) for j in range(50)]


def test_keyboard_interrupt_closes_and_cancels_running_work():
    p = Portal()
    main = threading.main_thread().ident
    cancelled = threading.Event()

    async def never_finishes():
        signal.pthread_kill(main, signal.SIGINT)
        try:
            await anyio.sleep_forever()
        finally:
            cancelled.set()

    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        p.call(never_finishes)
    assert time.monotonic() - started < 10
    assert cancelled.is_set()
    assert p.closed
    with pytest.raises(PortalClosedError, match=CLOSED):
        p.call(add, 1, 2)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
# forking a process with the portal's thread running is the point of the test
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_fork_child_is_refused_parent_keeps_working(portal):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        code = 1
        try:
            closed = portal.closed
            try:
                portal.call(add, 1, 2)
            except PortalClosedError as exc:
                code = 0 if (closed and exc.args == (FORKED,) and portal.close() is None) else 2
        finally:
            os.write(write, bytes([code]))
            os._exit(0)
    os.close(write)
    result = os.read(read, 1)
    os.close(read)
    os.waitpid(pid, 0)
    assert result == b"\x00"
    assert portal.call(add, 5, 6)[:2] == (5, 6)


def test_start_failure_registers_no_hooks(monkeypatch):
    def broken():
        raise OSError("no thread")

    registered = []
    monkeypatch.setattr(portal_mod, "start_blocking_portal", broken)
    monkeypatch.setattr(portal_mod.atexit, "register", registered.append)
    with pytest.raises(OSError, match="no thread"):
        Portal()
    assert registered == []


EXIT_SCRIPT = textwrap.dedent(
    """
    import anyio, httpx
    from dravina._core.runtime.portal import Portal
    import dravina

    async def nap():
        await anyio.sleep(0)
        return 1

    p = Portal()
    assert p.call(nap) == 1
    c = dravina.client(api_key="k", transport=httpx.MockTransport(lambda r: httpx.Response(200, json={"ok": 1})))
    assert c.fetch("ping") == {"ok": 1}
    print("done")
    """
)


def test_open_portals_do_not_hang_interpreter_exit():
    started = time.monotonic()
    out = subprocess.run(
        [sys.executable, "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "done"
    assert time.monotonic() - started < 30


def test_open_close_loop_keeps_portals_and_hooks_flat():
    import atexit
    import gc

    import dravina

    def counts():
        gc.collect()
        live = sum(type(o) is Portal for o in gc.get_objects())
        return live, atexit._ncallbacks(), len(threading._threading_atexits)

    dravina.client().close()  # the first client imports whatever it needs
    before = counts()
    for _ in range(200):
        dravina.client().close()
    assert counts() == before


HOOK_SCRIPT = textwrap.dedent(
    """
    from dravina._core.runtime import portal as portal_mod

    closed = []

    class Recording(portal_mod.Portal):
        def close(self):
            closed.append(self)
            return super().close()

    kept, done = Recording(), Recording()
    done.close()
    closed.clear()
    portal_mod._close_open_portals()
    print(closed == [kept], kept.closed, done.closed)
    """
)


def test_exit_hook_closes_the_portals_still_open_through_the_instance():
    out = subprocess.run(
        [sys.executable, "-c", HOOK_SCRIPT], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True", "True"]
