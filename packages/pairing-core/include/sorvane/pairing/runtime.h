// The asynchronous runtime of the pairing service and its blocking pool, on
// Boost.Asio with C++20 coroutines.
//
// `Runtime` is one multi-threaded io_context (the tasks: accept loop,
// connections, requests) plus a separate blocking pool for work that touches
// files, SQLite or decoding (a BlockingPool, blocking_pool.h, which picks up
// work quickly under steady load). The pool is a fixed set of threads sized with
// headroom: the job gate's permits (8), one media producer per media-stream
// permit (8) and the host's and the interface's own blocking work, so that a
// job admitted by the gate does not wait behind other work for a thread.
//
// `run_blocking` hands one function to a pool and awaits its answer without
// blocking the caller's thread. A blocking function is never interrupted: a
// caller that stops waiting (its request deadline passed, its connection was
// dropped) gets nothing at once, while the function runs to its end and its
// value is discarded. No exception leaves a pool thread: a function that
// throws answers nothing.
//
// `RuntimeTimer` and `RuntimeSleep` are the timers a connection uses for its
// header-read limit and lifetime; a sleep's deadline can be moved in place.
//
// Lifetime: the io_context must outlive every blocking function handed over
// from one of its coroutines (the answer is delivered through it). `Runtime`
// keeps that order itself: stopping joins the blocking pool before the
// io_context goes.
//
// Only the pairing service and its tests include this header.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "sorvane/base/io_error.h"
#include "sorvane/pairing/blocking_pool.h"
#include "sorvane/pairing/settings.h"

namespace sorvane::rt {

namespace asio = boost::asio;

// Threads of the io_context when the caller names no number.
inline constexpr std::size_t kDefaultWorkers = 4;
// Threads of the blocking pool: 8 jobs + 8 media producers + 16 for host and
// interface work.
inline constexpr std::size_t kDefaultBlockingThreads = 32;

// The value a blocking function answers through the pool: its own type, or
// std::monostate for a function without a value.
template <class T>
using BlockingValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class F>
using BlockingResultOf = BlockingValue<std::invoke_result_t<F&>>;

// Calls `f`, turning an exception into nothing.
template <class F>
std::optional<BlockingResultOf<F>> invoke_caught(F& f) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      std::invoke(f);
      return std::monostate{};
    } else {
      return std::optional<BlockingResultOf<F>>(std::invoke(f));
    }
  } catch (...) {
    return std::nullopt;
  }
}

namespace detail {

// Where a blocking task leaves its answer. Written by the pool thread before
// the signal is sent, read by the waiter only after the signal arrived (the
// channel's own lock orders the two).
template <class R>
struct AnswerSlot {
  std::optional<R> value;
};

// The signal that an answer is in its slot. Only an error code travels
// through the channel; the value stays in the slot.
using AnswerSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Delivers exactly one answer to the awaiting coroutine: the value given to
// send(), or nothing when the holder is destroyed without sending (the pool
// dropped the task unrun, e.g. because it was stopping).
template <class R>
class Delivery {
 public:
  Delivery(std::shared_ptr<AnswerSlot<R>> slot, std::shared_ptr<AnswerSignal> signal)
      : slot_(std::move(slot)), signal_(std::move(signal)) {}
  Delivery(Delivery&& other) noexcept = default;
  Delivery& operator=(Delivery&&) = delete;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() { signal(); }  // the slot still holds nothing unless send() ran

  void send(std::optional<R> value) noexcept {
    if (signal_ == nullptr) return;
    // Only an engaged value is moved in: the slot starts out empty.
    if (value) slot_->value.emplace(std::move(*value));
    signal();
  }

 private:
  void signal() noexcept {
    auto signal = std::move(signal_);
    if (signal == nullptr) return;
    try {
      // Capacity 1 and one send: never full, never blocks.
      signal->try_send(boost::system::error_code{});
    } catch (...) {
      // Nothing to report to: the waiter then never learns of this task, which
      // only happens when its runtime is gone.
    }
  }

  std::shared_ptr<AnswerSlot<R>> slot_;
  std::shared_ptr<AnswerSignal> signal_;
};

}  // namespace detail

