# Sourced by the benchmark scripts of a phone's review. Needs $service
# (bench_workspace_service).
#
# make_scratch NAME: makes the scratch folder $dir, removed (with every
# service started here stopped) when the script exits.
make_scratch() {
  dir="$(mktemp -d "${TMPDIR:-/tmp}/bench-$1.XXXXXX")"
  pids=()
  trap cleanup_scratch EXIT
}

cleanup_scratch() {
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
#
# start_workspace_service PHOTO_DIR: starts the service over a fresh data
# folder with PHOTO_DIR open and sets $port, $token and $session; the service
# runs until stop_workspace_service.
start_workspace_service() {
  rm -rf "$dir/data" && mkdir "$dir/data"
  rm -f "$dir/service.in" "$dir/service.out"
  mkfifo "$dir/service.in"
  "$service" "$dir/data" "$1" <"$dir/service.in" >"$dir/service.out" &
  service_pid=$!
  pids+=("$service_pid")
  exec 3>"$dir/service.in"
  for _ in $(seq 600); do [ "$(wc -l <"$dir/service.out")" -ge 3 ] && break; sleep 0.1; done
  port=$(sed -n 1p "$dir/service.out")
  token=$(sed -n 2p "$dir/service.out")
  session=$(sed -n 3p "$dir/service.out")
  [ -n "$session" ] || { echo "bench: the workspace service did not start" >&2; return 1; }
}

stop_workspace_service() {
  exec 3>&-
  wait "$service_pid"
}
