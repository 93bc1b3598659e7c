"""The shared convention of the benchmarks in this folder.

Every ``benchmarks/bench_*.py`` is a script that ``benchmarks/run_all.py``
finds by its name and runs as ``python benchmarks/bench_x.py [--quick]
[--check] [--json PATH]``. A benchmark:

1. makes its report first: ``report = Report.from_argv("what is measured")``;
2. times each comparison with :func:`pair` (two statements, timed as written
   in user code, with no lambda around them) or :func:`pair_runs` (two
   functions that each run a loop of ``n`` operations and return the seconds
   taken, for awaits and event-loop work); the two sides are timed in
   alternating rounds, so a change in machine load hits both alike;
3. adds one row per ratio: ``report.cost(name, p, "<= 2")`` for "ours costs at
   most 2 times the other" (ratio = ours / other), or
   ``report.speedup(name, p, ">= 3")`` for "ours is at least 3 times faster"
   (ratio = other / ours); an empty target makes an informative row;
4. where the other side is a plain-Python copy of a rule the core owns,
   first checks it with :func:`agree` on the benchmark's inputs, so that a
   baseline can never drift into timing a different behaviour;
5. ends with ``sys.exit(report.finish())``: it prints the table, writes the
   rows as JSON when ``--json`` is given, and with ``--check`` returns 1 when
   a ratio misses its target.

A row is ``{"bench", "name", "ratio", "spread": [lo, hi], "target", "ours_ns",
"other_ns", "other", "ok"}``. ``ratio`` divides the best (smallest) time of one
side by the best of the other, both per operation; ``spread`` is the lowest
and highest ratio seen among the single rounds, to show how far one run can
be trusted. Compare like with like: a method on an instance against a floor
method on an instance (``floor.load().Obj()``), a module function against a
floor function, and a baseline written as a competent Python programmer would
(imports and constants hoisted, no work a real caller would not do).

``--quick`` (what CI runs) uses a few small rounds: it shows that the
benchmark still runs, and its numbers mean little. Timings never gate CI.
"""

from __future__ import annotations

import argparse
import json
import operator
import sys
import timeit
from collections.abc import Callable, Iterable
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any


@dataclass
class Pair:
    """Per-operation seconds of two sides measured in alternating rounds."""

    ours: list[float]
    other: list[float]

    @property
    def best_ours(self) -> float:
        return min(self.ours)

    @property
    def best_other(self) -> float:
        return min(self.other)

    def round_ratios(self) -> list[float]:
        return [a / b for a, b in zip(self.ours, self.other, strict=True)]


@dataclass
class Row:
    bench: str
    name: str
    ratio: float
    spread: list[float]
    target: str
    ours_ns: float
    other_ns: float
    other: str = ""
    ok: bool | None = None


_OPS: dict[str, Callable[[float, float], bool]] = {"<=": operator.le, ">=": operator.ge}


def meets(ratio: float, target: str) -> bool | None:
    """Whether `ratio` meets a target such as "<= 1.05" or ">= 3" (None: no target)."""
    if not target:
        return None
    op, _, bound = target.partition(" ")
    return _OPS[op](ratio, float(bound))


