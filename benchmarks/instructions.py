"""Instruction counts of the core's smallest entry points against floors that
do the same required work (benchmarks/_floor.cpp), under valgrind's callgrind.

Where a time ratio against a no-op floor misses its target, this says how
much of the cost is work the behaviour requires (the live lookups of
module-level names that tests and users may replace, the registry's reads, a
header's digits, a date's key) and how much is ours on top. Instruction
counts do not depend on what else the machine is doing.

    python benchmarks/instructions.py [--calls N] [--json PATH]

Each figure is the instructions callgrind counts inside the floor module's
C loop that makes the N calls (--toggle-collect), divided by N: the
interpreter's start and the setup never count.
Needs valgrind (Debian: apt-get install valgrind); not part of run_all.py.
"""

from __future__ import annotations

import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

_HERE = Path(__file__).resolve().parent

_COMMON = f"""
import sys
sys.path.insert(0, {str(_HERE)!r})
import floor
f = floor.load()
o = f.Obj()
"""

# a session on a trivial engine, and the floor's registry holding it
_SESSION = (
    "from dravina._core import dispatch\n"
    "from bench_dispatch import Cfg, TrivialEngine\n"
    "dispatch.resolve = lambda **kw: Cfg()\n"
    "dispatch.Engine = TrivialEngine\n"
    "session = dispatch.new_session()\n"
    "f._get, f._SESSIONS = f.registry_get, {id(session): session}"
)

# (what, setup, then as `callable, args, kwargs`: ours, the floor doing the
# required work, the no-op floor of the same call shape)
ROWS: list[tuple[str, str, str, str, str]] = [
    (
        "_probe.is_compiled()",
        "from dravina._core import _probe",
        "_probe.is_compiled, (), None",
        "f.file_is_py, (), None",
        "f.noargs, (), None",
    ),
    (
        "dispatch._get(token=session)",
        _SESSION,
        "dispatch._get, (), {'token': session}",
        "f.registry_get, (), {'token': session}",
        "f.fastkw, (), {'token': session}",
    ),
    (
        "dispatch.base_url(session)",
        _SESSION,
        "dispatch.base_url, (session,), None",
        "f.registry_base_url, (session,), None",
        "f.fastkw, (session,), None",
    ),
    (
        "parse_retry_after('120')",
        "from dravina._core.transport.retry import parse_retry_after",
        "parse_retry_after, ('120',), None",
        "f.digits_seconds, ('120',), None",
        "f.fastkw, ('120',), None",
    ),
    (
        "parse_reset('3600', now=now)",
        "from dravina._core.throttle import parse_reset\nnow = 1_700_000_000.0\n"
        "f._as_float, f.RESET_EPOCH_THRESHOLD = 1, 1e9",
        "parse_reset, ('3600',), {'now': now}",
        "f.reset_seconds, ('3600',), {'now': now}",
        "f.fastkw, ('3600',), {'now': now}",
    ),
    (
        "cal.is_trading_day(d), inside the loaded range",
        "from datetime import date\n"
        "from dravina._core.calendar import trading\n"
        "from bench_trading import ten_years\n"
        "days = ten_years()\n"
        "cal = trading.TradingCalendar()\n"
        "cal.load(days)\n"
        "f.load_days([d.year * 10000 + d.month * 100 + d.day for d in days])\n"
        "f.datetime, f._as_date, f._fallback_is_trading_day, f.FALLBACK_HOLIDAYS = 1, 2, 3, 4\n"
        "d = date(2020, 6, 3)",
        "cal.is_trading_day, (d,), None",
        "o.trading_day, (d,), None",
        "o.fastkw, (d,), None",
    ),
]


def per_call(setup: str, call: str, calls: int) -> float:
    """Instructions of one call `call` (`callable, args, kwargs`)."""
    script = f"{_COMMON}\n{setup}\nf.measure_loop({call}, 1)\nf.measure_loop({call}, {calls})\n"
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as fh:
        fh.write(script)
    try:
        run = subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                "--callgrind-out-file=/dev/null",
                "--toggle-collect=dravina_floor_measure_loop",
                sys.executable,
                fh.name,
            ],
            capture_output=True,
            text=True,
            check=True,
            env={"PYTHONHASHSEED": "0", "PATH": "/usr/bin:/bin"},
        )
    finally:
        Path(fh.name).unlink()
    found = re.search(r"Collected : (\d+)", run.stderr)
    if found is None:
        raise RuntimeError(f"callgrind printed no count:\n{run.stderr[-2000:]}")
    # the first, single call warms what a first call sets up; it counts too
    return int(found.group(1)) / (calls + 1)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        print("valgrind is not installed (Debian: apt-get install valgrind)", file=sys.stderr)
        return 2
    rows = []
    print(
        "| entry point | ours | floor, same work | no-op floor | ours / same work | ours − same work |"
    )
    print("|---|---:|---:|---:|---:|---:|")
    for what, setup, ours, work, noop in ROWS:
        a, b, c = (per_call(setup, s, args.calls) for s in (ours, work, noop))
        rows.append({"what": what, "ours": a, "same_work": b, "noop": c})
        print(
            f"| `{what}` | {a:.0f} | {b:.0f} | {c:.0f} | {a / b:.2f} | {a - b:+.0f} |", flush=True
        )
    if args.json:
        args.json.write_text(json.dumps(rows, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
