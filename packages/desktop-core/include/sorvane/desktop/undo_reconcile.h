// Undo and reconcile: what SafeExecutor::undo_operation and
// SafeExecutor::reconcile_operation (executor.h) answer, the fixed texts they
// carry and store, and the message and status the desktop shows for each
// answer.
//
// Undo moves the file of one applied change back -- out of its subfolder, or
// out of the Trash with the change's receipt -- never replacing anything, and
// stores an undo receipt in the journal: the step done ("moved back to
// {path}" or "restored from Trash"; a change moved its file one way only, so
// there is never more than one), or "nothing to change" when the file was
// found back already. An operation is undone at most once;
// every later request for it answers AlreadyUndone with the first receipt. An
// Unavailable answer changed nothing and stored nothing, so the request can be
// repeated once its cause is gone.
//
// Reconcile settles one change left in_flight by an interrupted run. It looks
// at the source and the destination, never touches a file, and records the
// decision: applied (the file is whole at its destination and gone from its
// source; the outcome is flagged recovered), released (nothing changed; the
// change may be retried), or set aside as needing attention with a note. A
// move to the Trash is never concluded as done: undoing it would need the
// receipt no one recorded.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sorvane/desktop/exec_error.h"
#include "sorvane/desktop/intent_records.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/desktop/trash.h"

namespace sorvane::executor {

// ---- Undo ------------------------------------------------------------------------

namespace undo_texts {
// Receipt steps and the receipt of an undo that needed no step.
inline constexpr std::string_view kMovedBackTo = "moved back to ";  // followed by the path in display form
inline constexpr std::string_view kRestoredFromTrash = "restored from Trash";
inline constexpr std::string_view kNothingToChange = "nothing to change";

// The complete list of Unavailable reasons. A Trash that refuses the restore
// as Unavailable gives the reason itself, carried unchanged: kMovedFileGone
// (the Trash layer's trash::kItemGone), "restore is not offered; ..." or
// "disk Trash: ..." (see CompositeTrash::restore in trash.h).
inline constexpr std::string_view kInProgress = "this operation is currently in progress";
inline constexpr std::string_view kNotApplied = "this change has not been applied";
inline constexpr std::string_view kNothingMoved = "this change did not move any file, so there is nothing to undo";
// Followed by the receipt's location.
inline constexpr std::string_view kNotRestorable =
    "this app cannot restore from the OS Trash; recover it manually from ";
inline constexpr std::string_view kOriginalFolderGone = "the original folder is no longer available";
inline constexpr std::string_view kOriginalTaken = "a file now occupies the original location";
// The moved file is not where the change put it: gone from its subfolder, or
// from its Trash folder (the Trash was emptied).
inline constexpr std::string_view kMovedFileGone = trash::kItemGone;
inline constexpr std::string_view kMovedFileUnverified = "the moved file cannot be verified";
inline constexpr std::string_view kMovedFileModified = "the file was modified after it was moved";

// The ExecError::Invalid reason of a request id already used for another
// operation.
inline constexpr std::string_view kRequestOfAnotherOperation = "undo request id belongs to another operation";
}  // namespace undo_texts

// The result of an undo that did not fail. Each kind carries one text.
struct UndoOutcome {
  enum class Kind : std::uint8_t {
    Undone,         // text: the receipt now stored (the change is undone now, or was found undone on disk)
    AlreadyUndone,  // text: the receipt stored before; nothing was done
    Unavailable,    // text: the reason; nothing was changed and nothing stored
  };

  Kind kind = Kind::Unavailable;
  std::string text;

  static UndoOutcome undone(std::string receipt) { return {Kind::Undone, std::move(receipt)}; }
  static UndoOutcome already_undone(std::string receipt) { return {Kind::AlreadyUndone, std::move(receipt)}; }
  static UndoOutcome unavailable(std::string reason) { return {Kind::Unavailable, std::move(reason)}; }

  friend bool operator==(const UndoOutcome&, const UndoOutcome&) = default;
};

// ---- Reconcile -------------------------------------------------------------------

namespace reconcile_texts {
// Stored by release_unapplied when nothing had changed.
inline constexpr std::string_view kReleased = "recovered: nothing had changed, so it is safe to retry";
// Followed by the decode error's display text.
inline constexpr std::string_view kIntentUnverifiable = "stored intent cannot be verified: ";
// A Trash operation whose file is not found unchanged.
inline constexpr std::string_view kTrashFileGone =
    "the file is gone but no Trash receipt was recorded; it was not assumed deleted";
// An Organise operation without a destination whose file is not found unchanged.
inline constexpr std::string_view kFileNoLongerMatches = "the file no longer matches what was reviewed";
// An Organise operation with a destination in every unclear case.
inline constexpr std::string_view kSourceAndDestinationUnclear =
    "the source and destination do not match what was reviewed; neither was touched";
}  // namespace reconcile_texts

// The result of a reconcile that did not fail.
struct ReconcileOutcome {
  // Another thread holds the operation's ActiveGuard; nothing was done.
  struct Busy {
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  // The change had completed; `outcome` (flagged recovered) is now recorded.
  struct Applied {
    AppliedOutcome outcome;
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  // Nothing had changed; the entry is approved again with the release note.
  struct Released {
    friend bool operator==(const Released&, const Released&) = default;
  };
  // What lies on disk is unclear; the entry is set aside with `note`.
  struct NeedsAttention {
    std::string note;
    friend bool operator==(const NeedsAttention&, const NeedsAttention&) = default;
  };
  // The entry is not in_flight; `record` is it as read. Nothing was done.
  struct NotInFlight {
    journal::OperationRecord record;
    friend bool operator==(const NotInFlight&, const NotInFlight&) = default;
  };

  enum class Kind : std::uint8_t { Busy, Applied, Released, NeedsAttention, NotInFlight };

  std::variant<Busy, Applied, Released, NeedsAttention, NotInFlight> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The recorded outcome of Applied, else null.
  const AppliedOutcome* outcome() const;
  // The note of NeedsAttention, else null.
  const std::string* note() const;
  // The entry of NotInFlight, else null.
  const journal::OperationRecord* record() const;

  friend bool operator==(const ReconcileOutcome&, const ReconcileOutcome&) = default;
};

// ---- What the desktop shows --------------------------------------------------------

// One answer of the desktop's undo or reconcile command: a sentence for users
// and a fixed status text.
struct ChangeAnswer {
  std::string message;
  std::string status;

  friend bool operator==(const ChangeAnswer&, const ChangeAnswer&) = default;
};

// The answer to an undo:
//   Undone            "Undone. The photo is back where it was."            "undone"
//   AlreadyUndone     "This was already undone."                           "already_undone"
//   Unavailable r     "Undo is not available, and nothing was changed: {r}."  "unavailable"
//   ExecError e       "Undo failed and may need manual recovery: {e}"      "failed"
ChangeAnswer undo_answer(const std::expected<UndoOutcome, ExecError>& result);

// The answer to a reconcile (the caller marks the history row completed
// before answering Applied):
//   Busy              "This change is running right now."                  "busy"
//   Applied           "The change had completed. It is now recorded as applied and can be undone."  "applied"
//   Released          "The photo was untouched. The change is approved again and can be retried."   "retryable"
//   NeedsAttention n  "Still unclear, so both files were left exactly as found. {n}"  "needs_attention"
//   NotInFlight       "This change is not interrupted."                    "not_in_flight"
//   ExecError e       "Reconciliation failed: {e}"                         "failed"
ChangeAnswer reconcile_answer(const std::expected<ReconcileOutcome, ExecError>& result);

}  // namespace sorvane::executor
