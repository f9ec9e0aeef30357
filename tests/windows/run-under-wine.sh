#!/usr/bin/env bash
# The Windows programs under Wine, against the simulated device (a Linux program) on a
# pseudo-terminal mapped as COM30: what the test programs cannot check from inside.
# One part of those checks at a time (ctest runs each part as an entry of its own,
# windows_programs_PART, in a Wine prefix of its own, beside the others):
#   tests/windows/run-under-wine.sh PART BUILD_WINDOWS_DIR DEVSIM
# PART is a file of tests/windows/programs/ (without .sh): statuses, refusals, stopped,
# console, names, shared-port, product, window. This file gives them what they share: the
# firmware file and its image, the device, belvoran-flash.exe with its status, and the
# checks of what the device received. Each check prints PASS or FAIL (or SKIP, saying
# why); the status is 1 when any failed.
set -uo pipefail
part=$1
out=$(cd "$2" && pwd)
devsim=$3
here=$(cd "$(dirname "$0")" && pwd)
wine=$here/../../tools/wine.sh
[ -f "$here/programs/$part.sh" ] || { echo "no such part: $part" >&2; exit 2; }
# The prefix ctest names for the part, else the build folder's own (as tools/wine.sh's).
export BELVORAN_WINEPREFIX=${BELVORAN_WINEPREFIX:-$out/wineprefix}
export BUILD_WINDOWS_DIR=$out
work=$(mktemp -d)
failures=0
devsim_pid=
cleanup() {
    [ -n "$devsim_pid" ] && kill "$devsim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

pass() { echo "PASS: $*"; }
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A firmware file (16-byte records of random data for 0x0200..0xEFFF, CRLF line ends)
# and the image the device must receive for it (0xF000..0xF6FF stay 0xFF).
python3 - "$work/fw.hex" "$work/fw.image" <<'PY'
import random, sys
random.seed(7)
image = bytearray(b'\xff' * 0xF700)
for a in range(0x0200, 0xF000):
    image[a] = random.randrange(256)
with open(sys.argv[1], 'w', newline='') as f:
    for a in range(0x0200, 0xF000, 16):
        rec = bytes([16, a >> 8, a & 0xFF, 0]) + bytes(image[a:a + 16])
        f.write(':' + rec.hex().upper() + '%02X' % (-sum(rec) & 0xFF) + '\r\n')
    f.write(':00000001FF\r\n')
open(sys.argv[2], 'wb').write(bytes(image[0x0200:0xF700]))
PY

# start_device_on NAME OPTION…: the simulated device at $work/NAME (which Wine maps to
# a COM port), with OPTION… as its behaviour; its received bytes in $work/received.
start_device_on() {
    local name=$1
    shift
    stop_device
    rm -f "$work/received" "$work/$name"
    "$devsim" --link "$work/$name" --record "$work/received" "$@" >"$work/devsim.out" 2>&1 &
    devsim_pid=$!
    for _ in $(seq 100); do
        [ -L "$work/$name" ] && return 0
        sleep 0.1
    done
    return 1
}
# start_device OPTION…: the device on COM30.
start_device() { start_device_on com30 "$@"; }
stop_device() {
    if [ -n "$devsim_pid" ]; then
        kill "$devsim_pid" 2>/dev/null
        wait "$devsim_pid" 2>/dev/null
    fi
    devsim_pid=
}
export BELVORAN_WINE_COM30=$work/com30

# What came after the start command is the image, exactly.
received_image_exact() {
    python3 - "$work/received" "$work/fw.image" <<'PY'
import sys
received = open(sys.argv[1], 'rb').read()
image = open(sys.argv[2], 'rb').read()
start = received.find(b'O')
ok = start >= 0 and set(received[:start:2]) <= {ord('U')} and received[start + 1:] == image
sys.exit(0 if ok else 1)
PY
}

# flash STATUS WHAT ARGS…: belvoran-flash.exe ARGS… ends with STATUS (its output in
# $work/flash.out).
flash() {
    local expected=$1 what=$2
    shift 2
    local status=0
    timeout 300 "$wine" belvoran-flash.exe "$@" >"$work/flash.out" 2>&1 || status=$?
    if [ "$status" = "$expected" ]; then
        pass "$what (status $status)"
        return 0
    fi
    fail "$what: status $status, not $expected"
    tr -d '\r' <"$work/flash.out" | tail -5
    return 1
}

# out_has FILE TEXT…: the output (without Windows' line ends) holds each TEXT.
out_has() {
    local file=$1 text
    shift
    for text in "$@"; do
        tr -d '\r' <"$file" | grep -qF -- "$text" || return 1
    done
}

# until_received BYTES: the device has received at least BYTES (within 60 s).
until_received() {
    for _ in $(seq 300); do
        [ "$(stat -c %s "$work/received" 2>/dev/null || echo 0)" -ge "$1" ] && return 0
        sleep 0.2
    done
    return 1
}

# shellcheck source=/dev/null
source "$here/programs/$part.sh"

stop_device
if [ "$failures" -gt 0 ]; then
    echo "Windows programs ($part): $failures failed ($SECONDS s)"
    exit 1
fi
echo "Windows programs ($part): all passed ($SECONDS s)"
