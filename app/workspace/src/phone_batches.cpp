// A phone's batch status and the undo of one applied operation. Neither
// takes the workspace gate; the status changes nothing, the undo only what it
// restores. (A phone's batch itself is applied by run_batch, from control.)
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control_replies.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/protocol/replies.h"
#include "sorvane/workspace/change_drivers.h"
#include "sorvane/workspace/desktop.h"

namespace sorvane::workspace {

namespace {

using pairing::ControlReply;

// operation_state answers with one of these six words. batch_status compares the result with
// kApplied, puts the word in the reply, and passes the whole list to summarize_batch_status.
constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kNotApplied = "not_applied";
constexpr std::string_view kInFlight = "in_flight";
constexpr std::string_view kApplied = "applied";
constexpr std::string_view kNeedsAttention = "needs_attention";
constexpr std::string_view kConflict = "conflict";

// What batch_status knows of one operation.
struct OperationFacts {
  // Looked up by folder and operation id alone, so it can name a different batch than the one
  // being asked about.
  std::optional<OperationBinding> binding;
  std::optional<HistoryRow> row;
  std::optional<journal::OperationRecord> record;
};

// The state of one operation of the batch; the first rule that matches.
std::string_view operation_state(const OperationFacts& facts, std::string_view batch_id, std::string_view payload,
                                 bool bound, bool consistent, bool finished, bool in_progress) {
  // The batch id was approved with another payload, so its operations are all conflicts, whatever
  // their own rows say.
  if (!consistent) return kConflict;
  // A history row without a binding cannot be compared with this payload, so a person has to look;
  // with neither there is nothing to report.
  if (!facts.binding) return facts.row ? kNeedsAttention : kUnknown;
  if (facts.binding->batch_id != batch_id || facts.binding->payload != payload) return kConflict;
  // A conflicting approval has already returned, so false here means the operation is bound but
  // its batch has no approval.
  if (!bound) return kNeedsAttention;
  using journal::OperationState;
  // The journal does not yet show a started change. A running batch may still reach it; a finished
  // one will not, so finished and not in progress gives not_applied, and neither gives unknown.
  if (!facts.record || facts.record->state == OperationState::Pending ||
      facts.record->state == OperationState::Approved) {
    if (in_progress) return kInFlight;
    return finished ? kNotApplied : kUnknown;
  }
  switch (facts.record->state) {
    case OperationState::InFlight:
      // With no batch at work on it, an InFlight record has an unsettled outcome.
      return in_progress ? kInFlight : kNeedsAttention;
    case OperationState::NeedsAttention:
      return kNeedsAttention;
    default:
      break;
  }
  // Applied needs more than the journal's word: a row of this batch with a completion time, and a
  // digest. batch_status dereferences the row, its time and the record on the strength of these
  // checks.
  if (!facts.row) return kNeedsAttention;
  if (facts.row->batch_id != batch_id) return kConflict;
  if (!facts.row->completed_at || facts.record->digest.empty()) return kNeedsAttention;
  return kApplied;
}

}  // namespace

ControlReply Desktop::batch_status(std::string_view folder_id, const protocol::ApplyBatch& batch) {
  const CanonicalPayloads payloads = bridge::canonical_payloads(batch);
  auto approval = history_index_.approval(folder_id, batch.id);
  if (!approval) return ControlReply::unavailable();
  // No approval gives bound false and consistent true; a matching one makes both true; one with
  // another payload makes both false.
  const bool bound = *approval && (*approval)->payload == payloads.batch;
  const bool consistent = !*approval || bound;
  const bool finished = *approval && (*approval)->finished_at.has_value();
  bool in_progress = false;
  // A poisoned set reads as no batch in progress.
  if (auto approvals = approvals_in_progress_.lock()) {
    in_progress = (*approvals)->contains(source_key(folder_id, batch.id));
  }

  std::vector<std::string> states;
  std::vector<OperationStatus> operations;
  // payloads.operations is read by the same index, so it must keep the order and length of
  // batch.operations.
  for (std::size_t i = 0; i < batch.operations.size(); ++i) {
    const std::string& operation_id = batch.operations[i].id;
    const std::string journal_id = source_key(folder_id, operation_id);
    OperationFacts facts;
    auto binding = history_index_.operation_binding(folder_id, operation_id);
    if (!binding) return ControlReply::unavailable();
    facts.binding = std::move(*binding);
    auto row = history_index_.get(journal_id);
    if (!row) return ControlReply::unavailable();
    facts.row = std::move(*row);
    {
      // Locked for one read at a time, so a long batch does not hold the journal; the states are
      // therefore not a single snapshot.
      auto journal = journal_db_.lock();
      if (!journal) return ControlReply::unavailable();
      auto record = journal::read(**journal, journal_id);
      if (!record) return ControlReply::unavailable();
      facts.record = std::move(*record);
    }
    const std::string_view state = operation_state(facts, batch.id, payloads.operations[i].payload, bound,
                                                   consistent, finished, in_progress);
    OperationStatus status{operation_id, std::string(state), std::nullopt, std::nullopt, false};
    if (state == kApplied) {
      auto journal = journal_db_.lock();
      if (!journal) return ControlReply::unavailable();
      auto receipt = journal::OperationJournal(**journal).find_undo("", journal_id);
      if (!receipt) return ControlReply::unavailable();
      status.completed_at = *facts.row->completed_at;
      // The phone sends this digest back as undo_token, and phone_undo compares it with the
      // record's.
      status.undo_token = facts.record->digest;
      status.undone = receipt->has_value();
    }
    // Copied before status is moved away on the next line.
    states.push_back(status.state);
    operations.push_back(std::move(status));
  }
  return ControlReply::message(
      batch_status_message(folder_id, batch.id, protocol::summarize_batch_status(states), operations));
}

// Checks the token against the journal, then that the folder is open, and only then runs the undo.
// A journal that cannot be locked or read gives unavailable(); later results go back as a message
// with a status word.
ControlReply Desktop::phone_undo(std::string_view folder_id, std::string_view operation_id,
                                 std::string_view undo_request_id, std::string_view undo_token) {
  const std::string journal_id = source_key(folder_id, operation_id);
  std::optional<journal::OperationRecord> record;
  {
    // The lock ends with this block, before run_undo is called.
    auto journal = journal_db_.lock();
    if (!journal) return ControlReply::unavailable();
    auto read = journal::read(**journal, journal_id);
    if (!read) return ControlReply::unavailable();
    record = std::move(*read);
  }
  auto answer = [&](std::string_view status, std::optional<std::string_view> message) {
    return ControlReply::message(undo_result_message(folder_id, operation_id, undo_request_id, status, message));
  };
  // An unknown operation and a wrong token get the same answer.
  if (!record || record->digest != undo_token) return answer("unavailable", protocol::kUndoUnavailableMessage);
  auto opened = folder(folder_id);
  if (!opened) return answer("unavailable", protocol::kUndoFolderClosedMessage);
  // The request id is keyed by folder in the same way as the operation id, so equal request ids
  // from two folders are not taken for one request.
  auto undone = run_undo(std::move(*opened), source_key(folder_id, undo_request_id), journal_id);
  if (!undone) return answer("failed", protocol::kUndoFailedMessage);
  switch (undone->kind) {
    case executor::UndoOutcome::Kind::Undone:
      return answer("undone", std::nullopt);
    case executor::UndoOutcome::Kind::AlreadyUndone:
      return answer("already_undone", std::nullopt);
    case executor::UndoOutcome::Kind::Unavailable:
      break;
  }
  return answer("unavailable", protocol::kUndoUnavailableMessage);
}

}  // namespace sorvane::workspace
