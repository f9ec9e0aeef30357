#!/usr/bin/env bash
# Builds Qt 6's qtbase (Core, Gui, Widgets, Network, Test) for 64-bit Windows from Debian's
# own source package, once, into a cache outside the checkout, and prints the cache's place.
# Debian has no Qt for MinGW; its host Qt tools (moc, rcc, uic) serve the cross build.
# Run as root on Debian 12 (installs what is missing). Reuses the cache when it is there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${BELVORAN_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/belvoran-windows}
prefix=$cache/qt6-mingw
jobs=${QT_BUILD_JOBS:-4}
mkdir -p "$cache"
echo "Windows build cache: $cache"
# A cache made before the test library was part of it gets the test library alone.
# (The entry point, the device discovery and the bundled JPEG library are installed with
# the modules: built too, though no module needs them to build.)
targets=(Widgets Network QWindowsIntegrationPlugin QWindowsVistaStylePlugin Test
    EntryPointImplementation DeviceDiscoverySupportPrivate BundledLibjpeg)
if [ -f "$prefix/.complete" ]; then
    [ -f "$prefix/bin/Qt6Test.dll" ] && exit 0
    echo "Windows build cache: adding Qt's test library"
    targets=(Test)
fi

packages=(g++-mingw-w64-x86-64-posix ninja-build cmake dpkg-dev qt6-base-dev qt6-base-dev-tools xz-utils)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get -o DPkg::Lock::Timeout=900 update
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
fi

src=$cache/src
if ! ls -d "$src"/qt6-base-*/ >/dev/null 2>&1; then
    # The source comes from the archive's deb-src entries for bookworm.
    if ! apt-get source --print-uris qt6-base >/dev/null 2>&1 ||
        [ -z "$(apt-get source --print-uris qt6-base 2>/dev/null | grep -F .dsc)" ]; then
        cat >/etc/apt/sources.list.d/belvoran-bookworm-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
        apt-get -o DPkg::Lock::Timeout=900 update
    fi
    rm -rf "$src.part" && mkdir -p "$src.part"
    (cd "$src.part" && apt-get source qt6-base)
    mv "$src.part" "$src"
fi
qtsrc=$(ls -d "$src"/qt6-base-*/ | head -n1)

build=$cache/qtbase-build
[ "${targets[*]}" = Test ] || rm -rf "$prefix"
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
    -DFEATURE_tabletevent=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_xml=OFF -DFEATURE_openssl=OFF -DINPUT_openssl=no -DFEATURE_concurrent=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_md4c=OFF
# Only what the programs and their tests under Wine need: the modules, the platform
# plugin, the style and the test library (not the other platform plugins, TLS or image
# format plugins).
nice -n 10 cmake --build "$build" -j"$jobs" --target "${targets[@]}"
# Installed folder by folder, those of the built parts (a whole install would want every
# part built).
install_dir() { # FOLDER [local]: that folder's install rules, with its subfolders unless local
    if [ "${2:-}" = local ]; then
        cmake -DCMAKE_INSTALL_LOCAL_ONLY=ON -P "$build/$1/cmake_install.cmake" >/dev/null
    else
        cmake -P "$build/$1/cmake_install.cmake" >/dev/null
    fi
}
if [ "${targets[*]}" = Test ]; then
    install_dir src/testlib
else
    install_dir . local
    install_dir src local
    install_dir src/tools local
    for d in src/entrypoint src/3rdparty/pcre2 src/3rdparty/zlib src/3rdparty src/corelib src/network src/gui \
        src/platformsupport/devicediscovery src/widgets src/testlib \
        src/plugins/platforms/windows src/plugins/styles/windowsvista; do
        if [ -f "$build/$d/cmake_install.cmake" ]; then install_dir "$d"; fi
    done
    for d in src/plugins src/plugins/platforms src/plugins/styles; do
        install_dir "$d" local
    done
fi
touch "$prefix/.complete"
rm -rf "$build"
