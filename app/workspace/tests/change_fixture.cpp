/*
 * Drives photo changes from decision to result against a real Desktop on temporary files. SetUp
 * makes the photos, keeps their original bytes and opens the Desktop; a test then calls decide,
 * puts the decisions in a batch and hands it to run, which holds the workspace gate. Decisions
 * come first, because batch copies the session revision at the moment it is called. The folder id
 * and listing set by open_desktop are what the later lookups use, and the disk helpers read the
 * files themselves, independently of what the Desktop reports.
 */
#include "change_fixture.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/trash.h"
#include "sorvane/workspace/bridge.h"

namespace sorvane {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in ItemResult's own
// namespace.
void PrintTo(const ItemResult& result, std::ostream* out) { *out << result.operation_id << " " << result.to_wire(); }

}  // namespace sorvane

namespace sorvane::workspace::testing {

StagedTrashOnly::StagedTrashOnly() {
  trash::VolumeHooksForTest hooks;
  // The nullopt is a successful answer meaning "no volume root", not an error, which would be
  // std::unexpected.
  hooks.volume_root = [](std::string_view) -> std::expected<std::optional<std::string>, std::string> {
    return std::nullopt;
  };
  trash::set_volume_hooks_for_test(std::move(hooks));
}

// Clears the hooks outright instead of restoring earlier ones, so of two overlapping instances the
// first to go ends the effect for both.
StagedTrashOnly::~StagedTrashOnly() { trash::set_volume_hooks_for_test({}); }

Outcome outcome_of(const ItemResult& result) {
  if (const auto* done = result.outcome.applied()) return done->already_applied ? already_applied() : applied();
  const auto* failure = result.outcome.failed();
  return failed(failure->code, failure->message);
}

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "{" << outcome.status;
  if (!outcome.code.empty()) *out << ", " << outcome.code << ", \"" << outcome.message << "\"";
  *out << "}";
}

void ChangeFixture::SetUp() {
  photos_ = fx_.photo_folder(folder_, {"a.jpg", "b.jpg", "c.jpg", "d.jpg"});
  fx_.dir().make_dir(folder_ + "/Keep");
  for (std::string_view name : kFiles) {
    // Read before the Desktop opens, so these are the bytes from before any change.
    original_[std::string(name)] = fx_.dir().read_file(folder_ + "/" + std::string(name));
  }
  open_desktop();
}

void ChangeFixture::open_desktop(DesktopOptions options) {
  // No encoder is ever started for a change.
  if (!options.playback) {
    options.playback = Playback::with(
        fx_.dir().join("data/playback"), std::nullopt, 0,
        [](const std::string&, const std::string&, const std::string&,
           std::uint32_t) -> std::expected<ChildProcess, IoError> { return std::unexpected(IoError::os(ENOENT)); });
  }
  desktop_ = fx_.open(std::move(options), user_trash_);
  ASSERT_TRUE(desktop_);
  auto listing = desktop_->authorize_selection(photos_);
  ASSERT_TRUE(listing) << error_text(listing.error());
  listing_ = *listing;
  folder_id_ = listing_->id;
}

// The old Desktop must go first, since a data folder admits one at a time; a test that still holds
// a copy of desktop_ keeps it open. Options given to an earlier open_desktop are not carried over,
// but decision_revisions_ is, so revisions keep rising.
void ChangeFixture::restart() {
  desktop_.reset();
  open_desktop();
}

std::string ChangeFixture::image(std::string_view name) const {
  // By the exact name: the listing shows a name that is not UTF-8 in display form.
  auto browser = desktop_->folder_browser().lock();
  if (!browser) return {};
  for (const browser::ImageEntry& entry : listing_->entries) {
    if ((*browser)->image_relative_path(folder_id_, entry.id) == name) return entry.id;
  }
  return {};
}

std::string ChangeFixture::destination_id(std::string_view folder_name) const {
  return bridge::destination_id(folder_name).value_or("");
}

