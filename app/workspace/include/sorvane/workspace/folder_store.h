// FolderStore: the workspace's memory of folders and review sessions across
// restarts ("the folder memory"): which folders the user granted, so that they
// reopen at the next start, and for every folder its session revision and its
// pending decisions, so that a review survives a restart. One SQLite
// connection to "folders.sqlite3" (format: folder_store_format.h) behind one
// poisonable mutex, for the life of the process.
//
// Also here: the folder-id key file, "folder-id.key" in the data folder, from
// which every folder id and image id is derived (load_or_create_id_key).
//
// Thread-safety: every operation takes the store's mutex itself (lock()) for
// its whole run and takes no other workspace lock meanwhile. Callers that
// change a session hold the sessions lock around apply(), so the lock order
// is: workspace gate, sessions lock, folder store. A poisoned mutex answers
// FolderMemoryUnavailable and runs nothing. Every write is one transaction
// committed durably (WAL, synchronous FULL).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvane/base/mutex.h"
#include "sorvane/base/sqlite.h"
#include "sorvane/desktop/hashing.h"
#include "sorvane/workspace/error.h"

namespace sorvane::workspace {

// What load() returns for one folder.
struct StoredSession {
  // The stored revision; a negative stored value reads as 1.
  std::uint64_t revision = 1;
  // Every pending row of the folder: (image id, decision text), in the order
  // SQLite returns them. Whether a row reads as a decision is the session
  // layer's business.
  std::vector<std::pair<std::string, std::string>> rows;

  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

// One pending row to write: the image id and the decision's compact JSON.
struct PendingRow {
  std::string image_id;
  std::string decision;
};

class FolderStore {
 public:
  using Guard = Mutex<sqlite::Connection>::Guard;

  // Opens (creating when missing) the store at `path`. A file with identity
  // and version 0 is initialised; one of another identity or version is
  // refused with FolderMemoryUnsupported and left untouched; every other
  // failure is FolderMemoryUnopenable. The connection is closed on failure.
  static std::expected<FolderStore, WorkspaceError> open(const std::string& path);

  FolderStore(FolderStore&&) noexcept = default;
  FolderStore& operator=(FolderStore&&) noexcept = default;

  // Waits for the store's mutex; poisoned: FolderMemoryUnavailable.
  std::expected<Guard, WorkspaceError> lock();

  // One change of one folder's session, in one transaction: writes the
  // revision (clamped to the largest signed 64-bit value), deletes every
  // pending row of the folder when `clear_all`, deletes the rows of
  // `removed` (a missing row is no error), then writes `upsert`. A failure
  // rolls everything back: FolderMemoryUnwritable (or FolderMemoryUnavailable).
  std::expected<void, WorkspaceError> apply(std::string_view folder_id, std::uint64_t revision, bool clear_all,
                                            const std::optional<PendingRow>& upsert,
                                            std::span<const std::string> removed);

  // The remembered folders' root paths (their exact bytes), oldest grant
  // first, equal times by path. FolderMemoryUnreadable on any failure; never
  // a partial list.
  std::expected<std::vector<std::string>, WorkspaceError> granted();

  // The stored session of a folder: none when no revision is stored for it
  // (its pending rows, if any, are then not read). Any other failure to read
  // is FolderMemoryUnreadable, so stored decisions never silently vanish.
  std::expected<std::optional<StoredSession>, WorkspaceError> load(std::string_view folder_id);

  // Remembers a granted folder's root; a root remembered already keeps its
  // first time. FolderMemoryUnwritable on failure.
  std::expected<void, WorkspaceError> grant(std::string_view root, std::int64_t granted_at);

  // Forgets a folder: the granted rows of `roots` (every remembered path that
  // opens it), its pending rows and its session row (by folder id), in one
  // transaction. FolderMemoryUnwritable on failure, with nothing changed.
  std::expected<void, WorkspaceError> forget(const std::vector<std::string>& roots, std::string_view folder_id);

  // Test hook: makes every later lock() answer FolderMemoryUnavailable.
  void poison_for_test() { connection_->poison_for_test(); }

 private:
  explicit FolderStore(sqlite::Connection connection)
      : connection_(std::make_unique<Mutex<sqlite::Connection>>(std::move(connection))) {}

  // Never null; behind a pointer so that the store can be moved.
  std::unique_ptr<Mutex<sqlite::Connection>> connection_;
};

namespace folder_store {

inline constexpr std::string_view kKeyFileName = "folder-id.key";
inline constexpr std::string_view kPartialKeyFileName = "folder-id.key.partial";

// The 32-byte folder-id key of the data folder `data_folder` (which must
// exist). An existing "folder-id.key" of exactly 32 bytes is the key; any
// other length is KeyDamaged and the file is left as it is. A missing one is
// made from two random version-4 UUIDs and written through
// "folder-id.key.partial" (a leftover one is removed first; the new one is
// created exclusively, never through a link, with mode 0600), synchronised,
// renamed into place, and the data folder synchronised (a file system that
// cannot sync a folder at all counts as synced). Every other failure is
// KeyUnreadable. An existing key file is never rewritten.
std::expected<hashing::Key, WorkspaceError> load_or_create_id_key(const std::string& data_folder);

// When set, the sync of a new key file calls it first with the file's
// descriptor; a non-zero answer fails that sync with it as the errno (zero
// syncs as usual). nullptr clears it. For tests only.
void set_key_sync_hook_for_test(std::function<int(int fd)> hook);

}  // namespace folder_store
}  // namespace sorvane::workspace
