// A GoogleTest program for the test of the case runner
// (scripts/tests/run_cases_test.sh): two cases that pass, and one that
// skips itself or fails when the environment asks it to.
#include <gtest/gtest.h>

#include <cstdlib>

TEST(Vol, Moves) {}
TEST(Vol, Restores) {}
TEST(Host, Address) {
  if (std::getenv("RUN_CASES_SKIP") != nullptr) GTEST_SKIP() << "no private address here";
  if (std::getenv("RUN_CASES_FAIL") != nullptr) FAIL() << "the address is wrong";
}
// Runs only when a person's GoogleTest settings ask for disabled cases.
TEST(Vol, DISABLED_Later) { FAIL() << "a disabled case ran"; }
