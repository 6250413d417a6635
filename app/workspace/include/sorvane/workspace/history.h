// HistoryIndex: the history store, "history.sqlite3" (format:
// history_format.h). It keeps two things about changes:
//  - the history: one row per operation that entered the operation journal
//    (file, kind of change, batch and origin, creation and completion times),
//    listed by the interface and read by a phone's batch status;
//  - the approval bindings: every approved batch's canonical payload, once and
//    for ever, and every operation's batch and canonical payload. They make a
//    batch idempotent: the same batch sent again is recognised as a replay, a
//    batch id or operation id reused for other content is a conflict.
//
// Thread-safety: one connection behind one poisonable mutex for the life of
// the process. Every operation but open() and map() takes lock() itself for
// its whole run and takes no other workspace lock meanwhile; a poisoned mutex
// answers HistoryUnavailable and runs nothing. Writes are durable commits
// (WAL, synchronous FULL); bind_approval is one immediate transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/base/mutex.h"
#include "sorvane/base/sqlite.h"
#include "sorvane/workspace/error.h"

namespace sorvane::workspace {

// One history_v1 row, fields in column order.
struct HistoryRow {
  std::string journal_id;    // source id ":" operation id
  std::string operation_id;
  std::string root;          // the opened folder's canonical root, its exact bytes
                             // (stored escaped when not UTF-8: history_format.h)
  std::string filename;      // as shown to the user
  std::string kind;          // "trash" or "move" ("none" in migrated rows)
  std::optional<std::string> destination;  // the subfolder's name for a move
  std::string batch_id;
  std::string origin;        // "phone" or "desktop"
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;

  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

// What recording an approval did.
enum class BindOutcome : std::uint8_t {
  Bound,     // recorded now
  Replayed,  // the batch id is bound to the identical payload already; nothing written
  Conflict,  // the batch id is bound to another payload, or an operation is bound or
             // has a history row already; nothing written
};

// One operation of a batch being bound: its id and canonical payload.
struct OperationPayload {
  std::string operation_id;
  std::string payload;
};

// A recorded approval.
struct Approval {
  std::string payload;
  std::optional<std::int64_t> finished_at;

  friend bool operator==(const Approval&, const Approval&) = default;
};

// The binding of one operation.
struct OperationBinding {
  std::string batch_id;
  std::string payload;

  friend bool operator==(const OperationBinding&, const OperationBinding&) = default;
};

class HistoryIndex {
 public:
  using Guard = Mutex<sqlite::Connection>::Guard;

  // Opens (creating, initialising or migrating) the store at `path`. A file
  // of another identity or of a version this code does not know (version 0
  // with this identity included) is refused with HistoryUnsupported and left
  // untouched; every other failure is HistoryUnopenable.
  static std::expected<HistoryIndex, WorkspaceError> open(const std::string& path);

  HistoryIndex(HistoryIndex&&) noexcept = default;
  HistoryIndex& operator=(HistoryIndex&&) noexcept = default;

  // Waits for the store's mutex; poisoned: HistoryUnavailable.
  std::expected<Guard, WorkspaceError> lock();

  // Records the approval of a batch and of its operations in one immediate
  // transaction (see BindOutcome). `created_at` is the caller's wall clock in
  // seconds (0 before 1970). Any failure after the lock is
  // ApprovalUnrecordable, with nothing written.
  std::expected<BindOutcome, WorkspaceError> bind_approval(std::string_view source_id, std::string_view batch_id,
                                                           std::string_view payload, std::string_view origin,
                                                           std::int64_t created_at,
                                                           std::span<const OperationPayload> operations);
  // The approval of a batch, or none. HistoryUnreadable on failure.
  std::expected<std::optional<Approval>, WorkspaceError> approval(std::string_view source_id,
                                                                  std::string_view batch_id);
  // Sets the finish time of an unfinished approval; a finished one keeps its
  // first time and a missing one is no error. HistoryUnwritable on failure.
  std::expected<void, WorkspaceError> finish_approval(std::string_view source_id, std::string_view batch_id,
                                                      std::int64_t finished_at);
  // The binding of an operation, or none. HistoryUnreadable on failure.
  std::expected<std::optional<OperationBinding>, WorkspaceError> operation_binding(std::string_view source_id,
                                                                                   std::string_view operation_id);
  // Writes a history row; a row with the same journal id stays as it was and
  // the call still succeeds. HistoryUnwritable on failure.
  std::expected<void, WorkspaceError> record(const HistoryRow& row);
  // Sets the completion time of a row once; a missing or completed row is no
  // error. HistoryUnwritable on failure.
  std::expected<void, WorkspaceError> mark_completed(std::string_view journal_id, std::int64_t completed_at);
  // One row, or none. HistoryUnreadable on failure (a row that cannot be read included).
  std::expected<std::optional<HistoryRow>, WorkspaceError> get(std::string_view journal_id);
  // The 200 newest rows, newest first (equal times: the later insert first).
  // HistoryUnreadable on any failure; never a partial list.
  std::expected<std::vector<HistoryRow>, WorkspaceError> recent();
  // Whether the source has an approval whose batch has not finished.
  // HistoryUnreadable on failure.
  std::expected<bool, WorkspaceError> has_open_approval(std::string_view source_id);

  // Reads a row of the ten history columns in their order; a column of
  // another type (NULL in a text column included) is HistoryUnreadable.
  static std::expected<HistoryRow, WorkspaceError> map(const sqlite::Statement& row);

  // Test hook: makes every later lock() answer HistoryUnavailable.
  void poison_for_test() { connection_->poison_for_test(); }

 private:
  explicit HistoryIndex(sqlite::Connection connection)
      : connection_(std::make_unique<Mutex<sqlite::Connection>>(std::move(connection))) {}

  // Never null; behind a pointer so that the store can be moved.
  std::unique_ptr<Mutex<sqlite::Connection>> connection_;
};

}  // namespace sorvane::workspace
