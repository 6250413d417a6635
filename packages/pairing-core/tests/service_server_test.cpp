// The service over real sockets on 127.0.0.1: start and its checks, TLS 1.3
// and ALPN, the connection limit, admission on the wire, the pairing and
// control routes end to end, the connection's timeouts, stopping (every
// connection dropped at once, the port freed) and a bounded overload.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "fake_source_service.h"
#include "service_core_harness.h"
#include "sorvane/pairing/server.h"
#include "sorvane/protocol/json.h"

namespace sorvane::service {
namespace {

using pairing::testing::SourceOp;
using testing::ClientOptions;
using testing::TestServer;
using testing::TlsClient;

const std::string kListSessions = R"({"version":2,"requestId":"r-1","type":"list_sessions"})";

bool port_bindable(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  return !ec;
}

// This process's descriptors that are sockets bound to `port` on this side:
// the listener and every connection it accepted. Each with its close-on-exec
// flag.
std::vector<std::pair<int, bool>> sockets_on_port(std::uint16_t port) {
  std::vector<std::pair<int, bool>> found;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return found;
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.ss_family != AF_INET) {
      continue;
    }
    if (ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) != port) continue;
    found.emplace_back(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  ::closedir(fds);
  return found;
}

// Programs started in this process by libraries of their own (the window's
// toolkit and web engine) must not inherit the pairing port or a phone's
// connection.
TEST(ServiceServer, TheListenerAndAcceptedConnectionsAreCloseOnExec) {
  TestServer env;
  ASSERT_TRUE(env.start());
  TlsClient client;
  ASSERT_TRUE(client.connect(env.port()));
  auto answered = client.exchange(testing::control_request("not-a-credential", kListSessions));
  ASSERT_TRUE(answered);
  const auto sockets = sockets_on_port(env.port());
  ASSERT_GE(sockets.size(), 2u) << "the listener and the accepted connection";
  for (const auto& [fd, cloexec] : sockets) EXPECT_TRUE(cloexec) << "descriptor " << fd;
}

TEST(ServiceServer, StartChecksSettings) {
  TestServer env;
  struct Case {
    const char* name;
    std::function<void(pairing::ServiceConfig&)> change;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, true},
      {"jobs 0", [](auto& c) { c.max_jobs = 0; }, false},
      {"jobs 257", [](auto& c) { c.max_jobs = 257; }, false},
      {"jobs 256", [](auto& c) { c.max_jobs = 256; }, true},
      {"connections 0", [](auto& c) { c.max_connections = 0; }, false},
      {"requests 0", [](auto& c) { c.max_requests = 0; }, false},
      {"preview 32 MiB", [](auto& c) { c.preview_max_bytes = c.preview_cache_bytes = 33'554'432; }, true},
      {"preview over 32 MiB", [](auto& c) { c.preview_max_bytes = c.preview_cache_bytes = 33'554'433; }, false},
      {"cache below preview", [](auto& c) { c.preview_cache_bytes = c.preview_max_bytes - 1; }, false},
      {"ttl 0", [](auto& c) { c.preview_ttl_secs = 0; }, false},
      {"ttl 3601", [](auto& c) { c.preview_ttl_secs = 3601; }, false},
      {"ttl 3600", [](auto& c) { c.preview_ttl_secs = 3600; }, true},
      {"media span over", [](auto& c) { c.media_max_span = 16'777'217; }, false},
      {"streams 65", [](auto& c) { c.max_media_streams = 65; }, false},
      {"lifetime 59", [](auto& c) { c.credential_lifetime_secs = 59; }, false},
      {"lifetime negative", [](auto& c) { c.credential_lifetime_secs = -1; }, false},
      {"lifetime 60", [](auto& c) { c.credential_lifetime_secs = 60; }, true},
      {"empty desktop id", [](auto& c) { c.desktop_id.clear(); }, false},
      {"desktop id with dot first", [](auto& c) { c.desktop_id = ".desktop"; }, false},
      {"zero durations", [](auto& c) {
         c.tls_handshake_timeout = c.header_read_timeout = c.request_timeout = c.connection_lifetime = {};
       }, true},
  };
  for (const auto& c : cases) {
    auto config = testing::test_config();
    c.change(config);
    auto started = pairing::PairingServer::start(env.runtime(), config, TestServer::identity(), env.store(),
                                                 env.source(), env.clock());
    EXPECT_EQ(started.has_value(), c.starts) << c.name;
    if (started) {
      EXPECT_NE(started->local_addr().port(), 0) << c.name;
      EXPECT_EQ(started->certificate_fingerprint(), TestServer::identity().fingerprint());
      started->shutdown_with_grace(std::chrono::milliseconds(100));
    } else {
      EXPECT_EQ(started.error().text(), "invalid input: service config") << c.name;
    }
  }
}

