#!/usr/bin/env bash
# Preview decoding against vipsthumbnail: four 12-megapixel JPEGs (4000x3000)
# made here with ffmpeg, previews at the 384 and 2048 boxes, quality 80, one
# thread each, one process per tool and box over all files; best of three.
# Usage: bench/preview.sh BUILD_DIR (a Release build with -DSORVANE_BENCH=ON).
set -euo pipefail
build="${1:?usage: bench/preview.sh BUILD_DIR}"
program="$build/bench/preview/bench_preview"
[ -x "$program" ] || { echo "bench preview: $program is missing (build with -DSORVANE_BENCH=ON)" >&2; exit 1; }
if ! command -v vipsthumbnail >/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends libvips-tools >/dev/null
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/ours" "$work/vips"

# Photo-like content: moving test patterns with grain, at a typical camera quality.
sources=(testsrc2 mandelbrot "cellauto=rule=110:s=4000x3000" "life=s=4000x3000:mold=10:ratio=0.5")
i=0
for src in "${sources[@]}"; do
  i=$((i + 1))
  case "$src" in
    testsrc2|mandelbrot) input="$src=s=4000x3000" ;;
    *) input="$src" ;;
  esac
  ffmpeg -loglevel error -y -f lavfi -i "$input" -frames:v 1 \
    -vf "format=yuv420p,noise=alls=14:allf=t" -q:v 3 "$work/in/photo$i.jpg"
done
files=("$work"/in/*.jpg)

now() { date +%s.%N; }
# best_of CMD...: the shortest wall time of three runs, in seconds.
best_of() {
  local best=""
  for _ in 1 2 3; do
    local t0 t1 d
    t0=$(now)
    "$@" >/dev/null 2>&1
    t1=$(now)
    d=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$d < $best" | bc -l)" = 1 ]; then best=$d; fi
  done
  echo "$best"
}

export VIPS_CONCURRENCY=1
total_ours=0
total_vips=0
for box in 384 2048; do
  ours=$(best_of "$program" "$box" "$work/ours" "${files[@]}")
  vips=$(best_of vipsthumbnail -s "$box" -o "$work/vips/%s.jpg[Q=80]" "${files[@]}")
  printf 'bench preview: box %s: ours %.3f s, vipsthumbnail %.3f s (%d files)\n' "$box" "$ours" "$vips" "${#files[@]}"
  total_ours=$(echo "$total_ours + $ours" | bc -l)
  total_vips=$(echo "$total_vips + $vips" | bc -l)
done
ratio=$(echo "$total_vips / $total_ours" | bc -l)
printf 'bench preview: ratio %.2f (goal 1.0)\n' "$ratio"