// Hands `task` (a function without arguments answering std::optional<R>) to
// `pool` and awaits its answer on the calling coroutine's executor. Nothing
// when the task answered nothing, was dropped unrun, or when the caller was
// cancelled before the answer came (the task still runs to its end). `task`
// must not throw.
template <class R, class Task>
asio::awaitable<std::optional<R>> hand_to_pool(asio::any_io_executor pool, Task task) {
  auto self = co_await asio::this_coro::executor;
  auto slot = std::make_shared<detail::AnswerSlot<R>>();
  auto signal = std::make_shared<detail::AnswerSignal>(self, 1);
  asio::post(pool, [delivery = detail::Delivery<R>(slot, signal), task = std::move(task)]() mutable {
    delivery.send(task());
  });
  auto [error] = co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  co_return std::move(slot->value);
}

// Runs `job` on `pool` and awaits its value; nothing when it threw, was
// dropped unrun, or the caller stopped waiting.
template <class F>
asio::awaitable<std::optional<BlockingResultOf<F>>> run_blocking(asio::any_io_executor pool, F job) {
  using R = BlockingResultOf<F>;
  // A named local, not a temporary inside the co_await expression (see
  // JobGate::run): GCC 12 may copy such a temporary bitwise.
  auto task = [job = std::move(job)]() mutable noexcept { return invoke_caught(job); };
  co_return co_await hand_to_pool<R>(std::move(pool), std::move(task));
}

// One io_context run by worker threads, and a blocking pool.
//
// Thread-safety: executor(), blocking_executor() and block_on() may be called
// from any thread; stop() and the destructor from any thread that is not one
// of the runtime's own.
class Runtime {
 public:
  // Starts the threads; an error when the system refuses a thread.
  static std::expected<std::unique_ptr<Runtime>, IoError> start(std::size_t workers = kDefaultWorkers,
                                                                std::size_t blocking_threads = kDefaultBlockingThreads);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { stop(); }

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::any_io_executor blocking_executor() { return asio::any_io_executor(pool_.get_executor()); }
  std::size_t blocking_threads() const { return blocking_threads_; }

  // Runs `task` as a task of the runtime and waits for it on the calling
  // thread, which must not be one of the runtime's. Nothing when the task
  // threw or the runtime stopped before it ended.
  template <class T>
  std::optional<BlockingValue<T>> block_on(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<BlockingValue<T>> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        co_return std::monostate{};
      } else {
        co_return co_await std::move(inner);
      }
    };
    try {
      auto future = asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future);
      return future.get();
    } catch (...) {
      return std::nullopt;
    }
  }

  // Stops the runtime: lets the blocking pool finish what it holds and joins
  // it, then stops the io_context and joins its workers. Pending tasks are
  // destroyed with the io_context. Idempotent.
  void stop();

 private:
  Runtime(std::size_t blocking_threads);

  // Declared first so that it is destroyed last: blocking work delivers its
  // answers through it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  BlockingPool pool_;
  std::size_t blocking_threads_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// ---------------------------------------------------------------------------
// Timers

using Instant = std::chrono::steady_clock::time_point;

// One sleep of the runtime: completes at its deadline.
//
// Thread-safety: like an Asio timer, used from one coroutine at a time on the
// executor it was made with.
class RuntimeSleep {
 public:
  RuntimeSleep(asio::any_io_executor executor, Instant deadline);
  RuntimeSleep(const RuntimeSleep&) = delete;
  RuntimeSleep& operator=(const RuntimeSleep&) = delete;

  Instant deadline() const { return deadline_; }

  // Moves the deadline in place; a wait in progress continues until the new
  // deadline (earlier or later).
  void reset(Instant deadline);

  // True when the deadline was reached; false when the wait was cancelled.
  asio::awaitable<bool> wait();

 private:
  asio::steady_timer timer_;
  Instant deadline_;
  std::uint64_t generation_ = 0;
};

// The timer of the HTTP side of a connection: makes sleeps on one executor.
// Stateless apart from that executor; copies are interchangeable.
class RuntimeTimer {
 public:
  explicit RuntimeTimer(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::unique_ptr<RuntimeSleep> sleep(pairing::ServiceDuration duration) const;
  std::unique_ptr<RuntimeSleep> sleep_until(Instant deadline) const;
  // The monotonic clock of the runtime's timers.
  static Instant now() { return std::chrono::steady_clock::now(); }
  static void reset(RuntimeSleep& sleep, Instant deadline) { sleep.reset(deadline); }

 private:
  asio::any_io_executor executor_;
};

}  // namespace sorvane::rt