TEST(ServiceServer, BindFailureIsIo) {
  TestServer env;
  ASSERT_TRUE(env.start());
  auto config = testing::test_config();
  config.local_addr = config.local_addr.with_port(env.port());
  auto second = pairing::PairingServer::start(env.runtime(), config, TestServer::identity(), env.store(),
                                              env.source(), env.clock());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), pairing::PairingError::Kind::Io);
}

TEST(ServiceServer, TlsVersionAndAlpn) {
  TestServer env;
  ASSERT_TRUE(env.start());
  TlsClient old;
  EXPECT_FALSE(old.connect(env.port(), ClientOptions{.tls12_only = true}));
  TlsClient other_protocol;
  EXPECT_FALSE(other_protocol.connect(env.port(), ClientOptions{.alpn = {"h2"}}));
  TlsClient no_alpn;
  EXPECT_TRUE(no_alpn.connect(env.port(), ClientOptions{.alpn = {}}));

  TlsClient client;
  ASSERT_TRUE(client.connect(env.port(), ClientOptions{.alpn = {"h2", "http/1.1"}}));
  EXPECT_EQ(client.alpn(), "http/1.1");
  const std::string token = env.pair_device();
  // A persistent connection serves one request after another.
  for (int i = 0; i < 3; ++i) {
    auto r = client.exchange(testing::control_request(token, kListSessions));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->names(), (std::vector<std::string>{"content-type", "cache-control", "x-content-type-options",
                                                    "content-length"}));
    EXPECT_EQ(r->request_id(), "r-1");
  }
}

