#!/usr/bin/env bash
# bench/parse-batch.sh BUILD_DIR
# Parses one generated 1,000-operation "apply_batch" message (about 250 KB)
# with parse_client_message (validation and canonicalisation included) and
# with nlohmann::json::parse of the same bytes. The program ends with the line
# "bench parse-batch: ratio R (goal 0.5)", R = nlohmann time / our time.
set -euo pipefail
build="${1:?usage: bench/parse-batch.sh BUILD_DIR}"
exe="$build/bench/parse-batch/bench_parse_batch"
if [ ! -x "$exe" ]; then
  echo "bench parse-batch: $exe not built (configure with -DSORVANE_BENCH=ON)" >&2
  exit 1
fi
"$exe" "${PARSE_BATCH_ITERATIONS:-200}"
