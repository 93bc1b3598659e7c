# Sourced by the scripts that install: every pip run (the isolated build
# environment included) resolves within constraints.txt, so a release
# elsewhere cannot change what CI tests. DRAVINA_UNPINNED=1 runs with the
# newest compatible releases instead (how a pin update starts).
if [ -z "${DRAVINA_UNPINNED:-}" ]; then
    PIP_CONSTRAINT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/constraints.txt"
    export PIP_CONSTRAINT
else
    echo "::: DRAVINA_UNPINNED is set: installing the newest compatible releases"
fi