TEST(ServiceServer, AdmissionOnTheWire) {
  TestServer env;
  ASSERT_TRUE(env.start());
  const std::string token = env.pair_device();
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"origin", testing::http_request("POST", "/v1/control", {{"Origin", "null"}}), 403, "unauthorized"},
      {"query", testing::http_request("GET", "/v1/media/a/b?x=1"), 400, "invalid_message"},
      {"empty query", testing::http_request("POST", "/v1/control?"), 400, "invalid_message"},
      // Announced over the limit; the body is never sent.
      {"oversize control", testing::http_request("POST", "/v1/control",
                                                 {{"authorization", "Bearer " + token},
                                                  {"content-type", "application/json"}},
                                                 "", "262145"),
       413, "invalid_message"},
      {"oversize pair", testing::http_request("POST", "/v1/pair", {{"content-type", "application/json"}}, "", "4097"),
       413, "invalid_message"},
      {"no credential", testing::http_request("GET", "/v1/media/"), 401, "unauthorized"},
      {"bad credential", testing::control_request("AAAA.BBBB", kListSessions), 401, "unauthorized"},
      {"chunked over the limit",
       testing::http_request("POST", "/v1/pair", {{"content-type", "application/json"},
                                                   {"transfer-encoding", "chunked"}},
                             "1001\r\n" + std::string(4097, ' ') + "\r\n0\r\n\r\n"),
       413, "invalid_message"},
  };
  for (const auto& c : cases) {
    TlsClient client;
    ASSERT_TRUE(client.connect(env.port())) << c.name;
    auto r = client.exchange(c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->code(), c.code) << c.name;
    EXPECT_EQ(r->request_id(), "unknown") << c.name;
    EXPECT_EQ(r->field("connection"), "close") << c.name;
    if (c.status == 401) { EXPECT_EQ(r->field("www-authenticate"), "Bearer") << c.name; }
    // Every refusal closes the connection.
    EXPECT_TRUE(client.closed_by_peer()) << c.name;
  }
  // A 404 and a 405 carry "{}".
  TlsClient client;
  ASSERT_TRUE(client.connect(env.port()));
  auto missing = client.exchange(testing::http_request("GET", "/v1/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->body, "{}");
}

TEST(ServiceServer, PairThenControl) {
  TestServer env;
  ASSERT_TRUE(env.start());
  const std::string invitation = env.invitation();
  TlsClient client;
  ASSERT_TRUE(client.connect(env.port()));
  const std::string body = R"({"version":2,"deviceName":"My phone","pairingToken":")" + invitation + "\"}";
  auto paired = client.exchange(
      testing::http_request("POST", "/v1/pair", {{"content-type", "application/json"}}, body));
  ASSERT_TRUE(paired);
  ASSERT_EQ(paired->status, 200u) << paired->body;
  auto value = protocol::json::parse(paired->body);
  ASSERT_TRUE(value);
  const std::string credential = *value->find("credential")->as_string();
  auto listed = client.exchange(testing::control_request(credential, kListSessions));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200u);
  EXPECT_NE(listed->body.find("session-folder-a"), std::string::npos);
  // A body that is exactly the control limit is read and parsed.
  std::string padded = kListSessions;
  padded.resize(262'144, ' ');
  auto big = client.exchange(testing::control_request(credential, padded));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200u);
}

TEST(ServiceServer, ConnectionLimit) {
  TestServer env;
  auto config = testing::test_config();
  ASSERT_TRUE(env.start(config));
  std::vector<std::unique_ptr<TlsClient>> open;
  for (int i = 0; i < 32; ++i) {
    open.push_back(std::make_unique<TlsClient>());
    ASSERT_TRUE(open.back()->connect(env.port())) << i;
  }
  // The 33rd is accepted and closed before any TLS byte.
  TlsClient extra;
  ASSERT_TRUE(extra.connect_tcp(env.port()));
  EXPECT_TRUE(extra.tcp_closed_without_bytes());
  // Once one ends, the next one is served.
  open.front()->close();
  EXPECT_TRUE(testing::eventually([&] {
    TlsClient next;
    return next.connect(env.port(), ClientOptions{.timeout = std::chrono::milliseconds(2000)});
  }));
}

TEST(ServiceServer, TimeoutsEndConnections) {
  TestServer env;
  auto config = testing::test_config();
  config.tls_handshake_timeout = std::chrono::milliseconds(100);
  config.header_read_timeout = std::chrono::milliseconds(100);
  ASSERT_TRUE(env.start(config));
  // Silent before the handshake.
  TlsClient silent;
  ASSERT_TRUE(silent.connect_tcp(env.port()));
  EXPECT_TRUE(silent.tcp_closed_without_bytes());
  // Handshake done, no request head.
  TlsClient idle;
  ASSERT_TRUE(idle.connect(env.port()));
  EXPECT_TRUE(idle.closed_by_peer());
  // Half a head.
  TlsClient partial;
  ASSERT_TRUE(partial.connect(env.port()));
  ASSERT_TRUE(partial.send("GET /v1/pair HTTP/1.1\r\nhost: x\r\n"));
  EXPECT_TRUE(partial.closed_by_peer());
  // Idle after a response on a persistent connection.
  const std::string token = env.pair_device();
  TlsClient kept;
  ASSERT_TRUE(kept.connect(env.port()));
  auto r = kept.exchange(testing::control_request(token, kListSessions));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_TRUE(kept.closed_by_peer());
}

