#!/usr/bin/env bash
# bench/hash.sh BUILD_DIR
# Times hashing::hash_file on a 1 GiB file from the page cache against b3sum
# (multi-threaded, its default) on the same file. The two take turns, round
# after round, and the best of each counts, so that a busy moment of a shared
# machine weighs on both alike.
set -euo pipefail
build="$1"
program="$build/bench/hash/hash_bench"
rounds=5

command -v b3sum >/dev/null || { echo "bench hash: b3sum is not installed" >&2; exit 1; }
[ -x "$program" ] || { echo "bench hash: $program not built (SORVANE_BENCH=ON)" >&2; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/bench-hash.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
file="$dir/data"
head -c 1073741824 /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
# Warm the page cache so both sides read from memory.
cat "$file" >/dev/null
cat "$file" >/dev/null

now() { date +%s.%N; }
faster() { awk -v t="$1" -v b="$2" 'BEGIN { exit !(b == "" || t < b) }'; }
b3_best=""
our_best=""
b3_digest=""
our_digest=""
for _ in $(seq "$rounds"); do
  start=$(now)
  b3_digest=$(b3sum --no-names "$file")
  end=$(now)
  took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
  if faster "$took" "$b3_best"; then b3_best=$took; fi
  read -r our_digest took < <("$program" parallel "$file" 1)
  if faster "$took" "$our_best"; then our_best=$took; fi
done
read -r single_digest single_best < <("$program" single "$file" 1)

rate() { awk -v n="$bytes" -v t="$1" 'BEGIN { printf "%.2f GiB/s (%.3f s)", n / t / 1073741824, t }'; }
echo "hash_file (multi-threaded): $(rate "$our_best")"
echo "b3sum (multi-threaded):     $(rate "$b3_best")"
echo "hash_file (single thread):  $(rate "$single_best")"
if [ "$our_digest" != "$b3_digest" ] || [ "$single_digest" != "$b3_digest" ]; then
  echo "bench hash: digests differ: ours $our_digest / $single_digest, b3sum $b3_digest" >&2
  exit 1
fi
ratio=$(awk -v b="$b3_best" -v o="$our_best" 'BEGIN { printf "%.2f", b / o }')
echo "bench hash: ratio $ratio (goal 0.85)"
