// The history list the interface shows -- the history store's newest rows
// joined with what the journal knows of each -- and showing the staged Trash
// folder in the system's file browser.
#include <utility>

#include "batch_steps.h"
#include "sorvane/base/process.h"
#include "sorvane/base/text.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/intent_records.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"

namespace sorvane::workspace {
namespace {

using journal::OperationRecord;
using journal::OperationState;

// What the journal's outcome column says about an entry, by its state.
void describe(const OperationRecord& entry, OperationView& view) {
  switch (entry.state) {
    case OperationState::Pending:
      return;
    case OperationState::Applied: {
      // An outcome that does not decode still lists the row, without these.
      auto outcome = executor::AppliedOutcome::decode(entry.outcome.value_or(std::string()));
      if (!outcome) return;
      if (outcome->recovered) view.detail = std::string(kSettledByReconciliation);
      if (outcome->trash) view.trash_location = utf8_lossy(outcome->trash->location);
      return;
    }
    case OperationState::Approved:
    case OperationState::InFlight:
    case OperationState::NeedsAttention:
      view.detail = entry.outcome;
      return;
  }
}

}  // namespace

std::expected<std::vector<OperationView>, WorkspaceError> Desktop::operations() {
  auto rows = history_index_.recent();
  if (!rows) return std::unexpected(rows.error());
  // The open folders are looked up once, before the journal is taken, so the
  // browser lock is never held inside the journal's.
  const std::vector<FolderAtRoot> opened = batch_steps::open_folders(*this);
  auto folder_name = [&opened](std::string_view root) -> std::optional<std::string> {
    for (const FolderAtRoot& folder : opened) {
      if (batch_steps::has_root(folder, root)) return folder.name;
    }
    return std::nullopt;
  };

  auto journal = bridge::lock(journal_db_);
  if (!journal) return std::unexpected(journal.error());
  std::vector<OperationView> views;
  views.reserve(rows->size());
  for (HistoryRow& row : *rows) {
    auto entry = journal::read(**journal, row.journal_id);
    if (!entry) return std::unexpected(WorkspaceError::JournalUnreadable);
    if (!*entry) continue;  // a history row whose change never reached the journal
    auto receipt = journal::OperationJournal(**journal).find_undo("", row.journal_id);
    if (!receipt) return std::unexpected(WorkspaceError::JournalUnreadable);

    OperationView view;
    view.state = std::string(journal::state_text((*entry)->state));
    view.undone = receipt->has_value();
    view.folder_name = folder_name(row.root);
    describe(**entry, view);
    const bool open = view.folder_name.has_value();
    view.can_undo = !view.undone && (*entry)->state == OperationState::Applied && open;
    view.can_reconcile = (*entry)->state == OperationState::InFlight && open;
    view.id = std::move(row.journal_id);
    view.operation_id = std::move(row.operation_id);
    view.filename = std::move(row.filename);
    view.kind = std::move(row.kind);
    view.destination = std::move(row.destination);
    view.origin = std::move(row.origin);
    view.created_at = row.created_at;
    view.completed_at = row.completed_at;
    views.push_back(std::move(view));
  }
  return views;
}

std::expected<void, WorkspaceError> Desktop::open_trash() {
  // The folder may have been removed since start-up; make it again first.
  if (!fsops::make_private_folders(staged_trash_folder_, fsops::NewFolders::Unsynced)) {
    return std::unexpected(WorkspaceError::TrashUnopenable);
  }
  if (!spawn_and_reap(options_.trash_opener, {staged_trash_folder_})) {
    return std::unexpected(WorkspaceError::TrashUnopenable);
  }
  return {};
}

}  // namespace sorvane::workspace
