// Test support for the pairing service (see service_core_harness.h).
#include "service_core_harness.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "sorvane/protocol/json.h"

namespace sorvane::service::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Names are compared exactly. read_response() stores them lower-cased, so a lookup with
// "Content-Range" finds nothing while "content-range" does.
std::optional<std::string> Response::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Response::names() const {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.first);
  return out;
}

namespace {

// Folds every failure into an empty string: a body that is not JSON, an absent key, and a member
// that is not a string. A numeric "code" therefore reads as "", the same as none at all.
std::string member_text(const std::string& body, std::string_view key) {
  auto value = protocol::json::parse(body);
  if (!value) return "";
  const auto* member = value->find(key);
  if (member == nullptr || member->as_string() == nullptr) return "";
  return *member->as_string();
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the process
// locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string Response::code() const { return member_text(body, "code"); }
std::string Response::request_id() const { return member_text(body, "requestId"); }

// ---------------------------------------------------------------------------
// TlsClient

struct TlsClient::Impl {
  asio::io_context io;
  ssl::context ctx{ssl::context::tls_client};
  // Empty until connect_tcp() fills it. It is declared after io and ctx, so it is destroyed before
  // the two objects it was built on.
  std::optional<ssl::stream<tcp::socket>> stream;
  // Bytes read past the end of one response stay here and are used by the next read_response() on
  // the same connection.
  beast::flat_buffer buffer;
  // handshake() replaces this with the caller's value; send() and read_response() then use it. The
  // two close checks take their own limits instead.
  std::chrono::milliseconds timeout{20'000};

  // Runs what `start` began until it completes or the time is up; a late
  // operation is cancelled by closing the socket.
  bool run(const std::function<void(bool& done)>& start, std::chrono::milliseconds limit) {
    bool done = false;
    // An io_context that has run out of work stays stopped, and without the restart run_for()
    // would return at once on the second operation.
    io.restart();
    start(done);
    // Returns as soon as no work is left, so a completed operation does not wait out the whole
    // limit.
    io.run_for(limit);
    if (!done) {
      error_code ignored;
      stream->next_layer().close(ignored);
      io.restart();
      // The cancelled handler still has to run here. It writes through references to locals of the
      // calling method, which would be gone if it ran during a later operation.
      io.run();
      return false;
    }
    return true;
  }
};

TlsClient::TlsClient() : impl_(std::make_unique<Impl>()) {}
// Defined here because Impl is an incomplete type in the header, and unique_ptr needs the complete
// type to delete it.
TlsClient::~TlsClient() = default;

bool TlsClient::connect_tcp(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Every connection gets a new stream, which also destroys the previous one and its socket. Bytes
  // buffered from the old connection must go too, or they would be parsed as the start of the next
  // response.
  impl_->stream.emplace(impl_->io, impl_->ctx);
  impl_->buffer.clear();
  // Starts as an error, so the method can return true only after a handler has reported success.
  error_code result = asio::error::timed_out;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->run(
      [&](bool& done) {
        impl_->stream->next_layer().async_connect(endpoint, [&](error_code ec) {
          result = ec;
          done = true;
        });
      },
      timeout);
  return !result;
}

// Needs the stream made by connect_tcp(). Version, ALPN and server name are all set before
// async_handshake, because they travel in the first message the client sends.
bool TlsClient::handshake(const ClientOptions& options) {
  impl_->timeout = options.timeout;
  SSL* ssl = impl_->stream->native_handle();
  // The same value is used as minimum and maximum, so exactly one version is offered: TLS 1.3 by
  // default, or TLS 1.2 on request.
  const int version = options.tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_set_min_proto_version(ssl, version);
  SSL_set_max_proto_version(ssl, version);
  if (!options.alpn.empty()) {
    std::string wire;
    for (const auto& p : options.alpn) {
      // The ALPN list is a run of names, each preceded by one length byte. "http/1.1" becomes the
      // byte 8 followed by its 8 characters, 9 bytes in all. A name must therefore be 1 to 255
      // bytes long.
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  SSL_set_tlsext_host_name(ssl, "localhost");
  error_code result = asio::error::timed_out;
  impl_->run(
      [&](bool& done) {
        impl_->stream->async_handshake(ssl::stream_base::client, [&](error_code ec) {
          result = ec;
          done = true;
        });
      },
      options.timeout);
  return !result;
}

bool TlsClient::connect(std::uint16_t port, const ClientOptions& options) {
  return connect_tcp(port, options.timeout) && handshake(options);
}

std::string TlsClient::alpn() const {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(impl_->stream->native_handle(), &data, &len);
  // The selected name belongs to the SSL object and has no terminating zero, so it is copied using
  // its length.
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

// async_write completes only after all bytes are written or an error occurs. The view needs to
// stay valid only for this call, because run() does not return while the write is pending.
bool TlsClient::send(std::string_view bytes) {
  error_code result = asio::error::timed_out;
  impl_->run(
      [&](bool& done) {
        asio::async_write(*impl_->stream, asio::buffer(bytes.data(), bytes.size()), [&](error_code ec, std::size_t) {
          result = ec;
          done = true;
        });
      },
      impl_->timeout);
  return !result;
}

std::optional<Response> TlsClient::read_response() {
  http::response_parser<http::string_body> parser;
  // Allows 64 MiB (67,108,864 bytes), because Beast's default limit for response bodies is 8 MiB
  // and a larger reply would end as an error.
  parser.body_limit(64u << 20);
  error_code result = asio::error::timed_out;
  impl_->run(
      [&](bool& done) {
        http::async_read(*impl_->stream, impl_->buffer, parser, [&](error_code ec, std::size_t) {
          result = ec;
          done = true;
        });
      },
      impl_->timeout);
  if (result) return std::nullopt;
  Response response;
  const auto& message = parser.get();
  response.status = message.result_int();
  for (const auto& f : message) response.fields.emplace_back(lower(f.name_string()), std::string(f.value()));
  response.body = message.body();
  return response;
}

std::optional<Response> TlsClient::exchange(std::string_view request) {
  if (!send(request)) return std::nullopt;
  return read_response();
}

// Unread response bytes in the buffer count as "not closed", without touching the socket.
// Otherwise one byte is requested: an error with no byte means closed, while a byte that arrives
// gives false and is consumed. Running out of time also gives false, and run() has then closed the
// socket, so the connection cannot be used afterwards.
bool TlsClient::closed_by_peer(std::chrono::milliseconds timeout) {
  if (impl_->buffer.size() > 0) return false;
  char byte = 0;
  error_code result;
  std::size_t got = 0;
  const bool finished = impl_->run(
      [&](bool& done) {
        impl_->stream->async_read_some(asio::buffer(&byte, 1), [&](error_code ec, std::size_t n) {
          result = ec;
          got = n;
          done = true;
        });
      },
      timeout);
  return finished && got == 0 && result;
}

bool TlsClient::tcp_closed_without_bytes(std::chrono::milliseconds timeout) {
  char byte = 0;
  error_code result;
  std::size_t got = 0;
  const bool finished = impl_->run(
      [&](bool& done) {
        // Reads from the socket beneath the TLS stream, so even a TLS alert from the server would
        // count as a byte and give false.
        impl_->stream->next_layer().async_read_some(asio::buffer(&byte, 1), [&](error_code ec, std::size_t n) {
          result = ec;
          got = n;
          done = true;
        });
      },
      timeout);
  return finished && got == 0 && result;
}

void TlsClient::close() {
  if (!impl_->stream) return;
  error_code ignored;
  // Closes the socket directly, without a TLS close_notify. The stream object stays in place, so
  // connect_tcp() is needed before further use.
  impl_->stream->next_layer().close(ignored);
}

// ---------------------------------------------------------------------------
// Requests

std::string http_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& fields, std::string_view body,
                         std::optional<std::string> content_length) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: localhost\r\n");
  for (const auto& [name, value] : fields) text.append(name).append(": ").append(value).append("\r\n");
  bool chunked = false;
  // Compared in lower case, so "Transfer-Encoding" also suppresses the automatic length.
  for (const auto& field : fields) chunked = chunked || lower(field.first) == "transfer-encoding";
  // A given length is written unchanged, even if it disagrees with the body or stands beside a
  // transfer-encoding field, so tests can send inconsistent requests.
  if (content_length) {
    text.append("content-length: ").append(*content_length).append("\r\n");
  } else if (!body.empty() && !chunked) {
    text.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  return text;
}

std::string control_request(std::string_view token, std::string_view body) {
  return http_request("POST", "/v1/control",
                      {{"authorization", "Bearer " + std::string(token)}, {"content-type", "application/json"}}, body,
                      std::to_string(body.size()));
}

pairing::ServiceConfig test_config() {
  pairing::ServiceConfig config;
  config.desktop_id = "desktop-0123456789abcdef";
  // Port 0 lets the system choose a free port, which TestServer::port() reports once the server
  // has started.
  config.local_addr = *pairing::SocketAddress::parse("127.0.0.1", 0);
  config.tls_handshake_timeout = std::chrono::seconds(20);
  config.header_read_timeout = std::chrono::seconds(20);
  return config;
}

// ---------------------------------------------------------------------------
// TestServer

TestServer::TestServer() {
  std::string pattern = (std::filesystem::temp_directory_path() / "sorvane-service-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the folder's real name is known only after the
  // call.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  dir_ = pattern;
  auto runtime = rt::Runtime::start(4, 32);
  if (!runtime) ADD_FAILURE() << "runtime failed";
  runtime_ = std::move(*runtime);
  // The store and the server share this one clock object with the tests, so a change made through
  // clock() reaches both.
  clock_ = std::make_shared<FixedClock>(kTestNow);
  auto store = pairing::TrustStore::open(dir_ + "/pairing.sqlite3", clock_);
  if (!store) ADD_FAILURE() << "trust store: " << store.error().text();
  store_ = std::move(*store);
  source_ = pairing::testing::make_sample_fake();
}

TestServer::~TestServer() {
  // The server goes first because it was started on this runtime; the runtime is stopped next, and
  // the folder is removed last. The error_code overload keeps a failed removal from throwing out
  // of the destructor.
  server_.reset();
  runtime_->stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

const pairing::IdentityMaterial& TestServer::identity() {
  // Generated once per process and shared by every TestServer. Callers receive a reference, so
  // there is no value to return on failure and the process aborts.
  static const pairing::IdentityMaterial identity = [] {
    const std::vector<std::string> names = {"localhost", "127.0.0.1"};
    auto made = pairing::IdentityMaterial::generate(names);
    if (!made) std::abort();
    return std::move(*made);
  }();
  return identity;
}

bool TestServer::start(pairing::ServiceConfig config) {
  auto started = pairing::PairingServer::start(*runtime_, std::move(config), identity(), store_, source_, clock_);
  if (!started) {
    ADD_FAILURE() << "start: " << started.error().text();
    return false;
  }
  server_.emplace(std::move(*started));
  return true;
}

void TestServer::stop(std::chrono::milliseconds grace) {
  if (!server_) return;
  // Moving the server out empties the slot before the blocking shutdown, so a second stop()
  // returns at once. port() and server() must not be used until start() succeeds again.
  pairing::PairingServer server = std::move(*server_);
  server_.reset();
  server.shutdown_with_grace(grace);
}

std::string TestServer::invitation(const std::vector<std::string>& sources) {
  auto invitation = store_->create_invitation(600, sources);
  if (!invitation) {
    ADD_FAILURE() << "invitation: " << invitation.error().text();
    return "";
  }
  return std::string(invitation->token.view());
}

std::string TestServer::pair_device(const std::vector<std::string>& sources) {
  const std::string token = invitation(sources);
  auto issued = store_->redeem_invitation(token, "Test phone", 7'776'000);
  // There are two layers to check: the outer one fails when the store reports an error, and the
  // inner one is empty when no credential was issued.
  if (!issued || !*issued) {
    ADD_FAILURE() << "redeem failed";
    return "";
  }
  return std::string((*issued)->credential.view());
}

std::uint16_t TestServer::port() const { return server_->local_addr().port(); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts and a limit of zero still evaluates it once.
  return condition();
}

}  // namespace sorvane::service::testing
