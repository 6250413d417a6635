#!/usr/bin/env bash
# bench/workspace-reopen.sh BUILD_DIR
# A workspace that remembers 8 folders of 20,000 small JPEG files each is
# opened and its reopen thread runs to its end; the reference, in the same
# program, is a FolderBrowser scanning the same 8 folders one after the other.
# WORKSPACE_REOPEN_ROUNDS (9) rounds, taking turns, from a warm cache; the
# ratio is the median of the rounds' ratios (reference time / our time),
# printed with their spread. Also the peak resident memory the reopen adds,
# per image held, in a process of its own.
set -euo pipefail
build="$1"
program="$build/bench/workspace-reopen/workspace_reopen_bench"
runs="${WORKSPACE_REOPEN_ROUNDS:-9}"
folders=8
files=20000

[ -x "$program" ] || { echo "bench workspace-reopen: $program not built (SORVANE_BENCH=ON)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/bench-workspace-reopen.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$program" create "$work/root" "$folders" "$files"

"$program" time "$work/root" "$runs" >"$work/times"
grep '^run ' "$work/times"
read -r ratio low high ours reference images < <(tail -n 1 "$work/times")
expected=$((folders * files))
if [ "$images" -ne "$expected" ]; then
  echo "bench workspace-reopen: the reopen opened $images of $expected images" >&2
  exit 1
fi
read -r per_image held < <("$program" memory "$work/root")
awk -v t="$ours" 'BEGIN { printf "workspace open + reopen:  %.1f ms (median)\n", t * 1000 }'
awk -v t="$reference" 'BEGIN { printf "FolderBrowser scans:      %.1f ms (median)\n", t * 1000 }'
awk -v l="$low" -v h="$high" -v n="$runs" 'BEGIN { printf "ratio per round: %.3f-%.3f over %d rounds\n", l, h, n }'
echo "bench workspace-reopen: memory $per_image bytes per image (goal 400)"
ratio=$(awk -v q="$ratio" 'BEGIN { printf "%.2f", q }')
echo "bench workspace-reopen: ratio $ratio (goal 0.9)"
