#!/usr/bin/env bash
# Start-up of the desktop window under Xvfb: from exec to the first command
# answered in the window, against a minimal WebKitGTK 4.1 window that loads a
# one-line page posting one fetch to a custom-scheme endpoint; median of
# alternating runs in one X server. Also the resident memory of each process
# tree (the window and WebKit's helper processes) at that first answer.
# Usage: bench/startup.sh BUILD_DIR (a Release build with -DSORVANE_BENCH=ON).
set -euo pipefail
build="${1:?usage: bench/startup.sh BUILD_DIR}"
ours="$build/bench/startup/bench_startup_ours"
minimal="$build/bench/startup/bench_startup_minimal"
for p in "$ours" "$minimal"; do
  [ -x "$p" ] || { echo "bench startup: $p is missing (build with -DSORVANE_BENCH=ON)" >&2; exit 1; }
done
runs="${SORVANE_BENCH_STARTUP_RUNS:-9}"
here="$(cd "$(dirname "$0")" && pwd)"
result="$(xvfb-run -a -s "-screen 0 1280x1024x24" python3 "$here/startup/driver.py" "$ours" "$minimal" "$runs")"
python3 - "$result" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
o, m = r["ours"], r["minimal"]
print("bench startup: ours %.0f ms, minimal window %.0f ms (median of runs, exec to first answer)" % (o["ms"], m["ms"]))
print("bench startup: resident memory at the first answer: ours %.1f MiB (window %.1f MiB), minimal %.1f MiB (window %.1f MiB)"
      % (o["treeKb"] / 1024, o["uiKb"] / 1024, m["treeKb"] / 1024, m["uiKb"] / 1024))
print("bench startup: ratio %.2f (goal 0.8)" % (m["ms"] / o["ms"]))
print("bench startup: memory ratio %.2f (goal 1.3)" % (o["treeKb"] / m["treeKb"]))
PY
