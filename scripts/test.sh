#!/usr/bin/env bash
# Makes a fresh virtual environment, installs dravina with its test extras
# (compiling the C++ core with warnings as errors) and runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pins.sh
VENV=${VENV:-.venv}
PY=${PYTHON:-python3}
"$PY" -m venv --clear "$VENV"
"$VENV/bin/python" -m pip install -q --upgrade pip
"$VENV/bin/python" -m pip install -q ".[test]" -C cmake.define.DRAVINA_WERROR=ON
"$VENV/bin/python" -m dravina info
# the fast gates (style, clang-tidy over the build's compile commands); the
# other Pythons' runs (scripts/versions.sh) leave them to the main one
[ -n "${DRAVINA_SKIP_CHECKS:-}" ] || VENV="$VENV" bash scripts/check.sh
# stubs agree with the runtime
"$VENV/bin/python" -m mypy.stubtest \
    $(for f in stubtest-allowlist-*.txt; do [ -e "$f" ] && printf -- '--allowlist %s ' "$f"; done) \
    dravina._core._probe dravina._core.runtime.portal dravina._core.dispatch dravina._core.throttle \
    dravina._core.transport.retry dravina._core.errors.catalog dravina._core.planner dravina._core.columns dravina._core.calendar.trading
"$VENV/bin/python" -m pytest -q "$@"
