// The change drivers of the workspace: the values that Desktop::run_batch,
// Desktop::apply_items, Desktop::confirm_pending, the undo, the reconcile and
// the history list (desktop.h) take and answer, and the canonical payloads
// that bind an approved batch.
//
// One approved batch, whoever sent it (a phone, or the person at the desktop
// confirming the pending decisions), goes through Desktop::run_batch: it is
// checked against the folder's session, its canonical bytes are bound once in
// the history store (committed before any journal entry is made), and its
// operations are applied in three passes -- every item planned (journal
// intent and history row), all of them approved in one journal transaction,
// then each executed, its history row completed -- after which the decisions
// whose change ran leave the session in one persisted change and the approval
// is marked finished. The same bytes sent again replay (nothing is applied
// twice); other bytes under a used batch or operation id are refused.
//
// Durable steps of one batch, in order (the points of the test seam below,
// with the executor's own inside "executed"):
//   Bound              the approval binding is committed (history.sqlite3)
//   IntentEntered      one operation's intent is in the journal (pending)
//   HistoryRowWritten  its history row is written (completed_at empty)
//   Approved           every planned entry is approved (one transaction)
//   (executed)         per operation: claim, file change, outcome record
//   Completed          its history row has its completion time
//   SessionUpdated     the decisions that ran left the session (folders.sqlite3)
//   Finished           the approval's finish time is set
// A process that stops anywhere leaves: no binding; or a bound approval that
// a repeat of the same batch continues, with entries that reconcile settles
// when a change was interrupted in flight. The decisions of changes that ran
// before the stop do not come back as pending: their photos left the folder,
// and reopening drops the decisions of images no longer listed.
//
// Thread-safety: plain values and pure functions, except the test seam.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/item_result.h"
#include "sorvane/desktop/undo_reconcile.h"
#include "sorvane/protocol/records.h"
#include "sorvane/workspace/history.h"

namespace sorvane::workspace {

// The failure of a whole batch run (no item results are produced). It
// carries no text: a phone is answered with the protocol's error codes, the
// desktop's confirmation with its own sentences.
enum class BatchError : std::uint8_t {
  // The batch no longer matches the session (judged only while no approval
  // of it is recorded).
  StaleRevision,
  // The session, the history store or the approval binding could not be used.
  Unavailable,
};

// One operation of an approved batch while it is applied.
struct ApplyItem {
  std::string operation_id;
  protocol::PendingDecision decision;
};

// The session's pending decisions (image id -> decision) as a run began;
// every later check of the run compares with this copy.
using PendingSnapshot = std::map<std::string, protocol::PendingDecision, std::less<>>;

// The canonical bytes of a batch: its compact JSON (keys "id", "sessionId",
// "source", "expectedSessionRevision", "confirmedAt", "operations" in this
// order), and, in batch order, each operation's id with its compact JSON
// (the same bytes as inside the batch). The history store binds and compares
// exactly these bytes; nothing is normalised.
struct CanonicalPayloads {
  std::string batch;
  std::vector<OperationPayload> operations;
};

// The text of an item's journal id (and of a batch's key among the approvals
// in progress): the source id, ":" and the other id.
std::string source_key(std::string_view source_id, std::string_view id);

// An opened folder found by its canonical root.
struct FolderAtRoot {
  std::string id;
  std::string name;
  AuthorizedFolder folder;  // shares the browser's directory handle
};

// One row of the history list, fields in the interface record's order.
struct OperationView {
  std::string id;  // the journal id; undo and reconcile take it back
  std::string operation_id;
  std::string filename;
  std::string kind;  // "trash" or "move"
  std::optional<std::string> destination;
  std::string origin;  // "phone" or "desktop"
  std::string state;   // the journal entry's state text
  bool undone = false;
  std::optional<std::string> folder_name;  // none when the folder is not open
  // "Settled by reconciliation." for an applied entry that reconcile
  // concluded; the stored note of an approved, in_flight or needs_attention
  // entry; otherwise none.
  std::optional<std::string> detail;
  // Where an applied move to a Trash put the file.
  std::optional<std::string> trash_location;
  bool can_undo = false;
  bool can_reconcile = false;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;

  friend bool operator==(const OperationView&, const OperationView&) = default;
};

inline constexpr std::string_view kSettledByReconciliation = "Settled by reconciliation.";

namespace bridge {

// The canonical payloads of `batch`. The protocol's compact writers cannot
// fail, so neither does this.
CanonicalPayloads canonical_payloads(const protocol::ApplyBatch& batch);

}  // namespace bridge

// ---- Test seam ------------------------------------------------------------------

// The durable steps of a batch that the drivers make themselves (see above).
enum class BatchPoint : std::uint8_t {
  Bound,
  IntentEntered,
  HistoryRowWritten,
  Approved,
  Completed,
  SessionUpdated,
  Finished,
};
// When set, called right after each point is durable (process-wide; nullptr
// clears). Tests use it to stop the process between steps. Not for
// production use; must not be changed while a batch runs.
void set_batch_hook_for_test(std::function<void(BatchPoint)> hook);

}  // namespace sorvane::workspace
