// A thin RAII layer over SQLite: one Connection owns one sqlite3 handle, one
// Statement owns one prepared statement, one Transaction rolls back unless it
// was committed.
//
// Every SQL text given to this layer is a compile-time constant (SqlText is
// consteval): values from outside only ever travel as bound parameters, so no
// input can change what a statement does.
//
// Thread-safety: a Connection and its Statements belong to one thread at a
// time; the stores keep each connection behind their own mutex.
//
// Lifetime: every Statement must be destroyed before its Connection is
// destroyed or assigned over (a cached statement goes back to its
// connection's cache when it is destroyed).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sorvane::sqlite {

struct Error {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...)
  int extended_code = 0;  // extended result code
  std::string message;
};

// A SQL text known when the program is compiled.
class SqlText {
 public:
  consteval SqlText(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

class Statement;

class Connection {
 public:
  // Flags are SQLite's SQLITE_OPEN_* values. The connection gets extended
  // result codes; no busy timeout is set unless asked for. With
  // SQLITE_OPEN_CREATE a database file that does not exist yet is made first,
  // empty and 0600 (its owner's alone, whatever the umask), so that SQLite
  // and the journal and WAL files it makes beside it, which take the
  // database file's mode, never expose the store to other accounts. An
  // existing file keeps its mode; ":memory:", "" and "file:" names (with
  // SQLITE_OPEN_URI) are left to SQLite.
  static std::expected<Connection, Error> open(const std::string& path, int flags);
  // Read-write, created when missing, full mutex off (callers serialise).
  static int default_flags();
  // default_flags() with URI file names accepted ("file:...?..."), as the
  // desktop's own stores open their files.
  static int uri_flags();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more fixed statements that return no rows of interest.
  std::expected<void, Error> exec(SqlText sql);
  std::expected<Statement, Error> prepare(SqlText sql);
  // Like prepare, but the compiled statement is kept by the connection and
  // handed out again (reset, bindings cleared) the next time the same text is
  // asked for; for statements on hot paths. A text already handed out and not
  // yet given back is compiled afresh, so nested use is safe.
  std::expected<Statement, Error> prepare_cached(SqlText sql);
  std::expected<void, Error> busy_timeout(int milliseconds);

  // The value of the first column of the first row of a fixed query (a pragma).
  std::expected<std::int64_t, Error> query_int(SqlText sql);

  bool autocommit() const;
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  sqlite3* raw() const { return db_; }

 private:
  using StatementCache = std::unordered_map<const char*, sqlite3_stmt*>;
  explicit Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}
  void close();
  sqlite3* db_ = nullptr;
  // Statements kept by prepare_cached, keyed by the address of their constant
  // text. Finalized before the connection closes.
  std::unique_ptr<StatementCache> cache_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  std::expected<void, Error> bind(int index, std::int64_t value);
  std::expected<void, Error> bind(int index, std::string_view text);
  std::expected<void, Error> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  std::expected<void, Error> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  std::expected<void, Error> bind(int index, std::optional<std::int64_t> value);
  std::expected<void, Error> bind(int index, const std::optional<std::string>& text);
  std::expected<void, Error> bind_blob(int index, std::span<const std::uint8_t> bytes);
  std::expected<void, Error> bind_null(int index);

  // Binds each argument in turn to ?1, ?2, ...
  template <typename... Args>
  std::expected<void, Error> bind_all(const Args&... args) {
    int index = 0;
    std::expected<void, Error> result;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // One step: true when a row is ready, false when the statement is done.
  std::expected<bool, Error> step();
  // Steps to the end; an error if any step fails.
  std::expected<void, Error> run();
  std::expected<void, Error> reset();

  int column_count() const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  std::optional<std::int64_t> column_optional_int64(int index) const;
  // The column's bytes as stored (TEXT or BLOB), without conversion.
  std::string column_text(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  // SQLITE_INTEGER, SQLITE_TEXT, ...
  int column_type(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(sqlite3* db, sqlite3_stmt* stmt, void* cache, const char* key)
      : db_(db), stmt_(stmt), cache_(cache), cache_key_(key) {}
  Error error(int code) const;
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set for statements from prepare_cached: given back instead of finalized.
  void* cache_ = nullptr;
  const char* cache_key_ = nullptr;
};

// BEGIN IMMEDIATE (or DEFERRED) now; ROLLBACK on destruction unless committed.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  static std::expected<Transaction, Error> begin(Connection& conn, Kind kind);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  std::expected<void, Error> commit();
  // Rolls back now; later destruction does nothing.
  void rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// "SVLN" and the like as SQLite's signed 32-bit application_id.
constexpr std::int32_t application_id(const char (&tag)[5]) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<unsigned char>(tag[0])) << 24) |
                                   (static_cast<std::uint32_t>(static_cast<unsigned char>(tag[1])) << 16) |
                                   (static_cast<std::uint32_t>(static_cast<unsigned char>(tag[2])) << 8) |
                                   static_cast<std::uint32_t>(static_cast<unsigned char>(tag[3])));
}

}  // namespace sorvane::sqlite
