// The change drivers with one workspace lock poisoned (as if a holder had
// failed): each answers its own fixed failure, never touches a file it
// cannot account for, and the process goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "change_fixture.h"
#include "sorvane/workspace/bridge.h"

namespace sorvane::workspace {
namespace {

using testing::applied;
using testing::ChangeFixture;
using testing::DecisionAction;
using testing::failed;
using testing::Outcome;

struct LockCase {
  const char* name;
  WorkspaceLock lock;
  // The phone's batch: an error, or the item's outcome.
  std::optional<BatchError> batch_error;
  Outcome item;
  // The desktop's confirmation: its error, or none when it runs.
  std::optional<WorkspaceError> confirm_error;
  // The desktop's undo of an applied change: its error, or the status answered.
  std::optional<WorkspaceError> undo_error;
  std::string undo_status;
};

void PrintTo(const LockCase& c, std::ostream* out) { *out << c.name; }

class DriverLocksTest : public ChangeFixture, public ::testing::WithParamInterface<LockCase> {};

TEST_P(DriverLocksTest, EachDriverAnswersItsOwnFailure) {
  const LockCase& c = GetParam();
  // An applied change to undo afterwards.
  const auto a = decide("a.jpg", DecisionAction::Delete);
  auto first = run(batch("batch-0", {{"op-a", a}}));
  ASSERT_TRUE(first);
  ASSERT_EQ(outcomes(*first), std::vector<Outcome>{applied()});
  const auto b = decide("b.jpg", DecisionAction::Delete);
  const auto sent = batch("batch-1", {{"op-b", b}});
  const std::uint64_t shown = revision();

  desktop_->poison_for_test(c.lock);
  {
    std::optional<Gate::Guard> gate;
    if (c.lock != WorkspaceLock::Gate) gate.emplace(std::move(*bridge::lock(desktop_->workspace_gate())));
    auto results = desktop_->run_batch(folder_id(), "phone", sent);
    if (c.batch_error) {
      ASSERT_FALSE(results);
      EXPECT_EQ(results.error(), *c.batch_error);
    } else {
      ASSERT_TRUE(results);
      EXPECT_EQ(outcomes(*results), std::vector<Outcome>{c.item});
    }
  }
  const bool moved = c.item == applied() && !c.batch_error;
  EXPECT_EQ(in_place("b.jpg").has_value(), !moved);

  auto confirmed = desktop_->confirm_pending(folder_id(), shown);
  if (c.confirm_error) {
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(confirmed.error(), *c.confirm_error);
  }

  auto undone = desktop_->undo(journal_id("op-a"), "desktop-undo-1");
  if (c.undo_error) {
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error(), *c.undo_error);
  } else {
    ASSERT_TRUE(undone);
    EXPECT_EQ(undone->status, c.undo_status) << undone->message;
  }
}

const Outcome kFolderClosed = failed("unavailable", "This folder is no longer open on the desktop.");
const Outcome kJournalUnreadable = failed("unavailable", "The desktop could not read its operation journal.");

INSTANTIATE_TEST_SUITE_P(
    Locks, DriverLocksTest,
    ::testing::Values(
        LockCase{"sessions", WorkspaceLock::Sessions, BatchError::Unavailable, {}, WorkspaceError::Unavailable,
                 std::nullopt, "undone"},
        LockCase{"gate", WorkspaceLock::Gate, std::nullopt, applied(), WorkspaceError::Unavailable, std::nullopt,
                 "undone"},
        LockCase{"history", WorkspaceLock::History, BatchError::Unavailable, {}, WorkspaceError::FolderNotOpen,
                 WorkspaceError::HistoryUnavailable, ""},
        LockCase{"browser", WorkspaceLock::Browser, std::nullopt, kFolderClosed, std::nullopt, std::nullopt,
                 "folder_closed"},
        LockCase{"journal", WorkspaceLock::Journal, std::nullopt, kJournalUnreadable, std::nullopt, std::nullopt,
                 "failed"},
        LockCase{"approvals in progress", WorkspaceLock::Approvals, std::nullopt, applied(), std::nullopt,
                 std::nullopt, "undone"}),
    [](const ::testing::TestParamInfo<LockCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) ch = ch == ' ' ? '_' : ch;
      return name;
    });

}  // namespace
}  // namespace sorvane::workspace
