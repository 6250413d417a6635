// The port file of the pairing service.
#include "sorvane/pairing/port_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/white_space.h"
#include "sorvane/base/read_to_end.h"
#include "sorvane/base/unique_fd.h"

namespace sorvane::pairing {

std::optional<std::uint16_t> parse_remembered_port(std::string_view text) {
  std::string_view digits = host_text::trim_white_space(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65'535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_port_file(const std::string& path) {
  // A FIFO opened without O_NONBLOCK would wait for a writer (and with it
  // the pairing host's start); only a regular file is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // One byte more than the cap tells an oversized file from a full one.
  std::string text;
  if (!read_to_end(fd.get(), text, kMaxPortFileBytes + 1, kMaxPortFileBytes + 1)) return std::nullopt;
  if (text.size() > kMaxPortFileBytes) return std::nullopt;
  return parse_remembered_port(text);
}

namespace {

std::expected<void, IoError> write_all(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, IoError> write_port_file(const std::string& path, std::uint16_t port) {
  // A link in the file's place is refused, as it always was; anything else
  // there (a FIFO, a damaged file) is replaced by the rename below.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(IoError::os(ELOOP));

  // The digits go into a new file of our own beside it, which then takes the
  // name at once: a reader sees the old file or the new one, never a part,
  // and nothing already at the name is ever opened for writing.
  std::string temporary = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os());
  const auto discard = [&temporary](IoError error) {
    (void)::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(fd.get(), std::to_string(port)); !written) return discard(written.error());
  if (::close(fd.release()) != 0) return discard(IoError::last_os());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard(IoError::last_os());
  return {};
}

}  // namespace sorvane::pairing
