#!/usr/bin/env bash
# bench/ui-first-page.sh BUILD_DIR
# With a folder of 2,000 photos (4000x3000 JPEGs of about 3 MB) open in
# sorvane-devserver, the interface in headless chromium: from the click on the
# rail's Photos button (coming from History) until the first page's 48
# thumbnails are decoded (img.decode() of each), against a bare page in the
# same chromium (ui-first-page/bare/: no framework) whose click sends the same
# list_folders call and 48 image_preview commands through
# window.sorvaneShell.invoke, six in flight (each next one sent as an answer
# comes in), sets each answer's data URL on an img and decodes it, timed the
# same way. The ratio is against that page. For information: the same bare
# page sending all 49 commands at once (chromium keeps six in flight to one
# origin: no page can send sooner), and a plain client that sends the same
# commands straight to the devserver's /ipc/ (6 in flight, reading and
# parsing every answer).
#
# All talk to the same devserver in the same run, each going first in turn.
# All are warm: the interface has shown the first page once and the bare
# page and the client have each made one untimed round before the rounds, so
# the workspace's preview cache holds its 48 thumbnails and the photos are in
# the system's page cache. The viewport is 1100x2400, tall enough that all 48
# tiles are within the lazy loader's reach without scrolling. Fifteen rounds;
# the median of each side counts. For the pages the medians of two parts are
# printed too: from the click until the first request starts, and from the
# last answer until the last thumbnail is decoded (from the pages' resource
# timings).
#
# Also prints the built interface's JavaScript size: gzip -9 of each script
# under assets/, summed, in KB rounded up.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
devserver="$build/tools/sorvane-devserver/sorvane-devserver"
rounds=15

[ -x "$devserver" ] || { echo "bench ui-first-page: $devserver not built" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "bench ui-first-page: ffmpeg is not installed" >&2; exit 1; }
command -v node >/dev/null || { echo "bench ui-first-page: node is not installed" >&2; exit 1; }
[ -x "${SORVANE_CHROMIUM:-/usr/bin/chromium}" ] || { echo "bench ui-first-page: chromium is not installed" >&2; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/bench-ui-first-page.XXXXXX")"
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -z "$server_pid" ] || wait "$server_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# The interface as built now (this also installs its npm packages).
"$root/app/web/scripts/build" "$dir/web"
cp -R "$here/ui-first-page/bare" "$dir/web/bare"
js_kb=$(for f in "$dir"/web/assets/*.js; do gzip -9 -c "$f" | wc -c; done | awk '{ s += $1 } END { print int((s + 1023) / 1024) }')

# Eight 12-megapixel camera-like photos (a test picture with grain), then
# 2,000 files made of them, each with its own random tail after the end of
# the image so that no two files are the same.
ffmpeg -loglevel error -y -f lavfi -i "testsrc2=s=4000x3000:r=1" -vf "noise=alls=12:allf=t+u" -frames:v 8 -q:v 2 "$dir/base%d.jpg"
mkdir "$dir/photos"
python3 - "$dir" <<'PY'
import os, sys
d = sys.argv[1]
bases = [open(os.path.join(d, "base%d.jpg" % i), "rb").read() for i in range(1, 9)]
for i in range(2000):
    with open(os.path.join(d, "photos", "IMG_%04d.jpg" % (i + 1)), "wb") as f:
        f.write(bases[i % 8])
        f.write(os.urandom(32))
PY

mkdir "$dir/data" "$dir/home" "$dir/xdg"
mkfifo "$dir/server.in"
HOME="$dir/home" XDG_DATA_HOME="$dir/xdg" \
  "$devserver" --data "$dir/data" --port 0 --web "$dir/web" <"$dir/server.in" >"$dir/server.out" &
server_pid=$!
exec 3>"$dir/server.in"
for _ in $(seq 300); do [ -s "$dir/server.out" ] && break; sleep 0.1; done
port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["port"])' "$dir/server.out")

result=$(node "$here/ui-first-page/driver.mjs" "http://127.0.0.1:$port" "$dir/photos" "$rounds")
exec 3>&-
wait "$server_pid"
server_pid=""

python3 - "$result" "$js_kb" <<'PY'
import json, statistics, sys
r = json.loads(sys.argv[1])
def median(side, key="ms"):
    return statistics.median(round[key] for round in r[side])
ui, bare, bare_all, ipc = median("ui"), median("bare"), median("bareAll"), statistics.median(r["ipc"])
print("bench ui-first-page: interface %.1f ms, bare page %.1f ms (six in flight), %.1f ms (all at once), /ipc/ client %.1f ms (median, click to 48 thumbnails decoded)" % (ui, bare, bare_all, ipc))
tail = lambda side: statistics.median(x["ms"] - x["lastAnswer"] for x in r[side])
print("bench ui-first-page: click to first request: interface %.1f ms, bare page %.1f ms; last answer to last decode: interface %.1f ms, bare page %.1f ms (median)"
      % (median("ui", "firstRequest"), median("bare", "firstRequest"), tail("ui"), tail("bare")))
print("bench ui-first-page: javascript %s KB gzipped (goal 120)" % sys.argv[2])
print("bench ui-first-page: against the page sending all at once: %.2f" % (bare_all / ui))
print("bench ui-first-page: ratio %.2f (goal 0.85)" % (bare / ui))
PY
