// Executing one approved journal entry: claim, file step, and exactly one
// settling record.
#include <utility>

#include "sorvane/desktop/executor.h"

namespace sorvane::executor {
namespace {

// Empty until a hook is installed. Nothing here locks it, so installing must not overlap with a
// running operation.
std::function<void(ExecutionPoint)>& hook() {
  static std::function<void(ExecutionPoint)> installed;
  return installed;
}

std::unexpected<ExecError> fail(ExecError error) { return std::unexpected(std::move(error)); }

}  // namespace

void set_execution_hook_for_test(std::function<void(ExecutionPoint)> installed) { hook() = std::move(installed); }

// The pointer looks into this object's value, so it must not outlive it; null for Busy and
// Running.
const AppliedOutcome* ExecutionOutcome::outcome() const {
  if (const auto* applied = std::get_if<Applied>(&value)) return &applied->outcome;
  if (const auto* already = std::get_if<AlreadyApplied>(&value)) return &already->outcome;
  return nullptr;
}

const journal::OperationRecord* ExecutionOutcome::busy_record() const {
  const auto* busy = std::get_if<Busy>(&value);
  return busy != nullptr ? &busy->record : nullptr;
}

namespace detail {

void reach(ExecutionPoint point) {
  // Calling an empty std::function throws, hence the test first.
  if (hook()) hook()(point);
}

// Unlike claim_operation, a missing entry is no error here: without a record to hand over, the
// answer is Running. An entry in whatever state comes back as Busy.
std::expected<ExecutionOutcome, ExecError> report_held(sqlite::Connection& journal, std::string_view journal_id) {
  auto entry = journal::read(journal, journal_id);
  if (!entry) return fail(entry.error());
  if (!*entry) return ExecutionOutcome{ExecutionOutcome::Running{}};
  return ExecutionOutcome{ExecutionOutcome::Busy{std::move(**entry)}};
}

// Gives either a finished answer to pass on (Busy or AlreadyApplied) or the claim with its decoded
// operation, which the caller must bring to settle.
std::expected<std::variant<ExecutionOutcome, ClaimedOperation>, ExecError> claim_operation(
    const AuthorizedFolder& folder, sqlite::Connection& journal, std::string_view journal_id) {
  auto entry = journal::read(journal, journal_id);
  if (!entry) return fail(entry.error());
  if (!*entry) return fail(journal::JournalError(journal::JournalError::Kind::UnknownOperation));
  // Tested before claim, so an unapproved entry gets its own error and is left as it was.
  if ((*entry)->state == journal::OperationState::Pending) return fail(ExecError::not_approved());

  journal::OperationJournal view(journal);
  auto claimed = view.claim(journal_id);
  if (!claimed) return fail(claimed.error());
  if (auto* busy = std::get_if<journal::ClaimOutcome::Busy>(&claimed->value)) {
    return ExecutionOutcome{ExecutionOutcome::Busy{std::move(busy->record)}};
  }
  if (auto* applied = std::get_if<journal::ClaimOutcome::AlreadyApplied>(&claimed->value)) {
    auto outcome = AppliedOutcome::decode(applied->record.outcome.value_or(std::string()));
    if (!outcome) return fail(outcome.error());
    return ExecutionOutcome{ExecutionOutcome::AlreadyApplied{std::move(*outcome)}};
  }

  // From here the entry is in_flight and every path ends with one disposition.
  auto& claim = std::get<journal::ClaimOutcome::Claimed>(claimed->value).claim;
  auto operation = PlannedOperation::decode(folder, claim.record.intent);
  // No file has been touched yet, so the entry can be released. If the release fails too, its
  // error is returned in place of the decoding error.
  if (!operation) {
    if (auto released = view.release_unapplied(claim, operation.error().text()); !released) {
      return fail(released.error());
    }
    return fail(operation.error());
  }
  return ClaimedOperation{std::move(claim), std::move(*operation)};
}

// Writes the step's result to the journal under the claim. A failed step is returned as an error
// even when it was recorded well, so success means both that the step succeeded and that
// record_applied stored it.
std::expected<ExecutionOutcome, ExecError> settle(sqlite::Connection& journal, const journal::ExecutionClaim& claim,
                                                  std::expected<AppliedOutcome, ExecError> step) {
  journal::OperationJournal view(journal);
  if (!step) {
    const ExecError& error = step.error();
    // NeedsAttention is the one error after which the file may have moved.
    auto settled = error.is(ExecError::Kind::NeedsAttention) ? view.record_needs_attention(claim, error.text())
                                                             : view.release_unapplied(claim, error.text());
    if (!settled) return fail(settled.error());
    return fail(error);
  }
  // Between this point and Recorded the journal does not yet know of the change; a run stopped
  // here is left to reconcile.
  reach(ExecutionPoint::FileChanged);
  // On failure the file is already in its new place: the entry stays
  // in_flight for reconcile, never released (which would allow a second move).
  if (auto recorded = view.record_applied(claim, step->encode()); !recorded) return fail(recorded.error());
  reach(ExecutionPoint::Recorded);
  // The outcome may be moved out only now, after encode has read it.
  return ExecutionOutcome{ExecutionOutcome::Applied{std::move(*step)}};
}

}  // namespace detail
}  // namespace sorvane::executor
