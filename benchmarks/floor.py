"""Builds (once, into a temporary folder) and imports the call-floor module.

`load()` gives a module with no-op functions `noargs`, `one` (METH_O) and
`fastkw` (METH_FASTCALL | METH_KEYWORDS), and a class `Obj` whose instances
have the same three as methods plus a no-op property `prop`: compare a module
function with a floor function and a method on an instance with a floor
method on an instance.
"""

from __future__ import annotations

import hashlib
import importlib.util
import os
import subprocess
import sysconfig
import tempfile
from pathlib import Path
from types import ModuleType

_HERE = Path(__file__).resolve().parent


def load() -> ModuleType:
    source = _HERE / "_floor.cpp"
    # one folder per source text, so worktrees with different floors never clash
    digest = hashlib.sha256(source.read_bytes()).hexdigest()[:12]
    out_dir = Path(tempfile.gettempdir()) / "dravina-bench-floor" / digest
    out_dir.mkdir(parents=True, exist_ok=True)
    target = out_dir / ("_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not target.exists():
        tmp = out_dir / f"_floor.{os.getpid()}.tmp"
        subprocess.run(
            ["g++", "-O2", "-std=c++20", "-shared", "-fPIC", f"-I{sysconfig.get_paths()['include']}",
             str(source), "-o", str(tmp)],
            check=True,
        )  # fmt: skip
        tmp.replace(target)  # never half a file for a concurrent reader
    spec = importlib.util.spec_from_file_location("_floor", target)
    assert spec is not None and spec.loader is not None
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def best_of(fn, number: int = 100_000, repeat: int = 5) -> float:  # type: ignore[no-untyped-def]
    """Best seconds per call of fn over `repeat` runs of `number` calls.
    (Times a call of fn, wrapper included: prefer _report.pair for ratios.)"""
    import timeit

    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number
