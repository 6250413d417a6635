// Runs the pairing service on 127.0.0.1 (an ephemeral port) over a workspace
// with one open folder and one paired device, for the control-rps benchmark.
// Prints three lines: the port, the device's bearer token, and the exact
// reply body of a "list_sessions" message with the request id "bench".
// Runs until its standard input closes.
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "sorvane/pairing/identity.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/pairing/server.h"
#include "sorvane/pairing/trust_store.h"
#include "sorvane/protocol/json.h"
#include "sorvane/protocol/replies.h"

namespace {

using namespace sorvane;
using pairing::ServiceError;

const char* kFolder = "bench-folder";

protocol::DiscoveredSession bench_session() {
  protocol::DiscoveredSession s;
  s.session_id = std::string("session-") + kFolder;
  s.source = {protocol::SourceKind::Computer, kFolder};
  s.name = "Bench";
  s.destinations.push_back({{protocol::DestinationKind::Folder, "dest-1"}, "Keepers"});
  return s;
}

// One open folder; every other operation answers NotFound.
class BenchSource final : public pairing::SourceService {
 public:
  std::expected<std::vector<protocol::DiscoveredSession>, ServiceError> session_catalog(
      std::string_view, const std::set<std::string>& granted) override {
    if (!granted.contains(kFolder)) return std::vector<protocol::DiscoveredSession>{};
    return std::vector<protocol::DiscoveredSession>{bench_session()};
  }
  std::optional<std::string> session_source(std::string_view session_id) override {
    if (session_id == std::string("session-") + kFolder) return std::string(kFolder);
    return std::nullopt;
  }
  std::expected<pairing::ImagePage, ServiceError> list_images(std::string_view, std::string_view,
                                                              std::optional<std::string_view>, std::uint32_t,
                                                              std::optional<std::string_view>, std::int32_t) override {
    return std::unexpected(ServiceError::NotFound);
  }
  std::expected<std::vector<std::string>, ServiceError> list_months(std::string_view, std::string_view,
                                                                   std::int32_t) override {
    return std::unexpected(ServiceError::NotFound);
  }
  std::expected<pairing::PreviewData, ServiceError> preview(std::string_view, std::string_view, Resolution) override {
    return std::unexpected(ServiceError::NotFound);
  }
  std::expected<pairing::PreviewData, ServiceError> operation_preview(std::string_view, std::string_view) override {
    return std::unexpected(ServiceError::NotFound);
  }
  std::expected<pairing::OpenedMedia, ServiceError> open_media(std::string_view, std::string_view) override {
    return std::unexpected(ServiceError::NotFound);
  }
  std::expected<std::vector<std::uint8_t>, ServiceError> playback_playlist(std::string_view,
                                                                           std::string_view) override {
    return std::unexpected(ServiceError::NotFound);
  }
  std::expected<std::vector<std::uint8_t>, ServiceError> playback_segment(std::string_view, std::string_view,
                                                                          std::uint32_t) override {
    return std::unexpected(ServiceError::NotFound);
  }
  pairing::ControlReply control(std::string_view, std::string_view, const protocol::ClientBody&) override {
    return pairing::ControlReply::unavailable();
  }
};

int fail(const std::string& what) {
  std::cerr << "control_rps_service: " << what << "\n";
  return 1;
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "bench-control-rps-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return fail("mkdtemp");
  auto clock = std::make_shared<SystemClock>();
  auto store = pairing::TrustStore::open(dir + "/pairing.sqlite3", clock);
  if (!store) return fail(store.error().text());
  const std::vector<std::string> sources = {kFolder};
  auto invitation = (*store)->create_invitation(600, sources);
  if (!invitation) return fail(invitation.error().text());
  auto issued = (*store)->redeem_invitation(invitation->token.view(), "Bench phone", 7'776'000);
  if (!issued || !*issued) return fail("redeem");
  const std::vector<std::string> names = {"localhost", "127.0.0.1"};
  auto identity = pairing::IdentityMaterial::generate(names);
  if (!identity) return fail(identity.error().text());
  auto runtime = rt::Runtime::start();
  if (!runtime) return fail("runtime");

  pairing::ServiceConfig config;
  config.desktop_id = "desktop-" + identity->fingerprint().substr(0, 16);
  config.local_addr = *pairing::SocketAddress::parse("127.0.0.1", 0);
  auto server = pairing::PairingServer::start(**runtime, config, *identity, *store, std::make_shared<BenchSource>(),
                                              clock);
  if (!server) return fail(server.error().text());

  const std::set<std::string> granted = {kFolder};
  const std::vector<protocol::DiscoveredSession> sessions = {bench_session()};
  auto reply = outbound::sessions_message("bench", granted, sessions);
  if (!reply) return fail("reply");
  std::cout << server->local_addr().port() << "\n"
            << (*issued)->credential.view() << "\n"
            << protocol::json::to_sorted(*reply) << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->shutdown_with_grace(std::chrono::seconds(2));
  (*runtime)->stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
