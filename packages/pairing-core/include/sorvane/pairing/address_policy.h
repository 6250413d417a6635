// Where the pairing service may listen, which local address to suggest to the
// person at the Mac, and the endpoint an invitation names.
//
// Listening policy: an address is accepted only when it lies in one of
//   IPv4: 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16
//   IPv6: ::1, fc00::/7, fe80::/10
// Everything else is refused: the unspecified addresses, public, broadcast
// and multicast addresses, IPv4 addresses written in IPv6 form
// (::ffff:192.168.1.20) and IPv6 addresses outside the three ranges. So the
// service never listens on all interfaces or on a public address.
//
// Thread-safety: every function is free of shared state and may be called
// from any thread. suggest_lan_address makes one short system call sequence
// on a UDP socket of its own and never sends a packet.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/pairing/pairing_error.h"
#include "sorvane/pairing/settings.h"

namespace sorvane::pairing {

// The refusals of parse_bind_host.
inline constexpr std::string_view kBindHostNotAnAddressText = "Enter a local interface address such as 192.168.1.20.";
inline constexpr std::string_view kBindHostOutsidePolicyText =
    "Pairing only listens on this computer or a private network address, never on all interfaces or a public "
    "address.";

// The InvalidInput detail of an endpoint host that is neither an address
// literal nor a plain host name.
inline constexpr std::string_view kEndpointHostDetail = "host";

// Longest host name an endpoint accepts.
inline constexpr std::size_t kMaxEndpointHostName = 253;

// True when `address` (IPv4 or IPv6, the port ignored) lies inside the
// listening policy above.
bool is_allowed_listen_address(const SocketAddress& address);

// True for 127.0.0.0/8 and ::1 only.
bool is_loopback_address(const SocketAddress& address);

// The address the service is to listen on, with port 0:
//  - absent, or only white space: 127.0.0.1;
//  - otherwise the text, trimmed of white space at both ends, must be as a
//    whole an IPv4 address in dotted-decimal form or an IPv6 address in its
//    standard text form (no brackets, port, zone suffix or host name), else
//    kBindHostNotAnAddressText;
//  - an address outside the policy: kBindHostOutsidePolicyText.
std::expected<SocketAddress, std::string> parse_bind_host(std::optional<std::string_view> text);

// The outgoing IPv4 address the system would use to reach the outside, when
// the policy accepts it and it is not a loopback address; none otherwise and
// whenever the system cannot tell (no route, no socket).
std::optional<std::string> suggest_lan_address();

// "https://<host>:<port>" for an IPv4 literal (written again in dotted
// decimal), "https://[<host>]:<port>" for an IPv6 literal (its canonical
// text), "https://<host>:<port>" for a name of 1 to 253 ASCII letters, digits,
// "." and "-" taken as given; InvalidInput "host" for anything else.
std::expected<std::string, PairingError> endpoint_for(std::string_view host, std::uint16_t port);

}  // namespace sorvane::pairing
