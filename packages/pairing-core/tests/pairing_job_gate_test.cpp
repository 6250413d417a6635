// The service's settings, its non-waiting semaphores, the runtime's blocking
// hand-over, the job gate and the shared state of a run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fake_source_service.h"
#include "sorvane/pairing/job_gate.h"
#include "sorvane/pairing/permits.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/pairing/settings.h"
#include "sorvane/pairing/shared_state.h"

namespace sorvane::pairing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

// Waits (without asserting on time) until `done` holds; fails the test only
// when it never does within a generous bound.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // The condition is tested before the clock, so one that already holds returns at once, and a
  // limit that has passed is noticed only after a check that failed.
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A blocking job that waits until the test opens its door.
struct Door {
  // A promise can be fulfilled only once, so a door may be opened one time; a second open() would
  // throw std::future_error.
  std::promise<void> opened;
  // Initialised from `opened`, which therefore has to be declared first. The shared state stays
  // ready once set, so a job that reaches the door after open() passes straight through.
  std::shared_future<void> wait = opened.get_future().share();
  // Raised by a job as its first step. Tests poll it to tell a job that is really on a thread from
  // one that has only been handed over.
  std::atomic<int> entered{0};
  void open() { opened.set_value(); }
};

// Returns null after recording a failure, because gtest's ASSERT macros need a function that
// returns void. ADD_FAILURE does not stop the test, so callers check for null before using the
// runtime.
std::unique_ptr<rt::Runtime> start_runtime(std::size_t blocking_threads = rt::kDefaultBlockingThreads) {
  auto runtime = rt::Runtime::start(2, blocking_threads);
  if (!runtime) {
    ADD_FAILURE() << "runtime did not start: " << runtime.error().text();
    return nullptr;
  }
  // The pointer sits inside the result object, so it has to be moved out explicitly; a plain
  // return of `*runtime` would try to copy a unique_ptr.
  return std::move(*runtime);
}

// Starts gate.run(job) as a runtime task; the future answers its result.
template <class F>
std::future<std::optional<rt::BlockingResultOf<F>>> spawn_run(rt::Runtime& runtime, const JobGate& gate, F job) {
  // The coroutine starts on the runtime's threads while the test thread goes on, so a caller
  // cannot assume the permit is already taken on return. Jobs often capture locals of the test by
  // reference, which is why tests collect the future before those locals go.
  return asio::co_spawn(runtime.executor(), gate.run(std::move(job)), asio::use_future);
}

// ---------------------------------------------------------------------------
// Settings

TEST(ServiceConfigTest, DefaultsAreTheHostValues) {
  const ServiceConfig c;
  EXPECT_EQ(c.tls_handshake_timeout, 10s);
  EXPECT_EQ(c.header_read_timeout, 10s);
  EXPECT_EQ(c.request_timeout, 30s);
  EXPECT_EQ(c.connection_lifetime, 900s);
  EXPECT_EQ(c.max_connections, 32u);
  EXPECT_EQ(c.max_requests, 16u);
  EXPECT_EQ(c.max_jobs, 8u);
  EXPECT_EQ(c.preview_max_bytes, 8u * 1024 * 1024);
  EXPECT_EQ(c.preview_cache_bytes, 64u * 1024 * 1024);
  EXPECT_EQ(c.preview_cache_entries, 64u);
  EXPECT_EQ(c.preview_ttl_secs, 60u);
  EXPECT_EQ(c.media_max_span, 16u * 1024 * 1024);
  EXPECT_EQ(c.max_media_streams, 8u);
  // 90 days of 86400 seconds, which is 7,776,000; the table below uses the same figure negated as
  // a refused value.
  EXPECT_EQ(c.credential_lifetime_secs, 90 * 86400);
}

