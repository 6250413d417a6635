// The reference of the media-stream benchmark: a minimal Beast TLS server
// (see minimal_server.h) that answers every request with the whole of one
// file as a 206 with the same header fields as the pairing service's media
// route, sent by Beast's file body. Usage: media_stream_minimal FILE. Prints
// the port, then runs until its standard input closes.
#include <iostream>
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

asio::awaitable<void> serve(sorvane::bench::TlsStream& stream, std::string path) {
  beast::flat_buffer buffer(16384);
  for (;;) {
    http::request<http::empty_body> request;
    auto [read_error, n] = co_await http::async_read(stream, buffer, request, kTuple);
    if (read_error) co_return;
    http::response<http::file_body> response(http::status::partial_content, 11);
    beast::error_code open_error;
    response.body().open(path.c_str(), beast::file_mode::scan, open_error);
    if (open_error) co_return;
    const auto size = response.body().size();
    response.set(http::field::content_type, "video/mp4");
    response.set(http::field::cache_control, "no-store");
    response.set("x-content-type-options", "nosniff");
    response.set(http::field::accept_ranges, "bytes");
    response.set(http::field::content_range,
                 "bytes 0-" + std::to_string(size == 0 ? 0 : size - 1) + "/" + std::to_string(size));
    response.prepare_payload();
    response.keep_alive(request.keep_alive());
    auto [write_error, m] = co_await http::async_write(stream, response, kTuple);
    if (write_error || !request.keep_alive()) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: media_stream_minimal FILE\n";
    return 2;
  }
  const std::string path = argv[1];
  return sorvane::bench::run_minimal_server(
      [path](sorvane::bench::TlsStream& stream) { return serve(stream, path); });
}
