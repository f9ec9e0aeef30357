# The program stopped as a whole (sourced by run-under-wine.sh): SIGSTOP to Wine's process,
# as by a debugger or a starved machine, for 1.5 s as it hands over the last block, to a
# device at 9600 baud (the line is then held to its pace) that sends the image's sum 20 ms
# after the last acknowledgement but one, while the last block is still coming, and no
# checksum: the line's thread did not look during the stop, so that byte cannot be placed
# after the block, and the update fails, saying so (status 7, no "Prüfsumme OK"). A byte
# judged by the moment it was taken, not by when it came, passes it.

image_sum=$(python3 -c 'import sys; print(sum(open(sys.argv[1], "rb").read()) & 0xFF)' "$work/fw.image")
# (A computer that did not watch the line earlier ends the update before the stop, and
# says so: then the row did not happen and is tried again, at most three times, and
# skipped, saying so.)
stopped=
for attempt in 1 2 3; do
    start_device --baud 9600 --early-byte "$image_sum" --early-delay 20 --no-checksum --stop-at-block 493 --stop-ms 1500 \
        --stop-pid-file "$work/flash.pid" || { fail "stopped at the last block's handover: the device did not start"; stopped=0; break; }
    "$wine" belvoran-flash.exe -p COM30 "$work/fw.hex" >"$work/stopped.out" 2>&1 &
    flash_pid=$!
    echo "$flash_pid" >"$work/flash.pid"
    status=0
    wait "$flash_pid" || status=$?
    if [ $(( $(stat -c %s "$work/received" 2>/dev/null || echo 0) > 3 + (493 - 4) * 128 )) != 1 ]; then
        echo "stopped at the last block's handover: the update ended before it (status $status, try $attempt):" \
            "$(tr -d '\r' <"$work/stopped.out" | tail -2 | tr '\n' ' ')"
        continue
    fi
    stopped=1
    if [ "$status" = 7 ] && ! tr -d '\r' <"$work/stopped.out" | grep -q 'Prüfsumme OK' &&
        tr -d '\r' <"$work/stopped.out" | grep -q 'the computer did not watch the line for'; then
        pass "stopped 1.5 s at the last block's handover, the sum's byte early, no checksum (status $status)"
    else
        fail "stopped 1.5 s at the last block's handover, the sum's byte early, no checksum: status $status, not 7"
        tr -d '\r' <"$work/stopped.out" | tail -3
    fi
    break
done
[ -n "$stopped" ] || echo "SKIP: stopped at the last block's handover: the update ended before it in every try"
