#!/usr/bin/env bash
# bench/image-page.sh BUILD_DIR
# A phone's "list_images" at limit 100 over 100 photos of 8 MB through the
# pairing service over TLS (a fresh workspace: nothing of the page cached by
# it), against hashing the same 100 files with hash_file on 4 threads. The
# files are in the system's page cache for both sides. IMAGE_PAGE_ROUNDS (9)
# rounds, the reference first in each; the ratio is the median of the rounds'
# ratios (reference time / our time), printed with their spread.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
service="$build/bench/support/bench_workspace_service"
reference="$build/bench/image-page/image_page_reference"
rounds="${IMAGE_PAGE_ROUNDS:-9}"

for p in "$service" "$reference"; do
  [ -x "$p" ] || { echo "bench image-page: $p not built (SORVANE_BENCH=ON)" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "bench image-page: ffmpeg is not installed" >&2; exit 1; }

# shellcheck source=support/workspace_service.sh
. "$here/support/workspace_service.sh"
# shellcheck source=support/rounds.sh
. "$here/support/rounds.sh"
make_scratch image-page

# One 12-megapixel JPEG, then 100 photos of exactly 8,000,000 bytes: the same
# picture, each with its own random tail after the end of the image.
mkdir -p "$dir/photos"
ffmpeg -loglevel error -y -f lavfi -i "testsrc2=s=4000x3000" -frames:v 1 -q:v 2 "$dir/base.jpg"
base_size=$(stat -c %s "$dir/base.jpg")
[ "$base_size" -lt 8000000 ] || { echo "bench image-page: the base photo is over 8 MB" >&2; exit 1; }
for i in $(seq -w 1 100); do
  { cat "$dir/base.jpg"; head -c $((8000000 - base_size)) /dev/urandom; } >"$dir/photos/photo$i.jpg"
done
cat "$dir"/photos/*.jpg >/dev/null

# One service per round: nothing the workspace keeps from one page helps the next.
page_time() {
  start_workspace_service "$dir/photos"
  python3 "$here/image-page/page_client.py" "$port" "$token" "$session"
  stop_workspace_service
}

all_ours=() all_reference=() ratios=()
for round in $(seq "$rounds"); do
  theirs=$("$reference" "$dir"/photos/*.jpg)
  page_time >"$dir/took"
  ours=$(cat "$dir/took")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", (a > 0 ? b / a : 0) }')
  echo "round $round: image page $ours s; hash_file on 4 threads $theirs s; ratio $ratio" >&2
  all_ours+=("$ours")
  all_reference+=("$theirs")
  ratios+=("$ratio")
done
echo "median: image page $(median "${all_ours[@]}") s; hash_file on 4 threads $(median "${all_reference[@]}") s"
echo "ratio per round: $(spread "${ratios[@]}") over $rounds rounds"
ratio=$(awk -v q="$(median "${ratios[@]}")" 'BEGIN { printf "%.2f", q }')
echo "bench image-page: ratio $ratio (goal 0.85)"
