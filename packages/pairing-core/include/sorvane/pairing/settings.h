// The settings of one run of the pairing service (`ServiceConfig`) and the
// socket address it listens on. The pairing host builds a configuration; the
// server checks it with `check_service_config` before anything is bound.
//
// The member defaults are the values the pairing host passes, so a host
// only fills `desktop_id` and `local_addr`.
//
// Thread-safety: plain values; the free functions are pure.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/pairing/pairing_error.h"

namespace sorvane::pairing {

// A duration of the service: whole seconds plus nanoseconds.
using ServiceDuration = std::chrono::nanoseconds;

// An IPv4 or IPv6 address and a port, held without any network library so
// that this header stays light. Only numeric addresses exist; names are never
// resolved.
class SocketAddress {
 public:
  // 0.0.0.0:0.
  SocketAddress() = default;
  static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> octets, std::uint16_t port, std::uint32_t scope_id = 0);
  // A numeric IPv4 ("192.168.1.20") or IPv6 ("::1", "fe80::1%3" with a
  // numeric scope) address text; none for anything else, host names included.
  static std::optional<SocketAddress> parse(std::string_view ip, std::uint16_t port);

  bool is_v6() const { return v6_; }
  // The address bytes: the first 4 for IPv4, all 16 for IPv6.
  const std::array<std::uint8_t, 16>& octets() const { return octets_; }
  std::uint16_t port() const { return port_; }
  std::uint32_t scope_id() const { return scope_id_; }
  SocketAddress with_port(std::uint16_t port) const;

  bool is_loopback() const;
  bool is_unspecified() const;

  // "192.168.1.20", "::1" (the system's canonical text; no scope).
  std::string ip_text() const;
  // "192.168.1.20:8443", "[::1]:8443".
  std::string text() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> octets_{};
  std::uint16_t port_ = 0;
  std::uint32_t scope_id_ = 0;
};

// One run's settings, in the order the server checks them.
struct ServiceConfig {
  std::string desktop_id;  // must pass protocol::is_opaque_id
  ServiceDuration tls_handshake_timeout = std::chrono::seconds(10);
  ServiceDuration header_read_timeout = std::chrono::seconds(10);
  ServiceDuration request_timeout = std::chrono::seconds(30);
  ServiceDuration connection_lifetime = std::chrono::seconds(900);
  SocketAddress local_addr;                            // bind address and port to try
  std::uint64_t max_connections = 32;                  // >= 1
  std::uint64_t max_requests = 16;                     // >= 1
  std::uint64_t max_jobs = 8;                          // 1..=256
  std::uint64_t preview_max_bytes = 8'388'608;         // 1..=33,554,432
  std::uint64_t preview_cache_bytes = 67'108'864;      // >= preview_max_bytes
  std::uint64_t preview_cache_entries = 64;            // >= 1
  std::uint64_t preview_ttl_secs = 60;                 // 1..=3600
  std::uint64_t media_max_span = 16'777'216;           // 1..=16,777,216
  std::uint64_t max_media_streams = 8;                 // 1..=64
  std::int64_t credential_lifetime_secs = 7'776'000;  // >= 60 (signed)
};

// Bounds of the checked settings.
namespace config_limits {
inline constexpr std::uint64_t kMaxJobs = 256;
inline constexpr std::uint64_t kMaxPreviewBytes = 33'554'432;
inline constexpr std::uint64_t kMaxPreviewTtlSecs = 3600;
inline constexpr std::uint64_t kMaxMediaSpan = 16'777'216;
inline constexpr std::uint64_t kMaxMediaStreams = 64;
inline constexpr std::int64_t kMinCredentialLifetimeSecs = 60;
}  // namespace config_limits

// The detail of the InvalidInput error of a refused configuration
// ("invalid input: service config").
inline constexpr std::string_view kServiceConfigDetail = "service config";

// Checks the fields in declaration order and answers InvalidInput
// "service config" at the first that breaks its rule. The durations and the
// address are not checked.
std::expected<void, PairingError> check_service_config(const ServiceConfig& config);

}  // namespace sorvane::pairing
