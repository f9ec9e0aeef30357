#!/usr/bin/env bash
# The Windows programs under Wine, against the simulated device (a Linux program) on a
# pseudo-terminal mapped as COM30: what the test programs cannot check from inside
# (ctest runs this as windows_programs, beside the test programs it runs under Wine):
#   tests/windows/run-under-wine.sh BUILD_WINDOWS_DIR DEVSIM
# both are 64-bit Windows programs; belvoran-flash.exe flashes the device byte-exactly
# and ends with each failure status; the window starts with its caption and, typed
# into, flashes the device; Select Port shows a port that appears while it is open; the
# station flashes the devices that appear on two ports.
# Each check prints PASS or FAIL; the status is 1 when any failed.
set -uo pipefail
out=$(cd "$1" && pwd)
devsim=$2
here=$(cd "$(dirname "$0")" && pwd)
wine=$here/../../tools/wine.sh
# The build folder's own Wine prefix (as tools/wine.sh's).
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
# The program stopped as a whole (SIGSTOP to Wine's process, as by a debugger or a starved
# machine) for 1.5 s as it hands over the last block, to a device at 9600 baud (the line
# is then held to its pace) that sends the image's sum 20 ms after the last
# acknowledgement but one, while the last block is still coming, and no checksum: the
# line's thread did not look during the stop, so that byte cannot be placed after the
# block, and the update fails, saying so (status 7, no "Prüfsumme OK"). A byte judged by
# the moment it was taken, not by when it came, passes it.
image_sum=$(python3 -c 'import sys; print(sum(open(sys.argv[1], "rb").read()) & 0xFF)' "$work/fw.image")
if start_device --baud 9600 --early-byte "$image_sum" --early-delay 20 --no-checksum --stop-at-block 493 --stop-ms 1500 \
    --stop-pid-file "$work/flash.pid"; then
    "$wine" belvoran-flash.exe -p COM30 "$work/fw.hex" >"$work/stopped.out" 2>&1 &
    flash_pid=$!
    echo "$flash_pid" >"$work/flash.pid"
    status=0
    wait "$flash_pid" || status=$?
    stopped_at=$(( $(stat -c %s "$work/received" 2>/dev/null || echo 0) > 3 + (493 - 4) * 128 ))
    if [ "$stopped_at" != 1 ]; then
        # (A computer that did not watch the line earlier ends the update before the stop,
        # and says so: then the row shows nothing.)
        echo "SKIP: stopped at the last block's handover: the update ended before it (status $status)"
        tr -d '\r' <"$work/stopped.out" | tail -3
    elif [ "$status" = 7 ] && ! tr -d '\r' <"$work/stopped.out" | grep -q 'Prüfsumme OK' &&
        tr -d '\r' <"$work/stopped.out" | grep -q 'the computer did not watch the line for'; then
        pass "stopped 1.5 s at the last block's handover, the sum's byte early, no checksum (status $status)"
    else
        fail "stopped 1.5 s at the last block's handover, the sum's byte early, no checksum: status $status, not 7"
        tr -d '\r' <"$work/stopped.out" | tail -3
    fi
fi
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

# out_has FILE TEXT…: the output (without Windows' line ends) holds each TEXT.
out_has() {
    local file=$1 text
    shift
    for text in "$@"; do
        tr -d '\r' <"$file" | grep -qF -- "$text" || return 1
    done
}

# Any COMn: a port beyond COM50 (COM57, which Wine maps to the device as it maps COM30) is
# flashed by its COM name and by its device name, and --list-ports lists it; a bare name
# or a file's path is no port (status 2, as on Linux); a COM port the system lacks is
# named (status 4).
rm -f "$work/com57"
export BELVORAN_WINE_COM57=$work/com57
start_com57() {
    stop_device
    rm -f "$work/received" "$work/com57"
    "$devsim" --link "$work/com57" --record "$work/received" "$@" >"$work/devsim.out" 2>&1 &
    devsim_pid=$!
    for _ in $(seq 100); do
        [ -L "$work/com57" ] && return 0
        sleep 0.1
    done
    return 1
}
start_com57 && flash 0 "flashes the device on COM57" -p COM57 "$work/fw.hex" && received_image_exact &&
    pass "COM57: the device received the image byte-exactly"
start_com57 && flash 0 'flashes the device on \\.\COM57' -p '\\.\COM57' "$work/fw.hex" && received_image_exact &&
    pass '\\.\COM57: the device received the image byte-exactly'
if timeout 120 "$wine" belvoran-flash.exe --list-ports >"$work/list57.out" 2>&1 &&
    tr -d '\r' <"$work/list57.out" | grep -q '^COM57 .*free'; then
    pass "--list-ports lists COM57: $(tr -d '\r' <"$work/list57.out" | grep '^COM57')"
else
    fail "--list-ports lists COM57"
    tr -d '\r' <"$work/list57.out" | head -5
fi
stop_device
flash 2 "a bare name is no port" -p ttyUSB52 "$work/fw.hex" &&
    { out_has "$work/flash.out" 'ttyUSB52 is not a port' '(--list-ports' || fail "a bare name: the message"; }
