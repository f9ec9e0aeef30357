#!/usr/bin/env bash
# Runs a program of build-windows/ under Wine, in the prefix the Windows tests use:
#   tools/wine.sh belvoran-flash.exe -p COM30 firmware.hex
# (ctest runs the Windows tree's test programs through it.) The prefix is the build
# folder's own (BELVORAN_WINEPREFIX, else wineprefix/ in it): two checkouts, or two runs,
# never share a Wine server or its COM ports (each Windows test names one of its own).
# The Qt DLLs are found in the build folder.
# BELVORAN_WINE_COMn=PATH (any n from 1 on) maps COMn to a Unix device first (a
# serial device, or a link to a pseudo-terminal such as belvoran-devsim's).
# BELVORAN_DEVSIM_SERVICE_FILE=PATH: the device service's port, read from the file its
# fixture writes (tests/windows/devsim-service.sh), is handed to the program.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
out=$(cd "${BUILD_WINDOWS_DIR:-$top/build-windows}" && pwd)
export WINEPREFIX=${BELVORAN_WINEPREFIX:-$out/wineprefix}
export WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all}
export WINEPATH=${WINEPATH:-Z:${out//\//\\}}
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGUMENTS…]" >&2; exit 2; }
if [ -n "${BELVORAN_DEVSIM_SERVICE_FILE:-}" ]; then
    BELVORAN_DEVSIM_SERVICE=$(cat "$BELVORAN_DEVSIM_SERVICE_FILE" 2>/dev/null) ||
        { echo "wine.sh: no device service ($BELVORAN_DEVSIM_SERVICE_FILE)" >&2; exit 1; }
    export BELVORAN_DEVSIM_SERVICE
fi

# A prefix is made once, by its first program: as a copy of BELVORAN_WINE_TEMPLATE where
# that names a prefix (the Windows tests' fixture makes one, so that each test has a
# prefix and a Wine server of its own without waiting for wineboot each), else by
# wineboot. Under a lock: two programs started at once make it once.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        if [ -n "${BELVORAN_WINE_TEMPLATE:-}" ] && [ -f "$BELVORAN_WINE_TEMPLATE/system.reg" ]; then
            # (Copied whole, then renamed: a prefix is there complete or not at all.)
            rm -rf "$WINEPREFIX" "$WINEPREFIX.part"
            cp -a "$BELVORAN_WINE_TEMPLATE" "$WINEPREFIX.part"
            mv "$WINEPREFIX.part" "$WINEPREFIX"
        else
            mkdir -p "$WINEPREFIX"
            wineboot -i >/dev/null 2>&1
            wineserver -w
        fi
    fi
    exec 9>&- # (not held by the Wine server started below)
fi
# Wine makes COMn of HKLM\Software\Wine\Ports when its server starts: the server is
# restarted when a mapping changes.
changed=0
links=()
while IFS='=' read -r name path; do
    n=${name#BELVORAN_WINE_COM}
    [[ $n =~ ^[1-9][0-9]*$ ]] || continue
    link=$WINEPREFIX/dosdevices/com$n
    [ -e "$path" ] && links+=("$link=$path")
    if [ "$(readlink "$link" 2>/dev/null)" != "$path" ]; then
        wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$path" /f >/dev/null 2>&1
        changed=1
    fi
done < <(env | grep '^BELVORAN_WINE_COM[0-9]*=' || true)
if [ "$changed" = 1 ]; then
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
fi

# The server and the system's services are started apart, their output set aside:
# otherwise they keep the output of the first program they served (a file they write
# their messages into later, a pipe they hold open after the program ended).
if wineserver -p 30 </dev/null >/dev/null 2>&1; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
fi
# The services make the ports' links a moment after they start, a long one on a busy
# machine: a program started before would find no such port. (Only links to what is
# there: Wine makes none to a device that is missing.)
if [ "$changed" = 1 ]; then
    for _ in $(seq 300); do
        made=1
        for entry in "${links[@]}"; do
            [ "$(readlink "${entry%%=*}" 2>/dev/null)" = "${entry#*=}" ] || made=0
        done
        [ "$made" = 1 ] && break
        sleep 0.1
    done
fi

program=$1
shift
[ -f "$program" ] || program=$out/$program
exec wine "$program" "$@"
