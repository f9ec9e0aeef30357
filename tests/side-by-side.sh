#!/usr/bin/env bash
# Runs rows of a QtTest program that wait on the line most of their time each in a process
# of its own, all at once, and passes when every one passed:
#   tests/side-by-side.sh PROGRAM [FUNCTION…]
# with no FUNCTION, every function of the program. A row at the device's real pace keeps
# a core busy for a fraction of its time: side by side, the rows take about as long as
# the longest of them. Each row's report is printed whole after the others', in order.
set -uo pipefail
program=$1
shift
class_and_rows=$("$program" -datatags) || exit 1
if [ $# -eq 0 ]; then
    mapfile -t functions < <("$program" -functions | sed -n 's/()$//p')
else
    functions=("$@")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pids=()
names=()
for function in "${functions[@]}"; do
    # "Class function row" for each row; "Class function" alone for a function without rows.
    mapfile -t rows < <(printf '%s\n' "$class_and_rows" | awk -v f="$function" '$2 == f {
        sub(/^[^ ]+ [^ ]+ ?/, ""); print }')
    [ ${#rows[@]} -gt 0 ] || rows=("")
    for row in "${rows[@]}"; do
        which=$function${row:+:$row}
        "$program" "$which" >"$work/${#pids[@]}.out" 2>&1 &
        pids+=($!)
        names+=("$which")
    done
done

failed=()
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed+=("${names[$i]}")
done
for i in "${!pids[@]}"; do
    cat "$work/$i.out"
done
echo "${#pids[@]} rows side by side, ${#failed[@]} failed${failed:+: $(printf '%s; ' "${failed[@]}")}"
[ ${#failed[@]} -eq 0 ]
