#!/usr/bin/env bash
# The device service as a ctest fixture of the Windows tests:
#   devsim-service.sh start FOLDER DEVSIM   starts it in FOLDER (its port in FOLDER/port,
#                                           its devices at FOLDER/com30) and returns
#   devsim-service.sh stop FOLDER           ends it
# The service is the run's own: its folder is in the build tree, its port a free one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=$1
folder=$2
case "$action" in
start)
    devsim=$3
    "$0" stop "$folder"
    mkdir -p "$folder"
    rm -f "$folder/port" "$folder/com30"
    # Apart from ctest's pipes (a service holding them open would keep ctest waiting).
    setsid python3 "$here/devsim-service.py" "$devsim" "$folder/com30" "$folder/port" \
        </dev/null >"$folder/service.log" 2>&1 &
    echo $! >"$folder/pid"
    for _ in $(seq 100); do
        [ -f "$folder/port" ] && exit 0
        sleep 0.1
    done
    echo "the device service did not start:" >&2
    cat "$folder/service.log" >&2
    exit 1
    ;;
stop)
    if [ -f "$folder/pid" ]; then
        pid=$(cat "$folder/pid")
        # The service leads a group of its own, its devices in it.
        kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        rm -f "$folder/pid" "$folder/port"
    fi
    ;;
*)
    echo "usage: $0 start FOLDER DEVSIM | stop FOLDER" >&2
    exit 2
    ;;
esac
