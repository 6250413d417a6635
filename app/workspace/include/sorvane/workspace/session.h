// Review sessions: every open folder has one, holding the decisions phones
// recorded on its images that wait to be applied (its pending decisions) and
// a revision that phones and the interface quote back, so that a change made
// in between is noticed.
//
// The rule of every change (Session::commit): the new state is written to the
// folder store first, with the revision plus one; only when the store
// succeeded are the decisions in memory changed and the revision raised by
// exactly one, whatever number of decisions the change touches. A failed
// write leaves the session exactly as it was.
//
// Thread-safety: Session is a plain value kept in the workspace's sessions
// map; it is read and changed only under the sessions lock, and commit() is
// called with that lock held (lock order: sessions lock, then the folder
// store's).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/protocol/records.h"
#include "sorvane/workspace/destinations.h"
#include "sorvane/workspace/error.h"
#include "sorvane/workspace/folder_store.h"

namespace sorvane::workspace {

// One persisted change of a session's pending decisions, applied in this
// order: clear every decision, remove the listed image ids, then write one
// decision (under its own image id).
struct SessionChange {
  bool clear_all = false;
  std::vector<std::string> removed;
  std::optional<protocol::PendingDecision> upsert;

  // A change that only removes the decisions on `image_ids`.
  static SessionChange remove(std::vector<std::string> image_ids) {
    SessionChange change;
    change.removed = std::move(image_ids);
    return change;
  }
};

struct Session {
  // Starts at the stored revision, or 1 when nothing is stored.
  std::uint64_t revision = 1;
  // Image id -> decision, in byte order of the ids; every key equals the
  // image id inside its decision.
  std::map<std::string, protocol::PendingDecision, std::less<>> pending;

  // Writes `change` to `store` for `folder_id` with the revision plus one,
  // then applies it here and raises the revision by one. On a store failure
  // (FolderMemoryUnavailable, FolderMemoryUnwritable) nothing changes here.
  std::expected<void, WorkspaceError> commit(FolderStore& store, std::string_view folder_id,
                                             const SessionChange& change);
};

// The session of a folder built from what the store holds: the stored
// revision, and every row whose text reads as a decision on the row's own
// image id (other rows are skipped silently and stay in the store). Nothing
// stored: revision 1 and no decisions.
Session restore_session(const std::optional<StoredSession>& stored);

// The folder id's session id: "session-" followed by the folder id.
std::string session_id_of(std::string_view folder_id);

// One pending decision as the interface shows it.
struct PendingView {
  std::string image_id;
  // The image's file name in the folder's current listing, or "(unknown
  // photo)" when the listing no longer holds the image id.
  std::string filename;
  protocol::PendingDecision decision;
  // The folder name that the decision's destination id resolves to; none
  // when it names no destination or resolves to nothing.
  std::optional<std::string> destination;

  friend bool operator==(const PendingView&, const PendingView&) = default;
};

// The snapshot of one folder's session that the interface shows.
struct SessionOverview {
  std::string session_id;
  std::string folder_id;
  std::string folder_name;
  std::uint64_t revision = 0;
  std::uint64_t image_count = 0;  // entries of the current listing
  std::vector<DestinationInfo> destinations;
  std::vector<PendingView> pending;  // in image-id order

  friend bool operator==(const SessionOverview&, const SessionOverview&) = default;
};

inline constexpr std::string_view kUnknownPhotoName = "(unknown photo)";

}  // namespace sorvane::workspace
