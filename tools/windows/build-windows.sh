#!/usr/bin/env bash
# Builds both programs for 64-bit Windows into build-windows/ (or BUILD_WINDOWS_DIR), with
# the Qt DLLs, the platform plugin and MinGW's runtime beside them: the folder runs on a
# Windows machine as it is. Then the product: product/ (both programs and what they load,
# without debug information, and the licence texts of Qt and the MinGW runtime), and
# from it packages/ with a zip and an installer. Qt for MinGW comes from the cache
# (qt-mingw.sh builds it once). Run as root on Debian 12: installs what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=${BUILD_WINDOWS_DIR:-$top/build-windows}
cache=${BELVORAN_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/belvoran-windows}
export BELVORAN_WINDOWS_CACHE=$cache

bash "$here/qt-mingw.sh" # prints the cache's place
qt=$cache/qt6-mingw

# The tree of CMakePresets.json's "windows" (tools/windows/preset-toolchain.cmake finds
# the cache); ctest --preset windows runs its tests under Wine.
# A folder configured before it had that toolchain (which CMake does not change in a
# configured folder) is configured afresh.
fresh=()
if [ -f "$out/CMakeCache.txt" ] && ! grep -q 'preset-toolchain\.cmake' "$out/CMakeCache.txt"; then
    fresh=(--fresh)
fi
(cd "$top" && cmake --preset windows -B "$out" "${fresh[@]}")
cmake --build "$out" -j"${WINDOWS_BUILD_JOBS:-$(nproc)}"

# What the programs load, beside them (what windeployqt would copy).
for dll in Qt6Core Qt6Gui Qt6Widgets Qt6Network Qt6Sql; do
    cp -u "$qt/bin/$dll.dll" "$out/"
done
mkdir -p "$out/platforms" "$out/styles" "$out/sqldrivers"
cp -u "$qt/plugins/platforms/qwindows.dll" "$out/platforms/"
# The record of the units (--record FILE): SQLite only; postgresql:// is refused there.
cp -u "$qt/plugins/sqldrivers/qsqlite.dll" "$out/sqldrivers/"
if [ -f "$qt/plugins/styles/qwindowsvistastyle.dll" ]; then
    cp -u "$qt/plugins/styles/qwindowsvistastyle.dll" "$out/styles/"
fi
gcclib=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
for dll in libstdc++-6.dll libgcc_s_seh-1.dll; do
    cp -u "$gcclib/$dll" "$out/"
done
cp -u /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$out/"
# The test programs for Wine (tests/, which a Windows machine does not need) take the
# rest from the folder above.
if [ -d "$out/tests" ]; then
    cp -u "$qt/bin/Qt6Test.dll" "$out/tests/"
fi

# The product folder: what a Windows machine needs, without debug information (Debian's
# libstdc++-6.dll alone carries 20 MB of it).
product=$out/product
rm -rf "$product"
mkdir -p "$product/licenses/qt" "$product/licenses/mingw"
for f in "$out"/*.exe "$out"/*.dll; do
    x86_64-w64-mingw32-strip --strip-unneeded -o "$product/$(basename "$f")" "$f"
done
for kind in platforms styles sqldrivers imageformats; do # Qt's plugins, where there are
    for plugin in "$out/$kind"/*.dll; do
        [ -f "$plugin" ] || continue
        mkdir -p "$product/$kind"
        x86_64-w64-mingw32-strip --strip-unneeded -o "$product/$kind/$(basename "$plugin")" "$plugin"
    done
done
# The licence texts: Qt's own (its source's LICENSES, in the cache), else Debian's record
# of them; the MinGW runtime's as Debian's packages give them.
qtsource=$(ls -d "$cache"/src/qt6-base-*/LICENSES 2>/dev/null | head -1)
if [ -n "$qtsource" ]; then
    cp "$qtsource"/*.txt "$product/licenses/qt/"
else
    cp /usr/share/common-licenses/LGPL-3 "$product/licenses/qt/LGPL-3.0-only.txt"
fi
cp /usr/share/doc/libqt6core6/copyright "$product/licenses/qt/debian-copyright.txt"
cp /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright "$product/licenses/mingw/gcc-runtime-copyright.txt"
cp /usr/share/common-licenses/GPL-3 "$product/licenses/mingw/GPL-3.0.txt"
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$product/licenses/mingw/winpthreads-copyright.txt"
cp "$top/packaging/windows/LICENSES.txt" "$product/LICENSES.txt"
# Windows' line ends for the texts a Windows user opens.
for text in "$product"/LICENSES.txt "$product"/licenses/*/*; do
    sed -i 's/\r*$/\r/' "$text"
done

# The zip and the installer (CPack's ZIP and NSIS generators).
rm -rf "$out/packages"
(cd "$out" && cpack -G "ZIP;NSIS" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
echo "Windows programs: $out/belvoran-update.exe $out/belvoran-flash.exe"
echo "Windows product: $product ($(du -sm "$product" | cut -f1) MB); packages:"
ls -l "$out"/packages/*.zip "$out"/packages/*.exe
