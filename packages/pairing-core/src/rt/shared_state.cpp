// Building a run's shared state; address conversions.
#include "sorvane/pairing/shared_state.h"

#include <algorithm>

namespace sorvane::pairing {

namespace ip = boost::asio::ip;

std::shared_ptr<Shared> make_shared_state(const ServiceConfig& config, std::shared_ptr<TrustStore> store,
                                          std::shared_ptr<SourceService> source, std::shared_ptr<const Clock> clock,
                                          JobGate jobs) {
  // The limits are taken as given; check_service_config is what tests their ranges. Designated
  // initializers must follow the order in which Shared declares its fields, so a field moved there
  // has to move here too. The request and media stream semaphores start full with their configured
  // limits, while the job gate arrives ready made from the caller. No semaphore is made here for
  // max_connections: the accept loop builds its own from that field.
  return std::make_shared<Shared>(Shared{
      .desktop_id = config.desktop_id,
      .tls_handshake_timeout = config.tls_handshake_timeout,
      .header_read_timeout = config.header_read_timeout,
      .request_timeout = config.request_timeout,
      .connection_lifetime = config.connection_lifetime,
      .local_addr = config.local_addr,
      .max_connections = config.max_connections,
      .max_requests = config.max_requests,
      .max_jobs = config.max_jobs,
      .preview_max_bytes = config.preview_max_bytes,
      .preview_cache_bytes = config.preview_cache_bytes,
      .preview_cache_entries = config.preview_cache_entries,
      .preview_ttl_secs = config.preview_ttl_secs,
      .media_max_span = config.media_max_span,
      .max_media_streams = config.max_media_streams,
      .credential_lifetime_secs = config.credential_lifetime_secs,
      .store = std::move(store),
      .source = std::move(source),
      .clock = std::move(clock),
      .previews = std::make_shared<PreviewCacheCell>(
          PreviewCache(config.preview_cache_bytes, config.preview_cache_entries)),
      .requests = Semaphore(config.max_requests),
      .media_streams = Semaphore(config.max_media_streams),
      .jobs = std::move(jobs),
  });
}

ip::tcp::endpoint to_endpoint(const SocketAddress& address) {
  if (!address.is_v6()) {
    ip::address_v4::bytes_type bytes{};
    // Takes bytes.size(), here four, since the address keeps room for sixteen. Both sides hold
    // network order, so nothing is swapped.
    std::copy_n(address.octets().begin(), bytes.size(), bytes.begin());
    return {ip::address_v4(bytes), address.port()};
  }
  ip::address_v6::bytes_type bytes{};
  std::copy_n(address.octets().begin(), bytes.size(), bytes.begin());
  return {ip::address_v6(bytes, address.scope_id()), address.port()};
}

SocketAddress from_endpoint(const ip::tcp::endpoint& endpoint) {
  const ip::address a = endpoint.address();
  // Tests the family the endpoint carries, so an IPv4-mapped IPv6 peer stays IPv6 with all sixteen
  // bytes. The scope is kept, and to_endpoint can restore the same address.
  if (a.is_v4()) return SocketAddress::v4(a.to_v4().to_bytes(), endpoint.port());
  const ip::address_v6 v6 = a.to_v6();
  return SocketAddress::v6(v6.to_bytes(), endpoint.port(), static_cast<std::uint32_t>(v6.scope_id()));
}

}  // namespace sorvane::pairing
