#!/usr/bin/env bash
# bench/scan.sh BUILD_DIR
# Times ScanJob::run over a folder of 100,000 small files (mostly photos, a
# few videos) against a plain readdir + fstatat loop over the same folder in
# the same program, best of 3 each, both from a warm cache.
set -euo pipefail
build="$1"
program="$build/bench/scan/scan_bench"
runs=3
count=100000

[ -x "$program" ] || { echo "bench scan: $program not built (SORVANE_BENCH=ON)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/bench-scan.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$program" create "$work/photos" "$count"

read -r ours reference kept < <("$program" time "$work/photos" "$runs")
if [ "$kept" -ne "$count" ]; then
  echo "bench scan: the scan kept $kept of $count files" >&2
  exit 1
fi
awk -v t="$ours" 'BEGIN { printf "ScanJob::run:             %.1f ms\n", t * 1000 }'
awk -v t="$reference" 'BEGIN { printf "readdir + fstatat loop:   %.1f ms\n", t * 1000 }'
ratio=$(awk -v r="$reference" -v o="$ours" 'BEGIN { printf "%.2f", r / o }')
echo "bench scan: ratio $ratio (goal 0.77)"
