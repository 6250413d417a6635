# Sourced by unprivileged.sh and namespaced.sh: run_cases NAME COMMAND...
# runs a GoogleTest program's command line and passes its output on; fails
# when the program fails, when a case skipped itself, or when a name of the
# caller's $filter (names or patterns, ':' between them) matched no case that
# passed, as after a case is renamed (these entries exist so that their
# cases run).
run_cases() {
  name="$1"
  shift
  output=$("$@" 2>&1)
  status=$?
  printf '%s\n' "$output"
  [ "$status" -eq 0 ] || return "$status"
  case "$output" in
    *"[  SKIPPED ]"*) echo "$name: a case skipped itself" >&2; return 1 ;;
  esac
  # GoogleTest's patterns are the shell's: '*' and '?'.
  unmatched=$(
    set -f
    IFS=:
    for pattern in $filter; do
      case "$output" in
        *"[       OK ] "$pattern" ("*) ;;
        *) printf ' %s' "$pattern" ;;
      esac
    done
  )
  if [ -n "$unmatched" ]; then
    echo "$name: no case ran for$unmatched" >&2
    return 1
  fi
  return 0
}
