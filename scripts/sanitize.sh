#!/usr/bin/env bash
# Builds the core with AddressSanitizer + UndefinedBehaviorSanitizer into its
# own virtual environment and runs the test suite against it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pins.sh
VENV=${VENV:-.venv-asan}
PY=${PYTHON:-python3}
"$PY" -m venv --clear "$VENV"
"$VENV/bin/python" -m pip install -q --upgrade pip
"$VENV/bin/python" -m pip install -q ".[test]" -C cmake.define.DRAVINA_SANITIZE=ON -C cmake.define.DRAVINA_WERROR=ON \
    -C build-dir=build/asan
ASAN_LIB=$(g++ -print-file-name=libasan.so)
UBSAN_LIB=$(g++ -print-file-name=libubsan.so)
# CPython's own allocations are not ours to judge: leak detection off, every
# memory error and undefined behaviour fatal. Leak tests are skipped here
# (the plain run has them) since the sanitizer's allocator skews the counts;
# so are the slow end-to-end runs (Python-bound soaks, several times slower
# here, that the plain run covers).
export DRAVINA_SANITIZED=1
LD_PRELOAD="$ASAN_LIB $UBSAN_LIB" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
PYTHONMALLOC=malloc \
    "$VENV/bin/python" -m pytest -q -x -m "not slow" "$@"
