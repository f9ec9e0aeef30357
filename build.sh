#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root), builds, then:
#   run      starts the tool
#   test     builds the tested tree and runs every Linux test of it (ctest --preset test):
#            every behaviour row, the window typed into, the packages, and the whole
#            updates at the line's real pace on each kind of line, beside the others
#   check    test, then the suite under AddressSanitizer and UBSan (without the rows at
#            the line's pace, with the fuzz target for FUZZ_SECONDS, default 60) and the
#            Windows build with its tests under Wine: what every landing passes
#   windows  builds both programs for Windows (build-windows/)
# The trees and their tests are CMakePresets.json's; this script installs, orders and
# overlaps them. A test that fails is run once more; the run ends with a line naming every
# test that needed its second try ("second tries: none"), and one naming those that
# failed twice, if any.
set -euo pipefail
cd "$(dirname "$0")"

mode=${1:-}
case "$mode" in
run | test | check | windows) ;;
*)
    echo "usage: $0 run|test|check|windows" >&2
    exit 2
    ;;
esac

# The packages of each mode; a mode installs its own and those of the modes it contains.
# To build and run: compiler, CMake, Qt 6 Widgets, SerialPort and D-Bus (in qt6-base-dev)
# with their tools and platform plugins, and Liberation Sans, which has the metrics of the
# window's font (with only DejaVu the labels run past their room), and libtelnet for the
# Telnet layer of network ports (rfc2217://), and Qt's SQL drivers for SQLite and
# PostgreSQL (the record of the units).
packages_run=(cmake make g++ pkg-config qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-qpa-plugins libgl-dev
    fonts-liberation2 libtelnet-dev libqt6sql6-sqlite libqt6sql6-psql)
# To test: ser2net, the network serial server the network-port tests flash through;
# srecord (srec_cat), sdcc and binutils (objcopy) write the HEX files the reader is
# checked against; util-linux brings setpriv; desktop-file-utils, appstream and dpkg-dev
# check the installed tree and build the Debian packages; dbus gives the progress test a
# private session bus; xvfb, xauth, xdotool, libxcb1-dev and at-spi2-core let the dialog
# and close tests type through XTEST on a virtual display with the accessibility bridge
# on and send a close request; imagemagick photographs the window for the README;
# postgresql is the server the record's tests start for themselves.
packages_test=(ser2net srecord sdcc binutils util-linux desktop-file-utils appstream dpkg-dev
    dbus xvfb xauth xdotool libxcb1-dev at-spi2-core imagemagick postgresql)
# The sanitized suite and the fuzz target: clang and its runtimes.
packages_sanitize=(clang libclang-rt-14-dev)
# The Windows build and its tests: MinGW-w64, Ninja, Wine, and python3 for the device
# service the Windows test programs ask for their devices, nsis (makensis) for the
# installer that CPack makes, tmux for the console check (Qt for MinGW's own build
# installs what it needs itself).
packages_windows=(g++-mingw-w64-x86-64-posix ninja-build wine wine64 xz-utils python3 xvfb xauth xdotool imagemagick nsis tmux)

# install_missing PACKAGE…: apt-get installs those that are not installed yet.
install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    apt-get -o DPkg::Lock::Timeout=900 update
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
}

case "$mode" in
run) install_missing "${packages_run[@]}" ;;
test) install_missing "${packages_run[@]}" "${packages_test[@]}" ;;
check) install_missing "${packages_run[@]}" "${packages_test[@]}" "${packages_sanitize[@]}" "${packages_windows[@]}" ;;
windows)
    install_missing "${packages_run[@]}" "${packages_windows[@]}"
    # Cross-built with MinGW-w64 against Qt for MinGW, which is built once from Debian's
    # source into a cache outside the checkout (its place is printed).
    exec bash tools/windows/build-windows.sh
    ;;
esac

