// The safe executor's own steps on a real folder: planning into a real
// journal, the file step (revalidation, Trash move, organise move with its
// checks and proof), inspection, the original-slot check and the
// process-wide admission guard.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/journal.h"
#include "executor_test_support.h"
#include "temp_dir.h"

namespace sorvane::executor {
namespace {

using testing::ExecutionHookGuard;
using testing::ScriptedTrash;
using testing::TempDir;

// Runs the executor's file step, its read-only checks and the admission guard against real
// temporary folders. The fixture stages photos, trash and data directories, authorizes photos and
// builds executors whose Trash moves land in the staged folder. Where a Trash failure or a change
// in mid-move has to be forced, a scripted Trash port or an execution hook alters the disk at that
// moment. Order matters in these tests: the snapshot comes first, the disk changes next and the
// step runs after that, because the step is judged by how it treats a difference between the two.
// The result is flattened to text here so that a table can pin success and the exact error wording
// in one comparison.
std::string text_of(const std::expected<AppliedOutcome, ExecError>& result) {
  return result ? std::string("ok") : result.error().text();
}

// The staged directories are rebuilt for each test because gtest constructs a new fixture object
// every time. folder_ is optional since authorization can fail and only happens in SetUp; folder()
// dereferences it without a check and so relies on SetUp having succeeded.
class FileStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.make_dir("photos");
    dir_.make_dir("trash");
    dir_.make_dir("data");
    // Keep every Trash move in the staged folder, whatever volume /tmp is on.
    trash::VolumeHooksForTest hooks;
    hooks.volume_root = [](std::string_view) -> std::expected<std::optional<std::string>, std::string> {
      return std::nullopt;
    };
    trash::set_volume_hooks_for_test(std::move(hooks));
    // The photos directory must exist before it can be authorized. A fatal assertion in SetUp
    // makes gtest skip the test body, so no test gets to use an empty folder_.
    auto folder = AuthorizedFolder::authorize(dir_.join("photos"));
    ASSERT_TRUE(folder) << folder.error().text();
    folder_.emplace(*folder);
  }
  // The hooks are installed through a free function and are not owned by the fixture, so without
  // this reset they would carry over into later tests of the same process.
  void TearDown() override { trash::set_volume_hooks_for_test({}); }

  const AuthorizedFolder& folder() const { return *folder_; }
  // Each call opens the same staged Trash folder again, so a test may ask for several executors
  // and still find all moved files in one place. The executor works on photos only; trash lies
  // beside it, outside the authorized folder.
  SafeExecutor<CompositeTrash> executor() const {
    return SafeExecutor<CompositeTrash>(folder(), CompositeTrash::open(std::nullopt, dir_.join("trash")));
  }
  // Writes photos/<relative> and returns its snapshot.
  FileSnapshot photo(const std::string& relative, const std::string& content = "jpeg bytes") {
    // The content has to be written before the snapshot, which describes the file as it is at that
    // moment. Calling this again for the same name puts the standard content back, which the table
    // tests use to undo the previous case.
    dir_.write_file("photos/" + relative, content);
    auto snapshot = folder().snapshot(relative);
    EXPECT_TRUE(snapshot) << snapshot.error().text();
    // A function that returns a value cannot use a fatal assertion, so a failed snapshot is
    // reported above and an empty one is returned to let the test run on to its own checks.
    return snapshot ? *snapshot : FileSnapshot{};
  }
  // Lists the staged folder through the same confined directory calls as the product code; the
  // empty relative path means the folder itself. Directory order is not defined, so callers should
  // compare only an empty list or a single name unless they sort it.
  std::vector<std::string> trash_entries() const {
    std::vector<std::string> names;
    auto dir = fsops::open_confined_dir(*AuthorizedFolder::authorize(dir_.join("trash")), "");
    auto listing = fsops::DirListing::open(dir->fd());
    while (auto entry = listing->next()) names.push_back((*entry)->name);
    return names;
  }

  TempDir dir_;
  std::optional<AuthorizedFolder> folder_;
};

