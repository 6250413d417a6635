// The history store's statements. Every value travels as a bound parameter;
// every failure is one of the store's fixed kinds and the SQLite error itself
// is dropped.
#include "sorvane/workspace/history.h"

#include <sqlite3.h>

#include "sorvane/base/text.h"
#include "sorvane/workspace/history_format.h"
#include "store_support.h"

namespace sorvane::workspace {
namespace {

namespace format = history_format;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// A new (or identity-less) file gets its tables, then its identity and
// version, in one transaction: a crash part way leaves a file that still reads
// as new, never one with this identity and version 0, which is refused.
std::expected<void, WorkspaceError> initialise(Connection& conn) {
  auto tx = Transaction::begin(conn, Transaction::Kind::Immediate);
  // tx is tested first, so none of the scripts runs without a transaction around it. The identity
  // and version follow the tables, and nothing is kept until the commit at the end of the chain
  // succeeds.
  if (!tx || !conn.exec(format::kCreateHistory) || !conn.exec(format::kBindingsScript) ||
      !conn.exec(format::kSetApplicationId) || !conn.exec(format::kSetCurrentVersion) || !tx->commit()) {
    return std::unexpected(WorkspaceError::HistoryUnopenable);
  }
  return {};
}

// Brings the file to the current schema or refuses it. Identity 0 with version 0 is new and gets
// initialised, a foreign identity is refused, versions 1 and 2 are migrated, and the current
// version passes untouched.
std::expected<void, WorkspaceError> settle_schema(Connection& conn) {
  auto header = store::read_identity(conn);
  if (!header) return std::unexpected(WorkspaceError::HistoryUnopenable);
  // This test has to come before the identity test below, which would refuse a new file because
  // its application id is still 0.
  if (header->version == 0 && header->application_id == 0) return initialise(conn);
  // The identity is settled before the version is looked at, so another program's database that
  // happens to be at version 1 is never migrated.
  if (header->application_id != format::kApplicationId) return std::unexpected(WorkspaceError::HistoryUnsupported);
  if (header->version == 1 || header->version == 2) {
    // One batch holding its own transaction; a failure part way leaves the
    // transaction open, and closing the connection rolls it back.
    if (!conn.exec(format::kMigrate)) return std::unexpected(WorkspaceError::HistoryUnopenable);
    return {};
  }
  // What is left here is this store's own identity with a version it cannot use, such as 0 or one
  // newer than this code knows. Such a file is refused and not altered.
  if (header->version != format::kCurrentVersion) return std::unexpected(WorkspaceError::HistoryUnsupported);
  return {};
}

using store::bound;
using store::run;

// Whether a query of bound parameters finds a row.
template <typename... Args>
std::expected<bool, sqlite::Error> finds_row(Connection& conn, sqlite::SqlText sql, const Args&... args) {
  // One step is enough to tell whether a row exists. The SQLite error is passed up as it is, and
  // the caller turns it into its own kind.
  auto stmt = bound(conn, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->step();
}

// The stored form of a root; see kEscapedRootPrefix.
std::string stored_root(std::string_view root) {
  // Paths on Linux are plain bytes and need not be UTF-8, while SQLite text is expected to be. A
  // valid root is stored unchanged; any other is stored as the prefix followed by its escaped
  // bytes, which loaded_root turns back.
  if (is_valid_utf8(root)) return std::string(root);
  return std::string(format::kEscapedRootPrefix) + escape_path_bytes(root);
}

// The root a stored text names. A text that carries the prefix but does not
// read stays as it is: it starts with no "/", so it finds no opened folder.
std::string loaded_root(std::string text) {
  // An ordinary absolute path starts with "/" and the prefix does not, so a root stored unchanged
  // is never mistaken for an escaped one.
  if (!text.starts_with(format::kEscapedRootPrefix)) return text;
  auto bytes = unescape_path_bytes(std::string_view(text).substr(format::kEscapedRootPrefix.size()));
  return bytes ? std::move(*bytes) : text;
}

// These two look at the stored type without converting the value. NULL fails both, so a column
// that may be empty needs its own column_is_null test beside them.
bool is_text(const Statement& row, int column) { return row.column_type(column) == SQLITE_TEXT; }
bool is_integer(const Statement& row, int column) { return row.column_type(column) == SQLITE_INTEGER; }

// Ties a batch and its operations to a source once; the caller must hold the connection lock.
// Bound means that everything was written, Replayed that the same batch is already there with an
// identical payload, and Conflict that the batch has another payload or that one of its operations
// is taken. Every SQLite failure becomes ApprovalUnrecordable.
std::expected<BindOutcome, WorkspaceError> bind_locked(Connection& conn, std::string_view source_id,
                                                       std::string_view batch_id, std::string_view payload,
                                                       std::string_view origin, std::int64_t created_at,
                                                       std::span<const OperationPayload> operations) {
  constexpr auto kFailed = WorkspaceError::ApprovalUnrecordable;
  // Immediate takes the write lock before the first read, so no other connection can bind the same
  // batch or operation between the checks and the inserts.
  auto tx = Transaction::begin(conn, Transaction::Kind::Immediate);
  if (!tx) return std::unexpected(kFailed);
  // A batch already on record is judged by its payload alone, compared byte for byte. The origin,
  // the time and the operations passed in play no part in telling Replayed from Conflict.
  auto existing = bound(conn, format::kApprovalPayload, source_id, batch_id);
  if (!existing) return std::unexpected(kFailed);
  auto found = existing->step();
  if (!found) return std::unexpected(kFailed);
  // Replayed and Conflict write nothing: the transaction rolls back as it goes.
  if (*found) return existing->column_text(0) == payload ? BindOutcome::Replayed : BindOutcome::Conflict;
  // All the operations are checked before the first insert, and one clash rejects the batch: if
  // the third of three is already bound, the first two are not written either.
  for (const OperationPayload& op : operations) {
    auto bound_already = finds_row(conn, format::kOperationBound, source_id, op.operation_id);
    if (!bound_already) return std::unexpected(kFailed);
    // The history table is keyed by source and operation joined with a colon: source "s1" and
    // operation "op7" give "s1:op7". This lookup catches an operation that already has a history
    // row even if it has no binding.
    const std::string journal_id = std::string(source_id) + ":" + op.operation_id;
    auto has_row = finds_row(conn, format::kHistoryRowExists, journal_id);
    if (!has_row) return std::unexpected(kFailed);
    if (*bound_already || *has_row) return BindOutcome::Conflict;
  }
  if (!run(conn, format::kInsertApproval, source_id, batch_id, payload, origin, created_at)) {
    return std::unexpected(kFailed);
  }
  for (const OperationPayload& op : operations) {
    if (!run(conn, format::kInsertOperation, source_id, op.operation_id, batch_id, op.payload)) {
      return std::unexpected(kFailed);
    }
  }
  // Bound is returned only after the commit has succeeded, so a caller that sees it can count on
  // the approval and all its operations being recorded together.
  if (!tx->commit()) return std::unexpected(kFailed);
  return BindOutcome::Bound;
}

}  // namespace

// The schema is settled first, because the index needs its table to exist. New, migrated and
// current files then all pass through the same index and settings scripts.
std::expected<HistoryIndex, WorkspaceError> HistoryIndex::open(const std::string& path) {
  auto conn = Connection::open(path, Connection::uri_flags());
  if (!conn || !conn->busy_timeout(format::kBusyTimeoutMs)) return std::unexpected(WorkspaceError::HistoryUnopenable);
  if (auto settled = settle_schema(*conn); !settled) return std::unexpected(settled.error());
  // The index script runs at each open, so it has to accept an index that already exists.
  if (!conn->exec(format::kCreateIndex) || !conn->exec(format::kSettings)) {
    return std::unexpected(WorkspaceError::HistoryUnopenable);
  }
  return HistoryIndex(std::move(*conn));
}

std::expected<HistoryIndex::Guard, WorkspaceError> HistoryIndex::lock() {
  auto guard = connection_->lock();
  if (!guard) return std::unexpected(WorkspaceError::HistoryUnavailable);
  return std::move(*guard);
}

// Holds the lock for the whole check and insert. A failure to get the lock is reported as
// HistoryUnavailable, apart from the ApprovalUnrecordable that bind_locked gives for a failed
// statement.
std::expected<BindOutcome, WorkspaceError> HistoryIndex::bind_approval(std::string_view source_id,
                                                                       std::string_view batch_id,
                                                                       std::string_view payload,
                                                                       std::string_view origin,
                                                                       std::int64_t created_at,
                                                                       std::span<const OperationPayload> operations) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  return bind_locked(**guard, source_id, batch_id, payload, origin, created_at, operations);
}

std::expected<std::optional<Approval>, WorkspaceError> HistoryIndex::approval(std::string_view source_id,
                                                                              std::string_view batch_id) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  auto stmt = bound(**guard, format::kApproval, source_id, batch_id);
  if (!stmt) return std::unexpected(WorkspaceError::HistoryUnreadable);
  auto found = stmt->step();
  if (!found) return std::unexpected(WorkspaceError::HistoryUnreadable);
  if (!*found) return std::optional<Approval>();
  // Column 0 must be text. Column 1 may be NULL, which becomes an empty optional; any type other
  // than integer makes the record unreadable instead of being converted.
  if (!is_text(*stmt, 0) || !(stmt->column_is_null(1) || is_integer(*stmt, 1))) {
    return std::unexpected(WorkspaceError::HistoryUnreadable);
  }
  return std::optional<Approval>(Approval{stmt->column_text(0), stmt->column_optional_int64(1)});
}

