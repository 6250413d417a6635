#!/usr/bin/env bash
# bench/media-stream.sh BUILD_DIR
# Throughput of one streamed 1 GiB media read ("x-sorvane-stream" "1")
# through the pairing service, against a minimal Beast TLS 1.3 server sending
# the same file with Beast's file body. curl over 127.0.0.1, three rounds
# each, alternating; the best round of each side counts.
set -euo pipefail
build="$1"
service="$build/bench/media-stream/media_stream_service"
minimal="$build/bench/media-stream/media_stream_minimal"
rounds=3
size_mib=1024

command -v curl >/dev/null || { echo "bench media-stream: curl is not installed" >&2; exit 1; }
for p in "$service" "$minimal"; do
  [ -x "$p" ] || { echo "bench media-stream: $p not built (SORVANE_BENCH=ON)" >&2; exit 1; }
done

dir="$(mktemp -d "${TMPDIR:-/tmp}/bench-media-stream.XXXXXX")"
pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$dir/video.mp4"
expected=$((size_mib * 1024 * 1024))

# Each server runs until its standard input (a fifo held open here) closes.
mkfifo "$dir/service.in" "$dir/minimal.in"
"$service" "$dir/video.mp4" <"$dir/service.in" >"$dir/service.out" &
pids+=($!)
exec 3>"$dir/service.in"
"$minimal" "$dir/video.mp4" <"$dir/minimal.in" >"$dir/minimal.out" &
pids+=($!)
exec 4>"$dir/minimal.in"
for _ in $(seq 300); do
  [ "$(wc -l <"$dir/service.out")" -ge 2 ] && [ -s "$dir/minimal.out" ] && break
  sleep 0.1
done
service_port=$(sed -n 1p "$dir/service.out")
token=$(sed -n 2p "$dir/service.out")
minimal_port=$(sed -n 1p "$dir/minimal.out")

fetch() {  # url -> bytes per second (fails unless the whole file came as 206)
  local out
  out=$(curl -sk --http1.1 -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' \
    -H "Authorization: Bearer $token" -H "x-sorvane-stream: 1" "$1")
  read -r code bytes speed <<<"$out"
  if [ "$code" != 206 ] || [ "$bytes" != "$expected" ]; then
    echo "bench media-stream: $1 answered $code with $bytes bytes" >&2
    return 1
  fi
  echo "$speed"
}

best_ours=0
best_reference=0
for round in $(seq "$rounds"); do
  ours=$(fetch "https://127.0.0.1:$service_port/v1/media/session-bench-folder/video")
  reference=$(fetch "https://127.0.0.1:$minimal_port/v1/media/session-bench-folder/video")
  echo "round $round: pairing service $(awk -v s="$ours" 'BEGIN { printf "%.0f", s / 1048576 }') MiB/s;" \
    "minimal Beast server $(awk -v s="$reference" 'BEGIN { printf "%.0f", s / 1048576 }') MiB/s" >&2
  best_ours=$(awk -v a="$ours" -v b="$best_ours" 'BEGIN { print (a > b ? a : b) }')
  best_reference=$(awk -v a="$reference" -v b="$best_reference" 'BEGIN { print (a > b ? a : b) }')
done
ratio=$(awk -v a="$best_ours" -v b="$best_reference" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "bench media-stream: ratio $ratio (goal 0.7)"
