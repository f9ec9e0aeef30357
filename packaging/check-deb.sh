#!/usr/bin/env bash
# Builds the Debian packages, unpacks the program's package into a scratch root, checks
# its files and dependencies, and starts the unpacked program offscreen.
set -euo pipefail
build=$1
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
cd "$build"
rm -f belvoran-update_*.deb belvoran-update-tools_*.deb
cpack -G DEB >/dev/null
main=$(ls belvoran-update_*.deb)
tools=$(ls belvoran-update-tools_*.deb)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$main" "$root"

# The simulated device is not part of the program's package.
[ ! -e "$root/usr/bin/belvoran-devsim" ] || { echo "belvoran-devsim in the main package"; exit 1; }
dpkg-deb -c "$tools" | grep -q './usr/bin/belvoran-devsim' || { echo "belvoran-devsim missing from $tools"; exit 1; }
for f in usr/bin/belvoran-update usr/bin/belvoran-flash usr/share/man/man1/belvoran-flash.1.gz \
    usr/share/applications/belvoran-update.desktop \
    usr/share/metainfo/com.belvoran.update.metainfo.xml usr/share/icons/hicolor/64x64/apps/belvoran-update.png; do
    [ -f "$root/$f" ] || { echo "missing from $main: $f"; exit 1; }
done
depends=$(dpkg-deb -f "$main" Depends)
echo "Depends: $depends"
for lib in libqt6serialport6 libqt6network6 libqt6widgets6 libqt6dbus6 libtelnet2 libc6 fonts-liberation2 libqt6sql6-sqlite; do
    grep -q "$lib" <<<"$depends" || { echo "no dependency on $lib"; exit 1; }
done

# apt would install it: its dependencies resolve (simulated, nothing is changed).
if command -v apt-get >/dev/null; then
    apt-get install -s "./$main" >/dev/null || { echo "apt-get cannot install $main"; exit 1; }
fi

# The unpacked program starts (and keeps running until it is stopped).
status=0
QT_QPA_PLATFORM=offscreen QT_QPA_PLATFORMTHEME= timeout 3 "$root/usr/bin/belvoran-update" || status=$?
[ "$status" -eq 124 ] || { echo "the program ended by itself with $status"; exit 1; }
# So does its command line, without a display.
help=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= "$root/usr/bin/belvoran-flash" --help)
grep -q '^Exit status:' <<<"$help" || { echo "belvoran-flash --help says no exit statuses"; exit 1; }
echo "packages OK: $main $(stat -c %s "$main") bytes, $tools $(stat -c %s "$tools") bytes"
