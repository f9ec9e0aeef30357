#!/usr/bin/env bash
# Runs a share of a Windows test program's rows under Wine, so that one long program runs
# as several ctest entries side by side:
#   tests/windows/wine-share.sh PROGRAM REPORT I N FUNCTION…
# share I (1..N): every N-th row (from the I-th) of the named functions (all when none is
# named), in the order the program lists them (-datatags), each row named as FUNCTION:ROW
# (a function without rows by its name); the program's report goes to REPORT (QtTest's
# txt). The rows are split rather than the functions: one function holds most of the
# program's time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wine=$here/../../tools/wine.sh
program=$1 report=$2 share=$3 shares=$4
shift 4
# (-datatags prints "CLASS FUNCTION ROW…", or "CLASS FUNCTION" for a function without rows.)
mapfile -t rows < <("$wine" "$program" -datatags </dev/null | tr -d '\r' |
    awk -v n="$shares" -v i="$share" -v wanted="$*" '
        BEGIN { split(wanted, list, " "); for (k in list) keep[list[k]] = 1 }
        wanted == "" || $2 in keep {
            row = $0
            sub(/^[^ ]+ [^ ]+ ?/, "", row)
            if ((count++ - (i - 1)) % n == 0) print (row == "" ? $2 : $2 ":" row)
        }')
if [ ${#rows[@]} -eq 0 ]; then
    echo "share $share of $shares of $program: no row" >&2
    exit 1
fi
echo "share $share of $shares: ${#rows[@]} rows"
status=0
"$wine" "$program" -o "$report,txt" "${rows[@]}" </dev/null || status=$?
# (The report is a file: what failed is shown here too.)
[ "$status" = 0 ] || grep -A2 -E '^(FAIL!|QFATAL|Totals)' "$report" || true
exit "$status"
