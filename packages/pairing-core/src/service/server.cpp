// Starting and stopping one run of the pairing service.
#include "sorvane/pairing/server.h"

#include <cerrno>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "connection.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/pairing/service.h"

namespace sorvane::pairing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What one run of the service owns. The server handle and a shutdown in progress can hold it at
// the same time through shared pointers, and the last one to let go signals the stop again. The
// runtime is a plain pointer, so it must outlive this state.
struct PairingServer::State {
  std::string certificate_fingerprint;
  std::string desktop_id;
  SocketAddress local_addr;
  JobGate jobs;
  std::shared_ptr<service::detail::AcceptLoop> accept;  // also the shutdown signal's sender
  rt::Runtime* runtime;

  State(std::string fingerprint, std::string id, SocketAddress addr, JobGate gate,
        std::shared_ptr<service::detail::AcceptLoop> loop, rt::Runtime* rt)
      : certificate_fingerprint(std::move(fingerprint)),
        desktop_id(std::move(id)),
        local_addr(addr),
        jobs(std::move(gate)),
        accept(std::move(loop)),
        runtime(rt) {}

  // Closes the gate and sends the shutdown signal.
  void signal_stop() {
    // This runs more than once for the same state, for example from ~PairingServer and then from
    // ~State, so both calls must tolerate being repeated.
    jobs.close();
    if (accept) accept->shutdown();
  }

  ~State() { signal_stop(); }
};

namespace {

// Codes of the system and generic categories are errno values and keep their number. Codes of
// other categories have no such meaning, so only their message text is carried over.
PairingError io_failure(const boost::system::error_code& ec) {
  return PairingError::io(ec.category() == boost::system::system_category() || ec.category() ==
                                      boost::system::generic_category()
                              ? IoError::os(ec.value())
                              : IoError::custom(IoError::Kind::Other, ec.message()));
}

}  // namespace

std::expected<PairingServer, PairingError> PairingServer::start(rt::Runtime& runtime, ServiceConfig config,
                                                                const IdentityMaterial& identity,
                                                                std::shared_ptr<TrustStore> store,
                                                                std::shared_ptr<SourceService> source,
                                                                std::shared_ptr<const Clock> clock) {
  if (auto checked = check_service_config(config); !checked) return std::unexpected(checked.error());

  auto tls_config = identity.server_config();
  if (!tls_config) return std::unexpected(tls_config.error());
  std::shared_ptr<asio::ssl::context> tls;
  try {
    // release() gives the native context to the asio object, which frees it from then on.
    // Construction can throw, and the catch turns that into the error value callers of start
    // expect.
    tls = std::make_shared<asio::ssl::context>(tls_config->release());
  } catch (...) {
    return std::unexpected(PairingError::io(IoError::custom(IoError::Kind::Other, "tls context")));
  }

  boost::system::error_code ec;
  // The strand keeps the acceptor's completion handlers from running at the same time on several
  // runtime threads.
  tcp::acceptor listener(asio::make_strand(runtime.executor()));
  const tcp::endpoint wanted = to_endpoint(config.local_addr);
  listener.open(wanted.protocol(), ec);
  // errno has to be read at once, before another call can overwrite it.
  if (!ec && !service::detail::close_on_exec(listener.native_handle())) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
  // Each step is skipped once ec is set, so the first failure is the one reported. The address
  // option must come before bind, which is the call it affects.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(wanted, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(io_failure(ec));
  // With port 0 the system picks the port at bind, so the address reported later is read back from
  // the socket and not taken from the config.
  const tcp::endpoint bound = listener.local_endpoint(ec);
  if (ec) return std::unexpected(io_failure(ec));

  JobGate jobs(config.max_jobs, runtime.blocking_executor());
  auto shared = make_shared_state(config, std::move(store), std::move(source), std::move(clock), jobs);
  auto loop = service::detail::spawn_accept_loop(runtime.executor(), std::move(listener), std::move(tls), shared);

  // desktop_id is moved out only here, after make_shared_state has been given the whole config.
  return PairingServer(std::make_shared<State>(identity.fingerprint(), std::move(config.desktop_id),
                                               from_endpoint(bound), std::move(jobs), std::move(loop), &runtime));
}

PairingServer::PairingServer(PairingServer&& other) noexcept = default;

PairingServer& PairingServer::operator=(PairingServer&& other) noexcept {
  if (this != &other) {
    // The run held so far is told to stop before its state is dropped, as another owner may still
    // keep that state alive. The self check above keeps a self-move from stopping a running
    // server.
    if (state_) state_->signal_stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

PairingServer::~PairingServer() {
  // This only signals and does not wait for the accept loop or the jobs, which is what
  // shutdown_with_grace is for. state_ is null after a move.
  if (state_) state_->signal_stop();
}

// The three accessors need a handle that still has its state, so they must not be called after a
// move or after shutdown_with_grace, which empties it.
const std::string& PairingServer::certificate_fingerprint() const { return state_->certificate_fingerprint; }
const std::string& PairingServer::desktop_id() const { return state_->desktop_id; }
const SocketAddress& PairingServer::local_addr() const { return state_->local_addr; }

void PairingServer::shutdown_with_grace(ServiceDuration grace) {
  if (!state_) return;
  // The runtime that runs the accept loop also runs the stop.
  auto state = std::move(state_);
  // The pointer is read before the state moves into the temporary server below.
  rt::Runtime* runtime = state->runtime;
  PairingServer server(std::move(state));
  runtime->block_on(service::shutdown_with_grace(std::move(server), grace));
}

}  // namespace sorvane::pairing

namespace sorvane::service {

// The server is taken by value so that the coroutine frame owns it across each suspension.
asio::awaitable<void> shutdown_with_grace(pairing::PairingServer server, pairing::ServiceDuration grace) {
  std::shared_ptr<pairing::PairingServer::State> state = server.state();
  if (!state) co_return;
  // The gate closes first, then the accept loop is stopped and awaited, and only then are the jobs
  // drained. The grace period applies to the drain alone and not to the wait for the loop.
  state->jobs.close();
  if (state->accept) {
    state->accept->shutdown();
    co_await state->accept->wait_ended();
  }
  co_await state->jobs.drain(grace);
}

}  // namespace sorvane::service