// The lifetime cuts a connection whatever it is doing; the other timeouts
// (20 s here) would close it far later than the bounded wait.
TEST(ServiceServer, LifetimeEndsConnection) {
  TestServer env;
  auto config = testing::test_config();
  config.connection_lifetime = std::chrono::milliseconds(300);
  ASSERT_TRUE(env.start(config));
  const std::string token = env.pair_device();
  // Idle before any request.
  TlsClient idle;
  ASSERT_TRUE(idle.connect(env.port()));
  EXPECT_TRUE(idle.closed_by_peer(std::chrono::milliseconds(3000)));
  // Between requests of a persistent connection.
  TlsClient kept;
  ASSERT_TRUE(kept.connect(env.port()));
  auto r = kept.exchange(testing::control_request(token, kListSessions));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_TRUE(kept.closed_by_peer(std::chrono::milliseconds(3000)));
  // In the middle of a request body that never arrives in full.
  TlsClient sending;
  ASSERT_TRUE(sending.connect(env.port()));
  ASSERT_TRUE(sending.send(testing::http_request(
      "POST", "/v1/control", {{"authorization", "Bearer " + token}, {"content-type", "application/json"}}, "",
      "1000")));
  ASSERT_TRUE(sending.send("{\"version\":2,"));
  EXPECT_TRUE(sending.closed_by_peer(std::chrono::milliseconds(3000)));
}

TEST(ServiceServer, StopDropsEveryConnectionAndFreesThePort) {
  TestServer env;
  ASSERT_TRUE(env.start());
  const std::uint16_t port = env.port();
  const std::string token = env.pair_device();

  std::vector<std::unique_ptr<TlsClient>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<TlsClient>());
    ASSERT_TRUE(idle.back()->connect(port));
  }
  // One connection in the middle of a request whose job runs long.
  std::latch release(1);
  std::atomic<bool> job_done{false};
  env.source()->set_hook(SourceOp::SessionCatalog, [&] {
    release.wait();
    job_done = true;
  });
  TlsClient busy;
  ASSERT_TRUE(busy.connect(port));
  ASSERT_TRUE(busy.send(testing::control_request(token, kListSessions)));
  ASSERT_TRUE(testing::eventually([&] { return env.source()->count(SourceOp::SessionCatalog) == 1; }));

  // The job outlives the grace; the stop still returns.
  env.stop(std::chrono::milliseconds(100));
  EXPECT_FALSE(job_done.load());
  for (auto& c : idle) EXPECT_TRUE(c->closed_by_peer());
  EXPECT_TRUE(busy.closed_by_peer());
  EXPECT_TRUE(port_bindable(port));
  TlsClient late;
  EXPECT_FALSE(late.connect_tcp(port, std::chrono::milliseconds(2000)));
  release.count_down();
  EXPECT_TRUE(testing::eventually([&] { return job_done.load(); }));

  // A new run on the same port.
  auto config = testing::test_config();
  config.local_addr = config.local_addr.with_port(port);
  ASSERT_TRUE(env.start(config));
  env.source()->set_hook(SourceOp::SessionCatalog, nullptr);
  TlsClient again;
  ASSERT_TRUE(again.connect(port));
  auto r = again.exchange(testing::control_request(token, kListSessions));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

// A job that ends within the grace has ended when the stop returns.
TEST(ServiceServer, StopWaitsForAJobThatEndsWithinTheGrace) {
  TestServer env;
  ASSERT_TRUE(env.start());
  const std::string token = env.pair_device();
  std::atomic<bool> job_started{false};
  std::atomic<bool> job_done{false};
  env.source()->set_hook(SourceOp::SessionCatalog, [&] {
    job_started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    job_done = true;
  });
  TlsClient busy;
  ASSERT_TRUE(busy.connect(env.port()));
  ASSERT_TRUE(busy.send(testing::control_request(token, kListSessions)));
  ASSERT_TRUE(testing::eventually([&] { return job_started.load(); }));
  env.stop(std::chrono::milliseconds(2000));
  EXPECT_TRUE(job_done.load());
  EXPECT_TRUE(busy.closed_by_peer());
  // Should the stop have returned early, the job still ends before its
  // variables go away.
  EXPECT_TRUE(testing::eventually([&] { return job_done.load(); }));
}

