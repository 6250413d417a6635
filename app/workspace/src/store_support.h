// What the folder store and the history store share: reading a file's
// identity, and running one fixed statement with bound parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "sorvane/base/sqlite.h"

namespace sorvane::workspace::store {

// A database's identity: user_version and application_id, each as the signed
// 32-bit value its header holds.
struct Identity {
  std::int32_t version = 0;
  std::int32_t application_id = 0;
};

// None when either pragma cannot be read.
inline std::optional<Identity> read_identity(sqlite::Connection& conn) {
  auto version = conn.query_int("PRAGMA user_version");
  auto app_id = version ? conn.query_int("PRAGMA application_id") : version;
  if (!version || !app_id) return std::nullopt;
  return Identity{static_cast<std::int32_t>(*version), static_cast<std::int32_t>(*app_id)};
}

// A fixed statement prepared with `args` bound to ?1, ?2, ... The compiled
// statement is kept by the connection for the next call with the same text
// (a batch runs each of them once or twice per operation); it is reset when
// the returned Statement goes, so it holds no lock in between.
template <typename... Args>
std::expected<sqlite::Statement, sqlite::Error> bound(sqlite::Connection& conn, sqlite::SqlText sql,
                                                      const Args&... args) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return stmt;
  if (auto done = stmt->bind_all(args...); !done) return std::unexpected(done.error());
  return stmt;
}

// True when the statement ran to its end.
template <typename... Args>
bool run(sqlite::Connection& conn, sqlite::SqlText sql, const Args&... args) {
  auto stmt = bound(conn, sql, args...);
  return stmt && stmt->run();
}

}  // namespace sorvane::workspace::store