// Planning is repeatable: the same id with the same intent gives back an equal record instead of
// an error, so a caller may retry it. The id stays bound to the first intent, and a different one
// under that id is refused.
TEST_F(FileStepTest, PlanEntersTheIntentOnceAndRefusesInvalidOperations) {
  auto conn = journal::open(dir_.join("data"));
  ASSERT_TRUE(conn) << conn.error().text();
  const auto exec = executor();

  auto op = PlannedOperation::organise(photo("IMG_1.jpg"), "Keep");
  ASSERT_TRUE(op);
  auto record = exec.plan(*conn, "phone:op-1", *op);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->state, journal::OperationState::Pending);
  EXPECT_EQ(record->intent, op->encode(folder()));
  auto again = exec.plan(*conn, "phone:op-1", *op);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *record);

  // The same id with another intent.
  auto other = PlannedOperation::trash(op->before);
  // The snapshot is the one already planned and only the action differs, which shows that the
  // action is part of the intent being compared.
  auto reused = exec.plan(*conn, "phone:op-1", *other);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().text(), "operation journal error: IdReusedWithDifferentIntent");

  // An invalid operation (built without its constructor) writes nothing.
  PlannedOperation invalid = *op;
  // A destination must be a single folder name. With a separator, a/b would be two path
  // components, so plan has to check the operation itself and not rely on how it was built.
  invalid.action.destination = "a/b";
  auto refused = exec.plan(*conn, "phone:op-2", invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "filesystem safety check failed: InvalidFilename");
  // The read gives two layers: the outer one says the query worked, the inner one whether a row
  // exists. Both are checked so that a failed read cannot pass for an absent row.
  auto row = journal::read(*conn, "phone:op-2");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());
}

// The receipt is checked against the disk: the photo has left its folder, and the token is the
// name under which the staged folder now holds the same bytes.
TEST_F(FileStepTest, TrashMoveRecordsTheReceipt) {
  const FileSnapshot before = photo("IMG_1.jpg");
  auto op = PlannedOperation::trash(before);
  auto outcome = executor().file_step(*op);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_FALSE(dir_.exists("photos/IMG_1.jpg"));
  EXPECT_EQ(outcome->before_path, "IMG_1.jpg");
  EXPECT_EQ(outcome->before, before.encode());
  // A trashed file has no new place inside the photos folder, so both after fields stay empty.
  // recovered is false because the step made the move itself and did not find it already done.
  EXPECT_FALSE(outcome->after_path || outcome->after || outcome->recovered);
  ASSERT_TRUE(outcome->trash);
  EXPECT_EQ(outcome->trash->provider, "staged");
  EXPECT_TRUE(outcome->trash->restorable);
  EXPECT_EQ(trash_entries(), std::vector<std::string>{outcome->trash->token});
  EXPECT_EQ(dir_.read_file("trash/" + outcome->trash->token), "jpeg bytes");
}

