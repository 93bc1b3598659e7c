"""Runs every benchmarks/bench_*.py and writes one table of their ratios.

    python benchmarks/run_all.py            # full runs; writes benchmarks/RESULTS.md and results.json
    python benchmarks/run_all.py --quick    # what CI runs: does each benchmark still run? (writes nothing)
    python benchmarks/run_all.py --check    # also exit 1 when a ratio misses its target

Each benchmark follows the convention of benchmarks/_report.py and is found
by its file name, so a new bench_*.py is picked up without changes here. A
benchmark that fails to run makes this command fail in every mode; a missed
target only with --check (timings never gate CI).
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import platform
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent


Row = dict[str, Any]  # one row as benchmarks/_report.py writes it


def run_one(script: Path, quick: bool, timeout: float) -> tuple[list[Row], str | None]:
    """The rows of one benchmark, and an error text when it did not run."""
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "rows.json"
        cmd = [sys.executable, str(script), "--json", str(out)] + (["--quick"] if quick else [])
        print(f"== {script.name}", flush=True)
        try:
            r = subprocess.run(cmd, timeout=timeout, cwd=HERE.parent)
        except subprocess.TimeoutExpired:
            return [], f"timed out after {timeout:.0f} s"
        if r.returncode != 0 or not out.exists():
            return [], f"exit status {r.returncode}"
        return json.loads(out.read_text(encoding="utf-8")), None


def markdown(rows: list[Row], errors: dict[str, str], mode: str) -> str:
    when = dt.datetime.now(dt.UTC).strftime("%Y-%m-%d %H:%M UTC")
    lines = [
        "# Benchmark results",
        "",
        f"`python benchmarks/run_all.py` ({mode}), {when}; Python {platform.python_version()} on "
        f"{platform.machine()}, {os.cpu_count()} CPUs (shared with other work while measured).",
        "",
        'ratio: best time of ours / best time of the other ("<=" targets), or the other / ours, a speed-up '
        '(">=" targets). spread: the lowest and highest ratio of single alternating rounds. '
        "Rows without a target are for reference.",
        "",
        "| benchmark | measure | against | ratio | spread | target | met | ours ns | other ns |",
        "|---|---|---|---:|---|---|---|---:|---:|",
    ]
    for r in rows:
        lo, hi = r["spread"]
        met = {True: "yes", False: "**no**", None: ""}[r["ok"]]
        lines.append(
            f"| {r['bench']} | `{r['name']}` | {r['other']} | {r['ratio']:.2f} | {lo:.2f}–{hi:.2f} | "
            f"{r['target'] or '–'} | {met} | {r['ours_ns']:.1f} | {r['other_ns']:.1f} |"
        )
    for name, err in errors.items():
        lines.append(f"| {name} | did not run: {err} | | | | | **no** | | |")
    misses = [r for r in rows if r["ok"] is False]
    targeted = [r for r in rows if r["ok"] is not None]
    lines += ["", f"{len(targeted) - len(misses)} of {len(targeted)} targets met."]
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument(
        "--quick", action="store_true", help="small runs that only show each benchmark works"
    )
    ap.add_argument("--check", action="store_true", help="exit 1 when a ratio misses its target")
    ap.add_argument("--out", type=Path, help="folder for RESULTS.md and results.json "
                    "(default: benchmarks/ for full runs, nowhere for quick ones)")  # fmt: skip
    ap.add_argument(
        "--timeout", type=float, default=None, help="seconds per benchmark (default 120 quick, 900)"
    )
    ap.add_argument("only", nargs="*", help="benchmark names to run (bench_x or x); default all")
    args = ap.parse_args(argv)

    scripts = sorted(HERE.glob("bench_*.py"))
    if args.only:
        wanted = {n if n.startswith("bench_") else f"bench_{n}" for n in args.only}
        scripts = [s for s in scripts if s.stem in wanted]
    timeout = args.timeout or (120.0 if args.quick else 900.0)
    rows: list[Row] = []
    errors: dict[str, str] = {}
    for script in scripts:
        got, err = run_one(script, args.quick, timeout)
        rows += got
        if err:
            errors[script.stem] = err
            print(f"!! {script.name}: {err}", file=sys.stderr)

    out = args.out or (None if args.quick else HERE)
    if out is not None:
        out.mkdir(parents=True, exist_ok=True)
        mode = "quick" if args.quick else "full"
        (out / "RESULTS.md").write_text(markdown(rows, errors, mode), encoding="utf-8")
        (out / "results.json").write_text(json.dumps({"mode": mode, "rows": rows, "errors": errors}, indent=1) + "\n",
                                          encoding="utf-8")  # fmt: skip
        print(f"wrote {out / 'RESULTS.md'} and {out / 'results.json'}")
    misses = [r for r in rows if r["ok"] is False]
    if misses:
        print(f"{len(misses)} ratios miss their target" + ("" if args.check else " (not checked)"))
    if errors:
        return 2
    return 1 if (args.check and misses) else 0


if __name__ == "__main__":
    sys.exit(main())
