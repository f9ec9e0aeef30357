#!/usr/bin/env bash
# Makes the README's pictures from the built programs, so they stay true as the programs
# change:
#   window  docs/window.png      the window as it opens
#   update  docs/update.png      the window in the middle of an update, its log with the
#                                first sector lines, against a simulated device at 9600 baud
#   flash   docs/flash-four.png  a terminal where belvoran-flash flashes four simulated
#                                devices at once, its progress rows half-way
#   station docs/station.png     a terminal where a station flashes three units and one
#                                has failed, its row kept with the reason and next step
#   all     all four (the default)
#   windows docs/windows-installed.png  the Windows build's installer run under Wine (in a
#                                prefix of its own), and the installed window, started
#                                from its Start Menu entry, on Wine's desktop
#                                (BUILD_WINDOWS_DIR, default build-windows)
#
# usage: tools/screenshot.sh [window|update|flash|station|all|windows]
#
# Runs as root on Debian 12 and installs what is missing. The window is photographed on a
# virtual X display (Xvfb), the terminal is a tmux pane rendered with ImageMagick. The
# simulated devices are linked under the port table's names (COM30, COM11-COM14) in a
# /dev of the script's own, seen only by the programs it starts: the machine's ports do
# not show in the pictures, and the links do not show to other programs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${BUILD_DIR:-build}" 2>/dev/null && pwd) || build=
what=${1:-all}
export LANG=C.UTF-8 # the programs' German and the terminal's "…" in UTF-8

die() {
    echo "screenshot.sh: $*" >&2
    exit 1
}

# ---- Setting up (outside the private /dev) --------------------------------------------

setup() {
    case "$what" in
    window | update | flash | station | all) ;;
    *)
        echo "usage: $0 [window|update|flash|station|all]" >&2
        exit 2
        ;;
    esac
    [ "$(id -u)" = 0 ] || die "run as root: it installs what is missing and links the simulated devices"
    # xvfb, xauth, xdotool: the virtual display and the keys typed into the window;
    # imagemagick: photographs and renders; Liberation fonts: the window is laid out for
    # Liberation Sans, and the terminal is drawn in Liberation Mono; srecord: the firmware
    # file; tmux: the terminal; util-linux: unshare, for the private /dev.
    local packages=(xvfb xauth xdotool imagemagick fonts-liberation2 srecord tmux util-linux)
    local missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
    local program
    for program in belvoran-update belvoran-flash belvoran-devsim; do
        if [ -z "$build" ] || [ ! -x "$build/$program" ]; then
            die "no ${BUILD_DIR:-build}/$program: build it first (bash build.sh run, or cmake --build build --target $program)"
        fi
    done
    mkdir -p docs
}

# ---- Inside the private /dev -----------------------------------------------------------

# A /dev of its own for this mount namespace: a few of the machine's devices (null, the
# pseudo-terminals, shared memory), none of its serial ports.
private_dev() {
    local machine=$work/machine-dev e
    mkdir -p "$machine"
    mount --rbind /dev "$machine"
    mount -t tmpfs -o mode=755 belvoran-dev /dev
    for e in null zero full random urandom tty; do
        ln -s "$machine/$e" "/dev/$e"
    done
    ln -s /proc/self/fd /dev/fd
    mkdir /dev/pts /dev/shm
    mount --bind "$machine/pts" /dev/pts
    mount --bind "$machine/shm" /dev/shm
    ln -s pts/ptmx /dev/ptmx
}

pids=()
# The last started first: the window ends (and unlocks its port) while its display and
# its device are still there.
cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    if [ -S "$work/tmux" ]; then tmux -S "$work/tmux" kill-server 2>/dev/null || true; fi
}

