#!/bin/sh
# scripts/tests/ramfs-tmp covers /tmp with a ramfs and keeps in place the
# folders it is given that lie under /tmp, as a clone made there needs: their
# files are read and written where they were, while the rest of /tmp is gone
# from sight, and a folder elsewhere is left as it is. /tmp itself is refused.
#
# Runs as root of a mount namespace of its own (in a user namespace for an
# ordinary account); where the machine refuses one, it says so and exits 77.
set -u
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "ramfs_tmp_test.sh: $1" >&2; exit 1; }

if [ "$(id -u)" = 0 ]; then
  set -- unshare --mount --
else
  set -- unshare --map-root-user --mount --
fi
refusal=$("$@" true 2>&1) || {
  echo "ramfs_tmp_test.sh did not run: this machine refuses a mount namespace ($refusal)" >&2
  exit 77
}

place=$(mktemp -d /tmp/ramfs-tmp-test.XXXXXX) || exit 1
trap 'rm -rf "$place"' EXIT
mkdir "$place/the clone" "$place/build" "$place/hidden"
echo source > "$place/the clone/file"
echo build > "$place/build/file"

# shellcheck disable=SC2016 # expanded by the shell inside the namespace
"$@" "$here/ramfs-tmp" "$place/the clone" "$place/build" /proc -- sh -c '
  [ "$(stat -f -c %T /tmp)" = ramfs ] || { echo "/tmp is not a ramfs"; exit 1; }
  [ "$(cat "$1/the clone/file")" = source ] || { echo "the clone is not in place"; exit 1; }
  [ "$(cat "$1/build/file")" = build ] || { echo "the build is not in place"; exit 1; }
  [ ! -e "$1/hidden" ] || { echo "the rest of /tmp is still there"; exit 1; }
  [ -r /proc/self/status ] || { echo "a folder outside /tmp was covered"; exit 1; }
  echo written > "$1/build/new"
' sh "$place" || fail "the namespace did not see what it should"
[ "$(cat "$place/build/new" 2>/dev/null)" = written ] || fail "a write to a kept folder did not reach it"
[ -d "$place/hidden" ] || fail "the covered /tmp was changed"

# /tmp itself cannot be kept in place, however it is named: bound back, it
# would hide the ramfs. The command does not run.
for given in /tmp "$place/.."; do
  ran=$("$@" "$here/ramfs-tmp" "$place/build" "$given" -- echo ran 2>/dev/null) &&
    fail "$given was taken as a folder to keep"
  [ -z "$ran" ] || fail "the command ran although $given was refused"
done
echo "ramfs_tmp_test.sh: /tmp on ramfs, the given folders in place"
