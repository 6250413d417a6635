// Every rename that a journal record will call done -- a move into a
// subfolder, a move to the Trash, an undo's move back, a restore from the
// Trash, a move that reconcile finds done -- has both its folders synced
// before that record is made, and so has the folder holding every folder that
// may have been made for it (a destination subfolder, a Trash folder and the
// folders above it); a failed sync is never recorded as done. The syncs are
// observed through the directory-sync test hook.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/desktop/trash.h"
#include "executor_test_support.h"

namespace sorvane::executor {
namespace {

using testing::kId;
using testing::SyncHookGuard;
using Executor = SafeExecutor<CompositeTrash>;

const std::string kEio = "filesystem check failed: Input/output error (os error 5)";
const std::string kNotDurable = "needs attention: could not make the move durable: " + kEio;
const std::string kTrashNotDurable =
    "needs attention: the file is no longer in place after a failed Trash move: move to Trash failed: " + kEio;

// The volume Trash folder at "vol" of the temporary folder.
std::string volume_trash() { return "vol/.Trash-" + std::to_string(::getuid()); }

class SyncTest : public testing::ExecutorFixture {
 public:
  // A fresh folder, Trash and journal; no user Trash unless a case gives one.
  void fresh() {
    reset();
    user_trash.reset();
  }

  // The executor of one run, its Trash opened as the drivers open it.
  Executor run() const { return Executor(folder(), CompositeTrash::open(user_trash, dir_->join("trash"))); }

  std::string execute(const Executor& executor) {
    auto result = executor.execute(conn(), kId);
    if (!result) return result.error().text();
    if (result->kind() == ExecutionOutcome::Kind::Busy) {
      return "busy " + std::string(journal::state_text(result->busy_record()->state));
    }
    return result->kind() == ExecutionOutcome::Kind::Applied ? "applied" : "other";
  }
  std::string undo(const Executor& executor) {
    auto result = executor.undo_operation(conn(), "desktop-undo-1", kId);
    if (!result) return result.error().text();
    return undo_answer(result).status + ": " + result->text;
  }
  std::string reconcile(const Executor& executor) {
    auto result = executor.reconcile_operation(conn(), kId);
    if (!result) return result.error().text();
    return reconcile_answer(result).status;
  }

  // A folder relative to the temporary folder ("." for itself).
  std::string relative_name(std::string_view path) const {
    const std::string top = AuthorizedFolder::authorize(dir_->path())->root();
    if (fsops::paths_equal(path, top)) return ".";
    if (fsops::path_starts_with(path, top)) return std::string(path.substr(top.size() + 1));
    return std::string(path);
  }
  // A synced folder by its relative name, with the entry's state and whether
  // an undo receipt exists at that moment.
  std::string describe_sync(std::string_view path) {
    auto undone = journal::OperationJournal(conn()).find_undo("", kId);
    return relative_name(path) + " " + std::string(journal::state_text(entry().state)) +
           (undone && *undone ? " +receipt" : "");
  }

  // Makes `relative` stand for the photos' own volume: its Trash is theirs.
  void photos_volume_at(const std::string& relative) const {
    trash::VolumeHooksForTest hooks;
    hooks.volume_root = [volume = dir_->join(relative)](std::string_view) {
      return std::expected<std::optional<std::string>, std::string>(volume);
    };
    trash::set_volume_hooks_for_test(std::move(hooks));
  }

