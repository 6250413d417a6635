// Undo and reconcile from the desktop: the history row names the folder, the
// executor does the work under the journal mutex, the answer is the message
// and status the interface shows. Neither takes the workspace gate.
#include <utility>

#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/journal.h"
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

}  // namespace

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
  }
  return executor::reconcile_answer(result);
}

}  // namespace sorvane::workspace
