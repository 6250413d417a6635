// The on-disk format of the folder store, "folders.sqlite3": its identity, its
// schema and every statement the store runs. These texts are the stored
// format; changing one changes what existing files mean.
//
// Identity: application_id "SVFS" (0x53564653) and user_version 1, both read
// and written as signed 32-bit values. A file whose two values are 0 is
// initialised in place, whatever tables it holds; any other pair is refused
// and left untouched.
//
// Tables (no other tables, indexes, triggers or foreign keys):
//   granted_folders  one row per folder the user granted: its canonical root
//                    path's bytes and the time of the first grant (whole
//                    seconds since 1970, 0 before 1970);
//   sessions         one row per folder id whose review session was ever
//                    persisted: the session revision (a signed 64-bit value;
//                    larger revisions are stored clamped, negative ones read
//                    as 1);
//   pending          one row per pending decision: folder id, image id and
//                    the decision's compact JSON (protocol::PendingDecision).
// sessions and pending are tied to folder ids by value only.
#pragma once

#include <cstdint>
#include <string_view>

#include "sorvane/base/sqlite.h"

namespace sorvane::workspace::folder_format {

inline constexpr std::string_view kFileName = "folders.sqlite3";

inline constexpr std::int32_t kApplicationId = sqlite::application_id("SVFS");
static_assert(kApplicationId == 0x53564653 && kApplicationId == 1398163027);
inline constexpr std::int32_t kUserVersion = 1;
inline constexpr int kBusyTimeoutMs = 5000;

// ---- Opening

// (The identity is read with "PRAGMA user_version" and "PRAGMA application_id".)

inline constexpr sqlite::SqlText kCreateSchema =
    "CREATE TABLE IF NOT EXISTS granted_folders("
    "path TEXT PRIMARY KEY NOT NULL, "
    "granted_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sessions("
    "folder_id TEXT PRIMARY KEY NOT NULL, "
    "revision INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS pending("
    "folder_id TEXT NOT NULL, "
    "image_id TEXT NOT NULL, "
    "decision TEXT NOT NULL, "
    "PRIMARY KEY(folder_id, image_id));";
// Must agree with kApplicationId and kUserVersion (pragmas take no bound parameter).
inline constexpr sqlite::SqlText kSetApplicationId = "PRAGMA application_id=1398163027";
inline constexpr sqlite::SqlText kSetUserVersion = "PRAGMA user_version=1";
inline constexpr sqlite::SqlText kSettings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";

// ---- Sessions and pending decisions

// ?1 folder id, ?2 revision.
inline constexpr sqlite::SqlText kUpsertRevision =
    "INSERT INTO sessions(folder_id,revision) VALUES(?1,?2) "
    "ON CONFLICT(folder_id) DO UPDATE SET revision=excluded.revision";
inline constexpr sqlite::SqlText kClearPending = "DELETE FROM pending WHERE folder_id=?1";
inline constexpr sqlite::SqlText kDeletePending = "DELETE FROM pending WHERE folder_id=?1 AND image_id=?2";
// ?1 folder id, ?2 image id, ?3 decision text.
inline constexpr sqlite::SqlText kUpsertPending =
    "INSERT INTO pending(folder_id,image_id,decision) VALUES(?1,?2,?3) "
    "ON CONFLICT(folder_id,image_id) DO UPDATE SET decision=excluded.decision";
inline constexpr sqlite::SqlText kReadRevision = "SELECT revision FROM sessions WHERE folder_id=?1";
inline constexpr sqlite::SqlText kReadPending = "SELECT image_id,decision FROM pending WHERE folder_id=?1";

// ---- Granted folders

inline constexpr sqlite::SqlText kGranted = "SELECT path FROM granted_folders ORDER BY granted_at, path";
// ?1 path, ?2 granted_at. A second grant keeps the first row.
inline constexpr sqlite::SqlText kGrant = "INSERT OR IGNORE INTO granted_folders(path,granted_at) VALUES(?1,?2)";
// Forgetting a folder, in this order, in one transaction.
inline constexpr sqlite::SqlText kForgetGrant = "DELETE FROM granted_folders WHERE path=?1";
inline constexpr sqlite::SqlText kForgetPending = "DELETE FROM pending WHERE folder_id=?1";
inline constexpr sqlite::SqlText kForgetSession = "DELETE FROM sessions WHERE folder_id=?1";

}  // namespace sorvane::workspace::folder_format
