// saturating_add: integer sums that clamp at the ends of their type instead
// of overflowing (expiry times near the end of time, sizes summed over many
// files).
#pragma once

#include <concepts>
#include <limits>

namespace sorvane {

// `a + b` in the type of `a`, clamped to its range; `b` may be of another
// integer type (a count of seconds added to a signed time, say).
template <std::integral A, std::integral B>
constexpr A saturating_add(A a, B b) {
  A sum{};
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<A>::max() : std::numeric_limits<A>::min();
}

}  // namespace sorvane
