// The on-disk format of the history store, "history.sqlite3": its identity,
// its versions, its schema and every statement the store runs. These texts
// are the stored format; changing one changes what existing files mean.
//
// Identity: application_id "SVHI" (0x53564849) and user_version 3, both read
// and written as signed 32-bit values. Versions 1 and 2 are migrated in one
// immediate transaction (the bindings script, then the renamed kinds); a
// file whose two values are 0 is initialised in place; anything else is
// refused and left untouched.
//
// Tables:
//   history_v1       one row per operation that entered the operation journal,
//                    keyed by its journal id (source id ":" operation id); kind
//                    "trash" or "move" ("none" in rows migrated from 1 or 2);
//                    created_at and completed_at in whole seconds since 1970,
//                    completed_at set once; rows are never deleted;
//   approvals_v2     one row per approved batch of a source: its canonical
//                    payload, compared byte for byte, its origin ("phone" or
//                    "desktop"), when it was bound and, once, when it finished;
//   approval_ops_v2  one row per operation of an approved batch: its batch and
//                    its canonical payload.
// Four triggers keep the bindings immutable: the one change allowed is setting
// finished_at of an unfinished approval; every other update and every delete
// aborts with "approval bindings are immutable".
#pragma once

#include <cstdint>
#include <string_view>

#include "sorvane/base/sqlite.h"

namespace sorvane::workspace::history_format {

inline constexpr std::string_view kFileName = "history.sqlite3";

inline constexpr std::int32_t kApplicationId = sqlite::application_id("SVHI");
static_assert(kApplicationId == 0x53564849 && kApplicationId == 1398163529);
inline constexpr std::int32_t kCurrentVersion = 3;
inline constexpr int kBusyTimeoutMs = 5000;
// The most rows recent() answers.
inline constexpr std::int64_t kRecentLimit = 200;

// ---- Opening

// (The identity is read with "PRAGMA user_version" and "PRAGMA application_id".)

inline constexpr sqlite::SqlText kCreateHistory =
    "CREATE TABLE IF NOT EXISTS history_v1("
    "journal_id TEXT PRIMARY KEY NOT NULL, "
    "operation_id TEXT NOT NULL, "
    "root TEXT NOT NULL, "
    "filename TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "destination TEXT, "
    "batch_id TEXT NOT NULL, "
    "origin TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "completed_at INTEGER);";

// The bindings script: run by creation and by migration alike.
#define SORVANE_HISTORY_BINDINGS_SCRIPT                                                                   \
  "CREATE TABLE IF NOT EXISTS approvals_v2("                                                              \
  "source_id TEXT NOT NULL, "                                                                             \
  "batch_id TEXT NOT NULL, "                                                                              \
  "payload TEXT NOT NULL, "                                                                               \
  "origin TEXT NOT NULL, "                                                                                \
  "created_at INTEGER NOT NULL, "                                                                         \
  "finished_at INTEGER, "                                                                                 \
  "PRIMARY KEY(source_id, batch_id));"                                                                    \
  "CREATE TABLE IF NOT EXISTS approval_ops_v2("                                                           \
  "source_id TEXT NOT NULL, "                                                                             \
  "operation_id TEXT NOT NULL, "                                                                          \
  "batch_id TEXT NOT NULL, "                                                                              \
  "payload TEXT NOT NULL, "                                                                               \
  "PRIMARY KEY(source_id, operation_id));"                                                                \
  "CREATE TRIGGER IF NOT EXISTS approvals_v2_immutable BEFORE UPDATE ON approvals_v2 "                    \
  "WHEN OLD.finished_at IS NOT NULL "                                                                     \
  "OR NEW.source_id IS NOT OLD.source_id "                                                                \
  "OR NEW.batch_id IS NOT OLD.batch_id "                                                                  \
  "OR NEW.payload IS NOT OLD.payload "                                                                    \
  "OR NEW.origin IS NOT OLD.origin "                                                                      \
  "OR NEW.created_at IS NOT OLD.created_at "                                                              \
  "BEGIN SELECT RAISE(ABORT, 'approval bindings are immutable'); END;"                                    \
  "CREATE TRIGGER IF NOT EXISTS approvals_v2_keep BEFORE DELETE ON approvals_v2 "                         \
  "BEGIN SELECT RAISE(ABORT, 'approval bindings are immutable'); END;"                                    \
  "CREATE TRIGGER IF NOT EXISTS approval_ops_v2_frozen BEFORE UPDATE ON approval_ops_v2 "                 \
  "BEGIN SELECT RAISE(ABORT, 'approval bindings are immutable'); END;"                                    \
  "CREATE TRIGGER IF NOT EXISTS approval_ops_v2_keep BEFORE DELETE ON approval_ops_v2 "                   \
  "BEGIN SELECT RAISE(ABORT, 'approval bindings are immutable'); END;"

