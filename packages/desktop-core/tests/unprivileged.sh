#!/bin/sh
# unprivileged.sh PROGRAM FILTER
#
# Runs the GoogleTest cases FILTER of PROGRAM as an unprivileged user when
# this script runs as root (the suite does in CI), so that cases which need a
# refusal the root user never gets see a real one; as any other user they run
# as that user. Fails when the program fails, when no case ran, or when a case
# skipped itself.
set -u
program="$1"
filter="$2"
if [ "$(id -u)" = 0 ]; then
  set -- setpriv --reuid=65534 --regid=65534 --clear-groups -- "$program" --gtest_filter="$filter"
else
  set -- "$program" --gtest_filter="$filter"
fi
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
[ "$status" -eq 0 ] || exit "$status"
case "$output" in
  *"[  SKIPPED ]"*) echo "unprivileged.sh: a case skipped itself" >&2; exit 1 ;;
  *"[  PASSED  ] 0 tests"*) echo "unprivileged.sh: no case matched $filter" >&2; exit 1 ;;
esac
exit 0
