# The record of the units and the names of ports (sourced by run-under-wine.sh).
export BELVORAN_WINE_COM57=$work/com57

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

# Any COMn: a port beyond COM50 (COM57, which Wine maps to the device as it maps COM30) is
# flashed by its COM name and by its device name, and --list-ports lists it (the names
# that are no port are refusals.sh's).
start_device_on com57 && flash 0 "flashes the device on COM57" -p COM57 "$work/fw.hex" && received_image_exact &&
    pass "COM57: the device received the image byte-exactly"
start_device_on com57 && flash 0 'flashes the device on \\.\COM57' -p '\\.\COM57' "$work/fw.hex" && received_image_exact &&
    pass '\\.\COM57: the device received the image byte-exactly'
if timeout 120 "$wine" belvoran-flash.exe --list-ports >"$work/list57.out" 2>&1 &&
    tr -d '\r' <"$work/list57.out" | grep -q '^COM57 .*free'; then
    pass "--list-ports lists COM57: $(tr -d '\r' <"$work/list57.out" | grep '^COM57')"
else
    fail "--list-ports lists COM57"
    tr -d '\r' <"$work/list57.out" | head -5
fi
stop_device
