// The port file of the pairing service.
#include "sorvane/pairing/port_file.h"

#include <cerrno>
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  // One byte more than the cap tells an oversized file from a full one.
  std::string text;
  if (!read_to_end(fd.get(), text, kMaxPortFileBytes + 1, kMaxPortFileBytes + 1)) return std::nullopt;
  if (text.size() > kMaxPortFileBytes) return std::nullopt;
  return parse_remembered_port(text);
}

std::expected<void, IoError> write_port_file(const std::string& path, std::uint16_t port) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd) return std::unexpected(IoError::last_os());
  const std::string text = std::to_string(port);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) return std::unexpected(IoError::last_os());
  return {};
}

}  // namespace sorvane::pairing
