#!/usr/bin/env bash
# Builds the core and runs the test suite on each CPython minor version given
# (default: 3.12 3.13), each from pyenv into its own virtual environment
# (.venv-py3.12, ...), compiling with warnings as errors. Importing every
# core module must not warn either: a module built for the running version
# has nothing to say.
#
#   bash scripts/versions.sh              # 3.12 and 3.13
#   bash scripts/versions.sh 3.11 3.13    # any of the installed versions
#   bash scripts/versions.sh 3.13 -- tests/test_portal.py   # pytest arguments after --
set -euo pipefail
cd "$(dirname "$0")/.."
PYENV_ROOT=${PYENV_ROOT:-$HOME/.pyenv}
versions=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do versions+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#versions[@]} -gt 0 ] || versions=(3.12 3.13)

interpreter() {
    # the newest installed patch release of minor version $1
    local dir
    dir=$(ls -d "$PYENV_ROOT"/versions/"$1".* 2>/dev/null | sort -V | tail -n 1)
    if [ -z "$dir" ] || [ ! -x "$dir/bin/python$1" ]; then
        echo "versions.sh: Python $1 is not installed under $PYENV_ROOT" >&2
        return 1
    fi
    echo "$dir/bin/python$1"
}

for v in "${versions[@]}"; do
    py=$(interpreter "$v")
    venv=.venv-py$v
    echo "== Python $v ($py) -> $venv"
    start=$SECONDS
    PYTHON=$py VENV=$venv DRAVINA_SKIP_CHECKS=1 bash scripts/test.sh "$@"
    "$venv/bin/python" -W error -c '
import importlib
for name in ("_probe", "runtime.portal", "dispatch", "throttle", "transport.retry", "errors.catalog",
             "planner", "columns", "calendar.trading"):
    importlib.import_module("dravina._core." + name)
'
    echo "== Python $v: passed in $((SECONDS - start))s"
done
