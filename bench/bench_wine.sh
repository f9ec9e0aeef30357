#!/usr/bin/env bash
# The whole update at the device's 9600 baud under Wine, as a ratio to the Linux build's
# on the same simulated device, as the program times it (--json "seconds", without the
# program's start):
#   bench/bench_wine.sh [BUILD_WINDOWS_DIR [LINUX_BUILD_DIR]]   (build-windows, build)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "${1:-$top/build-windows}" && pwd)
linux=$(cd "${2:-$top/build}" && pwd)
export BUILD_WINDOWS_DIR=$out
wine=$top/tools/wine.sh
work=$(mktemp -d)
devsim_pid=
trap '[ -n "$devsim_pid" ] && kill "$devsim_pid" 2>/dev/null; rm -rf "$work"' EXIT

# A firmware file of random data for 0x0200..0xEFFF (the Windows tests' own).
python3 - "$work/fw.hex" <<'PY'
import random, sys
random.seed(7)
with open(sys.argv[1], 'w', newline='') as f:
    for a in range(0x0200, 0xF000, 16):
        rec = bytes([16, a >> 8, a & 0xFF, 0]) + bytes(random.randrange(256) for _ in range(16))
        f.write(':' + rec.hex().upper() + '%02X' % (-sum(rec) & 0xFF) + '\r\n')
    f.write(':00000001FF\r\n')
PY

start_device() {
    [ -n "$devsim_pid" ] && { kill "$devsim_pid" 2>/dev/null; wait "$devsim_pid" 2>/dev/null; }
    rm -f "$work/com30"
    "$linux/belvoran-devsim" --link "$work/com30" --baud 9600 >/dev/null 2>&1 &
    devsim_pid=$!
    for _ in $(seq 100); do
        [ -L "$work/com30" ] && return 0
        sleep 0.1
    done
    return 1
}
export BELVORAN_WINE_COM30=$work/com30
seconds() { # PROGRAM ARGS…: the update's seconds, or nothing when it failed
    "$@" --json 2>/dev/null | tr -d '\r' | python3 -c '
import json, sys
for line in sys.stdin:
    try:
        report = json.loads(line)
    except ValueError:
        continue
    if "seconds" in report and report.get("outcome") == "checksum-ok":
        print(report["seconds"])'
}
start_device && linux_s=$(seconds "$linux/belvoran-flash" -p "$work/com30" "$work/fw.hex")
start_device && wine_s=$(seconds "$wine" belvoran-flash.exe -p COM30 "$work/fw.hex")
if [ -z "${linux_s:-}" ] || [ -z "${wine_s:-}" ]; then
    echo "bench_wine: the update at 9600 baud failed on a build" >&2
    exit 1
fi
python3 -c "import sys; l, w = map(float, sys.argv[1:]); print(f'the update at 9600 baud: Linux {l:.1f} s, Wine {w:.1f} s, ratio {w / l:.3f}')" \
    "$linux_s" "$wine_s"
