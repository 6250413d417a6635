// The listening policy, the local-address suggestion and invitation endpoints.
#include "sorvane/pairing/address_policy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

#include "host/white_space.h"
#include "sorvane/base/unique_fd.h"

namespace sorvane::pairing {

namespace {

// The characters an IPv4 or IPv6 address literal may hold; anything else
// (brackets, "%" of a zone, a port's second ":" is allowed but fails the
// parse, letters of a host name) is refused before the system parser sees it.
bool is_address_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

std::optional<SocketAddress> parse_v4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  for (const char c : text) {
    if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;
  }
  // inet_pton needs a terminated string, which a string_view does not promise. The loop above has
  // already refused an embedded NUL, so the copy cannot be read short.
  const std::string terminated(text);
  std::array<std::uint8_t, 4> octets{};
  if (inet_pton(AF_INET, terminated.c_str(), octets.data()) != 1) return std::nullopt;
  return SocketAddress::v4(octets, 0);
}

std::optional<SocketAddress> parse_v6(std::string_view text) {
  // 45 characters is the longest IPv6 text, reached when the last 32 bits are written as a dotted
  // quad.
  if (text.empty() || text.size() > 45) return std::nullopt;
  for (const char c : text) {
    if (!is_address_char(c)) return std::nullopt;
  }
  const std::string terminated(text);
  std::array<std::uint8_t, 16> octets{};
  if (inet_pton(AF_INET6, terminated.c_str(), octets.data()) != 1) return std::nullopt;
  return SocketAddress::v6(octets, 0);
}

// The two forms cannot overlap: IPv6 text needs a colon, which parse_v4 refuses, so the order
// decides nothing but speed.
std::optional<SocketAddress> parse_literal(std::string_view text) {
  if (auto v4 = parse_v4(text)) return v4;
  return parse_v6(text);
}

bool is_host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

bool is_allowed_listen_address(const SocketAddress& address) {
  const auto& o = address.octets();
  if (!address.is_v6()) {
    // The mask keeps the high four bits of the second octet, so 172.16 to 172.31 pass: 31 & 0xF0
    // is 16, while 32 & 0xF0 is 32.
    return o[0] == 10 || o[0] == 127 || (o[0] == 169 && o[1] == 254) || (o[0] == 172 && (o[1] & 0xF0) == 16) ||
           (o[0] == 192 && o[1] == 168);
  }
  if (is_loopback_address(address)) return true;
  if ((o[0] & 0xFE) == 0xFC) return true;               // fc00::/7, unique local
  return o[0] == 0xFE && (o[1] & 0xC0) == 0x80;           // fe80::/10, link local
}

bool is_loopback_address(const SocketAddress& address) {
  const auto& o = address.octets();
  if (!address.is_v6()) return o[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (o[i] != 0) return false;
  }
  return o[15] == 1;
}

std::expected<SocketAddress, std::string> parse_bind_host(std::optional<std::string_view> text) {
  const std::string_view trimmed = text ? host_text::trim_white_space(*text) : std::string_view();
  // An absent or blank setting falls back to loopback, so listening on the network takes an
  // explicit address.
  if (trimmed.empty()) return SocketAddress::v4({127, 0, 0, 1}, 0);
  const std::optional<SocketAddress> address = parse_literal(trimmed);
  if (!address) return std::unexpected(std::string(kBindHostNotAnAddressText));
  if (!is_allowed_listen_address(*address)) return std::unexpected(std::string(kBindHostOutsidePolicyText));
  return *address;
}

std::optional<std::string> suggest_lan_address() {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  // Binding to the wildcard leaves the source address open, so that connect can fill it in from
  // the chosen route.
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;

  // TEST-NET-1 (RFC 5737), discard port: connecting a UDP socket sends
  // nothing; it only makes the system pick the outgoing interface.
  sockaddr_in outside{};
  outside.sin_family = AF_INET;
  outside.sin_port = htons(9);
  outside.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
  int rc = 0;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&outside), sizeof outside);
  } while (rc != 0 && errno == EINTR);
  // A machine without a matching route ends here with no suggestion.
  if (rc != 0) return std::nullopt;

  sockaddr_in local{};
  socklen_t length = sizeof local;
  // After connect, the socket's own name holds the address of the outgoing interface.
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  char buffer[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &local.sin_addr, buffer, sizeof buffer) == nullptr) return std::nullopt;
  const std::string text(buffer);

  // The suggestion must pass the same policy as a typed address, so a public interface address
  // yields none. Loopback passes that policy but is dropped here, as another device cannot reach
  // it.
  const auto accepted = parse_bind_host(std::string_view(text));
  if (!accepted || is_loopback_address(*accepted)) return std::nullopt;
  return text;
}

std::expected<std::string, PairingError> endpoint_for(std::string_view host, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  if (const auto v4 = parse_v4(host)) return "https://" + v4->ip_text() + ":" + port_text;
  if (const auto v6 = parse_v6(host)) return "https://[" + v6->ip_text() + "]:" + port_text;
  if (host.empty() || host.size() > kMaxEndpointHostName) {
    return std::unexpected(PairingError::invalid_input(kEndpointHostDetail));
  }
  for (const char c : host) {
    // Refusing characters such as "/", "@" and ":" keeps the host from adding a path, user part or
    // second port to the URL.
    if (!is_host_name_char(c)) return std::unexpected(PairingError::invalid_input(kEndpointHostDetail));
  }
  return "https://" + std::string(host) + ":" + port_text;
}

}  // namespace sorvane::pairing
