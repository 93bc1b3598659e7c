"""Start-up: whole processes, from the interpreter's start to its exit.

    python benchmarks/bench_startup.py [--quick] [--check] [--json PATH]

Each command is run as a new process, alternating with the one it is set
against; a round's figure is the median of its runs (a slow or a lucky run
never moves it), and each row keeps the best round. Times are the CPU the
process and its threads spent (user + system, from the operating system's
accounting of the finished child), steadier than wall time on a shared
machine; the wall medians are printed beside them.

1. ``python -c "import dravina"`` against ``python -c "import httpx"``
   (target: at most 1.1), and ``from dravina import client`` against the
   same (informative: what the first use of a client pays, httpx and the
   engine included).
2. ``python -m dravina --help`` and ``python -m dravina quotes HPG VCB
   --sandbox`` (the in-process sandbox's start included) against
   ``python -c pass`` (informative rows: the targets are 150 ms and
   300 ms, printed as met or not from the command's own time).

``--quick`` runs each command once a round, two rounds: it only shows the
benchmark still runs.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _report import Report, pair_runs

PY = sys.executable
WALL: dict[str, list[float]] = {}


def process(*argv: str) -> Callable[[int], float]:
    """Runs `argv` n times; returns n times the median CPU seconds of a run."""

    def run(n: int) -> float:
        cpu: list[float] = []
        for _ in range(n):
            t0 = time.perf_counter()
            child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(child.pid, 0)
            wall = time.perf_counter() - t0
            child.returncode = os.waitstatus_to_exitcode(status)
            if child.returncode:
                raise SystemExit(f"{' '.join(argv)}: exit status {child.returncode}")
            cpu.append(usage.ru_utime + usage.ru_stime)
            WALL.setdefault(" ".join(argv[1:]), []).append(wall)
        return statistics.median(cpu) * n

    return run


def main() -> int:
    report = Report.from_argv(__doc__.splitlines()[0])
    runs, rounds = 7, 5
    # The quote reads the in-process sandbox, never a configured service.
    os.environ.pop("DRAVINA_API_KEY", None)

    def row(name: str, ours: tuple[str, ...], other: tuple[str, ...], target: str, against: str,
            bound_ms: float | None = None) -> None:  # fmt: skip
        # pair_runs runs one process a side in quick mode, whatever `runs` says.
        p = pair_runs(process(PY, *ours), process(PY, *other), runs, rounds)
        r = report.cost(name, p, target, against)
        wall = statistics.median(WALL[" ".join(ours)])
        line = f"    {name}: cpu {r.ours_ns / 1e6:.0f} ms, wall median {wall * 1e3:.0f} ms"
        if bound_ms is not None:
            line += f" (target {bound_ms:.0f} ms: {'met' if r.ours_ns / 1e6 <= bound_ms else 'NOT met'})"
        print(line, flush=True)

    row("import dravina", ("-c", "import dravina"), ("-c", "import httpx"), "<= 1.1",
        "import httpx")  # fmt: skip
    # What the first use of a client pays, now that the import defers it.
    row("from dravina import client", ("-c", "from dravina import client"), ("-c", "import httpx"), "",
        "import httpx")  # fmt: skip
    row("python -m dravina --help", ("-m", "dravina", "--help"), ("-c", "pass"), "",
        "python -c pass", 150)  # fmt: skip
    row("python -m dravina quotes HPG VCB --sandbox", ("-m", "dravina", "quotes", "HPG", "VCB", "--sandbox"),
        ("-c", "pass"), "", "python -c pass", 300)  # fmt: skip
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
