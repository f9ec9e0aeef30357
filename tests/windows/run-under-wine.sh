#!/usr/bin/env bash
# The Windows build's tests under Wine, against the simulated device (a Linux program)
# on a pseudo-terminal mapped as COM30:
#   tests/windows/run-under-wine.sh BUILD_WINDOWS_DIR DEVSIM [LINUX_FLASH]
# both are 64-bit Windows programs; belvoran-flash.exe flashes the device byte-exactly
# and ends with each failure status; the test programs built for Windows pass; the window
# starts with its caption and, typed into, flashes the device; with LINUX_FLASH, the
# whole update at 9600 baud under Wine as a ratio to the Linux build's.
# Each check prints PASS or FAIL; the status is 1 when any failed.
set -uo pipefail
out=$(cd "$1" && pwd)
devsim=$2
linuxflash=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
wine=$here/../../tools/wine.sh
cache=${BELVORAN_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/belvoran-windows}
export BELVORAN_WINEPREFIX=${BELVORAN_WINEPREFIX:-$cache/wineprefix}
work=$(mktemp -d)
failures=0
devsim_pid=
service_pid=
cleanup() {
    [ -n "$devsim_pid" ] && kill "$devsim_pid" 2>/dev/null
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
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

# The simulated device on COM30, with `$@` as its behaviour; its received bytes in
# $work/received.
start_device() {
    stop_device
    rm -f "$work/received" "$work/com30"
    "$devsim" --link "$work/com30" --record "$work/received" "$@" >"$work/devsim.out" 2>&1 &
    devsim_pid=$!
    for _ in $(seq 100); do
        [ -L "$work/com30" ] && return 0
        sleep 0.1
    done
    return 1
}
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

# 64-bit Windows programs.
for exe in belvoran-update.exe belvoran-flash.exe; do
    if x86_64-w64-mingw32-objdump -f "$out/$exe" 2>/dev/null | grep -q 'file format pei-x86-64'; then
        pass "$exe is a 64-bit Windows program"
    else
        fail "$exe is a 64-bit Windows program"
    fi
done

# flash ARGS… STATUS WHAT: belvoran-flash.exe against the device ends with STATUS.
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

start_device && flash 0 "flashes the device on COM30" -p COM30 "$work/fw.hex" &&
    if received_image_exact; then pass "the device received the image byte-exactly"; else fail "the device received the image byte-exactly"; fi
start_device --checksum-offset 1 && flash 7 "a wrong checksum" -p COM30 "$work/fw.hex"
start_device --no-checksum && flash 7 "no checksum" -p COM30 "$work/fw.hex"
start_device --reply-at 0 && flash 5 "no answer to the handshake" -p COM30 "$work/fw.hex"
start_device --no-ack-after 10 && flash 6 "a block not acknowledged" -p COM30 "$work/fw.hex"
start_device --vanish-after 20 && flash 9 "the device goes away" -p COM30 "$work/fw.hex"
# Ctrl-C mid-update (Wine hands the console's Ctrl-C to the program as SIGINT): the
# update ends as interrupted, status 130, and says where it stopped.
if start_device --baud 9600; then
    "$wine" belvoran-flash.exe -p COM30 "$work/fw.hex" >"$work/ctrlc.out" 2>&1 &
    flash_pid=$!
    for _ in $(seq 300); do
        [ "$(stat -c %s "$work/received" 2>/dev/null || echo 0)" -ge 3000 ] && break
        sleep 0.2
    done
    kill -INT "$flash_pid"
    status=0
    wait "$flash_pid" || status=$?
    if [ "$status" = 130 ] && tr -d '\r' <"$work/ctrlc.out" | grep -q '^interrupted, [0-9]* of 490 blocks acknowledged'; then
        pass "Ctrl-C mid-update (status 130)"
    else
        fail "Ctrl-C mid-update: status $status, not 130"
        tr -d '\r' <"$work/ctrlc.out" | tail -3
    fi
fi
# The record of the units is a SQLite file there too: two runs, numbers 1 and 2, each in
# its image at 0xF000 (u32le), the rest the file's; postgresql:// is refused.
serial_in_image() {
    python3 - "$work/received" "$work/fw.image" "$1" <<'PY'
import sys
received = open(sys.argv[1], 'rb').read()
image = bytearray(open(sys.argv[2], 'rb').read())
image[0xF000 - 0x200:0xF000 - 0x200 + 4] = int(sys.argv[3]).to_bytes(4, 'little')
start = received.find(b'O')
sys.exit(0 if start >= 0 and received[start + 1:] == bytes(image) else 1)
PY
}
rm -f "$work/units.db"
for n in 1 2; do
    start_device && flash 0 "serial number $n from a SQLite record" -p COM30 --serial-at 0xF000 \
        --record "$work/units.db" "$work/fw.hex" &&
        if serial_in_image $n; then pass "number $n in the image"; else fail "number $n in the image"; fi
done
flash 2 "postgresql:// refused" -p COM30 --serial-at 0xF000 --record postgresql://line@127.0.0.1:5432/line \
    "$work/fw.hex" && if tr -d '\r' <"$work/flash.out" | grep -q 'not supported in this build'; then
    pass "postgresql:// is not supported in this build"
else
    fail "postgresql:// is not supported in this build"
fi
stop_device
flash 4 "a port with no device" -p COM29 "$work/fw.hex"
printf ':10020000\r\n' >"$work/broken.hex"
flash 3 "a broken HEX file" -p COM30 "$work/broken.hex"
flash 2 "no port given" "$work/fw.hex"
if timeout 120 "$wine" belvoran-flash.exe --list-ports >"$work/list.out" 2>&1; then
    pass "--list-ports: $(tr -d '\r' <"$work/list.out" | head -3 | tr '\n' ' ')"
else
    fail "--list-ports"
fi

# The test programs that run under Wine as on Linux: the HEX reader's rows, the
# exchange's rules and the update engine's exchange rows against the simulated device on
# COM30, which the device service runs for them (a Windows program cannot start it).
if ls "$out"/tests/tst_*.exe >/dev/null 2>&1; then
    stop_device
    rm -f "$work/service.port"
    python3 "$here/devsim-service.py" "$devsim" "$work/com30" "$work/service.port" 2>"$work/service.err" &
    service_pid=$!
    for _ in $(seq 100); do
        [ -f "$work/service.port" ] && break
        sleep 0.1
    done
    export BELVORAN_DEVSIM_SERVICE=$(cat "$work/service.port" 2>/dev/null)
    # The Qt DLLs are in the folder above the tests'.
    export WINEPATH
    WINEPATH=$(WINEPREFIX=$BELVORAN_WINEPREFIX winepath -w "$out" 2>/dev/null)
    # wine_test PROGRAM [FUNCTION…]: the program's functions pass (QtTest's status 0).
    wine_test() {
        local program=$1
        shift
        local status=0
        # (QtTest under Wine writes its report to a file: its standard output stays empty.)
        timeout 900 "$wine" "$out/tests/$program.exe" -o "$work/$program.out,txt" "$@" >"$work/$program.log" 2>&1 || status=$?
        local totals
        totals=$(tr -d '\r' <"$work/$program.out" | grep '^Totals:' | tail -1)
        if [ "$status" = 0 ] && [ -n "$totals" ]; then
            pass "$program under Wine: $totals"
        else
            fail "$program under Wine (status $status)"
            tr -d '\r' <"$work/$program.out" | grep -E '^(FAIL|QFATAL|QWARN|   Loc|   Actual|   Expected|Totals)' | head -20
        fi
    }
    wine_test tst_hexfiletorom
    wine_test tst_exchangerules
    # (The device unplugged at one path and another appearing there is Linux's test: every
    # device of the service appears at COM30. The whole updates at the line's pace are
    # the Linux suite's; the timing below runs one under Wine.)
    wine_test tst_engine outcomes earlierUpdateRecognised randomBytesAreNoDevice answerTakenAfterItsTry handshakeGivesUpAtItsTimeLimit \
        cancelStopsSendingAtOnce
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
    service_pid=
    unset BELVORAN_DEVSIM_SERVICE
else
    fail "the test programs for Wine were not built (no test library in the Qt for Windows)"
fi

# The window starts and shows its caption, on a display of its own.
if command -v xvfb-run >/dev/null && command -v xdotool >/dev/null; then
    cat >"$work/window.sh" <<WIN
"$wine" belvoran-update.exe >"$work/window.log" 2>&1 &
pid=\$!
found=1
for _ in \$(seq 240); do
    if xdotool search --name '^Belvoran Update V0.2\$' >/dev/null 2>&1; then found=0; break; fi
    sleep 0.5
done
kill \$pid 2>/dev/null
WINEPREFIX="$BELVORAN_WINEPREFIX" wineserver -k 2>/dev/null
exit \$found
WIN
    # Once more when the first start shows nothing, as the Linux suite repeats a test
    # program once (a busy machine can hold Wine's first window back).
    if timeout 200 xvfb-run -a -s '-screen 0 1024x768x24' bash "$work/window.sh" ||
        timeout 200 xvfb-run -a -s '-screen 0 1024x768x24' bash "$work/window.sh"; then
        pass "the window shows \"Belvoran Update V0.2\""
    else
        fail "the window shows \"Belvoran Update V0.2\""
        tail -5 "$work/window.log"
    fi
fi

# The window as a user meets it, typed into on a display of its own: SendFile, the file
# dialog (the firmware's Windows path), Select Port (COM30, then Enter): the device
# receives the image, byte-exactly.
if command -v xvfb-run >/dev/null && command -v xdotool >/dev/null; then
    cat >"$work/typed.sh" <<WIN
export WINEPREFIX="$BELVORAN_WINEPREFIX"
"$wine" belvoran-update.exe >"$work/typed.log" 2>&1 &
pid=\$!
shown() { # TITLE: the window's id once it shows (within 60 s)
    for _ in \$(seq 120); do
        id=\$(xdotool search --onlyvisible --name "^\$1\\\$" 2>/dev/null | head -1)
        [ -n "\$id" ] && { echo "\$id"; return 0; }
        sleep 0.5
    done
    return 1
}
# (No window manager: the keyboard goes where xdotool puts the focus.)
focus() { xdotool windowfocus --sync "\$1"; sleep 0.5; }
status=1
if win=\$(shown 'Belvoran Update V0.2'); then
    focus "\$win"
    xdotool key space
    if dialog=\$(shown 'Open HexFile'); then
        focus "\$dialog"
        xdotool type --delay 20 "\$(winepath -w "$work/fw.hex" 2>/dev/null)"
        xdotool key Return
        if select=\$(shown 'Select Port'); then
            focus "\$select"
            xdotool type --delay 50 COM30
            sleep 0.5
            xdotool key Return
            for _ in \$(seq 240); do
                [ "\$(stat -c %s "$work/received" 2>/dev/null || echo 0)" -ge $(($(stat -c %s "$work/fw.image") + 3)) ] && break
                sleep 0.5
            done
            sleep 1
            status=0
        fi
    fi
fi
kill \$pid 2>/dev/null
wineserver -k 2>/dev/null
exit \$status
WIN
    if start_device && timeout 300 xvfb-run -a -s '-screen 0 1024x768x24' bash "$work/typed.sh" && received_image_exact; then
        pass "the window, typed into (SendFile, the file dialog, Select Port), flashes the device byte-exactly"
    else
        fail "the window, typed into (SendFile, the file dialog, Select Port), flashes the device byte-exactly"
        tail -5 "$work/typed.log"
    fi
    stop_device
fi

# A station on COM30 and COM31 before anything is plugged in: the devices that then
# appear are flashed byte-exactly, each as a unit of its own, and Ctrl-C (SIGINT, which
# Wine hands the program as a console Ctrl-C) ends the station with its totals and
# status 0.
stop_device
rm -f "$work/com30" "$work/com31"
export BELVORAN_WINE_COM31=$work/com31
# until LIMIT_S FILE TEXT: whether FILE comes to hold TEXT within LIMIT_S seconds.
until_in() {
    local limit=$1 file=$2 text=$3
    for _ in $(seq $((limit * 10))); do
        tr -d '\r' <"$file" 2>/dev/null | grep -qF -- "$text" && return 0
        sleep 0.1
    done
    return 1
}
"$wine" belvoran-flash.exe --station -p COM30 -p COM31 "$work/fw.hex" >"$work/station.out" 2>&1 &
station_pid=$!
second_pid=
if until_in 120 "$work/station.out" "COM31: waiting" && start_device &&
    { "$devsim" --link "$work/com31" --record "$work/received31" >"$work/devsim31.out" 2>&1 & second_pid=$!; } &&
    until_in 240 "$work/station.out" "COM30: OK" && until_in 240 "$work/station.out" "COM31: OK"; then
    # Each device's bytes in turn where received_image_exact looks.
    if received_image_exact && cp "$work/received31" "$work/received" && received_image_exact; then
        pass "the station flashes the devices that appear on COM30 and COM31 byte-exactly"
    else
        fail "the station flashes the devices that appear on COM30 and COM31 byte-exactly"
    fi
else
    fail "the station flashes the devices that appear on COM30 and COM31"
    tr -d '\r' <"$work/station.out" | tail -5
fi
kill -INT "$station_pid" 2>/dev/null
station_status=
for _ in $(seq 600); do
    kill -0 "$station_pid" 2>/dev/null || { wait "$station_pid"; station_status=$?; break; }
    sleep 0.1
done
if [ -z "$station_status" ]; then
    kill "$station_pid" 2>/dev/null
    fail "Ctrl-C ends the station"
elif [ "$station_status" = 0 ] && ! tr -d '\r' <"$work/station.out" | grep -q 'failed' &&
    tr -d '\r' <"$work/station.out" | grep -q 'totals: 2 units: 2 OK; 2 attempts$'; then
    pass "Ctrl-C ends the station with its totals (status 0)"
else
    fail "Ctrl-C ends the station with its totals: status $station_status"
    tr -d '\r' <"$work/station.out" | tail -5
fi
[ -n "$second_pid" ] && { kill "$second_pid" 2>/dev/null; wait "$second_pid" 2>/dev/null; }
stop_device

# Select Port follows a port that appears while it is open: the window's first
# "SendFile" brings the dialog up before the device is on COM30; once the device is
# there, the last entry of the list (End) is a new one, the dialog's picture changes,
# and OK opens COM30: the device hears the window's handshake.
if command -v xvfb-run >/dev/null && command -v xdotool >/dev/null && command -v import >/dev/null; then
    stop_device
    rm -f "$work/com30" "$work/dialog-"*.png
    winfile="Z:$(printf '%s' "$work/fw.hex" | tr / '\\')"
    cat >"$work/dialog.sh" <<DIALOG
rm -f "$work/com30" "$work/received"
# until_window LIMIT_S NAME: the id of the window named NAME, within LIMIT_S seconds.
until_window() {
    for _ in \$(seq \$((\$1 * 2))); do
        id=\$(xdotool search --name "^\$2\\\$" 2>/dev/null | head -1)
        [ -n "\$id" ] && { echo "\$id"; return 0; }
        sleep 0.5
    done
    return 1
}
# The dialog's picture now; whether two show the same (a few pixels may blink: a new
# entry's name changes dozens).
picture() { import -window "\$dialog" "$work/dialog-\$1.png" 2>/dev/null; }
same() {
    local differ
    differ=\$(compare -metric AE "$work/dialog-\$1.png" "$work/dialog-\$2.png" null: 2>&1)
    [[ \$differ =~ ^[0-9]+\$ ]] && [ "\$differ" -le 20 ]
}
finish() {
    kill \$pid 2>/dev/null
    WINEPREFIX="$BELVORAN_WINEPREFIX" wineserver -k 2>/dev/null
    exit \$1
}
"$wine" belvoran-update.exe >"$work/dialog-window.log" 2>&1 &
pid=\$!
xdotool mousemove 0 0 # no hover over the dialog's controls
window=\$(until_window 120 'Belvoran Update V0.2') || { echo "no window"; finish 1; }
xdotool windowfocus "\$window" 2>/dev/null
xdotool key space # SendFile has the focus
until_window 60 'Open HexFile' >/dev/null || { echo "no file dialog"; finish 1; }
xdotool type --delay 20 '$winfile'
xdotool key Return
dialog=\$(until_window 60 'Select Port') || { echo "no Select Port"; finish 1; }
xdotool key End
# Drawn to the end: the same picture twice.
picture before
for _ in \$(seq 120); do
    sleep 0.5
    picture now
    same before now && break
    mv "$work/dialog-now.png" "$work/dialog-before.png"
done
"$devsim" --link "$work/com30" --record "$work/received" >"$work/devsim.out" 2>&1 &
device=\$!
changed=1
for _ in \$(seq 120); do
    xdotool key End
    picture now
    same before now || { changed=0; break; }
    sleep 0.5
done
[ \$changed = 0 ] || { echo "Select Port never showed the new port"; kill \$device; finish 1; }
# The new entry taken (End once more, should the list have been drawn anew just then).
xdotool key End
for _ in \$(seq 120); do
    mv "$work/dialog-now.png" "$work/dialog-before.png"
    sleep 0.5
    picture now
    same before now && break
done
xdotool key Return # OK
status=1
for _ in \$(seq 240); do
    [ "\$(head -c 2 "$work/received" 2>/dev/null)" = US ] && { status=0; break; }
    sleep 0.5
done
[ \$status = 0 ] || echo "the device heard nothing from the window"
kill \$device 2>/dev/null
wait \$device 2>/dev/null
finish \$status
DIALOG
    # Once more when the first try fails, as for the caption: a busy machine can hold
    # Wine's first window back.
    if timeout 300 xvfb-run -a -s '-screen 0 1024x768x24' bash "$work/dialog.sh" >"$work/dialog.out" 2>&1 ||
        timeout 300 xvfb-run -a -s '-screen 0 1024x768x24' bash "$work/dialog.sh" >"$work/dialog.out" 2>&1; then
        pass "Select Port shows a port that appears while it is open, and OK opens it"
    else
        fail "Select Port shows a port that appears while it is open, and OK opens it"
        tail -3 "$work/dialog.out"
    fi
fi

# The whole update at the device's 9600 baud, as the program times it (--json "seconds",
# without the program's start): Wine's time as a ratio to Linux's, on the same device.
if [ -n "$linuxflash" ]; then
    seconds() { # PROGRAM ARGS…: the update's seconds, or nothing when it failed
        "$@" --json >"$work/timed.out" 2>/dev/null || return 1
        tr -d '\r' <"$work/timed.out" | python3 -c '
import json, sys
for line in sys.stdin:
    try:
        report = json.loads(line)
    except ValueError:
        continue
    if "seconds" in report and report.get("outcome") == "checksum-ok":
        print(report["seconds"])'
    }
    start_device --baud 9600 && linux_s=$(seconds "$linuxflash" -p "$work/com30" "$work/fw.hex")
    start_device --baud 9600 && wine_s=$(seconds "$wine" belvoran-flash.exe -p COM30 "$work/fw.hex")
    stop_device
    if [ -n "${linux_s:-}" ] && [ -n "${wine_s:-}" ]; then
        printf 'BENCH: the update at 9600 baud: Linux %.1f s, Wine %.1f s, ratio %.3f\n' \
            "$linux_s" "$wine_s" "$(echo "$wine_s / $linux_s" | bc -l)"
    else
        fail "the update at 9600 baud on both builds"
    fi
fi

stop_device
if [ "$failures" -gt 0 ]; then
    echo "Windows tests: $failures failed"
    exit 1
fi
echo "Windows tests: all passed"
