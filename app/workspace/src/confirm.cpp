// The desktop's confirmation of a folder's pending decisions: batches made on
// the desktop, applied through the same run_batch as a phone's. And the
// lookup of an opened folder by its root, which undo, reconcile and the
// history list use to find where a change belongs.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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

// What the confirmation answers for a batch of it that could not run at all,
// as it answers when its only batch cannot.
WorkspaceError confirmation_error(BatchError error) {
  return error == BatchError::StaleRevision ? WorkspaceError::PendingChanged : WorkspaceError::FolderNotOpen;
}

// The session's revision now; none when it is gone.
std::optional<std::uint64_t> current_revision(Mutex<SessionMap>& sessions, std::string_view folder_id) {
  auto guard = sessions.lock();
  if (!guard) return std::nullopt;
  auto it = (*guard)->find(folder_id);
  if (it == (*guard)->end()) return std::nullopt;
  return it->second.revision;
}

}  // namespace

std::expected<std::vector<ItemResult>, WorkspaceError> Desktop::confirm_pending(std::string_view folder_id,
                                                                               std::uint64_t expected_revision) {
  auto gate = bridge::lock(workspace_gate_);
  if (!gate) return std::unexpected(gate.error());

  std::vector<protocol::PlannedOperation> operations;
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
      operations.push_back(protocol::PlannedOperation{std::move(*id), decision});
    }
  }
  if (operations.empty()) return std::unexpected(WorkspaceError::NothingToApply);

  // A batch holds at most as many operations as a phone's may, which is what
  // the drivers are made for: a larger confirmation becomes several batches,
  // in image id order, every one of them made (ids and all) before the first
  // runs.
  const std::size_t batch_size = std::max<std::size_t>(options_.confirm_batch_size, 1);
  const std::string confirmed_at = clock::format_utc(static_cast<std::int64_t>(bridge::now_unix()));
  std::vector<protocol::ApplyBatch> batches;
  for (std::size_t first = 0; first < operations.size(); first += batch_size) {
    auto batch_id = with_uuid(kBatchPrefix);
    if (!batch_id) return std::unexpected(WorkspaceError::Unavailable);
    protocol::ApplyBatch batch;
    batch.id = std::move(*batch_id);
    batch.session_id = session_id_of(folder_id);
    batch.source = protocol::SourceRef{protocol::SourceKind::Computer, std::string(folder_id)};
    batch.confirmed_at = confirmed_at;
    const auto from = operations.begin() + static_cast<std::ptrdiff_t>(first);
    const auto to = operations.begin() + static_cast<std::ptrdiff_t>(std::min(operations.size(), first + batch_size));
    batch.operations.assign(std::make_move_iterator(from), std::make_move_iterator(to));
    batches.push_back(std::move(batch));
  }

  // One after another under the one gate. The first batch names the revision
  // the person saw; each later one the revision the batches before it left:
  // under the gate nothing but those batches changed the session, and they
  // only took out decisions that ran, so the later batches' decisions are
  // still exactly those the person saw. A batch that cannot run at all does
  // not stop the next.
  std::vector<ItemResult> results;
  results.reserve(operations.size());
  std::optional<BatchError> first_error;
  bool any_ran = false;
  std::vector<std::size_t> unavailable;  // positions of items whose batch could not run
  for (std::size_t n = 0; n < batches.size(); ++n) {
    protocol::ApplyBatch& batch = batches[n];
    const std::optional<std::uint64_t> revision =
        n == 0 ? std::optional<std::uint64_t>(expected_revision) : current_revision(open_sessions_, folder_id);
    std::expected<std::vector<ItemResult>, BatchError> ran = std::unexpected(BatchError::Unavailable);
    if (revision) {
      batch.expected_session_revision = *revision;
      ran = run_batch(folder_id, kOrigin, batch);
    }
    if (ran) {
      any_ran = true;
      std::move(ran->begin(), ran->end(), std::back_inserter(results));
      continue;
    }
    if (!first_error) first_error = ran.error();
    const WorkspaceError error = confirmation_error(ran.error());
    const std::string code = error == WorkspaceError::PendingChanged ? "modified" : "unavailable";
    for (const protocol::PlannedOperation& op : batch.operations) {
      if (ran.error() == BatchError::Unavailable) unavailable.push_back(results.size());
      results.push_back(ItemResult::failed(op.id, "photo", code, false, std::string(error_text(error))));
    }
  }
  // When no batch could run, nothing was recorded or changed: the
  // confirmation answers as its only batch would.
  if (!any_ran) return std::unexpected(confirmation_error(*first_error));
  // Confirming again at the same revision can succeed only while nothing of
  // this confirmation was applied; it may then run what could not run now.
  if (current_revision(open_sessions_, folder_id) == expected_revision) {
    for (std::size_t i : unavailable) std::get<ItemOutcome::Failed>(results[i].outcome.value).retryable = true;
  }
  return results;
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
