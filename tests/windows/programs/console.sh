# belvoran-flash.exe at the console (sourced by run-under-wine.sh): Ctrl-C mid-update,
# the output in a terminal and in a pipe, and the station on two ports ended by Ctrl-C.
export BELVORAN_WINE_COM31=$work/com31

# Ctrl-C mid-update (Wine hands the console's Ctrl-C to the program as SIGINT): the
# update ends as interrupted, status 130, and says where it stopped. (A starved machine
# can end the update before the Ctrl-C comes, its device heard from too late: then the
# row did not happen and is tried again, at most three times, and skipped, saying so.)
interrupted=
for attempt in 1 2 3; do
    start_device --baud 9600 || { fail "Ctrl-C mid-update: the device did not start"; interrupted=0; break; }
    "$wine" belvoran-flash.exe -p COM30 "$work/fw.hex" >"$work/ctrlc.out" 2>&1 &
    flash_pid=$!
    until_received 3000
    if ! kill -0 "$flash_pid" 2>/dev/null; then
        status=0
        wait "$flash_pid" || status=$?
        echo "Ctrl-C mid-update: the update ended before it (status $status, try $attempt):" \
            "$(tr -d '\r' <"$work/ctrlc.out" | tail -2 | tr '\n' ' ')"
        continue
    fi
    kill -INT "$flash_pid"
    status=0
    wait "$flash_pid" || status=$?
    # (The update failed on its own just as the Ctrl-C came: then too the row did not happen.)
    if tr -d '\r' <"$work/ctrlc.out" | grep -q '^Sektor [0-9]* FEHLER'; then
        echo "Ctrl-C mid-update: the update ended as it came (status $status, try $attempt):" \
            "$(tr -d '\r' <"$work/ctrlc.out" | tail -2 | tr '\n' ' ')"
        continue
    fi
    interrupted=1
    if [ "$status" = 130 ] && tr -d '\r' <"$work/ctrlc.out" | grep -q '^interrupted, [0-9]* of 490 blocks acknowledged'; then
        pass "Ctrl-C mid-update (status 130)"
    else
        fail "Ctrl-C mid-update: status $status, not 130"
        tr -d '\r' <"$work/ctrlc.out" | tail -3
    fi
    break
done
[ -n "$interrupted" ] || echo "SKIP: Ctrl-C mid-update: the update ended before it in every try"

# The console: in a terminal (tmux) Wine 8's console takes no escape sequences, so the
# program prints plain lines, as in a pipe: no "[J" or "[31m" shown, a line per 10 %
# for a whole update, and "Prüfsumme OK" whole.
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
# In a pipe the output is UTF-8 too.
start_device && flash 0 "flashes the device, its output in a pipe" -p COM30 "$work/fw.hex" &&
    { out_has "$work/flash.out" 'Prüfsumme OK' && pass "in a pipe: \"Prüfsumme OK\" in UTF-8" || fail "in a pipe: \"Prüfsumme OK\" in UTF-8"; }
stop_device

# A station on COM30 and COM31 before anything is plugged in: the devices that then
# appear are flashed byte-exactly, each as a unit of its own, and Ctrl-C (SIGINT, which
# Wine hands the program as a console Ctrl-C) ends the station with its totals and
# status 0.
rm -f "$work/com30" "$work/com31"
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
