// Every rename that a journal record will call done -- a move into a
// subfolder, a move to the Trash, an undo's move back, a restore from the
// Trash, a move that reconcile finds done -- has both its folders synced
// before that record is made, and a failed sync is never recorded as done.
// The syncs are observed through the directory-sync test hook.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/journal.h"
#include "executor_test_support.h"

namespace sorvane::executor {
namespace {

using testing::kId;
using testing::SyncHookGuard;

const std::string kEio = "filesystem check failed: Input/output error (os error 5)";

class SyncTest : public testing::ExecutorFixture {
 public:
  std::string execute() {
    auto result = executor().execute(conn(), kId);
    if (!result) return result.error().text();
    if (result->kind() == ExecutionOutcome::Kind::Busy) {
      return "busy " + std::string(journal::state_text(result->busy_record()->state));
    }
    return result->kind() == ExecutionOutcome::Kind::Applied ? "applied" : "other";
  }
  std::string undo() {
    auto result = executor().undo_operation(conn(), "desktop-undo-1", kId);
    if (!result) return result.error().text();
    return undo_answer(result).status + ": " + result->text;
  }
  std::string reconcile() {
    auto result = executor().reconcile_operation(conn(), kId);
    if (!result) return result.error().text();
    return reconcile_answer(result).status;
  }

  // A synced folder as "photos/..." or "trash/...", with the entry's state
  // and whether an undo receipt exists at that moment.
  std::string describe_sync(std::string_view path) {
    const std::string trash_root = AuthorizedFolder::authorize(dir_->join("trash"))->root();
    std::string name(path);
    if (fsops::path_starts_with(path, folder().root())) {
      name = "photos" + name.substr(folder().root().size());
    } else if (fsops::path_starts_with(path, trash_root)) {
      name = "trash" + name.substr(trash_root.size());
    }
    auto undone = journal::OperationJournal(conn()).find_undo("", kId);
    return name + " " + std::string(journal::state_text(entry().state)) + (undone && *undone ? " +receipt" : "");
  }
};

struct Scenario {
  const char* name;
  std::function<void(SyncTest&)> prepare;     // not observed
  std::function<std::string(SyncTest&)> act;  // observed; the text of its result
  std::vector<std::string> synced;            // in order, as describe_sync gives them
  std::string done;                           // act's text when every sync succeeds
  std::string failed;                         // act's text when its first sync fails
  std::string retried;                        // act's text again after that, syncs working
};

std::vector<Scenario> scenarios() {
  const auto applied = [](bool organise) {
    return [organise](SyncTest& t) {
      t.enter(t.reviewed_move(organise));
      ASSERT_EQ(t.execute(), "applied");
    };
  };
  return {
      {"moving into a subfolder", [](SyncTest& t) { t.enter(t.reviewed_move(true)); }, &SyncTest::execute,
       {"photos/Keep in_flight", "photos/2024 in_flight"}, "applied",
       "needs attention: could not make the move durable: " + kEio, "busy needs_attention"},
      {"moving to the Trash", [](SyncTest& t) { t.enter(t.reviewed_move(false)); }, &SyncTest::execute,
       {"trash in_flight", "photos/2024 in_flight"}, "applied",
       "needs attention: the file is no longer in place after a failed Trash move: move to Trash failed: " + kEio,
       "busy needs_attention"},
      {"moving back out of the subfolder", applied(true), &SyncTest::undo,
       {"photos/2024 applied", "photos/Keep applied"}, "undone: moved back to 2024/IMG_1.jpg", kEio,
       "undone: nothing to change"},
      {"restoring from the Trash", applied(false), &SyncTest::undo, {"photos/2024 applied", "trash applied"},
       "undone: restored from Trash", "move to Trash failed: " + kEio, "undone: nothing to change"},
      {"reconciling a move found done",
       [](SyncTest& t) {
         t.enter(t.reviewed_move(true));
         ASSERT_TRUE(journal::OperationJournal(t.conn()).claim(kId));
         t.dir_->make_dir("photos/Keep");
         ASSERT_EQ(::rename(t.dir_->join("photos/2024/IMG_1.jpg").c_str(),
                            t.dir_->join("photos/Keep/IMG_1.jpg").c_str()),
                   0);
       },
       &SyncTest::reconcile, {"photos/Keep in_flight", "photos/2024 in_flight"}, "applied", kEio, "applied"},
  };
}

TEST_F(SyncTest, EveryRecordedMoveIsSyncedBeforeItsRecord) {
  for (const auto& s : scenarios()) {
    SCOPED_TRACE(s.name);
    reset();
    s.prepare(*this);
    std::vector<std::string> synced;
    std::string result;
    {
      SyncHookGuard hook([&](std::string_view path) {
        synced.push_back(describe_sync(path));
        return 0;
      });
      result = s.act(*this);
    }
    EXPECT_EQ(result, s.done);
    EXPECT_EQ(synced, s.synced);
  }
}

// The rename happened but may not survive a crash: the journal never says it
// is done. Where the entry is left claimable, a later call settles it.
TEST_F(SyncTest, AFailedSyncIsNeverRecordedAsDone) {
  for (const auto& s : scenarios()) {
    SCOPED_TRACE(s.name);
    reset();
    s.prepare(*this);
    const journal::OperationRecord before = entry();
    std::string result;
    {
      SyncHookGuard hook([](std::string_view) { return EIO; });
      result = s.act(*this);
    }
    EXPECT_EQ(result, s.failed);
    if (before.state == journal::OperationState::Applied) {
      // An undo: no receipt, so the undo is not over.
      EXPECT_EQ(entry(), before);
      EXPECT_FALSE(*journal::OperationJournal(conn()).find_undo("", kId));
    } else {
      EXPECT_NE(entry().state, journal::OperationState::Applied);
    }
    EXPECT_EQ(s.act(*this), s.retried);
  }
}

// A file system that cannot sync a folder at all does not block every move.
TEST_F(SyncTest, FolderThatCannotBeSyncedCountsAsSynced) {
  enter(reviewed_move(true));
  SyncHookGuard hook([](std::string_view) { return EINVAL; });
  EXPECT_EQ(execute(), "applied");
}

}  // namespace
}  // namespace sorvane::executor
