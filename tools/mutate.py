"""Mutation probe for the C++ core and the Python layers.

Applies one small source patch at a time (from tools/mutants.toml), runs the
test files named for it and records whether the suite noticed. mutmut and its
kin do not reach C++; this is the same idea, small enough to read, for both.

    python tools/mutate.py                  # every mutant, report to tools/mutation-report.md
    python tools/mutate.py --kind py        # the Python layers' mutants only (~20 min on 2 busy cores)
    python tools/mutate.py --only throttle-zero-budget-free-token

The patches anchor on source snippets, not line numbers, so they survive
refactors that move code around; a snippet that no longer occurs exactly once
is reported as "anchor lost" (update the list) rather than silently skipped.
The worktree is never modified, so an interrupted run leaves nothing to undo:

- a C++ mutant (a .cpp/.hpp file) is applied to a copy of the tree in
  build/mut/tree, and the core rebuilt from it into its own virtual
  environment (.venv-mut). Each module keeps its CMake build folder, so a
  mutant recompiles one .cpp file.
- a Python mutant (a .py file) needs no build: the package as installed from
  that copy is copied once more to build/mut/py (both copies are made afresh
  at the start of every run), the patch lands there, and the tests import it
  first (PYTHONPATH; no bytecode is written, none is copied).

A mutant first meets the test files named for it (`tests`, one or more). Only
when they all pass does the whole suite run against it (the slow tests
included): "survived" means nothing in the suite noticed. A kill by the whole
suite alone deserves a look at its log (build/mut/logs): a flaky test kills too.

Outcomes: "killed" (the tests failed or timed out), "survived" (they passed:
a behaviour the suite does not pin, or an equivalent mutant, explained in the
list's `note`), "stillborn" (did not compile). The report keeps the last
outcome of every mutant of the list, so a run of some of them (--only,
--kind) updates their rows and keeps the others.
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

    @property
    def kind(self) -> str:
        return "py" if self.file.endswith(".py") else "cpp"

    @property
    def test_files(self) -> list[str]:
        return self.tests.split()


@dataclass
class Outcome:
    mutant: Mutant
    status: str
    seconds: float
    detail: str = ""
    failed: list[str] = field(default_factory=list)
    stage: str = "files"  # "files": caught by its own test files; "suite": by the whole suite


def load(path: Path) -> list[Mutant]:
    data = tomllib.loads(path.read_text(encoding="utf-8"))
    return [
        Mutant(
            id=m["id"],
            module=m["module"],
            file=m["file"],
            tests=m["tests"],
            what=m["what"],
            edits=[Edit(e["find"], e["replace"]) for e in m["edit"]],
            note=m.get("note", ""),
        )
        for m in data["mutant"]
    ]


def run(cmd: list[str], *, cwd: Path, timeout: float, env: dict[str, str] | None = None
        ) -> subprocess.CompletedProcess[str]:  # fmt: skip
    # SIGINT back to its default in the child: when this script runs as a
    # background job the shell ignores SIGINT, Python then installs no
    # KeyboardInterrupt handler, and the tests of interrupted calls hang.
    return subprocess.run(cmd, cwd=cwd, text=True, capture_output=True, timeout=timeout, env=env,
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
        subprocess.run(
            [str(py), "-m", "pip", "install", "-q", "--no-build-isolation", f"{ROOT}[test]"],
            check=True,
        )
    return py


def build(py: Path, timeout: float) -> subprocess.CompletedProcess[str]:
    """The whole core (importing dravina loads every module); one kept build
    folder, so a mutant recompiles only the file it patches."""
    return run(
        [str(py), "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps", ".",
         "-C", f"build-dir={WORK / 'cmake' / 'all'}"],
        cwd=TREE, timeout=timeout,
    )  # fmt: skip


OVERLAY = WORK / "py"  # the installed package, copied: where Python mutants land


def overlay(py: Path) -> None:
    """A fresh copy of the package as installed in the probe's venv (built
    from the unpatched tree), without bytecode: a stale .pyc of the same size
    and second as a patched file would otherwise stand in for it."""
    where = run([str(py), "-c", "import dravina, os; print(os.path.dirname(dravina.__file__))"],
                cwd=WORK, timeout=60)  # fmt: skip
    if where.returncode != 0:
        raise RuntimeError("the probe's venv does not import dravina:\n" + where.stderr[-2000:])
    if OVERLAY.exists():
        shutil.rmtree(OVERLAY)
    shutil.copytree(
        where.stdout.strip(), OVERLAY / "dravina", ignore=shutil.ignore_patterns("__pycache__")
    )


def overlay_env() -> dict[str, str]:
    return {**os.environ, "PYTHONPATH": str(OVERLAY), "PYTHONDONTWRITEBYTECODE": "1"}


def overlay_check(py: Path) -> str | None:
    """None when the tests' interpreter imports the package from the overlay."""
    r = run([str(py), "-c", "import dravina._core.engine as e; print(e.__file__)"], cwd=ROOT, timeout=60,
            env=overlay_env())  # fmt: skip
    if r.returncode != 0 or not r.stdout.strip().startswith(str(OVERLAY)):
        return f"the tests would not import the patched copy: {r.stdout.strip()} {r.stderr[-500:]}"
    return None


