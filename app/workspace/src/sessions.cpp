// Review sessions: created when a folder is attached (restored from the
// folder store), cleared of decisions on images that left the folder, one
// decision discarded by the person at the Mac, and the overview the interface
// shows. Every change is written to the store before memory changes, while
// the sessions lock is held.
#include <utility>

#include "sorvane/base/saturating.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"

namespace sorvane::workspace {

// The caller holds the sessions lock, since this session lives in open_sessions_. If the store
// refuses the change, pending and revision stay as they were, so memory does not get ahead of the
// store.
std::expected<void, WorkspaceError> Session::commit(FolderStore& store, std::string_view folder_id,
                                                    const SessionChange& change) {
  // The same number goes to the store and, once written, to memory.
  const std::uint64_t next = saturating_add(revision, 1);
  std::optional<PendingRow> row;
  // Filed under the decision's own image id, which restore_session checks when it reads the row
  // back.
  if (change.upsert) row = PendingRow{change.upsert->image.id, change.upsert->serialize()};
  if (auto written = store.apply(folder_id, next, change.clear_all, row, change.removed); !written) return written;
  // The order is clear, remove, upsert, so a new decision survives its own change. With a and b
  // pending at revision 4, clear_all with an upsert of c leaves only c, at revision 5.
  if (change.clear_all) pending.clear();
  for (const std::string& image_id : change.removed) {
    if (auto it = pending.find(image_id); it != pending.end()) pending.erase(it);
  }
  if (change.upsert) pending.insert_or_assign(change.upsert->image.id, *change.upsert);
  revision = next;
  return {};
}

// A folder with nothing stored starts with a default session. Skipped rows do not alter the
// revision, which is taken as stored.
Session restore_session(const std::optional<StoredSession>& stored) {
  Session session;
  if (!stored) return session;
  session.revision = stored->revision;
  for (const auto& [image_id, text] : stored->rows) {
    // A row that does not read, or that is filed under another image, is left
    // out; it stays in the store until the folder's rows are cleared.
    auto decision = protocol::PendingDecision::deserialize(text);
    if (!decision || decision->image.id != image_id) continue;
    session.pending.insert_or_assign(image_id, std::move(*decision));
  }
  return session;
}

// session_source strips this same prefix to get the folder id back, so the two must agree: folder
// "abc" gives "session-abc".
std::string session_id_of(std::string_view folder_id) { return "session-" + std::string(folder_id); }

// The caller holds the gate. The folder enters the browser first and its session follows, so a
// failure in between leaves it open without a session; attaching it again as AlreadyOpen goes on
// to build the missing one.
std::expected<browser::SharedListing, WorkspaceError> Desktop::attach(Fetched fetched) {
  browser::SharedListing listing;
  if (auto* open = std::get_if<browser::AlreadyOpen>(&fetched)) {
    listing = std::move(open->listing);
  } else {
    auto browser = bridge::lock(folder_browser_);
    if (!browser) return std::unexpected(browser.error());
    // A folder opened meanwhile under the same id wins; the new scan is dropped.
    auto finished = (*browser)->finish_selection(std::move(std::get<browser::Folder>(fetched)));
    if (!finished) return std::unexpected(from_browse_error(finished.error()));
    listing = std::move(*finished);
  }
  const std::string& folder_id = listing->id;
  {
    auto sessions = bridge::lock(open_sessions_);
    if (!sessions) return std::unexpected(sessions.error());
    // A session already in memory is kept as it is, with its decisions, and is not reloaded from
    // the store.
    if ((*sessions)->contains(folder_id)) return listing;
  }
  // The store is read without the sessions lock; the gate keeps a second
  // attach of the same folder out meanwhile.
  auto stored = folder_memory_.load(folder_id);
  if (!stored) return std::unexpected(stored.error());
  Session session = restore_session(*stored);
  {
    auto sessions = bridge::lock(open_sessions_);
    if (!sessions) return std::unexpected(sessions.error());
    (*sessions)->emplace(folder_id, std::move(session));
  }
  // Stored decisions may name images that the new scan no longer found.
  if (auto dropped = drop_unlisted(folder_id); !dropped) return std::unexpected(dropped.error());
  return listing;
}

// Works in three steps, copying the ids under the sessions lock, checking them under the browser
// lock and committing under the sessions lock again, so the two locks are never held together.
// attach and rescan call it with the gate held.
std::expected<void, WorkspaceError> Desktop::drop_unlisted(std::string_view folder_id) {
  std::vector<std::string> pending_ids;
  {
    auto sessions = bridge::lock(open_sessions_);
    if (!sessions) return std::unexpected(sessions.error());
    if (auto it = (*sessions)->find(folder_id); it != (*sessions)->end()) {
      for (const auto& entry : it->second.pending) pending_ids.push_back(entry.first);
    }
  }
  // Nothing to remove means no store write and no new revision.
  if (pending_ids.empty()) return {};
  std::vector<std::string> gone;
  {
    auto browser = bridge::lock(folder_browser_);
    if (!browser) return std::unexpected(browser.error());
    const browser::Folder* open = (*browser)->find(folder_id);
    for (std::string& image_id : pending_ids) {
      // If the folder is no longer open, all its pending decisions count as gone.
      if (open == nullptr || !open->id_map().contains(image_id)) gone.push_back(std::move(image_id));
    }
  }
  if (gone.empty()) return {};
  auto sessions = bridge::lock(open_sessions_);
  if (!sessions) return std::unexpected(sessions.error());
  // Looked up again because the lock was released in between; a session that has since closed
  // leaves nothing to clean.
  auto it = (*sessions)->find(folder_id);
  if (it == (*sessions)->end()) return {};
  // One commit covers the whole set, so dropping three decisions at revision 7 gives 8, not 10.
  return it->second.commit(folder_memory_, folder_id, SessionChange::remove(std::move(gone)));
}

// Takes the gate before the sessions lock, the same order as attach and revoke_folder.
std::expected<void, WorkspaceError> Desktop::discard_decision(std::string_view folder_id,
                                                              std::string_view image_id) {
  auto gate = bridge::lock(workspace_gate_);
  if (!gate) return std::unexpected(gate.error());
  auto sessions = bridge::lock(open_sessions_);
  if (!sessions) return std::unexpected(sessions.error());
  auto it = (*sessions)->find(folder_id);
  if (it == (*sessions)->end()) return std::unexpected(WorkspaceError::FolderNotOpen);
  // Discarding a decision that is not there succeeds without raising the revision, so a repeated
  // request does no harm.
  if (!it->second.pending.contains(image_id)) return {};
  return it->second.commit(folder_memory_, folder_id,
                           SessionChange::remove({std::string(image_id)}));
}

// Runs without taking the gate and holds one lock at a time. The decisions and the listing may
// therefore come from slightly different moments, which the later checks allow for.
std::expected<SessionOverview, WorkspaceError> Desktop::session_overview(std::string_view folder_id) {
  auto opened = folder(folder_id);
  if (!opened) return std::unexpected(WorkspaceError::FolderNotOpen);

  SessionOverview overview;
  overview.session_id = session_id_of(folder_id);
  overview.folder_id = std::string(folder_id);
  decltype(Session::pending) pending;
  {
    auto sessions = bridge::lock(open_sessions_);
    if (!sessions) return std::unexpected(sessions.error());
    auto it = (*sessions)->find(folder_id);
    if (it == (*sessions)->end()) return std::unexpected(WorkspaceError::FolderNotOpen);
    // Read under the same lock as the pending copy, so the revision matches the decisions shown
    // with it.
    overview.revision = it->second.revision;
    pending = it->second.pending;
  }
  // File names only for the images that have a decision.
  std::map<std::string, std::string, std::less<>> filenames;
  {
    auto browser = bridge::lock(folder_browser_);
    if (!browser) return std::unexpected(browser.error());
    const browser::Folder* open = (*browser)->find(folder_id);
    // The folder can be revoked after the check at the top, so it is checked again here.
    if (open == nullptr) return std::unexpected(WorkspaceError::FolderNotOpen);
    const browser::FolderListing& listing = *open->listing();
    overview.folder_name = listing.name;
    overview.image_count = listing.entries.size();
    for (const auto& entry : pending) {
      // The position indexes listing.entries; both come from the same open folder under one lock.
      // An image without a position gets no name here and is shown as kUnknownPhotoName below.
      if (auto position = open->id_map().position(entry.first)) {
        filenames.emplace(entry.first, listing.entries[*position].name);
      }
    }
  }
  // Called after both locks are released, using the folder obtained at the start.
  overview.destinations = bridge::list_destinations(*opened);
  for (auto& [image_id, decision] : pending) {
    PendingView view;
    view.image_id = image_id;
    auto name = filenames.find(image_id);
    view.filename = name != filenames.end() ? name->second : std::string(kUnknownPhotoName);
    // Must be read before the decision is moved into the view.
    if (decision.destination) view.destination = bridge::destination_name(decision.destination->id);
    view.decision = std::move(decision);
    overview.pending.push_back(std::move(view));
  }
  return overview;
}

}  // namespace sorvane::workspace
