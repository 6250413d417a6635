#!/usr/bin/env bash
# bench/journal.sh BUILD_DIR
# Applies 1,000 Trash operations of 1 MiB files through the operation journal
# and the safe executor (plan -> approve -> claim -> verified move into the
# staged Trash folder -> record) against a reference made in the same run:
# the same file moves as renameat2(RENAME_NOREPLACE) with one SQLite commit
# each under the same pragmas (WAL, synchronous FULL). Best of ROUNDS rounds
# per side. Then counts fsync/fdatasync calls per operation of each side
# under strace (a run of one operation is subtracted, so opening the
# database is not counted).
#
# The work folder must be on a real disk (not tmpfs), or the durable commits
# cost nothing: BENCH_JOURNAL_DIR, else TMPDIR, else /tmp.
# Knobs: JOURNAL_COUNT (1000), JOURNAL_ROUNDS (3), JOURNAL_SYNC_COUNT (200).
set -euo pipefail
build="${1:?usage: bench/journal.sh BUILD_DIR}"
exe="$build/bench/journal/bench_journal"
count="${JOURNAL_COUNT:-1000}"
rounds="${JOURNAL_ROUNDS:-3}"
sync_count="${JOURNAL_SYNC_COUNT:-200}"

if [ ! -x "$exe" ]; then
  echo "bench journal: $exe not built (configure with -DSORVANE_BENCH=ON)" >&2
  exit 1
fi
# shellcheck source=support/strace.sh
. "$(cd "$(dirname "$0")" && pwd)/support/strace.sh"
require_strace

dir="$(mktemp -d "${BENCH_JOURNAL_DIR:-${TMPDIR:-/tmp}}/bench-journal.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
echo "work folder: $dir ($(stat -f -c %T "$dir"))"

"$exe" "$dir/time" "$count" "$rounds" both | tee "$dir/time.out"
ours=$(awk '$1 == "ours" { print $2 }' "$dir/time.out")
reference=$(awk '$1 == "reference" { print $2 }' "$dir/time.out")
rm -rf "$dir/time"

# fsync and fdatasync calls of one run of `side` with `n` operations.
syncs() {
  local side="$1" n="$2"
  strace -f --seccomp-bpf -c -e trace=fsync,fdatasync -o "$dir/$side-$n.strace" \
    "$exe" "$dir/$side-$n" "$n" 1 "$side" >/dev/null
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

awk -v t="$ours" -v s="$ours_syncs" 'BEGIN { printf "ours:      %.3f ms per operation, %s fsync/fdatasync per operation\n", t * 1e3, s }'
awk -v t="$reference" -v s="$reference_syncs" 'BEGIN { printf "reference: %.3f ms per operation, %s fsync/fdatasync per operation\n", t * 1e3, s }'
echo "prescribed durable commits per operation: enqueue, claim, record (3), plus one approval per batch"
ratio=$(awk -v r="$reference" -v o="$ours" 'BEGIN { printf "%.2f", r / o }')
echo "bench journal: ratio $ratio (goal 0.5)"