std::expected<void, WorkspaceError> HistoryIndex::finish_approval(std::string_view source_id,
                                                                  std::string_view batch_id,
                                                                  std::int64_t finished_at) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  if (!run(**guard, format::kFinishApproval, source_id, batch_id, finished_at)) {
    return std::unexpected(WorkspaceError::HistoryUnwritable);
  }
  return {};
}

// An empty optional means that no binding was found for this operation id within the source, which
// is kept apart from a failed read.
std::expected<std::optional<OperationBinding>, WorkspaceError> HistoryIndex::operation_binding(
    std::string_view source_id, std::string_view operation_id) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  auto stmt = bound(**guard, format::kOperationBinding, source_id, operation_id);
  if (!stmt) return std::unexpected(WorkspaceError::HistoryUnreadable);
  auto found = stmt->step();
  if (!found) return std::unexpected(WorkspaceError::HistoryUnreadable);
  if (!*found) return std::optional<OperationBinding>();
  if (!is_text(*stmt, 0) || !is_text(*stmt, 1)) return std::unexpected(WorkspaceError::HistoryUnreadable);
  return std::optional<OperationBinding>(OperationBinding{stmt->column_text(0), stmt->column_text(1)});
}

// The values are bound by position, so their order must follow the statement's parameters. The
// root alone is converted, through stored_root; map reverses that when the row is read back.
std::expected<void, WorkspaceError> HistoryIndex::record(const HistoryRow& row) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  if (!run(**guard, format::kRecordRow, row.journal_id, row.operation_id, stored_root(row.root), row.filename,
           row.kind, row.destination, row.batch_id, row.origin, row.created_at, row.completed_at)) {
    return std::unexpected(WorkspaceError::HistoryUnwritable);
  }
  return {};
}

