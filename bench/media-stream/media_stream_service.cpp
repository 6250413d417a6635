// Runs the pairing service on 127.0.0.1 (an ephemeral port) over a workspace
// whose one open folder holds one video: the file given on the command line,
// read by positioned reads. One paired device is granted the folder.
// Usage: media_stream_service FILE. Prints two lines: the port and the
// device's bearer token. Runs until its standard input closes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string>

#include "sorvane/base/unique_fd.h"
#include "sorvane/pairing/identity.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/pairing/server.h"
#include "sorvane/pairing/trust_store.h"

namespace {

using namespace sorvane;
using pairing::ServiceError;

const char* kFolder = "bench-folder";

// A MediaRead over an open file: one pread per call.
class FileRead final : public pairing::MediaRead {
 public:
  FileRead(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  ~FileRead() override { ::close(fd_); }
  std::uint64_t len() const override { return length_; }
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(IoError::last_os());
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
  std::uint64_t length_;
};

// One open folder with one video; every other operation answers NotFound.
class BenchSource final : public pairing::SourceService {
 public:
  explicit BenchSource(std::string path) : path_(std::move(path)) {}
  std::expected<std::vector<protocol::DiscoveredSession>, ServiceError> session_catalog(
      std::string_view, const std::set<std::string>&) override {
    return std::vector<protocol::DiscoveredSession>{};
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
  std::expected<pairing::OpenedMedia, ServiceError> open_media(std::string_view, std::string_view image_id) override {
    if (image_id != "video") return std::unexpected(ServiceError::NotFound);
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ServiceError::Unavailable);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return std::unexpected(ServiceError::Unavailable);
    }
    return pairing::OpenedMedia{std::make_unique<FileRead>(fd, static_cast<std::uint64_t>(st.st_size)), "video/mp4"};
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

 private:
  std::string path_;
};

int fail(const std::string& what) {
  std::cerr << "media_stream_service: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: media_stream_service FILE\n";
    return 2;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "bench-media-stream-XXXXXX").string();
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
  auto server = pairing::PairingServer::start(**runtime, config, *identity, *store,
                                              std::make_shared<BenchSource>(argv[1]), clock);
  if (!server) return fail(server.error().text());
  std::cout << server->local_addr().port() << "\n" << (*issued)->credential.view() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->shutdown_with_grace(std::chrono::seconds(2));
  (*runtime)->stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
