#!/usr/bin/env bash
# bench/authenticate.sh BUILD_DIR
# Builds a trust store with one paired device in a temporary folder and times
# TrustStore::authenticate of its bearer token against a reference on the same
# database in the same run: one SHA-256 of the token plus one SELECT of the
# device row by primary key, on a connection with the store's pragmas and a
# statement prepared once. Ends with the line
# "bench authenticate: ratio R (goal 0.67)", R = reference time / our time.
set -euo pipefail
build="${1:?usage: bench/authenticate.sh BUILD_DIR}"
exe="$build/bench/authenticate/bench_authenticate"
if [ ! -x "$exe" ]; then
  echo "bench authenticate: $exe not built (configure with -DSORVANE_BENCH=ON)" >&2
  exit 1
fi
"$exe" "${AUTHENTICATE_ITERATIONS:-20000}"
