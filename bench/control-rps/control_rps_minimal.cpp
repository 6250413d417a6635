// A minimal Boost.Beast HTTP/1.1 server over TLS 1.3 on 127.0.0.1 (an
// ephemeral port) that answers every request with one fixed JSON body and
// the same header fields as the pairing service; the reference of the
// control-rps benchmark. Usage: control_rps_minimal BODY_FILE. Prints the
// port, then runs until its standard input closes.
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "sorvane/pairing/identity.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<ssl::context> tls,
                            std::shared_ptr<const std::string> body) {
  socket.set_option(tcp::no_delay(true));
  ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (handshake_error) co_return;
  beast::flat_buffer buffer(16384);
  for (;;) {
    http::request<http::string_body> request;
    auto [read_error, n] = co_await http::async_read(stream, buffer, request, kTuple);
    if (read_error) co_return;
    http::response<http::string_body> response(http::status::ok, 11);
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.set("x-content-type-options", "nosniff");
    response.body() = *body;
    response.prepare_payload();
    response.keep_alive(request.keep_alive());
    auto [write_error, m] = co_await http::async_write(stream, response, kTuple);
    if (write_error || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& listener, std::shared_ptr<ssl::context> tls,
                             std::shared_ptr<const std::string> body, asio::io_context& io) {
  for (;;) {
    auto [error, socket] = co_await listener.async_accept(asio::make_strand(io), kTuple);
    if (error) co_return;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), tls, body), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: control_rps_minimal BODY_FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  auto body = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const std::vector<std::string> names = {"localhost", "127.0.0.1"};
  auto identity = sorvane::pairing::IdentityMaterial::generate(names);
  if (!identity) return 1;
  auto config = identity->server_config();  // TLS 1.3 only, ALPN "http/1.1"
  if (!config) return 1;
  auto tls = std::make_shared<ssl::context>(config->release());

  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << listener.local_endpoint().port() << std::endl;
  asio::co_spawn(io, accept(listener, tls, body, io), asio::detached);
  // As many threads as the pairing service's runtime has workers.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
