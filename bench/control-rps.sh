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
# CONTROL_RPS_SECONDS shortens (or lengthens) each run; 20 s by default.
seconds="${CONTROL_RPS_SECONDS:-20}"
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
LUA

rps() {  # port -> requests per second
  BENCH_TOKEN="$token" wrk -t 4 -c "$connections" -d "${seconds}s" -s "$dir/control.lua" \
    "https://127.0.0.1:$1/v1/control" 2>"$dir/wrk.err" | tee "$dir/wrk.out" >&2
  cat "$dir/wrk.err" >&2
  # wrk counts every reply; a refusal (503 when all 8 job permits are taken)
  # closes its connection, so the next request on it pays a new TLS handshake.
  # wrk prints "Non-2xx or 3xx responses" only when there were some.
  local refused
  refused=$(awk '/^  Non-2xx or 3xx responses:/ { print $5 }' "$dir/wrk.out")
  echo "non-2xx replies (each closes its connection): ${refused:-0}" >&2
  awk '/^Requests\/sec:/ { print $2 }' "$dir/wrk.out"
}

ours=$(rps "$service_port")
reference=$(rps "$minimal_port")
echo "pairing service: $ours requests/s; minimal Beast server: $reference requests/s" >&2
ratio=$(awk -v a="$ours" -v b="$reference" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "bench control-rps: ratio $ratio (goal 0.7)"
