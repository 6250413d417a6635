#!/usr/bin/env bash
# bench/workspace-reopen.sh BUILD_DIR
# A workspace that remembers 8 folders of 20,000 small JPEG files each is
# opened and its reopen thread runs to its end; the reference, in the same
# program, is a FolderBrowser scanning the same 8 folders one after the other.
# Best of 3 each, taking turns, from a warm cache. Also the peak resident
# memory the reopen adds, per image held, in a process of its own.
set -euo pipefail
build="$1"
program="$build/bench/workspace-reopen/workspace_reopen_bench"
runs=3
folders=8
files=20000

[ -x "$program" ] || { echo "bench workspace-reopen: $program not built (SORVANE_BENCH=ON)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/bench-workspace-reopen.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$program" create "$work/root" "$folders" "$files"

read -r ours reference images < <("$program" time "$work/root" "$runs")
expected=$((folders * files))
if [ "$images" -ne "$expected" ]; then
  echo "bench workspace-reopen: the reopen opened $images of $expected images" >&2
  exit 1
fi
read -r per_image held < <("$program" memory "$work/root")
awk -v t="$ours" 'BEGIN { printf "workspace open + reopen:  %.1f ms\n", t * 1000 }'
awk -v t="$reference" 'BEGIN { printf "FolderBrowser scans:      %.1f ms\n", t * 1000 }'
echo "bench workspace-reopen: memory $per_image bytes per image (goal 400)"
ratio=$(awk -v r="$reference" -v o="$ours" 'BEGIN { printf "%.2f", r / o }')
echo "bench workspace-reopen: ratio $ratio (goal 0.9)"
