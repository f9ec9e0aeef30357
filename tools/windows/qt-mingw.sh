#!/usr/bin/env bash
# Builds Qt 6's qtbase (Core, Gui, Widgets, Network, Test, Sql with its SQLite driver) for
# 64-bit Windows from Debian's own source package, once, into a cache outside the checkout,
# and prints the cache's place. Debian has no Qt for MinGW; its host Qt tools (moc, rcc,
# uic) serve the cross build. Debian's qtbase source has no SQLite of its own, so SQLite
# is cross-built from Debian's sqlite3 source first, as a static library the driver links.
# Run as root on Debian 12 (installs what is missing). Reuses the cache when it is there.
# Two runs at once (two checkouts on one machine) take turns: the second waits for the
# first and then finds the cache made. The cache is installed whole or not at all.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${BELVORAN_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/belvoran-windows}
prefix=$cache/qt6-mingw
jobs=${QT_BUILD_JOBS:-$(nproc)}
mkdir -p "$cache"
echo "Windows build cache: $cache"
# What a complete cache holds; a cache that says anything else is built again.
contents="qtbase 6.4.2: Core Gui Widgets Network Test Sql+SQLite"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ] && [ "$(cat "$prefix/.complete")" = "$contents" ]; then
    exit 0
fi
# The entry point, the device discovery and the bundled JPEG library are installed with
# the modules: built too, though no module needs them to build.
targets=(Widgets Network QWindowsIntegrationPlugin QWindowsVistaStylePlugin Test Sql QSQLiteDriverPlugin
    EntryPointImplementation DeviceDiscoverySupportPrivate BundledLibjpeg)

packages=(g++-mingw-w64-x86-64-posix ninja-build cmake dpkg-dev qt6-base-dev qt6-base-dev-tools xz-utils tcl make)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get -o DPkg::Lock::Timeout=900 update
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
fi

# The sources come from the archive's deb-src entries for bookworm.
if ! apt-get source --print-uris qt6-base 2>/dev/null | grep -qF .dsc; then
    cat >/etc/apt/sources.list.d/belvoran-bookworm-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    apt-get -o DPkg::Lock::Timeout=900 update
fi
fetch_source() { # PACKAGE FOLDER: Debian's source of PACKAGE, unpacked below FOLDER once
    if ! ls -d "$2"/"$1"-*/ >/dev/null 2>&1; then
        rm -rf "$2.part" && mkdir -p "$2.part"
        (cd "$2.part" && apt-get source "$1")
        rm -rf "$2" && mv "$2.part" "$2"
    fi
}
src=$cache/src
fetch_source qt6-base "$src"
fetch_source sqlite3 "$cache/src-sqlite3"

# SQLite for MinGW: the amalgamation made by SQLite's own build on this machine, then
# compiled by the cross compiler.
# (Qt's driver asks for the columns' tables: column metadata on.)
sqlite=$cache/sqlite3-mingw
sqlite_flags="-O2 -DNDEBUG -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_DEFAULT_WAL_SYNCHRONOUS=1"
if [ "$(cat "$sqlite/flags" 2>/dev/null)" != "$sqlite_flags" ]; then
    sqlsrc=$(ls -d "$cache/src-sqlite3"/sqlite3-*/ | head -n1)
    rm -rf "$cache/sqlite3-build" "$sqlite.part" && mkdir -p "$cache/sqlite3-build" "$sqlite.part/include" "$sqlite.part/lib"
    (cd "$cache/sqlite3-build" && "$sqlsrc/configure" --disable-tcl >/dev/null && make sqlite3.c >/dev/null)
    # shellcheck disable=SC2086 # the flags are words
    x86_64-w64-mingw32-gcc-posix $sqlite_flags -c "$cache/sqlite3-build/sqlite3.c" -o "$cache/sqlite3-build/sqlite3.o"
    x86_64-w64-mingw32-ar rcs "$sqlite.part/lib/libsqlite3.a" "$cache/sqlite3-build/sqlite3.o"
    cp "$cache/sqlite3-build/sqlite3.h" "$sqlite.part/include/"
    echo "$sqlite_flags" >"$sqlite.part/flags"
    rm -rf "$sqlite" "$cache/sqlite3-build" && mv "$sqlite.part" "$sqlite"
