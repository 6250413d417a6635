// Test support for the pairing service: a running server over a temporary
// trust store and the sample fake workspace, and a small blocking TLS client
// that speaks raw HTTP/1.1 to it on 127.0.0.1.
//
// Thread-safety: one test thread uses a TestServer and its clients; the
// server runs on its own runtime threads.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_source_service.h"
#include "sorvane/base/clock.h"
#include "sorvane/pairing/identity.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/pairing/server.h"
#include "sorvane/pairing/settings.h"
#include "sorvane/pairing/trust_store.h"

namespace sorvane::service::testing {

// The time the tests' fixed clock starts at.
inline constexpr std::int64_t kTestNow = 1'700'000'000;

// One HTTP response as a client read it.
struct Response {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, names lower-cased
  std::string body;

  // The value of the first field named `name` (lower case); none when absent.
  std::optional<std::string> field(std::string_view name) const;
  // The names of the fields in order.
  std::vector<std::string> names() const;
  // The "code" / "requestId" members of a JSON error body ("" when absent).
  std::string code() const;
  std::string request_id() const;
};

struct ClientOptions {
  bool tls12_only = false;                      // offer TLS 1.2 only
  std::vector<std::string> alpn = {"http/1.1"};  // protocols offered (none when empty)
  std::chrono::milliseconds timeout{20'000};    // every socket operation
};

// A blocking TLS client on its own io_context.
class TlsClient {
 public:
  TlsClient();
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // TCP only.
  bool connect_tcp(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000));
  // TCP then the TLS handshake; false when either fails.
  bool connect(std::uint16_t port, const ClientOptions& options = {});
  // The handshake on a connection made by connect_tcp.
  bool handshake(const ClientOptions& options = {});
  // The protocol the server selected by ALPN ("" when none).
  std::string alpn() const;

  // Writes raw bytes over TLS; false on failure.
  bool send(std::string_view bytes);
  // Reads one response; none when the connection ended or failed first.
  std::optional<Response> read_response();
  // Sends a request and reads its response.
  std::optional<Response> exchange(std::string_view request);
  // True when the peer has closed the connection (TLS or TCP level): a read
  // answers end of stream or an error within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000));
  // Waits for any byte on the raw TCP socket (before TLS): true when the peer
  // closed or reset without sending a byte.
  bool tcp_closed_without_bytes(std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000));

  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A request text. `fields` are written as given; "host" is added first and,
// when `body` is not empty (and no "transfer-encoding" is given) or
// `content_length` is set, "content-length".
std::string http_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& fields = {},
                         std::string_view body = {}, std::optional<std::string> content_length = std::nullopt);
// POST /v1/control with a bearer token and a JSON body.
std::string control_request(std::string_view token, std::string_view body);

// A service configuration for tests: a valid desktop id, 127.0.0.1 port 0,
// the host's limits and short timeouts unless changed.
pairing::ServiceConfig test_config();

class TestServer {
 public:
  // Opens a fresh trust store in a temporary folder and the sample fake
  // workspace; does not start the server.
  TestServer();
  ~TestServer();

  // Starts the server with `config`; false (and a test failure) when start
  // fails.
  bool start(pairing::ServiceConfig config = test_config());
  // Stops with the given grace (blocking).
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  // Pairs a device granted `sources` through the store and answers its
  // bearer token.
  std::string pair_device(const std::vector<std::string>& sources = {"folder-a"});
  // A fresh invitation token for `sources`.
  std::string invitation(const std::vector<std::string>& sources = {"folder-a"});

  std::uint16_t port() const;
  rt::Runtime& runtime() { return *runtime_; }
  pairing::PairingServer& server() { return *server_; }
  std::optional<pairing::PairingServer>& server_slot() { return server_; }
  const std::shared_ptr<pairing::TrustStore>& store() const { return store_; }
  const std::shared_ptr<pairing::testing::FakeSourceService>& source() const { return source_; }
  const std::shared_ptr<FixedClock>& clock() const { return clock_; }
  static const pairing::IdentityMaterial& identity();

 private:
  std::string dir_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<FixedClock> clock_;
  std::shared_ptr<pairing::TrustStore> store_;
  std::shared_ptr<pairing::testing::FakeSourceService> source_;
  std::optional<pairing::PairingServer> server_;
};

// Repeats `condition` every 5 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));

}  // namespace sorvane::service::testing
