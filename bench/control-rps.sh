#!/usr/bin/env bash
# bench/control-rps.sh BUILD_DIR
# Requests per second of the pairing service answering the "list_sessions"
# control request (authentication and a workspace call, each a blocking job)
# against a minimal Beast TLS 1.3 server answering the same bytes. wrk, 20 s,
# 16 connections, 127.0.0.1 only.
set -euo pipefail
build="$1"
service="$build/bench/control-rps/control_rps_service"
minimal="$build/bench/control-rps/control_rps_minimal"
seconds=20
connections=16

if ! command -v wrk >/dev/null; then
  apt-get install -y wrk >/dev/null || { echo "bench control-rps: wrk is not installed" >&2; exit 1; }
fi
for p in "$service" "$minimal"; do
  [ -x "$p" ] || { echo "bench control-rps: $p not built (SORVANE_BENCH=ON)" >&2; exit 1; }
done

dir="$(mktemp -d "${TMPDIR:-/tmp}/bench-control-rps.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# Each server runs until its standard input (a fifo held open here) closes.
mkfifo "$dir/service.in" "$dir/minimal.in"
"$service" <"$dir/service.in" >"$dir/service.out" &
pids+=($!)
exec 3>"$dir/service.in"
for _ in $(seq 300); do [ "$(wc -l <"$dir/service.out")" -ge 3 ] && break; sleep 0.1; done
service_port=$(sed -n 1p "$dir/service.out")
token=$(sed -n 2p "$dir/service.out")
sed -n 3p "$dir/service.out" | tr -d '\n' >"$dir/body.json"

"$minimal" "$dir/body.json" <"$dir/minimal.in" >"$dir/minimal.out" &
pids+=($!)
exec 4>"$dir/minimal.in"
for _ in $(seq 300); do [ -s "$dir/minimal.out" ] && break; sleep 0.1; done
minimal_port=$(sed -n 1p "$dir/minimal.out")

cat >"$dir/control.lua" <<'LUA'
wrk.method = "POST"
wrk.path = "/v1/control"
wrk.body = '{"version":2,"requestId":"bench","type":"list_sessions"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
local bad = 0
response = function(status, headers, body)
  if status ~= 200 then bad = bad + 1 end
end
done = function(summary, latency, requests)
  io.stderr:write(string.format("non-200 replies: %d\n", bad))
end
LUA

rps() {  # port -> requests per second
  BENCH_TOKEN="$token" wrk -t 4 -c "$connections" -d "${seconds}s" -s "$dir/control.lua" \
    "https://127.0.0.1:$1/v1/control" 2>"$dir/wrk.err" | tee "$dir/wrk.out" >&2
  cat "$dir/wrk.err" >&2
  awk '/^Requests\/sec:/ { print $2 }' "$dir/wrk.out"
}

ours=$(rps "$service_port")
reference=$(rps "$minimal_port")
echo "pairing service: $ours requests/s; minimal Beast server: $reference requests/s" >&2
ratio=$(awk -v a="$ours" -v b="$reference" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "bench control-rps: ratio $ratio (goal 0.7)"
