#!/usr/bin/env bash
# The real program in a real (virtual) X display, typed into through XTEST as a user
# would: SendFile, the file's path, the port; while the image flows, a termination signal.
# The program must exit, the device receive nothing more, the port's lock file be gone and
# the line's settings be as they were before the program opened it.
#
# usage: program_termination.sh PROGRAM DEVSIM SIGNAL...
set -euo pipefail
program=$1 devsim=$2
shift 2

if [ "$(id -u)" != 0 ]; then
    echo "skipped: needs root to link the simulated device under /dev"
    exit 77
fi

work=$(mktemp -d)
pids=()
cleanup() {
    local status=$?
    # A step that failed under set -e says nothing by itself: show what the programs said.
    if [ "$status" != 0 ] && [ "$status" != 77 ]; then
        for log in "$work"/program-*.log "$work"/devsim-*.out; do
            [ -s "$log" ] && { echo "--- $log (exit $status)"; tail -n 40 "$log"; } >&2
        done
    fi
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# On standard error: a step whose output goes to /dev/null can fail too.
fail() {
    echo "FAIL: $*" >&2
    exit 1 # the logs are shown on the way out
}

firmware="$work/firmware.hex"
srec_cat -generate 0x0200 0xF700 -repeat-string Belvoran -o "$firmware" -intel

# Waits up to $1 tenths of a second for the command that follows to succeed.
within() {
    local tenths=$1
    shift
    for ((i = 0; i < tenths; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
within 100 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM QT_QPA_PLATFORMTHEME

# The highest number of the port table: its last entry in Select Port.
link=/dev/ttyACM19
[ -e "$link" ] && [ ! -L "$link" ] && { echo "skipped: $link is a real device here"; exit 77; }
lockname=LCK..ttyACM19

# The id of the shown window titled exactly $1. Qt makes and drops windows of its own
# while a dialog comes up, so a search can fail on a window that is already gone: ask again.
find_window() {
    local id
    for ((i = 0; i < 100; i++)); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1) || true
        if [ -n "$id" ] && xdotool windowfocus --sync "$id" 2>/dev/null; then
            echo "$id"
            return 0
        fi
        sleep 0.1
    done
    fail "no window \"$1\""
}

size() { stat -c %s "$1" 2>/dev/null || echo 0; }
larger_than() { [ "$(size "$1")" -gt "$2" ]; }

for signal in "$@"; do
    echo "--- $signal"
    record="$work/received-$signal.bin"
    # Each acknowledgement 20 ms late: the transfer lasts about 10 s. The device answers
    # every request, as a real one does: the window's first paint under Xvfb can take the
    # first answer after its wait is over.
    "$devsim" --link "$link" --record "$record" --delay 20 --reply-every >"$work/devsim-$signal.out" &
    devsim_pid=$!
    pids+=($devsim_pid)
    within 50 test -L "$link" || fail "the simulated device did not start"
    within 50 grep -q . "$work/devsim-$signal.out" || fail "the simulated device did not say its terminal"
    pty=$(head -n1 "$work/devsim-$signal.out")
    # Settings of the line that the program changes and must put back.
    stty -F "$pty" 19200 ixon icrnl echo
    before=$(stty -F "$pty" -g)

    "$program" >"$work/program-$signal.log" 2>&1 &
    program_pid=$!
    pids+=($program_pid)

    find_window 'Belvoran Update V0.2' >/dev/null
    xdotool key --delay 50 space # SendFile has the focus
    find_window 'Open HexFile' >/dev/null
    sleep 0.3
    xdotool type --delay 20 "$firmware"
    sleep 0.3
    xdotool key Return
    find_window 'Select Port' >/dev/null
    sleep 0.3
    xdotool key --delay 50 End Return

    within 300 larger_than "$record" 3000 || fail "the update did not start (received $(size "$record") bytes)"
    kill -s "$signal" "$program_pid"
    within 100 bash -c "! kill -0 $program_pid" || fail "the program still runs 10 s after SIG$signal"
    status=0
    wait "$program_pid" || status=$?
    [ "$status" = 0 ] || fail "exit status $status after SIG$signal"

    sent=$(size "$record")
    sleep 0.5
    [ "$(size "$record")" = "$sent" ] || fail "the device still receives after the program ended"
    [ "$sent" -lt 62720 ] || fail "the whole image went out before the signal"
    for dir in /var/lock /run/lock /tmp; do
        [ ! -e "$dir/$lockname" ] || fail "lock file $dir/$lockname left behind"
    done
    after=$(stty -F "$pty" -g)
    [ "$after" = "$before" ] || fail "line settings not restored: $before before, $after after"
    echo "SIG$signal: exit 0 after $sent bytes, lock file gone, line settings restored"

    kill "$devsim_pid"
    wait "$devsim_pid" 2>/dev/null || true
done
echo "all signals end the program cleanly"
