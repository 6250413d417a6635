// The pairing host: opening the pairing state, starting, reporting and
// stopping the service, invitations, devices, revocation and sharing.
#include "sorvane/pairing/host.h"

#include <algorithm>
#include <utility>

#include "host/async_mutex.h"
#include "sorvane/pairing/address_policy.h"
#include "sorvane/pairing/port_file.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/pairing/service.h"

namespace sorvane::pairing {

namespace asio = boost::asio;

// A started run and the address it was started on.
struct Running {
  // Moved in by start_locked once the server is up, and moved out by stop, which then shuts it
  // down.
  PairingServer server;
  // The address as start parsed it, without the candidate port that was tried. Status and
  // invitations take the IP from here and the port from server.local_addr().
  SocketAddress address;
};

// The running slot: guarded by `mutex`; `running` is only read or changed
// while the mutex is held.
struct PairingHost::Slot {
  // Not recursive: a method must let go of its guard before it awaits status(), which takes the
  // same lock.
  host_detail::AsyncMutex mutex;
  // Empty while pairing is off.
  std::optional<Running> running;
};

namespace {

// Runs `job` on the runtime's blocking pool and awaits its value; nothing
// when it threw or was dropped unrun.
//
// Every capturing lambda here is a named local, never a temporary inside a
// co_await expression: GCC 12 copies such a temporary bitwise into the
// coroutine frame and destroys both copies, releasing its captures twice.
template <class F>
asio::awaitable<std::optional<rt::BlockingResultOf<F>>> on_blocking_pool(rt::Runtime& runtime, F job) {
  // The task owns the job and so everything the job captured, whatever becomes of the awaiting
  // caller. invoke_caught has to catch a throw, because an exception leaving this noexcept lambda
  // would end the process.
  auto task = [job = std::move(job)]() mutable noexcept { return rt::invoke_caught(job); };
  co_return co_await rt::hand_to_pool<rt::BlockingResultOf<F>>(runtime.blocking_executor(), std::move(task));
}

// Adds a slash only where one is missing: "/data" and "/data/" both give "/data/x" for the name
// "x".
std::string join_path(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace

// A request outside the limits is moved to the nearest one, not refused; only an absent value
// takes the default.
std::int64_t invitation_lifetime(std::optional<std::int64_t> ttl_secs) {
  if (!ttl_secs) return kDefaultInvitationTtlSecs;
  return std::clamp(*ttl_secs, kMinInvitationTtlSecs, kMaxInvitationTtlSecs);
}

// Takes the first 16 hex digits, 8 bytes of the digest, so the id stays the same for as long as
// the certificate does.
std::string desktop_id_for(std::string_view certificate_fingerprint) {
  return "desktop-" + std::string(certificate_fingerprint.substr(0, 16));
}

// The port comes from the listener's address, so the endpoint names the port really bound even
// when the system chose it. An endpoint that cannot be formed is the only failure.
std::expected<protocol::PairingPayload, PairingError> pairing_payload(std::string_view desktop_id,
                                                                      const SocketAddress& local_addr,
                                                                      std::string_view certificate_fingerprint,
                                                                      const NewInvitation& invitation,
                                                                      std::string_view host) {
  auto endpoint = endpoint_for(host, local_addr.port());
  if (!endpoint) return std::unexpected(endpoint.error());
  protocol::PairingPayload payload;
  payload.version = 2;
  payload.desktop_id = std::string(desktop_id);
  payload.endpoint = std::move(*endpoint);
  payload.certificate_fingerprint = std::string(certificate_fingerprint);
  payload.pairing_token = std::string(invitation.token.view());
  payload.expires_at = clock::format_utc(invitation.expires_at);
  return payload;
}

// Takes the id, port and fingerprint from the server itself, so the payload describes the run that
// will answer; only the host is left to the caller.
std::expected<protocol::PairingPayload, PairingError> pairing_payload(const PairingServer& server,
                                                                      const NewInvitation& invitation,
                                                                      std::string_view host) {
  return pairing_payload(server.desktop_id(), server.local_addr(), server.certificate_fingerprint(), invitation,
                         host);
}

// ---------------------------------------------------------------------------
// Opening

PairingHost::PairingHost(std::shared_ptr<TrustStore> store, std::optional<IdentityMaterial> identity,
                         std::optional<std::string> identity_error, std::shared_ptr<HostWorkspace> workspace,
                         std::shared_ptr<const Clock> clock, std::string port_file)
    : store_(std::move(store)),
      identity_(std::move(identity)),
      identity_error_(std::move(identity_error)),
      fingerprint_(identity_ ? identity_->fingerprint() : std::string()),
      workspace_(std::move(workspace)),
      clock_(std::move(clock)),
      port_file_(std::move(port_file)),
      slot_(std::make_unique<Slot>()) {}

// Defined here because deleting the unique_ptr's Slot needs the complete type, which this file
// defines.
PairingHost::~PairingHost() = default;

// A trust store that does not open fails the whole call, but an identity that does not open is
// only remembered. The host then still lists and revokes devices, while start() answers with the
// stored text. Exactly one of identity and identity_error is set.
std::expected<std::shared_ptr<PairingHost>, std::string> PairingHost::open(const std::string& data_folder,
                                                                           std::shared_ptr<HostWorkspace> workspace,
                                                                           HostOptions options) {
  // The trust store and, later, the server get this same clock, so both work from one source of
  // time.
  std::shared_ptr<const Clock> clock = options.clock ? options.clock : std::make_shared<SystemClock>();

  auto store = TrustStore::open(join_path(data_folder, kTrustStoreFileName), clock);
  if (!store) return std::unexpected(std::string(kTrustStoreOpenFailedText));

  std::optional<IdentityMaterial> identity;
  std::optional<std::string> identity_error;
  // This may change what is stored: it creates a first identity, or moves a legacy file into the
  // keychain store.
  auto opened = open_identity(data_folder, options.keychain_root, options.service_name);
  if (opened) {
    identity.emplace(std::move(*opened));
  } else {
    identity_error = identity_unavailable_text(opened.error());
  }

  // The host has to be owned by a shared_ptr, since its coroutines take `self` through
  // weak_from_this, which gives null without one.
  return std::shared_ptr<PairingHost>(new PairingHost(std::move(*store), std::move(identity),
                                                      std::move(identity_error), std::move(workspace),
                                                      std::move(clock), join_path(data_folder, kPortFileName)));
}

// ---------------------------------------------------------------------------
// Start, status, stop

asio::awaitable<std::expected<PairingStatus, std::string>> PairingHost::start(rt::Runtime& runtime,
                                                                               std::optional<std::string> bind_host) {
  // Keeps the host alive for the whole operation once it has begun.
  const std::shared_ptr<PairingHost> self = weak_from_this().lock();
  // Checked first, because start_locked dereferences identity_ without a test of its own.
  if (identity_error_) co_return std::unexpected(*identity_error_);
  auto address = parse_bind_host(bind_host ? std::optional<std::string_view>(*bind_host) : std::nullopt);
  if (!address) co_return std::unexpected(std::move(address.error()));
  {
    // The block around this guard ends before status() is awaited. With the guard still held,
    // status() would wait for a lock that its own caller keeps, and never return.
    auto guard = co_await slot_->mutex.lock();
    if (!guard) co_return std::unexpected(std::string(kCouldNotStartText));
    auto started = co_await start_locked(runtime, *address);
    if (!started) co_return std::unexpected(std::move(started.error()));
  }
  // The lock was free for a moment, so a stop may have come in between; the caller gets the state
  // as it is now.
  co_return co_await status();
}

// The caller holds the slot's mutex and has ruled out identity_error_. The slot is filled only as
// the last step, so a failed start leaves pairing off.
asio::awaitable<std::expected<void, std::string>> PairingHost::start_locked(rt::Runtime& runtime,
                                                                             const SocketAddress& address) {
  // A second start is refused even for another address; the run has to be stopped first.
  if (slot_->running) co_return std::unexpected(std::string(kAlreadyOnText));
  const std::string desktop_id = desktop_id_for(fingerprint_);

  // The port file is read and written on the blocking pool while the slot
  // stays locked, so no other start can come in between.
  auto read = [path = port_file_] { return read_port_file(path); };
  // The outer optional is empty when the job threw or never ran, the inner one when the file holds
  // no usable port. Both count as nothing remembered.
  std::optional<std::optional<std::uint16_t>> remembered = co_await on_blocking_pool(runtime, std::move(read));
  std::vector<std::uint16_t> candidates;
  // A file holding "8443" gives the candidates 8443 and 0, a missing file just 0.
  if (remembered && *remembered) candidates.push_back(**remembered);
  candidates.push_back(0);

  // Every failure of an attempt (settings, TLS, bind, listener address) is
  // dropped; a remembered port that another program holds leads to a port the
  // system chooses.
  std::optional<PairingServer> server;
  for (const std::uint16_t port : candidates) {
    // Built anew for each attempt, because the attempt before moved its config away.
    ServiceConfig config;
    config.desktop_id = desktop_id;
    config.local_addr = address.with_port(port);
    auto attempt = PairingServer::start(runtime, std::move(config), *identity_, store_, workspace_, clock_);
    if (attempt) {
      server.emplace(std::move(*attempt));
      break;
    }
  }
  if (!server) co_return std::unexpected(std::string(kCouldNotStartText));

  // A failed write leaves pairing on; the next start just has no (or an
  // older) remembered port.
  auto write = [path = port_file_, port = server->local_addr().port()] { (void)write_port_file(path, port); };
  // Awaited although the result is dropped, so that this write is over before the slot is unlocked
  // and cannot mix with that of a later start. The port written is the bound one, never the
  // candidate 0.
  co_await on_blocking_pool(runtime, std::move(write));

  // Has to follow the read of the bound port above, since the server is moved away here.
  slot_->running.emplace(Running{std::move(*server), address});
  co_return std::expected<void, std::string>();
}

// When the wait for the lock is cancelled, only the fingerprint is filled in, just as when pairing
// is off.
asio::awaitable<PairingStatus> PairingHost::status() {
  const std::shared_ptr<PairingHost> self = weak_from_this().lock();
  PairingStatus status;
  status.fingerprint = fingerprint_;
  auto guard = co_await slot_->mutex.lock();
  if (guard && slot_->running) {
    const Running& run = *slot_->running;
    status.running = true;
    status.bind_address = run.address.ip_text();
    status.port = run.server.local_addr().port();
    status.loopback_only = is_loopback_address(run.address);
  }
  co_return status;
}

// Stopping when nothing runs simply reports the status. A cancelled wait for the lock takes
// nothing out, and the run goes on.
asio::awaitable<PairingStatus> PairingHost::stop() {
  const std::shared_ptr<PairingHost> self = weak_from_this().lock();
  std::optional<Running> taken;
  {
    // Held only to take the run out: a start may begin while it winds down.
    auto guard = co_await slot_->mutex.lock();
    if (guard && slot_->running) {
      taken.emplace(std::move(*slot_->running));
      // Moving out of an optional leaves it engaged; without the reset, status() would go on
      // reporting a run whose server is gone.
      slot_->running.reset();
    }
  }
  // The grace period passes without the lock, so status() and start() need not wait for it. If a
  // start came in meanwhile, the status returned below is that of the new run.
  if (taken) co_await service::shutdown_with_grace(std::move(taken->server), kStopGrace);
  co_return co_await status();
}

// ---------------------------------------------------------------------------
// Invitations

asio::awaitable<std::expected<InvitationInfo, std::string>> PairingHost::create_invitation(
    rt::Runtime& runtime, std::optional<std::int64_t> ttl_secs) {
  const std::shared_ptr<PairingHost> self = weak_from_this().lock();
  const std::int64_t lifetime = invitation_lifetime(ttl_secs);

  // Looked up before the lock is taken, so a missing folder is reported first, even while pairing
  // is off.
  auto folders = workspace_->folder_names();
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  if (folders->empty()) co_return std::unexpected(std::string(kNoFolderText));

  // Lives until the coroutine ends and so covers all of invite_locked, including its wait for the
  // blocking pool.
  auto guard = co_await slot_->mutex.lock();
  if (!guard) co_return std::unexpected(std::string(kInvitationFailedText));
  if (!slot_->running) co_return std::unexpected(std::string(kTurnPairingOnText));
  co_return co_await invite_locked(runtime, lifetime, std::move(*folders));
}

// The caller holds the slot's mutex and has seen that a run is present; `running` is dereferenced
// here without another check.
asio::awaitable<std::expected<InvitationInfo, std::string>> PairingHost::invite_locked(
    rt::Runtime& runtime, std::int64_t lifetime, std::vector<DestinationView> folders) {
  std::vector<std::string> ids;
  ids.reserve(folders.size());
  // The ids are copied out because the folders themselves go into the result at the end.
  for (const DestinationView& folder : folders) ids.push_back(folder.id);

  // The trust-store write runs on the blocking pool while the slot stays
  // locked, so the run cannot stop before the payload names it.
  auto create = [store = store_, lifetime, ids = std::move(ids)] {
    // The cast relies on the lifetime having gone through the clamp of invitation_lifetime.
    return store->create_invitation(static_cast<std::uint64_t>(lifetime), ids);
  };
  auto invitation = co_await on_blocking_pool(runtime, std::move(create));
  // Two layers can fail: the job itself (outer optional) and the store (inner expected). Both give
  // the same text.
  if (!invitation || !invitation->has_value()) co_return std::unexpected(std::string(kInvitationFailedText));
  const NewInvitation& issued = invitation->value();

  const Running& run = *slot_->running;
  auto payload = pairing_payload(run.server, issued, run.address.ip_text());
  if (!payload) co_return std::unexpected(std::string(kPayloadFailedText));

  InvitationInfo info;
  info.payload_json = payload->serialize();
  info.endpoint = payload->endpoint;
  info.fingerprint = payload->certificate_fingerprint;
  info.expires_at = clock::format_utc(issued.expires_at);
  // The same moment as expires_at, as a number instead of text.
  info.expires_at_unix = issued.expires_at;
  info.folders = std::move(folders);
  info.loopback_only = is_loopback_address(run.address);
  co_return info;
}

// ---------------------------------------------------------------------------
// Devices, revocation, sharing

std::expected<void, std::string> PairingHost::share_folder(std::string_view source_id) {
  // This and the methods below use only the trust store and the workspace, not the slot, so they
  // work with pairing on or off.
  if (!store_->grant_source_to_live(source_id)) return std::unexpected(std::string(kShareFailedText));
  return {};
}

// Passes the store's own answer through, so false is a normal result and differs from a failed
// revocation.
std::expected<bool, std::string> PairingHost::revoke(std::string_view device_id) {
  auto revoked = store_->revoke_device(device_id);
  if (!revoked) return std::unexpected(std::string(kRevokeFailedText));
  return *revoked;
}

std::expected<std::vector<DeviceView>, std::string> PairingHost::devices() {
  auto folders = workspace_->folder_names();
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto listed = store_->list_devices();
  if (!listed) return std::unexpected(std::string(kDevicesReadFailedText));

  std::vector<DeviceView> views;
  views.reserve(listed->size());
  // The list belongs to this call, so its strings are moved out instead of copied.
  for (DeviceInfo& device : *listed) {
    DeviceView view;
    view.device_id = std::move(device.device_id);
    view.name = std::move(device.name);
    view.paired_at = device.created_at;
    view.expires_at = device.expires_at;
    view.revoked_at = device.revoked_at;
    for (const std::string& source : device.sources) {
      const auto open = std::find_if(folders->begin(), folders->end(),
                                     [&](const DestinationView& folder) { return folder.id == source; });
      // Each source yields one entry, in order. With sources a and b, and only b open as "Photos",
      // the result is the placeholder name followed by "Photos".
      view.folders.push_back(open != folders->end() ? open->name : std::string(kFolderNoLongerOpenName));
    }
    views.push_back(std::move(view));
  }
  return views;
}

// A failed read counts as no pairing. Otherwise revoked_at alone decides.
bool PairingHost::has_active_pairing() {
  auto listed = devices();
  if (!listed) return false;
  return std::any_of(listed->begin(), listed->end(), [](const DeviceView& d) { return !d.revoked_at; });
}

}  // namespace sorvane::pairing
