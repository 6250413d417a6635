// Undo and reconcile from the desktop: the history row names the folder, the
// executor does the work under the journal mutex, the answer is the
// message and status the interface shows. Neither takes the workspace gate
// for the file work; a reconcile that concludes a change as applied takes it
// afterwards, only to let the change's decision leave the session.
#include <utility>

#include "batch_steps.h"
#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/protocol/json.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"

namespace sorvane::workspace {
namespace {

using executor::ChangeAnswer;
using executor::ExecError;
using Executor = executor::SafeExecutor<CompositeTrash>;

constexpr std::string_view kFolderClosed = "folder_closed";
constexpr std::string_view kUndoFolderClosed = "Choose this photo folder again before undoing. Nothing was changed.";
constexpr std::string_view kReconcileFolderClosed =
    "Choose this photo folder again before reconciling. Nothing was changed.";

// The history row of a journal id; UnknownOperation when there is none.
std::expected<HistoryRow, WorkspaceError> history_row(HistoryIndex& history, std::string_view journal_id) {
  auto row = history.get(journal_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(WorkspaceError::UnknownOperation);
  return std::move(**row);
}

// The source id of a history row: its journal id without ":" and the
// operation id at its end; none for a row that does not read that way.
std::optional<std::string_view> source_of(const HistoryRow& row) {
  const std::string_view id = row.journal_id;
  if (id.size() <= row.operation_id.size() || !id.ends_with(row.operation_id)) return std::nullopt;
  const std::string_view head = id.substr(0, id.size() - row.operation_id.size());
  if (!head.ends_with(':')) return std::nullopt;
  return head.substr(0, head.size() - 1);
}

}  // namespace

namespace batch_steps {

std::optional<protocol::PendingDecision> decision_of(std::string_view operation_payload) {
  auto value = protocol::json::parse(operation_payload);
  if (!value) return std::nullopt;
  auto operation = protocol::PlannedOperation::read(*value);
  if (!operation) return std::nullopt;
  return std::move(operation->decision);
}

bool drop_decisions(Desktop& desktop, std::string_view folder_id, const std::vector<protocol::PendingDecision>& ran) {
  auto sessions = desktop.open_sessions().lock();
  if (!sessions) return false;
  auto it = (*sessions)->find(folder_id);
  if (it == (*sessions)->end()) return true;
  std::vector<std::string> settled;
  for (const protocol::PendingDecision& decision : ran) {
    auto pending = it->second.pending.find(decision.image.id);
    if (pending != it->second.pending.end() && pending->second == decision) settled.push_back(decision.image.id);
  }
  if (settled.empty()) return true;
  return it->second.commit(desktop.folder_memory(), folder_id, SessionChange::remove(std::move(settled))).has_value();
}

}  // namespace batch_steps

namespace {

// A change that reconcile found done: its decision, if it still waits
// unchanged, leaves the session as a batch's end step would have done. Under
// the gate, taken with no other lock held.
void drop_reconciled_decision(Desktop& desktop, const HistoryRow& row) {
  auto source = source_of(row);
  if (!source) return;
  auto binding = desktop.history_index().operation_binding(*source, row.operation_id);
  if (!binding || !*binding) return;
  auto decision = batch_steps::decision_of((*binding)->payload);
  if (!decision) return;
  auto gate = bridge::lock(desktop.workspace_gate());
  if (!gate) return;
  (void)batch_steps::drop_decisions(desktop, *source, {std::move(*decision)});
}

}  // namespace

void Desktop::settle_applied_decisions(std::string_view folder_id) {
  auto operations = history_index_.open_operations(folder_id);
  if (!operations || operations->empty()) return;
  std::vector<protocol::PendingDecision> ran;
  for (const OperationPayload& operation : *operations) {
    auto decision = batch_steps::decision_of(operation.payload);
    if (!decision) continue;
    auto journal = journal_db_.lock();
    if (!journal) return;
    auto entry = journal::read(**journal, source_key(folder_id, operation.operation_id));
    if (entry && *entry && (*entry)->state == journal::OperationState::Applied) ran.push_back(std::move(*decision));
  }
  (void)batch_steps::drop_decisions(*this, folder_id, ran);
}

std::expected<ChangeAnswer, WorkspaceError> Desktop::undo(std::string_view journal_id, std::string_view request_id) {
  auto row = history_row(history_index_, journal_id);
  if (!row) return std::unexpected(row.error());
  auto opened = folder_for_root(row->root);
  if (!opened) return ChangeAnswer{std::string(kUndoFolderClosed), std::string(kFolderClosed)};
  return executor::undo_answer(run_undo(std::move(opened->folder), request_id, journal_id));
}

std::expected<executor::UndoOutcome, ExecError> Desktop::run_undo(AuthorizedFolder folder, std::string_view request_id,
                                                                  std::string_view journal_id) {
  const Executor executor(std::move(folder), CompositeTrash::open(user_trash_folder_, staged_trash_folder_));
  auto journal = journal_db_.lock();
  if (!journal) return std::unexpected(ExecError::invalid("workspace unavailable"));
  return executor.undo_operation(**journal, request_id, journal_id);
}

std::expected<ChangeAnswer, WorkspaceError> Desktop::reconcile(std::string_view journal_id) {
  auto row = history_row(history_index_, journal_id);
  if (!row) return std::unexpected(row.error());
  auto opened = folder_for_root(row->root);
  if (!opened) return ChangeAnswer{std::string(kReconcileFolderClosed), std::string(kFolderClosed)};

  std::expected<executor::ReconcileOutcome, ExecError> result = std::unexpected(ExecError::not_approved());
  {
    // The executor needs a Trash, though reconcile never moves a file.
    const Executor executor(std::move(opened->folder), CompositeTrash::open(user_trash_folder_, staged_trash_folder_));
    auto journal = bridge::lock(journal_db_);
    if (!journal) return std::unexpected(journal.error());
    result = executor.reconcile_operation(**journal, journal_id);
  }
  if (result && result->kind() == executor::ReconcileOutcome::Kind::Applied) {
    (void)history_index_.mark_completed(journal_id, static_cast<std::int64_t>(bridge::now_unix()));
    drop_reconciled_decision(*this, *row);
  }
  return executor::reconcile_answer(result);
}

}  // namespace sorvane::workspace
