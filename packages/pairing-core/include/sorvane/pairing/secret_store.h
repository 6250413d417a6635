// SecretBlobStore: a place that keeps one secret text and never overwrites it,
// and FileSecretStore, the desktop's implementation: one file per item at
// "<root>/<service>/<account>", where root is "<user data dir>/<app id>-keychain".
//
// Folders are created with mode 0700 and the item with 0600. An item is added
// by writing a temporary file in the service folder (O_EXCL|O_NOFOLLOW),
// syncing it, and then linking it onto the item's name without replacing
// (renameat2 RENAME_NOREPLACE, or link where the file system lacks it) and
// syncing the folder, so a reader never sees a half-written item and an
// existing item is never replaced.
//
// Thread-safety: the stores hold only immutable paths; concurrent add_new calls
// from several threads or processes are safe (one wins, the others see the
// existing item). Blocking: every call does file I/O.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/pairing/pairing_error.h"
#include "sorvane/pairing/secret.h"

namespace sorvane::pairing {

class SecretBlobStore {
 public:
  virtual ~SecretBlobStore() = default;
  // Stores `blob` only if no item exists yet: true when it was added, false
  // when an item already existed (left untouched). Failure: InvalidIdentity
  // "keychain unavailable or access denied".
  virtual std::expected<bool, PairingError> add_new(std::string_view blob) const = 0;
  // The stored bytes, or nothing when there is no item. Failure as add_new.
  virtual std::expected<std::optional<WipedBytes>, PairingError> read() const = 0;
};

class FileSecretStore final : public SecretBlobStore {
 public:
  // Items larger than this are refused on read (a damaged or foreign file).
  static constexpr std::size_t kMaxItemBytes = 1 << 20;

  // `root` is the store's folder ("<user data dir>/<app id>-keychain"; created
  // with its missing parents on the first add). `service` and `account` must
  // each be one path component (not empty, no "/", not "." or "..", no NUL);
  // otherwise every call fails.
  FileSecretStore(std::string root, std::string service, std::string account);

  // "<user data dir>/<app id>-keychain".
  static std::string root_for(std::string_view user_data_dir, std::string_view app_id);

  std::expected<bool, PairingError> add_new(std::string_view blob) const override;
  std::expected<std::optional<WipedBytes>, PairingError> read() const override;

  // "<root>/<service>/<account>", for tests and diagnostics.
  std::string item_path() const;

 private:
  std::string root_;
  std::string service_;
  std::string account_;
};

}  // namespace sorvane::pairing