// Starts from one acceptable configuration per row and applies a single change, so a wrong verdict
// points at the limit named in that row. Upper limits are probed in pairs where possible: 256 jobs
// pass and 257 do not, a ttl of 3600 passes and 3601 does not.
TEST(ServiceConfigTest, ChecksEachLimitAtItsBounds) {
  struct Row {
    const char* name;
    std::function<void(ServiceConfig&)> change;
    bool accepted;
  };
  const Row rows[] = {
      {"host values", [](ServiceConfig&) {}, true},
      {"empty desktop id", [](ServiceConfig& c) { c.desktop_id = ""; }, false},
      {"desktop id starting with a dot", [](ServiceConfig& c) { c.desktop_id = ".desktop"; }, false},
      {"no connections", [](ServiceConfig& c) { c.max_connections = 0; }, false},
      {"no requests", [](ServiceConfig& c) { c.max_requests = 0; }, false},
      {"no jobs", [](ServiceConfig& c) { c.max_jobs = 0; }, false},
      {"256 jobs", [](ServiceConfig& c) { c.max_jobs = 256; }, true},
      {"257 jobs", [](ServiceConfig& c) { c.max_jobs = 257; }, false},
      {"no preview bytes", [](ServiceConfig& c) { c.preview_max_bytes = 0; }, false},
      {"32 MiB previews, equal cache",
       [](ServiceConfig& c) { c.preview_max_bytes = c.preview_cache_bytes = 33'554'432; }, true},
      {"previews over 32 MiB",
       [](ServiceConfig& c) {
         // One byte over 32 MiB (33,554,432). The cache is held at 64 MiB, well above the preview
         // size, so the rule that a cache must hold at least one preview cannot be what refuses
         // this row.
         c.preview_max_bytes = 33'554'433;
         c.preview_cache_bytes = 67'108'864;
       },
       false},
      {"cache one below a preview", [](ServiceConfig& c) { c.preview_cache_bytes = c.preview_max_bytes - 1; }, false},
      {"no cache entries", [](ServiceConfig& c) { c.preview_cache_entries = 0; }, false},
      {"ttl 0", [](ServiceConfig& c) { c.preview_ttl_secs = 0; }, false},
      {"ttl 3600", [](ServiceConfig& c) { c.preview_ttl_secs = 3600; }, true},
      {"ttl 3601", [](ServiceConfig& c) { c.preview_ttl_secs = 3601; }, false},
      {"span 0", [](ServiceConfig& c) { c.media_max_span = 0; }, false},
      {"span 16 MiB + 1", [](ServiceConfig& c) { c.media_max_span = 16'777'217; }, false},
      {"no media streams", [](ServiceConfig& c) { c.max_media_streams = 0; }, false},
      {"64 media streams", [](ServiceConfig& c) { c.max_media_streams = 64; }, true},
      {"65 media streams", [](ServiceConfig& c) { c.max_media_streams = 65; }, false},
      {"credential 60 s", [](ServiceConfig& c) { c.credential_lifetime_secs = 60; }, true},
      {"credential 59 s", [](ServiceConfig& c) { c.credential_lifetime_secs = 59; }, false},
      {"negative credential", [](ServiceConfig& c) { c.credential_lifetime_secs = -7'776'000; }, false},
      {"zero durations",
       [](ServiceConfig& c) {
         // Timeouts have no lower bound in the check: zero is accepted for all four, unlike the
         // counts and sizes, where zero is refused.
         c.tls_handshake_timeout = c.header_read_timeout = c.request_timeout = c.connection_lifetime = 0s;
       },
       true},
  };
  for (const Row& row : rows) {
    ServiceConfig config;
    // Set before the row's change, so that the rows about the id can overwrite it and the others
    // are judged on their own field alone.
    config.desktop_id = "desktop-0123456789abcdef";
    row.change(config);
    const auto checked = check_service_config(config);
    EXPECT_EQ(checked.has_value(), row.accepted) << row.name;
    if (!checked) {
      // The refusal text is the same whichever field is wrong, so a caller cannot learn from it
      // which limit was broken.
      EXPECT_EQ(checked.error().text(), "invalid input: service config") << row.name;
    }
  }
}