std::expected<void, WorkspaceError> HistoryIndex::mark_completed(std::string_view journal_id,
                                                                 std::int64_t completed_at) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  if (!run(**guard, format::kMarkCompleted, journal_id, completed_at)) {
    return std::unexpected(WorkspaceError::HistoryUnwritable);
  }
  return {};
}

// A missing row is an empty optional, while a row with an unexpected column type is an error, so
// damage is not reported as absence.
std::expected<std::optional<HistoryRow>, WorkspaceError> HistoryIndex::get(std::string_view journal_id) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  auto stmt = bound(**guard, format::kGetRow, journal_id);
  if (!stmt) return std::unexpected(WorkspaceError::HistoryUnreadable);
  auto found = stmt->step();
  if (!found) return std::unexpected(WorkspaceError::HistoryUnreadable);
  if (!*found) return std::optional<HistoryRow>();
  auto row = map(*stmt);
  if (!row) return std::unexpected(row.error());
  return std::optional<HistoryRow>(std::move(*row));
}

std::expected<std::vector<HistoryRow>, WorkspaceError> HistoryIndex::recent() {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  // The limit travels as a bound parameter, so the query itself bounds the result; the loop below
  // simply reads until there are no more rows.
  auto stmt = bound(**guard, format::kRecentRows, format::kRecentLimit);
  if (!stmt) return std::unexpected(WorkspaceError::HistoryUnreadable);
  std::vector<HistoryRow> rows;
  for (;;) {
    auto found = stmt->step();
    if (!found) return std::unexpected(WorkspaceError::HistoryUnreadable);
    if (!*found) break;
    // The row is copied out before the next step, which replaces the statement's current column
    // values. One unreadable row fails the whole list instead of being left out of it.
    auto row = map(*stmt);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<bool, WorkspaceError> HistoryIndex::has_open_approval(std::string_view source_id) {
  auto guard = lock();
  if (!guard) return std::unexpected(guard.error());
  auto stmt = bound(**guard, format::kHasOpenApproval, source_id);
  if (!stmt) return std::unexpected(WorkspaceError::HistoryUnreadable);
  auto found = stmt->step();
  // Unlike in the other lookups, finding no row is an error here: the query is expected to answer
  // with a value, where 0 means that nothing is open.
  if (!found || !*found) return std::unexpected(WorkspaceError::HistoryUnreadable);
  return stmt->column_int64(0) != 0;
}

// Checks all ten column types before building the row, because SQLite would otherwise convert a
// wrong type silently. The column numbers depend on the select order of both statements that feed
// this method, in get and recent, so those have to change together with it.
std::expected<HistoryRow, WorkspaceError> HistoryIndex::map(const Statement& row) {
  for (int column : {0, 1, 2, 3, 4, 6, 7}) {
    if (!is_text(row, column)) return std::unexpected(WorkspaceError::HistoryUnreadable);
  }
  // Columns 5 and 9 may be NULL and then become empty optionals, but a value of the wrong type is
  // still refused. Column 8 must hold an integer.
  if (!(row.column_is_null(5) || is_text(row, 5)) || !is_integer(row, 8) ||
      !(row.column_is_null(9) || is_integer(row, 9))) {
    return std::unexpected(WorkspaceError::HistoryUnreadable);
  }
  // The fields are filled by position, so a field added in the middle of HistoryRow would shift
  // the ones after it. Column 2 goes through loaded_root to get back the bytes that record was
  // given.
  return HistoryRow{row.column_text(0),          row.column_text(1), loaded_root(row.column_text(2)),
                    row.column_text(3),          row.column_text(4), row.column_optional_text(5),
                    row.column_text(6),          row.column_text(7), row.column_int64(8),
                    row.column_optional_int64(9)};
}

}  // namespace sorvane::workspace