// A failed Trash move is a plain failure only while the file is provably in
// place and unchanged.
TEST_F(FileStepTest, FailedTrashMoveChecksWhetherTheFileStayed) {
  // before_failing runs inside the scripted port, after the executor has accepted the file and
  // just before the port reports its error. That is the window in which a failing Trash move could
  // still have disturbed the file.
  struct Case {
    const char* name;
    std::function<void(TempDir&)> before_failing;
    TrashError error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unavailable, file in place", [](TempDir&) {}, TrashError::unavailable("no verified Trash folder"),
       "Trash unavailable: no verified Trash folder"},
      {"move failed, file in place", [](TempDir&) {}, TrashError::move_failed("EXDEV"), "move to Trash failed: EXDEV"},
      {"file gone", [](TempDir& d) { ::unlink(d.join("photos/IMG_1.jpg").c_str()); },
       TrashError::move_failed("lost it"),
       "needs attention: the file is no longer in place after a failed Trash move: move to Trash failed: lost it"},
      {"file edited", [](TempDir& d) { d.append_file("photos/IMG_1.jpg", "!"); }, TrashError::unavailable("x"),
       "needs attention: the file is no longer in place after a failed Trash move: Trash unavailable: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the photo afresh, which restores it after a case that removed or edited it.
    auto op = PlannedOperation::trash(photo("IMG_1.jpg"));
    ScriptedTrash port{[&](const AuthorizedFolder&, const FileSnapshot&) -> std::expected<TrashReceipt, TrashError> {
      c.before_failing(dir_);
      return std::unexpected(c.error);
    }};
    SafeExecutor<ScriptedTrash> exec(folder(), port);
    auto outcome = exec.file_step(*op);
    EXPECT_EQ(text_of(outcome), c.expected);
    // The text alone would not show which kind a caller can branch on. In the first two cases the
    // port's Unavailable and MoveFailed must come out as the matching failure kinds, while a file
    // that did not stay in place is reported as needing attention.
    if (!outcome && outcome.error().is(ExecError::Kind::Trash)) {
      EXPECT_EQ(outcome.error().trash_failure()->kind, c.error.is(TrashErrorKind::Unavailable)
                                                           ? TrashFailure::Kind::Unavailable
                                                           : TrashFailure::Kind::MoveFailed);
    }
  }
}

// Both actions must compare the file with its snapshot before doing anything. Equal content is not
// enough: the replacement holds the same ten bytes under the same name and is still refused.
TEST_F(FileStepTest, ChangedFileIsRefusedBeforeAnythingMoves) {
  struct Case {
    const char* name;
    std::function<void(TempDir&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"edited", [](TempDir& d) { d.append_file("photos/IMG_1.jpg", "x"); },
       "filesystem safety check failed: ChangedSinceReview"},
      {"replaced by a file of the same content",
       [](TempDir& d) {
         // Written beside it first, so the replacement is surely another inode.
         d.write_file("photos/copy", "jpeg bytes");
         ::rename(d.join("photos/copy").c_str(), d.join("photos/IMG_1.jpg").c_str());
       },
       "filesystem safety check failed: ChangedSinceReview"},
      {"removed", [](TempDir& d) { ::unlink(d.join("photos/IMG_1.jpg").c_str()); },
       "filesystem check failed: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileSnapshot before = photo("IMG_1.jpg", "jpeg bytes");
    c.change(dir_);
    // Remembers what the change left behind. An empty string stands for the removed file, for
    // which there is no content to compare at the end.
    const std::string content_after = dir_.exists("photos/IMG_1.jpg") ? dir_.read_file("photos/IMG_1.jpg") : "";
    ScriptedTrash port{[](const AuthorizedFolder&, const FileSnapshot&) -> std::expected<TrashReceipt, TrashError> {
      return std::unexpected(TrashError::unavailable("must not be called"));
    }};
    SafeExecutor<ScriptedTrash> exec(folder(), port);
    // Both actions run on the same stale snapshot. The second is a fair test only because the
    // first has to leave the disk as it was.
    EXPECT_EQ(text_of(exec.file_step(*PlannedOperation::trash(before))), c.expected);
    EXPECT_EQ(text_of(exec.file_step(*PlannedOperation::organise(before, "Keep"))), c.expected);
    // Zero calls show that the refusal came before the Trash port was reached. The absent Keep
    // folder shows the same for organising, which must not even create its destination for a
    // refused file.
    EXPECT_EQ(*port.calls, 0);
    EXPECT_FALSE(dir_.exists("photos/Keep"));
    if (!content_after.empty()) {
      EXPECT_EQ(dir_.read_file("photos/IMG_1.jpg"), content_after);
    }
  }
}

// The destination is a folder directly under the authorized root, not beside the source:
// 2024/IMG_1.jpg becomes Keep/IMG_1.jpg and loses its old folder. Keep does not exist beforehand,
// so the step has to create it.
TEST_F(FileStepTest, OrganiseMovesIntoTheSubfolderAndProvesIt) {
  dir_.make_dir("photos/2024");
  const FileSnapshot before = photo("2024/IMG_1.jpg");
  auto outcome = executor().file_step(*PlannedOperation::organise(before, "Keep"));
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_FALSE(dir_.exists("photos/2024/IMG_1.jpg"));
  EXPECT_EQ(dir_.read_file("photos/Keep/IMG_1.jpg"), "jpeg bytes");
  EXPECT_EQ(outcome->before_path, "2024/IMG_1.jpg");
  EXPECT_EQ(outcome->after_path, "Keep/IMG_1.jpg");
  // The outcome stores the proof in encoded form, so it is decoded for its new path before it can
  // be compared with the snapshot taken before the move.
  auto after = folder().decode_snapshot("Keep/IMG_1.jpg", *outcome->after);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->same_file_as(before));
  EXPECT_FALSE(outcome->trash);
  EXPECT_TRUE(trash_entries().empty());
}

