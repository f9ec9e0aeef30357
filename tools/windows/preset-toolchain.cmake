# The Windows tree's toolchain (CMakePresets.json, "windows"): Qt for MinGW from the cache
# that tools/windows/qt-mingw.sh builds (BELVORAN_WINDOWS_CACHE, else the user's cache
# folder), MinGW-w64 under it, Debian's own Qt tools (moc, rcc, uic) for the host, and the
# test programs run under Wine (tools/wine-test.sh) by ctest.
if(DEFINED ENV{BELVORAN_WINDOWS_CACHE})
    set(belvoran_cache "$ENV{BELVORAN_WINDOWS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(belvoran_cache "$ENV{XDG_CACHE_HOME}/belvoran-windows")
else()
    set(belvoran_cache "$ENV{HOME}/.cache/belvoran-windows")
endif()
set(BELVORAN_QT_MINGW "${belvoran_cache}/qt6-mingw" CACHE PATH "Qt for MinGW (tools/windows/qt-mingw.sh)")
if(NOT EXISTS "${BELVORAN_QT_MINGW}/.complete")
    message(FATAL_ERROR "No Qt for MinGW at ${BELVORAN_QT_MINGW}: bash tools/windows/qt-mingw.sh builds it")
endif()
set(QT_CHAINLOAD_TOOLCHAIN_FILE "${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake" CACHE FILEPATH "")
set(QT_HOST_PATH /usr CACHE PATH "")
execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE belvoran_multiarch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(QT_HOST_PATH_CMAKE_DIR "/usr/lib/${belvoran_multiarch}/cmake" CACHE PATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../wine.sh" CACHE FILEPATH "")
include("${BELVORAN_QT_MINGW}/lib/cmake/Qt6/qt.toolchain.cmake")
