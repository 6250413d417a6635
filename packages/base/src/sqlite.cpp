/*
 * Wraps SQLite connections, prepared statements and transactions in owning, movable types that
 * return errors as values. A connection hands out statements; the caller binds, steps and reads
 * columns, and the statement's destructor finalizes it or, if it came through the cache, puts it
 * back in the connection's map for the next use of the same SQL. Statements and transactions keep
 * raw pointers to what the connection owns, so it must outlive them. A transaction dropped without
 * a commit is rolled back.
 */
#include "sorvane/base/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <utility>

namespace sorvane::sqlite {
namespace {

// With a handle, the message and extended code describe its most recent failed call, so this must
// run before anything else uses the connection. Without one, only `code` is known.
Error make_error(sqlite3* db, int code) {
  Error e;
  // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes SQLITE_BUSY, 5.
  e.code = code & 0xFF;
  e.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : code;
  e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return e;
}

}  // namespace

// NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use one
// connection at the same time.
int Connection::default_flags() {
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
}

int Connection::uri_flags() { return default_flags() | SQLITE_OPEN_URI; }

namespace {

// Makes the database file `path` names, empty and 0600, when it is missing
// and SQLite would create it. Not the process umask, which every thread
// shares. A failure is left for SQLite to report on its own open.
void precreate_private(const std::string& path, int flags) {
  if ((flags & SQLITE_OPEN_CREATE) == 0 || (flags & SQLITE_OPEN_MEMORY) != 0) return;
  // An empty path and ":memory:" name no lasting file, and c_str() would cut a path at an embedded
  // NUL and create a different file.
  if (path.empty() || path == ":memory:" || path.find('\0') != std::string::npos) return;
  if ((flags & SQLITE_OPEN_URI) != 0 && path.starts_with("file:")) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::expected<Connection, Error> Connection::open(const std::string& path, int flags) {
  precreate_private(path, flags);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = make_error(db, rc);
    // SQLite usually hands back a handle even when opening fails, and it must be closed, but only
    // after make_error has read its message. Closing null does nothing.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// The moved-from object is left with no handle and no cache, so its destructor does nothing. The
// map itself stays at its address, which keeps the pointers held by outstanding statements good.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Idle cached statements go first: sqlite3_close_v2 keeps the database open until its last
  // statement is finalized.
  if (cache_) {
    for (auto& [key, stmt] : *cache_) sqlite3_finalize(stmt);
    cache_->clear();
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Takes the statement out of the cache while it is in use, so two users of the same SQL never
// share one. The second gets a freshly prepared statement, and whichever is released later is
// finalized because the key is taken again. Keys compare by address, not by text: equal SQL stored
// at two addresses makes two entries.
std::expected<Statement, Error> Connection::prepare_cached(SqlText sql) {
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  if (auto it = cache_->find(sql.c_str()); it != cache_->end()) {
    sqlite3_stmt* stmt = it->second;
    cache_->erase(it);
    return Statement(db_, stmt, cache_.get(), sql.c_str());
  }
  sqlite3_stmt* stmt = nullptr;
  // PERSISTENT tells SQLite that the statement will be kept for long and reused.
  const int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(make_error(db_, rc));
  }
  return Statement(db_, stmt, cache_.get(), sql.c_str());
}

std::expected<void, Error> Connection::exec(SqlText sql) {
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
  return {};
}

std::expected<Statement, Error> Connection::prepare(SqlText sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(make_error(db_, rc));
  }
  return Statement(db_, stmt);
}

std::expected<void, Error> Connection::busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
  return {};
}

// Reads column 0 of the first row and ignores further rows. No row is an error, while a NULL in
// that column reads as 0.
std::expected<std::int64_t, Error> Connection::query_int(SqlText sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(Error{SQLITE_MISMATCH, SQLITE_MISMATCH, "query returned no row"});
  return stmt->column_int64(0);
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      cache_key_(std::exchange(other.cache_key_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must go back to its cache or be finalized before its pointers are
    // overwritten.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
    cache_key_ = std::exchange(other.cache_key_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    // Reset so the statement holds no read transaction open while it waits.
    sqlite3_reset(stmt_);
    // A reset keeps bound values, so without this the next user would run with the old ones
    // wherever it binds nothing.
    sqlite3_clear_bindings(stmt_);
    auto* cache = static_cast<std::unordered_map<const char*, sqlite3_stmt*>*>(cache_);
    // The insert fails when another statement with this key is already waiting; this one then
    // falls through and is finalized.
    if (cache->emplace(cache_key_, stmt_).second) {
      stmt_ = nullptr;
      return;
    }
  }
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

Error Statement::error(int code) const { return make_error(db_, code); }

// Expands to the whole body of a bind method, returning on both paths. The argument is evaluated
// once.
#define SORVANE_BIND_RESULT(rc)                              \
  do {                                                       \
    const int bind_rc = (rc);                                \
    if (bind_rc != SQLITE_OK) return std::unexpected(error(bind_rc)); \
    return {};                                               \
  } while (0)

// Parameter indexes start at 1, while those of the column methods start at 0.
std::expected<void, Error> Statement::bind(int index, std::int64_t value) {
  SORVANE_BIND_RESULT(sqlite3_bind_int64(stmt_, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the text before returning, so the view need not outlive the
// call.
std::expected<void, Error> Statement::bind(int index, std::string_view text) {
  SORVANE_BIND_RESULT(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, Error> Statement::bind(int index, std::optional<std::int64_t> value) {
  if (!value) return bind_null(index);
  return bind(index, *value);
}

std::expected<void, Error> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}

std::expected<void, Error> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  SORVANE_BIND_RESULT(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

std::expected<void, Error> Statement::bind_null(int index) { SORVANE_BIND_RESULT(sqlite3_bind_null(stmt_, index)); }

#undef SORVANE_BIND_RESULT

// True means a row is ready to read, false that the statement has finished.
std::expected<bool, Error> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

// Steps to the end and discards rows, so a statement that returns some still runs to completion.
std::expected<void, Error> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::expected<void, Error> Statement::reset() {
  // The result is dropped because it only repeats the error of the last step, which step() has
  // already returned.
  sqlite3_reset(stmt_);
  const int rc = sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

std::optional<std::int64_t> Statement::column_optional_int64(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_int64(index);
}

// The type is asked first because a conversion may change it. Blobs are copied byte for byte;
// other values are converted, so the integer 42 gives "42". NULL gives an empty string.
std::string Statement::column_text(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_BLOB) {
    const void* data = sqlite3_column_blob(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    return data != nullptr ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
  }
  const unsigned char* data = sqlite3_column_text(stmt_, index);
  // The size is read after the text, since fetching the text may convert the value and change its
  // length.
  const int size = sqlite3_column_bytes(stmt_, index);
  return data != nullptr ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

// Immediate takes the write lock now, so contention shows here; Deferred takes locks when a
// statement first needs them. The connection must not be moved while the transaction lives, as its
// address is kept.
std::expected<Transaction, Error> Transaction::begin(Connection& conn, Kind kind) {
  auto begun = kind == Kind::Immediate ? conn.exec("BEGIN IMMEDIATE") : conn.exec("BEGIN DEFERRED");
  if (!begun) return std::unexpected(begun.error());
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

std::expected<void, Error> Transaction::commit() {
  if (conn_ == nullptr) return std::unexpected(Error{SQLITE_MISUSE, SQLITE_MISUSE, "transaction already ended"});
  auto done = conn_->exec("COMMIT");
  if (!done) {
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY); undo it so
    // the connection is usable again.
    rollback();
    return std::unexpected(done.error());
  }
  // Clearing the pointer turns the destructor's rollback into a no-op.
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  // SQLite ends the transaction by itself after some errors; autocommit is then on again and a
  // ROLLBACK would fail.
  if (!conn_->autocommit()) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace sorvane::sqlite
