// PairingError: the one error of the pairing core (secrets, trust store, TLS
// identity and its stores). Each failure is a kind plus, for some kinds, what
// caused it; `text()` is the one place that spells the fixed display texts.
//
// No PairingError ever carries a secret: details are fixed texts of this
// module, database errors carry SQLite's own message, I/O errors the
// system's description.
//
// Thread-safety: a plain value; copies may be used on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sorvane/base/io_error.h"
#include "sorvane/base/sqlite.h"

namespace sorvane::pairing {

// Fixed details of PairingError::Kind::InvalidInput.
namespace input_detail {
inline constexpr std::string_view kStorePoisoned = "store poisoned";
inline constexpr std::string_view kInvitationLifetime = "invitation lifetime";
inline constexpr std::string_view kSourceIds = "source ids";
inline constexpr std::string_view kTooManyActiveInvitations = "too many active invitations";
inline constexpr std::string_view kDeviceName = "device name";
}  // namespace input_detail

// Fixed details of PairingError::Kind::InvalidIdentity.
namespace identity_detail {
inline constexpr std::string_view kSubjectNames = "subject names";
inline constexpr std::string_view kGenerationFailed = "generation failed";
inline constexpr std::string_view kTlsVersions = "tls versions";
inline constexpr std::string_view kKeyMismatch = "certificate and key do not match";
inline constexpr std::string_view kStoredUnreadable = "stored identity unreadable";
inline constexpr std::string_view kKeychainUnavailable = "keychain unavailable or access denied";
inline constexpr std::string_view kKeychainEntryUnreadable = "keychain entry unreadable";
inline constexpr std::string_view kNotVerified = "stored identity could not be verified";
inline constexpr std::string_view kStoresDiffer =
    "the secure store identity differs from the legacy identity file; nothing was changed";
inline constexpr std::string_view kLegacyNotRemoved = "legacy identity file could not be removed";
inline constexpr std::string_view kInitPoisoned = "identity initialisation poisoned";
}  // namespace identity_detail

// The message of the Io error a SHA-256 digest gives when the crypto library
// cannot make it (it fails only without memory).
inline constexpr std::string_view kDigestFailed = "SHA-256 digest failed";

class PairingError {
 public:
  enum class Kind { Database, UnsupportedSchema, RandomnessUnavailable, InvalidInput, InvalidIdentity, Io };

  static PairingError database(sqlite::Error error);
  static PairingError unsupported_schema();
  static PairingError randomness_unavailable();
  // `detail` is one of the fixed texts above (or another Part's fixed text).
  static PairingError invalid_input(std::string_view detail);
  static PairingError invalid_identity(std::string_view detail);
  static PairingError io(IoError error);
  // Io with the message kDigestFailed.
  static PairingError digest_failed();

  Kind kind() const { return kind_; }
  // The fixed detail of InvalidInput and InvalidIdentity; empty for other kinds.
  const std::string& detail() const { return detail_; }
  // The SQLite failure of a Database error.
  const std::optional<sqlite::Error>& database_error() const { return database_; }
  // The failure of an Io error.
  const std::optional<IoError>& io_error() const { return io_; }

  // "pairing database error: <SQLite's text>", "unsupported pairing database
  // schema", "operating system randomness unavailable", "invalid input:
  // <detail>", "invalid identity: <detail>", "i/o error: <description>".
  std::string text() const;

  // True for InvalidInput / InvalidIdentity with exactly this detail.
  bool is_input(std::string_view detail) const { return kind_ == Kind::InvalidInput && detail_ == detail; }
  bool is_identity(std::string_view detail) const { return kind_ == Kind::InvalidIdentity && detail_ == detail; }

 private:
  explicit PairingError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string detail_;
  std::optional<sqlite::Error> database_;
  std::optional<IoError> io_;
};

}  // namespace sorvane::pairing
