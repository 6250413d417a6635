// `blocking`: the one way the interface's commands run work that touches
// files, SQLite or image decoding. The work runs on the shared runtime's
// blocking pool while the command's task awaits it without holding a worker.
//
// The answer is the work's own result, unchanged; when the work does not end
// normally (it throws, or the pool drops it unrun) the answer is
// kWorkspaceUnavailableText.
//
// The pool is shared with the pairing service, whose jobs (8 at most) and
// media producers (8 at most) must never wait behind the interface: a grid of
// 48 previews would otherwise fill every pool thread. So the interface's work
// enters the pool through a BlockingLane that admits at most the threads left
// after those 16; the rest wait, asynchronously, for a place.
//
// Thread-safety: `blocking` and the lane may be used from any runtime task.
// Included only by command sources: it pulls in Boost.Asio.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "sorvane/app/command_table.h"
#include "sorvane/pairing/runtime.h"

namespace sorvane::app {

inline constexpr std::string_view kWorkspaceUnavailableText =
    "The desktop workspace is unavailable. Restart the desktop app.";

// Blocking-pool threads kept for the pairing service: its job gate's permits
// plus its media producers.
inline constexpr std::size_t kServiceBlockingThreads = 16;

// How many interface works may run on a pool of `pool_threads` at once: the
// threads beyond the service's, at least one.
std::size_t interface_blocking_limit(std::size_t pool_threads);

// An asynchronous counting semaphore: `acquire` waits (without blocking a
// thread) until fewer than `limit` permits are out.
//
// Lifetime: shared; a Permit keeps its lane alive.
class BlockingLane : public std::enable_shared_from_this<BlockingLane> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<BlockingLane> lane) : lane_(std::move(lane)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (lane_) lane_->release();
    }

   private:
    std::shared_ptr<BlockingLane> lane_;
  };

  BlockingLane(boost::asio::any_io_executor executor, std::size_t limit);
  std::size_t limit() const { return limit_; }

  boost::asio::awaitable<Permit> acquire();

 private:
  void release() noexcept;

  // One buffered message per permit out: a send waits while the buffer is
  // full, a receive frees a place.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
  std::size_t limit_;
};

// Runs `work` (a callable answering std::expected<T, std::string>) on the
// blocking pool through the env's lane and awaits it.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(CommandEnv env, F work) {
  using Result = std::invoke_result_t<F&>;
  static_assert(std::is_same_v<typename Result::error_type, std::string>, "blocking work answers an error text");
  auto permit = co_await env.lane->acquire();
  auto pool = env.runtime->blocking_executor();
  auto answer = co_await rt::run_blocking(std::move(pool), std::move(work));
  if (!answer) co_return Result(std::unexpect, std::string(kWorkspaceUnavailableText));
  co_return std::move(*answer);
}

}  // namespace sorvane::app