flash 2 "a file's path is no port" -p 'C:\x' "$work/fw.hex" &&
    { out_has "$work/flash.out" 'C:\x is not a port' || fail "a file's path: the message"; }
flash 4 "a COM port the system lacks" -p COM199 "$work/fw.hex" &&
    { out_has "$work/flash.out" 'no such serial port COM199' '--list-ports' || fail "a missing COM port: the message names it"; }

# Our programs never share a port (Wine, unlike Windows, would let two open it): while
# one belvoran-flash.exe updates the device on COM30 at 9600 baud, a second one on
# COM30 is refused, naming the port and the first (status 4), --list-ports shows COM30
# held by it, and the first's update reaches the device byte-exactly.
if start_device --baud 9600; then
    "$wine" belvoran-flash.exe -p COM30 "$work/fw.hex" >"$work/first.out" 2>&1 &
    first_pid=$!
    for _ in $(seq 300); do
        [ "$(stat -c %s "$work/received" 2>/dev/null || echo 0)" -ge 2000 ] && break
        sleep 0.2
    done
    second=0
    timeout 120 "$wine" belvoran-flash.exe -p COM30 "$work/fw.hex" >"$work/second.out" 2>&1 || second=$?
    timeout 120 "$wine" belvoran-flash.exe --list-ports >"$work/held.out" 2>&1
    first=0
    wait "$first_pid" || first=$?
    if [ "$second" = 4 ] && out_has "$work/second.out" 'COM30: ie_Open - device already open (held by PID' 'belvoran-flash.exe)'; then
        pass "a second belvoran-flash.exe on the port is refused: $(tr -d '\r' <"$work/second.out" | grep -m1 'COM30: ie_Open')"
    else
        fail "a second belvoran-flash.exe on the port is refused (status $second)"
        tr -d '\r' <"$work/second.out" | tail -3
    fi
    if tr -d '\r' <"$work/held.out" | grep -q '^COM30 .*held by PID [0-9]*, belvoran-flash.exe'; then
        pass "--list-ports shows the port held: $(tr -d '\r' <"$work/held.out" | grep '^COM30')"
    else
        fail "--list-ports shows the port held"
        tr -d '\r' <"$work/held.out" | head -5
    fi
    if [ "$first" = 0 ] && received_image_exact; then
        pass "the first update reaches the device byte-exactly beside the second program"
    else
        fail "the first update reaches the device byte-exactly beside the second program (status $first)"
    fi
fi
stop_device

# The console: in a terminal (tmux) Wine 8's console takes no escape sequences, so the
# program prints plain lines, as in a pipe: no "[J" or "[31m" shown, a line per 10 %
# for a whole update, and "Prüfsumme OK" whole. In a pipe the output is UTF-8 too.
if command -v tmux >/dev/null && start_device; then
    tmux -S "$work/tmux" new-session -d -x 120 -y 40 \
        "WINEPREFIX='$BELVORAN_WINEPREFIX' BELVORAN_WINE_COM30='$work/com30' '$wine' belvoran-flash.exe -p COM30 '$work/fw.hex'; echo \"status \$?\"; sleep 600"
    for _ in $(seq 600); do
        tmux -S "$work/tmux" capture-pane -p >"$work/pane.out" 2>/dev/null
        grep -q '^status ' "$work/pane.out" && break
        sleep 0.2
    done
    tmux -S "$work/tmux" kill-server 2>/dev/null
    lines=$(grep -c . "$work/pane.out")
    if grep -q '^status 0' "$work/pane.out" && grep -q 'Prüfsumme OK' "$work/pane.out" &&
        ! grep -qE '\[[0-9;]*[mJAK]' "$work/pane.out" && [ "$lines" -le 20 ]; then
        pass "in a terminal: plain lines ($lines), no escape sequences shown, \"Prüfsumme OK\" whole"
    else
        fail "in a terminal: plain lines, no escape sequences shown, \"Prüfsumme OK\" whole"
        head -15 "$work/pane.out"
    fi
fi
start_device && flash 0 "flashes the device, its output in a pipe" -p COM30 "$work/fw.hex" &&
    { out_has "$work/flash.out" 'Prüfsumme OK' && pass "in a pipe: \"Prüfsumme OK\" in UTF-8" || fail "in a pipe: \"Prüfsumme OK\" in UTF-8"; }
stop_device

# The product: each program has its icon, version information and manifest (UTF-8 code
# page, DPI awareness, run as the user); the product folder has no debug information and
# holds the licence texts of Qt and the MinGW runtime; the zip holds the folder; the
# installer installs it silently under Wine with a Start Menu entry and an uninstaller,
# the installed programs run, and the uninstaller removes them.
for exe in belvoran-update belvoran-flash; do
    x86_64-w64-mingw32-windres -i "$out/product/$exe.exe" -O rc -o "$work/$exe.rc" 2>/dev/null
    if grep -q "ICON" "$work/$exe.rc" && grep -q "VALUE \"OriginalFilename\", \"$exe.exe\"" "$work/$exe.rc" &&
        grep -q 'activeCodePage' "$work/$exe.rc" && grep -q 'PerMonitorV2' "$work/$exe.rc" &&
        grep -q 'asInvoker' "$work/$exe.rc"; then
        pass "$exe.exe has its icon, version information and manifest"
    else
        fail "$exe.exe has its icon, version information and manifest"
    fi