fi
qtsrc=$(ls -d "$src"/qt6-base-*/ | head -n1)

build=$cache/qtbase-build
# The cache keeps its own copy of the toolchain file, so that it does not depend on where
# the checkout that made it was. A build folder made with another one is started afresh.
toolchain=$cache/mingw-toolchain.cmake
cmp -s "$here/mingw-toolchain.cmake" "$toolchain" || cp "$here/mingw-toolchain.cmake" "$toolchain"
if [ -d "$build" ] && ! grep -qsF "include(\"$toolchain\")" "$build"/CMakeFiles/*/CMakeSystem.cmake; then
    rm -rf "$build"
fi
mkdir -p "$build"
# OpenGL off in every form Qt has (off alone still fails in the Windows platform plugin);
# no tablet events (Debian's source lacks wintab); the third-party libraries bundled.
cmake -S "$qtsrc" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_TESTS=OFF -DQT_BUILD_EXAMPLES=OFF \
    -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_opengl_dynamic=OFF -DFEATURE_dynamicgl=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_sql=ON -DFEATURE_sql_sqlite=ON -DFEATURE_system_sqlite=ON \
    -DSQLite3_INCLUDE_DIR="$sqlite/include" -DSQLite3_LIBRARY="$sqlite/lib/libsqlite3.a" \
    -DFEATURE_sql_odbc=OFF -DFEATURE_sql_psql=OFF -DFEATURE_sql_mysql=OFF -DFEATURE_sql_db2=OFF \
    -DFEATURE_sql_ibase=OFF -DFEATURE_sql_oci=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_xml=OFF -DFEATURE_openssl=OFF -DINPUT_openssl=no -DFEATURE_concurrent=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_md4c=OFF
# Only what the programs and their tests under Wine need: the modules, the platform
# plugin, the style and the test library (not the other platform plugins, TLS or image
# format plugins), and the SQL module with its SQLite driver.
nice -n 10 cmake --build "$build" -j"$jobs" --target "${targets[@]}"
# Installed folder by folder, those of the built parts (a whole install would want every
# part built), into a folder beside the cache's that takes its place when all is there.
rm -rf "$prefix.part"
install_dir() { # FOLDER [local]: that folder's install rules, with its subfolders unless local
    local only=()
    [ "${2:-}" = local ] && only=(-DCMAKE_INSTALL_LOCAL_ONLY=ON)
    cmake "${only[@]}" -DCMAKE_INSTALL_PREFIX="$prefix.part" -P "$build/$1/cmake_install.cmake" >/dev/null
}
install_dir . local
install_dir src local
install_dir src/tools local
for d in src/entrypoint src/3rdparty/pcre2 src/3rdparty/zlib src/3rdparty src/corelib src/network src/gui \
    src/platformsupport/devicediscovery src/widgets src/testlib src/sql \
    src/plugins/platforms/windows src/plugins/styles/windowsvista src/plugins/sqldrivers/sqlite; do
    if [ -f "$build/$d/cmake_install.cmake" ]; then install_dir "$d"; fi
done
for d in src/plugins src/plugins/platforms src/plugins/styles src/plugins/sqldrivers; do
    install_dir "$d" local
done
for f in bin/Qt6Core.dll bin/Qt6Widgets.dll bin/Qt6Test.dll bin/Qt6Sql.dll plugins/sqldrivers/qsqlite.dll \
    plugins/platforms/qwindows.dll; do
    [ -f "$prefix.part/$f" ] || { echo "qt-mingw.sh: $f was not built" >&2; exit 1; }
done
echo "$contents" >"$prefix.part/.complete"
rm -rf "$prefix"
mv "$prefix.part" "$prefix"
rm -rf "$build"
