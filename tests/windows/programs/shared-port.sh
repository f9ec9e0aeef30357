# Our programs never share a port (sourced by run-under-wine.sh; Wine, unlike Windows,
# would let two open it): while one belvoran-flash.exe updates the device on COM30 at
# 9600 baud, a second one on COM30 is refused, naming the port and the first (status 4),
# --list-ports shows COM30 held by it, and the first's update reaches the device
# byte-exactly. (A starved machine can end the first update before the second program
# and --list-ports have looked, its device heard from too late: then the row did not
# happen and is tried again, at most three times, and skipped, saying so.)
shared=
for attempt in 1 2 3; do
    start_device --baud 9600 || { fail "a shared port: the device did not start"; shared=0; break; }
    "$wine" belvoran-flash.exe -p COM30 "$work/fw.hex" >"$work/first.out" 2>&1 &
    first_pid=$!
    until_received 2000
    # ended_early WHAT: the first update ended already (before WHAT).
    ended_early() {
        kill -0 "$first_pid" 2>/dev/null && return 1
        first=0
        wait "$first_pid" || first=$?
        echo "a shared port: the first update ended before $1 (status $first, try $attempt):" \
            "$(tr -d '\r' <"$work/first.out" | tail -2 | tr '\n' ' ')"
    }
    ended_early "the second program started" && continue
    second=0
    timeout 120 "$wine" belvoran-flash.exe -p COM30 "$work/fw.hex" >"$work/second.out" 2>&1 || second=$?
    timeout 120 "$wine" belvoran-flash.exe --list-ports >"$work/held.out" 2>&1
    # (A second program that was not refused is judged as it is: the first ran when it started.)
    [ "$second" = 4 ] && ended_early "--list-ports looked" && continue
    first=0
    wait "$first_pid" || first=$?
    shared=1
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
        tr -d '\r' <"$work/first.out" | tail -3
    fi
    break
done
[ -n "$shared" ] || echo "SKIP: a shared port: the first update ended before the second program in every try"
