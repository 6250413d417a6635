// Shared: the state of one run of the pairing service, read by the accept
// loop, every connection task and every request in flight; it lives (by
// std::shared_ptr) until the last of them lets go.
//
// Nothing in it changes after start except the preview cache (under its own
// mutex), the permit counts of the semaphores and the gate, and the gate's
// closed flag (all atomic). Plain fields are read without a lock.
//
// Also here: conversions between the service's SocketAddress and Asio's TCP
// endpoint, for the listener.
//
// Only the pairing service includes this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "sorvane/base/clock.h"
#include "sorvane/pairing/job_gate.h"
#include "sorvane/pairing/permits.h"
#include "sorvane/pairing/ports.h"
#include "sorvane/pairing/preview_cache.h"
#include "sorvane/pairing/settings.h"
#include "sorvane/pairing/trust_store.h"

namespace sorvane::pairing {

struct Shared {
  std::string desktop_id;

  ServiceDuration tls_handshake_timeout;
  ServiceDuration header_read_timeout;
  ServiceDuration request_timeout;
  ServiceDuration connection_lifetime;

  SocketAddress local_addr;  // as configured (the port may be 0)

  std::uint64_t max_connections;
  std::uint64_t max_requests;
  std::uint64_t max_jobs;
  std::uint64_t preview_max_bytes;
  std::uint64_t preview_cache_bytes;
  std::uint64_t preview_cache_entries;
  std::uint64_t preview_ttl_secs;
  std::uint64_t media_max_span;
  std::uint64_t max_media_streams;
  std::int64_t credential_lifetime_secs;

  std::shared_ptr<TrustStore> store;
  std::shared_ptr<SourceService> source;  // the workspace
  std::shared_ptr<const Clock> clock;
  // The run's preview cache behind its poisonable mutex (preview_cache.h),
  // made empty with the preview_cache_bytes and preview_cache_entries bounds.
  std::shared_ptr<PreviewCacheCell> previews;

  // `max_requests` permits; a request borrows one for the time of its route.
  Semaphore requests;
  // `max_media_streams` permits; a media stream owns one for its whole life.
  Semaphore media_streams;
  // A handle on the run's gate (the server holds the other).
  JobGate jobs;
};

// Builds the shared state of a run from its (checked) configuration, the
// shared stores and the run's gate, with fresh semaphores.
std::shared_ptr<Shared> make_shared_state(const ServiceConfig& config, std::shared_ptr<TrustStore> store,
                                          std::shared_ptr<SourceService> source, std::shared_ptr<const Clock> clock,
                                          JobGate jobs);

boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddress& address);
SocketAddress from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace sorvane::pairing
