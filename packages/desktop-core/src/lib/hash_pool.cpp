#include "hash_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>

#include <unistd.h>

namespace sorvane::hashing::detail {

struct WorkerPool::Job {
  Job(Task t, void* c, std::size_t n) : task(t), context(c), count(n) {}

  Task task;
  void* context;
  std::size_t count;
  std::atomic<std::size_t> next{0};
  // Workers currently claiming indices of this job. The caller may return
  // (and the Job, which lives on its stack, disappear) only once every index
  // has been claimed and this is zero. Guarded by WorkerPool::mutex_.
  std::size_t helpers = 0;
  std::condition_variable finished;
};

WorkerPool& WorkerPool::instance() {
  static WorkerPool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

WorkerPool::WorkerPool(std::size_t workers) : owner_(::getpid()) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    } catch (const std::system_error&) {
      // The system starts no more threads (a process limit, no memory for a
      // stack): the pool keeps the workers it has, possibly none, and every
      // caller works its own job.
      break;
    }
  }
}

WorkerPool::~WorkerPool() {
  for (auto& worker : workers_) worker.request_stop();
  {
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  }
  workers_.clear();  // joins
}

void WorkerPool::drain(Job& job) {
  for (;;) {
    const std::size_t index = job.next.fetch_add(1, std::memory_order_relaxed);
    if (index >= job.count) return;
    job.task(job.context, index);
  }
}

void WorkerPool::run(std::size_t count, Task task, void* context) {
  if (count == 0) return;
  Job job(task, context, count);
  // A child forked from this process has none of the workers, and the mutex
  // may have been held by one of them at the fork: it works its job alone and
  // never touches the pool's state.
  const bool shared = count > 1 && !workers_.empty() && ::getpid() == owner_;
  if (shared) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(&job);
    wake_.notify_all();
  }
  drain(job);
  if (!shared) return;
  std::unique_lock lock(mutex_);
  // Every index is claimed now; no worker may pick the job up again.
  std::erase(jobs_, &job);
  // The mutex orders each worker's last touch of the job before our return.
  job.finished.wait(lock, [&] { return job.helpers == 0; });
}

void WorkerPool::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
    Job& job = *jobs_.front();
    ++job.helpers;
    lock.unlock();
    drain(job);
    lock.lock();
    // Every index is claimed: stop others from picking up this job again.
    std::erase(jobs_, &job);
    if (--job.helpers == 0) job.finished.notify_all();
  }
}

}  // namespace sorvane::hashing::detail
