// PairingServer: the handle of one run of the pairing service (TLS 1.3,
// HTTP/1.1, ALPN "http/1.1") that paired phones talk to.
//
// `start` checks the settings, builds the TLS configuration from the
// identity, binds the listener, builds the run's shared state (with a new job
// gate and new semaphores) and spawns the accept loop on the given runtime.
// The service owns no thread: its connections are tasks of the runtime's
// io_context and its blocking work runs on the runtime's blocking pool
// through the run's job gate.
//
// Stopping, in this order: the gate closes (new jobs are refused, jobs handed
// over but not started are skipped), the shutdown signal goes out, the accept
// loop drops every open connection at once, waits for them to end and closes
// the listener (the port is free from then on); only then does the stop wait
// up to `grace`, in 10 ms steps, for running jobs to return their permits.
// Jobs that outlive the grace finish later on their own.
//
// Dropping a server without `shutdown_with_grace` closes its gate and sends
// the shutdown signal, and waits for nothing; the accept loop and the
// connections then end on their own.
//
// Thread-safety: a PairingServer is used by one thread at a time. `start`
// may run on any thread, a runtime thread included. `shutdown_with_grace`
// blocks its caller and must not run on a thread of the server's runtime
// (coroutines use the awaitable form in service.h instead).
//
// Lifetime: the runtime must outlive the server and its stop; stopping the
// runtime first ends every connection with it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "sorvane/base/clock.h"
#include "sorvane/pairing/identity.h"
#include "sorvane/pairing/pairing_error.h"
#include "sorvane/pairing/ports.h"
#include "sorvane/pairing/settings.h"
#include "sorvane/pairing/trust_store.h"

namespace sorvane::rt {
class Runtime;
}

namespace sorvane::pairing {

class PairingServer {
 public:
  // Starts one run. Failures, first one wins, nothing stays bound:
  //  - a setting breaks its rule: InvalidInput "service config";
  //  - the identity gives no TLS configuration: its own error;
  //  - binding or reading the listener's address fails: Io.
  static std::expected<PairingServer, PairingError> start(rt::Runtime& runtime, ServiceConfig config,
                                                          const IdentityMaterial& identity,
                                                          std::shared_ptr<TrustStore> store,
                                                          std::shared_ptr<SourceService> source,
                                                          std::shared_ptr<const Clock> clock);

  PairingServer(PairingServer&& other) noexcept;
  PairingServer& operator=(PairingServer&& other) noexcept;
  PairingServer(const PairingServer&) = delete;
  PairingServer& operator=(const PairingServer&) = delete;
  // Closes the gate and sends the shutdown signal; waits for nothing.
  ~PairingServer();

  // SHA-256 of the certificate, 64 lowercase hexadecimal digits.
  const std::string& certificate_fingerprint() const;
  const std::string& desktop_id() const;
  // The address the listener really bound (the system's port when 0 was
  // asked for).
  const SocketAddress& local_addr() const;

  // Stops the run as described at the top of this file and blocks until
  // done: at most the time the connections take to end plus `grace` plus one
  // 10 ms step. The host passes 2 s. Leaves this object empty (moved-from).
  void shutdown_with_grace(ServiceDuration grace);

  // For the awaitable stop (service.h) and tests.
  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  explicit PairingServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace sorvane::pairing
