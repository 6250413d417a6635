// Work handed to the main loop runs on the loop's thread, whatever thread
// handed it over and whether or not the loop was running at that moment.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "main_loop.h"

namespace sorvane::app::shell {
namespace {

struct Seen {
  std::vector<std::thread::id> threads;  // where each run happened
  int freed = 0;
};

gboolean record(gpointer data) {
  static_cast<Seen*>(data)->threads.push_back(std::this_thread::get_id());
  return G_SOURCE_REMOVE;
}

void count_free(gpointer data) { ++static_cast<Seen*>(data)->freed; }

TEST(MainLoop, WorkFromOtherThreadsRunsOnTheLoopsThreadOnly) {
  struct Case {
    const char* name;
    bool loop_running;  // a loop runs on this thread while the work is posted
  };
  const Case cases[] = {
      // Nothing holds the default context: a poster that took it would run
      // the work at once, on its own thread.
      {"the loop is not running", false},
      {"the loop is running", true},
  };
  for (const Case& c : cases) {
    Seen seen;
    auto post_from_threads = [&seen] {
      std::vector<std::thread> posters;
      for (int i = 0; i < 4; ++i) posters.emplace_back([&seen] { post_to_main_loop(record, &seen, count_free); });
      for (auto& poster : posters) poster.join();
    };
    if (c.loop_running) {
      // The posters start from inside the running loop; the low-priority quit
      // runs only after everything they posted.
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      g_idle_add_full(
          G_PRIORITY_LOW,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_idle_add(
          [](gpointer post) -> gboolean {
            (*static_cast<decltype(post_from_threads)*>(post))();
            return G_SOURCE_REMOVE;
          },
          &post_from_threads);
      g_main_loop_run(loop);
      g_main_loop_unref(loop);
    } else {
      post_from_threads();
      EXPECT_TRUE(seen.threads.empty()) << c.name << ": work ran before the loop turned";
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ASSERT_EQ(seen.threads.size(), 4u) << c.name;
    for (const auto& thread : seen.threads) EXPECT_EQ(thread, std::this_thread::get_id()) << c.name;
    EXPECT_EQ(seen.freed, 4) << c.name;
  }
}

}  // namespace
}  // namespace sorvane::app::shell
