// The folder store's statements. Every value travels as a bound parameter;
// every failure is one of the store's fixed kinds and the SQLite error itself
// is dropped.
#include "sorvane/workspace/folder_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "sorvane/workspace/folder_store_format.h"
#include "store_support.h"

namespace sorvane::workspace {
namespace {

namespace format = folder_format;
using sqlite::Connection;
using sqlite::Transaction;

// SQLite integers are signed 64-bit, so this is the largest revision a column can hold. A larger
// unsigned value would turn negative in the cast and come back from load as 1.
constexpr std::uint64_t kMaxStoredRevision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A new (or identity-less) file gets the schema, then its identity and
// version, all in one transaction: a crash part way leaves a file that still
// reads as new instead of one with an identity but no version, which would be
// refused at every later start.
std::expected<void, WorkspaceError> initialise(Connection& conn) {
  // Immediate takes SQLite's write lock at the start, so a competing writer is met here and not
  // half way through the script.
  auto tx = Transaction::begin(conn, Transaction::Kind::Immediate);
  if (!tx) return std::unexpected(WorkspaceError::FolderMemoryUnopenable);
  // The chain stops at the first failure, and commit is its last link. On any earlier return the
  // open transaction is rolled back, which also undoes the application id and user version, since
  // SQLite keeps both in the database header page.
  if (!conn.exec(format::kCreateSchema) || !conn.exec(format::kSetApplicationId) ||
      !conn.exec(format::kSetUserVersion) || !tx->commit()) {
    return std::unexpected(WorkspaceError::FolderMemoryUnopenable);
  }
  return {};
}

using store::run;

// Writes one change to a folder's session as a single transaction; the caller must already hold
// the connection lock. The steps run as revision, clear, deletes, upsert, and that order decides
// the result: with clear_all set and an upsert for image "a", the folder ends up with just "a". An
// id that is in both removed and upsert ends up present.
std::expected<void, WorkspaceError> apply_locked(Connection& conn, std::string_view folder_id,
                                                 std::uint64_t revision, bool clear_all,
                                                 const std::optional<PendingRow>& upsert,
                                                 std::span<const std::string> removed) {
  auto tx = Transaction::begin(conn, Transaction::Kind::Deferred);
  if (!tx) return std::unexpected(WorkspaceError::FolderMemoryUnwritable);
  // The cap is applied before the cast: a revision of 2^63 is stored as 2^63 - 1, and smaller
  // values are stored unchanged.
  const auto stored = static_cast<std::int64_t>(std::min(revision, kMaxStoredRevision));
  // The revision is written even when no pending row changes. load looks for this row first and
  // reports no session without it, so pending rows need it to be found again.
  if (!run(conn, format::kUpsertRevision, folder_id, stored)) {
    return std::unexpected(WorkspaceError::FolderMemoryUnwritable);
  }
  if (clear_all && !run(conn, format::kClearPending, folder_id)) {
    return std::unexpected(WorkspaceError::FolderMemoryUnwritable);
  }
  for (const std::string& image_id : removed) {
    if (!run(conn, format::kDeletePending, folder_id, image_id)) {
      return std::unexpected(WorkspaceError::FolderMemoryUnwritable);
    }
  }
  // The upsert has to stay after the clear and the deletes, or they would remove the row it has
  // just written.
  if (upsert && !run(conn, format::kUpsertPending, folder_id, upsert->image_id, upsert->decision)) {
    return std::unexpected(WorkspaceError::FolderMemoryUnwritable);
  }
  if (!tx->commit()) return std::unexpected(WorkspaceError::FolderMemoryUnwritable);
  return {};
}

}  // namespace

// Opens the file and accepts it in one of two states: already carrying this store's identity and
// version, or carrying neither, in which case it is initialised. Other files are refused as
// unsupported, before this code writes a schema or settings to them.
std::expected<FolderStore, WorkspaceError> FolderStore::open(const std::string& path) {
  auto conn = Connection::open(path, Connection::uri_flags());
  // The timeout is set before the first read, so that a lock held by another process is waited for
  // during the identity check too.
  if (!conn || !conn->busy_timeout(format::kBusyTimeoutMs)) {
    return std::unexpected(WorkspaceError::FolderMemoryUnopenable);
  }
  auto header = store::read_identity(*conn);
  if (!header) return std::unexpected(WorkspaceError::FolderMemoryUnopenable);
  const bool current = header->version == format::kUserVersion && header->application_id == format::kApplicationId;
  if (!current) {
    // Both numbers must be 0 for a file to count as new. A file with version 0 but a nonzero
    // application id is refused, and so is one with application id 0 and a version.
    if (header->version != 0 || header->application_id != 0) {
      return std::unexpected(WorkspaceError::FolderMemoryUnsupported);
    }
    if (auto done = initialise(*conn); !done) return std::unexpected(done.error());
  }
  // The settings are applied at each open, not just at creation, and after the identity check so
  // that a refused file never receives them.
  if (!conn->exec(format::kSettings)) return std::unexpected(WorkspaceError::FolderMemoryUnopenable);
  return FolderStore(std::move(*conn));
}

std::expected<FolderStore::Guard, WorkspaceError> FolderStore::lock() {
  auto guard = connection_->lock();
  if (!guard) return std::unexpected(WorkspaceError::FolderMemoryUnavailable);
  return std::move(*guard);
}

// The guard lives until apply_locked has returned, so one lock covers the transaction from begin
// to commit and no other user of the connection can slip a statement into it.
std::expected<void, WorkspaceError> FolderStore::apply(std::string_view folder_id, std::uint64_t revision,
                                                       bool clear_all, const std::optional<PendingRow>& upsert,
                                                       std::span<const std::string> removed) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  return apply_locked(**guard, folder_id, revision, clear_all, upsert, removed);
}

