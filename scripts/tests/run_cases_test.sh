#!/bin/sh
# run_cases_test.sh FIXTURE
#
# run_cases (scripts/tests/run-cases.sh) passes an entry only when the
# program's own report says that every name or pattern of its filter matched
# a case that passed and no case failed or skipped itself: a renamed case
# must not leave its entry green with nothing run. FIXTURE is a real
# GoogleTest program (run_cases_fixture.cpp), so that a person's GoogleTest
# settings, which change what it prints, are shown to change no verdict.
set -uf
. "$(dirname "$0")/run-cases.sh"
fixture="$1"
report_dir=$(mktemp -d) || exit 1
trap 'rm -rf "$report_dir"' EXIT
# A program that passes and writes no report.
no_report() { return 0; }

failures=0
# Each case: the filter, the program, the person's settings ('-' for none)
# and the status expected, '|' between them.
while IFS='|' read -r filter program settings expected; do
  [ "$settings" = - ] && settings=
  [ "$program" = fixture ] && program="$fixture"
  (
    # shellcheck disable=SC2086 # one NAME=VALUE a word
    [ -z "$settings" ] || export $settings
    run_cases run_cases_test "$report_dir/cases.xml" "$program" --gtest_filter="$filter" >/dev/null 2>&1
  )
  status=$?
  if [ "$status" != "$expected" ]; then
    echo "run_cases_test.sh: filter '$filter' of $program with '$settings' gave $status, not $expected" >&2
    failures=$((failures + 1))
  fi
done <<'CASES'
Vol.Moves|fixture|-|0
Vol.Moves:Vol.Restores|fixture|-|0
Vol.*|fixture|-|0
Vol.Move?|fixture|-|0
*.*|fixture|-|0
Vol.Moves:Vol.Renamed|fixture|-|1
Other.*|fixture|-|1
Host.*|fixture|RUN_CASES_SKIP=1|1
*.*|fixture|RUN_CASES_SKIP=1|1
Vol.*:Host.*|fixture|RUN_CASES_FAIL=1|1
Vol.Moves:Vol.Restores|fixture|GTEST_COLOR=yes|0
Vol.Moves:Vol.Restores|fixture|GTEST_BRIEF=1|0
Vol.Moves:Vol.Restores|fixture|GTEST_PRINT_TIME=0|0
Vol.*|fixture|GTEST_COLOR=yes GTEST_BRIEF=1 GTEST_PRINT_TIME=0 GTEST_FILTER=Other.*|0
Vol.*|fixture|GTEST_OUTPUT=json:/nowhere/report.json GTEST_ALSO_RUN_DISABLED_TESTS=1|0
Host.*|fixture|RUN_CASES_SKIP=1 GTEST_BRIEF=1 GTEST_COLOR=yes|1
Vol.Moves:Vol.Renamed|fixture|GTEST_BRIEF=1|1
Vol.Moves|no_report|-|1
CASES
[ "$failures" -eq 0 ] || exit 1
echo "run_cases_test.sh: every filter judged as expected"
