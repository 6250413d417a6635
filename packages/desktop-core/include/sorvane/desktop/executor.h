// SafeExecutor: the one place that changes a user's file. It works on one
// opened folder and one Trash port (trash.h; CompositeTrash in the system,
// bound at compile time) and offers:
//
//   plan          check a planned change, write its intent record and enter
//                 it in the operation journal (pending);
//   execute       carry one approved journal entry to its end exactly once:
//                 admit one worker, claim, decode the approved intent, run the
//                 file step, and settle the entry (applied with its outcome,
//                 released back to approved, or set aside as needing
//                 attention);
//   file_step     revalidate the reviewed file, move it to the Trash or into a
//                 subfolder of the same folder (move_file) without ever
//                 replacing anything, and prove the result;
//   inspect       is a file present (with a fresh snapshot), missing, or of
//                 unknown state -- what reconcile decides from;
//   original_slot_is_free
//                 does nothing occupy a file's original place;
//   undo_operation
//                 undo one applied change once, storing its receipt;
//   reconcile_operation
//                 settle one change an interrupted run left in_flight from
//                 what lies on disk, touching no file
//                 (undo_reconcile.h has their answers and texts).
//
// The file step ends in one of three classes, on which callers rely:
//   success                 the file changed; the AppliedOutcome says how;
//   ExecError::NeedsAttention
//                           the file may have moved; never retry blindly;
//   any other ExecError     the file is as it was (a destination folder the
//                           step created may stay).
//
// Durable steps of one execution, each a committed journal transaction or a
// rename: claim (entry in_flight) -> file change -> outcome record (entry
// applied). A process that stops between them leaves the entry in_flight,
// which is never claimed again; reconcile settles it from what inspect finds.
// Every rename that a record will call done (a move, a move back, a
// reconciled move) has both its folders synced before that record is made.
//
// ActiveGuard: process-wide admission of one worker per (folder root,
// journal id). A second worker gets no guard and answers at once.
//
// Thread-safety and lock order: a SafeExecutor lives for one driver call and
// is used by one thread. Callers hold the desktop workspace's journal mutex
// (which guards the journal connection) from before the ActiveGuard of
// execute, undo_operation or reconcile_operation until the journal has
// recorded the result; the guard's set is locked only briefly inside (lock
// order: journal mutex, then the active set). The guard is dropped before the
// call returns. Every call blocks on file work.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sorvane/base/sqlite.h"
#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/exec_error.h"
#include "sorvane/desktop/intent_records.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/desktop/snapshot.h"
#include "sorvane/desktop/trash.h"
#include "sorvane/desktop/undo_reconcile.h"

namespace sorvane::executor {

// Fixed texts carried by ExecError::NeedsAttention.
namespace texts {
// Followed by the Trash error's text.
inline constexpr std::string_view kTrashLeftFile = "the file is no longer in place after a failed Trash move: ";
// Followed by the verification error's text.
inline constexpr std::string_view kCouldNotVerify = "could not verify the moved file: ";
// Followed by kPutBack or kLeftInDestination.
inline constexpr std::string_view kSourceChanged = "the source changed during the move; it was ";
inline constexpr std::string_view kPutBack = "put back without overwriting anything";
inline constexpr std::string_view kLeftInDestination = "left in the destination folder";
// Followed by the sync error's text: the rename happened, but the folders
// holding it could not be synced.
inline constexpr std::string_view kNotDurable = "could not make the move durable: ";
}  // namespace texts

// What lies at a path inside the folder.
struct Presence {
  enum class Kind : std::uint8_t {
    Missing,  // the snapshot failed with a not-found error
    Present,  // `snapshot` is the fresh snapshot of the file there
    Unknown,  // any other failure (I/O, a link, not a regular file, outside, changed while hashed)
  };

  Kind kind = Kind::Unknown;
  std::optional<FileSnapshot> snapshot;  // only for Present

  static Presence missing() { return Presence{Kind::Missing, std::nullopt}; }
  static Presence unknown() { return Presence{Kind::Unknown, std::nullopt}; }
  static Presence present(FileSnapshot snapshot) { return Presence{Kind::Present, std::move(snapshot)}; }

