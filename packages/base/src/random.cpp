/*
 * Fills buffers from the kernel's random source and builds version 4 UUIDs on top, as raw bytes or
 * text, passing a read error up unchanged.
 */
#include "sorvane/base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "sorvane/base/text.h"

namespace sorvane {

std::expected<void, IoError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // A call may return fewer bytes than asked or be interrupted, so the loop resumes at `done`.
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::array<std::uint8_t, 16>, IoError> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b{};
  if (auto filled = fill_random(b); !filled) return std::unexpected(filled.error());
  // Sets version 4 and variant bits 10: 0xFF becomes 0x4F here and 0xBF below.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::expected<std::string, IoError> uuid_v4() {
  auto b = uuid_v4_bytes();
  if (!b) return std::unexpected(b.error());
  const std::string h = hex_lower(std::span<const std::uint8_t>(*b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace sorvane
