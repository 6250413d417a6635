// Executing one approved journal entry on a real folder and a real
// operations database: each outcome, each failure with what it leaves in the
// journal and on disk, and a process stopped (SIGKILL) between every pair of
// durable steps -- after which the journal and the files must agree, and
// reconcile settles the entry. The stopped process is this program started
// again in a child role, never a fork of the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/base/sqlite.h"
#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/journal.h"
#include "child_role.h"
#include "executor_test_support.h"
#include "trash_test_support.h"
#include "temp_dir.h"

namespace sorvane::executor {
namespace {

using journal::OperationState;
using testing::ExecutionHookGuard;
using testing::kContent;
using testing::kId;
using testing::OpenDirHookGuard;
using testing::ScriptedTrash;

// Reduces a result to one string, "ok" or the error's text, so that a table case can state its
// expectation as text and a mismatch prints the message.
template <typename T>
std::string text_of(const std::expected<T, ExecError>& result) {
  return result ? std::string("ok") : result.error().text();
}

// The tests work on the photos, trash and other folders below dir_. photo() makes a file and gives
// its snapshot, enter() journals a plan and approves it unless its second argument is false, and
// entry() and token() read back the row and the claim token of kId. Table tests call reset()
// before each case, because all of their cases use the same id and the same file name.
class ExecuteTest : public testing::ExecutorFixture {};

TEST_F(ExecuteTest, TrashAppliesOnceThenReportsAlreadyApplied) {
  const FileSnapshot before = photo("IMG_1.jpg");
  enter(*PlannedOperation::trash(before));
  auto first = executor().execute(conn(), kId);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->kind(), ExecutionOutcome::Kind::Applied);
  const AppliedOutcome outcome = *first->outcome();
  ASSERT_TRUE(outcome.trash);
  EXPECT_EQ(outcome.before, before.encode());
  EXPECT_EQ(entry().state, OperationState::Applied);
  EXPECT_EQ(entry().outcome, outcome.encode());
  EXPECT_FALSE(dir_->exists("photos/IMG_1.jpg"));
  // The receipt's token is the file's name in the Trash folder, so the listing can be compared
  // with it directly.
  EXPECT_EQ(trash_entries(), std::vector<std::string>{outcome.trash->token});

  // A file of the same name appears again: the entry is still not re-run.
  dir_->write_file("photos/IMG_1.jpg", kContent);
  auto second = executor().execute(conn(), kId);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, ExecutionOutcome{ExecutionOutcome::AlreadyApplied{outcome}});
  EXPECT_TRUE(dir_->exists("photos/IMG_1.jpg"));
  EXPECT_EQ(trash_entries().size(), 1u);
}

TEST_F(ExecuteTest, OrganiseAppliesAndRecordsTheNewPlace) {
  dir_->make_dir("photos/2024");
  const FileSnapshot before = photo("2024/IMG_1.jpg");
  enter(*PlannedOperation::organise(before, "Keep"));
  auto result = executor().execute(conn(), kId);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->kind(), ExecutionOutcome::Kind::Applied);
  // The target is the given folder plus the last part of the source path: 2024/IMG_1.jpg becomes
  // Keep/IMG_1.jpg, and the 2024 part is dropped.
  EXPECT_EQ(result->outcome()->after_path, "Keep/IMG_1.jpg");
  // Decoding the stored text shows that a later call can rebuild the outcome from the row alone,
  // which is what an AlreadyApplied answer needs.
  auto stored = AppliedOutcome::decode(*entry().outcome);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *result->outcome());
  EXPECT_EQ(dir_->read_file("photos/Keep/IMG_1.jpg"), kContent);
  EXPECT_FALSE(dir_->exists("photos/2024/IMG_1.jpg"));
}

