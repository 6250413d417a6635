// ServiceConfig checks and the numeric socket address.
#include "sorvane/pairing/settings.h"

#include <arpa/inet.h>

#include <cstring>

#include "sorvane/protocol/field_rules.h"

namespace sorvane::pairing {

namespace lim = config_limits;

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddress a;
  // An IPv4 address uses only the first four of the sixteen stored bytes; v6_ tells readers how
  // many count.
  std::memcpy(a.octets_.data(), octets.data(), octets.size());
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> octets, std::uint16_t port, std::uint32_t scope_id) {
  SocketAddress a;
  a.v6_ = true;
  a.octets_ = octets;
  a.port_ = port;
  a.scope_id_ = scope_id;
  return a;
}

// Splits off a numeric zone after "%", then lets a colon decide the family: "fe80::1%3" becomes
// fe80::1 with scope 3. A NUL inside the text is refused because inet_pton would stop there and
// accept whatever stood before it.
std::optional<SocketAddress> SocketAddress::parse(std::string_view ip, std::uint16_t port) {
  // inet_pton needs a terminated text and refuses anything but numeric forms.
  if (ip.empty() || ip.size() > 64 || ip.find('\0') != std::string_view::npos) return std::nullopt;
  std::string address(ip);
  std::uint32_t scope = 0;
  if (const auto percent = address.find('%'); percent != std::string::npos) {
    const std::string digits = address.substr(percent + 1);
    // Nine digits reach at most 999999999, which fits in 32 bits, so the sum below cannot
    // overflow. Interface names such as "%eth0" fail the digit test.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      scope = scope * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // inet_pton does not take a zone, so it sees the address without one.
    address.resize(percent);
  }
  if (address.find(':') == std::string::npos) {
    if (scope != 0 || ip.find('%') != std::string_view::npos) return std::nullopt;
    std::array<std::uint8_t, 4> bytes{};
    if (inet_pton(AF_INET, address.c_str(), bytes.data()) != 1) return std::nullopt;
    return v4(bytes, port);
  }
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return std::nullopt;
  return v6(bytes, port, scope);
}

SocketAddress SocketAddress::with_port(std::uint16_t port) const {
  SocketAddress a = *this;
  a.port_ = port;
  return a;
}

bool SocketAddress::is_loopback() const {
  if (!v6_) return octets_[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (octets_[i] != 0) return false;
  }
  return octets_[15] == 1;
}

bool SocketAddress::is_unspecified() const {
  const std::size_t n = v6_ ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (octets_[i] != 0) return false;
  }
  return true;
}

std::string SocketAddress::ip_text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  // The buffer has room for the longest IPv6 text, so it serves both families. The scope is not
  // part of the result.
  const char* written = inet_ntop(v6_ ? AF_INET6 : AF_INET, octets_.data(), buffer, sizeof buffer);
  return written == nullptr ? std::string() : std::string(written);
}

std::string SocketAddress::text() const {
  const std::string port = std::to_string(port_);
  // Brackets keep the colons of an IPv6 address apart from the one before the port, as in
  // "[::1]:443".
  return v6_ ? "[" + ip_text() + "]:" + port : ip_text() + ":" + port;
}

std::expected<void, PairingError> check_service_config(const ServiceConfig& c) {
  // One failed condition refuses the whole config, with the same detail whichever it was. The
  // preview cache must hold at least one preview of the largest permitted size. Connections and
  // requests have a lower bound only.
  const bool ok = protocol::is_opaque_id(c.desktop_id) && c.max_connections >= 1 && c.max_requests >= 1 &&
                  c.max_jobs >= 1 && c.max_jobs <= lim::kMaxJobs && c.preview_max_bytes >= 1 &&
                  c.preview_max_bytes <= lim::kMaxPreviewBytes && c.preview_cache_bytes >= c.preview_max_bytes &&
                  c.preview_cache_entries >= 1 && c.preview_ttl_secs >= 1 &&
                  c.preview_ttl_secs <= lim::kMaxPreviewTtlSecs && c.media_max_span >= 1 &&
                  c.media_max_span <= lim::kMaxMediaSpan && c.max_media_streams >= 1 &&
                  c.max_media_streams <= lim::kMaxMediaStreams &&
                  c.credential_lifetime_secs >= lim::kMinCredentialLifetimeSecs;
  if (!ok) return std::unexpected(PairingError::invalid_input(kServiceConfigDetail));
  return {};
}

}  // namespace sorvane::pairing
