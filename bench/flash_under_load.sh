#!/bin/bash
# Good devices flashed by belvoran-flash at nice 19 beside a busy loop on every core: how
# many updates of N end in a failure, on a paced pseudo-terminal, through the USB adapter
# model at a 16 ms and a 1 ms timer, and through ser2net's socket://. Figures, never a
# verdict: compare two builds in the same run (FLASH_BEFORE beside FLASH) on a machine in
# the same state.
#
#   [KINDS="pty usb16"] bench/flash_under_load.sh BUILD_DIR [N] [OTHER_BUILD_DIR]
#
# BUILD_DIR holds belvoran-flash, belvoran-devsim and belvoran-usbmodel; the updates of
# OTHER_BUILD_DIR's belvoran-flash run in turn with this build's, on the same devices.
set -u
build=$(cd "$1" && pwd)
n=${2:-3}
other=${3:-}
work=$(mktemp -d)
busy=()
cleanup() {
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/good.hex" <<'PY'
import sys
# 0x0200-0xF6FF of varied bytes, in records of 32
out = open(sys.argv[1], 'w')
for a in range(0x0200, 0xF700, 32):
    data = bytes((a + i * 7) & 0xFF for i in range(32))
    rec = bytes([32, a >> 8, a & 0xFF, 0]) + data
    out.write(':%s%02X\n' % (rec.hex().upper(), (-sum(rec)) & 0xFF))
out.write(':00000001FF\n')
PY

for _ in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' &
    busy+=($!)
done

# One update: the device on a pseudo-terminal of its own, reached as `kind` says.
update() { # flash kind
    local flash=$1 kind=$2 link="$work/dev$RANDOM" port status
    "$build/belvoran-devsim" --baud 9600 --link "$link" > /dev/null 2>&1 &
    local dev=$! helper=
    for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done
    case $kind in
    pty) port=$link ;;
    usb16|usb1)
        coproc MODEL { exec "$build/belvoran-usbmodel" --device "$link" --latency "${kind#usb}"; }
        helper=$MODEL_PID
        read -r port <&"${MODEL[0]}"
        export BELVORAN_LINE_KIND=physical ;;
    socket)
        local tcp=$((20000 + RANDOM % 20000))
        printf 'connection: &b\n  accepter: tcp,127.0.0.1,%s\n  connector: serialdev,%s,9600n81,local\n  options:\n    chardelay: false\n' \
            "$tcp" "$link" > "$work/ser2net.yaml"
        ser2net -n -c "$work/ser2net.yaml" -P "$work/ser2net.pid" > /dev/null 2>&1 &
        helper=$!
        sleep 1
        port=socket://127.0.0.1:$tcp ;;
    esac
    nice -n 19 "$flash" --port "$port" "$work/good.hex" > "$work/out" 2>&1
    status=$?
    unset BELVORAN_LINE_KIND
    [ -n "$helper" ] && kill "$helper" 2>/dev/null
    kill "$dev" 2>/dev/null
    wait "$dev" ${helper:+"$helper"} 2>/dev/null # not the busy loops
    [ $status -ne 0 ] && echo "    $(basename "$(dirname "$flash")") $kind: $(tail -1 "$work/out")" >&2
    return $status
}

printf '%-8s %-30s %s\n' kind build failures
for kind in ${KINDS:-pty usb16 usb1 socket}; do
    for flash in "$build/belvoran-flash" ${other:+"$other/belvoran-flash"}; do
        declare -A failed
        failed[$flash]=0
    done
    for i in $(seq "$n"); do
        for flash in "$build/belvoran-flash" ${other:+"$other/belvoran-flash"}; do
            update "$flash" "$kind" || failed[$flash]=$((failed[$flash] + 1))
        done
    done
    for flash in "$build/belvoran-flash" ${other:+"$other/belvoran-flash"}; do
        printf '%-8s %-30s %d of %d\n' "$kind" "$(dirname "$flash")" "${failed[$flash]}" "$n"
    done
done
