#!/usr/bin/env bash
# bench/workspace-reopen.sh BUILD_DIR
# A workspace that remembers 8 folders of 20,000 small JPEG files each is
# opened and its reopen thread runs to its end; the reference, run by the same
# program, is a FolderBrowser scanning the same 8 folders one after the other.
# WORKSPACE_REOPEN_ROUNDS (21) rounds with the folders in the file system's
# cache; in each, the reference and then ours run once, each in a fresh
# process of its own, as the workspace reopens its folders once at start-up.
# The ratio is the median of the rounds' ratios (reference time / our time),
# printed with their spread. Also the peak resident memory the reopen adds,
# per image held, in a process of its own.
set -euo pipefail
build="$1"
program="$build/bench/workspace-reopen/workspace_reopen_bench"
rounds="${WORKSPACE_REOPEN_ROUNDS:-21}"
folders=8
files=20000

# shellcheck source=support/rounds.sh
. "$(cd "$(dirname "$0")" && pwd)/support/rounds.sh"
[ -x "$program" ] || { echo "bench workspace-reopen: $program not built (SORVANE_BENCH=ON)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/bench-workspace-reopen.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$program" create "$work/root" "$folders" "$files"
"$program" time "$work/root" browser >/dev/null  # the folders into the cache

expected=$((folders * files))
all_ours=() all_reference=() ratios=()
for round in $(seq "$rounds"); do
  read -r reference images < <("$program" time "$work/root" browser)
  read -r ours opened < <("$program" time "$work/root" workspace)
  if [ "$opened" -ne "$expected" ] || [ "$images" -ne "$expected" ]; then
    echo "bench workspace-reopen: the reopen opened $opened and the browser $images of $expected images" >&2
    exit 1
  fi
  ratio=$(awk -v r="$reference" -v o="$ours" 'BEGIN { printf "%.3f", r / o }')
  awk -v i="$round" -v o="$ours" -v r="$reference" -v q="$ratio" \
    'BEGIN { printf "round %d: workspace %.1f ms, FolderBrowser scans %.1f ms, ratio %s\n", i, o * 1000, r * 1000, q }'
  all_ours+=("$ours")
  all_reference+=("$reference")
  ratios+=("$ratio")
done
ours=$(median "${all_ours[@]}")
reference=$(median "${all_reference[@]}")
read -r per_image held < <("$program" memory "$work/root")
awk -v t="$ours" 'BEGIN { printf "workspace open + reopen:  %.1f ms (median)\n", t * 1000 }'
awk -v t="$reference" 'BEGIN { printf "FolderBrowser scans:      %.1f ms (median)\n", t * 1000 }'
echo "ratio per round: $(spread "${ratios[@]}") over $rounds rounds"
echo "bench workspace-reopen: memory $per_image bytes per image (goal 400)"
ratio=$(awk -v q="$(median "${ratios[@]}")" 'BEGIN { printf "%.2f", q }')
echo "bench workspace-reopen: ratio $ratio (goal 0.9)"
