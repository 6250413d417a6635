#!/usr/bin/env bash
# Time to the first HLS segment of a ~20 s 1080p video with audio: through
# Playback (fresh cache, segment 0) against ffmpeg started directly with the
# same arguments, polled every millisecond for its first file. Best of three
# each, alternating, in the same run.
# Usage: bench/hls-first-segment.sh BUILD_DIR (a Release build with -DSORVANE_BENCH=ON).
set -euo pipefail
build="${1:?usage: bench/hls-first-segment.sh BUILD_DIR}"
program="$build/bench/hls-first-segment/bench_hls_first_segment"
[ -x "$program" ] || { echo "bench hls-first-segment: $program is missing (build with -DSORVANE_BENCH=ON)" >&2; exit 1; }
ffmpeg="$(command -v ffmpeg)" || { echo "bench hls-first-segment: ffmpeg is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
video="$work/clip.mp4"
"$ffmpeg" -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=20" \
  -f lavfi -i "sine=frequency=440:duration=20" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$video"
duration_ms=20000

best_ours=""
best_direct=""
min() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b < a) print b; else print a }'; }
for run in 1 2 3; do
  ours=$("$program" ours "$ffmpeg" "$video" "$duration_ms" "$work/ours-$run")
  mkdir -p "$work/direct-$run"
  direct=$("$program" direct "$ffmpeg" "$video" "$duration_ms" "$work/direct-$run")
  best_ours=$(min "$best_ours" "$ours")
  best_direct=$(min "$best_direct" "$direct")
done
printf 'bench hls-first-segment: Playback %.3f s, ffmpeg direct %.3f s (best of 3)\n' "$best_ours" "$best_direct"
ratio=$(awk -v d="$best_direct" -v o="$best_ours" 'BEGIN { printf "%.2f", d / o }')
echo "bench hls-first-segment: ratio $ratio (goal 0.9)"