def target_of(m: Mutant) -> Path:
    """Where the patch lands: the tree's copy (C++) or the overlay (Python)."""
    if m.kind == "py":
        return OVERLAY / Path(m.file).relative_to("src")
    return TREE / m.file


SELECT: list[str] = []  # extra pytest arguments (-k EXPR), from the command line


def test(py: Path, tests: list[str], timeout: float, log: Path, env: dict[str, str] | None = None
         ) -> tuple[bool, str, list[str]]:  # fmt: skip
    """(passed, last lines of output, failing test ids). A timeout is a failure;
    the whole output goes to `log`. No files: the whole suite."""
    try:
        # run from the worktree's tests against the installed (mutated) package
        r = run([str(py), "-m", "pytest", "-v", "-x", "-p", "no:cacheprovider", "--timeout=60", *SELECT, *tests],
                cwd=ROOT, timeout=timeout, env=env)  # fmt: skip
    except subprocess.TimeoutExpired:
        return False, "whole run timed out", []
    log.parent.mkdir(parents=True, exist_ok=True)
    log.write_text(r.stdout + r.stderr, encoding="utf-8")
    if "+ Timeout +" in r.stdout or "+ Timeout +" in r.stderr:
        # pytest-timeout's thread method ends the process: name the test it stopped
        hung = [line.split()[0] for line in r.stdout.splitlines() if line.startswith("tests/")][-1:]
        return False, "a test hung and was stopped by the per-test timeout", hung
    failed = [
        line.split(" ", 1)[1].split(" - ")[0]
        for line in r.stdout.splitlines()
        if line.startswith("FAILED ")
    ]
    tail = "\n".join(r.stdout.strip().splitlines()[-1:])
    return r.returncode == 0, tail, failed


def apply(m: Mutant, original: str) -> str | None:
    text = original
    for e in m.edits:
        if text.count(e.find) != 1:
            return None
        text = text.replace(e.find, e.replace)
    return text


class Suite:
    """The whole suite as the second stage of a survivor: judged only when it
    passes without any mutant (checked once per kind, the first time a
    survivor needs it)."""

    def __init__(self, py: Path, timeout: float) -> None:
        self.py, self.timeout = py, timeout
        self.red: dict[str, str | None] = {}  # kind -> why the unpatched suite fails (None: green)

    def judge(self, kind: str) -> None:
        """Runs the unpatched suite (the caller has taken its patch out)."""
        if kind == "cpp" and build(self.py, self.timeout).returncode != 0:
            self.red[kind] = "unpatched build failed"
            return
        log = WORK / "logs" / f"baseline-suite-{kind}.log"
        passed, tail, failed = test(
            self.py, [], self.timeout, log, overlay_env() if kind == "py" else None
        )
        self.red[kind] = None if passed else f"unpatched suite fails: {tail} {failed} (see {log})"
        if self.red[kind]:
            print(f"whole suite ({kind}): {self.red[kind]}", file=sys.stderr)


