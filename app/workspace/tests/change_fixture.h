// Test support for the change drivers: a Desktop on a real folder of small
// JPEG files with a destination subfolder "Keep", decisions recorded as a
// phone records them (expected revision = the file's BLAKE3 digest), batches
// built from them and run under the gate, and looks at what lies on disk.
// Every Trash move goes to the data folder's staged "trash", whatever volume
// the temporary folder is on, unless a test gives the Desktop a user's Trash.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvane/desktop/item_result.h"
#include "sorvane/protocol/records.h"
#include "sorvane/workspace/desktop.h"
#include "workspace_fixture.h"

namespace sorvane {
// Readable failure messages for item results.
void PrintTo(const ItemResult& result, std::ostream* out);
}  // namespace sorvane

namespace sorvane::workspace::testing {

using protocol::DecisionAction;

// Sends every Trash move to the staged folder while it lives.
class StagedTrashOnly {
 public:
  StagedTrashOnly();
  ~StagedTrashOnly();
  StagedTrashOnly(const StagedTrashOnly&) = delete;
  StagedTrashOnly& operator=(const StagedTrashOnly&) = delete;
};

// The applied result's fields, or the failed one's, for compact comparisons.
struct Outcome {
  std::string status;   // "applied", "already_applied" or "failed"
  std::string code;     // failed only
  std::string message;  // failed only
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
Outcome outcome_of(const ItemResult& result);
void PrintTo(const Outcome& outcome, std::ostream* out);
inline Outcome applied() { return Outcome{"applied", "", ""}; }
inline Outcome already_applied() { return Outcome{"already_applied", "", ""}; }
inline Outcome failed(std::string code, std::string message) {
  return Outcome{"failed", std::move(code), std::move(message)};
}

class ChangeFixture : public ::testing::Test {
 public:  // table cases reach the fixture through a reference
  // The photo files of the folder "photos", each a different small JPEG.
  static constexpr std::string_view kFiles[] = {"a.jpg", "b.jpg", "c.jpg", "d.jpg"};

  void SetUp() override;

  // Opens the Desktop (again) and the folder "photos" in it.
  void open_desktop(DesktopOptions options = {});
  // Drops the Desktop (closing its stores) and opens a new one on the same
  // data folder, reopening the remembered folder.
  void restart();

  const std::string& folder_id() const { return folder_id_; }
  std::string image(std::string_view name) const;
  std::string destination_id(std::string_view folder_name) const;

  // A decision on `name` as a phone records it, written to the session: its
  // own revision one above the last one on that image, the file's digest as
  // expected revision.
  protocol::PendingDecision decide(std::string_view name, DecisionAction action,
                                   std::optional<std::string> destination_folder = std::nullopt);
  // The session's revision (0 when there is no session).
  std::uint64_t revision();
  std::optional<Session> session() { return session_of(*desktop_, folder_id_); }

  // A phone's batch of `operations` (id, decision) at the session's revision.
  protocol::ApplyBatch batch(std::string id,
                             const std::vector<std::pair<std::string, protocol::PendingDecision>>& operations);
  // Runs the batch under the gate, as the phone's control does.
  std::expected<std::vector<ItemResult>, BatchError> run(const protocol::ApplyBatch& batch,
                                                         std::string_view origin = "phone");
  std::vector<Outcome> outcomes(const std::vector<ItemResult>& results) const;
  // Runs `decision` as "op-<batch_id>" in batch `batch_id` while the journal
  // refuses to record its outcome: the file moves, the entry stays in_flight
  // and the item answers "unknown", for reconcile to settle.
  void interrupt(const protocol::PendingDecision& decision, const std::string& batch_id = "x");

  std::string operations_db() const { return fx_.dir().join("data/operations.sqlite3"); }

  // What lies on disk: the photo's content in its place, in "Keep", or the
  // names in the staged Trash (each "<token>-<name>").
  std::optional<std::string> in_place(std::string_view name) const;
  std::optional<std::string> in_keep(std::string_view name) const;
  std::vector<std::string> trashed() const;

  std::string journal_id(std::string_view operation_id) const { return folder_id_ + ":" + std::string(operation_id); }

  // The photo folder's name inside the temporary folder; a derived fixture
  // may choose another before SetUp.
  std::string folder_ = "photos";
  // The user's Trash folder the Desktop is opened with (see open_desktop);
  // none: Trash moves go to the staged folder.
  std::optional<std::string> user_trash_;
  StagedTrashOnly staged_;
  WorkspaceFixture fx_;
  std::string photos_;
  std::map<std::string, std::string> original_;  // file name -> content as made
  std::shared_ptr<Desktop> desktop_;
  std::string folder_id_;
  browser::SharedListing listing_;
  std::map<std::string, std::uint64_t> decision_revisions_;
};

}  // namespace sorvane::workspace::testing
