#!/usr/bin/env bash
# Builds both programs for 64-bit Windows into build-windows/ (or BUILD_WINDOWS_DIR), with
# the Qt DLLs, the platform plugin and MinGW's runtime beside them: the folder runs on a
# Windows machine as it is. Qt for MinGW comes from the cache (qt-mingw.sh builds it
# once). Run as root on Debian 12: installs what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=${BUILD_WINDOWS_DIR:-$top/build-windows}
cache=${BELVORAN_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/belvoran-windows}
export BELVORAN_WINDOWS_CACHE=$cache

bash "$here/qt-mingw.sh" # prints the cache's place
qt=$cache/qt6-mingw
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

cmake -S "$top" -B "$out" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DQT_CHAINLOAD_TOOLCHAIN_FILE="$here/mingw-toolchain.cmake" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$multiarch/cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DBELVORAN_BENCHMARKS=OFF -DBELVORAN_WINDOW=ON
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
echo "Windows programs: $out/belvoran-update.exe $out/belvoran-flash.exe"
