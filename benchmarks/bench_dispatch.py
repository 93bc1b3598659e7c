"""Dispatch and portal: the blocking and asynchronous roads against their floors.

    python benchmarks/bench_dispatch.py
"""

from __future__ import annotations

import asyncio
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import floor  # noqa: E402
from anyio.from_thread import start_blocking_portal  # noqa: E402

from dravina._core import _probe, dispatch  # noqa: E402


class Cfg:
    base_url = None


class TrivialEngine:
    def __init__(self, config):
        self.config = config

    async def fetch(self, op_id, **kwargs):
        return op_id

    async def aclose(self):
        pass


def per_call(fn, n):
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        fn(n)
        best = min(best, time.perf_counter() - t)
    return best / n


def main() -> None:
    dispatch.resolve = lambda **kw: Cfg()
    dispatch.Engine = TrivialEngine
    session = dispatch.new_session()
    engine = session.engine

    # Blocking road: dispatch.fetch against a bare portal call of the same coroutine.
    with start_blocking_portal() as bare:
        async def run():
            return await engine.fetch("op", k=1)

        def bare_loop(n):
            for _ in range(n):
                bare.call(run)

        def dispatch_loop(n):
            for _ in range(n):
                dispatch.fetch(session, "op", k=1)

        n = 3000
        t_bare = per_call(bare_loop, n)
        t_disp = per_call(dispatch_loop, n)
    print(f"blocking: dispatch.fetch {t_disp * 1e6:.1f} us, bare portal call {t_bare * 1e6:.1f} us, "
          f"ratio {t_disp / t_bare:.3f} (target <= 1.05)")

    # Asynchronous road: afetch against awaiting the engine's fetch directly.
    async def direct(n):
        for _ in range(n):
            await engine.fetch("op", k=1)

    async def via_afetch(n):
        for _ in range(n):
            await dispatch.afetch(session, "op", k=1)

    n = 100_000
    t_direct = per_call(lambda n: asyncio.run(direct(n)), n)
    t_afetch = per_call(lambda n: asyncio.run(via_afetch(n)), n)
    print(f"async: afetch {t_afetch * 1e9:.0f} ns, direct await {t_direct * 1e9:.0f} ns, "
          f"ratio {t_afetch / t_direct:.2f} (target <= 1.3)")

    # Probe and the argument parser against the call floor.
    f = floor.load()
    t_floor0 = floor.best_of(f.noargs, number=1_000_000)
    t_probe = floor.best_of(_probe.is_compiled, number=1_000_000)
    print(f"_probe.is_compiled {t_probe * 1e9:.0f} ns, floor {t_floor0 * 1e9:.0f} ns, "
          f"ratio {t_probe / t_floor0:.2f} (target <= 2)")
    t_floor1 = floor.best_of(lambda: f.fastkw(session), number=1_000_000)
    t_query = floor.best_of(lambda: dispatch.base_url(session), number=1_000_000)
    print(f"dispatch.base_url (parser + lookup) {t_query * 1e9:.0f} ns, floor {t_floor1 * 1e9:.0f} ns, "
          f"ratio {t_query / t_floor1:.2f} (target <= 2)")
    t_floor_kw = floor.best_of(lambda: f.fastkw(token=session), number=1_000_000)
    t_get_kw = floor.best_of(lambda: dispatch._get(token=session), number=1_000_000)
    print(f"dispatch._get(token=) {t_get_kw * 1e9:.0f} ns, floor {t_floor_kw * 1e9:.0f} ns, "
          f"ratio {t_get_kw / t_floor_kw:.2f} (target <= 2)")
    dispatch.close(session)


if __name__ == "__main__":
    main()
