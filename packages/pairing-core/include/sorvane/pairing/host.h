// PairingHost: the desktop side of pairing. The one object (per process)
// through which the desktop opens its pairing state at start-up, switches the
// pairing service on and off, reports it, issues invitations, lists and
// revokes paired phones, and offers a newly opened folder to them.
//
// It owns the trust store ("pairing.sqlite3" in the data folder), the TLS
// identity or the text that says why there is none, the port file
// ("pairing-port" in the data folder) and the slot of the running service.
// Every failure is one sentence for the person at the Mac (the k...Text
// constants below, or a text passed on from the workspace or the identity);
// a failed call leaves the host as it was.
//
// States: off (no run in the slot) and on. `start` moves off to on, `stop` on
// to off; nothing else changes the slot. A start while on is refused, a stop
// while off does nothing, an invitation while off is refused. When the
// identity could not be opened the host stays usable for the device list,
// revocation and folder sharing, but never goes on.
//
// Thread-safety: the host is shared by std::shared_ptr; every method may be
// called from any thread. The running slot is guarded by an asynchronous
// mutex (a waiting task yields, it never blocks a thread): `start` holds it
// from before the port file is read until the run is stored, so two starts
// never overlap and a start queued behind a successful one is refused;
// `create_invitation` holds it across the trust-store write and the payload,
// so the run cannot stop in between; `status` holds it while reading; `stop`
// only to take the run out, before the run is shut down. While holding it,
// blocking work (port file, trust store) runs on the runtime's blocking pool,
// never on the runtime's worker. `share_folder`, `revoke` and `devices` block
// the calling thread and take only the trust store's and the workspace's own
// locks: callers on the runtime run them on the blocking pool.
//
// Lifetime: the workspace is shared with the host for the host's life. The
// runtime given to `start` must outlive the run (until `stop` has answered,
// or the host is destroyed); the host must outlive every operation it began
// (callers hold their std::shared_ptr across the co_await).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sorvane/base/clock.h"
#include "sorvane/pairing/host_records.h"
#include "sorvane/pairing/host_workspace.h"
#include "sorvane/pairing/identity.h"
#include "sorvane/pairing/pairing_error.h"
#include "sorvane/pairing/ports.h"
#include "sorvane/pairing/server.h"
#include "sorvane/pairing/trust_store.h"
#include "sorvane/protocol/records.h"

namespace sorvane::rt {
class Runtime;
}

namespace sorvane::pairing {

// The host's fixed texts.
inline constexpr std::string_view kTrustStoreOpenFailedText = "The paired-device list could not be opened.";
inline constexpr std::string_view kAlreadyOnText = "Pairing is already on. Stop it before changing the address.";
inline constexpr std::string_view kCouldNotStartText = "Pairing could not start on that address.";
inline constexpr std::string_view kNoFolderText =
    "Choose a photo folder first. A phone can only be paired to folders you have opened.";
inline constexpr std::string_view kTurnPairingOnText = "Turn pairing on first.";
inline constexpr std::string_view kInvitationFailedText =
    "An invitation could not be created. Wait for earlier ones to expire.";
inline constexpr std::string_view kPayloadFailedText = "The pairing details could not be built.";
inline constexpr std::string_view kShareFailedText = "The folder could not be shared with your phone.";
inline constexpr std::string_view kRevokeFailedText = "The device could not be revoked.";
inline constexpr std::string_view kDevicesReadFailedText = "The paired-device list could not be read.";

// File names in the data folder.
inline constexpr std::string_view kTrustStoreFileName = "pairing.sqlite3";

// Invitation lifetimes, seconds: the default and the clamp range.
inline constexpr std::int64_t kDefaultInvitationTtlSecs = 300;
inline constexpr std::int64_t kMinInvitationTtlSecs = 30;
inline constexpr std::int64_t kMaxInvitationTtlSecs = 900;

// The grace a stop gives running jobs.
inline constexpr ServiceDuration kStopGrace = std::chrono::seconds(2);

// Where the TLS identity is kept, and the clock of the host, its trust store
// and every run.
struct HostOptions {
  // Root of the file secret store ("<user data dir>/<app id>-keychain").
  std::string keychain_root;
  // The secret store's service name (the application id).
  std::string service_name;
  // A SystemClock when null.
  std::shared_ptr<const Clock> clock;
};

// The invitation lifetime for a requested one: 300 s when absent, otherwise
// clamped to 30..=900 (0 and negative values give 30).
std::int64_t invitation_lifetime(std::optional<std::int64_t> ttl_secs);

// "desktop-" followed by the first 16 characters of the fingerprint.
std::string desktop_id_for(std::string_view certificate_fingerprint);

// The invitation payload for a run whose listener bound `local_addr`: version
// 2, the desktop id, the endpoint for `host` (endpoint_for, address_policy.h;
// InvalidInput "host" when it has none), the fingerprint, the invitation's
// token and its expiry as UTC text.
std::expected<protocol::PairingPayload, PairingError> pairing_payload(std::string_view desktop_id,
                                                                      const SocketAddress& local_addr,
                                                                      std::string_view certificate_fingerprint,
                                                                      const NewInvitation& invitation,
                                                                      std::string_view host);
// The same for a running server.
std::expected<protocol::PairingPayload, PairingError> pairing_payload(const PairingServer& server,
                                                                      const NewInvitation& invitation,
                                                                      std::string_view host);

class PairingHost : public std::enable_shared_from_this<PairingHost> {
 public:
  // Opens the trust store in `data_folder` (a failure gives
  // kTrustStoreOpenFailedText and the identity is not looked at), then the
  // identity (its failure is kept as the host's unavailable-text and does not
  // fail open). Synchronous and blocking. `data_folder` must exist.
  static std::expected<std::shared_ptr<PairingHost>, std::string> open(const std::string& data_folder,
                                                                       std::shared_ptr<HostWorkspace> workspace,
                                                                       HostOptions options);