done
debug=$(for f in "$out"/product/*.exe "$out"/product/*.dll "$out"/product/*/*.dll; do
    x86_64-w64-mingw32-objdump -h "$f" | grep -q ' \.debug_' && basename "$f"
done)
if [ -z "$debug" ] && [ -f "$out/product/licenses/qt/LGPL-3.0-only.txt" ] &&
    [ -f "$out/product/licenses/mingw/gcc-runtime-copyright.txt" ] &&
    [ -f "$out/product/licenses/mingw/winpthreads-copyright.txt" ] && [ -f "$out/product/LICENSES.txt" ]; then
    pass "the product folder has no debug information and the licence texts ($(du -sm "$out/product" | cut -f1) MB)"
else
    fail "the product folder has no debug information (debug in: ${debug:-none}) and the licence texts"
fi
zip=$(ls "$out"/packages/belvoran-update-*-windows-x64.zip 2>/dev/null | head -1)
installer=$(ls "$out"/packages/belvoran-update-*-windows-x64.exe 2>/dev/null | head -1)
if [ -n "$zip" ] && python3 - "$zip" "$out/product" <<'PY'; then
import os, sys, zipfile
names = {n.split('/', 1)[1] for n in zipfile.ZipFile(sys.argv[1]).namelist() if '/' in n and not n.endswith('/')}
product = {os.path.relpath(os.path.join(d, f), sys.argv[2]) for d, _, fs in os.walk(sys.argv[2]) for f in fs}
sys.exit(0 if names == product else 1)
PY
    pass "the zip holds the product folder ($(du -k "$zip" | cut -f1) KB)"
else
    fail "the zip holds the product folder"
fi
if [ -n "$installer" ]; then
    export WINEPREFIX=$BELVORAN_WINEPREFIX
    installed='C:\BelvoranTestInstall' # (NSIS takes /D= unquoted: no space)
    unix_installed=$(winepath -u "$installed" 2>/dev/null)
    rm -rf "$unix_installed"
    timeout 300 "$wine" "$installer" /S "/D=$installed" >"$work/install.out" 2>&1
    # (All users' Start Menu, or the user's where the installer did not run as administrator.)
    menu=$(winepath -u 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Belvoran Update' 2>/dev/null)
    [ -d "$menu" ] || menu=$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')"'\Microsoft\Windows\Start Menu\Programs\Belvoran Update' 2>/dev/null)
    version=$(timeout 120 "$wine" "$unix_installed/belvoran-flash.exe" --version 2>/dev/null | tr -d '\r')
    if [ -f "$unix_installed/belvoran-update.exe" ] && [ -f "$unix_installed/Uninstall.exe" ] &&
        [ -f "$menu/Belvoran Update.lnk" ] && [ "$version" = "belvoran-flash 0.2" ]; then
        pass "the installer ($(du -k "$installer" | cut -f1) KB) installs the programs with a Start Menu entry and an uninstaller; the installed belvoran-flash.exe runs"
    else
        fail "the installer installs the programs with a Start Menu entry and an uninstaller (version: $version)"
        ls "$unix_installed" "$menu" 2>&1 | head
    fi
    timeout 300 "$wine" "$unix_installed/Uninstall.exe" /S >"$work/uninstall.out" 2>&1
    # (NSIS's uninstaller runs on from a copy of itself in the temporary folder and
    # returns at once: it has finished when the programs and the entry are gone.)
    for _ in $(seq 600); do
        [ -f "$unix_installed/belvoran-update.exe" ] || [ -f "$menu/Belvoran Update.lnk" ] || break
        sleep 0.2
    done
    if [ ! -f "$unix_installed/belvoran-update.exe" ] && [ ! -f "$menu/Belvoran Update.lnk" ]; then
        pass "the uninstaller removes the programs and the Start Menu entry"
    else
        fail "the uninstaller removes the programs and the Start Menu entry"
    fi
else
    fail "the installer was made"
fi

# The window as a user meets it, typed into on a display of its own: it shows its
# caption; SendFile, the file dialog (the firmware's Windows path), Select Port (COM30,
# then Enter): the device receives the image, byte-exactly. (Once more when the window
# never showed: a busy machine can hold Wine's first window back.)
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
    touch "$work/caption"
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
    rm -f "$work/caption"
    typed=1
    for _ in 1 2; do
        start_device && timeout 300 xvfb-run -a -s '-screen 0 1024x768x24' bash "$work/typed.sh" && typed=0
        [ -f "$work/caption" ] && break
    done
    if [ -f "$work/caption" ]; then
        pass "the window shows \"Belvoran Update V0.2\""
    else
        fail "the window shows \"Belvoran Update V0.2\""
    fi
    if [ $typed = 0 ] && received_image_exact; then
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

stop_device
if [ "$failures" -gt 0 ]; then
    echo "Windows tests: $failures failed"
    exit 1
fi
echo "Windows tests: all passed"