TEST(SocketAddressTest, ParsesNumericAddressesOnly) {
  struct Row {
    const char* ip;
    // An empty optional marks input that must not parse; `loopback` is then not looked at.
    std::optional<std::string> text;  // of the address with port 8443
    bool loopback;
  };
  // An IPv6 zone is accepted only as a number and only on IPv6: "fe80::1%3" parses, while "%eth0",
  // an empty zone and a zone on an IPv4 address do not. Host names such as "localhost" are refused
  // rather than resolved.
  const Row rows[] = {
      {"192.168.1.20", "192.168.1.20:8443", false},
      {"127.0.0.1", "127.0.0.1:8443", true},
      {"0.0.0.0", "0.0.0.0:8443", false},
      {"::1", "[::1]:8443", true},
      {"fe80::1%3", "[fe80::1]:8443", false},
      {"2001:db8::7", "[2001:db8::7]:8443", false},
      {"localhost", std::nullopt, false},
      {"", std::nullopt, false},
      {"192.168.1", std::nullopt, false},
      {"1.2.3.4%1", std::nullopt, false},
      {"fe80::1%eth0", std::nullopt, false},
      {"::1%", std::nullopt, false},
  };
  for (const Row& row : rows) {
    const auto parsed = SocketAddress::parse(row.ip, 8443);
    // Has to be an ASSERT: if an address parsed although the row expects a refusal, the lines
    // below would dereference an empty `row.text`.
    ASSERT_EQ(parsed.has_value(), row.text.has_value()) << row.ip;
    if (!parsed) continue;
    EXPECT_EQ(parsed->text(), *row.text) << row.ip;
    EXPECT_EQ(parsed->is_loopback(), row.loopback) << row.ip;
    // Through Asio's endpoint and back without loss.
    EXPECT_EQ(from_endpoint(to_endpoint(*parsed)), *parsed) << row.ip;
  }
  // The zone is kept as a number in the address but left out of text(), which is why the table
  // shows "[fe80::1]:8443" and the 3 is checked here.
  EXPECT_EQ(SocketAddress::parse("fe80::1%3", 1)->scope_id(), 3u);
  EXPECT_TRUE(SocketAddress::parse("::", 0)->is_unspecified());
  EXPECT_EQ(SocketAddress::parse("10.0.0.1", 0)->with_port(9).port(), 9);
}

// ---------------------------------------------------------------------------
// Semaphore

TEST(SemaphoreTest, RefusesAtOnceWhenEmptyAndPermitsComeBack) {
  // Follows the free count through a limit of 2: both taken gives 0, releasing `a` gives 1, moving
  // `b` about leaves it at 1, and the end of the last owner brings it back to 2.
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire().has_value());
  EXPECT_EQ(sem.available(), 0u);

  a->release();
  a->release();  // a second release gives nothing back
  EXPECT_EQ(sem.available(), 1u);

  // Moving transfers the duty to give the permit back. If the source kept it too, resetting `b`
  // below would return the same permit twice and push the count past what is really free.
  Permit moved = std::move(*b);
  EXPECT_FALSE(b->held());
  EXPECT_TRUE(moved.held());
  b.reset();  // the moved-from permit holds nothing
  EXPECT_EQ(sem.available(), 1u);
  {
    // Destroying a permit that still holds releases it, with no call to release().
    Permit gone = std::move(moved);
  }
  EXPECT_EQ(sem.available(), 2u);

  // A copy shares the count; a permit outlives every handle.
  std::optional<Permit> kept;
  {
    Semaphore copy = sem;
    // The handle that issued this permit is destroyed at the end of the block, yet the count stays
    // at 1 and rises only when the permit itself goes. The permit must therefore keep the shared
    // count alive.
    kept = copy.try_acquire();
  }
  EXPECT_EQ(sem.available(), 1u);
  kept.reset();
  EXPECT_EQ(sem.available(), sem.limit());
}

// Eight threads compete for three permits and record the highest number held together. The
// measured figure can be lower than the true one but never higher, so a result above the limit
// proves a permit too many.
TEST(SemaphoreTest, NeverHandsOutMoreThanItsLimitAcrossThreads) {
  constexpr std::uint64_t kLimit = 3;
  Semaphore sem(kLimit);
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> taken{0};
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the totals below
    // are read after all work has stopped.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          auto permit = sem.try_acquire();
          if (!permit) continue;
          ++taken;
          // Counted after the permit is taken and uncounted before it is destroyed at the end of
          // the iteration. With the opposite order, a thread could still be counted after another
          // had taken its permit, and the test would fail for no reason.
          const int now = ++holding;
          int seen = most.load();
          // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
          // either when this thread stores its value or when another has stored one at least as
          // high.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          --holding;
        }
      });
    }
  }
  EXPECT_LE(most.load(), static_cast<int>(kLimit));
  // Keeps the test from passing merely because no thread ever obtained a permit.
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(sem.available(), kLimit);
}

// ---------------------------------------------------------------------------
// Blocking hand-over