  // The user's Trash folder the run opens, when a case gives one.
  std::optional<std::string> user_trash;
};

// One sync of the file work, and what the act answers when that sync alone
// fails.
struct Sync {
  std::string folder;   // as describe_sync gives it
  std::string failed;   // act's text when this sync fails
  std::string retried;  // act's text again after that, syncs working
};

struct Scenario {
  const char* name;
  std::function<void(SyncTest&)> prepare;                     // not observed
  std::string (SyncTest::*act)(const Executor&);              // observed; the text of its result
  std::vector<std::string> opening;                           // the syncs while the run's Trash is opened
  std::vector<Sync> synced;                                   // then the act's syncs, in order
  std::string done;                                           // act's text when every sync succeeds
};

std::vector<Scenario> scenarios() {
  const auto applied = [](bool organise) {
    return [organise](SyncTest& t) {
      t.enter(t.reviewed_move(organise));
      ASSERT_EQ(t.execute(t.run()), "applied");
    };
  };
  const std::string vol_trash = volume_trash();
  return {
      // photos/2024/IMG_1.jpg into photos/Keep, which this move makes.
      {"moving into a subfolder",
       [](SyncTest& t) { t.enter(t.reviewed_move(true)); },
       &SyncTest::execute,
       {". approved"},
       {{"photos/Keep in_flight", kNotDurable, "busy needs_attention"},
        {"photos/2024 in_flight", kNotDurable, "busy needs_attention"},
        {"photos in_flight", kNotDurable, "busy needs_attention"}},
       "applied"},
      // The rename's sync of the opened folder covers the new subfolder too.
      {"moving from the opened folder itself into a subfolder",
       [](SyncTest& t) { t.enter(*PlannedOperation::organise(t.photo("IMG_1.jpg"), "Keep")); },
       &SyncTest::execute,
       {". approved"},
       {{"photos/Keep in_flight", kNotDurable, "busy needs_attention"},
        {"photos in_flight", kNotDurable, "busy needs_attention"}},
       "applied"},
      {"moving to the Trash",
       [](SyncTest& t) { t.enter(t.reviewed_move(false)); },
       &SyncTest::execute,
       {". approved"},
       {{"trash in_flight", kTrashNotDurable, "busy needs_attention"},
        {"photos/2024 in_flight", kTrashNotDurable, "busy needs_attention"}},
       "applied"},
      // The user's Trash and the data home above it may be new: synced once
      // when the run opens its Trash, before any move.
      {"moving to the user's Trash",
       [](SyncTest& t) {
         t.dir_->make_dir("xdg/Trash/files");
         t.dir_->make_dir("xdg/Trash/info");
         t.user_trash = t.dir_->join("xdg/Trash/files");
         t.enter(t.reviewed_move(false));
       },
       &SyncTest::execute,
       {"xdg/Trash approved", "xdg approved", ". approved"},
       {{"xdg/Trash/files in_flight", kTrashNotDurable, "busy needs_attention"},
        {"photos/2024 in_flight", kTrashNotDurable, "busy needs_attention"}},
       "applied"},
      // The volume's Trash is made by this move: its two new folders are
      // synced into their holders before the move, and the "info" folder
      // made for the desktop's record after it. A new volume Trash that
      // cannot be synced is not used (the staged folder takes the photo); the
      // record is best effort.
      {"moving to a volume's new Trash",
       [](SyncTest& t) {
         t.dir_->make_dir("vol");
         t.photos_volume_at("vol");
         t.enter(t.reviewed_move(false));
       },
       &SyncTest::execute,
       {". approved"},
       {{vol_trash + " in_flight", "applied", "other"},
        {"vol in_flight", "applied", "other"},
        {vol_trash + "/files in_flight", kTrashNotDurable, "busy needs_attention"},
        {"photos/2024 in_flight", kTrashNotDurable, "busy needs_attention"},
        {vol_trash + " in_flight", "applied", "other"}},
       "applied"},
      // A volume's Trash made by another program (a file manager) may not be
      // on disk yet either: its place is synced once in the run, before the
      // first move into it. Where that fails the staged folder takes it.
      {"moving to a volume's existing Trash",
       [vol_trash](SyncTest& t) {
         t.dir_->make_dir(vol_trash + "/files");
         t.dir_->make_dir(vol_trash + "/info");
         t.photos_volume_at("vol");
         t.enter(t.reviewed_move(false));
       },
       &SyncTest::execute,
       {". approved"},
       {{vol_trash + " in_flight", "applied", "other"},
        {"vol in_flight", "applied", "other"},
        {vol_trash + "/files in_flight", kTrashNotDurable, "busy needs_attention"},
        {"photos/2024 in_flight", kTrashNotDurable, "busy needs_attention"}},
       "applied"},
      {"moving back out of the subfolder",
       applied(true),
       &SyncTest::undo,
       {". applied"},
       {{"photos/2024 applied", kEio, "undone: nothing to change"},
        {"photos/Keep applied", kEio, "undone: nothing to change"}},
       "undone: moved back to 2024/IMG_1.jpg"},
      {"restoring from the Trash",
       applied(false),
       &SyncTest::undo,
       {". applied"},
       {{"photos/2024 applied", "move to Trash failed: " + kEio, "undone: nothing to change"},
        {"trash applied", "move to Trash failed: " + kEio, "undone: nothing to change"}},
       "undone: restored from Trash"},
      // The interrupted run may have made photos/Keep and stopped before any
      // sync.
      {"reconciling a move found done",
       [](SyncTest& t) {
         t.enter(t.reviewed_move(true));
         ASSERT_TRUE(journal::OperationJournal(t.conn()).claim(kId));
         t.dir_->make_dir("photos/Keep");
         ASSERT_EQ(::rename(t.dir_->join("photos/2024/IMG_1.jpg").c_str(),
                            t.dir_->join("photos/Keep/IMG_1.jpg").c_str()),
                   0);
       },
       &SyncTest::reconcile,
       {". in_flight"},
       {{"photos/Keep in_flight", kEio, "applied"},
        {"photos/2024 in_flight", kEio, "applied"},
        {"photos in_flight", kEio, "applied"}},
       "applied"},
  };
}

TEST_F(SyncTest, EveryRecordedMoveIsSyncedBeforeItsRecord) {
  for (const auto& s : scenarios()) {
    SCOPED_TRACE(s.name);
    fresh();
    s.prepare(*this);
    std::vector<std::string> synced;
    std::string result;
    {
      SyncHookGuard hook([&](std::string_view path) {
        synced.push_back(describe_sync(path));
        return 0;
      });
      result = (this->*s.act)(run());
    }
    EXPECT_EQ(result, s.done);
    std::vector<std::string> expected = s.opening;
    for (const Sync& sync : s.synced) expected.push_back(sync.folder);
    EXPECT_EQ(synced, expected);
  }
}

// The rename happened but may not survive a crash: the journal never says it
// is done. Where the entry is left claimable, a later call settles it. Each
// sync of the file work fails alone in turn.
TEST_F(SyncTest, AFailedSyncIsNeverRecordedAsDone) {
  for (const auto& s : scenarios()) {
    for (std::size_t failing = 0; failing < s.synced.size(); ++failing) {
      SCOPED_TRACE(std::string(s.name) + ", failing " + s.synced[failing].folder);
      fresh();
      s.prepare(*this);
      const Executor executor = run();
      const journal::OperationRecord before = entry();
      std::string result;
      {
        std::size_t seen = 0;
        SyncHookGuard hook([&](std::string_view) { return seen++ == failing ? EIO : 0; });
        result = (this->*s.act)(executor);
      }
      EXPECT_EQ(result, s.synced[failing].failed);
      if (result != s.done) {
        if (before.state == journal::OperationState::Applied) {
          // An undo: no receipt, so the undo is not over.
          EXPECT_EQ(entry(), before);
          EXPECT_FALSE(*journal::OperationJournal(conn()).find_undo("", kId));
        } else {
          EXPECT_NE(entry().state, journal::OperationState::Applied);
        }
      }
      EXPECT_EQ((this->*s.act)(run()), s.synced[failing].retried);
    }
  }
}

// A Trash folder whose place cannot be made durable takes nothing in this run.
TEST_F(SyncTest, TrashFolderWhosePlaceCannotBeSyncedIsNotUsed) {
  dir_->make_dir("xdg/Trash/files");
  const struct {
    const char* failing;  // as relative_name gives it
    bool user;
    bool staged;
  } cases[] = {
      {"xdg/Trash", false, true},
      {"xdg", false, true},
      {".", true, false},
      {"photos", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    SyncHookGuard hook([&](std::string_view path) {
      return relative_name(path) == c.failing ? EIO : 0;
    });
    const CompositeTrash trash = CompositeTrash::open(dir_->join("xdg/Trash/files"), dir_->join("trash"));
    EXPECT_EQ(trash.user().has_value(), c.user);
    EXPECT_EQ(trash.staged().has_value(), c.staged);
  }
}

// A volume Trash made by a lookup whose sync then fails is taken back, so the
// next lookup does not take it for durable: it makes it anew and syncs it.
TEST_F(SyncTest, NewVolumeTrashThatCannotBeSyncedIsTakenBack) {
  enter(reviewed_move(false), /*approve=*/false);
  dir_->make_dir("vol");
  const std::string vol = AuthorizedFolder::authorize(dir_->join("vol"))->root();
  trash::VolumeHooksForTest hooks;
  hooks.volume_root = [vol](std::string_view) { return std::expected<std::optional<std::string>, std::string>(vol); };
  trash::set_volume_hooks_for_test(std::move(hooks));
  const std::string per_user = vol + "/.Trash-" + std::to_string(::getuid()) + "/files";
  {
    SyncHookGuard hook([&](std::string_view path) { return fsops::paths_equal(path, vol) ? EIO : 0; });
    auto refused = CompositeTrash::volume_trash(folder().root());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), per_user + ": Input/output error (os error 5)");
  }
  EXPECT_FALSE(dir_->exists(volume_trash()));
  std::vector<std::string> synced;
  {
    SyncHookGuard hook([&](std::string_view path) {
      synced.push_back(describe_sync(path));
      return 0;
    });
    auto made = CompositeTrash::volume_trash(folder().root());
    ASSERT_TRUE(made.has_value()) << made.error();
    ASSERT_TRUE(made->has_value());
    EXPECT_EQ((*made)->root(), per_user);
  }
  EXPECT_EQ(synced, (std::vector<std::string>{volume_trash() + " pending", "vol pending"}));
  // Found again, it costs no sync.
  synced.clear();
  {
    SyncHookGuard hook([&](std::string_view path) {
      synced.push_back(describe_sync(path));
      return 0;
    });
    ASSERT_TRUE(CompositeTrash::volume_trash(folder().root()).has_value());
  }
  EXPECT_EQ(synced, std::vector<std::string>{});
}

// A file system that cannot sync a folder at all does not block every move.
TEST_F(SyncTest, FolderThatCannotBeSyncedCountsAsSynced) {
  enter(reviewed_move(true));
  SyncHookGuard hook([](std::string_view) { return EINVAL; });
  EXPECT_EQ(execute(run()), "applied");
}

}  // namespace
}  // namespace sorvane::executor
