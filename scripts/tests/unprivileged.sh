#!/bin/sh
# unprivileged.sh PROGRAM FILTER
#
# Runs the GoogleTest cases FILTER of PROGRAM as an unprivileged user when
# this script runs as root (the suite does in CI), so that cases which need a
# refusal the root user never gets see a real one; as any other user they run
# as that user.
#
# The verdict is read from the XML report the program writes, not from its
# output (scripts/tests/run-cases.sh): the entry fails when the program
# fails, when a case failed or skipped itself, or when a name or pattern of
# FILTER matched no case that passed.
#
# The build may lie where other accounts cannot enter (a clone in a home
# folder of mode 0700): the unprivileged run starts a copy of the program
# from a folder of its own, with that folder as its working and home folder,
# and writes its report in a folder of the unprivileged user's own there.
set -u
. "$(dirname "$0")/run-cases.sh"
program="$1"
filter="$2"
place=$(mktemp -d) || exit 1
trap 'rm -rf "$place"' EXIT
if [ "$(id -u)" = 0 ]; then
  chmod 0755 "$place" && cp "$program" "$place/" || exit 1
  mkdir "$place/report" && chown 65534:65534 "$place/report" || exit 1
  report="$place/report/cases.xml"
  cd "$place" || exit 1
  set -- setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    env HOME="$place" "$place/$(basename "$program")" --gtest_filter="$filter"
else
  report="$place/cases.xml"
  set -- "$program" --gtest_filter="$filter"
fi
run_cases unprivileged.sh "$report" "$@"