TEST(RunBlockingTest, RunsOnThePoolAndTurnsExceptionsIntoNothing) {
  auto runtime = start_runtime(2);
  ASSERT_NE(runtime, nullptr);
  auto pool = runtime->blocking_executor();

  // Two layers of optional: the outer one, from block_on, says whether the task itself completed,
  // and the inner one, from run_blocking, whether the job gave a value. The pool is a parameter
  // rather than a capture because parameters are copied into the coroutine frame, while captures
  // live in the lambda object.
  auto answer = runtime->block_on([](asio::any_io_executor pool) -> asio::awaitable<std::optional<int>> {
    co_return co_await rt::run_blocking(pool, [] { return 41 + 1; });
  }(pool));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::optional<int>(42));

  // Not derived from std::exception, so only a catch-all handler can stop it; a handler for
  // std::exception alone would let it through to the awaiting task.
  struct NotAnException {};
  const std::vector<std::pair<const char*, std::function<int()>>> throwers = {
      {"standard exception", []() -> int { throw std::runtime_error("job failed"); }},
      {"any other type", []() -> int { throw NotAnException{}; }},
  };
  for (const auto& [name, job] : throwers) {
    auto failed = runtime->block_on([](asio::any_io_executor pool,
                                       std::function<int()> job) -> asio::awaitable<std::optional<int>> {
      co_return co_await rt::run_blocking(pool, job);
    }(pool, job));
    ASSERT_TRUE(failed.has_value()) << name << ": the awaiting task itself must not fail";
    EXPECT_EQ(*failed, std::nullopt) << name;
  }

  // A job without a value answers monostate; the runtime still serves.
  auto done = runtime->block_on([](asio::any_io_executor pool) -> asio::awaitable<bool> {
    auto r = co_await rt::run_blocking(pool, [] {});
    co_return r.has_value();
  }(pool));
  EXPECT_EQ(done, std::optional<bool>(true));
}

// ---------------------------------------------------------------------------
// JobGate

TEST(JobGateTest, AnswersTheJobsValueFromABlockingThread) {
  auto runtime = start_runtime();
  ASSERT_NE(runtime, nullptr);
  JobGate gate(8, runtime->blocking_executor());

  // Three threads are told apart here: the test's own, the runtime thread that resumes the
  // coroutine, and the one that runs the job. The job's must differ from both others.
  const auto caller = std::this_thread::get_id();
  auto answer = runtime->block_on([](JobGate gate, std::thread::id caller) -> asio::awaitable<bool> {
    const auto io_thread = std::this_thread::get_id();
    auto job_thread = co_await gate.run([] { return std::this_thread::get_id(); });
    co_return job_thread.has_value() && *job_thread != io_thread && *job_thread != caller;
  }(gate, caller));
  EXPECT_EQ(answer, std::optional<bool>(true)) << "the job must run on the blocking pool, not on the runtime";

  auto text = runtime->block_on(gate.run([] { return std::string("value"); }));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::optional<std::string>("value"));
  EXPECT_TRUE(gate.idle());
}

TEST(JobGateTest, RefusesAtOnceWhenAllPermitsAreTakenAndServesAgainAfterAJobEnds) {
  auto runtime = start_runtime();
  ASSERT_NE(runtime, nullptr);
  JobGate gate(8, runtime->blocking_executor());

  // Doors are held by pointer because a Door contains an atomic and cannot be moved, and because
  // the jobs keep its address while the vector grows.
  std::vector<std::unique_ptr<Door>> doors;
  std::vector<std::future<std::optional<int>>> running;
  for (int i = 0; i < 8; ++i) {
    doors.push_back(std::make_unique<Door>());
    Door* door = doors.back().get();
    running.push_back(spawn_run(*runtime, gate, [door, i] {
      ++door->entered;
      door->wait.wait();
      return i;
    }));
  }
  // The jobs are started asynchronously, so the test has to wait for all eight permits to be gone;
  // otherwise the next call might simply get one of them.
  ASSERT_TRUE(eventually([&] { return gate.available() == 0; }));

  // The ninth is refused at once: its result is ready without any job ending.
  std::atomic<bool> ninth_ran{false};
  // All eight doors are still shut at this point. A gate that queued the job instead of refusing
  // it would never answer, and block_on would hang.
  auto ninth = runtime->block_on(gate.run([&] {
    ninth_ran = true;
    return -1;
  }));
  ASSERT_TRUE(ninth.has_value());
  EXPECT_EQ(*ninth, std::nullopt);
  EXPECT_FALSE(ninth_ran.load());

  doors[3]->open();
  EXPECT_EQ(running[3].get(), std::optional<int>(3));
  // The permit was given back before the answer was handed over.
  EXPECT_EQ(gate.available(), 1u);
  auto again = runtime->block_on(gate.run([] { return 9; }));
  EXPECT_EQ(again, std::optional<std::optional<int>>(9));

  for (auto& door : doors) {
    if (door->entered.load() == 1 && door.get() != doors[3].get()) door->open();
  }
  for (int i = 0; i < 8; ++i) {
    // The result of job 3 was taken above, and a std::future can be read only once.
    if (i != 3) {
      EXPECT_EQ(running[static_cast<std::size_t>(i)].get(), std::optional<int>(i));
    }
  }
  EXPECT_TRUE(gate.idle());
}

