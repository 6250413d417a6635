// The on-disk format of operations.sqlite3: its identity, its versions, its
// schema and every statement the journal runs. These texts are the stored
// format; changing one changes what existing files mean.
//
// Identity lives in two SQLite header values read and written as signed
// 32-bit integers: application_id "SVLN" (stored big-endian, so the header's
// four bytes read "SVLN") and user_version. Version 2 is current; version 1
// is the only older version still accepted (step A below migrates it).
//
// Tables: operations_v1 (one row per planned operation, no row is ever
// deleted) and undo_receipts_v1 (one row per undone operation; refers to
// operations_v1 by value only). A version-1 file may hold the obsolete
// image_tags_v1, which the migration drops.
#pragma once

#include <cstdint>
#include <string_view>

#include "sorvane/base/sqlite.h"

namespace sorvane::journal::format {

inline constexpr std::string_view kFileName = "operations.sqlite3";

inline constexpr std::int32_t kApplicationId = sqlite::application_id("SVLN");
static_assert(kApplicationId == 0x53564C4E && kApplicationId == 1398164558);
inline constexpr std::int32_t kCurrentVersion = 2;
inline constexpr std::int32_t kMigratableVersion = 1;

// READWRITE | CREATE | URI | NOMUTEX: one thread at a time uses the
// connection, under the desktop workspace's journal mutex.
inline constexpr int kOpenFlags = 0x8046;
inline constexpr int kBusyTimeoutMs = 5000;

// ---- Opening: identity check, creation and migration (one write transaction).

inline constexpr sqlite::SqlText kReadUserVersion = "PRAGMA user_version";
inline constexpr sqlite::SqlText kReadApplicationId = "PRAGMA application_id";
inline constexpr sqlite::SqlText kCountUserTables =
    "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%'";

inline constexpr sqlite::SqlText kCreateOperations =
    "CREATE TABLE operations_v1("
    "id TEXT PRIMARY KEY NOT NULL, "
    "intent TEXT NOT NULL, "
    "digest TEXT NOT NULL, "
    "state TEXT NOT NULL CHECK(state IN ('pending','approved','in_flight','applied','needs_attention')), "
    "claim_token TEXT, "
    "outcome TEXT, "
    "CHECK(state NOT IN ('in_flight','applied','needs_attention') OR claim_token IS NOT NULL), "
    "CHECK(state != 'applied' OR outcome IS NOT NULL))";

// Must agree with kApplicationId (the pragma takes no bound parameter).
inline constexpr sqlite::SqlText kSetApplicationId = "PRAGMA application_id=1398164558";

// Step A, version 1 to 2.
inline constexpr sqlite::SqlText kDropImageTags = "DROP TABLE IF EXISTS image_tags_v1;";
// Must agree with kCurrentVersion.
inline constexpr sqlite::SqlText kSetCurrentVersion = "PRAGMA user_version=2";

// Step B, on every open of a version-2 file.
inline constexpr sqlite::SqlText kCreateUndoReceipts =
    "CREATE TABLE IF NOT EXISTS undo_receipts_v1("
    "operation_id TEXT PRIMARY KEY NOT NULL, "
    "request_id TEXT NOT NULL UNIQUE, "
    "receipt TEXT NOT NULL)";

// Connection settings, after the commit. WAL persists in the file; the other
// two are per connection.
inline constexpr sqlite::SqlText kConnectionSettings =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;";

// ---- Journal operations.

inline constexpr sqlite::SqlText kReadOperation =
    "SELECT id,intent,digest,state,outcome FROM operations_v1 WHERE id=?1";
inline constexpr sqlite::SqlText kInsertOperation =
    "INSERT INTO operations_v1(id,intent,digest,state) VALUES(?1,?2,?3,'pending') ON CONFLICT(id) DO NOTHING";
inline constexpr sqlite::SqlText kApprove = "UPDATE operations_v1 SET state='approved' WHERE id=?1";
inline constexpr sqlite::SqlText kNewClaimToken = "SELECT lower(hex(randomblob(32)))";
inline constexpr sqlite::SqlText kClaim =
    "UPDATE operations_v1 SET state='in_flight', claim_token=?2 WHERE id=?1";
inline constexpr sqlite::SqlText kReadClaimToken = "SELECT claim_token FROM operations_v1 WHERE id=?1";
inline constexpr sqlite::SqlText kRecordApplied =
    "UPDATE operations_v1 SET state='applied', outcome=?2 WHERE id=?1";
inline constexpr sqlite::SqlText kReleaseUnapplied =
    "UPDATE operations_v1 SET state='approved', claim_token=NULL, outcome=?2 "
    "WHERE id=?1 AND state='in_flight' AND claim_token=?3";
inline constexpr sqlite::SqlText kRecordNeedsAttention =
    "UPDATE operations_v1 SET state='needs_attention', outcome=?2 "
    "WHERE id=?1 AND state='in_flight' AND claim_token=?3";
inline constexpr sqlite::SqlText kReplaceClaimToken =
    "UPDATE operations_v1 SET claim_token=?2 WHERE id=?1 AND state='in_flight'";
inline constexpr sqlite::SqlText kInsertUndoReceipt =
    "INSERT INTO undo_receipts_v1(operation_id,request_id,receipt) VALUES(?1,?2,?3) ON CONFLICT DO NOTHING";
// At most two rows match (operation_id is the key, request_id is unique);
// the row of the asked operation comes first so the answer is deterministic.
inline constexpr sqlite::SqlText kFindUndoReceipt =
    "SELECT operation_id,request_id,receipt FROM undo_receipts_v1 WHERE request_id=?1 OR operation_id=?2 "
    "ORDER BY operation_id=?2 DESC LIMIT 1";

}  // namespace sorvane::journal::format
