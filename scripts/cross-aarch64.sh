#!/usr/bin/env bash
# Cross-compiles the core's extensions for Linux on 64-bit ARM with Debian's
# cross toolchain (g++-aarch64-linux-gnu) against Debian's arm64 Python 3.11
# headers, warnings as errors, into build/aarch64. Then, unless QEMU=0, loads
# the probe module under qemu-user in Debian's arm64 interpreter and checks
# its selftest.
#
# Missing packages are installed with apt (as root, or through sudo when
# there is one): the arm64 architecture is added to dpkg for the headers.
#
#   bash scripts/cross-aarch64.sh          # build, then the probe under qemu
#   QEMU=0 bash scripts/cross-aarch64.sh   # build only
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/aarch64}
QEMU=${QEMU:-1}
PYV=3.11                    # the Python of Debian bookworm's arm64 headers
TRIPLE=aarch64-linux-gnu
start=$SECONDS

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"
    elif command -v sudo >/dev/null; then sudo "$@"
    else echo "cross-aarch64.sh: '$*' needs root" >&2; return 1
    fi
}

need=()
command -v $TRIPLE-g++ >/dev/null || need+=(g++-$TRIPLE)
[ -e /usr/include/$TRIPLE/python$PYV/pyconfig.h ] || need+=(libpython$PYV-dev:arm64)
if [ "$QEMU" = 1 ]; then
    command -v qemu-aarch64 >/dev/null || need+=(qemu-user)
    [ -e /usr/lib/$TRIPLE/libstdc++.so.6 ] || need+=(libstdc++6:arm64)
fi
if [ ${#need[@]} -gt 0 ]; then
    echo "== apt: ${need[*]}"
    # A machine that cannot get the cross toolchain says so and skips: the
    # build itself, once the toolchain is there, must pass.
    if ! { { dpkg --print-foreign-architectures | grep -qx arm64 || as_root dpkg --add-architecture arm64; } &&
           as_root apt-get update -qq &&
           as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"; }; then
        echo "cross-aarch64.sh: the cross toolchain could not be installed; the aarch64 build is skipped" >&2
        exit 0
    fi
fi

mkdir -p "$BUILD"
cat > "$BUILD/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER $TRIPLE-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
TOOLCHAIN

# Debian's python$PYV-dev headers pick the arm64 pyconfig.h by the compiler's
# own macros; the host interpreter only tells CMake where they are.
cmake -S . -B "$BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/$BUILD/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DDRAVINA_WERROR=ON \
    -DPython_EXECUTABLE=/usr/bin/python$PYV \
    -DPython_INCLUDE_DIR=/usr/include/python$PYV \
    -DPython_SOABI=cpython-${PYV/./}-$TRIPLE \
    >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
for so in "$BUILD"/*.so; do
    # e_machine of the ELF header: 183 is aarch64
    machine=$(od -An -t u2 -j 18 -N 2 "$so" | tr -d ' ')
    [ "$machine" = 183 ] || { echo "cross-aarch64.sh: $so is not an aarch64 object" >&2; exit 1; }
done
echo "== built $(ls "$BUILD"/*.so | wc -l) aarch64 extensions in $((SECONDS - start))s"

if [ "$QEMU" = 1 ]; then
    # Debian's arm64 interpreter, unpacked beside the build (its package cannot
    # be installed next to the amd64 one); its standard library and libc are
    # the arm64 packages the headers brought in.
    root="$BUILD/root"
    if [ ! -x "$root/usr/bin/python$PYV" ]; then
        (cd "$BUILD" && apt-get download -qq "python$PYV-minimal:arm64")
        dpkg -x "$BUILD"/python"$PYV"-minimal_*_arm64.deb "$root"
    fi
    probe=$(ls "$BUILD"/_probe*.so)
    out=$(qemu-aarch64 -L / "$root/usr/bin/python$PYV" -I -W error -c '
import importlib.util, platform, sys
spec = importlib.util.spec_from_file_location("dravina._core._probe", sys.argv[1])
probe = importlib.util.module_from_spec(spec)
spec.loader.exec_module(probe)
result = probe.selftest()
assert result["compiled"] is True and result["module_file"].endswith(".so"), result
print(platform.machine(), result["compiled"])
' "$probe")
    [ "$out" = "aarch64 True" ] || { echo "cross-aarch64.sh: probe under qemu said: $out" >&2; exit 1; }
    echo "== probe selftest under qemu-aarch64: $out"
fi
echo "== cross-aarch64 done in $((SECONDS - start))s"