TEST(JobGateTest, PermitComesBackWhenAJobThrows) {
  auto runtime = start_runtime();
  ASSERT_NE(runtime, nullptr);
  // With a limit of 1, a single lost permit would fill the gate for good.
  JobGate gate(1, runtime->blocking_executor());
  for (int round = 0; round < 3; ++round) {
    auto failed = runtime->block_on(gate.run([]() -> int { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(failed.has_value()) << "the caller's task itself completes";
    EXPECT_EQ(*failed, std::nullopt);
    // This is the check that catches a leak: a refused job and a throwing job both answer nullopt,
    // so the later rounds would look the same from the answer alone.
    EXPECT_TRUE(gate.idle()) << "round " << round;
  }
  EXPECT_EQ(runtime->block_on(gate.run([] { return 5; })), std::optional<std::optional<int>>(5));
}

TEST(JobGateTest, ClosedGateRefusesEverythingForGood) {
  auto runtime = start_runtime();
  ASSERT_NE(runtime, nullptr);
  JobGate gate(8, runtime->blocking_executor());
  const JobGate copy = gate;  // copies share the flag
  // Closing through a const copy works because the flag is shared state, not part of the handle.
  // The return value tells the caller whether it was the one that closed the gate.
  EXPECT_TRUE(copy.close());
  EXPECT_FALSE(gate.close()) << "only the first close closes";
  EXPECT_TRUE(gate.is_closed());

  std::atomic<bool> ran{false};
  auto refused = runtime->block_on(gate.run([&] {
    ran = true;
    return 1;
  }));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, std::nullopt);
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(gate.idle()) << "a refused job takes no permit";
}

TEST(JobGateTest, JobHandedOverBeforeTheGateClosesIsSkipped) {
  // One blocking thread, held by other work, so the job waits in the pool.
  auto runtime = start_runtime(1);
  ASSERT_NE(runtime, nullptr);
  JobGate gate(2, runtime->blocking_executor());
  Door blocker;
  // Posted straight to the pool rather than through the gate, so it occupies the only thread
  // without taking one of the two permits.
  asio::post(runtime->blocking_executor(), [&blocker] {
    ++blocker.entered;
    blocker.wait.wait();
  });
  // The blocker must be on the thread before the job is sent; otherwise the job could run first
  // and the closing below would come too late.
  ASSERT_TRUE(eventually([&] { return blocker.entered.load() == 1; }));

  std::atomic<bool> ran{false};
  auto pending = spawn_run(*runtime, gate, [&] {
    ran = true;
    return 1;
  });
  ASSERT_TRUE(eventually([&] { return gate.available() == 1; })) << "handed over, holding its permit";
  // The order matters: the gate closes while the job is still queued, and only then is the thread
  // freed. The job must therefore look at the flag again when it starts, not just when it was
  // accepted.
  gate.close();
  blocker.open();

  EXPECT_EQ(pending.get(), std::nullopt);
  EXPECT_FALSE(ran.load());
  // A skipped job still gives back the permit it took at the hand-over, so the count goes from 2
  // to 1 and back to 2.
  EXPECT_TRUE(gate.idle());
}

TEST(JobGateTest, CallerThatStopsWaitingLeavesTheJobRunningWithItsPermit) {
  auto runtime = start_runtime();
  ASSERT_NE(runtime, nullptr);
  JobGate gate(1, runtime->blocking_executor());
  Door door;
  std::atomic<bool> finished{false};

  // The caller races the job against a timer, as a request deadline does.
  auto raced = runtime->block_on([](JobGate gate, Door* door, std::atomic<bool>* finished) -> asio::awaitable<int> {
    asio::steady_timer deadline(co_await asio::this_coro::executor, 1ms);
    auto job = [door, finished] {
      ++door->entered;
      door->wait.wait();
      *finished = true;
      return 7;
    };
    // When one side finishes, || cancels the other and waits for it to end too. As the door stays
    // shut until later, gate.run must return on cancellation without waiting for its job, or this
    // line would never complete.
    auto first = co_await (gate.run(std::move(job)) || deadline.async_wait(asio::use_awaitable));
    // The variant's index names the winner: 0 for the job, 1 for the timer.
    co_return static_cast<int>(first.index());
  }(gate, &door, &finished));
  ASSERT_TRUE(raced.has_value());
  EXPECT_EQ(*raced, 1) << "the deadline won while the job was held";

  // The 1 ms deadline can pass before the pool has begun the job, so its start is awaited
  // separately.
  ASSERT_TRUE(eventually([&] { return door.entered.load() == 1; }));
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(gate.available(), 0u) << "the job keeps its permit after its caller left";
  auto refused = runtime->block_on(gate.run([] { return 1; }));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, std::nullopt) << "so the gate is still full";

  door.open();
  // The job uses raw pointers to `door` and `finished`, so the test waits for its permit to return
  // before those locals are destroyed.
  ASSERT_TRUE(eventually([&] { return gate.idle(); }));
  EXPECT_TRUE(finished.load()) << "the job ran to its end";
}

TEST(JobGateTest, DrainWaitsForRunningJobsOrGivesUpAfterTheGrace) {
  auto runtime = start_runtime();
  ASSERT_NE(runtime, nullptr);
  JobGate gate(2, runtime->blocking_executor());

  EXPECT_EQ(runtime->block_on(gate.drain(0s)), std::optional<bool>(true)) << "idle at once";

  Door door;
  auto held = spawn_run(*runtime, gate, [&door] {
    ++door.entered;
    door.wait.wait();
    return 1;
  });
  // The job has to be inside its body before the gate closes; a job that is only queued would be
  // skipped and would leave nothing to drain.
  ASSERT_TRUE(eventually([&] { return door.entered.load() == 1; }));
  gate.close();
  // Giving up only reports false. The job is not stopped and keeps its permit, which is what the
  // second drain then waits for.
  EXPECT_EQ(runtime->block_on(gate.drain(20ms)), std::optional<bool>(false)) << "the job outlives a short grace";

  // Opened while a long drain is waiting: the drain sees the permit return.
  auto draining = asio::co_spawn(runtime->executor(), gate.drain(60s), asio::use_future);
  door.open();
  // The 60 s are an upper limit, not a delay: drain answers true as soon as the gate is idle.
  EXPECT_TRUE(draining.get());
  EXPECT_EQ(held.get(), std::optional<int>(1)) << "a job already running when the gate closed finishes";
}

TEST(JobGateTest, ManyCallersNeverRunMoreThanTheLimitAtOnce) {
  auto runtime = start_runtime();
  ASSERT_NE(runtime, nullptr);
  constexpr std::uint64_t kLimit = 4;
  JobGate gate(kLimit, runtime->blocking_executor());
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::future<std::optional<int>>> results;
  for (int i = 0; i < 200; ++i) {
    results.push_back(spawn_run(*runtime, gate, [&] {
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Keeps jobs inside long enough to overlap; without it they might finish one after another
      // and the limit would hardly be tried.
      std::this_thread::sleep_for(100us);
      --inside;
      return 1;
    }));
  }
  int ran = 0;
  // A refused caller has no value and counts as 0, so `ran` is the number of jobs that ran. How
  // many of the 200 are refused depends on timing, so only the lower bound is checked. Reading all
  // futures also ensures that no job still uses the counters captured by reference.
  for (auto& r : results) ran += r.get().value_or(0);
  EXPECT_GT(ran, 0);
  EXPECT_LE(most.load(), static_cast<int>(kLimit));
  EXPECT_TRUE(gate.idle());
}

// ---------------------------------------------------------------------------
// Timers

TEST(RuntimeSleepTest, ResetMovesADeadlineInPlaceAndCancelAnswersFalse) {
  auto runtime = start_runtime(1);
  ASSERT_NE(runtime, nullptr);
  const rt::RuntimeTimer timer(runtime->executor());

  // A one-hour sleep moved to now completes; a wait already in progress
  // follows the move.
  auto moved = runtime->block_on([](rt::RuntimeTimer timer) -> asio::awaitable<bool> {
    auto sleep = timer.sleep(1h);
    asio::steady_timer nudge(co_await asio::this_coro::executor, 1ms);
    // The second branch moves the deadline while the first is already waiting on it, which shows
    // that a wait in progress notices the change.
    auto first = co_await (sleep->wait() || [](asio::steady_timer& nudge, rt::RuntimeSleep& sleep) -> asio::awaitable<void> {
      co_await nudge.async_wait(asio::use_awaitable);
      rt::RuntimeTimer::reset(sleep, rt::RuntimeTimer::now());
      // Keeps this branch from finishing. If it returned right after the reset, it could win the
      // race and the index would be 1 although the sleep had been moved correctly.
      asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
      co_await forever.async_wait(asio::use_awaitable);
    }(nudge, *sleep));
    // Both parts are needed: index 0 says the sleep ended first, and its value true says it
    // reached its deadline.
    co_return first.index() == 0 && std::get<0>(first);
  }(timer));
  EXPECT_EQ(moved, std::optional<bool>(true));

  auto cancelled = runtime->block_on([](rt::RuntimeTimer timer) -> asio::awaitable<int> {
    auto sleep = timer.sleep(1h);
    asio::steady_timer soon(co_await asio::this_coro::executor, 1ms);
    auto first = co_await (sleep->wait() || soon.async_wait(asio::use_awaitable));
    co_return static_cast<int>(first.index());
  }(timer));
  // Index 1 means the short timer won. Since || waits for both sides, getting an answer at all
  // also shows that the one-hour wait ended when cancelled.
  EXPECT_EQ(cancelled, std::optional<int>(1));

  // Durations too long for the clock saturate instead of wrapping into the past.
  auto huge = timer.sleep(ServiceDuration::max());
  // Adding the largest duration to the current time would overflow; a wrapped deadline would lie
  // in the past and the sleep would end at once.
  EXPECT_GT(huge->deadline(), rt::RuntimeTimer::now() + 24h);
}

// ---------------------------------------------------------------------------
// Shared state

TEST(SharedStateTest, CopiesTheConfigurationAndSizesItsSemaphores) {
  auto runtime = start_runtime(1);
  ASSERT_NE(runtime, nullptr);
  ServiceConfig config;
  config.desktop_id = "desktop-0123456789abcdef";
  config.local_addr = *SocketAddress::parse("127.0.0.1", 0);
  // The values from here to the credential lifetime all differ from the defaults, for example 3
  // requests instead of 16 and 7 s instead of 30 s, so a field that was not copied shows up.
  config.max_requests = 3;
  config.max_media_streams = 2;
  config.max_jobs = 5;
  config.request_timeout = 7s;
  config.credential_lifetime_secs = 600;
  JobGate gate(config.max_jobs, runtime->blocking_executor());
  auto source = testing::make_sample_fake();
  auto clock = std::make_shared<FixedClock>(1'700'000'000);

  auto shared = make_shared_state(config, nullptr, source, clock, gate);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->desktop_id, config.desktop_id);
  EXPECT_EQ(shared->local_addr, config.local_addr);
  EXPECT_EQ(shared->request_timeout, 7s);
  EXPECT_EQ(shared->max_jobs, 5u);
  EXPECT_EQ(shared->credential_lifetime_secs, 600);
  EXPECT_EQ(shared->requests.limit(), 3u);
  EXPECT_EQ(shared->media_streams.limit(), 2u);
  // Compares pointers, so the state must hold the very objects it was given, not equal copies.
  EXPECT_EQ(shared->source, source);
  EXPECT_EQ(shared->clock, clock);

  // The shared state's gate is the server's gate: closing one closes both.
  gate.close();
  EXPECT_TRUE(shared->jobs.is_closed());
  EXPECT_EQ(shared->jobs.limit(), 5u);
}

}  // namespace
}  // namespace sorvane::pairing
