/*
 * Brings up a whole pairing service inside one process for a benchmark driver. A temporary store
 * issues an invitation and redeems it on the spot, which gives the device credential without a
 * real phone; the server starts last because it takes the runtime, the identity, the store and the
 * source. The driver learns the port and credential from standard output and ends the run by
 * closing standard input.
 */
#include "bench_service.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "sorvane/pairing/identity.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/pairing/server.h"
#include "sorvane/pairing/trust_store.h"

namespace sorvane::bench {

using pairing::ServiceError;

std::expected<std::vector<protocol::DiscoveredSession>, ServiceError> EmptySource::session_catalog(
    std::string_view, const std::set<std::string>&) {
  // An empty catalog is a success, unlike the NotFound of the calls below: a device that asks for
  // sessions gets a valid answer with none in it.
  return std::vector<protocol::DiscoveredSession>{};
}
std::optional<std::string> EmptySource::session_source(std::string_view) { return std::nullopt; }
std::expected<pairing::ImagePage, ServiceError> EmptySource::list_images(std::string_view, std::string_view,
                                                                         std::optional<std::string_view>,
                                                                         std::uint32_t,
                                                                         std::optional<std::string_view>,
                                                                         std::int32_t) {
  return std::unexpected(ServiceError::NotFound);
}
std::expected<std::vector<std::string>, ServiceError> EmptySource::list_months(std::string_view, std::string_view,
                                                                              std::int32_t) {
  return std::unexpected(ServiceError::NotFound);
}
std::expected<pairing::PreviewData, ServiceError> EmptySource::preview(std::string_view, std::string_view,
                                                                       Resolution) {
  return std::unexpected(ServiceError::NotFound);
}
std::expected<pairing::PreviewData, ServiceError> EmptySource::operation_preview(std::string_view, std::string_view) {
  return std::unexpected(ServiceError::NotFound);
}
std::expected<pairing::OpenedMedia, ServiceError> EmptySource::open_media(std::string_view, std::string_view) {
  return std::unexpected(ServiceError::NotFound);
}
std::expected<std::vector<std::uint8_t>, ServiceError> EmptySource::playback_playlist(std::string_view,
                                                                                      std::string_view) {
  return std::unexpected(ServiceError::NotFound);
}
std::expected<std::vector<std::uint8_t>, ServiceError> EmptySource::playback_segment(std::string_view,
                                                                                     std::string_view,
                                                                                     std::uint32_t) {
  return std::unexpected(ServiceError::NotFound);
}
pairing::ControlReply EmptySource::control(std::string_view, std::string_view, const protocol::ClientBody&) {
  return pairing::ControlReply::unavailable();
}

namespace {

// The temporary data folder, removed when the program ends.
class DataFolder {
 public:
  // The program name becomes the prefix of the folder's name, so it must hold no '/': mkdtemp
  // creates only the last component of the path.
  explicit DataFolder(std::string_view program)
      : path_((std::filesystem::temp_directory_path() / (std::string(program) + "-XXXXXX")).string()) {
    // mkdtemp writes the chosen letters over the six X in place, so path_ holds the real name
    // afterwards, at the same length.
    made_ = ::mkdtemp(path_.data()) != nullptr;
  }
  ~DataFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program. Without made_, path_ names no folder of this run and is left alone.
    if (made_) std::filesystem::remove_all(path_, ignored);
  }
  bool made() const { return made_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool made_ = false;
};

}  // namespace

int serve_until_stdin_closes(std::string_view program, std::string_view folder,
                             std::shared_ptr<pairing::SourceService> source,
                             const std::function<void(std::ostream&)>& more_lines) {
  // Answers 1 so that a failing step can report and leave in one statement; the destructor of dir
  // still clears the folder on each such return.
  const auto fail = [program](std::string_view what) {
    std::cerr << program << ": " << what << "\n";
    return 1;
  };
  // Declared ahead of the store and the server and so destroyed after them: the folder goes only
  // once these local handles are gone.
  DataFolder dir(program);
  if (!dir.made()) return fail("mkdtemp");
  auto clock = std::make_shared<SystemClock>();
  auto store = pairing::TrustStore::open(dir.path() + "/pairing.sqlite3", clock);
  if (!store) return fail(store.error().text());
  const std::vector<std::string> sources = {std::string(folder)};
  // The granted folder travels with the invitation; redeeming its token below turns that grant
  // into a device with a credential.
  auto invitation = (*store)->create_invitation(600, sources);
  if (!invitation) return fail(invitation.error().text());
  auto issued = (*store)->redeem_invitation(invitation->token.view(), "Bench phone", 7'776'000);
  // Two layers can fail: the call itself, or a call that succeeded but issued nothing. Both must
  // be ruled out before the credential is read through them.
  if (!issued || !*issued) return fail("redeem");
  const std::vector<std::string> names = {"localhost", "127.0.0.1"};
  auto identity = pairing::IdentityMaterial::generate(names);
  if (!identity) return fail(identity.error().text());
  auto runtime = rt::Runtime::start();
  if (!runtime) return fail("runtime");

  pairing::ServiceConfig config;
  config.desktop_id = "desktop-" + identity->fingerprint().substr(0, 16);
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the port actually
  // bound is read back from the server below.
  config.local_addr = *pairing::SocketAddress::parse("127.0.0.1", 0);
  auto server = pairing::PairingServer::start(**runtime, config, *identity, *store, std::move(source), clock);
  if (!server) return fail(server.error().text());
  // Printed only after the server has started, so a driver may connect as soon as it has read the
  // port.
  std::cout << server->local_addr().port() << "\n" << (*issued)->credential.view() << "\n";
  if (more_lines) more_lines(std::cout);
  // Standard output is usually a pipe here and therefore buffered; without the flush the driver
  // would wait for lines that never left.
  std::cout.flush();

  std::string line;
  // Input lines are discarded; only the end of input, or a read error, ends the wait.
  while (std::getline(std::cin, line)) {
  }
  // The server goes first, while the runtime it was started on can still carry its shutdown.
  server->shutdown_with_grace(std::chrono::seconds(2));
  (*runtime)->stop();
  return 0;
}

}  // namespace sorvane::bench
