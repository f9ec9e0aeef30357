#!/usr/bin/env bash
# Makes the README's picture of the window: starts the built program on a virtual X
# display and photographs it. Needs xvfb, imagemagick and the Liberation fonts that the
# window is laid out for (installed when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
out=${1:-docs/window.png}
missing=()
for p in xvfb xauth imagemagick fonts-liberation2; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
[ -x "$build/belvoran-update" ] || { echo "build the program first (bash build.sh run, or cmake)" >&2; exit 1; }

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 800x480x24 -nolisten tcp &
xvfb=$!
trap 'kill "$app" "$xvfb" 2>/dev/null || true' EXIT
sleep 1
DISPLAY=$display QT_QPA_PLATFORMTHEME= "$build/belvoran-update" &
app=$!
sleep 2
# The window opens at 140,147 with its outer size 449 x 171; a margin shows its edge.
DISPLAY=$display import -window root -crop 489x211+120+127 +repage "$out"
echo "wrote $out"