def probe(m: Mutant, py: Path, timeout: float, suite: Suite | None) -> Outcome:
    start = time.monotonic()
    target = target_of(m)
    original = target.read_text(encoding="utf-8")
    mutated = apply(m, original)
    if mutated is None:
        return Outcome(m, "anchor lost", 0.0, "a snippet no longer occurs exactly once")
    env = overlay_env() if m.kind == "py" else None

    def install() -> str | None:
        """Puts the patch in place; the reason when it does not build."""
        target.write_text(mutated, encoding="utf-8")
        if m.kind == "cpp":
            b = build(py, timeout)
            if b.returncode != 0:
                return b.stderr.strip().splitlines()[-1] if b.stderr.strip() else "build failed"
            return None
        compiled = run([str(py), "-m", "py_compile", str(target)], cwd=WORK, timeout=60, env=env)
        return (
            compiled.stderr.strip()[-200:] or "does not compile"
            if compiled.returncode != 0
            else None
        )

    try:
        problem = install()
        if problem:
            return Outcome(m, "stillborn", time.monotonic() - start, problem)
        passed, tail, failed = test(py, m.test_files, timeout, WORK / "logs" / f"{m.id}.log", env)
        if not passed:
            return Outcome(m, "killed", time.monotonic() - start, tail, failed)
        if suite is None:
            return Outcome(
                m, "survived", time.monotonic() - start, "its test files pass (whole suite not run)"
            )
        if m.kind not in suite.red:  # the unpatched suite first, once
            target.write_text(original, encoding="utf-8")
            suite.judge(m.kind)
            install()
        if suite.red[m.kind]:
            return Outcome(
                m,
                "survived",
                time.monotonic() - start,
                "its test files pass; the unpatched suite is red",
            )
        passed, tail, failed = test(py, [], timeout, WORK / "logs" / f"{m.id}.suite.log", env)
        if passed:
            return Outcome(
                m, "survived", time.monotonic() - start, "its test files and the whole suite pass"
            )
        return Outcome(m, "killed", time.monotonic() - start, tail, failed, "suite")
    finally:
        target.write_text(original, encoding="utf-8")


def baseline(py: Path, m: Mutant, timeout: float) -> str | None:
    """Runs a mutant's test files against the unpatched code: None when green.
    For C++ the unpatched core is rebuilt first (a mutant's build is what the
    venv holds after it)."""
    env = None
    if m.kind == "cpp":
        b = build(py, timeout)
        if b.returncode != 0:
            return "unpatched build failed:\n" + b.stderr[-2000:]
    else:
        env = overlay_env()
    log = WORK / "logs" / f"baseline-{m.module}-{'+'.join(Path(t).stem for t in m.test_files)}.log"
    passed, tail, failed = test(py, m.test_files, timeout, log, env)
    return None if passed else f"unpatched tests fail: {tail} {failed} (see {log})"


COLUMNS = "| mutant | kind | module | what the patch does | outcome | seconds | caught by / note |"


def previous_rows(path: Path) -> dict[str, str]:
    """The rows of an earlier report, by mutant id (kept for mutants not run now)."""
    rows: dict[str, str] = {}
    if path.exists():
        for line in path.read_text(encoding="utf-8").splitlines():
            if line.startswith("| `") and line.count(" | ") == COLUMNS.count(" | "):
                rows[line.split("`", 2)[1]] = line
    return rows


def row(o: Outcome) -> str:
    by = ", ".join(f.split("::", 1)[-1] for f in o.failed) or o.detail
    if o.failed and "hung" in o.detail:
        by += " (hung: stopped by the per-test timeout)"
    if o.status == "killed" and o.stage == "suite":
        by += " (whole suite)"
    if o.mutant.note:
        by = f"{by}. {o.mutant.note}" if by else o.mutant.note
    m = o.mutant
    cells = [
        f"`{m.id}`",
        m.kind,
        m.module,
        m.what,
        o.status,
        f"{o.seconds:.0f}",
        by.replace("|", "/"),
    ]
    return "| " + " | ".join(cells) + " |"