// Every obstacle must be refused by name with the photo left at its source. A link is refused as
// destination even when it leads to a real folder inside the authorized one, because following it
// would put the file somewhere other than the path says.
TEST_F(FileStepTest, OrganiseDestinationChecks) {
  struct Case {
    const char* name;
    std::function<void(TempDir&)> prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"destination is a file", [](TempDir& d) { d.write_file("photos/Keep", "x"); },
       "filesystem safety check failed: NotADirectory"},
      {"destination is a link to a folder",
       [](TempDir& d) {
         d.make_dir("photos/Real");
         d.make_symlink("Real", "photos/Keep");
       },
       "filesystem safety check failed: LinkNotAllowed"},
      {"destination is a dangling link", [](TempDir& d) { d.make_symlink("nowhere", "photos/Keep"); },
       "filesystem safety check failed: LinkNotAllowed"},
      {"same name already there",
       [](TempDir& d) {
         d.make_dir("photos/Keep");
         d.write_file("photos/Keep/IMG_1.jpg", "other");
       },
       "filesystem safety check failed: DestinationExists"},
      {"same name is a link",
       [](TempDir& d) {
         d.make_dir("photos/Keep");
         // A link to nowhere looks absent to a lookup that follows links, yet the name is taken,
         // so it counts as an existing destination.
         d.make_symlink("nowhere", "photos/Keep/IMG_1.jpg");
       },
       "filesystem safety check failed: DestinationExists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own tree, since the obstacles use the same name: Keep is a file in one
    // case, a link in another and a folder in a third.
    TempDir scratch;
    scratch.make_dir("photos");
    c.prepare(scratch);
    scratch.write_file("photos/IMG_1.jpg", "jpeg bytes");
    auto folder = AuthorizedFolder::authorize(scratch.join("photos"));
    ASSERT_TRUE(folder);
    auto before = folder->snapshot("IMG_1.jpg");
    ASSERT_TRUE(before);
    SafeExecutor<CompositeTrash> exec(*folder, CompositeTrash::open(std::nullopt, dir_.join("trash")));
    auto outcome = exec.file_step(*PlannedOperation::organise(*before, "Keep"));
    EXPECT_EQ(text_of(outcome), c.expected);
    EXPECT_EQ(scratch.read_file("photos/IMG_1.jpg"), "jpeg bytes");
  }
}

TEST_F(FileStepTest, OrganiseWithoutDestinationMovesNothing) {
  const FileSnapshot before = photo("IMG_1.jpg");
  // Built directly as an aggregate to get an organise action with no destination. This counts as a
  // success: the file is revalidated, nothing moves, and the outcome has only its before half
  // filled in.
  PlannedOperation op{before, PlannedAction::organise(std::nullopt)};
  auto outcome = executor().file_step(op);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, (AppliedOutcome{"IMG_1.jpg", before.encode(), std::nullopt, std::nullopt, std::nullopt, false}));
  EXPECT_TRUE(dir_.exists("photos/IMG_1.jpg"));
}

