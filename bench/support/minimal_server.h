// The reference of the service benchmarks: a minimal Boost.Beast HTTP/1.1
// server over TLS 1.3 (ALPN "http/1.1", the service's own TLS settings) on
// 127.0.0.1, an ephemeral port, with as many threads as the service's runtime
// has workers.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace sorvane::bench {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Serves one connection after its TLS handshake: reads requests and answers
// them until the peer is done.
using ServeConnection = std::function<boost::asio::awaitable<void>(TlsStream&)>;

// Prints the port, then serves every connection with `serve` until standard
// input closes. Answers the program's exit status.
int run_minimal_server(ServeConnection serve);

}  // namespace sorvane::bench