TEST(ServiceServer, DroppingTheServerEndsConnections) {
  TestServer env;
  ASSERT_TRUE(env.start());
  const std::uint16_t port = env.port();
  TlsClient client;
  ASSERT_TRUE(client.connect(port));
  env.server_slot().reset();
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_TRUE(testing::eventually([&] { return port_bindable(port); }));
}

// Twice the limits at once: connections over 32 are dropped, requests over
// the free job permits are answered 503 at once; nothing crashes, and
// afterwards every limit is whole again.
TEST(ServiceServer, OverloadRefusesAtOnceAndRecovers) {
  TestServer env;
  ASSERT_TRUE(env.start());
  const std::uint16_t port = env.port();
  const std::string token = env.pair_device();

  std::latch release(1);
  env.source()->set_hook(SourceOp::SessionCatalog, [&] { release.wait(); });

  constexpr int kClients = 64;
  std::atomic<int> dropped{0}, ok{0}, unavailable{0}, other{0}, answered{0};
  std::vector<std::thread> clients;
  // Every client connects first, so twice the connection limit is asked for
  // at once; then the admitted ones send their request together.
  std::latch all_tried(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      TlsClient client;
      const bool connected = client.connect(port, ClientOptions{.timeout = std::chrono::milliseconds(30'000)});
      all_tried.arrive_and_wait();
      if (!connected) {
        dropped.fetch_add(1);
        return;
      }
      auto r = client.exchange(testing::control_request(token, kListSessions));
      if (!r) {
        dropped.fetch_add(1);
      } else if (r->status == 200) {
        ok.fetch_add(1);
      } else if (r->status == 503) {
        unavailable.fetch_add(1);
      } else {
        other.fetch_add(1);
      }
      answered.fetch_add(1);
    });
  }
  // Refusals come while eight jobs are still held.
  ASSERT_TRUE(testing::eventually([&] { return dropped.load() + unavailable.load() >= kClients - 8; },
                                  std::chrono::milliseconds(60'000)));
  EXPECT_EQ(ok.load(), 0);
  release.count_down();
  for (auto& t : clients) t.join();
  EXPECT_EQ(dropped.load() + ok.load() + unavailable.load() + other.load(), kClients);
  EXPECT_EQ(other.load(), 0);
  EXPECT_LE(ok.load(), 8);
  EXPECT_GE(dropped.load(), kClients - 32);

  // Every limit is usable again: 32 connections at once, each answered.
  env.source()->set_hook(SourceOp::SessionCatalog, nullptr);
  std::vector<std::unique_ptr<TlsClient>> all;
  ASSERT_TRUE(testing::eventually([&] {
    all.clear();
    for (int i = 0; i < 32; ++i) {
      all.push_back(std::make_unique<TlsClient>());
      if (!all.back()->connect(port, ClientOptions{.timeout = std::chrono::milliseconds(5000)})) return false;
    }
    return true;
  }));
  for (auto& c : all) {
    auto r = c->exchange(testing::control_request(token, kListSessions));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
  }
  // And eight jobs can be held at once again, the ninth refused.
  std::latch hold(1);
  std::atomic<int> entered{0};
  env.source()->set_hook(SourceOp::SessionCatalog, [&] {
    entered.fetch_add(1);
    hold.wait();
  });
  std::vector<std::thread> holders;
  for (int i = 0; i < 8; ++i) {
    holders.emplace_back([&, i] { (void)all[i]->exchange(testing::control_request(token, kListSessions)); });
  }
  ASSERT_TRUE(testing::eventually([&] { return entered.load() == 8; }));
  auto ninth = all[8]->exchange(testing::control_request(token, kListSessions));
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth->status, 503u);
  hold.count_down();
  for (auto& t : holders) t.join();
}

}  // namespace
}  // namespace sorvane::service
