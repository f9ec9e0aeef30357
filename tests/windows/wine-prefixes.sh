#!/usr/bin/env bash
# The Wine prefixes of the Windows tests, as a ctest fixture:
#   wine-prefixes.sh start FOLDER   makes FOLDER/template with wineboot, once per build
#                                   folder, and removes the tests' prefixes beside it
#                                   (FOLDER/<test>) that a run left
#   wine-prefixes.sh end FOLDER     removes the tests' prefixes (some 700 MB each)
# Their Wine servers are ended first. Each test's first program makes its prefix anew as
# a copy of the template (tools/wine.sh, BELVORAN_WINE_TEMPLATE): every test has its own
# prefix, Wine server and COM mapping, none restarts another's server, and a run starts
# from the state wineboot left.
set -euo pipefail
action=$1
folder=$2
template=$folder/template
export WINEARCH=win64 WINEDEBUG=-all
mkdir -p "$folder"
for prefix in "$folder"/*/; do
    prefix=${prefix%/}
    [ "$prefix" = "$template" ] && continue
    [ -d "$prefix" ] || continue
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
done
rm -f "$folder"/*.lock
rm -rf "$folder"/*.part
if [ "$action" = start ] && [ ! -f "$template/system.reg" ]; then
    rm -rf "$template" "$template.part"
    mkdir -p "$template.part"
    # (Its server ended before the copy's rename: the registry is on disk whole.)
    WINEPREFIX=$template.part wineboot -i </dev/null >/dev/null 2>&1
    WINEPREFIX=$template.part wineserver -w
    mv "$template.part" "$template"
fi
