// The desktop's confirmation of a folder's pending decisions: one batch made
// on the desktop, applied through the same run_batch as a phone's. And the
// lookup of an opened folder by its root, which undo, reconcile and the
// history list use to find where a change belongs.
#include <utility>

#include "batch_steps.h"
#include "sorvane/base/clock.h"
#include "sorvane/base/random.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"

namespace sorvane::workspace {
namespace {

constexpr std::string_view kOrigin = "desktop";
constexpr std::string_view kOperationPrefix = "desktop-";
constexpr std::string_view kBatchPrefix = "desktop-batch-";

// Deletes, and keeps that name a destination subfolder, are applied; skips
// and keeps without a destination stay pending.
bool applicable(const protocol::PendingDecision& decision) {
  return decision.action == protocol::DecisionAction::Delete ||
         (decision.action == protocol::DecisionAction::Keep && decision.destination.has_value());
}

std::optional<std::string> with_uuid(std::string_view prefix) {
  auto uuid = uuid_v4();
  if (!uuid) return std::nullopt;
  return std::string(prefix) + *uuid;
}

}  // namespace

std::expected<std::vector<ItemResult>, WorkspaceError> Desktop::confirm_pending(std::string_view folder_id,
                                                                               std::uint64_t expected_revision) {
  auto gate = bridge::lock(workspace_gate_);
  if (!gate) return std::unexpected(gate.error());

  protocol::ApplyBatch batch;
  {
    auto sessions = bridge::lock(open_sessions_);
    if (!sessions) return std::unexpected(sessions.error());
    auto it = (*sessions)->find(folder_id);
    if (it == (*sessions)->end()) return std::unexpected(WorkspaceError::FolderNotOpen);
    if (it->second.revision != expected_revision) return std::unexpected(WorkspaceError::PendingChanged);
    for (const auto& [image_id, decision] : it->second.pending) {
      if (!applicable(decision)) continue;
      // Without a random source no id can be made; nothing has changed yet.
      auto id = with_uuid(kOperationPrefix);
      if (!id) return std::unexpected(WorkspaceError::Unavailable);
      batch.operations.push_back(protocol::PlannedOperation{std::move(*id), decision});
    }
  }
  if (batch.operations.empty()) return std::unexpected(WorkspaceError::NothingToApply);

  auto batch_id = with_uuid(kBatchPrefix);
  if (!batch_id) return std::unexpected(WorkspaceError::Unavailable);
  batch.id = std::move(*batch_id);
  batch.session_id = session_id_of(folder_id);
  batch.source = protocol::SourceRef{protocol::SourceKind::Computer, std::string(folder_id)};
  batch.expected_session_revision = expected_revision;
  batch.confirmed_at = clock::format_utc(static_cast<std::int64_t>(bridge::now_unix()));

  auto results = run_batch(folder_id, kOrigin, batch);
  if (!results) {
    return std::unexpected(results.error() == BatchError::StaleRevision ? WorkspaceError::PendingChanged
                                                                         : WorkspaceError::FolderNotOpen);
  }
  return std::move(*results);
}

namespace batch_steps {

std::vector<FolderAtRoot> open_folders(Desktop& desktop) {
  std::vector<FolderAtRoot> out;
  auto browser = desktop.folder_browser().lock();
  if (!browser) return out;
  for (auto& [id, name] : (*browser)->folder_names()) {
    if (auto opened = (*browser)->authorized_folder(id)) {
      out.push_back(FolderAtRoot{std::move(id), std::move(name), std::move(*opened)});
    }
  }
  return out;
}

// Byte for byte: two roots that differ only in bytes that are not UTF-8 show
// alike but are two folders.
bool has_root(const FolderAtRoot& folder, std::string_view root) { return folder.folder.root() == root; }

}  // namespace batch_steps

std::optional<FolderAtRoot> Desktop::folder_for_root(std::string_view root) {
  for (FolderAtRoot& opened : batch_steps::open_folders(*this)) {
    if (batch_steps::has_root(opened, root)) return std::move(opened);
  }
  return std::nullopt;
}

}  // namespace sorvane::workspace