  friend bool operator==(const Presence&, const Presence&) = default;
};

// Holds one (folder root, journal id) pair in the process-wide active set for
// as long as it lives. Pairs are keyed by the root's path components and the
// id's bytes. Thread-safe; the set is locked only while it is searched or
// changed. Move-only; a moved-from guard holds nothing.
class ActiveGuard {
 public:
  // A guard for the pair, or nothing when another guard holds it.
  static std::optional<ActiveGuard> try_acquire(std::string_view root, std::string_view journal_id);

  ActiveGuard(ActiveGuard&& other) noexcept;
  ActiveGuard& operator=(ActiveGuard&& other) noexcept;
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;
  ~ActiveGuard();

  const std::string& root() const { return root_; }
  const std::string& journal_id() const { return journal_id_; }

 private:
  ActiveGuard(std::string root, std::string journal_id)
      : root_(std::move(root)), journal_id_(std::move(journal_id)), held_(true) {}
  void release();

  std::string root_;
  std::string journal_id_;
  bool held_ = false;
};

// The result of an execute call that did not fail.
struct ExecutionOutcome {
  // This call changed the file and recorded `outcome`.
  struct Applied {
    AppliedOutcome outcome;
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  // The entry was applied before; `outcome` is its stored record. Nothing was touched.
  struct AlreadyApplied {
    AppliedOutcome outcome;
    friend bool operator==(const AlreadyApplied&, const AlreadyApplied&) = default;
  };
  // The entry is in_flight or needs_attention, or another worker holds it.
  // Nothing was touched.
  struct Busy {
    journal::OperationRecord record;
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  // Another worker holds the pair and the journal has no entry for it yet.
  struct Running {
    friend bool operator==(const Running&, const Running&) = default;
  };

  enum class Kind : std::uint8_t { Applied, AlreadyApplied, Busy, Running };

  std::variant<Applied, AlreadyApplied, Busy, Running> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The outcome of Applied and AlreadyApplied, else null.
  const AppliedOutcome* outcome() const;
  // The entry of Busy, else null.
  const journal::OperationRecord* busy_record() const;

  friend bool operator==(const ExecutionOutcome&, const ExecutionOutcome&) = default;
};

// What a failed execute leaves in the journal.
enum class FailureDisposition : std::uint8_t {
  Release,    // release_unapplied: approved again, note kept (the file is as it was)
  Attention,  // record_needs_attention: set aside (the file may have moved)
  Leave,      // nothing: in_flight (the file moved but the outcome was not recorded)
};

// ---- Test seam -----------------------------------------------------------------

// Points between the durable steps of one execution.
enum class ExecutionPoint : std::uint8_t {
  Claimed,      // the claim is committed; the file is untouched
  Renamed,      // move_file renamed the file; not yet verified
  FileChanged,  // the file step succeeded; the outcome is not recorded
  Recorded,     // the outcome is committed
};
// When set, called at each point (process-wide; nullptr clears). Tests use it
// to stop the process or change files between steps. Not for production use;
// must not be changed while executions run.
void set_execution_hook_for_test(std::function<void(ExecutionPoint)> hook);

// ---- What the executor template is built from (one implementation each) -----------

namespace detail {

void reach(ExecutionPoint point);

std::expected<journal::OperationRecord, ExecError> plan(const AuthorizedFolder& folder,
                                                        sqlite::Connection& journal, std::string_view journal_id,
                                                        const PlannedOperation& operation);
Presence inspect(const AuthorizedFolder& folder, std::string_view relative);
std::expected<bool, SafetyError> original_slot_is_free(const AuthorizedFolder& folder, std::string_view relative);

// The outcome's before fields (before_path, before; recovered false).
AppliedOutcome outcome_before(const PlannedOperation& operation);
// Revalidation, the file step's first step.
std::expected<void, ExecError> revalidate(const AuthorizedFolder& folder, const PlannedOperation& operation);
// The error of a failed Trash move: Trash(e) when the file is still in place
// and unchanged, else NeedsAttention.
ExecError trash_move_failed(const AuthorizedFolder& folder, const FileSnapshot& before, const TrashError& error);
std::expected<AppliedOutcome, ExecError> move_file(const AuthorizedFolder& folder, const PlannedOperation& operation,
                                                   AppliedOutcome outcome);

// Another worker holds the pair: Busy with the entry, Running without one.
std::expected<ExecutionOutcome, ExecError> report_held(sqlite::Connection& journal, std::string_view journal_id);

struct ClaimedOperation {
  journal::ExecutionClaim claim;
  PlannedOperation operation;
};
// Reads, claims and decodes the entry. A finished answer (Busy,
// AlreadyApplied) or an error before the claim leaves the journal as it was;
// an intent that does not decode releases the claim.
std::expected<std::variant<ExecutionOutcome, ClaimedOperation>, ExecError> claim_operation(
    const AuthorizedFolder& folder, sqlite::Connection& journal, std::string_view journal_id);
// Settles a claimed entry with the file step's result (one disposition, or
// the outcome record).
std::expected<ExecutionOutcome, ExecError> settle(sqlite::Connection& journal, const journal::ExecutionClaim& claim,
                                                  std::expected<AppliedOutcome, ExecError> step);

// The Trash port's restore, bound to the executor's folder and Trash.
using RestoreFromTrash =
    std::function<std::expected<void, TrashError>(const TrashReceipt& receipt, std::string_view before_path)>;
std::expected<UndoOutcome, ExecError> undo_operation(const AuthorizedFolder& folder, const RestoreFromTrash& restore,
                                                     sqlite::Connection& journal, std::string_view request_id,
                                                     std::string_view journal_id);
std::expected<ReconcileOutcome, ExecError> reconcile_operation(const AuthorizedFolder& folder,
                                                               sqlite::Connection& journal,
                                                               std::string_view journal_id);

}  // namespace detail

// ---- The executor --------------------------------------------------------------------

template <TrashPort Trash>
class SafeExecutor {
 public:
  // The folder's directory handle is shared with other copies of the folder.
  SafeExecutor(AuthorizedFolder folder, Trash trash) : folder_(std::move(folder)), trash_(std::move(trash)) {}

