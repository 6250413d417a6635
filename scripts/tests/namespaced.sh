#!/bin/sh
# namespaced.sh PROGRAM FILTER
#
# Runs the GoogleTest cases FILTER of PROGRAM as the root of namespaces of
# their own, for cases that need what only root may do: a mount namespace (a
# second file system mounted for the test), a network namespace whose only
# interface has a private address (app/web/scripts/private-network: the
# computer on a local network, with nothing reachable from outside) and
# accounts to give folders to. Run as root, that is all it takes. Run as any
# other account, a user namespace of that account's own maps it to root and
# its subordinate ids (/etc/subuid and /etc/subgid, mapped by newuidmap and
# newgidmap) to the ids from 1 on, as Debian 12 sets up every new account.
#
# The verdict is read from the XML report the program writes, not from its
# output (scripts/tests/run-cases.sh): the entry fails when the program
# fails, when a case failed or skipped itself, or when a name or pattern of
# FILTER matched no case that passed. Where the machine gives no such
# namespace it says what is missing in one line and exits 77, which CTest
# counts as skipped and scripts/test lists with that line as the reason.
set -u
. "$(dirname "$0")/run-cases.sh"
program="$1"
filter="$2"
here=$(cd "$(dirname "$0")" && pwd)
network="$here/../../app/web/scripts/private-network"

missing() {
  echo "namespaced.sh: $filter did not run: $1" >&2
  exit 77
}

# The first range of subordinate ids of this account in FILE, as "start,count".
subordinate_range() {
  awk -F: -v name="$(id -un)" -v id="$(id -u)" \
    '($1 == name || $1 == id) && $3 > 0 { print $2 "," $3; exit }' "$1" 2>/dev/null
}

command -v ip >/dev/null || missing "ip (iproute2, which scripts/setup installs) is not installed"
if [ "$(id -u)" = 0 ]; then
  set -- unshare --mount --net --
else
  command -v newuidmap >/dev/null && command -v newgidmap >/dev/null ||
    missing "newuidmap and newgidmap (uidmap, which scripts/setup installs) are not installed"
  users=$(subordinate_range /etc/subuid)
  groups=$(subordinate_range /etc/subgid)
  [ -n "$users" ] && [ -n "$groups" ] ||
    missing "$(id -un) has no subordinate ids in /etc/subuid and /etc/subgid"
  # util-linux 2.38 takes "outer,inner,count".
  set -- unshare --map-root-user --map-users="${users%,*},1,${users#*,}" \
    --map-groups="${groups%,*},1,${groups#*,}" --mount --net --
fi
refusal=$("$@" true 2>&1) || missing "this machine refuses the namespaces ($refusal)"

# The report's folder is this account's own, which the root of the
# namespaces is.
reports=$(mktemp -d) || exit 1
trap 'rm -rf "$reports"' EXIT
run_cases namespaced.sh "$reports/cases.xml" "$@" "$network" "$program" --gtest_filter="$filter"