// Entries that must not be claimed: the journal row and the file stay as they were.
TEST_F(ExecuteTest, EntriesThatAreNotClaimed) {
  struct Case {
    const char* name;
    std::function<void(ExecuteTest&, const PlannedOperation&)> prepare;
    std::string expected;  // an error text, or "busy <state>" / "running"
  };
  const std::vector<Case> cases = {
      {"pending", [](ExecuteTest& t, const PlannedOperation& op) { t.enter(op, false); },
       "operation has not been approved"},
      {"unknown", [](ExecuteTest&, const PlannedOperation&) {}, "operation journal error: UnknownOperation"},
      {"in flight",
       [](ExecuteTest& t, const PlannedOperation& op) {
         t.enter(op);
         ASSERT_TRUE(journal::OperationJournal(t.conn()).claim(kId));
       },
       "busy in_flight"},
      {"needs attention",
       [](ExecuteTest& t, const PlannedOperation& op) {
         t.enter(op);
         auto claimed = journal::OperationJournal(t.conn()).claim(kId);
         ASSERT_TRUE(journal::OperationJournal(t.conn()).record_needs_attention(*claimed->claimed(), "why"));
       },
       "busy needs_attention"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const FileSnapshot before = photo("IMG_1.jpg");
    const auto op = *PlannedOperation::trash(before);
    c.prepare(*this, op);
    // read() answers on two levels: the outer one says whether the query worked, the inner one
    // whether there is a row. The "unknown" case enters nothing, so its inner level is empty and
    // no token is read for it.
    const auto row_before = journal::read(conn(), kId);
    const auto token_before = row_before && *row_before ? token() : std::nullopt;

    auto result = executor().execute(conn(), kId);
    std::string got = text_of(result);
    // Busy is a successful result, for which text_of() gives "ok". The state is put into the text
    // instead, to tell in_flight from needs_attention.
    if (result && result->kind() == ExecutionOutcome::Kind::Busy) {
      got = "busy " + std::string(journal::state_text(result->busy_record()->state));
      EXPECT_EQ(*result->busy_record(), **row_before);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(journal::read(conn(), kId), row_before);
    if (row_before && *row_before) {
      EXPECT_EQ(token(), token_before);
    }
    EXPECT_TRUE(folder().verify_unchanged(before));
    EXPECT_TRUE(trash_entries().empty());
  }
}

// The guard covers the pair of folder root and operation id. While it is held and no row exists,
// execute() can only answer Running; once the row is entered it answers Busy with that record. The
// row is still Approved and without a token, which shows that the guard is tested before any claim
// is made.
TEST_F(ExecuteTest, AnotherWorkerHoldingThePairIsAnsweredAtOnce) {
  const FileSnapshot before = photo("IMG_1.jpg");
  auto held = ActiveGuard::try_acquire(folder().root(), kId);
  ASSERT_TRUE(held);
  auto running = executor().execute(conn(), kId);
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_EQ(running->kind(), ExecutionOutcome::Kind::Running);

  const auto record = enter(*PlannedOperation::trash(before));
  auto busy = executor().execute(conn(), kId);
  ASSERT_TRUE(busy) << busy.error().text();
  ASSERT_EQ(busy->kind(), ExecutionOutcome::Kind::Busy);
  EXPECT_EQ(busy->busy_record()->state, OperationState::Approved);
  EXPECT_EQ(entry().state, OperationState::Approved);
  EXPECT_FALSE(token());
  EXPECT_TRUE(folder().verify_unchanged(before));

  // The same id under another root is independent.
  held.reset();
  // Kept in a variable so that this guard lives through the execute() below; a temporary would be
  // released before it, and the test would then show nothing about two roots.
  auto other_guard = ActiveGuard::try_acquire(dir_->join("other"), kId);
  auto applied = executor().execute(conn(), kId);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(applied->kind(), ExecutionOutcome::Kind::Applied);
}

// Failures that leave the file as it was release the entry with the error's
// text as its note; the entry can then be claimed again.
TEST_F(ExecuteTest, FailuresWithTheFileUnchangedReleaseTheEntry) {
  struct Case {
    const char* name;
    std::function<void(ExecuteTest&)> after_approval;
    // When set, the entry is planned and approved through an executor of the "other" folder and
    // then run by the executor of the photo folder.
    bool other_root_intent = false;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"file edited after approval", [](ExecuteTest& t) { t.dir_->append_file("photos/IMG_1.jpg", "x"); }, false,
       "filesystem safety check failed: ChangedSinceReview"},
      {"file removed after approval", [](ExecuteTest& t) { ::unlink(t.dir_->join("photos/IMG_1.jpg").c_str()); },
       false, "filesystem check failed: No such file or directory (os error 2)"},
      {"destination taken after approval",
       [](ExecuteTest& t) {
         t.dir_->make_dir("photos/Keep");
         t.dir_->write_file("photos/Keep/IMG_1.jpg", "other");
       },
       false, "filesystem safety check failed: DestinationExists"},
      {"intent of another folder", [](ExecuteTest&) {}, true,
       "filesystem safety check failed: OutsideAuthorizedFolder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const FileSnapshot before = photo("IMG_1.jpg");
    const auto op = *PlannedOperation::organise(before, "Keep");
    if (c.other_root_intent) {
      // Planned by an executor of another folder under the same id.
      auto other = AuthorizedFolder::authorize(dir_->join("other"));
      SafeExecutor<CompositeTrash> planner(*other, CompositeTrash::open(std::nullopt, dir_->join("trash")));
      PlannedOperation foreign = op;
      // Only the root differs from the plan for the photo folder, so the stored intent can be read
      // and is refused for the folder it names, not for damage.
      foreign.before.root = other->root();
      auto record = planner.plan(conn(), kId, foreign);
      ASSERT_TRUE(record);
      // Approval names the digest of the stored record next to the id, so it is tied to this
      // intent and not merely to the id.
      const std::vector<std::pair<std::string, std::string>> reviewed = {{std::string(kId), record->digest}};
      ASSERT_TRUE(journal::OperationJournal(conn()).approve_reviewed(reviewed));
    } else {
      enter(op);
    }
    c.after_approval(*this);
    // Read after the case's change, so the later comparison shows that execute() kept what the
    // change had made: for the edited file that is the content with its added "x". An empty string
    // stands for the removed file and skips the comparison.
    const std::string content = dir_->exists("photos/IMG_1.jpg") ? dir_->read_file("photos/IMG_1.jpg") : "";

    auto result = executor().execute(conn(), kId);
    EXPECT_EQ(text_of(result), c.expected);
    const auto row = entry();
    EXPECT_EQ(row.state, OperationState::Approved);
    // The note sits in the same field that holds the encoded outcome of an applied entry, so a
    // reader must look at the state before decoding it.
    EXPECT_EQ(row.outcome, c.expected);
    EXPECT_FALSE(token());
    if (!content.empty()) {
      EXPECT_EQ(dir_->read_file("photos/IMG_1.jpg"), content);
    }
    EXPECT_TRUE(trash_entries().empty());
    // Released means claimable again.
    auto again = journal::OperationJournal(conn()).claim(kId);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->claimed());
  }
}

TEST_F(ExecuteTest, DamagedStoredIntentIsReleasedUnread) {
  photo("IMG_1.jpg");
  // enqueue() and approve_reviewed() accept both texts, so the damage comes to light only in
  // execute(). The first is no record at all; the second has the right header and well-formed
  // lines, and lacks its action.
  const std::vector<std::pair<const char*, std::string>> intents = {
      {"not a record", "garbage"},
      {"action missing", "sorvane-intent-v1\nroot=" + folder().root() + "\nsource=IMG_1.jpg\nbefore=1;2;3;-;4;5;" +
                             std::string(64, '0') + "\n"},
  };
  int n = 0;
  for (const auto& [name, intent] : intents) {
    SCOPED_TRACE(name);
    // The loop does not reset the database, so each intent gets an id of its own: phone:damaged-0,
    // then phone:damaged-1.
    const std::string id = "phone:damaged-" + std::to_string(n++);
    journal::OperationJournal view(conn());
    auto record = view.enqueue(id, intent);
    ASSERT_TRUE(record);
    const std::vector<std::pair<std::string, std::string>> reviewed = {{id, record->digest}};
    ASSERT_TRUE(view.approve_reviewed(reviewed));
    auto result = executor().execute(conn(), id);
    EXPECT_EQ(text_of(result), "stored operation data is unreadable: operation intent");
    auto row = journal::read(conn(), id);
    EXPECT_EQ((*row)->state, OperationState::Approved);
    EXPECT_EQ((*row)->outcome, "stored operation data is unreadable: operation intent");
  }
  EXPECT_TRUE(dir_->exists("photos/IMG_1.jpg"));
}

TEST_F(ExecuteTest, DamagedStoredOutcomeIsReportedAndLeftAlone) {
  photo("IMG_1.jpg");
  enter(*PlannedOperation::trash(folder().snapshot("IMG_1.jpg").value()));
  journal::OperationJournal view(conn());
  auto claimed = view.claim(kId);
  // The row is marked applied through a real claim, so only its outcome text is incomplete.
  // execute() has to report that and stop: running the entry again because its outcome cannot be
  // read would move a file for an operation already recorded as done.
  ASSERT_TRUE(view.record_applied(*claimed->claimed(), "sorvane-outcome-v1\nbefore_path=IMG_1.jpg\n"));
  const auto row = entry();
  auto result = executor().execute(conn(), kId);
  EXPECT_EQ(text_of(result), "stored operation data is unreadable: operation outcome");
  EXPECT_EQ(entry(), row);
  EXPECT_TRUE(dir_->exists("photos/IMG_1.jpg"));
}

// After a failed Trash move the file itself decides what happens to the entry. If it is still in
// place, the entry goes back to Approved without a token. If it is gone, the entry becomes
// NeedsAttention, keeps its token, and the Trash's message is appended to the reason.
TEST_F(ExecuteTest, TrashFailures) {
  struct Case {
    const char* name;
    bool remove_file;  // the failing Trash move also took the file away
    OperationState state;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"file stayed", false, OperationState::Approved, "Trash unavailable: no Trash here"},
      {"file gone", true, OperationState::NeedsAttention,
       "needs attention: the file is no longer in place after a failed Trash move: Trash unavailable: no Trash here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    enter(*PlannedOperation::trash(photo("IMG_1.jpg")));
    // The port gives the same error in both cases, so the presence of the file is the only thing
    // that can lead to different states.
    ScriptedTrash port{[&](const AuthorizedFolder&, const FileSnapshot&) -> std::expected<TrashReceipt, TrashError> {
      if (c.remove_file) ::unlink(dir_->join("photos/IMG_1.jpg").c_str());
      return std::unexpected(TrashError::unavailable("no Trash here"));
    }};
    SafeExecutor<ScriptedTrash> exec(folder(), port);
    auto result = exec.execute(conn(), kId);
    EXPECT_EQ(text_of(result), c.expected);
    EXPECT_EQ(entry().state, c.state);
    EXPECT_EQ(entry().outcome, c.expected);
    EXPECT_EQ(token().has_value(), c.state == OperationState::NeedsAttention);
    // Set aside or released, a later call never touches the file blindly.
    auto again = exec.execute(conn(), kId);
    // A released entry may be tried again and meets the same failing port, so Busy is required
    // only of the entry that was set aside.
    if (c.state == OperationState::NeedsAttention) {
      ASSERT_TRUE(again);
      EXPECT_EQ(again->kind(), ExecutionOutcome::Kind::Busy);
    }
  }
}

// The reviewed photo is swapped for another file between the revalidation
// and the rename into the Trash: the Trash's proof refuses what arrived, the
// impostor stays in the Trash, and the entry is set aside, never released.
TEST_F(ExecuteTest, ImpostorMovedIntoTheTrashSetsTheEntryAside) {
  // The hook receives the relative path of a folder being opened. With the photo in a subfolder,
  // "sub" singles out the opening of its parent.
  dir_->make_dir("photos/sub");
  enter(*PlannedOperation::trash(photo("sub/IMG_1.jpg")));
  // The lambda ends the hook's life with this one call, so the second execute() further down runs
  // without it.
  auto result = [&] {
    OpenDirHookGuard swap([&](std::string_view relative) {
      // kept.jpg doubles as the mark that the swap is done: it is absent at the first opening of
      // "sub" and present afterwards, so later openings leave both files alone.
      if (relative != "sub" || dir_->exists("photos/sub/kept.jpg")) return;
      // Renaming keeps the reviewed file intact under another name. What is then written at the
      // old path is a different file, although its path is the approved one.
      ASSERT_EQ(::rename(dir_->join("photos/sub/IMG_1.jpg").c_str(), dir_->join("photos/sub/kept.jpg").c_str()), 0);
      dir_->write_file("photos/sub/IMG_1.jpg", "impostor");
    });
    return executor().execute(conn(), kId);
  }();

  const std::string expected =
      "needs attention: the file is no longer in place after a failed Trash move: "
      "move to Trash failed: the file in Trash does not match the reviewed file";
  EXPECT_EQ(text_of(result), expected);
  EXPECT_EQ(entry().state, OperationState::NeedsAttention);
  EXPECT_EQ(entry().outcome, expected);
  const auto landed = trash_entries();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(dir_->read_file("trash/" + landed[0]), "impostor");
  EXPECT_EQ(dir_->read_file("photos/sub/kept.jpg"), kContent);
  auto again = executor().execute(conn(), kId);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->kind(), ExecutionOutcome::Kind::Busy);
}

