#!/usr/bin/env bash
# Installs the build into a scratch root and validates its desktop entry and metainfo.
set -euo pipefail
build=$1
for tool in desktop-file-validate appstreamcli; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null

expected=(
    usr/bin/belvoran-update
    usr/bin/belvoran-flash
    usr/share/man/man1/belvoran-flash.1.gz
    usr/bin/belvoran-devsim
    usr/share/applications/belvoran-update.desktop
    usr/share/metainfo/com.belvoran.update.metainfo.xml
    usr/share/icons/hicolor/32x32/apps/belvoran-update.png
    usr/share/icons/hicolor/64x64/apps/belvoran-update.png
    usr/share/icons/hicolor/128x128/apps/belvoran-update.png
    usr/share/icons/hicolor/scalable/apps/belvoran-update.svg
)
for f in "${expected[@]}"; do
    [ -f "$root/$f" ] || { echo "missing: $f"; exit 1; }
done
desktop-file-validate "$root/usr/share/applications/belvoran-update.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.belvoran.update.metainfo.xml"
# The menu entry's command and icon are the installed program and icon.
grep -qx 'Exec=belvoran-update' "$root/usr/share/applications/belvoran-update.desktop"
grep -qx 'Icon=belvoran-update' "$root/usr/share/applications/belvoran-update.desktop"
# The command line needs no display: it links no widgets and no GUI, and runs as installed.
if ldd "$root/usr/bin/belvoran-flash" | grep -E 'libQt6(Gui|Widgets)'; then
    echo "belvoran-flash links Qt's GUI"; exit 1
fi
version=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/belvoran-flash" --version)
grep -qx 'belvoran-flash [0-9][0-9.]*' <<<"$version" || { echo "belvoran-flash --version: $version"; exit 1; }
zcat "$root/usr/share/man/man1/belvoran-flash.1.gz" | grep -q '^\.SH EXIT STATUS'
echo "installed tree OK: $(cd "$root" && find . -type f | wc -l) files"
