// TrustStore: the desktop's durable record of whom it trusts, in
// "pairing.sqlite3": the invitations it issued, the phones ("devices") that
// redeemed one, and the sources (opened folders, by source id) each invitation
// and device was granted. It also checks a phone's bearer token
// (`authenticate`). The on-disk format is in trust_store_format.h.
//
// Terms, for a time `now` read from the store's clock:
// - an invitation is active when not consumed and expires_at > now; only active
//   invitations are redeemed, receive grants and count toward the limit of 8;
// - a device is live when not revoked and expires_at > now; only live devices
//   authenticate and receive grants;
// - a device is unrevoked when revoked_at is NULL; at most 64 may exist.
// Devices are never deleted and grants never removed; invitations are deleted
// only by the purge inside `create_invitation`.
//
// Secrets never enter the database: only their `secret::hash_secret` digests.
//
// Thread-safety: one connection behind one poisonable mutex; every operation
// holds it from its first statement to its last, so operations never
// interleave. Operations that use the time read the clock once, before taking
// the lock; secrets are generated and hashed before it too. The store is
// shared by std::shared_ptr; the last release closes the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/base/clock.h"
#include "sorvane/base/mutex.h"
#include "sorvane/base/sqlite.h"
#include "sorvane/pairing/pairing_error.h"
#include "sorvane/pairing/secret.h"

namespace sorvane::pairing {

// Result of create_invitation: the token to show in the invitation (never
// stored) and its expiry.
struct NewInvitation {
  Secret token;
  std::int64_t expires_at = 0;

  // Writes the expiry only.
  friend void PrintTo(const NewInvitation& invitation, std::ostream* out);
};

// Result of an accepted redemption. `credential` is the bearer token the phone
// presents from now on: device_id, ".", a 43-character secret (66 characters).
struct IssuedCredential {
  std::string device_id;
  Secret credential;
  std::vector<std::string> sources;  // ascending byte order
  std::int64_t expires_at = 0;

  // Writes everything but the credential.
  friend void PrintTo(const IssuedCredential& issued, std::ostream* out);
};

// One paired phone as list_devices reports it.
struct DeviceInfo {
  std::string device_id;
  std::string name;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> revoked_at;
  std::vector<std::string> sources;  // ascending byte order

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// An authenticated phone: its device id and the sources it may see.
struct Principal {
  std::string device_id;
  std::set<std::string> sources;  // byte order; may be empty

  friend bool operator==(const Principal&, const Principal&) = default;
};

// Why a bearer token was refused. The service turns these into replies:
// Unauthenticated and Revoked are 401, Unavailable is 503.
enum class AuthFailure {
  Unauthenticated,  // malformed token, unknown device, wrong credential, expired device
  Revoked,          // right credential of a revoked device
  Unavailable,      // poisoned store lock, SQLite failure, damaged stored hash
};

// "unauthenticated", "revoked", "unavailable" (for diagnostics and tests).
std::string_view auth_failure_name(AuthFailure failure);

// The source-id rule: 1 to 128 bytes, each an ASCII letter, digit, "-", ".",
// "_" or ":".
bool is_valid_source_id(std::string_view source_id);

class TrustStore {
 public:
  using Guard = Mutex<sqlite::Connection>::Guard;

  // Opens or creates the database at `path` (URI names allowed). A new, empty
  // database (application_id and user_version both 0, no tables) is
  // initialised; a database of this store is used as it is; anything else is
  // refused with UnsupportedSchema and left unchanged. SQLite failures give
  // Database. `clock` is shared with the caller and read by every operation
  // that uses the time; `random` supplies every secret and device id (the
  // system source when null).
  static std::expected<std::shared_ptr<TrustStore>, PairingError> open(
      const std::string& path, std::shared_ptr<const Clock> clock,
      std::shared_ptr<const RandomSource> random = nullptr);

  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Issues an invitation granting `sources` (1 to 64 valid source ids,
  // repeats stored once) for `lifetime_secs` (1 to 3600). First purges
  // invitations expired or consumed more than a day ago; refuses a ninth
  // active invitation ("too many active invitations").
  std::expected<NewInvitation, PairingError> create_invitation(std::uint64_t lifetime_secs,
                                                               std::span<const std::string> sources) const;

  // Redeems an active invitation for a new device named `device_name`
  // (trimmed of Unicode white space; 1 to 64 characters, no control
  // characters). Nothing (not accepted, no change) for a malformed token, a
  // token of no active invitation, 64 unrevoked devices, or an invitation
  // consumed concurrently.
  std::expected<std::optional<IssuedCredential>, PairingError> redeem_invitation(
      std::string_view token, std::string_view device_name, std::int64_t credential_lifetime_secs) const;

  // Every device, revoked and expired ones included, ordered by created_at then
  // device id.
  std::expected<std::vector<DeviceInfo>, PairingError> list_devices() const;

  // True when this call revoked the device; false when it is unknown or was
  // already revoked (the first revocation time stays).
  std::expected<bool, PairingError> revoke_device(std::string_view device_id) const;

  // Grants `source_id` to every live device and every active invitation.
  std::expected<void, PairingError> grant_source_to_live(std::string_view source_id) const;

  // Grants `source_id` to one device if it is live. True when the device is
  // live and holds the grant afterwards (new or not).
  std::expected<bool, PairingError> grant_source_to_device(std::string_view device_id,
                                                           std::string_view source_id) const;

  // Checks a bearer token (device id, ".", credential). Decides in this order:
  // malformed or unknown device -> Unauthenticated; credential hash differs
  // (compared in constant time, also when the device is absent) ->
  // Unauthenticated; revoked -> Revoked; expired -> Unauthenticated; else the
  // device's Principal. Never writes.
  std::expected<Principal, AuthFailure> authenticate(std::string_view token) const;

  // Exclusive access to the connection, or InvalidInput "store poisoned" once
  // an operation was abandoned abnormally while holding it.
  std::expected<Guard, PairingError> lock() const;

  // Test hook: makes every later lock() fail as if a holder had been abandoned.
  void poison_for_test() const { conn_.poison_for_test(); }

 private:
  TrustStore(sqlite::Connection conn, std::shared_ptr<const Clock> clock, std::shared_ptr<const RandomSource> random);

  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const RandomSource> random_;
  mutable Mutex<sqlite::Connection> conn_;
};

}  // namespace sorvane::pairing
