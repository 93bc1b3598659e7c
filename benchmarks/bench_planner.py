"""Planner speed: normalize_symbols against the same logic in plain Python,
op_path against the same rule in Python behind an lru_cache, and gather_pages
against a hand-written asyncio.gather over the same engine calls.

    python benchmarks/bench_planner.py [--quick] [--check] [--json PATH]
"""

from __future__ import annotations

import asyncio
import functools
import sys
import time
from collections.abc import Iterable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import floor
from _report import Report, agree, pair, pair_runs

from dravina._core import planner
from dravina.exceptions import ValidationError

_KEY_EXAMPLES = planner._KEY_EXAMPLES


def py_normalize_symbols(value, *, name="symbols", limit=None):
    """The baseline: the same steps written straightforwardly in Python."""
    if type(name) is not str:
        raise TypeError(
            f"Argument 'name' has incorrect type (expected str, got {type(name).__name__})"
        )
    if limit is not None:
        limit = int(limit)
    if isinstance(value, str):
        raw = value.split(",")
    elif isinstance(value, (bytes, bytearray)) or not isinstance(value, Iterable):
        raise ValidationError(
            f"`{name}` phải là chuỗi hoặc danh sách chuỗi, nhận được {type(value).__name__}."
        )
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


@functools.lru_cache(maxsize=256)
def py_op_path(op_id):
    """The baseline: the rule in Python, cached per op_id as an engine would."""
    if type(op_id) is not str:
        raise TypeError(
            f"Argument 'op_id' has incorrect type (expected str, got {type(op_id).__name__})"
        )
    path = op_id.strip("/")
    if not path or any(part in ("", ".", "..") for part in path.split("/")):
        raise ValidationError(f"Mã thao tác không hợp lệ: {op_id!r}.")
    return path


def outcome(call):
    """What a call answers, or the type and message of what it raises."""
    try:
        return call()
    except (TypeError, ValidationError) as exc:
        return type(exc).__name__, str(exc)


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
        *(
            engine.call(op_id, symbols=",".join(symbols[i : i + 2]), **params)
            for i in range(0, len(symbols), 2)
        )
    )


def on_loop(loop, make):
    """A timer of `n` runs of the coroutine that make() returns, on `loop`."""

    def run(n):
        t0 = time.perf_counter()
        for _ in range(n):
            loop.run_until_complete(make())
        return time.perf_counter() - t0

    return run


def main() -> int:
    report = Report.from_argv("dravina._core.planner")
    f = floor.load()
    short = "hpg, vcb ,fpt"
    many = [f"s{i:04d}" if i % 2 else f" S{i:04d} " for i in range(1000)]
    assert planner.normalize_symbols(short) == py_normalize_symbols(short)
    assert planner.normalize_symbols(many) == py_normalize_symbols(many)
    env = {"normalize_symbols": planner.normalize_symbols, "py_normalize_symbols": py_normalize_symbols,
           "short": short, "many": many, "fk": f.fastkw}  # fmt: skip
    report.speedup(
        "normalize_symbols('hpg, vcb ,fpt')",
        pair("normalize_symbols(short)", "py_normalize_symbols(short)", env, 50_000),
        ">= 3",
        "Python",
    )
    report.cost("normalize_symbols('hpg, vcb ,fpt')", pair("normalize_symbols(short)", "fk(short)", env, 200_000),
                "", "floor fastkw")  # fmt: skip
    report.speedup(
        "normalize_symbols(list of 1 000 codes)",
        pair("normalize_symbols(many)", "py_normalize_symbols(many)", env, 200, rounds=15),
        ">= 3",
        "Python",
    )

    ops = ["quotes", "/quotes/daily/", "a/../b", "a//b", "", ".", 7, None]
    agree(
        "op_path",
        ((repr(op), lambda op=op: outcome(lambda: planner.op_path(op)),
          lambda op=op: outcome(lambda: py_op_path(op))) for op in ops),
    )  # fmt: skip
    env = {"op_path": planner.op_path, "py_op_path": py_op_path, "op": "quotes/daily"}
    report.cost(
        "op_path('quotes/daily')",
        pair("op_path(op)", "py_op_path(op)", env, 200_000),
        "<= 1.2",
        "Python, lru_cache",
    )

    engine = Engine()
    loop = asyncio.new_event_loop()
    try:
        ours = lambda: planner.gather_pages(engine, "quotes", symbols=SYMBOLS, params=PARAMS)  # noqa: E731
        theirs = lambda: hand_written(engine, "quotes", SYMBOLS, PARAMS)  # noqa: E731
        assert loop.run_until_complete(ours()) == loop.run_until_complete(theirs())
        report.cost("await gather_pages(...), 50 groups", pair_runs(on_loop(loop, ours), on_loop(loop, theirs), 100,
                    rounds=25), "<= 1.2", "asyncio.gather by hand")  # fmt: skip
    finally:
        loop.close()
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
