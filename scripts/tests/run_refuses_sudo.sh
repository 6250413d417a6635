#!/bin/sh
# scripts/run started by root from a sudo session stops before it installs,
# builds or opens anything, and says why: the window would otherwise keep
# root's data and use root's Trash instead of the person's.
#
# Runs as any user: `id` is replaced by a stand-in that answers root, and the
# programs the script would go on to use by stand-ins that record a call.
set -u
repo="$(cd "$(dirname "$0")/../.." && pwd)"
fake="$(mktemp -d)"
trap 'rm -rf "$fake"' EXIT
printf '#!/bin/sh\necho 0\n' > "$fake/id"
for tool in apt-get sudo cmake npm node; do
  printf '#!/bin/sh\necho "%s" >> "%s/called"\nexit 1\n' "$tool" "$fake" > "$fake/$tool"
done
chmod +x "$fake"/*

output="$(PATH="$fake:$PATH" SUDO_USER=someone "$repo/scripts/run" 2>&1)"
status=$?
printf '%s\n' "$output"
fail() { echo "run_refuses_sudo.sh: $1" >&2; exit 1; }
[ "$status" -eq 1 ] || fail "expected exit status 1, got $status"
case "$output" in
  *"run it as yourself (someone), not with sudo"*) ;;
  *) fail "the refusal does not say why" ;;
esac
[ ! -e "$fake/called" ] || fail "it went on to run: $(cat "$fake/called")"
echo "run_refuses_sudo.sh: refused before anything ran"
