#!/usr/bin/env bash
# bench/apply-batch.sh BUILD_DIR
# Desktop::confirm_pending of 1,000 pending deletes of 1 MiB JPEG files (one
# batch: binding, plan, approval, execution into the staged Trash, history,
# session update) against a reference made in the same run: the floor of the
# same prescribed work done directly -- the same SQLite commits per operation
# and per batch under the same pragmas (WAL, synchronous FULL), one
# renameat2(RENAME_NOREPLACE) per file with the sync of both folders, and the
# same three BLAKE3 passes per file with hash_file. ROUNDS rounds, the sides
# taking turns (reference first), each run on a fresh data folder; the ratio
# is the median of the rounds' ratios (reference time / our time), and the
# spread of those ratios is printed with it. Then the commits per operation of
# each side (commit hooks), and its fsync/fdatasync calls per operation under
# strace (a run of one operation is subtracted, so opening the databases and
# reopening the folder are not counted).
#
# The work folder must be on a real disk (not tmpfs), or the durable commits
# cost nothing: BENCH_APPLY_DIR, else TMPDIR, else /tmp. XDG_DATA_HOME is
# pointed into the work folder so that every Trash move stays on its volume.
# Knobs: APPLY_COUNT (1000), APPLY_ROUNDS (7), APPLY_SYNC_COUNT (200).
set -euo pipefail
build="${1:?usage: bench/apply-batch.sh BUILD_DIR}"
exe="$build/bench/apply-batch/bench_apply_batch"
count="${APPLY_COUNT:-1000}"
rounds="${APPLY_ROUNDS:-7}"
sync_count="${APPLY_SYNC_COUNT:-200}"

if [ ! -x "$exe" ]; then
  echo "bench apply-batch: $exe not built (configure with -DSORVANE_BENCH=ON)" >&2
  exit 1
fi
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=support/strace.sh
. "$here/support/strace.sh"
# shellcheck source=support/rounds.sh
. "$here/support/rounds.sh"
require_strace

dir="$(mktemp -d "${BENCH_APPLY_DIR:-${TMPDIR:-/tmp}}/bench-apply-batch.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/xdg"
export XDG_DATA_HOME="$dir/xdg"
echo "work folder: $dir ($(stat -f -c %T "$dir"))"

# One timed run of `side` with `n` operations in "$dir/$side-$n": "SECONDS COMMITS".
timed() {
  local side="$1" n="$2"
  "$exe" prepare "$side" "$dir/$side-$n" "$n"
  sync
  "$exe" apply "$side" "$dir/$side-$n" "$n" | awk '{ print $2, $3 }'
}

times_ours=() times_reference=() ratios=() commits_ours="" commits_reference=""
for round in $(seq 1 "$rounds"); do
  read -r t_reference commits_reference < <(timed reference "$count")
  read -r t_ours commits_ours < <(timed ours "$count")
  times_reference+=("$t_reference")
  times_ours+=("$t_ours")
  ratio=$(awk -v r="$t_reference" -v o="$t_ours" 'BEGIN { printf "%.3f", r / o }')
  ratios+=("$ratio")
  awk -v r="$t_reference" -v o="$t_ours" -v n="$count" -v i="$round" -v q="$ratio" \
    'BEGIN { printf "round %d  reference %.3f ms, ours %.3f ms per operation: ratio %s\n", i, r * 1e3 / n, o * 1e3 / n, q }'
done
rm -rf "$dir/ours-$count" "$dir/reference-$count"

# fsync and fdatasync calls of one apply of `side` with `n` operations.
syncs() {
  local side="$1" n="$2"
  "$exe" prepare "$side" "$dir/$side-$n" "$n"
  strace -f --seccomp-bpf -c -e trace=fsync,fdatasync -o "$dir/$side-$n.strace" \
    "$exe" apply "$side" "$dir/$side-$n" "$n" >/dev/null
  rm -rf "${dir:?}/$side-$n"
  awk '$NF == "fsync" || $NF == "fdatasync" { s += $4 } END { print s + 0 }' "$dir/$side-$n.strace"
}
per_op_syncs() {
  local side="$1" many one
  many=$(syncs "$side" "$sync_count")
  one=$(syncs "$side" 1)
  awk -v m="$many" -v o="$one" -v n="$sync_count" 'BEGIN { printf "%.2f", (m - o) / (n - 1) }'
}
ours_syncs=$(per_op_syncs ours)
reference_syncs=$(per_op_syncs reference)

report() {
  awk -v name="$1" -v t="$2" -v c="$3" -v n="$count" -v s="$4" \
    'BEGIN { printf "%-10s %.3f ms per operation, %.3f commits per operation, %s fsync/fdatasync per operation\n", name ":", t * 1e3 / n, c / n, s }'
}
report ours "$(median "${times_ours[@]}")" "$commits_ours" "$ours_syncs"
report reference "$(median "${times_reference[@]}")" "$commits_reference" "$reference_syncs"
echo "prescribed commits: 5 per operation (intent, history row, claim, outcome, completion) + 4 per batch (binding, approval, session, finish)"
echo "ratio per round: $(spread "${ratios[@]}") over $rounds rounds (times above: medians)"
ratio=$(awk -v q="$(median "${ratios[@]}")" 'BEGIN { printf "%.2f", q }')
echo "bench apply-batch: ratio $ratio (goal 0.85)"
