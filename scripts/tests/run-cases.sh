# Sourced by unprivileged.sh and namespaced.sh, which set $filter:
#
# run_cases NAME REPORT COMMAND... runs a GoogleTest program's command line,
# which ends with the program's own arguments, with --gtest_output=xml:REPORT
# added (REPORT is a path the program may write), and passes its output on.
# It fails when the program fails, and otherwise as the report says
# (scripts/tests/judge-cases): when a case skipped itself, or when a name or
# pattern of $filter (':' between them) matched no case that passed, as after
# a case is renamed (these entries exist so that their cases run). What ran
# is read from that report, never from the console. A person's own
# GoogleTest settings (GTEST_BRIEF, GTEST_COLOR, GTEST_FILTER, ...) are taken
# out of the program's environment, so that they change nothing it does.
run_cases_judge="$(cd "$(dirname "$0")" && pwd)/judge-cases"

run_cases() {
  name="$1"
  report="$2"
  shift 2
  for setting in $(env | sed -n 's/^\(GTEST_[A-Za-z0-9_]*\)=.*/\1/p'); do
    unset "$setting"
  done
  rm -f "$report"
  "$@" --gtest_output="xml:$report"
  status=$?
  [ "$status" -eq 0 ] || return "$status"
  python3 "$run_cases_judge" "$name" "$report" "$filter"
}