  const AuthorizedFolder& folder() const { return folder_; }
  const Trash& trash() const { return trash_; }

  // Validates `operation` (its error returned unchanged, nothing written),
  // encodes it for this folder and enters it under `journal_id`. Returns the
  // journal's entry: pending, or the existing entry when the same intent was
  // entered before. Journal errors as ExecError::Journal. `journal` is the
  // operations database connection; the caller holds its mutex.
  std::expected<journal::OperationRecord, ExecError> plan(sqlite::Connection& journal, std::string_view journal_id,
                                                          const PlannedOperation& operation) const {
    return detail::plan(folder_, journal, journal_id, operation);
  }

  // Executes the approved entry `journal_id` (source id ":" operation id),
  // whose intent must name this folder. See the file comment. Failures and
  // what they leave:
  //   another worker holds the pair and the entry is unreadable: Journal
  //   entry missing: Journal(UnknownOperation); still pending: NotApproved
  //   claim fails: Journal                               (no claim made)
  //   applied entry whose outcome does not decode: that error
  //   intent does not decode, or the file step fails with the file
  //   unchanged: that error                              (Release)
  //   NeedsAttention from the file step                  (Attention)
  //   the outcome cannot be recorded: Journal            (Leave)
  //   Release or Attention cannot be recorded: Journal   (in_flight)
  std::expected<ExecutionOutcome, ExecError> execute(sqlite::Connection& journal,
                                                     std::string_view journal_id) const {
    auto guard = ActiveGuard::try_acquire(folder_.root(), journal_id);
    if (!guard) return detail::report_held(journal, journal_id);
    auto claimed = detail::claim_operation(folder_, journal, journal_id);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (auto* finished = std::get_if<ExecutionOutcome>(&*claimed)) return std::move(*finished);
    const auto& work = std::get<detail::ClaimedOperation>(*claimed);
    detail::reach(ExecutionPoint::Claimed);
    return detail::settle(journal, work.claim, file_step(work.operation));
  }

  // The file step of a claimed operation (the caller holds the journal lock
  // and the operation's ActiveGuard): revalidate, then the Trash move or
  // move_file. Returns the outcome to record (recovered false).
  std::expected<AppliedOutcome, ExecError> file_step(const PlannedOperation& operation) const {
    if (auto valid = detail::revalidate(folder_, operation); !valid) return std::unexpected(valid.error());
    AppliedOutcome outcome = detail::outcome_before(operation);
    if (!operation.action.is_trash()) return detail::move_file(folder_, operation, std::move(outcome));
    auto receipt = trash_.move_to_trash(folder_, operation.before);
    if (!receipt) return std::unexpected(detail::trash_move_failed(folder_, operation.before, receipt.error()));
    outcome.trash = std::move(*receipt);
    return outcome;
  }