fail() {
    local log
    for log in "$work"/*.log; do
        [ -s "$log" ] && { echo "--- $(basename "$log")"; tail -n 20 "$log"; } >&2
    done
    die "$*"
}

# Waits up to $1 tenths of a second for the command that follows to succeed.
within() {
    local tenths=$1 i
    shift
    for ((i = 0; i < tenths; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

size() { stat -c %s "$1" 2>/dev/null || echo 0; }
at_least() { [ "$(size "$1")" -ge "$2" ]; }

# The firmware every picture sends: the whole range, the same bytes every time.
firmware() {
    srec_cat -generate 0x0200 0xF700 -repeat-string Belvoran -o "$work/firmware.hex" -intel
}

# Starts a simulated device at the line's pace, linked as $1, recording what it receives
# into $2; further arguments are its own.
device() {
    local link=$1 record=$2 name
    shift 2
    name=$(basename "$link")
    "$build/belvoran-devsim" --baud 9600 --link "$link" --record "$record" "$@" >"$work/devsim-$name.out" 2>"$work/devsim-$name.log" &
    pids+=($!)
    within 50 test -L "$link" || fail "the simulated device $link did not start"
}

# A virtual display of its own; its number is written to $DISPLAY.
display() {
    Xvfb -displayfd 3 -screen 0 800x480x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    pids+=($!)
    within 100 test -s "$work/display" || fail "Xvfb did not start"
    DISPLAY=":$(cat "$work/display")"
    export DISPLAY
}

# The id of the shown window titled $1 (a pattern), once it has the focus. Qt makes and
# drops windows of its own while a dialog comes up: ask again when one is gone.
find_window() {
    local id i
    for ((i = 0; i < 100; i++)); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1) || true
        if [ -n "$id" ] && xdotool windowfocus --sync "$id" 2>/dev/null; then
            echo "$id"
            return 0
        fi
        sleep 0.1
    done
    fail "no window \"$1\""
}

# Photographs the window $1 with a margin of the display around it into $2.
photograph() {
    local id=$1 out=$2 x y w h margin=20
    eval "$(xdotool getwindowgeometry --shell "$id")"
    x=$X y=$Y w=$WIDTH h=$HEIGHT
    import -window root -crop "$((w + 2 * margin))x$((h + 2 * margin))+$((x - margin))+$((y - margin))" +repage "$out"
    echo "wrote $out"
}

# The window's program, as a user starts it: no desktop theme, a home of its own (it
# keeps nothing there, but never the caller's).
start_window() {
    mkdir -m 700 "$work/run"
    HOME=$work XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORMTHEME='' \
        "$build/belvoran-update" >"$work/belvoran-update.log" 2>&1 &
    pids+=($!)
    window=$(find_window '^Belvoran Update')
    sleep 0.5 # the first paint
}

picture_window() {
    display
    start_window
    photograph "$window" docs/window.png
}

# SendFile, the firmware's path typed into "Open HexFile", COM30 in Select Port. The
# device acknowledges the blocks for sectors 005-010 and then holds back the next
# acknowledgement: for the 2.75 s the window waits for it, its log stands still with the
# contact lines and six sector lines, as many as it shows at once. The photograph is taken
# then.
picture_update() {
    local sectors=6 record=$work/received-window.bin
    firmware
    display
    device /dev/ttyUSB19 "$record" --no-ack-after $((4 + sectors))
    start_window
    xdotool key space # SendFile has the focus
    find_window '^Open HexFile$' >/dev/null
    sleep 0.3
    xdotool type --delay 10 "$work/firmware.hex"
    sleep 0.3
    xdotool key Return
    find_window '^Select Port$' >/dev/null
    sleep 0.3
    xdotool key End Return # COM30: the only port of this /dev
    # "US", then the acknowledged blocks and the one that is not.
    within 300 at_least "$record" $((2 + (sectors + 1) * 128)) ||
        fail "the update did not get to its pause (the device received $(size "$record") bytes)"
    local since
    since=$(date +%s%N)
    sleep 0.5 # the last acknowledgement's line is drawn
    xdotool windowfocus --sync "$window"
    photograph "$window" docs/update.png
    # A machine so busy that the window gave up waiting would show "Sektor 011 FEHLER".
    [ $(($(date +%s%N) - since)) -lt 2000000000 ] || fail "the photograph came too late; run it again on a quieter machine"
}

# Four devices at 9600 baud as COM11-COM14; the terminal's text when the first has
# received 45 % of the image, drawn as a terminal would show it.
picture_flash() {
    local columns=80 rows=8 n
    firmware
    for n in 0 1 2 3; do
        device "/dev/ttyUSB$n" "$work/received-$n.bin"
    done
    # An interactive shell with a plain prompt in the firmware's folder, the program on
    # its PATH, as on a machine where it is installed.
    echo "PS1='\$ '" >"$work/bashrc"
    echo 'set -g status off' >"$work/tmux.conf"
    tmux -S "$work/tmux" -f "$work/tmux.conf" new-session -d -x "$columns" -y "$rows" -c "$work" \
        env -i PATH="$build:/usr/bin:/bin" HOME="$work" TERM=xterm-256color LANG=C.UTF-8 \
        bash --noprofile --rcfile "$work/bashrc" -i
    within 50 prompt_shown || fail "the shell did not start"
    tmux -S "$work/tmux" send-keys 'belvoran-flash -p COM11 -p COM12 -p COM13 -p COM14 firmware.hex' Enter
    within 1200 at_least "$work/received-0.bin" $((62720 * 45 / 100)) ||
        fail "the update did not get half-way (the device received $(size "$work/received-0.bin") bytes)"
    sleep 0.5 # the rows are redrawn four times a second
    tmux -S "$work/tmux" capture-pane -p >"$work/terminal.txt"
    render "$work/terminal.txt" "$columns" "$rows" docs/flash-four.png
    tmux -S "$work/tmux" send-keys C-c
}

# A station watching /dev/ttyUSB*; four units at 9600 baud are plugged in, the third
# stops acknowledging after 30 blocks. The terminal's text once it has failed and the
# first unit has 20 % of the image.
picture_station() {
    local columns=72 rows=9 n
    firmware
    shell_in_tmux "$columns" "$rows"
    tmux -S "$work/tmux" send-keys "belvoran-flash --station -p '/dev/ttyUSB*' --log units.jsonl firmware.hex" Enter
    within 50 pane_has 'waiting for devices' || fail "the station did not start"
    for n in 0 1 2 3; do
        if [ "$n" = 2 ]; then
            device "/dev/ttyUSB$n" "$work/received-$n.bin" --no-ack-after 30
        else
            device "/dev/ttyUSB$n" "$work/received-$n.bin"
        fi
    done
    within 300 pane_has 'failed: ' || fail "the third unit did not fail"
    within 1200 at_least "$work/received-0.bin" $((62720 * 20 / 100)) ||
        fail "the update did not get to 20 % (the device received $(size "$work/received-0.bin") bytes)"
    sleep 0.5 # the rows are redrawn four times a second
    tmux -S "$work/tmux" capture-pane -p >"$work/terminal.txt"
    render "$work/terminal.txt" "$columns" "$rows" docs/station.png
    tmux -S "$work/tmux" send-keys C-c
}

pane_has() { tmux -S "$work/tmux" capture-pane -p | grep -qF -- "$1"; }

# An interactive shell with a plain prompt in the firmware's folder, the programs on its
# PATH, as on a machine where they are installed, in a tmux pane $1 columns by $2 rows.
shell_in_tmux() {
    echo "PS1='\$ '" >"$work/bashrc"
    echo 'set -g status off' >"$work/tmux.conf"
    tmux -S "$work/tmux" -f "$work/tmux.conf" new-session -d -x "$1" -y "$2" -c "$work" \
        env -i PATH="$build:/usr/bin:/bin" HOME="$work" TERM=xterm-256color LANG=C.UTF-8 \
        bash --noprofile --rcfile "$work/bashrc" -i
    within 50 prompt_shown || fail "the shell did not start"
}

prompt_shown() { tmux -S "$work/tmux" capture-pane -p | grep -q '^\$'; }

# Draws the captured text $1 of a terminal $2 columns by $3 rows as light text on dark
# ground in Liberation Mono.
render() {
    local text=$1 columns=$2 rows=$3 out=$4 font lines=() line body
    font=$(fc-match -f '%{file}' 'Liberation Mono:style=Regular')
    mapfile -t lines <"$text"
    while [ ${#lines[@]} -lt "$rows" ]; do lines+=(""); done
    body=
    for line in "${lines[@]:0:$rows}"; do
        body+=$(printf '%-*s' "$columns" "$line")$'\n'
    done
    body=${body%$'\n'}
    # ImageMagick reads % and \ in a label as escapes: double them.
    body=${body//\\/\\\\}
    body=${body//%/%%}
    convert -background '#1d1f21' -fill '#d8d8d8' -font "$font" -pointsize 15 \
        label:"$body" -bordercolor '#1d1f21' -border 14 "$out"
    echo "wrote $out"
}

# ---- The Windows build under Wine -------------------------------------------------------

# Whether two pictures show the same.
same() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = 0 ]; }

# The installer into a Wine prefix of its own, then the installed program started by its
# Start Menu entry (the shortcut, as Explorer starts it) on Wine's desktop of 800×480.
picture_windows() {
    local out installer prefix
    out=$(cd "${BUILD_WINDOWS_DIR:-build-windows}" 2>/dev/null && pwd) ||
        die "no ${BUILD_WINDOWS_DIR:-build-windows}: bash build.sh windows first"
    installer=$(ls "$out"/packages/belvoran-update-*-windows-x64.exe 2>/dev/null | head -n1)
    [ -n "$installer" ] || die "no installer in $out/packages: bash build.sh windows first"
    # (fonts-wine: the caption buttons of the windows Wine draws on its desktop.)
    local packages=(xvfb xauth xdotool imagemagick fonts-liberation2 wine wine64 fonts-wine)
    local missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
    mkdir -p docs
    work=$(mktemp -d)
    export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
    trap 'wineserver -k 2>/dev/null || true; cleanup; rm -rf "$work"' EXIT
    wineboot -i >/dev/null 2>&1
    wine "$installer" /S >"$work/install.log" 2>&1
    wineserver -w
    local link
    link=$(find "$WINEPREFIX/drive_c" -name 'Belvoran Update.lnk' -path '*Start Menu*' | head -n1)
    [ -n "$link" ] || fail "the installer made no Start Menu entry"
    display
    wine explorer /desktop=Belvoran,800x480 >"$work/desktop.log" 2>&1 &
    pids+=($!)
    # The windows on Wine's desktop are no windows of the display: the picture tells when
    # the desktop is there, then when the window has come and is drawn to the end.
    local i
    for ((i = 0; i < 60; i++)); do
        sleep 1
        import -window root "$work/empty.png" 2>/dev/null || continue
        # (Xvfb's root is black until Wine's desktop covers it.)
        [ "$(convert "$work/empty.png" -format '%[pixel:p{400,240}]' info: 2>/dev/null)" != 'srgb(0,0,0)' ] && break
    done
    wine start "$(winepath -w "$link")" >"$work/wine.log" 2>&1
    for ((i = 0; i < 120; i++)); do
        sleep 1
        import -window root "$work/now.png"
        if [ -f "$work/before.png" ] && ! same "$work/empty.png" "$work/now.png" && same "$work/before.png" "$work/now.png"; then
            xdotool mousemove 560 300 click 1 # (Wine draws the frame of the active window)
            sleep 3
            import -window root docs/windows-installed.png
            echo "wrote docs/windows-installed.png"
            return 0
        fi
        mv "$work/now.png" "$work/before.png"
    done
    fail "the installed window did not show on Wine's desktop"
}

# ---- Main ------------------------------------------------------------------------------

if [ "${1:-}" = windows ]; then
    picture_windows
    exit 0
fi

if [ "${1:-}" = --private-dev ]; then
    # The second half: run in a mount namespace of its own by the first.
    what=$2 work=$3
    trap cleanup EXIT
    private_dev
    case "$what" in
    window) picture_window ;;
    update) picture_update ;;
    flash) picture_flash ;;
    station) picture_station ;;
    esac
    exit 0
fi

setup
work=$(mktemp -d)
# The private /dev's mounts end with their namespace; --one-file-system all the same.
trap 'rm -rf --one-file-system "$work"' EXIT
if [ "$what" = all ]; then set -- window update flash station; else set -- "$what"; fi
for picture in "$@"; do
    mkdir -p "$work/$picture"
    BUILD_DIR=$build unshare --mount --propagation private -- "$root/tools/screenshot.sh" --private-dev "$picture" "$work/$picture"
done
