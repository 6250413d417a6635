#!/usr/bin/env bash
# bench/phone-preview.sh BUILD_DIR
# 100 distinct 12-megapixel JPEGs (4000 x 3000, made here with ffmpeg)
# previewed at the phone's "detail" size (the 2048-pixel box) through the
# pairing service over TLS with 4 concurrent requests (a fresh workspace each
# round, so no preview is cached), against vipsthumbnail run 4 at a time on
# the same files (VIPS_CONCURRENCY=1, the same box and JPEG quality 80).
# Three rounds each, alternating; the best round of each side counts.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
service="$build/bench/support/bench_workspace_service"
rounds=3
count=100

[ -x "$service" ] || { echo "bench phone-preview: $service not built (SORVANE_BENCH=ON)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "bench phone-preview: ffmpeg is not installed" >&2; exit 1; }
command -v vipsthumbnail >/dev/null || { echo "bench phone-preview: vipsthumbnail is not installed (scripts/setup)" >&2; exit 1; }

# shellcheck source=support/workspace_service.sh
. "$here/support/workspace_service.sh"
make_scratch phone-preview

# Photo-like content: a moving test pattern with grain, every frame distinct.
mkdir -p "$dir/photos" "$dir/vips"
ffmpeg -loglevel error -y -f lavfi -i "testsrc2=s=4000x3000:r=25" -frames:v "$count" \
  -vf "format=yuv420p,noise=alls=14:allf=t" -q:v 3 "$dir/photos/photo%03d.jpg"
cat "$dir"/photos/*.jpg >/dev/null

ours_time() {
  start_workspace_service "$dir/photos"
  python3 "$here/phone-preview/preview_client.py" "$port" "$token" "$session" detail
  stop_workspace_service
}

vips_time() {
  local t0 t1
  t0=$(date +%s.%N)
  printf '%s\0' "$dir"/photos/*.jpg |
    VIPS_CONCURRENCY=1 xargs -0 -n 1 -P 4 vipsthumbnail -s 2048 -o "$dir/vips/%s.jpg[Q=80]"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

best_ours=""
best_vips=""
for round in $(seq "$rounds"); do
  theirs=$(vips_time)
  ours_time >"$dir/took"
  ours=$(cat "$dir/took")
  echo "round $round: phone previews $ours s; vipsthumbnail, 4 at a time, $theirs s ($count files)" >&2
  best_ours=$(awk -v a="$ours" -v b="${best_ours:-$ours}" 'BEGIN { print (a < b ? a : b) }')
  best_vips=$(awk -v a="$theirs" -v b="${best_vips:-$theirs}" 'BEGIN { print (a < b ? a : b) }')
done
ratio=$(awk -v a="$best_ours" -v b="$best_vips" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
echo "bench phone-preview: ratio $ratio (goal 0.9)"
