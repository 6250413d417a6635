// The blocking pool: every posted function runs exactly once, functions run
// side by side up to the thread count, join finishes what is queued, and a
// function posted after join is destroyed unrun.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "sorvane/pairing/blocking_pool.h"

namespace sorvane::rt {
namespace {

using namespace std::chrono_literals;

// Calls `on_destroy` when the last copy goes, whether or not it ran.
struct DestroyProbe {
  explicit DestroyProbe(std::function<void()> on_destroy) : on_destroy(std::move(on_destroy)) {}
  ~DestroyProbe() { on_destroy(); }
  std::function<void()> on_destroy;
};

TEST(BlockingPool, EveryFunctionRunsOnceUnderPostsFromManyThreads) {
  // Many posters, short functions and pauses between bursts: the pool goes
  // through watching and sleeping over and over; a lost wake-up would leave
  // functions unrun until join.
  constexpr int kPosters = 8;
  constexpr int kPerPoster = 5'000;
  std::atomic<int> ran{0};
  std::vector<std::atomic<int>> runs(kPosters * kPerPoster);
  {
    BlockingPool pool(4);
    asio::any_io_executor executor(pool.get_executor());
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kPerPoster; ++i) {
          const int index = p * kPerPoster + i;
          asio::post(executor, [&, index] {
            runs[index].fetch_add(1);
            ran.fetch_add(1);
          });
          if (i % 500 == 0) std::this_thread::sleep_for(200us);
        }
      });
    }
    for (auto& t : posters) t.join();
    // Everything must run without join's help.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (ran.load() < kPosters * kPerPoster && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ran.load(), kPosters * kPerPoster);
  }
  for (const auto& count : runs) ASSERT_EQ(count.load(), 1);
}

TEST(BlockingPool, FunctionsRunSideBySideUpToTheThreadCount) {
  // Each function waits for all the others: this only ends when every one of
  // them runs at the same time on its own thread, so no function may wait
  // behind another while a thread sleeps.
  constexpr int kThreads = 6;
  BlockingPool pool(kThreads);
  std::latch all_running(kThreads);
  std::atomic<int> finished{0};
  for (int i = 0; i < kThreads; ++i) {
    asio::post(pool.get_executor(), [&] {
      all_running.arrive_and_wait();
      finished.fetch_add(1);
    });
  }
  pool.join();
  EXPECT_EQ(finished.load(), kThreads);
}

TEST(BlockingPool, JoinRunsWhatIsQueuedAndWhatItPosts) {
  std::atomic<int> ran{0};
  BlockingPool pool(1);
  auto executor = pool.get_executor();
  std::latch started(1);
  std::latch release(1);
  asio::post(executor, [&] {
    started.count_down();
    release.wait();
    ran.fetch_add(1);
    // Posted by work while the pool is ending: still runs.
    asio::post(executor, [&] { ran.fetch_add(1); });
  });
  started.wait();
  for (int i = 0; i < 10; ++i) asio::post(executor, [&] { ran.fetch_add(1); });
  std::thread joiner([&] { pool.join(); });
  release.count_down();
  joiner.join();
  EXPECT_EQ(ran.load(), 12);
}

TEST(BlockingPool, AfterJoinAFunctionIsDestroyedUnrun) {
  BlockingPool pool(2);
  pool.join();
  pool.join();  // idempotent
  bool ran = false;
  bool destroyed = false;
  {
    auto probe = std::make_shared<DestroyProbe>([&] { destroyed = true; });
    asio::post(pool.get_executor(), [&ran, probe = std::move(probe)] { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(destroyed);
}

TEST(BlockingPool, AThrowingFunctionDoesNotEndItsThread) {
  BlockingPool pool(1);
  std::atomic<int> ran{0};
  asio::post(pool.get_executor(), [] { throw std::runtime_error("thrown on purpose"); });
  asio::post(pool.get_executor(), [&] { ran.fetch_add(1); });
  pool.join();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace sorvane::rt
