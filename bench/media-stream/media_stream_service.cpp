// Runs the pairing service on 127.0.0.1 (an ephemeral port) over a workspace
// whose one open folder holds one video: the file given on the command line,
// read by positioned reads. One paired device is granted the folder.
// Usage: media_stream_service FILE. Prints two lines: the port and the
// device's bearer token. Runs until its standard input closes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "bench_service.h"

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

// One open folder with one video.
class BenchSource final : public bench::EmptySource {
 public:
  explicit BenchSource(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> session_source(std::string_view session_id) override {
    if (session_id == std::string("session-") + kFolder) return std::string(kFolder);
    return std::nullopt;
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

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: media_stream_service FILE\n";
    return 2;
  }
  return bench::serve_until_stdin_closes("media_stream_service", kFolder, std::make_shared<BenchSource>(argv[1]));
}
