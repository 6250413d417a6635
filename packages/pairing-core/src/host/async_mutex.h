// An asynchronous mutex for coroutines of the runtime: a task that waits for
// it yields instead of blocking its thread, and the lock may be held across
// co_await and released from another thread than the one that took it.
//
// Realised as a concurrent channel with room for one token: taking the lock
// sends the token (and waits while the room is taken), releasing receives it,
// which admits the next waiting sender in order.
//
// Thread-safety: lock() and the guards may be used from any thread at once.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sorvane::pairing::host_detail {

class AsyncMutex {
 public:
  // Holds the lock until destroyed or released.
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() {
      if (AsyncMutex* m = std::exchange(mutex_, nullptr)) m->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  // The channel's own executor only runs completions of waiters that have
  // none of their own; coroutines always complete on their own executor.
  AsyncMutex() : token_(boost::asio::system_executor(), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. None only when the wait was cancelled (the waiting
  // task was cancelled); the lock is then not held.
  boost::asio::awaitable<std::optional<Guard>> lock() {
    auto [error] = co_await token_.async_send(boost::system::error_code{},
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return std::nullopt;
    co_return std::optional<Guard>(std::in_place, this);
  }

 private:
  void unlock() {
    token_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> token_;
};

}  // namespace sorvane::pairing::host_detail
