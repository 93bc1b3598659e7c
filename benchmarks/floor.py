"""Builds (once, into a temporary folder) and imports the call-floor module."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

_HERE = Path(__file__).resolve().parent


def load():
    out_dir = Path(tempfile.gettempdir()) / "dravina-bench-floor"
    out_dir.mkdir(exist_ok=True)
    target = out_dir / ("_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    source = _HERE / "_floor.cpp"
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(
            ["g++", "-O2", "-std=c++20", "-shared", "-fPIC", f"-I{sysconfig.get_paths()['include']}",
             str(source), "-o", str(target)],
            check=True,
        )
    spec = importlib.util.spec_from_file_location("_floor", target)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def best_of(fn, number: int = 100_000, repeat: int = 5) -> float:
    """Best seconds per call of fn over `repeat` runs of `number` calls."""
    import timeit

    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


if __name__ == "__main__":
    f = load()
    print("noargs", best_of(f.noargs) * 1e9, "ns", file=sys.stderr)
