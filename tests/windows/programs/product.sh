# The product (sourced by run-under-wine.sh): each program has its icon, version
# information and manifest (UTF-8 code page, DPI awareness, run as the user); the product
# folder has no debug information and holds the licence texts of Qt and the MinGW
# runtime; the zip holds the folder; the installer installs it silently under Wine with a
# Start Menu entry and an uninstaller, the installed programs run, and the uninstaller
# removes them.
for exe in belvoran-update belvoran-flash; do
    x86_64-w64-mingw32-windres -i "$out/product/$exe.exe" -O rc -o "$work/$exe.rc" 2>/dev/null
    if grep -q "ICON" "$work/$exe.rc" && grep -q "VALUE \"OriginalFilename\", \"$exe.exe\"" "$work/$exe.rc" &&
        grep -q 'activeCodePage' "$work/$exe.rc" && grep -q 'PerMonitorV2' "$work/$exe.rc" &&
        grep -q 'asInvoker' "$work/$exe.rc"; then
        pass "$exe.exe has its icon, version information and manifest"
    else
        fail "$exe.exe has its icon, version information and manifest"
    fi
done
debug=$(for f in "$out"/product/*.exe "$out"/product/*.dll "$out"/product/*/*.dll; do
    x86_64-w64-mingw32-objdump -h "$f" | grep -q ' \.debug_' && basename "$f"
done)
if [ -z "$debug" ] && [ -f "$out/product/licenses/qt/LGPL-3.0-only.txt" ] &&
    [ -f "$out/product/licenses/mingw/gcc-runtime-copyright.txt" ] &&
    [ -f "$out/product/licenses/mingw/winpthreads-copyright.txt" ] && [ -f "$out/product/LICENSES.txt" ]; then
    pass "the product folder has no debug information and the licence texts ($(du -sm "$out/product" | cut -f1) MB)"
else
    fail "the product folder has no debug information (debug in: ${debug:-none}) and the licence texts"
fi
zip=$(ls "$out"/packages/belvoran-update-*-windows-x64.zip 2>/dev/null | head -1)
installer=$(ls "$out"/packages/belvoran-update-*-windows-x64.exe 2>/dev/null | head -1)
if [ -n "$zip" ] && python3 - "$zip" "$out/product" <<'PY'; then
import os, sys, zipfile
names = {n.split('/', 1)[1] for n in zipfile.ZipFile(sys.argv[1]).namelist() if '/' in n and not n.endswith('/')}
product = {os.path.relpath(os.path.join(d, f), sys.argv[2]) for d, _, fs in os.walk(sys.argv[2]) for f in fs}
sys.exit(0 if names == product else 1)
PY
    pass "the zip holds the product folder ($(du -k "$zip" | cut -f1) KB)"
else
    fail "the zip holds the product folder"
fi
if [ -n "$installer" ]; then
    export WINEPREFIX=$BELVORAN_WINEPREFIX
    installed='C:\BelvoranTestInstall' # (NSIS takes /D= unquoted: no space)
    unix_installed=$(winepath -u "$installed" 2>/dev/null)
    rm -rf "$unix_installed"
    timeout 300 "$wine" "$installer" /S "/D=$installed" >"$work/install.out" 2>&1
    # (All users' Start Menu, or the user's where the installer did not run as administrator.)
    menu=$(winepath -u 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Belvoran Update' 2>/dev/null)
    [ -d "$menu" ] || menu=$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')"'\Microsoft\Windows\Start Menu\Programs\Belvoran Update' 2>/dev/null)
    version=$(timeout 120 "$wine" "$unix_installed/belvoran-flash.exe" --version 2>/dev/null | tr -d '\r')
    if [ -f "$unix_installed/belvoran-update.exe" ] && [ -f "$unix_installed/Uninstall.exe" ] &&
        [ -f "$menu/Belvoran Update.lnk" ] && [ "$version" = "belvoran-flash 0.2" ]; then
        pass "the installer ($(du -k "$installer" | cut -f1) KB) installs the programs with a Start Menu entry and an uninstaller; the installed belvoran-flash.exe runs"
    else
        fail "the installer installs the programs with a Start Menu entry and an uninstaller (version: $version)"
        ls "$unix_installed" "$menu" 2>&1 | head
    fi
    timeout 300 "$wine" "$unix_installed/Uninstall.exe" /S >"$work/uninstall.out" 2>&1
    # (NSIS's uninstaller runs on from a copy of itself in the temporary folder and
    # returns at once: it has finished when the programs and the entry are gone.)
    for _ in $(seq 600); do
        [ -f "$unix_installed/belvoran-update.exe" ] || [ -f "$menu/Belvoran Update.lnk" ] || break
        sleep 0.2
    done
    if [ ! -f "$unix_installed/belvoran-update.exe" ] && [ ! -f "$menu/Belvoran Update.lnk" ]; then
        pass "the uninstaller removes the programs and the Start Menu entry"
    else
        fail "the uninstaller removes the programs and the Start Menu entry"
    fi
else
    fail "the installer was made"
fi
