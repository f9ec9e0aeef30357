#!/usr/bin/env bash
# Runs a program of build-windows/ under Wine, in the prefix the Windows tests use:
#   tools/wine.sh belvoran-flash.exe -p COM30 firmware.hex
# BELVORAN_WINE_COMn=PATH (any n from 1 on) maps COMn to a Unix device first (a
# serial device, or a link to a pseudo-terminal such as belvoran-devsim's).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
out=${BUILD_WINDOWS_DIR:-$top/build-windows}
cache=${BELVORAN_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/belvoran-windows}
export WINEPREFIX=${BELVORAN_WINEPREFIX:-$cache/wineprefix}
export WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all}
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGUMENTS…]" >&2; exit 2; }

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    wineserver -w
fi
# Wine makes COMn of HKLM\Software\Wine\Ports when its server starts: the server is
# restarted when a mapping changes.
changed=0
while IFS='=' read -r name path; do
    n=${name#BELVORAN_WINE_COM}
    [[ $n =~ ^[1-9][0-9]*$ ]] || continue
    link=$WINEPREFIX/dosdevices/com$n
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

program=$1
shift
[ -f "$program" ] || program=$out/$program
exec wine "$program" "$@"
