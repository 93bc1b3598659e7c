"""Dispatch and portal: the blocking and asynchronous roads against their floors.

    python benchmarks/bench_dispatch.py [--quick] [--check] [--json PATH]

The blocking road is compared on one portal thread: dispatch.fetch against
the same engine call made straight through that session's anyio portal, the
two timed in alternating rounds.
"""

from __future__ import annotations

import asyncio
import functools
import sys
import time
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import floor
from _report import Report, pair, pair_runs

from dravina._core import _probe, dispatch


class Cfg:
    base_url = None


class TrivialEngine:
    def __init__(self, config):
        self.config = config

    async def fetch(self, op_id, **kwargs):
        return op_id

    async def aclose(self):
        pass


def on_loop(
    loop: asyncio.AbstractEventLoop, body: Callable[[int], object]
) -> Callable[[int], float]:
    """A timer of `n` awaits run by the coroutine function `body(n)` on `loop`."""

    def run(n: int) -> float:
        t0 = time.perf_counter()
        loop.run_until_complete(body(n))  # type: ignore[arg-type]
        return time.perf_counter() - t0

    return run


def main() -> int:
    report = Report.from_argv("dravina._core.dispatch and runtime.portal")
    dispatch.resolve = lambda **kw: Cfg()
    dispatch.Engine = TrivialEngine
    session = dispatch.new_session()
    engine = session.engine
    try:
        # Blocking road, one portal thread for both sides.
        env = {"dispatch": dispatch, "session": session, "bare": session.portal._portal, "partial": functools.partial,
               "engine": engine}  # fmt: skip
        report.cost('dispatch.fetch(session, "op", k=1)',
                    pair('dispatch.fetch(session, "op", k=1)', 'bare.call(partial(engine.fetch, "op", k=1))', env,
                         number=2_000, rounds=15), "<= 1.05", "anyio portal.call")  # fmt: skip

        # Asynchronous road: afetch against awaiting the engine's fetch directly.
        async def via_afetch(n):
            for _ in range(n):
                await dispatch.afetch(session, "op", k=1)

        async def direct(n):
            for _ in range(n):
                await engine.fetch("op", k=1)

        loop = asyncio.new_event_loop()
        try:
            p = pair_runs(on_loop(loop, via_afetch), on_loop(loop, direct), number=50_000)
        finally:
            loop.close()
        report.cost('await dispatch.afetch(session, "op", k=1)', p, "<= 1.3", "await engine.fetch")

        # Probe and the argument parser against the call floor (module functions).
        f = floor.load()
        env = {"_probe": _probe, "dispatch": dispatch, "session": session, "f": f}
        report.cost("_probe.is_compiled()", pair("_probe.is_compiled()", "f.noargs()", env, 1_000_000), "<= 2",
                    "floor noargs")  # fmt: skip
        report.cost("dispatch.base_url(session)", pair("dispatch.base_url(session)", "f.fastkw(session)", env,
                    1_000_000), "<= 2", "floor fastkw")  # fmt: skip
        report.cost("dispatch._get(token=session)", pair("dispatch._get(token=session)", "f.fastkw(token=session)",
                    env, 1_000_000), "<= 2", "floor fastkw")  # fmt: skip
    finally:
        dispatch.close(session)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
