"""Planner speed: normalize_symbols against the same logic in plain Python, and
gather_pages against a hand-written asyncio.gather over the same engine calls.

    python benchmarks/bench_planner.py
"""

from __future__ import annotations

import asyncio
import sys
import time
from collections.abc import Iterable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import floor  # noqa: E402

from dravina._core import planner  # noqa: E402
from dravina.exceptions import ValidationError  # noqa: E402

_KEY_EXAMPLES = planner._KEY_EXAMPLES


def py_normalize_symbols(value, *, name="symbols", limit=None):
    """The baseline: the same steps written straightforwardly in Python."""
    if type(name) is not str:
        raise TypeError(f"Argument 'name' has incorrect type (expected str, got {type(name).__name__})")
    if limit is not None:
        limit = int(limit)
    if isinstance(value, str):
        raw = value.split(",")
    elif isinstance(value, (bytes, bytearray)) or not isinstance(value, Iterable):
        raise ValidationError(f"`{name}` phải là chuỗi hoặc danh sách chuỗi, nhận được {type(value).__name__}.")
    else:
        raw = [item if type(item) is str else str(item) for item in value]
    seen = {}
    for item in raw:
        code = item.strip().upper()
        if code:
            seen[code] = None
    if not seen:
        first, second = _KEY_EXAMPLES.get(name, _KEY_EXAMPLES["symbols"])
        raise ValidationError(f"`{name}` rỗng. Ví dụ: `{name}={first}` hoặc `{name}={second}`.")
    if limit is not None and len(seen) > limit:
        raise ValidationError(f"`{name}` nhận nhiều nhất {limit} mã ...")
    return list(seen)


class Config:
    max_concurrency = 8


class Engine:
    """An engine whose calls answer at once."""

    config = Config()

    async def ensure_handshake(self):
        return {"limits": {"max_symbols_per_request": 2}}

    async def call(self, op_id, **params):
        return {"rows": 1}


SYMBOLS = [f"S{i:03d}" for i in range(100)]  # 50 groups of 2
PARAMS = {"start": "2024-01-02", "end": "2024-06-28"}


async def hand_written(engine, op_id, symbols, params):
    """asyncio.gather over the same calls, with nothing around them."""
    return await asyncio.gather(
        *(engine.call(op_id, symbols=",".join(symbols[i : i + 2]), **params) for i in range(0, len(symbols), 2))
    )


def time_pair(loop, make_a, make_b, rounds=50, blocks=40):
    """Best seconds per run of each, measured in alternating blocks so that
    noise from the rest of the machine hits both alike."""
    best_a = best_b = float("inf")
    for _ in range(blocks):
        for make, is_a in ((make_a, True), (make_b, False)):
            start = time.perf_counter()
            for _ in range(rounds):
                loop.run_until_complete(make())
            t = (time.perf_counter() - start) / rounds
            if is_a:
                best_a = min(best_a, t)
            else:
                best_b = min(best_b, t)
    return best_a, best_b


def main():
    f = floor.load()
    floor_ns = floor.best_of(lambda: f.fastkw("x", name="symbols")) * 1e9
    print(f"call floor (fastkw, one keyword)          {floor_ns:9.1f} ns")

    short = "hpg, vcb ,fpt"
    many = [f"s{i:04d}" if i % 2 else f" S{i:04d} " for i in range(1000)]
    assert planner.normalize_symbols(short) == py_normalize_symbols(short)
    assert planner.normalize_symbols(many) == py_normalize_symbols(many)
    for label, value, number in (("'hpg, vcb ,fpt'", short, 20_000), ("list of 1 000 codes", many, 50)):
        native = python = float("inf")
        for _ in range(20):  # alternating, best of each
            native = min(native, floor.best_of(lambda: planner.normalize_symbols(value), number=number, repeat=1))
            python = min(python, floor.best_of(lambda: py_normalize_symbols(value), number=number, repeat=1))
        print(
            f"normalize_symbols {label:22s} {native * 1e9:9.1f} ns   python {python * 1e9:9.1f} ns"
            f"   speed-up {python / native:5.2f}x (want >= 3)"
        )

    engine = Engine()
    loop = asyncio.new_event_loop()
    try:
        ours = lambda: planner.gather_pages(engine, "quotes", symbols=SYMBOLS, params=PARAMS)  # noqa: E731
        theirs = lambda: hand_written(engine, "quotes", SYMBOLS, PARAMS)  # noqa: E731
        assert loop.run_until_complete(ours()) == loop.run_until_complete(theirs())
        t_ours, t_theirs = time_pair(loop, ours, theirs)
        print(
            f"gather_pages 50 groups                    {t_ours * 1e6:9.1f} us   asyncio.gather {t_theirs * 1e6:9.1f} us"
            f"   ratio {t_ours / t_theirs:5.2f} (want <= 1.2)"
        )
    finally:
        loop.close()


if __name__ == "__main__":
    main()
