// JobGate: the runner of one service run's blocking jobs (trust-store access,
// workspace calls). It never queues: a job that cannot start at once is
// refused, and the caller answers "unavailable".
//
// `run(job)`:
//  1. a closed gate answers nothing; the job never starts;
//  2. one permit is taken without waiting; none free -> nothing, at once;
//  3. one task goes to the blocking pool, owning the permit, the closed flag
//     and the job;
//  4. there, a gate closed by now skips the job; otherwise the job runs (an
//     exception becomes nothing). The permit is given back before the answer
//     is handed over, whether the job ran, was skipped or threw;
//  5. the caller gets the job's value, or nothing.
// A caller that stops waiting (request deadline, dropped connection) gets
// nothing at once but does not stop the job: it runs to its end and keeps its
// permit until then, and its value is discarded. So at most `limit` jobs of
// one gate run at any time.
//
// Copying a gate copies its shared references: every copy sees the same
// permits and the same closed flag. A run has one gate, held by its shared
// state and by its server handle.
//
// Thread-safety: every method may be called from any thread. `closed` is an
// atomic flag set by exchange and read twice per job (before the permit is
// taken and in the blocking task before the job runs), so a job handed over
// just before the gate closes is skipped.
//
// Calling from a coroutine: pass the job as a named variable
// (`auto job = [...]{...}; co_await gate.run(std::move(job));`). GCC 12
// destroys a lambda or aggregate temporary written inside a co_await
// expression twice, releasing its captures twice.
//
// Lifetime: the blocking pool's executor must stay valid while the gate is
// used; the io_context of a caller's coroutine must outlive the jobs it
// handed over (see runtime.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sorvane/pairing/permits.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/pairing/settings.h"

namespace sorvane::pairing {

namespace asio = boost::asio;

class JobGate {
 public:
  // A gate with `limit` free permits, not closed, running its jobs on
  // `blocking` (the runtime's blocking pool).
  JobGate(std::uint64_t limit, asio::any_io_executor blocking)
      : permits_(limit), closed_(std::make_shared<std::atomic<bool>>(false)), blocking_(std::move(blocking)) {}

  // Runs `job` (a function without arguments; it may move to another thread)
  // on the blocking pool and answers its value, or nothing when the job was
  // refused, skipped, threw or the caller stopped waiting. A job without a
  // value answers std::monostate.
  template <class F>
  asio::awaitable<std::optional<rt::BlockingResultOf<F>>> run(F job) const {
    using R = rt::BlockingResultOf<F>;
    if (closed_->load(std::memory_order_acquire)) co_return std::nullopt;
    std::optional<Permit> permit = permits_.try_acquire();
    if (!permit) co_return std::nullopt;
    // A named local, not a temporary inside the co_await expression: GCC 12
    // copies such a temporary bitwise into the frame and destroys both copies,
    // which double-releases whatever the job captured.
    auto task = [permit = std::move(*permit), closed = closed_, job = std::move(job)]() mutable noexcept {
      std::optional<R> value;
      if (!closed->load(std::memory_order_acquire)) value = rt::invoke_caught(job);
      permit.release();
      return value;
    };
    co_return co_await rt::hand_to_pool<R>(blocking_, std::move(task));
  }

  // Closes the gate for good; true when this call closed it.
  bool close() const { return !closed_->exchange(true, std::memory_order_acq_rel); }
  bool is_closed() const { return closed_->load(std::memory_order_acquire); }

  std::uint64_t limit() const { return permits_.limit(); }
  // Free permits right now.
  std::uint64_t available() const { return permits_.available(); }
  // True when no job holds a permit.
  bool idle() const { return available() == limit(); }

  // The blocking pool the gate runs its jobs on, for blocking tasks bounded by
  // permits of their own (the media producers) rather than by the gate's.
  const asio::any_io_executor& blocking_executor() const { return blocking_; }

  // Waits until no job holds a permit or until `grace` has passed, checking
  // every `step` on the calling coroutine's executor; answers idle(). Returns
  // at once, without sleeping, when the gate is already idle.
  asio::awaitable<bool> drain(ServiceDuration grace,
                              ServiceDuration step = std::chrono::milliseconds(10)) const {
    // A grace beyond a day is taken as a day, so the deadline cannot overflow.
    const ServiceDuration bounded = std::min<ServiceDuration>(grace, std::chrono::hours(24));
    const auto deadline = rt::RuntimeTimer::now() + std::chrono::duration_cast<rt::Instant::duration>(bounded);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (idle()) co_return true;
      if (rt::RuntimeTimer::now() >= deadline) co_return false;
      timer.expires_after(step);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

 private:
  Semaphore permits_;
  std::shared_ptr<std::atomic<bool>> closed_;
  asio::any_io_executor blocking_;
};

}  // namespace sorvane::pairing
