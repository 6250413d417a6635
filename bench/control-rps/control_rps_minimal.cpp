// The reference of the control-rps benchmark: a minimal Beast TLS server
// (see minimal_server.h) that answers every request with one fixed JSON body
// and the same header fields as the pairing service. Usage:
// control_rps_minimal BODY_FILE. Prints the port, then runs until its
// standard input closes.
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "minimal_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(sorvane::bench::TlsStream& stream, std::shared_ptr<const std::string> body) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: control_rps_minimal BODY_FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  auto body = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return sorvane::bench::run_minimal_server(
      [body](sorvane::bench::TlsStream& stream) { return serve(stream, body); });
}
