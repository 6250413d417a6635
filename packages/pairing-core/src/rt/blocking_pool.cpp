// The blocking pool's threads: watch briefly, then sleep.
#include "sorvane/pairing/blocking_pool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace sorvane::rt {

namespace {

// Tells the processor this is a wait loop (lets a sibling hyperthread run and
// avoids a memory-order stall when the awaited store arrives).
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

BlockingPool::BlockingPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    join();
    throw;
  }
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(Task task) {
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      queue_.push_back(std::move(task));
      queued_.store(queue_.size(), std::memory_order_release);
      // Each watcher takes one task; wake a sleeper only for the rest.
      notify = sleepers_ > 0 && queue_.size() > watchers_;
    }
  }
  if (notify) wake_.notify_one();
  // A task refused because the threads have ended is destroyed here, outside
  // the lock.
}

void BlockingPool::join() {
  std::lock_guard join_lock(join_mutex_);
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    ending_hint_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  std::deque<Task> left;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // Posted from outside after the last thread looked: dropped unrun.
    left.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
  }
}

void BlockingPool::work() {
  for (;;) {
    Task task;
    if (!take(task)) return;
    try {
      task();
    } catch (...) {
      // Nobody to report to; the thread serves the next task.
    }
  }
}

bool BlockingPool::take(Task& out) {
  std::unique_lock lock(mutex_);
  bool watched = false;
  for (;;) {
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      return true;
    }
    if (ending_) return false;
    if (!watched && watchers_ < kMaxWatchers) {
      watched = true;
      ++watchers_;
      lock.unlock();
      watch_for_work();
      lock.lock();
      --watchers_;
      continue;  // looks at the queue again under the lock
    }
    ++sleepers_;
    wake_.wait(lock);
    --sleepers_;
    watched = false;
  }
}

bool BlockingPool::watch_for_work() {
  const auto deadline = std::chrono::steady_clock::now() + kWatchTime;
  for (unsigned i = 1;; ++i) {
    if (queued_.load(std::memory_order_acquire) > 0) return true;
    if (ending_hint_.load(std::memory_order_relaxed)) return false;
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    relax();
  }
}

}  // namespace sorvane::rt
