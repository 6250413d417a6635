// A process-wide pool of worker threads that runs the leaves of one hash tree
// at a time per caller.
//
// The calling thread takes part in its own job, so a job finishes even when
// every worker is busy with another caller's job; several callers may run
// jobs at once and the workers serve the oldest job first.
//
// Thread-safety: run() may be called from any number of threads at once, also
// in a child forked from the process (there the caller works alone). The
// pool lives until the end of the process; its destructor stops and joins the
// workers and must not race with a run().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace sorvane::hashing::detail {

class WorkerPool {
 public:
  // One task of a job: called once for each index in [0, count). Must not
  // throw; called on the workers and on the caller at once.
  using Task = void (*)(void* context, std::size_t index);

  // The pool, with one worker per hardware thread, started on first use.
  // Workers the system refuses to start are left out (there may be none).
  static WorkerPool& instance();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  std::size_t worker_count() const { return workers_.size(); }

  // Runs task(context, i) for every i in [0, count) and returns once all of
  // them have finished. `context` must stay valid until then (it does: run()
  // blocks).
  void run(std::size_t count, Task task, void* context);

 private:
  struct Job;

  explicit WorkerPool(std::size_t workers);
  void work(std::stop_token stop);
  // Claims and runs indices of `job` until none is left.
  static void drain(Job& job);

  // Guards jobs_ and every Job's `helpers`. Lock order: only this mutex.
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Job*> jobs_;  // jobs with indices still to claim, oldest first
  std::vector<std::jthread> workers_;
  // The process the workers run in.
  pid_t owner_;
};

}  // namespace sorvane::hashing::detail