// Reads the granted paths in the order the statement yields them. One bad row or failed step fails
// the whole call, so a caller never takes a shortened list for the full one; no rows at all gives
// an empty vector.
std::expected<std::vector<std::string>, WorkspaceError> FolderStore::granted() {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  auto stmt = (*guard)->prepare(format::kGranted);
  if (!stmt) return std::unexpected(WorkspaceError::FolderMemoryUnreadable);
  std::vector<std::string> paths;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(WorkspaceError::FolderMemoryUnreadable);
    if (!*row) break;
    // SQLite columns are dynamically typed, and reading one as text would convert a number
    // silently. The stored type is therefore checked before the text is read.
    if (stmt->column_type(0) != SQLITE_TEXT) return std::unexpected(WorkspaceError::FolderMemoryUnreadable);
    paths.push_back(stmt->column_text(0));
  }
  return paths;
}

// An empty optional means the folder has no revision row. A session with no rows means that it has
// one, but nothing is pending.
std::expected<std::optional<StoredSession>, WorkspaceError> FolderStore::load(std::string_view folder_id) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  Connection& conn = **guard;

  auto revision = conn.prepare(format::kReadRevision);
  if (!revision || !revision->bind(1, folder_id)) return std::unexpected(WorkspaceError::FolderMemoryUnreadable);
  auto found = revision->step();
  if (!found) return std::unexpected(WorkspaceError::FolderMemoryUnreadable);
  if (!*found) return std::optional<StoredSession>();
  if (revision->column_type(0) != SQLITE_INTEGER) return std::unexpected(WorkspaceError::FolderMemoryUnreadable);
  const std::int64_t stored = revision->column_int64(0);

  StoredSession session;
  // apply_locked never stores a negative revision, so one found here came from elsewhere and is
  // read as 1 instead of wrapping to a huge unsigned number: -5 gives 1, while 0 stays 0.
  session.revision = stored >= 0 ? static_cast<std::uint64_t>(stored) : 1;
  auto rows = conn.prepare(format::kReadPending);
  if (!rows || !rows->bind(1, folder_id)) return std::unexpected(WorkspaceError::FolderMemoryUnreadable);
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(WorkspaceError::FolderMemoryUnreadable);
    if (!*row) break;
    if (rows->column_type(0) != SQLITE_TEXT || rows->column_type(1) != SQLITE_TEXT) {
      return std::unexpected(WorkspaceError::FolderMemoryUnreadable);
    }
    session.rows.emplace_back(rows->column_text(0), rows->column_text(1));
  }
  return std::optional<StoredSession>(std::move(session));
}

std::expected<void, WorkspaceError> FolderStore::grant(std::string_view root, std::int64_t granted_at) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  if (!run(**guard, format::kGrant, root, granted_at)) return std::unexpected(WorkspaceError::FolderMemoryUnwritable);
  return {};
}

// Deletes the grants and the folder's session together. If one statement fails, the early return
// rolls back the grants already deleted, so a folder is not left half forgotten. An empty roots
// list still removes the session and its pending rows.
std::expected<void, WorkspaceError> FolderStore::forget(const std::vector<std::string>& roots,
                                                        std::string_view folder_id) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  Connection& conn = **guard;
  auto tx = Transaction::begin(conn, Transaction::Kind::Deferred);
  if (!tx) return std::unexpected(WorkspaceError::FolderMemoryUnwritable);
  for (const std::string& root : roots) {
    if (!run(conn, format::kForgetGrant, root)) return std::unexpected(WorkspaceError::FolderMemoryUnwritable);
  }
  if (!run(conn, format::kForgetPending, folder_id) || !run(conn, format::kForgetSession, folder_id) ||
      !tx->commit()) {
    return std::unexpected(WorkspaceError::FolderMemoryUnwritable);
  }
  return {};
}

}  // namespace sorvane::workspace
