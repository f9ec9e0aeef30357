#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root), builds, then starts the tool (run) or
# runs the whole test suite (test), or builds both programs for Windows (windows).
set -euo pipefail
cd "$(dirname "$0")"

mode=${1:-}
case "$mode" in
run | test) ;;
windows)
    # Cross-built with MinGW-w64 against Qt for MinGW, which is built once from Debian's
    # source into a cache outside the checkout (its place is printed).
    exec bash tools/windows/build-windows.sh
    ;;
*)
    echo "usage: $0 run|test|windows" >&2
    exit 2
    ;;
esac

# To build and run: compiler, CMake, Qt 6 Widgets, SerialPort and D-Bus (in qt6-base-dev)
# with their tools and platform plugins, and Liberation Sans, which has the metrics of the
# window's font (with only DejaVu the labels run past their room), and libtelnet for the
# Telnet layer of network ports (rfc2217://). To test, also: ser2net, the network serial
# server the network-port tests flash through; srecord
# (srec_cat), sdcc and binutils (objcopy) write the HEX files the reader is checked
# against; util-linux brings setpriv; clang and its runtimes build the second, sanitized
# suite and the fuzz target; desktop-file-utils, appstream and dpkg-dev check the
# installed tree and build the Debian packages; dbus gives the progress test a private
# session bus; xvfb, xauth, xdotool, libxcb1-dev and at-spi2-core let the dialog and
# close tests type through XTEST on a virtual display with the accessibility bridge on
# and send a close request; imagemagick photographs the window for the README.
packages=(cmake make g++ pkg-config qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-qpa-plugins libgl-dev fonts-liberation2 libtelnet-dev libqt6sql6-sqlite libqt6sql6-psql)
if [ "$mode" = test ]; then
    packages+=(ser2net srecord sdcc binutils util-linux clang libclang-rt-14-dev desktop-file-utils appstream dpkg-dev
        dbus xvfb xauth xdotool libxcb1-dev at-spi2-core imagemagick postgresql)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

build=${BUILD_DIR:-build}
if [ "$mode" = run ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBELVORAN_BENCHMARKS=ON
    cmake --build "$build" -j"$(nproc)"
    exec "$build/belvoran-update"
fi

# The test run builds what the tests run (no benchmarks), and overlaps what can overlap:
# while the normal suite runs, most of its tests wait for a simulated device, a timer
# or a display, and the sanitized tree builds beside it at a lower priority. The suites
# run one after the other (both link the same device name under /dev), each with its
# independent tests in parallel; CMakeLists.txt names what must not overlap.
sanitized=${SANITIZE_BUILD_DIR:-build-sanitize}
jobs=${TEST_JOBS:-$(nproc)}
# Debug information is a third of the compiler's time and no test reads it: the tested
# build has none, the sanitized one line tables only, so that its reports name the lines.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DBELVORAN_BENCHMARKS=OFF
CC=clang CXX=clang++ cmake -S . -B "$sanitized" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG -gline-tables-only" \
    -DBELVORAN_SANITIZE=ON -DBELVORAN_FUZZ=ON -DBELVORAN_BENCHMARKS=OFF \
    -DBELVORAN_FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
cmake --build "$build" -j"$(nproc)"

nice -n 10 cmake --build "$sanitized" -j"$(nproc)" >"$sanitized/build.log" 2>&1 &
sanitized_build=$!
status=0
(
    export QT_QPA_PLATFORM=offscreen QT_QPA_PLATFORMTHEME=
    cd "$build" && ctest --output-on-failure -j"$jobs" --repeat until-pass:2
) || status=1
if ! wait "$sanitized_build"; then
    cat "$sanitized/build.log"
    exit 1
fi

# The same suite once more under AddressSanitizer (leak detection on) and UBSan, with
# the fuzz target of the HEX reader running for FUZZ_SECONDS (default 60).
(
    export QT_QPA_PLATFORM=offscreen QT_QPA_PLATFORMTHEME=
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export LSAN_OPTIONS="suppressions=$(pwd)/tests/lsan.supp"
    cd "$sanitized" && ctest --output-on-failure -j"$jobs" --repeat until-pass:2
) || status=1

# Last, the Windows build (cross-built; Qt for MinGW built into its cache first when the
# cache is missing) and its tests under Wine against the simulated device. A failure
# here fails the run, and says it was the Windows part.
windows_status=0
(
    # (set -e does not hold in here: each step is checked.)
    windows_packages=(g++-mingw-w64-x86-64-posix wine wine64 ninja-build xz-utils bc python3)
    windows_missing=()
    for p in "${windows_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || windows_missing+=("$p")
    done
    if [ ${#windows_missing[@]} -gt 0 ]; then
        apt-get update || exit 1
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${windows_missing[@]}" || exit 1
    fi
    WINDOWS_BUILD_JOBS=$jobs bash tools/windows/build-windows.sh || exit 1
    bash tests/windows/run-under-wine.sh "${BUILD_WINDOWS_DIR:-build-windows}" "$build/belvoran-devsim" \
        "$build/belvoran-flash" || exit 1
) || windows_status=1
if [ $windows_status != 0 ]; then
    echo "build.sh test: the Windows part (build-windows/, its tests under Wine) FAILED" >&2
    status=1
fi
exit $status