// What arrives in the destination is proven; a file that changed on the way
// goes back only into a free place.
TEST_F(FileStepTest, FileChangedDuringTheMove) {
  struct Case {
    const char* name;
    // Runs once the file already has its destination name, which is why the cases edit or remove
    // photos/Keep/IMG_1.jpg and not the source.
    std::function<void(TempDir&)> at_rename;
    std::string expected;
    bool at_source;       // the moved file ends at the source
    bool at_destination;  // ... or in the destination
  };
  const std::vector<Case> cases = {
      {"edited on the way", [](TempDir& d) { d.append_file("photos/Keep/IMG_1.jpg", " edited"); },
       "needs attention: the source changed during the move; it was put back without overwriting anything", true,
       false},
      {"edited, and the source name taken",
       [](TempDir& d) {
         // The edit makes the arrived file differ from the reviewed one, and the newcomer then
         // occupies the source name. Putting the file back would overwrite the newcomer, so the
         // moved file has to stay in Keep.
         d.append_file("photos/Keep/IMG_1.jpg", " edited");
         d.write_file("photos/IMG_1.jpg", "newcomer");
       },
       "needs attention: the source changed during the move; it was left in the destination folder", false, true},
      {"gone before verification", [](TempDir& d) { ::unlink(d.join("photos/Keep/IMG_1.jpg").c_str()); },
       "needs attention: could not verify the moved file: filesystem check failed: No such file or directory (os "
       "error 2)",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    scratch.make_dir("photos");
    scratch.write_file("photos/IMG_1.jpg", "jpeg bytes");
    auto folder = AuthorizedFolder::authorize(scratch.join("photos"));
    auto before = folder->snapshot("IMG_1.jpg");
    ASSERT_TRUE(before);
    // The hook is called with a point, and only Renamed lies between the move and its
    // verification. It captures this case and its scratch folder by reference; being declared
    // after scratch, it is destroyed first.
    ExecutionHookGuard hook([&](ExecutionPoint point) {
      if (point == ExecutionPoint::Renamed) c.at_rename(scratch);
    });
    SafeExecutor<CompositeTrash> exec(*folder, CompositeTrash::open(std::nullopt, dir_.join("trash")));
    auto outcome = exec.file_step(*PlannedOperation::organise(*before, "Keep"));
    EXPECT_EQ(text_of(outcome), c.expected);
    if (c.at_source) {
      // The file goes back with the edit still in it. Someone else's change made on the way is
      // neither lost nor reverted.
      EXPECT_EQ(scratch.read_file("photos/IMG_1.jpg"), "jpeg bytes edited");
    }
    if (c.at_destination) {
      EXPECT_EQ(scratch.read_file("photos/Keep/IMG_1.jpg"), "jpeg bytes edited");
      EXPECT_EQ(scratch.read_file("photos/IMG_1.jpg"), "newcomer");
    } else {
      EXPECT_FALSE(scratch.exists("photos/Keep/IMG_1.jpg"));
    }
  }
}

// Missing is kept for a name that is provably not there, including one whose parent folder is
// gone. Anything that exists but is not a plain file, or that cannot be looked at within the
// folder, is Unknown, so a caller does not mistake it for absence.
TEST_F(FileStepTest, InspectTellsPresentMissingAndUnknown) {
  const FileSnapshot before = photo("IMG_1.jpg");
  dir_.make_dir("photos/sub");
  dir_.make_symlink("IMG_1.jpg", "photos/link.jpg");
  const auto exec = executor();

  const Presence present = exec.inspect("IMG_1.jpg");
  ASSERT_EQ(present.kind, Presence::Kind::Present);
  EXPECT_TRUE(present.snapshot->same_file_as(before));

  struct Case {
    const char* name;
    std::string relative;
    Presence::Kind kind;
  };
  const std::vector<Case> cases = {
      {"missing file", "IMG_2.jpg", Presence::Kind::Missing},
      {"missing parent folder", "gone/IMG_1.jpg", Presence::Kind::Missing},
      {"a link", "link.jpg", Presence::Kind::Unknown},
      {"a folder", "sub", Presence::Kind::Unknown},
      {"outside the folder", "../trash", Presence::Kind::Unknown},
      {"empty path", "", Presence::Kind::Unknown},
      {"through a file", "IMG_1.jpg/x", Presence::Kind::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Presence p = exec.inspect(c.relative);
    EXPECT_EQ(p.kind, c.kind);
    // Only Present carries a snapshot, so callers must look at the kind before they dereference
    // it.
    EXPECT_FALSE(p.snapshot);
  }
}

// The check has three answers: free, taken, or an error when the slot itself cannot be judged. A
// missing parent is an error and not a free slot, since nothing could be moved back into it as it
// stands.
TEST_F(FileStepTest, OriginalSlotIsFreeOnlyWhenNothingIsThere) {
  photo("IMG_1.jpg");
  dir_.make_dir("photos/sub");
  dir_.make_symlink("nowhere", "photos/dangling");
  dir_.make_symlink("sub", "photos/sublink");
  const auto exec = executor();
  struct Case {
    const char* name;
    std::string relative;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"free name", "IMG_2.jpg", "free"},
      {"free name in a subfolder", "sub/IMG_1.jpg", "free"},
      {"a file", "IMG_1.jpg", "taken"},
      {"a folder", "sub", "taken"},
      {"a dangling link", "dangling", "taken"},
      {"parent folder missing", "gone/IMG_1.jpg",
       "filesystem check failed: No such file or directory (os error 2)"},
      {"parent is a link", "sublink/IMG_1.jpg", "filesystem safety check failed: LinkNotAllowed"},
      {"no file name", "sub/..", "filesystem safety check failed: InvalidFilename"},
      {"empty path", "", "filesystem safety check failed: InvalidFilename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto free = exec.original_slot_is_free(c.relative);
    // The outer result says whether the check could be made and the inner boolean whether the slot
    // is free. Testing only the outer one would read taken as free.
    EXPECT_EQ(free ? (*free ? "free" : "taken") : free.error().text(), c.expected);
  }
}

// The key is the pair of root and operation id, so a different root or a different id is admitted
// beside the first holder. A refused attempt returns nothing and does not wait.
TEST(ActiveGuardTest, OnePairOneHolder) {
  auto first = ActiveGuard::try_acquire("/photos/a", "phone:1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(ActiveGuard::try_acquire("/photos/a", "phone:1"));
  EXPECT_FALSE(ActiveGuard::try_acquire("/photos//a/", "phone:1")) << "the same root by its components";
  auto other_root = ActiveGuard::try_acquire("/photos/b", "phone:1");
  EXPECT_TRUE(other_root);
  auto other_id = ActiveGuard::try_acquire("/photos/a", "phone:2");
  EXPECT_TRUE(other_id);

  // A moved guard still holds the pair; the moved-from one releases nothing.
  std::optional<ActiveGuard> moved(std::move(*first));
  // Destroys the moved-from guard while the moved one is alive; if it released the pair, the next
  // attempt would succeed.
  first.reset();
  EXPECT_FALSE(ActiveGuard::try_acquire("/photos/a", "phone:1"));
  moved.reset();
  EXPECT_TRUE(ActiveGuard::try_acquire("/photos/a", "phone:1"));
}

// Eight threads make up to 16000 attempts on one pair. Losing an attempt is normal, so the number
// admitted varies from run to run; what must hold is that no two holders are ever inside together.
TEST(ActiveGuardTest, RacingThreadsAdmitOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto guard = ActiveGuard::try_acquire("/race", "phone:x");
        if (!guard) continue;
        ++admitted;
        // fetch_add returns the value before the addition. A lone holder sees 0; a second one
        // admitted at the same time would see 1 and be counted as an overlap.
        if (inside.fetch_add(1) != 0) ++overlaps;
        // Must come before the guard is released at the end of the loop body. In the other order
        // the next holder could still see 1 and report a false overlap.
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Without this the test would also pass if no attempt were ever admitted.
  EXPECT_GT(admitted.load(), 0);
}

}  // namespace
}  // namespace sorvane::executor
