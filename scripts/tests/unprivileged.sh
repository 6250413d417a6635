#!/bin/sh
# unprivileged.sh PROGRAM FILTER
#
# Runs the GoogleTest cases FILTER of PROGRAM as an unprivileged user when
# this script runs as root (the suite does in CI), so that cases which need a
# refusal the root user never gets see a real one; as any other user they run
# as that user. Fails when the program fails, when no case ran, or when a case
# skipped itself.
#
# The build may lie where other accounts cannot enter (a clone in a home
# folder of mode 0700): the unprivileged run starts a copy of the program
# from a folder of its own, with that folder as its working and home folder.
set -u
. "$(dirname "$0")/run-cases.sh"
program="$1"
filter="$2"
if [ "$(id -u)" = 0 ]; then
  place=$(mktemp -d) || exit 1
  trap 'rm -rf "$place"' EXIT
  chmod 0755 "$place" && cp "$program" "$place/" || exit 1
  cd "$place" || exit 1
  set -- setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    env HOME="$place" "$place/$(basename "$program")" --gtest_filter="$filter"
else
  set -- "$program" --gtest_filter="$filter"
fi
run_cases unprivileged.sh "$@"
