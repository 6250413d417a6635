/*
 * Accepts TLS connections on a pool of threads that share one io_context, and gives each
 * connection its own coroutine: handshake first, then the caller's handler. The main thread does
 * no serving; it waits for the end of standard input, then stops the context and joins the
 * threads.
 */
#include "minimal_server.h"

#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sorvane/pairing/identity.h"
#include "sorvane/pairing/runtime.h"

namespace sorvane::bench {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Errors come back as the first element of the result instead of as exceptions, so a failed
// handshake or accept is an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> connection(tcp::socket socket, std::shared_ptr<ssl::context> tls,
                                 std::shared_ptr<const ServeConnection> serve) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  TlsStream stream(std::move(socket), *tls);
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (handshake_error) co_return;
  // The handler gets a reference to a stream that lives in this coroutine's frame, so it must not
  // use it after it finishes.
  co_await (*serve)(stream);
}

asio::awaitable<void> accept(tcp::acceptor& listener, std::shared_ptr<ssl::context> tls,
                             std::shared_ptr<const ServeConnection> serve, asio::io_context& io) {
  for (;;) {
    // Each socket gets a strand of its own: the connection's steps never overlap, though any
    // thread of the pool may run them.
    auto [error, socket] = co_await listener.async_accept(asio::make_strand(io), kTuple);
    if (error) co_return;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, connection(std::move(socket), tls, serve), asio::detached);
  }
}

}  // namespace

int run_minimal_server(ServeConnection serve) {
  const std::vector<std::string> names = {"localhost", "127.0.0.1"};
  auto identity = pairing::IdentityMaterial::generate(names);
  if (!identity) return 1;
  auto config = identity->server_config();
  if (!config) return 1;
  // The new context takes over what the configuration releases; connections share it through the
  // pointer.
  auto tls = std::make_shared<ssl::context>(config->release());
  auto shared_serve = std::make_shared<const ServeConnection>(std::move(serve));

  asio::io_context io;
  // This constructor also binds and listens, so clients can connect from the moment the port is
  // printed, even before the first accept.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << listener.local_endpoint().port() << std::endl;
  // Spawned before the threads start: run() returns at once on a context that has no work.
  asio::co_spawn(io, accept(listener, tls, shared_serve, io), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < rt::kDefaultWorkers; ++i) threads.emplace_back([&io] { io.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Stops without waiting for open connections; the join must follow before io and listener, which
  // the threads use, are destroyed.
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace sorvane::bench
