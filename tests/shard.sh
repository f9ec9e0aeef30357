#!/usr/bin/env bash
# Runs a share of a QtTest program's functions, so that one long program can run as
# several ctest entries side by side:
#   tests/shard.sh PROGRAM I N [APART…]
# share I (1..N): every N-th function the program lists (-functions), from its I-th,
# leaving out those named APART (run by entries of their own).
set -euo pipefail
program=$1 share=$2 shares=$3
shift 3
mapfile -t functions < <("$program" -functions | sed -n 's/()$//p' | grep -Fvx -f <(printf '%s\n' "$@" "") |
    awk -v n="$shares" -v i="$share" '(NR - i) % n == 0')
if [ ${#functions[@]} -eq 0 ]; then
    echo "share $share of $shares of $program: no function" >&2
    exit 1
fi
exec "$program" "${functions[@]}"
