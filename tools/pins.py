"""Rewrites constraints.txt: the pinned environment of the tests and CI.

Resolves everything the scripts install (the test and demo extras, the build
backend and the tools it may fetch) with pip's dry run on the oldest supported
Python, then checks that the other Pythons install within those pins. Run it
on purpose, after `DRAVINA_UNPINNED=1 bash scripts/test.sh` has passed, and
commit the diff on its own:

    python tools/pins.py                        # resolve with this Python
    python tools/pins.py --check-with python3.13  # and check another one
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TARGET = ROOT / "constraints.txt"
REQUIREMENTS = [".[test,demo]", "scikit-build-core", "cmake", "ninja", "pip"]
HEADER = """\
# The pinned environment of the tests, CI and the README's commands (PIP_CONSTRAINT,
# set by scripts/*.sh; it reaches the isolated build environment too). The
# package itself asks for compatible ranges (pyproject.toml). Updating a pin
# is a deliberate commit: run `DRAVINA_UNPINNED=1 bash scripts/test.sh`, then
# `python tools/pins.py` to rewrite this file from what that resolved.
"""


def resolve(python: str, constraints: Path | None) -> dict[str, str]:
    """What pip would install with `python` (within `constraints` if given)."""
    env = dict(os.environ, PIP_CONSTRAINT=str(constraints) if constraints else "")
    with tempfile.TemporaryDirectory() as tmp:
        report = Path(tmp) / "report.json"
        subprocess.run(
            [
                python,
                "-m",
                "pip",
                "install",
                "-q",
                "--dry-run",
                "--ignore-installed",
                "--report",
                str(report),
                *REQUIREMENTS,
            ],
            cwd=ROOT,
            env=env,
            check=True,
        )
        items = json.loads(report.read_text(encoding="utf-8"))["install"]
    pins = {}
    for item in items:
        name = item["metadata"]["name"].lower().replace("_", "-")
        if name != "dravina":
            pins[name] = item["metadata"]["version"]
    return pins


def main() -> int:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument(
        "--check-with",
        action="append",
        default=[],
        metavar="PYTHON",
        help="another interpreter that must install within the new pins",
    )
    args = ap.parse_args()
    pins = resolve(sys.executable, None)
    TARGET.write_text(
        HEADER + "\n" + "".join(f"{k}=={v}\n" for k, v in sorted(pins.items())), encoding="utf-8"
    )
    for python in args.check_with:
        resolve(python, TARGET)
    print(f"wrote {TARGET.name}: {len(pins)} pins")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