  PairingHost(const PairingHost&) = delete;
  PairingHost& operator=(const PairingHost&) = delete;
  // A run still in the slot is told to stop and is not waited for.
  ~PairingHost();

  // Starts the service on `bind_host` (parse_bind_host) and answers the
  // status. Tries the remembered port first, then a port the system chooses,
  // and writes the bound port to the port file (a failed write is ignored).
  // Fails with the identity's unavailable-text, a parse_bind_host text,
  // kAlreadyOnText or kCouldNotStartText. Runs on a task of `runtime`, whose
  // io_context then carries the run.
  boost::asio::awaitable<std::expected<PairingStatus, std::string>> start(rt::Runtime& runtime,
                                                                           std::optional<std::string> bind_host);

  // The current state; never fails.
  boost::asio::awaitable<PairingStatus> status();

  // Takes the run out of the slot, stops it with a grace of 2 s for running
  // jobs, and answers the status. Stopping while off does nothing.
  boost::asio::awaitable<PairingStatus> stop();

  // Issues an invitation to every open folder for `ttl_secs`
  // (invitation_lifetime). Fails with the workspace's text, kNoFolderText,
  // kTurnPairingOnText, kInvitationFailedText or kPayloadFailedText.
  boost::asio::awaitable<std::expected<InvitationInfo, std::string>> create_invitation(
      rt::Runtime& runtime, std::optional<std::int64_t> ttl_secs);

  // Grants the folder to every live device and active invitation; the
  // running service is not touched. Blocking. Fails with kShareFailedText.
  std::expected<void, std::string> share_folder(std::string_view source_id);

  // True when this call revoked the device; false for an unknown or already
  // revoked one. Blocking. Fails with kRevokeFailedText.
  std::expected<bool, std::string> revoke(std::string_view device_id);

  // Every paired device, revoked and expired ones included, in pairing order,
  // with the names of its granted folders. Blocking. Fails with the
  // workspace's text or kDevicesReadFailedText.
  std::expected<std::vector<DeviceView>, std::string> devices();

  // The start-up rule: a device list that can be read and holds at least one
  // device that is not revoked (expired ones count). Blocking.
  bool has_active_pairing();

  // The identity's fingerprint; empty when it is unavailable.
  const std::string& fingerprint() const { return fingerprint_; }
  // The text that start answers when the identity is unavailable.
  const std::optional<std::string>& identity_unavailable() const { return identity_error_; }
  const std::string& port_file() const { return port_file_; }

  // Test hook: the host's trust store.
  const std::shared_ptr<TrustStore>& store_for_test() const { return store_; }

  struct Slot;  // the asynchronous mutex and the run it guards

 private:
  PairingHost(std::shared_ptr<TrustStore> store, std::optional<IdentityMaterial> identity,
              std::optional<std::string> identity_error, std::shared_ptr<HostWorkspace> workspace,
              std::shared_ptr<const Clock> clock, std::string port_file);

  boost::asio::awaitable<std::expected<void, std::string>> start_locked(rt::Runtime& runtime,
                                                                         const SocketAddress& address);
  boost::asio::awaitable<std::expected<InvitationInfo, std::string>> invite_locked(
      rt::Runtime& runtime, std::int64_t lifetime, std::vector<DestinationView> folders);

  // Fixed after open.
  const std::shared_ptr<TrustStore> store_;
  const std::optional<IdentityMaterial> identity_;
  const std::optional<std::string> identity_error_;
  const std::string fingerprint_;
  const std::shared_ptr<HostWorkspace> workspace_;
  const std::shared_ptr<const Clock> clock_;
  const std::string port_file_;
  // The running slot behind its asynchronous mutex.
  const std::unique_ptr<Slot> slot_;
};

}  // namespace sorvane::pairing
