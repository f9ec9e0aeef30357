# Our programs never share a port (sourced by run-under-wine.sh; Wine, unlike Windows,
# would let two open it): while one belvoran-flash.exe updates the device on COM30 at
# 9600 baud, a second one on COM30 is refused, naming the port and the first (status 4),
# --list-ports shows COM30 held by it, and the first's update reaches the device
# byte-exactly.
if start_device --baud 9600; then
    "$wine" belvoran-flash.exe -p COM30 "$work/fw.hex" >"$work/first.out" 2>&1 &
    first_pid=$!
    until_received 2000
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
else
    fail "a shared port: the device did not start"
fi
