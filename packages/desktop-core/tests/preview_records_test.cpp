// PosterGate and the preview cache records.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sorvane/desktop/preview.h"

namespace sorvane::browser {
namespace {

using Bytes = std::vector<std::uint8_t>;

PosterKey key(std::string folder, std::string image, std::string revision) {
  return {std::move(folder), std::move(image), std::move(revision)};
}

// The poster functions are plain function pointers, so their controls are globals.
struct PosterControl {
  // Held by controlled_poster while it changes the counters, and by the helpers below.
  std::mutex mutex;
  // Signals two different events, a call having started and `hold` being cleared. The test thread
  // and held calls wait on the same variable, so both places use notify_all: waking a single
  // waiter could pick one whose condition is still false.
  std::condition_variable changed;
  int calls = 0;
  int running = 0;
  // Highest value `running` has reached since reset: 1 means calls never overlapped, 2 means two
  // were inside at once.
  int most_running = 0;
  bool hold = false;      // calls wait while this is set
  bool give_frame = true;
  std::filesystem::path last_path;
  std::uint32_t last_size = 0;

  // Call this before any extraction starts, and set `hold` after it, because it clears that flag.
  // The last path and size are kept from earlier calls.
  void reset(bool frame) {
    std::lock_guard lock(mutex);
    calls = running = most_running = 0;
    hold = false;
    give_frame = frame;
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  // Waits until `n` calls have started.
  void wait_calls(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return calls >= n; });
  }
};
PosterControl g_control;

// Stands in for a real frame extractor. It records the call and announces it before blocking, so
// wait_calls can return while the call is still held. `give_frame` is read only after the hold
// ends.
std::optional<Bytes> controlled_poster(const std::filesystem::path& path, std::uint32_t size) {
  std::unique_lock lock(g_control.mutex);
  ++g_control.calls;
  ++g_control.running;
  g_control.most_running = std::max(g_control.most_running, g_control.running);
  g_control.last_path = path;
  g_control.last_size = size;
  g_control.changed.notify_all();
  // Waiting gives up the mutex, which lets a second call enter and raise `running` to 2, and lets
  // release() take the lock.
  g_control.changed.wait(lock, [] { return !g_control.hold; });
  --g_control.running;
  if (!g_control.give_frame) return std::nullopt;
  return Bytes{1, 2, 3};
}

std::optional<Bytes> throwing_poster(const std::filesystem::path&, std::uint32_t) {
  throw std::runtime_error("boom");
}

// The total is a separate number, set by hand here to 10 + 20, so clear() has to reset it as well
// as empty the entries.
TEST(PreviewCacheTest, ClearEmptiesEntriesAndTotal) {
  PreviewCache cache;
  cache.entries.push_back({"a:384:r", Preview{Bytes(10), 4, 3}});
  cache.entries.push_back({"b:384:r", Preview{Bytes(20), 4, 3}});
  cache.total_bytes = 30;
  cache.clear();
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_EQ(cache.total_bytes, 0u);
}

TEST(PosterGateTest, NewGateHasNoFailuresAndNothingInFlight) {
  PosterGate gate(controlled_poster);
  EXPECT_TRUE(gate.failures().empty());
  EXPECT_TRUE(gate.in_flight().empty());
}

// The call count equals the round number, which shows that the gate keeps no successful result:
// asking again for the same key runs the poster function again.
TEST(PosterGateTest, SuccessfulExtractionAnswersBytesAndIsNotRemembered) {
  g_control.reset(true);
  PosterGate gate(controlled_poster);
  const auto k = key("f", "i", "v1-10-20");
  for (int round = 1; round <= 2; ++round) {
    auto bytes = gate.extract(k, "/videos/clip.mov", 2048);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(g_control.calls, round);
  }
  EXPECT_EQ(g_control.last_path, std::filesystem::path("/videos/clip.mov"));
  EXPECT_EQ(g_control.last_size, 2048u);
  EXPECT_TRUE(gate.failures().empty());
  EXPECT_TRUE(gate.in_flight().empty());
}

TEST(PosterGateTest, FailureIsRememberedPerRevisionUntilFolderIsForgotten) {
  g_control.reset(false);
  PosterGate gate(controlled_poster);
  const auto first = key("f", "i", "v1-10-20");
  EXPECT_EQ(gate.extract(first, "/v", 384).error(), BrowseError::NoVideoFrame);
  EXPECT_EQ(g_control.calls, 1);
  // Remembered: no second call.
  EXPECT_EQ(gate.extract(first, "/v", 384).error(), BrowseError::NoVideoFrame);
  EXPECT_EQ(g_control.calls, 1);
  // The file was touched: a new revision is a new attempt, and replaces the old failure.
  const auto touched = key("f", "i", "v1-10-21");
  EXPECT_EQ(gate.extract(touched, "/v", 384).error(), BrowseError::NoVideoFrame);
  EXPECT_EQ(g_control.calls, 2);
  // Comparing the whole list shows that the failure of the older revision is gone, not merely
  // joined by the new one.
  EXPECT_EQ(gate.failures(), (std::vector<PosterKey>{touched}));
  // A rescan forgets the folder's failures: a new call is made.
  gate.forget_folder("f");
  EXPECT_EQ(gate.extract(touched, "/v", 384).error(), BrowseError::NoVideoFrame);
  EXPECT_EQ(g_control.calls, 3);
  EXPECT_TRUE(gate.in_flight().empty());
}

// The failures are a1, b1, a2, c1, b2. Forgetting an unknown folder changes nothing; forgetting a
// leaves b1, c1, b2, which are indexes 1, 3 and 4 in their original order.
TEST(PosterGateTest, ForgetFolderRemovesOnlyThatFolderAndKeepsOrder) {
  g_control.reset(false);
  PosterGate gate(controlled_poster);
  const std::vector<PosterKey> keys = {key("a", "1", "r"), key("b", "1", "r"), key("a", "2", "r"),
                                       key("c", "1", "r"), key("b", "2", "r")};
  for (const auto& k : keys) ASSERT_FALSE(gate.extract(k, "/v", 384).has_value());

  gate.forget_folder("nobody");
  EXPECT_EQ(gate.failures(), keys);

  gate.forget_folder("a");
  EXPECT_EQ(gate.failures(), (std::vector<PosterKey>{keys[1], keys[3], keys[4]}));
}

TEST(PosterGateTest, OldestFailureIsForgottenAfterTheLimit) {
  g_control.reset(false);
  PosterGate gate(controlled_poster);
  // The bound is inclusive, so this records kMaxFailures + 1 distinct failures. The first one,
  // image 0, is pushed out, leaving images 1 to kMaxFailures.
  for (std::size_t i = 0; i <= PosterGate::kMaxFailures; ++i) {
    ASSERT_FALSE(gate.extract(key("f", std::to_string(i), "r"), "/v", 384).has_value());
  }
  const auto failures = gate.failures();
  ASSERT_EQ(failures.size(), PosterGate::kMaxFailures);
  EXPECT_EQ(failures.front(), key("f", "1", "r"));
  EXPECT_EQ(failures.back(), key("f", std::to_string(PosterGate::kMaxFailures), "r"));
  // The forgotten one is tried again.
  const int before = g_control.calls;
  EXPECT_FALSE(gate.extract(key("f", "0", "r"), "/v", 384).has_value());
  EXPECT_EQ(g_control.calls, before + 1);
}

// Two callers of one key: the second waits for the first, then decides.
struct SameKeyCase {
  const char* name;
  bool frame;
  // A frame is not remembered, so the second caller makes its own call, 2 in total. A failure is
  // remembered, so the second caller gets it without a call, leaving 1.
  int expected_calls;
};

class PosterGateSameKeyTest : public testing::TestWithParam<SameKeyCase> {};

TEST_P(PosterGateSameKeyTest, SecondCallerWaitsForTheFirst) {
  const SameKeyCase& c = GetParam();
  g_control.reset(c.frame);
  {
    std::lock_guard lock(g_control.mutex);
    // Set before the threads start, so the first call is certain to block inside the poster
    // function and keep its key in flight.
    g_control.hold = true;
  }
  PosterGate gate(controlled_poster);
  const auto k = key("f", "i", "r");
  std::expected<Bytes, BrowseError> first, second;
  std::thread a([&] { first = gate.extract(k, "/v", 384); });
  // Makes sure the first thread owns the key before the second starts; otherwise either one could
  // be first.
  g_control.wait_calls(1);
  EXPECT_EQ(gate.in_flight(), (std::vector<PosterKey>{k}));
  std::thread b([&] { second = gate.extract(k, "/v", 384); });
  // Give the second caller time to reach the gate; it must not start a call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_control.calls, 1);
  g_control.release();
  a.join();
  b.join();
  EXPECT_EQ(g_control.calls, c.expected_calls);
  // Even when both callers make a call, the calls for one key must follow each other rather than
  // overlap.
  EXPECT_EQ(g_control.most_running, 1);
  EXPECT_EQ(first.has_value(), c.frame);
  EXPECT_EQ(second.has_value(), c.frame);
  if (!c.frame) {
    EXPECT_EQ(second.error(), BrowseError::NoVideoFrame);
  }
  EXPECT_TRUE(gate.in_flight().empty());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, PosterGateSameKeyTest,
                         testing::Values(SameKeyCase{"frame_then_own_call", true, 2},
                                         SameKeyCase{"no_frame_then_no_call", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The failure is recorded when the extraction ends, after forget_folder has run. The running key
// therefore stays in flight, and its failure is still in the list afterwards.
TEST(PosterGateTest, ForgetFolderLeavesRunningExtractionAlone) {
  g_control.reset(false);
  {
    std::lock_guard lock(g_control.mutex);
    g_control.hold = true;
  }
  PosterGate gate(controlled_poster);
  const auto k = key("f", "i", "r");
  std::thread a([&] { (void)gate.extract(k, "/v", 384); });
  g_control.wait_calls(1);
  gate.forget_folder("f");
  EXPECT_EQ(gate.in_flight(), (std::vector<PosterKey>{k}));
  g_control.release();
  a.join();
  EXPECT_TRUE(gate.in_flight().empty());
  EXPECT_EQ(gate.failures(), (std::vector<PosterKey>{k}));
}

// Both calls are held, so a gate that let only one extraction run at a time would never start the
// second, and wait_calls(2) would block instead of returning.
TEST(PosterGateTest, DifferentKeysRunInParallel) {
  g_control.reset(true);
  {
    std::lock_guard lock(g_control.mutex);
    g_control.hold = true;
  }
  PosterGate gate(controlled_poster);
  std::thread a([&] { (void)gate.extract(key("f", "1", "r"), "/v", 384); });
  std::thread b([&] { (void)gate.extract(key("f", "2", "r"), "/v", 384); });
  g_control.wait_calls(2);  // both calls started while neither has ended
  EXPECT_EQ(gate.in_flight().size(), 2u);
  g_control.release();
  a.join();
  b.join();
  EXPECT_EQ(g_control.most_running, 2);
}

// The exception must not leave extract. It ends like a missing frame: the key is no longer in
// flight and the failure is remembered.
TEST(PosterGateTest, ThrowingPosterFunctionCountsAsNoFrame) {
  PosterGate gate(throwing_poster);
  const auto k = key("f", "i", "r");
  EXPECT_EQ(gate.extract(k, "/v", 384).error(), BrowseError::NoVideoFrame);
  EXPECT_TRUE(gate.in_flight().empty());
  EXPECT_EQ(gate.failures(), (std::vector<PosterKey>{k}));
}

// A poisoned gate refuses before reaching the poster function, so the count stays at the 0 set by
// reset, although a frame would have been available.
TEST(PosterGateTest, PoisonedGateAnswersFolderUnavailable) {
  g_control.reset(true);
  PosterGate gate(controlled_poster);
  gate.poison_for_test();
  EXPECT_EQ(gate.extract(key("f", "i", "r"), "/v", 384).error(), BrowseError::FolderUnavailable);
  EXPECT_EQ(g_control.calls, 0);
  gate.forget_folder("f");  // does nothing, and does not fail
}

TEST(PosterGateTest, WaiterLearnsOfPoisoningWhenWoken) {
  g_control.reset(true);
  {
    std::lock_guard lock(g_control.mutex);
    g_control.hold = true;
  }
  PosterGate gate(controlled_poster);
  const auto k = key("f", "i", "r");
  std::expected<Bytes, BrowseError> second;
  std::thread a([&] { (void)gate.extract(k, "/v", 384); });
  g_control.wait_calls(1);
  std::thread b([&] { second = gate.extract(k, "/v", 384); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.poison_for_test();
  // Joined before release() on purpose: the first extraction is still held, so only the poisoning
  // can let the second caller return. If it arrives late, after the poisoning, it gets the same
  // error.
  b.join();
  EXPECT_EQ(second.error(), BrowseError::FolderUnavailable);
  // The first thread is still blocked in controlled_poster, so it has to be released before the
  // join, or the join would never return.
  g_control.release();
  a.join();
  EXPECT_EQ(g_control.calls, 1);
}

}  // namespace
}  // namespace sorvane::browser