def report(mutants: list[Mutant], outcomes: list[Outcome], path: Path) -> str:
    """The report of the whole list: this run's outcomes, an earlier report's
    rows for the mutants not run now (mutants no longer listed are dropped)."""
    rows = previous_rows(path)
    rows.update({o.mutant.id: row(o) for o in outcomes})
    listed = [(m, rows[m.id]) for m in mutants if m.id in rows]
    cells = {m.id: [c.strip() for c in line.strip("|").split(" | ")] for m, line in listed}

    def rate(group: list[Mutant]) -> list[str]:
        status = [(cells[m.id][4], bool(m.note)) for m in group]
        killed = sum(s == "killed" for s, _ in status)
        equivalent = sum(s == "survived" and noted for s, noted in status)
        survived = sum(s == "survived" and not noted for s, noted in status)
        other = len(group) - killed - equivalent - survived
        seconds = sum(float(cells[m.id][5]) for m in group)
        plausible = killed + survived  # an equivalent mutant is no mistake a test could catch
        return [str(killed), str(equivalent or ""), str(survived or ""), str(other or ""),
                f"{killed} of {plausible}" if plausible else "-", f"{seconds / 60:.1f}"]  # fmt: skip

    lines = [
        "# Mutation probe report",
        "",
        "Written by `python tools/mutate.py` from `tools/mutants.toml` (see its docstring): each mutant",
        "is one plausible small mistake; it meets its own test files, then, if they pass, the whole suite.",
        "An equivalent mutant survives by nature (its note says why no caller can tell it apart); the kill",
        "rate counts the others. Minutes are those of the last run of each mutant, the C++ ones with",
        "their rebuild, the survivors with a whole-suite run.",
        "",
        "| kind | module | killed | equivalent | survived | not judged | killed of the others | minutes |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for kind in ("cpp", "py"):
        group = [m for m, _ in listed if m.kind == kind]
        for module in dict.fromkeys(m.module for m in group):
            lines.append(
                f"| {kind} | {module} | "
                + " | ".join(rate([m for m in group if m.module == module]))
                + " |"
            )
        if group:
            lines.append(
                f"| **{kind}** | **all** | "
                + " | ".join(f"**{c}**" if c else "" for c in rate(group))
                + " |"
            )
    lines += ["", COLUMNS, "|---|---|---|---|---|---|---|", *(line for _, line in listed)]
    text = "\n".join(lines) + "\n"
    path.write_text(text, encoding="utf-8")
    return text


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--list", type=Path, default=ROOT / "tools" / "mutants.toml")
    ap.add_argument("--report", type=Path, default=ROOT / "tools" / "mutation-report.md")
    ap.add_argument("--venv", type=Path, default=ROOT / ".venv-mut")
    ap.add_argument("--only", nargs="*", help="mutant ids to run (default: all)")
    ap.add_argument("--kind", choices=("cpp", "py"), help="only the C++ or only the Python mutants")
    ap.add_argument(
        "--no-suite", action="store_true", help="judge survivors by their own test files alone"
    )
    ap.add_argument(
        "--timeout", type=float, default=600.0, help="seconds for one build or one test run"
    )
    ap.add_argument(
        "-k", dest="select", help="run only the tests matching this pytest -k expression"
    )
    args = ap.parse_args(argv)
    if args.select:
        SELECT[:] = ["-k", args.select]

    listed = load(args.list)
    mutants = [
        m
        for m in listed
        if (not args.only or m.id in args.only) and (not args.kind or m.kind == args.kind)
    ]
    if args.only and len(mutants) < len(args.only):
        print(
            f"not in the list: {sorted(set(args.only) - {m.id for m in mutants})}", file=sys.stderr
        )
    mutants.sort(
        key=lambda m: m.kind
    )  # C++ first (each rebuilds), then Python (one build, then none)
    py = ensure_venv(args.venv)
    copy_tree()
    suite = None if args.no_suite or args.select else Suite(py, args.timeout)
    outcomes: list[Outcome] = []
    red: dict[tuple[str, str], str] = {}  # (module, tests) -> why the unpatched run fails
    green: set[tuple[str, str]] = set()
    overlaid = False
    for m in mutants:
        if m.kind == "py" and not overlaid:
            # the unpatched package, installed, then copied where the patches land
            overlaid = True
            b = build(py, args.timeout)
            if b.returncode != 0:
                print("unpatched build failed:\n" + b.stderr[-2000:], file=sys.stderr)
                return 2
            overlay(py)
            problem = overlay_check(py)
            if problem:
                print(problem, file=sys.stderr)
                return 2
        key = (m.module, m.tests)
        if key not in green and key not in red:
            problem = baseline(py, m, args.timeout)
            if problem:
                print(f"{m.module}: {problem}", file=sys.stderr)
                red[key] = problem
            else:
                green.add(key)
        # a mutant is judged only against a suite that passes without it
        o = (
            Outcome(m, "not run", 0.0, "unpatched tests fail")
            if key in red
            else probe(m, py, args.timeout, suite)
        )
        outcomes.append(o)
        where = " (whole suite)" if o.stage == "suite" and o.status == "killed" else ""
        print(
            f"{o.status:11} {m.id:44} {o.seconds:6.1f}s  {', '.join(o.failed) or o.detail}{where}",
            flush=True,
        )
    if any(m.kind == "cpp" for m in mutants):
        build(py, args.timeout)  # leave the venv with the unpatched core, not the last mutant's
    if not args.select:  # a -k run judges against part of the tests: not a report
        print(report(listed, outcomes, args.report))
    return 2 if red else 0


if __name__ == "__main__":
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    sys.exit(main())
