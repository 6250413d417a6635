# Sourced by unprivileged.sh and namespaced.sh: run_cases NAME COMMAND...
# runs a GoogleTest program's command line and passes its output on; fails
# when the program fails, when no case ran, or when a case skipped itself
# (these entries exist so that their cases run).
run_cases() {
  name="$1"
  shift
  output=$("$@" 2>&1)
  status=$?
  printf '%s\n' "$output"
  [ "$status" -eq 0 ] || return "$status"
  case "$output" in
    *"[  SKIPPED ]"*) echo "$name: a case skipped itself" >&2; return 1 ;;
    *"[  PASSED  ] 0 tests"*) echo "$name: no case matched $filter" >&2; return 1 ;;
  esac
  return 0
}