TEST_F(ExecuteTest, ChangedDuringMoveSetsTheEntryAside) {
  const FileSnapshot before = photo("IMG_1.jpg");
  enter(*PlannedOperation::organise(before, "Keep"));
  // At Renamed the file already has its new path but the move has not yet been confirmed, so the
  // added byte makes it differ from the reviewed snapshot and the move is undone.
  ExecutionHookGuard hook([&](ExecutionPoint point) {
    if (point == ExecutionPoint::Renamed) dir_->append_file("photos/Keep/IMG_1.jpg", "x");
  });
  auto result = executor().execute(conn(), kId);
  const std::string expected =
      "needs attention: the source changed during the move; it was put back without overwriting anything";
  EXPECT_EQ(text_of(result), expected);
  EXPECT_EQ(entry().state, OperationState::NeedsAttention);
  EXPECT_EQ(entry().outcome, expected);
  // Putting the file back undoes the move, not the edit: the "x" is still there. The content is
  // therefore no longer what was approved, which is why the entry is set aside and not released.
  EXPECT_EQ(dir_->read_file("photos/IMG_1.jpg"), kContent + "x");
}

// The outcome cannot be recorded after the file moved: the entry stays
// in_flight (never released, so never moved a second time) for reconcile.
TEST_F(ExecuteTest, UnrecordedOutcomeLeavesTheEntryInFlight) {
  struct Case {
    const char* name;
    std::function<void(ExecuteTest&)> at_file_changed;
    std::string expected;
  };
  // Both cases act at FileChanged, when the move is complete and its outcome is not yet written.
  // The first makes the database abort the update to 'applied'. The second gives the entry a new
  // claim token, so the claim that execute() holds no longer matches the row.
  const std::vector<Case> cases = {
      {"database refuses the write",
       [](ExecuteTest& t) {
         // A TEMP trigger belongs to the connection that made it. It takes effect because
         // execute() writes through this same connection, and it does not become part of the
         // database file.
         ASSERT_TRUE(t.conn().exec("CREATE TEMP TRIGGER refuse_applied BEFORE UPDATE OF state ON operations_v1 "
                                   "WHEN NEW.state='applied' BEGIN SELECT RAISE(ABORT,'injected'); END"));
       },
       "operation journal error: Database("},
      {"claim token replaced meanwhile",
       [](ExecuteTest& t) { ASSERT_TRUE(journal::OperationJournal(t.conn()).begin_recovery(kId)); },
       "operation journal error: InvalidTransition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const FileSnapshot before = photo("IMG_1.jpg");
    enter(*PlannedOperation::organise(before, "Keep"));
    {
      ExecutionHookGuard hook([&](ExecutionPoint point) {
        if (point == ExecutionPoint::FileChanged) c.at_file_changed(*this);
      });
      auto result = executor().execute(conn(), kId);
      // Only the start is compared, since the database case goes on with SQLite's own message
      // after the bracket.
      EXPECT_TRUE(text_of(result).starts_with(c.expected)) << text_of(result);
    }
    EXPECT_EQ(entry().state, OperationState::InFlight);
    EXPECT_EQ(entry().outcome, std::nullopt);
    const auto exec = executor();
    EXPECT_EQ(exec.inspect("IMG_1.jpg").kind, Presence::Kind::Missing);
    const Presence moved = exec.inspect("Keep/IMG_1.jpg");
    ASSERT_EQ(moved.kind, Presence::Kind::Present);
    // Presence at the new path is not enough: it has to be the reviewed file that arrived there,
    // not another of the same name.
    EXPECT_TRUE(moved.snapshot->same_file_as(before));
    auto again = exec.execute(conn(), kId);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->kind(), ExecutionOutcome::Kind::Busy);
    EXPECT_TRUE(dir_->exists("photos/Keep/IMG_1.jpg"));
  }
}