@dataclass
class Report:
    title: str
    bench: str
    quick: bool = False
    check: bool = False
    json_path: Path | None = None
    rows: list[Row] = field(default_factory=list)

    @classmethod
    def from_argv(cls, title: str, argv: list[str] | None = None) -> Report:
        ap = argparse.ArgumentParser(description=title)
        ap.add_argument(
            "--quick", action="store_true", help="a few small rounds: does it still run?"
        )
        ap.add_argument(
            "--check", action="store_true", help="exit 1 when a ratio misses its target"
        )
        ap.add_argument("--json", type=Path, help="write the rows here as JSON")
        args = ap.parse_args(argv)
        report = cls(title, Path(sys.argv[0]).stem, args.quick, args.check, args.json)
        global QUICK
        QUICK = args.quick
        return report

    def _add(self, name: str, p: Pair, target: str, other: str, invert: bool) -> Row:
        ratio = p.best_ours / p.best_other
        rounds = p.round_ratios()
        if invert:
            ratio, rounds = 1 / ratio, [1 / r for r in rounds]
        row = Row(self.bench, name, ratio, [min(rounds), max(rounds)], target, p.best_ours * 1e9,
                  p.best_other * 1e9, other, meets(ratio, target))  # fmt: skip
        self.rows.append(row)
        print(f"  {name:52} {row.ratio:6.2f} ({row.spread[0]:.2f}-{row.spread[1]:.2f})  {target or '-':8} "
              f"{row.ours_ns:9.1f} ns vs {row.other_ns:9.1f} ns {other}", flush=True)  # fmt: skip
        return row

    def cost(self, name: str, p: Pair, target: str = "", other: str = "") -> Row:
        """A row whose ratio is ours / other (lower is better)."""
        return self._add(name, p, target, other, invert=False)

    def speedup(self, name: str, p: Pair, target: str = "", other: str = "") -> Row:
        """A row whose ratio is other / ours (higher is better)."""
        return self._add(name, p, target, other, invert=True)

    def finish(self) -> int:
        misses = [r for r in self.rows if r.ok is False]
        if self.json_path is not None:
            self.json_path.write_text(
                json.dumps([asdict(r) for r in self.rows], indent=1), encoding="utf-8"
            )
        if misses:
            print(
                f"{len(misses)} of {len(self.rows)} ratios miss their target:",
                ", ".join(r.name for r in misses),
            )
        return 1 if (self.check and misses) else 0


# Set by Report.from_argv: quick runs shrink every measurement.
QUICK = False


def _scaled(number: int, rounds: int) -> tuple[int, int]:
    return (max(1, number // 200), 2) if QUICK else (number, rounds)


def pair_runs(ours: Callable[[int], float], other: Callable[[int], float], number: int,
              rounds: int = 9) -> Pair:  # fmt: skip
    """Each function runs `n` operations and returns the seconds taken; they
    are called in alternation (ours first, then other, `rounds` times)."""
    number, rounds = _scaled(number, rounds)
    ours(max(1, number // 10))  # warm both up
    other(max(1, number // 10))
    a: list[float] = []
    b: list[float] = []
    for i in range(rounds):
        # alternate which side goes first, so neither always follows the other
        if i % 2:
            b.append(other(number) / number)
            a.append(ours(number) / number)
        else:
            a.append(ours(number) / number)
            b.append(other(number) / number)
    return Pair(a, b)


def pair(ours: str, other: str, env: dict[str, Any], number: int = 200_000, rounds: int = 9,
         setup: str = "pass") -> Pair:  # fmt: skip
    """Two statements timed as written (timeit compiles them into its loop,
    so nothing wraps the call), in `env` as their globals."""
    ta = timeit.Timer(ours, setup=setup, globals=env)
    tb = timeit.Timer(other, setup=setup, globals=env)
    return pair_runs(ta.timeit, tb.timeit, number, rounds)


def agree(
    what: str,
    cases: Iterable[tuple[str, Callable[[], Any], Callable[[], Any]]],
    key: Callable[[Any], Any] = lambda answer: answer,
) -> None:
    """Checks a plain-Python baseline against the core before it is timed.

    Each case is ``(label, core call, baseline call)`` on the benchmark's own
    inputs; ``key`` maps each answer to what must be equal. A baseline that has
    drifted from the core's behaviour would time something else, so the
    benchmark stops with the first difference instead of reporting a ratio.
    """
    for label, ours, other in cases:
        a, b = key(ours()), key(other())
        if a != b:
            raise SystemExit(
                f"{what}: the Python baseline answers differently from the core on {label}:\n"
                f"  core:     {a!r}\n  baseline: {b!r}"
            )
