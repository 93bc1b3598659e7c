#!/usr/bin/env bash
# The fast gates, for use before each commit (scripts/test.sh runs them too,
# hence CI). Each step is a function named in STEPS; they all run, and the
# script fails when any of them failed. A step whose tool is missing says so
# and is skipped: CI installs the tools (.ci/run), a developer may not have.
#
#   bash scripts/check.sh                 # every step
#   bash scripts/check.sh clang_format    # only the steps named
set -uo pipefail
cd "$(dirname "$0")/.."

# The C++ sources of the core, as git tracks them.
cxx_sources() {
    git ls-files 'src/dravina/_core/*.cpp' 'src/dravina/_core/*.hpp'
}

# The style in .clang-format, checked with the clang-format it was chosen
# with: another major version lays some code out differently.
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
CLANG_FORMAT_MAJOR=14
clang_format() {
    if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
        echo "skipped: $CLANG_FORMAT is not installed (Debian: apt-get install clang-format)"
        return 0
    fi
    local major
    major=$("$CLANG_FORMAT" --version | sed -nE 's/.*version ([0-9]+)\..*/\1/p')
    if [ "$major" != "$CLANG_FORMAT_MAJOR" ]; then
        echo "skipped: $CLANG_FORMAT is version $major; the style is checked with $CLANG_FORMAT_MAJOR (set CLANG_FORMAT)"
        return 0
    fi
    # Prints each place that differs; `clang-format -i <file>` rewrites it.
    cxx_sources | xargs "$CLANG_FORMAT" --dry-run --Werror
}

# clang-tidy with .clang-tidy's checks over every extension, with the flags
# it is built with: the compile_commands.json of the newest build folder
# (any `pip install .` of this checkout writes one), or DRAVINA_COMPILE_COMMANDS.
CLANG_TIDY=${CLANG_TIDY:-clang-tidy}
clang_tidy() {
    if ! command -v "$CLANG_TIDY" >/dev/null 2>&1; then
        echo "skipped: $CLANG_TIDY is not installed (Debian: apt-get install clang-tidy)"
        return 0
    fi
    local db=${DRAVINA_COMPILE_COMMANDS:-}
    if [ -z "$db" ]; then
        db=$(ls -t build/cp*/compile_commands.json 2>/dev/null | head -n 1)
    fi
    if [ -z "$db" ] || [ ! -f "$db" ]; then
        echo "no compile_commands.json: build the core first (pip install .), or set DRAVINA_COMPILE_COMMANDS"
        return 1
    fi
    local jobs
    jobs=$(nproc 2>/dev/null || echo 2)
    # clang prints a count of the (suppressed) warnings of every file: noise.
    python3 -c 'import json, sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' "$db" |
        xargs -P "$jobs" -n 1 "$CLANG_TIDY" --quiet -p "$(dirname "$db")" 2>&1 |
        { grep -vE '^[0-9]+ warnings? generated\.$' || true; }
}

# mypy --strict over the package (the files and options are in pyproject.toml),
# with the virtual environment's mypy and libraries (VENV, as scripts/test.sh).
mypy_strict() {
    local py=${VENV:-.venv}/bin/python
    if [ ! -x "$py" ] || ! "$py" -c 'import mypy' 2>/dev/null; then
        echo "skipped: no mypy in ${VENV:-.venv} (bash scripts/test.sh makes it)"
        return 0
    fi
    "$py" -m mypy
}

# ruff's lint rules and formatter (chosen in pyproject.toml) over the Python
# the project keeps; `ruff format` and `ruff check --fix` rewrite in place.
PY_TREES=(src tests tools benchmarks examples)
ruff_step() {
    local py=${VENV:-.venv}/bin/python
    if [ ! -x "$py" ] || ! "$py" -c 'import ruff' 2>/dev/null; then
        echo "skipped: no ruff in ${VENV:-.venv} (bash scripts/test.sh makes it)"
        return 0
    fi
    "$py" -m ruff "$@"
}
ruff_check() { ruff_step check "${PY_TREES[@]}"; }
ruff_format() { ruff_step format --check "${PY_TREES[@]}"; }

STEPS=(ruff_check ruff_format clang_format clang_tidy mypy_strict)

selected=("$@")
[ ${#selected[@]} -eq 0 ] && selected=("${STEPS[@]}")
failed=()
for step in "${selected[@]}"; do
    if ! printf '%s\n' "${STEPS[@]}" | grep -qx "$step"; then
        echo "check.sh: no step '$step' (steps: ${STEPS[*]})" >&2
        exit 2
    fi
    echo "::: check: $step"
    "$step" || failed+=("$step")
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "check.sh: failed: ${failed[*]}" >&2
    exit 1
fi