// A claim taken over while the step ran cannot be released: the journal's
// refusal is returned instead of the step's error, and the entry stays
// in_flight under the new token.
TEST_F(ExecuteTest, StaleClaimCannotReleaseOrSetAside) {
  struct Case {
    const char* name;
    std::function<void(ExecuteTest&)> change_file;
    std::string content_at_source;  // where the file ends: in its place, as the test left it
  };
  // In the first case the file is edited before the move, so the step fails with the file in place
  // and asks for a release; Renamed is not reached and the content ends in "x". In the second the
  // edit follows the rename, the move is undone, and the step asks for attention; the content ends
  // in "y".
  const std::vector<Case> cases = {
      {"release refused", [](ExecuteTest& t) { t.dir_->append_file("photos/IMG_1.jpg", "x"); }, kContent + "x"},
      {"attention refused", [](ExecuteTest&) {}, kContent + "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const FileSnapshot before = photo("IMG_1.jpg");
    enter(*PlannedOperation::organise(before, "Keep"));
    std::optional<std::string> new_token;
    ExecutionHookGuard hook([&](ExecutionPoint point) {
      if (point == ExecutionPoint::Claimed) {
        // Takes the entry over as soon as execute() has claimed it. execute() goes on with its old
        // token, so its later attempt to release the entry or set it aside is refused with
        // InvalidTransition.
        auto recovered = journal::OperationJournal(conn()).begin_recovery(kId);
        ASSERT_TRUE(recovered && *recovered);
        new_token = (*recovered)->claim_token;
        c.change_file(*this);
      }
      // The second case makes the move fail in a way that needs attention.
      if (point == ExecutionPoint::Renamed) dir_->append_file("photos/Keep/IMG_1.jpg", "y");
    });
    auto result = executor().execute(conn(), kId);
    EXPECT_EQ(text_of(result), "operation journal error: InvalidTransition");
    EXPECT_EQ(entry().state, OperationState::InFlight);
    EXPECT_EQ(token(), new_token);
    EXPECT_EQ(dir_->read_file("photos/IMG_1.jpg"), c.content_at_source);
    EXPECT_FALSE(dir_->exists("photos/Keep/IMG_1.jpg"));
  }
}

// ---- A process stopped between durable steps ----------------------------------------

struct CrashCase {
  const char* name;
  bool organise;
  ExecutionPoint point;
  ReconcileOutcome::Kind reconciled;  // what reconcile then decides
};

// The stopping point decides what reconcile can still prove. After the claim the file is in its
// place, so the entry is released. After an organise move the file at the planned destination is
// the evidence, so the entry is applied. A Trash move stopped before its record leaves no receipt
// in the journal, so it needs attention. Once recorded, nothing is left to settle. The child
// builds this same table, so the test passes it only a case name.
std::vector<CrashCase> crash_cases() {
  using Kind = ReconcileOutcome::Kind;
  return {
      {"TrashAfterClaim", false, ExecutionPoint::Claimed, Kind::Released},
      {"TrashAfterMove", false, ExecutionPoint::FileChanged, Kind::NeedsAttention},
      {"TrashAfterRecord", false, ExecutionPoint::Recorded, Kind::NotInFlight},
      {"OrganiseAfterClaim", true, ExecutionPoint::Claimed, Kind::Released},
      {"OrganiseAfterRename", true, ExecutionPoint::Renamed, Kind::Applied},
      {"OrganiseAfterMove", true, ExecutionPoint::FileChanged, Kind::Applied},
      {"OrganiseAfterRecord", true, ExecutionPoint::Recorded, Kind::NotInFlight},
  };
}

// main() compares this with argv[1] before GoogleTest is initialised, so it is not parsed as a
// test option.
constexpr std::string_view kExecuteChild = "--execute-child";

// The child: case name, data folder, photo folder, Trash folder. Executes
// the approved entry kId and kills itself at the case's point, the Trash
// staged as in the fixture.
int run_execute_child(const std::vector<std::string>& args) {
  // The exit code tells which step failed: 2 for the arguments or the case name, 3 for the photo
  // folder, 4 for the journal, 5 when execute() returned. killed_by_sigkill() prints it in its
  // failure message.
  if (args.size() != 4) return 2;
  const std::vector<CrashCase> cases = crash_cases();
  const auto c = std::find_if(cases.begin(), cases.end(), [&](const CrashCase& each) { return args[0] == each.name; });
  if (c == cases.end()) return 2;
  // Hooks are state of one process, and the child begins with a fresh image, so those set in the
  // test process do not reach it and must be set here, before the Trash is opened.
  trash::VolumeHooksForTest hooks;
  hooks.volume_root = [](std::string_view) -> std::expected<std::optional<std::string>, std::string> {
    return std::nullopt;
  };
  trash::set_volume_hooks_for_test(std::move(hooks));
  set_execution_hook_for_test([point = c->point](ExecutionPoint reached) {
    // SIGKILL cannot be caught, so no destructor, rollback or exit handler runs. What the test
    // finds afterwards is what the process had already handed to the system.
    if (reached == point) ::raise(SIGKILL);
  });
  auto folder = AuthorizedFolder::authorize(args[2]);
  if (!folder) return 3;
  auto conn = journal::open(args[1]);
  if (!conn) return 4;
  SafeExecutor<CompositeTrash> exec(*folder, CompositeTrash::open(std::nullopt, args[3]));
  (void)exec.execute(*conn, kId);
  return 5;  // the hook did not fire
}

class CrashTest : public ExecuteTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashTest, JournalAndFilesAgreeAfterTheStop) {
  const CrashCase& c = GetParam();
  const FileSnapshot before = photo("IMG_1.jpg");
  const auto op = c.organise ? *PlannedOperation::organise(before, "Keep") : *PlannedOperation::trash(before);
  enter(op);
  conn_.reset();  // the child's connection is the only one while it runs
  const testing::RoleEnd end = testing::run_role(
      kExecuteChild, {c.name, dir_->join("data"), dir_->join("photos"), dir_->join("trash")});
  // Stops here unless the child died at its point; the checks below would otherwise judge a run
  // that ended somewhere else.
  ASSERT_TRUE(testing::killed_by_sigkill(end));
  open_journal();

