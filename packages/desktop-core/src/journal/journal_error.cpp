/*
 * Turns journal errors and operation states into text, reads states back from text, and gives
 * access to what a claim attempt returned. The state words are also the stored form: read() passes
 * the database column through parse_state, which relies on state_text for the spelling.
 */
#include "sorvane/desktop/journal.h"

namespace sorvane::journal {

JournalError JournalError::database(const sqlite::Error& error) {
  JournalError e(Kind::Database);
  e.sqlite_code_ = error.code;
  e.detail_ = error.message;
  return e;
}

std::string_view kind_name(JournalError::Kind kind) {
  switch (kind) {
    case JournalError::Kind::Database:
      return "Database";
    case JournalError::Kind::InvalidInput:
      return "InvalidInput";
    case JournalError::Kind::UnknownOperation:
      return "UnknownOperation";
    case JournalError::Kind::IdReusedWithDifferentIntent:
      return "IdReusedWithDifferentIntent";
    case JournalError::Kind::ApprovalMismatch:
      return "ApprovalMismatch";
    case JournalError::Kind::InvalidTransition:
      return "InvalidTransition";
    case JournalError::Kind::UnsupportedSchema:
      return "UnsupportedSchema";
  }
  return "Database";
}

// Only database errors carry a detail, giving for example "operation journal error: Database(disk
// full)"; another kind ends after its name, as in "operation journal error: InvalidTransition".
std::string JournalError::text() const {
  std::string text = "operation journal error: ";
  text.append(kind_name(kind_));
  if (kind_ == Kind::Database) {
    text.push_back('(');
    text.append(detail_);
    text.push_back(')');
  }
  return text;
}

// Changing one of these words would make rows already stored with the old word fail in read().
std::string_view state_text(OperationState state) {
  switch (state) {
    case OperationState::Pending:
      return "pending";
    case OperationState::Approved:
      return "approved";
    case OperationState::InFlight:
      return "in_flight";
    case OperationState::Applied:
      return "applied";
    case OperationState::NeedsAttention:
      return "needs_attention";
  }
  return "pending";
}

// The match is exact, so "applied" is found and "Applied" is not. A new state must be added to
// this list as well as to state_text, or its rows can be written but not read.
std::optional<OperationState> parse_state(std::string_view text) {
  for (const OperationState state : {OperationState::Pending, OperationState::Approved, OperationState::InFlight,
                                     OperationState::Applied, OperationState::NeedsAttention}) {
    if (state_text(state) == text) return state;
  }
  return std::nullopt;
}

const OperationRecord& ClaimOutcome::record() const {
  if (const auto* claimed = std::get_if<Claimed>(&value)) return claimed->claim.record;
  if (const auto* applied = std::get_if<AlreadyApplied>(&value)) return applied->record;
  return std::get<Busy>(value).record;
}

// Null unless this call won the claim. The pointer refers into the outcome and must not outlive
// it.
const ExecutionClaim* ClaimOutcome::claimed() const {
  const auto* claimed = std::get_if<Claimed>(&value);
  return claimed != nullptr ? &claimed->claim : nullptr;
}

}  // namespace sorvane::journal