if [ "$mode" = run ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBELVORAN_BENCHMARKS=ON
    cmake --build build -j"$(nproc)"
    exec build/belvoran-update
fi

cores=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$cores
started=$SECONDS
phases=()
# phase NAME: the time since the last phase ended, for the summary.
phase_end=$SECONDS
phase() {
    phases+=("$1 $((SECONDS - phase_end)) s")
    phase_end=$SECONDS
}
second_tries=()
failed_twice=()
status=0

# Qt for MinGW, when its cache is missing, builds first and at a lower priority, and
# then the Windows build: they take the cores the Linux builds and suites leave while
# their rows wait on lines, timers and displays. (The cache's build takes turns with any
# other build of it on the machine.) Its status: 3 when Qt for MinGW failed, 4 when the
# Windows build did.
windows_build=
if [ "$mode" = check ]; then
    mkdir -p build-windows
    nice -n 15 bash -c 'bash tools/windows/qt-mingw.sh >build-windows/qt-mingw.log 2>&1 || exit 3
                        bash tools/windows/build-windows.sh >build-windows/build.log 2>&1 || exit 4' &
    windows_build=$!
fi

# words LINES: the lines as one line.
words() { tr '\n' ' ' <<<"$1" | sed 's/ *$//'; }

# suite NAME PRESET BUILD_DIR: the preset's tests; those that failed run once more, and
# a test that passes then is named at the end, as is one that failed twice.
# CTEST_ARGS: more arguments for every ctest run (e.g. -E NAME to leave a test out).
suite() {
    local name=$1 preset=$2 dir=$3
    local failed_log=$dir/Testing/Temporary/LastTestsFailed.log
    # ctest leaves an earlier run's list of failures in place when a run passes: a run
    # that fails before any test failed must not take that old list for its own.
    rm -f "$failed_log"
    # shellcheck disable=SC2086 # (words of their own)
    if ctest --preset "$preset" ${CTEST_ARGS:-}; then
        return 0
    fi
    if [ ! -s "$failed_log" ]; then
        echo "$name: ctest failed, and no test is listed as failed: not run again" >&2
        failed_twice+=("$name: (ctest itself)")
        return 1
    fi
    local failed again=
    failed=$(cut -d: -f2- "$failed_log" | sort)
    echo "$name: once more: $(words "$failed")"
    # shellcheck disable=SC2086
    if ! ctest --preset "$preset" --rerun-failed ${CTEST_ARGS:-}; then
        again=$(cut -d: -f2- "$failed_log" 2>/dev/null | sort)
        [ -n "$again" ] || again=$failed # failed before any test ran: none passed
    fi
    local passed
    passed=$(comm -23 <(echo "$failed") <(echo "$again"))
    [ -z "$passed" ] || second_tries+=("$name: $(words "$passed")")
    if [ -n "$again" ]; then
        failed_twice+=("$name: $(words "$again")")
        return 1
    fi
    return 0
}

cmake --preset normal -DBELVORAN_TEST_CORES="$cores"
cmake --build --preset normal
phase "normal build"
sanitize_build=
if [ "$mode" = check ]; then
    # The sanitized tree builds beside the normal suite, at a lower priority.
    cmake --preset sanitize -DBELVORAN_TEST_CORES="$cores" -DBELVORAN_FUZZ_SECONDS="${FUZZ_SECONDS:-60}" \
        >build-sanitize.log 2>&1 &&
        nice -n 10 cmake --build --preset sanitize >>build-sanitize.log 2>&1 &
    sanitize_build=$!
fi
suite "normal suite" test build || status=1
phase "normal suite"

if [ "$mode" = check ]; then
    if wait "$sanitize_build"; then
        phase "sanitized build (the rest of it)"
        suite "sanitized suite" sanitize build-sanitize || status=1
        phase "sanitized suite"
    else
        cat build-sanitize.log
        echo "build.sh check: the sanitized tree did not build" >&2
        status=1
    fi

    # Last, the Windows build and its tests under Wine against the simulated device. A
    # failure here fails the run, and says it was the Windows part.
    windows_status=0
    built=0
    wait "$windows_build" || built=$?
    case $built in
    0)
        phase "Qt for MinGW and the Windows build (the rest of them)"
        # The test programs under Wine, and the programs' own checks (run-under-wine.sh),
        # side by side, each entry in a Wine prefix of its own: twice as many at once as
        # there are cores (they mostly wait), 4 to 16 (on two cores all at once starve
        # the rows that keep to the line's pace).
        windows_jobs=$((cores * 2 < 4 ? 4 : cores * 2 > 16 ? 16 : cores * 2))
        CTEST_ARGS="-j$windows_jobs ${CTEST_ARGS:-}" suite "Windows tests" windows build-windows || windows_status=1
        phase "Windows tests"
        ;;
    3)
        tail -30 build-windows/qt-mingw.log
        windows_status=1
        ;;
    *)
        tail -40 build-windows/build.log
        windows_status=1
        ;;
    esac
    if [ $windows_status != 0 ]; then
        echo "build.sh check: the Windows part (build-windows/, its tests under Wine) FAILED" >&2
        status=1
    fi
fi

echo "build.sh $mode: $(printf '%s; ' "${phases[@]}")all $((SECONDS - started)) s on $cores cores"
if [ ${#second_tries[@]} -eq 0 ]; then
    echo "second tries: none"
else
    echo "second tries: $(printf '%s; ' "${second_tries[@]}")"
fi
[ ${#failed_twice[@]} -eq 0 ] || echo "failed twice: $(printf '%s; ' "${failed_twice[@]}")"
exit $status
