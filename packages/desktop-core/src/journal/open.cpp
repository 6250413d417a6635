// Opening operations.sqlite3: identity check, creation and migration in one
// write transaction, so a refused or failed open commits nothing.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "sorvane/desktop/journal.h"
#include "sorvane/desktop/journal_format.h"

namespace sorvane::journal {
namespace {

static_assert(format::kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

using sqlite::Connection;

JournalError db(const sqlite::Error& error) { return JournalError::database(error); }

// The pragmas hold signed 32-bit values; SQLite reports them widened.
std::expected<std::int32_t, JournalError> read_header_value(Connection& conn, sqlite::SqlText pragma) {
  auto value = conn.query_int(pragma);
  if (!value) return std::unexpected(db(value.error()));
  return static_cast<std::int32_t>(*value);
}

// Step A: version 1 to 2.
std::expected<void, JournalError> migrate_to_current(Connection& conn) {
  if (auto done = conn.exec(format::kDropImageTags); !done) return std::unexpected(db(done.error()));
  if (auto done = conn.exec(format::kSetCurrentVersion); !done) return std::unexpected(db(done.error()));
  return {};
}

// Step B: every version-2 file has the receipts table.
std::expected<void, JournalError> ensure_receipts(Connection& conn) {
  if (auto done = conn.exec(format::kCreateUndoReceipts); !done) return std::unexpected(db(done.error()));
  return {};
}

// Decides by (user_version, application_id) inside the open transaction.
std::expected<void, JournalError> settle_schema(Connection& conn) {
  auto version = read_header_value(conn, format::kReadUserVersion);
  if (!version) return std::unexpected(version.error());
  auto app_id = read_header_value(conn, format::kReadApplicationId);
  if (!app_id) return std::unexpected(app_id.error());

  if (*version == 0 && *app_id == 0) {
    // No identity: only a file without any user table is ours to take.
    auto tables = conn.query_int(format::kCountUserTables);
    if (!tables) return std::unexpected(db(tables.error()));
    if (*tables != 0) return std::unexpected(JournalError(JournalError::Kind::UnsupportedSchema));
    if (auto done = conn.exec(format::kCreateOperations); !done) return std::unexpected(db(done.error()));
    if (auto done = conn.exec(format::kSetApplicationId); !done) return std::unexpected(db(done.error()));
    if (auto done = migrate_to_current(conn); !done) return done;
    return ensure_receipts(conn);
  }
  if (*app_id != format::kApplicationId) return std::unexpected(JournalError(JournalError::Kind::UnsupportedSchema));
  if (*version == format::kMigratableVersion) {
    if (auto done = migrate_to_current(conn); !done) return done;
    return ensure_receipts(conn);
  }
  if (*version == format::kCurrentVersion) return ensure_receipts(conn);
  // Negative, or newer than this program knows: never opened, never moved back.
  return std::unexpected(JournalError(JournalError::Kind::UnsupportedSchema));
}

}  // namespace

std::expected<Connection, JournalError> open(const std::filesystem::path& data_folder) {
  std::string path = (data_folder / std::string(format::kFileName)).string();
  // URI names are allowed on this connection; a relative name that happened
  // to start with "file:" must still name a plain file.
  if (!path.empty() && path.front() != '/') path.insert(0, "./");

  auto conn = Connection::open(path, format::kOpenFlags);
  if (!conn) return std::unexpected(db(conn.error()));
  if (auto done = conn->busy_timeout(format::kBusyTimeoutMs); !done) return std::unexpected(db(done.error()));

  {
    auto tx = sqlite::Transaction::begin(*conn, sqlite::Transaction::Kind::Immediate);
    if (!tx) return std::unexpected(db(tx.error()));
    // On failure the transaction rolls back as it goes out of scope (its own
    // failure ignored), then the connection closes.
    if (auto settled = settle_schema(*conn); !settled) return std::unexpected(settled.error());
    if (auto done = tx->commit(); !done) return std::unexpected(db(done.error()));
  }

  if (auto done = conn->exec(format::kConnectionSettings); !done) return std::unexpected(db(done.error()));
  return std::move(*conn);
}

}  // namespace sorvane::journal
