# Sourced by the benchmarks that take turns between our side and the
# reference over several rounds on a machine that others share: each round's
# ratio compares two runs made moments apart, and the median of those ratios
# is what a busy neighbour moves least.
#
# median X...: the middle value (the mean of the two middle ones for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# spread X...: "LOWEST-HIGHEST".
spread() {
  printf '%s\n' "$@" | sort -g | awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%s-%s\n", low, high }'
}
