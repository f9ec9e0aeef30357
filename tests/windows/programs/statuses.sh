# belvoran-flash.exe's statuses with a device (sourced by run-under-wine.sh): both
# programs are 64-bit Windows programs; the device on COM30 is flashed byte-exactly; each
# failure of the device ends with its status.

for exe in belvoran-update.exe belvoran-flash.exe; do
    if x86_64-w64-mingw32-objdump -f "$out/$exe" 2>/dev/null | grep -q 'file format pei-x86-64'; then
        pass "$exe is a 64-bit Windows program"
    else
        fail "$exe is a 64-bit Windows program"
    fi
done

start_device && flash 0 "flashes the device on COM30" -p COM30 "$work/fw.hex" &&
    if received_image_exact; then pass "the device received the image byte-exactly"; else fail "the device received the image byte-exactly"; fi
start_device --checksum-offset 1 && flash 7 "a wrong checksum" -p COM30 "$work/fw.hex"
start_device --no-checksum && flash 7 "no checksum" -p COM30 "$work/fw.hex"
start_device --reply-at 0 && flash 5 "no answer to the handshake" -p COM30 "$work/fw.hex"
start_device --no-ack-after 10 && flash 6 "a block not acknowledged" -p COM30 "$work/fw.hex"
start_device --vanish-after 20 && flash 9 "the device goes away" -p COM30 "$work/fw.hex"
stop_device
if timeout 120 "$wine" belvoran-flash.exe --list-ports >"$work/list.out" 2>&1; then
    pass "--list-ports: $(tr -d '\r' <"$work/list.out" | head -3 | tr '\n' ' ')"
else
    fail "--list-ports"
fi
