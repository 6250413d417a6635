// Runs the pairing service on 127.0.0.1 (an ephemeral port) over a workspace
// with one open folder and one paired device, for the control-rps benchmark.
// Prints three lines: the port, the device's bearer token, and the exact
// reply body of a "list_sessions" message with the request id "bench".
// Runs until its standard input closes.
#include <iostream>
#include <string>

#include "bench_service.h"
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

// One open folder, listed to a device it is granted to.
class BenchSource final : public bench::EmptySource {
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
};

}  // namespace

int main() {
  const std::set<std::string> granted = {kFolder};
  const std::vector<protocol::DiscoveredSession> sessions = {bench_session()};
  auto reply = outbound::sessions_message("bench", granted, sessions);
  if (!reply) {
    std::cerr << "control_rps_service: reply\n";
    return 1;
  }
  const std::string expected = protocol::json::to_sorted(*reply);
  return bench::serve_until_stdin_closes("control_rps_service", kFolder, std::make_shared<BenchSource>(),
                                         [&](std::ostream& out) { out << expected << "\n"; });
}
