// BlockingPool: the fixed set of threads that runs the service's blocking
// work (trust-store access, workspace calls, media producers), with an Asio
// executor so that work is handed over with asio::post.
//
// Why not asio::thread_pool: every hand-over to a sleeping pool thread is a
// futex wake, and on a busy machine the woken thread starts tens of
// microseconds later. A request that needs two blocking jobs pays that twice,
// and the job gate's permit is held through the wait, so the wait also
// decides how many requests the gate refuses. Here a thread that runs out of
// work first watches the queue for a short while (at most two threads do so
// at a time) before it sleeps, so under steady load a job is usually picked
// up without any wake. An idle pool sleeps: no thread watches for longer than
// `kWatchTime` after its last job.
//
// A posted function runs exactly once on one of the pool's threads, or, when
// it is posted after `join` has ended the threads, is destroyed unrun on the
// posting thread. An exception leaving a function is swallowed; the thread
// goes on with the next one. Functions run in no particular order: two may
// run at once on two threads.
//
// Thread-safety: post (through the executor) from any thread, the pool's own
// included. join and the destructor from any thread that is not the pool's.
//
// Lifetime: executors refer to the pool and must not be used after it is
// destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace sorvane::rt {

namespace asio = boost::asio;

class BlockingPool : public asio::execution_context {
 public:
  class executor_type;

  // How long a thread that ran out of work watches the queue before sleeping.
  static constexpr std::chrono::microseconds kWatchTime{100};
  // At most this many threads watch the queue at once.
  static constexpr std::size_t kMaxWatchers = 2;

  // Starts `threads` threads (at least one). Throws std::system_error when
  // the system refuses a thread; the threads already started are ended.
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  executor_type get_executor() noexcept;

  // Runs everything queued (and everything that work posts while it runs) to
  // its end, then ends the threads. Idempotent.
  void join();

 private:
  using Task = std::move_only_function<void()>;

  void post(Task task);
  void work();
  // Waits for the next task; false when the pool is ending and nothing is
  // left.
  bool take(Task& out);
  bool watch_for_work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;               // guarded by mutex_
  std::size_t watchers_ = 0;             // guarded by mutex_: threads watching, each will take one task
  std::size_t sleepers_ = 0;             // guarded by mutex_
  bool ending_ = false;                  // guarded by mutex_
  bool ended_ = false;                   // guarded by mutex_: no thread left to run a task
  std::atomic<std::size_t> queued_{0};   // queue_.size(), read without the lock by watchers
  std::atomic<bool> ending_hint_{false};
  std::vector<std::thread> threads_;
  std::mutex join_mutex_;
};

// The pool's executor: asio::post and asio::dispatch on it queue the function
// (it never runs inline on the caller).
class BlockingPool::executor_type {
 public:
  explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    pool_->post(Task(std::forward<F>(f)));
  }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

 private:
  BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept { return executor_type(*this); }

}  // namespace sorvane::rt
