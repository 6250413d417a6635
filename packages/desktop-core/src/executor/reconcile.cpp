// Reconciling one change an interrupted run left in_flight: decide from what
// lies on disk whether it completed, never happened, or is unclear, and
// record that -- without touching any file.
#include <string>
#include <utility>

#include "paths.h"
#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/fsops.h"

namespace sorvane::executor {
namespace {


std::unexpected<ExecError> fail(ExecError error) { return std::unexpected(std::move(error)); }

ReconcileOutcome attention(std::string_view note) {
  return ReconcileOutcome{ReconcileOutcome::NeedsAttention{std::string(note)}};
}

bool is_reviewed_file(const Presence& presence, const FileSnapshot& reviewed) {
  return presence.kind == Presence::Kind::Present && presence.snapshot->same_file_as(reviewed);
}

// The interrupted run renamed the file but may not have synced the rename,
// nor the destination folder it may have made: all of it is synced before it
// is recorded as applied. A source folder removed since holds nothing left
// to sync.
std::expected<void, SafetyError> sync_found_move(const AuthorizedFolder& folder, std::string_view source,
                                                 std::string_view destination) {
  const auto to_parent = detail::split_last(destination);
  auto to = fsops::open_confined_dir(folder, to_parent ? to_parent->parent : std::string_view());
  if (!to) return std::unexpected(to.error());
  if (auto synced = fsops::sync_dir(*to); !synced) return synced;
  const auto from_parent = detail::split_last(source);
  const std::string_view from_path = from_parent ? from_parent->parent : std::string_view();
  auto from = fsops::open_confined_dir(folder, from_path);
  if (from) {
    if (auto synced = fsops::sync_dir(*from); !synced) return synced;
  } else {
    const IoError* io = from.error().io_error();
    if (io == nullptr || !io->is_not_found()) return std::unexpected(from.error());
  }
  return detail::sync_destination_holder(folder, from_path);
}

// The decision from what lies at the source and, for a move into a
// subfolder, the destination. Nothing is recorded yet.
std::expected<ReconcileOutcome, ExecError> decide(const AuthorizedFolder& folder,
                                                  const PlannedOperation& operation) {
  const FileSnapshot& reviewed = operation.before;
  const Presence source = detail::inspect(folder, reviewed.relative_path);
  const auto destination = operation.destination_path();
  if (!destination) {
    if (is_reviewed_file(source, reviewed)) return ReconcileOutcome{ReconcileOutcome::Released{}};
    // A move to the Trash is never concluded as done: undoing it would need
    // the receipt that was never recorded.
    return attention(operation.action.is_trash() ? reconcile_texts::kTrashFileGone
                                                 : reconcile_texts::kFileNoLongerMatches);
  }
  const Presence target = detail::inspect(folder, *destination);
  if (source.kind == Presence::Kind::Missing && is_reviewed_file(target, reviewed)) {
    if (auto synced = sync_found_move(folder, reviewed.relative_path, *destination); !synced) {
      return fail(synced.error());
    }
    AppliedOutcome outcome = detail::outcome_before(operation);
    outcome.after_path = *destination;
    outcome.after = target.snapshot->encode();
    outcome.recovered = true;
    return ReconcileOutcome{ReconcileOutcome::Applied{std::move(outcome)}};
  }
  if (is_reviewed_file(source, reviewed) && target.kind == Presence::Kind::Missing) {
    return ReconcileOutcome{ReconcileOutcome::Released{}};
  }
  return attention(reconcile_texts::kSourceAndDestinationUnclear);
}

// Stores a decision under the recovery claim.
std::expected<ReconcileOutcome, ExecError> record(journal::OperationJournal& view,
                                                  const journal::ExecutionClaim& claim, ReconcileOutcome decision) {
  std::expected<void, journal::JournalError> stored;
  if (const AppliedOutcome* outcome = decision.outcome()) {
    stored = view.record_applied(claim, outcome->encode());
  } else if (const std::string* note = decision.note()) {
    stored = view.record_needs_attention(claim, *note);
  } else {
    stored = view.release_unapplied(claim, reconcile_texts::kReleased);
  }
  if (!stored) return fail(stored.error());
  return decision;
}

}  // namespace

const AppliedOutcome* ReconcileOutcome::outcome() const {
  const auto* applied = std::get_if<Applied>(&value);
  return applied != nullptr ? &applied->outcome : nullptr;
}

const std::string* ReconcileOutcome::note() const {
  const auto* attention = std::get_if<NeedsAttention>(&value);
  return attention != nullptr ? &attention->note : nullptr;
}

const journal::OperationRecord* ReconcileOutcome::record() const {
  const auto* not_in_flight = std::get_if<NotInFlight>(&value);
  return not_in_flight != nullptr ? &not_in_flight->record : nullptr;
}

ChangeAnswer reconcile_answer(const std::expected<ReconcileOutcome, ExecError>& result) {
  if (!result) return {"Reconciliation failed: " + result.error().text(), "failed"};
  switch (result->kind()) {
    case ReconcileOutcome::Kind::Busy:
      return {"This change is running right now.", "busy"};
    case ReconcileOutcome::Kind::Applied:
      return {"The change had completed. It is now recorded as applied and can be undone.", "applied"};
    case ReconcileOutcome::Kind::Released:
      return {"The photo was untouched. The change is approved again and can be retried.", "retryable"};
    case ReconcileOutcome::Kind::NeedsAttention:
      return {"Still unclear, so both files were left exactly as found. " + *result->note(), "needs_attention"};
    case ReconcileOutcome::Kind::NotInFlight:
      break;
  }
  return {"This change is not interrupted.", "not_in_flight"};
}

namespace detail {

std::expected<ReconcileOutcome, ExecError> reconcile_operation(const AuthorizedFolder& folder,
                                                               sqlite::Connection& journal,
                                                               std::string_view journal_id) {
  const auto guard = ActiveGuard::try_acquire(folder.root(), journal_id);
  if (!guard) return ReconcileOutcome{ReconcileOutcome::Busy{}};

  journal::OperationJournal view(journal);
  // A fresh token: a worker still holding the interrupted claim can no
  // longer record anything.
  auto recovery = view.begin_recovery(journal_id);
  if (!recovery) return fail(recovery.error());
  if (!*recovery) {
    auto entry = journal::read(journal, journal_id);
    if (!entry) return fail(entry.error());
    if (!*entry) return fail(journal::JournalError(journal::JournalError::Kind::UnknownOperation));
    return ReconcileOutcome{ReconcileOutcome::NotInFlight{std::move(**entry)}};
  }
  const journal::ExecutionClaim& claim = **recovery;

  auto operation = PlannedOperation::decode(folder, claim.record.intent);
  if (!operation) {
    return record(view, claim, attention(std::string(reconcile_texts::kIntentUnverifiable) + operation.error().text()));
  }
  auto decision = decide(folder, *operation);
  if (!decision) return fail(decision.error());
  return record(view, claim, std::move(*decision));
}

}  // namespace detail
}  // namespace sorvane::executor