inline constexpr sqlite::SqlText kBindingsScript = SORVANE_HISTORY_BINDINGS_SCRIPT;

// Versions 1 and 2 to 3, one batch in one immediate transaction. Must agree
// with kCurrentVersion.
inline constexpr sqlite::SqlText kMigrate =
    "BEGIN IMMEDIATE;" SORVANE_HISTORY_BINDINGS_SCRIPT
    "UPDATE history_v1 SET kind='move' WHERE kind='move_tags';"
    "UPDATE history_v1 SET kind='none' WHERE kind='tags';"
    "PRAGMA user_version=3;"
    "COMMIT;";

#undef SORVANE_HISTORY_BINDINGS_SCRIPT

// Must agree with kApplicationId and kCurrentVersion.
inline constexpr sqlite::SqlText kSetApplicationId = "PRAGMA application_id=1398163529";
inline constexpr sqlite::SqlText kSetCurrentVersion = "PRAGMA user_version=3";
inline constexpr sqlite::SqlText kCreateIndex =
    "CREATE INDEX IF NOT EXISTS history_v1_created_at ON history_v1(created_at);";
inline constexpr sqlite::SqlText kSettings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";

// ---- Approval bindings

inline constexpr sqlite::SqlText kApprovalPayload =
    "SELECT payload FROM approvals_v2 WHERE source_id=?1 AND batch_id=?2";
inline constexpr sqlite::SqlText kOperationBound =
    "SELECT 1 FROM approval_ops_v2 WHERE source_id=?1 AND operation_id=?2";
inline constexpr sqlite::SqlText kHistoryRowExists = "SELECT 1 FROM history_v1 WHERE journal_id=?1";
inline constexpr sqlite::SqlText kInsertApproval =
    "INSERT INTO approvals_v2(source_id,batch_id,payload,origin,created_at) VALUES(?1,?2,?3,?4,?5)";
inline constexpr sqlite::SqlText kInsertOperation =
    "INSERT INTO approval_ops_v2(source_id,operation_id,batch_id,payload) VALUES(?1,?2,?3,?4)";
inline constexpr sqlite::SqlText kApproval =
    "SELECT payload,finished_at FROM approvals_v2 WHERE source_id=?1 AND batch_id=?2";
inline constexpr sqlite::SqlText kFinishApproval =
    "UPDATE approvals_v2 SET finished_at=?3 WHERE source_id=?1 AND batch_id=?2 AND finished_at IS NULL";
inline constexpr sqlite::SqlText kOperationBinding =
    "SELECT batch_id,payload FROM approval_ops_v2 WHERE source_id=?1 AND operation_id=?2";
inline constexpr sqlite::SqlText kHasOpenApproval =
    "SELECT EXISTS(SELECT 1 FROM approvals_v2 WHERE source_id=?1 AND finished_at IS NULL)";

// ---- History rows (every query selects the columns in this order)

// history_v1.root: a root that is valid UTF-8 is stored as it is; any other as
// this prefix and its escaped bytes (escape_path_bytes, sorvane/base/text.h),
// which no root -- canonical, so always starting with "/" -- can be taken for.
inline constexpr std::string_view kEscapedRootPrefix = "bytes:";

inline constexpr sqlite::SqlText kRecordRow =
    "INSERT OR IGNORE INTO history_v1(journal_id,operation_id,root,filename,kind,destination,batch_id,origin,"
    "created_at,completed_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";
inline constexpr sqlite::SqlText kMarkCompleted =
    "UPDATE history_v1 SET completed_at=?2 WHERE journal_id=?1 AND completed_at IS NULL";
inline constexpr sqlite::SqlText kGetRow =
    "SELECT journal_id,operation_id,root,filename,kind,destination,batch_id,origin,created_at,completed_at "
    "FROM history_v1 WHERE journal_id=?1";
inline constexpr sqlite::SqlText kRecentRows =
    "SELECT journal_id,operation_id,root,filename,kind,destination,batch_id,origin,created_at,completed_at "
    "FROM history_v1 ORDER BY created_at DESC, rowid DESC LIMIT ?1";

}  // namespace sorvane::workspace::history_format
