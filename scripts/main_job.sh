#!/usr/bin/env bash
# The README's main job, run as a new user would: the command is read from
# the README (so the README cannot drift from what is tested) and run in a
# fresh copy of the tracked files, with a fresh virtual environment and a
# scratch home (no cache, no key).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pins.sh
cmd=$(grep -m1 -E '^    python3 -m venv \.venv && .*python -m dravina demo$' README.md | sed 's/^    //')
if [ -z "$cmd" ]; then
    echo "main_job.sh: the README's main-job command was not found" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$work"
mkdir -p "$work/home"
echo "::: $cmd"
(cd "$work" && env -u DRAVINA_API_KEY -u DRAVINA_BASE_URL HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" bash -c "$cmd")
test -s "$work/dravina-demo-history.png"