  // Every point but Claimed comes after the move, and only Recorded comes after the journal write,
  // so these two flags yield the expectations for each case. OrganiseAfterRename, for one, has
  // moved true and recorded false: the row is InFlight while the file is already at
  // Keep/IMG_1.jpg.
  const bool moved = c.point != ExecutionPoint::Claimed;
  const bool recorded = c.point == ExecutionPoint::Recorded;
  const auto row = entry();
  EXPECT_EQ(row.state, recorded ? OperationState::Applied : OperationState::InFlight);
  // The token stays in every case, also in an applied row; among the endings tested here, it is a
  // release that clears it.
  EXPECT_TRUE(token());

  // Exactly one copy of the file exists, where the journal's story puts it.
  const auto exec = executor();
  const Presence source = exec.inspect("IMG_1.jpg");
  const std::vector<std::string> trashed = trash_entries();
  if (moved) {
    EXPECT_EQ(source.kind, Presence::Kind::Missing);
  } else {
    ASSERT_EQ(source.kind, Presence::Kind::Present);
    EXPECT_TRUE(source.snapshot->same_file_as(before));
  }
  if (c.organise) {
    EXPECT_TRUE(trashed.empty());
    const Presence destination = exec.inspect(*op.destination_path());
    if (moved) {
      ASSERT_EQ(destination.kind, Presence::Kind::Present);
      EXPECT_TRUE(destination.snapshot->same_file_as(before));
    } else {
      EXPECT_EQ(destination.kind, Presence::Kind::Missing);
    }
  } else {
    // Must hold before trashed[0] is read, here and in the check of the retry.
    ASSERT_EQ(trashed.size(), moved ? 1u : 0u);
    if (moved) {
      EXPECT_EQ(dir_->read_file("trash/" + trashed[0]), kContent);
    }
  }