protocol::PendingDecision ChangeFixture::decide(std::string_view name, DecisionAction action,
                                                std::optional<std::string> destination_folder) {
  auto opened = desktop_->folder(folder_id_);
  EXPECT_TRUE(opened);
  // The digest is of the file as it is now; editing the file after this call makes the decision
  // stale.
  auto snapshot = opened->snapshot(name);
  EXPECT_TRUE(snapshot) << snapshot.error().text();
  std::optional<std::string> destination;
  if (destination_folder) destination = destination_id(*destination_folder);
  // A name's first decision gets revision 1, because the map starts it at 0, and its second gets
  // 2.
  protocol::PendingDecision made =
      decision(folder_id_, image(name), action, destination, ++decision_revisions_[std::string(name)]);
  made.expected_image_revision = snapshot ? snapshot->content_digest() : "";
  auto recorded = record_decision(*desktop_, made);
  EXPECT_TRUE(recorded) << error_text(recorded.error());
  return made;
}

std::uint64_t ChangeFixture::revision() {
  auto current = session();
  return current ? current->revision : 0;
}

protocol::ApplyBatch ChangeFixture::batch(
    std::string id, const std::vector<std::pair<std::string, protocol::PendingDecision>>& operations) {
  protocol::ApplyBatch out;
  out.id = std::move(id);
  out.session_id = session_id_of(folder_id_);
  out.source = protocol::SourceRef{protocol::SourceKind::Computer, folder_id_};
  out.expected_session_revision = revision();
  out.confirmed_at = "2024-05-01T10:00:00Z";
  for (const auto& [op_id, decision] : operations) out.operations.push_back(protocol::PlannedOperation{op_id, decision});
  return out;
}

std::expected<std::vector<ItemResult>, BatchError> ChangeFixture::run(const protocol::ApplyBatch& batch,
                                                                       std::string_view origin) {
  // Held until the function returns, so it covers the whole of run_batch.
  auto gate = bridge::lock(desktop_->workspace_gate());
  EXPECT_TRUE(gate);
  return desktop_->run_batch(folder_id_, origin, batch);
}

void ChangeFixture::interrupt(const protocol::PendingDecision& decision, const std::string& batch_id) {
  executor::set_execution_hook_for_test([this](executor::ExecutionPoint point) {
    if (point != executor::ExecutionPoint::FileChanged) return;
    // Installed once the file has changed but before the journal records it. RAISE(ABORT) undoes
    // the update, so the entry keeps its earlier state.
    EXPECT_EQ(exec_sql(operations_db(), "CREATE TRIGGER refuse BEFORE UPDATE ON operations_v1 "
                                        "WHEN NEW.state='applied' BEGIN SELECT RAISE(ABORT,'no'); END;"),
              "");
  });
  auto results = run(batch("batch-" + batch_id, {{"op-" + batch_id, decision}}));
  // Cleared before any ASSERT can return early: the hook captures `this` and must not outlive the
  // fixture.
  executor::set_execution_hook_for_test(nullptr);
  ASSERT_TRUE(results);
  // Not "nothing was changed": the file may have moved, and reconcile settles it.
  EXPECT_EQ(outcomes(*results), std::vector<Outcome>{failed("unknown", "The result needs attention on the "
                                                                       "desktop before it can be retried.")});
  // The trigger is stored in the database and would survive a restart, where it would still refuse
  // to let reconcile record "applied".
  ASSERT_EQ(exec_sql(operations_db(), "DROP TRIGGER refuse;"), "");
}

std::vector<Outcome> ChangeFixture::outcomes(const std::vector<ItemResult>& results) const {
  std::vector<Outcome> out;
  for (const ItemResult& result : results) out.push_back(outcome_of(result));
  return out;
}

std::optional<std::string> ChangeFixture::in_place(std::string_view name) const {
  const std::string relative = folder_ + "/" + std::string(name);
  // A missing file gives nullopt, while an empty one gives an empty string.
  if (!fx_.dir().exists(relative)) return std::nullopt;
  return fx_.dir().read_file(relative);
}

std::optional<std::string> ChangeFixture::in_keep(std::string_view name) const {
  return in_place("Keep/" + std::string(name));
}

std::vector<std::string> ChangeFixture::trashed() const {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a missing trash folder gives an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(fx_.dir().join("data/trash"), error)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace sorvane::workspace::testing
