#!/usr/bin/env bash
# bench/apply-batch.sh BUILD_DIR
# Desktop::confirm_pending of 1,000 pending deletes of 1 MiB JPEG files (one
# batch: binding, plan, approval, execution into the staged Trash, history,
# session update) against a reference made in the same run: the floor of the
# same prescribed work done directly -- the same SQLite commits per operation
# and per batch under the same pragmas (WAL, synchronous FULL), one
# renameat2(RENAME_NOREPLACE) per file with the sync of both folders, and the
# same three BLAKE3 passes per file with hash_file. Best of ROUNDS rounds per
# side, sides taking turns, each round on a fresh data folder. Then the
# commits per operation of each side (commit hooks), and its fsync/fdatasync
# calls per operation under strace (a run of one operation is subtracted, so
# opening the databases and reopening the folder are not counted).
#
# The work folder must be on a real disk (not tmpfs), or the durable commits
# cost nothing: BENCH_APPLY_DIR, else TMPDIR, else /tmp. XDG_DATA_HOME is
# pointed into the work folder so that every Trash move stays on its volume.
# Knobs: APPLY_COUNT (1000), APPLY_ROUNDS (3), APPLY_SYNC_COUNT (200).
set -euo pipefail
build="${1:?usage: bench/apply-batch.sh BUILD_DIR}"
exe="$build/bench/apply-batch/bench_apply_batch"
count="${APPLY_COUNT:-1000}"
rounds="${APPLY_ROUNDS:-3}"
sync_count="${APPLY_SYNC_COUNT:-200}"

if [ ! -x "$exe" ]; then
  echo "bench apply-batch: $exe not built (configure with -DSORVANE_BENCH=ON)" >&2
  exit 1
fi
# shellcheck source=support/strace.sh
. "$(cd "$(dirname "$0")" && pwd)/support/strace.sh"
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

best_ours="" best_reference="" commits_ours="" commits_reference=""
for round in $(seq 1 "$rounds"); do
  read -r t c < <(timed reference "$count")
  printf "round %d  reference: %.3f ms per operation\n" "$round" "$(awk -v t="$t" -v n="$count" 'BEGIN { print t * 1e3 / n }')"
  if [ -z "$best_reference" ] || awk -v a="$t" -v b="$best_reference" 'BEGIN { exit !(a < b) }'; then best_reference="$t"; fi
  commits_reference="$c"
  read -r t c < <(timed ours "$count")
  printf "round %d  ours:      %.3f ms per operation\n" "$round" "$(awk -v t="$t" -v n="$count" 'BEGIN { print t * 1e3 / n }')"
  if [ -z "$best_ours" ] || awk -v a="$t" -v b="$best_ours" 'BEGIN { exit !(a < b) }'; then best_ours="$t"; fi
  commits_ours="$c"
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
report ours "$best_ours" "$commits_ours" "$ours_syncs"
report reference "$best_reference" "$commits_reference" "$reference_syncs"
echo "prescribed commits: 5 per operation (intent, history row, claim, outcome, completion) + 4 per batch (binding, approval, session, finish)"
ratio=$(awk -v r="$best_reference" -v o="$best_ours" 'BEGIN { printf "%.2f", r / o }')
echo "bench apply-batch: ratio $ratio (goal 0.8)"
