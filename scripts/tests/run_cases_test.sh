#!/bin/sh
# run_cases (scripts/tests/run-cases.sh) passes an entry only when every name
# or pattern of its filter matched a case that passed, and no case skipped:
# a renamed case must not leave its entry green with nothing run.
set -u
. "$(dirname "$0")/run-cases.sh"
fake_program() {
  printf '[ RUN      ] Vol.Moves\n[       OK ] Vol.Moves (3 ms)\n'
  printf '[ RUN      ] Vol.Restores\n[       OK ] Vol.Restores (1 ms)\n'
  [ "${skip:-}" ] && printf '[ RUN      ] Host.Address\n[  SKIPPED ] Host.Address (0 ms)\n'
  return 0
}
failures=0
while read -r filter skip expected; do
  [ "$skip" = - ] && skip=
  run_cases run_cases_test fake_program >/dev/null 2>&1
  status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "run_cases_test.sh: filter '$filter' (skip '$skip') gave $status, not $expected" >&2
    failures=$((failures + 1))
  fi
done <<'CASES'
Vol.Moves - 0
Vol.Moves:Vol.Restores - 0
Vol.* - 0
Vol.Move? - 0
Vol.Moves:Vol.Renamed - 1
Other.* - 1
Vol.* yes 1
CASES
[ "$failures" -eq 0 ] || exit 1
echo "run_cases_test.sh: every filter judged as expected"
