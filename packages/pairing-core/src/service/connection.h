// The network edge of one run: the accept loop with its connection limit,
// and the task that serves one connection (TLS handshake under a time limit,
// then HTTP/1.1 requests under the connection's lifetime and the run's
// shutdown signal). Internal to the service.
//
// Thread-safety: the accept loop runs on its own strand and each connection
// on a strand of its own; `shutdown` may be called from any thread.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "sorvane/pairing/shared_state.h"

namespace sorvane::service::detail {

class AcceptLoop {
 public:
  virtual ~AcceptLoop() = default;

  // Sends the shutdown signal: the loop stops accepting, drops every open
  // connection at once, waits for them to end and closes the listener.
  // Idempotent; any thread.
  virtual void shutdown() = 0;

  // Completes once the loop has ended (after a shutdown): every connection
  // has ended and the listener is closed. One waiter at a time.
  virtual boost::asio::awaitable<void> wait_ended() = 0;
};

// Marks a socket close-on-exec. Boost.Asio opens listeners and accepted
// connections without it, and programs are started in this process by
// libraries of their own (GLib, WebKit) as well as ours: none of them may
// take the pairing port or a phone's connection along. False when the flag
// cannot be set.
bool close_on_exec(int fd);

// Spawns the accept loop of a run on `executor` (the runtime's io_context),
// with the bound listener, the run's TLS configuration and its shared state.
std::shared_ptr<AcceptLoop> spawn_accept_loop(boost::asio::any_io_executor executor,
                                              boost::asio::ip::tcp::acceptor listener,
                                              std::shared_ptr<boost::asio::ssl::context> tls,
                                              std::shared_ptr<pairing::Shared> shared);

}  // namespace sorvane::service::detail
