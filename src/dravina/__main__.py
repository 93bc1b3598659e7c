"""python -m dravina: a short diagnostic of the installed core."""

from __future__ import annotations

import importlib
import platform
import sys

CORE_MODULES = (
    "dravina._core._probe",
    "dravina._core.runtime.portal",
    "dravina._core.dispatch",
    "dravina._core.throttle",
    "dravina._core.transport.retry",
    "dravina._core.errors.catalog",
    "dravina._core.planner",
    "dravina._core.calendar.trading",
)


def main() -> int:
    from importlib.metadata import version

    import dravina

    print(f"dravina {dravina.__version__}")
    print(f"Python {platform.python_version()} ({sys.implementation.name}), anyio {version('anyio')}")
    missing = 0
    for name in CORE_MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError as exc:
            missing += 1
            print(f"  {name:34} MISSING ({type(exc).__name__}: {exc})")
            continue
        print(f"  {name:34} {module.__file__}")
    from dravina._core import _probe

    report = _probe.selftest()
    print(f"compiled core: {'yes' if report['compiled'] else 'no'}")
    return 1 if missing or not report["compiled"] else 0


if __name__ == "__main__":
    sys.exit(main())
