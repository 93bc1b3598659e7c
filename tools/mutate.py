"""Mutation probe for the C++ core.

Applies one small source patch at a time (from tools/mutants.toml), rebuilds
only the module it touches into its own virtual environment (.venv-mut), runs
that module's test file and records whether the suite noticed. mutmut and its
kin do not reach C++; this is the same idea, small enough to read.

    python tools/mutate.py                  # every mutant, report to tools/mutation-report.md
    python tools/mutate.py --only throttle-zero-budget-free-token

The patches anchor on source snippets, not line numbers, so they survive
refactors that move code around; a snippet that no longer occurs exactly once
is reported as "anchor lost" (update the list) rather than silently skipped.
The worktree is never modified: the tree is copied to build/mut/tree and the
patch applied there. Each module keeps its own CMake build folder, so a
mutant recompiles one .cpp file.

Outcomes: "killed" (the tests failed or timed out), "survived" (they passed:
a behaviour the suite does not pin, or an equivalent mutant, explained in the
list's `note`), "stillborn" (did not compile).
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "mut"
TREE = WORK / "tree"


@dataclass
class Edit:
    find: str
    replace: str


@dataclass
class Mutant:
    id: str
    module: str
    file: str
    tests: str
    what: str
    edits: list[Edit]
    note: str = ""


@dataclass
class Outcome:
    mutant: Mutant
    status: str
    seconds: float
    detail: str = ""
    failed: list[str] = field(default_factory=list)


def load(path: Path) -> list[Mutant]:
    data = tomllib.loads(path.read_text(encoding="utf-8"))
    return [
        Mutant(
            id=m["id"], module=m["module"], file=m["file"], tests=m["tests"], what=m["what"],
            edits=[Edit(e["find"], e["replace"]) for e in m["edit"]], note=m.get("note", ""),
        )
        for m in data["mutant"]
    ]


def run(cmd: list[str], *, cwd: Path, timeout: float) -> subprocess.CompletedProcess[str]:
    # SIGINT back to its default in the child: when this script runs as a
    # background job the shell ignores SIGINT, Python then installs no
    # KeyboardInterrupt handler, and the tests of interrupted calls hang.
    return subprocess.run(cmd, cwd=cwd, text=True, capture_output=True, timeout=timeout,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))  # fmt: skip


def copy_tree() -> None:
    """A private copy of the sources to patch (the worktree stays untouched)."""
    if TREE.exists():
        shutil.rmtree(TREE)
    TREE.mkdir(parents=True)
    # fresh modification times (shutil.copy, not copy2): the kept build
    # folders must see every file as newer than what they compiled before
    for name in ("CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE"):
        shutil.copy(ROOT / name, TREE / name)
    shutil.copytree(ROOT / "src", TREE / "src", ignore=shutil.ignore_patterns("__pycache__", "*.so"),
                    copy_function=shutil.copy)  # fmt: skip


def ensure_venv(venv: Path) -> Path:
    py = venv / "bin" / "python"
    if not py.exists():
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
        subprocess.run([str(py), "-m", "pip", "install", "-q", "--upgrade", "pip"], check=True)
        # the build backend, and the package's own test extras, so builds need no isolation
        subprocess.run([str(py), "-m", "pip", "install", "-q", "scikit-build-core>=0.10", "cmake", "ninja"],
                       check=True)  # fmt: skip
        subprocess.run([str(py), "-m", "pip", "install", "-q", "--no-build-isolation", f"{ROOT}[test]"], check=True)
    return py


def build(py: Path, timeout: float) -> subprocess.CompletedProcess[str]:
    """The whole core (importing dravina loads every module); one kept build
    folder, so a mutant recompiles only the file it patches."""
    return run(
        [str(py), "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps", ".",
         "-C", f"build-dir={WORK / 'cmake' / 'all'}"],
        cwd=TREE, timeout=timeout,
    )  # fmt: skip


SELECT: list[str] = []  # extra pytest arguments (-k EXPR), from the command line


def test(py: Path, tests: str, timeout: float, log: Path) -> tuple[bool, str, list[str]]:
    """(passed, last lines of output, failing test ids). A timeout is a failure;
    the whole output goes to `log`."""
    try:
        # run from the worktree's tests against the installed (mutated) package
        r = run([str(py), "-m", "pytest", "-v", "-x", "-p", "no:cacheprovider", "--timeout=60", *SELECT, tests],
                cwd=ROOT, timeout=timeout)
    except subprocess.TimeoutExpired:
        return False, "whole run timed out", []
    log.parent.mkdir(parents=True, exist_ok=True)
    log.write_text(r.stdout + r.stderr, encoding="utf-8")
    if "+ Timeout +" in r.stdout or "+ Timeout +" in r.stderr:
        # pytest-timeout's thread method ends the process: name the test it stopped
        hung = [line.split()[0] for line in r.stdout.splitlines() if line.startswith("tests/")][-1:]
        return False, "a test hung and was stopped by the per-test timeout", hung
    failed = [line.split(" ", 1)[1].split(" - ")[0] for line in r.stdout.splitlines() if line.startswith("FAILED ")]
    tail = "\n".join(r.stdout.strip().splitlines()[-1:])
    return r.returncode == 0, tail, failed


def apply(m: Mutant, original: str) -> str | None:
    text = original
    for e in m.edits:
        if text.count(e.find) != 1:
            return None
        text = text.replace(e.find, e.replace)
    return text


def probe(m: Mutant, py: Path, timeout: float) -> Outcome:
    start = time.monotonic()
    target = TREE / m.file
    original = target.read_text(encoding="utf-8")
    mutated = apply(m, original)
    if mutated is None:
        return Outcome(m, "anchor lost", 0.0, "a snippet no longer occurs exactly once")
    target.write_text(mutated, encoding="utf-8")
    try:
        b = build(py, timeout)
        if b.returncode != 0:
            return Outcome(m, "stillborn", time.monotonic() - start, b.stderr.strip().splitlines()[-1:][0:1][0]
                           if b.stderr.strip() else "build failed")  # fmt: skip
        passed, tail, failed = test(py, m.tests, timeout, WORK / "logs" / f"{m.id}.log")
        return Outcome(m, "survived" if passed else "killed", time.monotonic() - start, tail, failed)
    finally:
        target.write_text(original, encoding="utf-8")


def baseline(py: Path, module: str, tests: str, timeout: float) -> str | None:
    """Builds the unpatched module and runs its tests: None when green."""
    b = build(py, timeout)
    if b.returncode != 0:
        return "unpatched build failed:\n" + b.stderr[-2000:]
    log = WORK / "logs" / f"baseline-{module}.log"
    passed, tail, failed = test(py, tests, timeout, log)
    return None if passed else f"unpatched tests fail: {tail} {failed} (see {log})"


def report(outcomes: list[Outcome], path: Path, seconds: float) -> str:
    counts: dict[str, int] = {}
    for o in outcomes:
        counts[o.status] = counts.get(o.status, 0) + 1
    lines = [
        "# Mutation probe report",
        "",
        f"Written by `python tools/mutate.py` from `tools/mutants.toml`; {len(outcomes)} mutants in "
        f"{seconds / 60:.1f} min: " + ", ".join(f"{n} {s}" for s, n in sorted(counts.items())) + ".",
        "",
        "| mutant | module | what the patch does | outcome | caught by / note |",
        "|---|---|---|---|---|",
    ]
    for o in outcomes:
        by = ", ".join(f.split("::", 1)[-1] for f in o.failed) or o.detail
        if o.failed and "hung" in o.detail:
            by += " (hung: stopped by the per-test timeout)"
        if o.mutant.note:
            by = f"{by}. {o.mutant.note}" if by else o.mutant.note
        lines.append(f"| `{o.mutant.id}` | {o.mutant.module} | {o.mutant.what} | {o.status} | {by.replace('|', '/')} |")
    text = "\n".join(lines) + "\n"
    path.write_text(text, encoding="utf-8")
    return text


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--list", type=Path, default=ROOT / "tools" / "mutants.toml")
    ap.add_argument("--report", type=Path, default=ROOT / "tools" / "mutation-report.md")
    ap.add_argument("--venv", type=Path, default=ROOT / ".venv-mut")
    ap.add_argument("--only", nargs="*", help="mutant ids to run (default: all)")
    ap.add_argument("--timeout", type=float, default=600.0, help="seconds for one build or one test run")
    ap.add_argument("-k", dest="select", help="run only the tests matching this pytest -k expression")
    args = ap.parse_args(argv)
    if args.select:
        SELECT[:] = ["-k", args.select]

    mutants = load(args.list)
    if args.only:
        mutants = [m for m in mutants if m.id in args.only]
    py = ensure_venv(args.venv)
    copy_tree()
    start = time.monotonic()
    outcomes: list[Outcome] = []
    red: dict[tuple[str, str], str] = {}  # (module, tests) -> why the unpatched run fails
    green: set[tuple[str, str]] = set()
    for m in mutants:
        key = (m.module, m.tests)
        if key not in green and key not in red:
            problem = baseline(py, m.module, m.tests, args.timeout)
            if problem:
                print(f"{m.module}: {problem}", file=sys.stderr)
                red[key] = problem
            else:
                green.add(key)
        # a mutant is judged only against a suite that passes without it
        o = Outcome(m, "not run", 0.0, "unpatched tests fail") if key in red else probe(m, py, args.timeout)
        outcomes.append(o)
        print(f"{o.status:11} {m.id:40} {o.seconds:6.1f}s  {', '.join(o.failed) or o.detail}", flush=True)
    print(report(outcomes, args.report, time.monotonic() - start))
    return 2 if red else 0


if __name__ == "__main__":
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    sys.exit(main())
