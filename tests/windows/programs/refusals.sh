# What belvoran-flash.exe refuses before it reaches a device (sourced by
# run-under-wine.sh): a port with no device (status 4), a broken HEX file (3), no port
# given (2); a bare name or a file's path is no port (status 2, as on Linux); a COM port
# the system lacks is named (status 4).
flash 4 "a port with no device" -p COM29 "$work/fw.hex"
printf ':10020000\r\n' >"$work/broken.hex"
flash 3 "a broken HEX file" -p COM30 "$work/broken.hex"
flash 2 "no port given" "$work/fw.hex"
flash 2 "a bare name is no port" -p ttyUSB52 "$work/fw.hex" &&
    { out_has "$work/flash.out" 'ttyUSB52 is not a port' '(--list-ports' || fail "a bare name: the message"; }
flash 2 "a file's path is no port" -p 'C:\x' "$work/fw.hex" &&
    { out_has "$work/flash.out" 'C:\x is not a port' || fail "a file's path: the message"; }
flash 4 "a COM port the system lacks" -p COM199 "$work/fw.hex" &&
    { out_has "$work/flash.out" 'no such serial port COM199' '--list-ports' || fail "a missing COM port: the message names it"; }