  // The Organise half of the file step, after revalidation: moves the file
  // into its destination folder (made when missing) under the same name,
  // never replacing anything, and proves it arrived unchanged; a file that
  // changed on the way is moved back when its place is still free. An
  // Organise without a destination moves nothing and succeeds.
  std::expected<AppliedOutcome, ExecError> move_file(const PlannedOperation& operation) const {
    return detail::move_file(folder_, operation, detail::outcome_before(operation));
  }

  // What lies at `relative` inside the folder. Never fails.
  Presence inspect(std::string_view relative) const { return detail::inspect(folder_, relative); }

  // True when nothing (file, folder or link) occupies `relative`'s name in
  // its parent folder. Errors: opening the parent (its SafetyError),
  // InvalidFilename (no normal last component), Io (the lookup failed).
  std::expected<bool, SafetyError> original_slot_is_free(std::string_view relative) const {
    return detail::original_slot_is_free(folder_, relative);
  }

  // Undoes the applied entry `journal_id` under `request_id` (1..256 bytes;
  // one request undoes at most one operation): moves the file back from its
  // subfolder, or restores it from the Trash with the change's receipt, never
  // replacing anything, syncs the move back, and stores the receipt. Answers
  // (undo_reconcile.h): Undone with the receipt; AlreadyUndone with the stored
  // receipt when the operation was undone before (under any request id);
  // Unavailable with a reason (another worker holds the pair, not applied,
  // nothing moved, not restorable, original folder gone or its name taken,
  // moved file gone, unverifiable or modified, or the Trash's own refusal),
  // which changed and stored nothing. A file found back in its original
  // place already -- moved back by hand, or by an earlier undo whose receipt
  // could not be stored -- is Undone with "nothing to change". Failures:
  //   request id used for another operation: Invalid
  //     "undo request id belongs to another operation"
  //   request id outside 1..256 bytes (no receipt could be stored under it):
  //     Journal(InvalidInput), before anything moves
  //   entry missing or unreadable, or the receipt not stored: Journal (when
  //     storing failed the file is already back)
  //   outcome record unreadable: Unreadable
  //   after snapshot text flawed, a folder unopenable, the move back or its
  //     sync failed: Safety
  //   the Trash failed to restore (MoveFailed): Trash
  std::expected<UndoOutcome, ExecError> undo_operation(sqlite::Connection& journal, std::string_view request_id,
                                                       std::string_view journal_id) const {
    const auto restore = [this](const TrashReceipt& receipt, std::string_view before_path) {
      return trash_.restore(folder_, receipt, before_path);
    };
    return detail::undo_operation(folder_, restore, journal, request_id, journal_id);
  }

  // Settles the in_flight entry `journal_id`, whose intent must name this
  // folder: takes the pair's ActiveGuard (none: Busy) and a recovery claim
  // (not in_flight: NotInFlight with the entry), decodes the intent (a flaw
  // sets the entry aside: NeedsAttention "stored intent cannot be verified:
  // ..."), inspects the source and, for a move into a subfolder, the
  // destination, and records the decision (undo_reconcile.h):
  //   Trash, or Organise without a destination:
  //     source is the reviewed file                   Released
  //     anything else                                 NeedsAttention
  //   Organise with a destination:
  //     source missing, destination the reviewed file Applied (recovered; both
  //                                                   folders synced first)
  //     source the reviewed file, destination missing Released
  //     anything else                                 NeedsAttention
  // Never touches a file. Failures: Journal (unknown entry, or any journal
  // call), Safety (a folder of a reconciled move cannot be opened or
  // synced); the entry then stays in_flight and can be reconciled again.
  std::expected<ReconcileOutcome, ExecError> reconcile_operation(sqlite::Connection& journal,
                                                                 std::string_view journal_id) const {
    return detail::reconcile_operation(folder_, journal, journal_id);
  }

 private:
  AuthorizedFolder folder_;
  Trash trash_;
};

}  // namespace sorvane::executor
