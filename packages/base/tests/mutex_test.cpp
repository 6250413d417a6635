/*
 * Checks that the mutex gives access to its value, and that a poisoned one refuses later locks.
 */
#include "sorvane/base/mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sorvane {
namespace {

TEST(Mutex, GuardsItsValue) {
  Mutex<int> m(1);
  {
    auto guard = m.lock();
    ASSERT_TRUE(guard);
    **guard += 1;
  }
  EXPECT_EQ(**m.lock(), 2);
}

TEST(Mutex, UnwindingThroughAGuardPoisonsIt) {
  Mutex<int> m(0);
  try {
    auto guard = m.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock());
}

// try_lock answers in two layers: an empty outer value means busy, an empty inner one means
// poisoned.
TEST(Mutex, TestHookPoisonsAndTryLockSeesBusy) {
  Gate gate;
  {
    auto held = gate.lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(gate.try_lock().has_value());
  }
  auto free = gate.try_lock();
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(free->has_value());
  // Lets go of the lock first, since the lock() below runs on this same thread.
  free.reset();
  gate.poison_for_test();
  EXPECT_FALSE(gate.lock());
  auto poisoned = gate.try_lock();
  ASSERT_TRUE(poisoned.has_value());
  EXPECT_FALSE(poisoned->has_value());
}

}  // namespace
}  // namespace sorvane
