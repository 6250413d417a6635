// The runtime's threads and timers.
#include "sorvane/pairing/runtime.h"

#include <cerrno>
#include <system_error>

namespace sorvane::rt {

Runtime::Runtime(std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads), blocking_threads_(blocking_threads) {}

std::expected<std::unique_ptr<Runtime>, IoError> Runtime::start(std::size_t workers, std::size_t blocking_threads) {
  if (workers == 0) workers = 1;
  if (blocking_threads == 0) blocking_threads = 1;
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime(blocking_threads));
    for (std::size_t i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([io = &runtime->io_] {
        // A task that throws out of the io_context ends only that task's
        // handler; the worker keeps serving the others.
        for (;;) {
          try {
            io->run();
            return;
          } catch (...) {
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::os(e.code().value() != 0 ? e.code().value() : EAGAIN));
  } catch (...) {
    return std::unexpected(IoError::os(EAGAIN));
  }
  return runtime;
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Blocking work first: it delivers its answers through the io_context,
  // which must still exist (it is destroyed after the pool).
  pool_.join();
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

RuntimeSleep::RuntimeSleep(asio::any_io_executor executor, Instant deadline)
    : timer_(std::move(executor), deadline), deadline_(deadline) {}

void RuntimeSleep::reset(Instant deadline) {
  deadline_ = deadline;
  ++generation_;
  timer_.expires_at(deadline);  // cancels a wait in progress, which then waits again
}

asio::awaitable<bool> RuntimeSleep::wait() {
  for (;;) {
    const std::uint64_t generation = generation_;
    auto [error] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (generation_ != generation) {
      // Moved while we waited: wait for the new deadline unless it has passed.
      if (std::chrono::steady_clock::now() >= deadline_) co_return true;
      continue;
    }
    co_return !error;
  }
}

std::unique_ptr<RuntimeSleep> RuntimeTimer::sleep(pairing::ServiceDuration duration) const {
  const Instant now = RuntimeTimer::now();
  // Saturate instead of overflowing the clock for very long durations.
  const auto room = std::chrono::duration_cast<pairing::ServiceDuration>(Instant::max() - now);
  const Instant deadline =
      duration >= room ? Instant::max()
                       : now + std::chrono::duration_cast<Instant::duration>(duration < pairing::ServiceDuration::zero()
                                                                                 ? pairing::ServiceDuration::zero()
                                                                                 : duration);
  return std::make_unique<RuntimeSleep>(executor_, deadline);
}

std::unique_ptr<RuntimeSleep> RuntimeTimer::sleep_until(Instant deadline) const {
  return std::make_unique<RuntimeSleep>(executor_, deadline);
}

}  // namespace sorvane::rt