  // A retry never moves the file again: in_flight is busy until reconcile,
  // applied answers with the stored outcome.
  auto retry = exec.execute(conn(), kId);
  ASSERT_TRUE(retry) << retry.error().text();
  if (recorded) {
    ASSERT_EQ(retry->kind(), ExecutionOutcome::Kind::AlreadyApplied);
    EXPECT_EQ(retry->outcome()->encode(), *row.outcome);
    if (c.organise) {
      EXPECT_EQ(retry->outcome()->after_path, op.destination_path());
    } else {
      EXPECT_EQ(retry->outcome()->trash->token, trashed[0]);
    }
  } else {
    EXPECT_EQ(retry->kind(), ExecutionOutcome::Kind::Busy);
  }
  // The retry must leave no trace, so the row, the source and the Trash are compared with what was
  // read before it.
  EXPECT_EQ(entry(), row);
  EXPECT_EQ(exec.inspect("IMG_1.jpg").kind, source.kind);
  EXPECT_EQ(trash_entries(), trashed);

  // Reconcile settles what the stop left, touching no file: a change found
  // done is recorded as recovered, one never begun is retried and done once.
  auto settled = exec.reconcile_operation(conn(), kId);
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_EQ(settled->kind(), c.reconciled);
  EXPECT_EQ(exec.inspect("IMG_1.jpg").kind, source.kind);
  EXPECT_EQ(trash_entries(), trashed);
  // Applied occurs only for organise cases, so op has a destination path to compare with. The
  // default branch takes NotInFlight, where reconcile must leave the row exactly as the child
  // recorded it.
  switch (c.reconciled) {
    case ReconcileOutcome::Kind::Applied:
      EXPECT_EQ(entry().outcome, settled->outcome()->encode());
      EXPECT_TRUE(settled->outcome()->recovered);
      EXPECT_EQ(settled->outcome()->after_path, op.destination_path());
      break;
    case ReconcileOutcome::Kind::Released: {
      // Released means that the change was never begun, so the same entry can run once more,
      // without a new approval, and this time completes.
      auto retried = exec.execute(conn(), kId);
      ASSERT_TRUE(retried) << retried.error().text();
      EXPECT_EQ(retried->kind(), ExecutionOutcome::Kind::Applied);
      EXPECT_EQ(exec.inspect("IMG_1.jpg").kind, Presence::Kind::Missing);
      break;
    }
    case ReconcileOutcome::Kind::NeedsAttention:
      EXPECT_EQ(entry().state, OperationState::NeedsAttention);
      break;
    default:
      EXPECT_EQ(entry(), row);
  }
}

// The case name becomes the end of the test's name, so it has to be unique and made of letters,
// digits or underscores, as GoogleTest requires. The child also looks its case up by this name.
INSTANTIATE_TEST_SUITE_P(EveryStep, CrashTest, ::testing::ValuesIn(crash_cases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvane::executor

// A role that a test starts has to be listed here. The child of an unlisted one would fall through
// to the tests, crash cases included, and start children of its own.
int main(int argc, char** argv) {
  return sorvane::testing::run_role_or_tests(
      argc, argv, {{sorvane::executor::kExecuteChild, sorvane::executor::run_execute_child}});
}
