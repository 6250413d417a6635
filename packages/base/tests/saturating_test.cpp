// Integer sums that clamp at the ends of their type.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "sorvane/base/saturating.h"

namespace sorvane {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kT0 = 1'700'000'000;

TEST(Saturating, SignedSumsClampInsteadOfOverflowing) {
  struct Case {
    const char* name;
    std::int64_t a, b, sum;
  } cases[] = {
      {"ordinary", kT0, 300, kT0 + 300},
      {"negative", kT0, -86'400, kT0 - 86'400},
      {"past the top", kI64Max - 10, 3600, kI64Max},
      {"past the bottom", kI64Min + 5, -86'400, kI64Min},
      {"largest lifetime", kT0, kI64Max, kI64Max},
      {"smallest lifetime", -1, kI64Min, kI64Min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
  }
}

TEST(Saturating, UnsignedAndMixedSums) {
  EXPECT_EQ(saturating_add(std::uint64_t{5}, std::uint64_t{7}), 12u);
  EXPECT_EQ(saturating_add(kU64Max - 1, std::uint64_t{2}), kU64Max);
  // An unsigned count of seconds added to a signed time: clamps at the top,
  // and a huge count still lands exactly when the time is far below zero.
  EXPECT_EQ(saturating_add(kT0, kU64Max), kI64Max);
  EXPECT_EQ(saturating_add(kI64Min, static_cast<std::uint64_t>(kI64Max)), -1);
  EXPECT_EQ(saturating_add(kT0, std::uint64_t{60}), kT0 + 60);
}

}  // namespace
}  // namespace sorvane
