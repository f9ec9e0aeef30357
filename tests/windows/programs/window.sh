# The window under Wine on a display of its own (sourced by run-under-wine.sh): typed
# into, it flashes the device; Select Port follows a port that appears while it is open.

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
