// Reconciling changes left in_flight, on a real folder and a real operations
// database: every row of both decision tables with what it leaves in the
// journal, the entries that are not reconciled, and that no file is ever
// touched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/journal.h"
#include "executor_test_support.h"

namespace sorvane::executor {
namespace {

using journal::OperationState;
using testing::kContent;
using testing::kId;
using testing::Tree;

using Kind = ReconcileOutcome::Kind;

// Leaves a change in flight in a real journal, arranges the files as an interrupted run might have
// left them, and checks what reconciling decides. The usual path is to enter and claim an
// operation, change the disk, record the file tree, reconcile, and then compare three things: the
// answer, the journal row with its claim token, and the tree, which must be unchanged. The tree
// has to be recorded after the arranging and before the reconciling, or the comparison would say
// nothing. Other tests cover an entry held by another worker, entries in other states, a journal
// that refuses the decision, undoing a recovered move, and the messages shown for each outcome.
// Turning an outcome into text lets one table column hold both the decision and its note.
std::string text_of(const std::expected<ReconcileOutcome, ExecError>& result) {
  if (!result) return "error: " + result.error().text();
  switch (result->kind()) {
    case Kind::Busy:
      return "busy";
    case Kind::Applied:
      return "applied";
    case Kind::Released:
      return "released";
    case Kind::NeedsAttention:
      return "attention: " + *result->note();
    case Kind::NotInFlight:
      break;
  }
  return "not in flight: " + std::string(journal::state_text(result->record()->state));
}

// This note is stored in the journal row of a released entry; the text form of the answer says
// only released, so the row is checked for it separately.
const std::string kReleased = "recovered: nothing had changed, so it is safe to retry";
// Also expected when a file is still at the path but is not the reviewed one, for example after an
// edit. A Trash move without a receipt is never concluded to have happened.
const std::string kTrashGone = "the file is gone but no Trash receipt was recorded; it was not assumed deleted";
const std::string kNoLongerMatches = "the file no longer matches what was reviewed";
const std::string kUnclear = "the source and destination do not match what was reviewed; neither was touched";

class ReconcileTest : public testing::ExecutorFixture {
 public:
  // Enters and approves `op`, then claims it as an interrupted run would
  // have; the claim's token.
  std::string in_flight(const PlannedOperation& op) {
    // The journal allows a claim only for an approved entry, so entering and approving come first.
    enter(op);
    // Claims through the journal alone, with no executor involved. The entry is then in flight
    // while no admission guard is held, which is what a run that died leaves behind; with a live
    // guard, reconciling would answer busy.
    auto claimed = journal::OperationJournal(conn()).claim(kId);
    EXPECT_TRUE(claimed && claimed->claimed());
    // An empty token is returned when the claim failed, because a function with a return value
    // cannot stop the test with a fatal assertion.
    return claimed && claimed->claimed() ? claimed->claimed()->claim_token : std::string();
  }
  std::expected<ReconcileOutcome, ExecError> reconcile() { return executor().reconcile_operation(conn(), kId); }
  void move(const std::string& from, const std::string& to) const {
    // A plain rename keeps the same file under a new name, so the destination then holds the
    // reviewed file itself and not a copy of it.
    ASSERT_EQ(::rename(dir_->join("photos/" + from).c_str(), dir_->join("photos/" + to).c_str()), 0);
  }
};

// What lies on disk decides; nothing is moved, and the decision is recorded
// under a fresh claim.
TEST_F(ReconcileTest, DecisionTables) {
  enum class Action { Trash, OrganiseWithoutDestination, Organise };
  struct Case {
    const char* name;
    Action action;
    std::function<void(ReconcileTest&)> arrange;  // from the reviewed file at photos/2024/IMG_1.jpg
    std::string expected;                          // as text_of gives it
  };
  const auto nothing = [](ReconcileTest&) {};
  const auto remove_source = [](ReconcileTest& t) {
    ASSERT_EQ(::unlink(t.dir_->join("photos/2024/IMG_1.jpg").c_str()), 0);
  };
  const auto edit_source = [](ReconcileTest& t) { t.dir_->append_file("photos/2024/IMG_1.jpg", "x"); };
  // Puts a file with the same name and the same content in place of the reviewed one, to show that
  // content alone does not identify it.
  const auto copy_over_source = [](ReconcileTest& t) {
    ASSERT_EQ(::unlink(t.dir_->join("photos/2024/IMG_1.jpg").c_str()), 0);
    t.dir_->write_file("photos/2024/IMG_1.jpg", kContent);
  };
  const auto link_at_source = [](ReconcileTest& t) {
    ASSERT_EQ(::unlink(t.dir_->join("photos/2024/IMG_1.jpg").c_str()), 0);
    t.dir_->make_symlink("../other", "photos/2024/IMG_1.jpg");
  };
  // The state after an organise move whose rename went through but whose result was never
  // recorded.
  const auto moved = [](ReconcileTest& t) {
    t.dir_->make_dir("photos/Keep");
    t.move("2024/IMG_1.jpg", "Keep/IMG_1.jpg");
  };
  // For a Trash move, the reviewed file in place means released and everything else needs
  // attention. Without a destination the rule is the same with another note. For an organise move
  // both ends count: source missing with the reviewed file at the destination is applied, the
  // reviewed file at the source with the destination missing is released, and every other pair
  // needs attention. A new row should be derived from this rule, not from what seems likely to
  // have happened.
  const std::vector<Case> cases = {
      {"trash: file in place", Action::Trash, nothing, "released"},
      {"trash: file gone", Action::Trash, remove_source, "attention: " + kTrashGone},
      {"trash: file edited", Action::Trash, edit_source, "attention: " + kTrashGone},
      {"trash: another file of the same content", Action::Trash, copy_over_source, "attention: " + kTrashGone},
      {"trash: a link in its place", Action::Trash, link_at_source, "attention: " + kTrashGone},
      {"trash: file in a subfolder of the same name", Action::Trash,
       [](ReconcileTest& t) {
         // What an organise move would look like: still never concluded for a Trash move.
         t.dir_->make_dir("photos/Keep");
         t.move("2024/IMG_1.jpg", "Keep/IMG_1.jpg");
       },
       "attention: " + kTrashGone},
      {"organise without destination: file in place", Action::OrganiseWithoutDestination, nothing, "released"},
      {"organise without destination: file edited", Action::OrganiseWithoutDestination, edit_source,
       "attention: " + kNoLongerMatches},
      {"organise without destination: file gone", Action::OrganiseWithoutDestination, remove_source,
       "attention: " + kNoLongerMatches},
      {"organise: source missing, destination the reviewed file", Action::Organise, moved, "applied"},
      {"organise: source folder removed too, destination the reviewed file", Action::Organise,
       [&](ReconcileTest& t) {
         moved(t);
         // The folder is empty once its photo has moved, so it can be removed. A source whose
         // parent folder is gone still counts as missing, and the move can be concluded.
         ASSERT_EQ(::rmdir(t.dir_->join("photos/2024").c_str()), 0);
       },
       "applied"},
      {"organise: source the reviewed file, destination missing", Action::Organise, nothing, "released"},
      {"organise: source the reviewed file, destination folder made", Action::Organise,
       [](ReconcileTest& t) { t.dir_->make_dir("photos/Keep"); }, "released"},
      {"organise: in both places (a second link)", Action::Organise,
       [](ReconcileTest& t) {
         t.dir_->make_dir("photos/Keep");
         const std::string source = t.dir_->join("photos/2024/IMG_1.jpg");
         // A hard link gives one file two names, so both ends match the review. Applied needs a
         // missing source and released needs a missing destination, so neither fits.
         ASSERT_EQ(::link(source.c_str(), t.dir_->join("photos/Keep/IMG_1.jpg").c_str()), 0);
       },
       "attention: " + kUnclear},
      {"organise: in both places (a copy)", Action::Organise,
       [](ReconcileTest& t) {
         t.dir_->make_dir("photos/Keep");
         t.dir_->write_file("photos/Keep/IMG_1.jpg", kContent);
       },
       "attention: " + kUnclear},
      {"organise: in neither place", Action::Organise, remove_source, "attention: " + kUnclear},
      // The reviewed file at its destination is not enough: the source must
      // be gone, not merely something other than the reviewed file.
      {"organise: destination the reviewed file, source another file of the same content", Action::Organise,
       [&](ReconcileTest& t) {
         moved(t);
         t.dir_->write_file("photos/2024/IMG_1.jpg", kContent);
       },
       "attention: " + kUnclear},
      {"organise: destination the reviewed file, a link at the source", Action::Organise,
       [&](ReconcileTest& t) {
         moved(t);
         t.dir_->make_symlink("../Keep/IMG_1.jpg", "photos/2024/IMG_1.jpg");
       },
       "attention: " + kUnclear},
      {"organise: destination the reviewed file, source cannot be looked at", Action::Organise,
       [&](ReconcileTest& t) {
         // Its folder replaced by a file: the source is neither there nor missing.
         moved(t);
         ASSERT_EQ(::rmdir(t.dir_->join("photos/2024").c_str()), 0);
         // Compare the case where the folder was simply removed: there the source is missing and
         // the move is applied. Here a file stands where the folder was, the lookup fails for
         // another reason, and absence is not proven.
         t.dir_->write_file("photos/2024", "not a folder");
       },
       "attention: " + kUnclear},
      {"organise: source missing, destination edited", Action::Organise,
       [&](ReconcileTest& t) {
         moved(t);
         t.dir_->append_file("photos/Keep/IMG_1.jpg", "x");
       },
       "attention: " + kUnclear},
      {"organise: source missing, destination another file", Action::Organise,
       [&](ReconcileTest& t) {
         remove_source(t);
         t.dir_->make_dir("photos/Keep");
         t.dir_->write_file("photos/Keep/IMG_1.jpg", kContent);
       },
       "attention: " + kUnclear},
      {"organise: source missing, destination a folder", Action::Organise,
       [&](ReconcileTest& t) {
         remove_source(t);
         // A folder with the photo's name occupies the destination, so the destination is neither
         // missing nor the reviewed file.
         t.dir_->make_dir("photos/Keep/IMG_1.jpg");
       },
       "attention: " + kUnclear},
      {"organise: source edited, destination missing", Action::Organise, edit_source, "attention: " + kUnclear},
      {"organise: a link at the source, destination missing", Action::Organise, link_at_source,
       "attention: " + kUnclear},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new folder and a new journal, since they all use the same operation id and
    // the same photo path.
    reset();
    dir_->make_dir("photos/2024");
    const FileSnapshot before = photo("2024/IMG_1.jpg");
    const PlannedOperation op =
        c.action == Action::Trash      ? *PlannedOperation::trash(before)
        : c.action == Action::Organise ? *PlannedOperation::organise(before, "Keep")
                                       : PlannedOperation{before, PlannedAction::organise(std::nullopt)};
    const std::string interrupted = in_flight(op);
    c.arrange(*this);
    // Taken after the case has arranged the disk, so any later difference was made by reconciling.
    const Tree files = tree();

    const auto result = reconcile();
    EXPECT_EQ(text_of(result), c.expected);
    EXPECT_EQ(tree(), files);
    // The interrupted run's claim can no longer record anything.
    EXPECT_NE(token(), interrupted);
    if (!result) continue;
    const journal::OperationRecord row = entry();
    switch (result->kind()) {
      case Kind::Applied: {
        // The expected outcome is built separately: the before half from the operation, the after
        // half from the file now at the destination. recovered is set because the move was found
        // done and not carried out by a recorded step.
        AppliedOutcome expected = detail::outcome_before(op);
        expected.after_path = "Keep/IMG_1.jpg";
        expected.after = folder().snapshot("Keep/IMG_1.jpg").value().encode();
        expected.recovered = true;
        EXPECT_EQ(*result->outcome(), expected);
        EXPECT_EQ(row.state, OperationState::Applied);
        EXPECT_EQ(row.outcome, expected.encode());
        // A settled entry, applied or needing attention, keeps the token of the claim that settled
        // it. A released one has none, since it is approved again and open to a new claim.
        EXPECT_TRUE(token());
        break;
      }
      case Kind::Released:
        EXPECT_EQ(row.state, OperationState::Approved);
        EXPECT_EQ(row.outcome, kReleased);
        EXPECT_FALSE(token());
        break;
      case Kind::NeedsAttention:
        EXPECT_EQ(row.state, OperationState::NeedsAttention);
        EXPECT_EQ(row.outcome, *result->note());
        EXPECT_TRUE(token());
        break;
      default:
        // Busy or not in flight would be wrong here: nobody holds the guard and the entry was
        // claimed just before.
        ADD_FAILURE() << "not a decision";
    }
  }
}

// An intent that cannot be read or belongs to another folder gives no file to look at, so the
// entry is set aside with the reason as its note. It comes back as a decision and not as an error,
// so the entry does not stay in flight.
TEST_F(ReconcileTest, StoredIntentThatCannotBeVerifiedIsSetAside) {
  struct Case {
    const char* name;
    bool other_folder;  // else a damaged record
    std::string note;
  };
  const std::vector<Case> cases = {
      {"damaged record", false,
       "stored intent cannot be verified: stored operation data is unreadable: operation intent"},
      {"another folder's intent", true,
       "stored intent cannot be verified: filesystem safety check failed: OutsideAuthorizedFolder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const FileSnapshot before = photo("IMG_1.jpg");
    journal::OperationJournal view(conn());
    // The header and the root line are valid but the operation itself is absent, so decoding has
    // to fail on incomplete data and not on an unknown format.
    std::string intent = "sorvane-intent-v1\nroot=" + folder().root() + "\n";
    if (c.other_folder) {
      auto other = AuthorizedFolder::authorize(dir_->join("other"));
      PlannedOperation foreign = *PlannedOperation::trash(before);
      // The snapshot's root is changed to match the other folder, which makes the encoded intent
      // well formed. It is refused only because this executor is bound to a different folder.
      foreign.before.root = other->root();
      intent = foreign.encode(*other);
    }
    // Written straight into the journal, past the checks that planning makes, because the point is
    // how a bad stored record is handled later.
    auto record = view.enqueue(kId, intent);
    ASSERT_TRUE(record);
    // Approval names the id together with the digest of the stored intent, so it covers exactly
    // this text.
    const std::vector<std::pair<std::string, std::string>> reviewed = {{std::string(kId), record->digest}};
    ASSERT_TRUE(view.approve_reviewed(reviewed));
    ASSERT_TRUE(view.claim(kId));
    const Tree files = tree();

    const auto result = reconcile();
    EXPECT_EQ(text_of(result), "attention: " + c.note);
    EXPECT_EQ(entry().state, OperationState::NeedsAttention);
    EXPECT_EQ(entry().outcome, c.note);
    EXPECT_EQ(tree(), files);
  }
}

// The worker that holds the guard may be in the middle of the move, so its files cannot be judged
// yet. Busy has to come before any new claim.
TEST_F(ReconcileTest, AnotherWorkerHoldingTheChangeIsAnsweredBusy) {
  in_flight(*PlannedOperation::trash(photo("IMG_1.jpg")));
  const auto row = entry();
  const auto claim_token = token();
  // Uses the executor's own root and the same id; a guard on any other pair would not block it.
  auto held = ActiveGuard::try_acquire(folder().root(), kId);
  ASSERT_TRUE(held);
  EXPECT_EQ(text_of(reconcile()), "busy");
  EXPECT_EQ(entry(), row);
  // The token must survive, because a fresh claim here would leave the running worker unable to
  // record its result.
  EXPECT_EQ(token(), claim_token);
  held.reset();
  // The entry was only postponed: with the guard gone and the photo still in place, the same call
  // settles it.
  EXPECT_EQ(text_of(reconcile()), "released");
}

// Only in-flight entries are decided. Any other state is reported back with its record, and its
// row, claim token and files stay as they were; an id that was never entered is an error.
TEST_F(ReconcileTest, EntriesThatAreNotInFlightAreLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(ReconcileTest&, const PlannedOperation&)> prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"pending", [](ReconcileTest& t, const PlannedOperation& op) { t.enter(op, false); }, "not in flight: pending"},
      {"approved", [](ReconcileTest& t, const PlannedOperation& op) { t.enter(op); }, "not in flight: approved"},
      {"applied", [](ReconcileTest& t, const PlannedOperation& op) { t.apply(op); }, "not in flight: applied"},
      {"needs attention",
       [](ReconcileTest& t, const PlannedOperation& op) {
         t.in_flight(op);
         ASSERT_EQ(::unlink(t.dir_->join("photos/IMG_1.jpg").c_str()), 0);
         // The first reconcile settles the entry as needing attention. The second, checked below,
         // must not reopen that decision even though the disk is unchanged.
         ASSERT_EQ(text_of(t.reconcile()), "attention: " + kTrashGone);
       },
       "not in flight: needs_attention"},
      {"released by an earlier reconcile",
       [](ReconcileTest& t, const PlannedOperation& op) {
         t.in_flight(op);
         // Releasing returns the entry to approved, so a second reconcile finds nothing
         // interrupted and names that state instead of saying released again.
         ASSERT_EQ(text_of(t.reconcile()), "released");
       },
       "not in flight: approved"},
      {"unknown", [](ReconcileTest&, const PlannedOperation&) {}, "error: operation journal error: UnknownOperation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const FileSnapshot before = photo("IMG_1.jpg");
    const PlannedOperation op = *PlannedOperation::trash(before);
    c.prepare(*this, op);
    const auto row = journal::read(conn(), kId);
    ASSERT_TRUE(row);
    // An unknown id has no row and so no token to read; the read itself still succeeds with an
    // empty result.
    const auto claim_token = *row ? token() : std::nullopt;
    const Tree files = tree();

    const auto result = reconcile();
    EXPECT_EQ(text_of(result), c.expected);
    if (result) {
      // The first dereference opens the read result, the second the optional row. It is reached
      // only for an existing row, as the unknown id gives an error.
      EXPECT_EQ(*result->record(), **row);
    }
    EXPECT_EQ(journal::read(conn(), kId), row);
    if (*row) {
      EXPECT_EQ(token(), claim_token);
    }
    EXPECT_EQ(tree(), files);
  }
}

// A journal refusal leaves the entry in_flight; a later reconcile settles it.
TEST_F(ReconcileTest, UnrecordedDecisionCanBeReconciledAgain) {
  struct Case {
    const char* name;
    bool moved;
    std::string decided;
  };
  // One case for each kind of write: releasing an untouched change and recording a move that was
  // found done.
  for (const auto& c : {Case{"release refused", false, "released"}, Case{"applied refused", true, "applied"}}) {
    SCOPED_TRACE(c.name);
    reset();
    const FileSnapshot before = photo("IMG_1.jpg");
    in_flight(*PlannedOperation::organise(before, "Keep"));
    if (c.moved) {
      dir_->make_dir("photos/Keep");
      move("IMG_1.jpg", "Keep/IMG_1.jpg");
    }
    // The trigger aborts only updates that take the state out of in_flight. The fresh claim keeps
    // that state and passes, so the failure falls on recording the decision. A temporary trigger
    // belongs to its connection, so reconciling has to use this same one.
    ASSERT_TRUE(conn().exec("CREATE TEMP TRIGGER refuse_settling BEFORE UPDATE OF state ON operations_v1 "
                            "WHEN NEW.state!='in_flight' BEGIN SELECT RAISE(ABORT,'injected'); END"));
    const auto refused = reconcile();
    // Only the beginning is compared, because the rest of the message comes from the database.
    EXPECT_TRUE(text_of(refused).starts_with("error: operation journal error: Database(")) << text_of(refused);
    EXPECT_EQ(reconcile_answer(refused).status, "failed");
    EXPECT_EQ(entry().state, OperationState::InFlight);

    ASSERT_TRUE(conn().exec("DROP TRIGGER refuse_settling"));
    // The decision rests on the files, which the failed attempt did not touch, so repeating it
    // gives the same result once the journal accepts the write.
    EXPECT_EQ(text_of(reconcile()), c.decided);
  }
}

// A move found done is recorded so that it can be undone like any other.
TEST_F(ReconcileTest, ChangeFoundAppliedCanBeUndone) {
  // The photo starts in a subfolder so that the undo has to return it to 2024 and not merely to
  // the root. The folder stays behind when the photo is moved out of it.
  dir_->make_dir("photos/2024");
  const FileSnapshot before = photo("2024/IMG_1.jpg");
  in_flight(*PlannedOperation::organise(before, "Keep"));
  dir_->make_dir("photos/Keep");
  move("2024/IMG_1.jpg", "Keep/IMG_1.jpg");
  ASSERT_EQ(text_of(reconcile()), "applied");

  // The undo has an id of its own and refers to the applied change by its id. It depends on what
  // reconciling recorded, since no ordinary run stored an outcome here.
  auto undone = executor().undo_operation(conn(), "desktop-undo-1", kId);
  ASSERT_TRUE(undone) << undone.error().text();
  EXPECT_EQ(*undone, UndoOutcome::undone("moved back to 2024/IMG_1.jpg"));
  // Checks for the reviewed file itself at its first path, not just for some file of that name.
  EXPECT_TRUE(holds("2024/IMG_1.jpg", before));
}

// The outcomes are built by hand without a journal or files, so the answer can depend only on the
// kind of outcome and the text it carries. Just the attention note and the error text are appended
// to the message; the status is a fixed word for each kind that callers can compare.
TEST(ReconcileAnswerTest, EachOutcomeHasItsMessageAndStatus) {
  using Result = std::expected<ReconcileOutcome, ExecError>;
  struct Case {
    Result result;
    ChangeAnswer answer;
  };
  const std::vector<Case> cases = {
      {ReconcileOutcome{ReconcileOutcome::Busy{}}, {"This change is running right now.", "busy"}},
      {ReconcileOutcome{ReconcileOutcome::Applied{}},
       {"The change had completed. It is now recorded as applied and can be undone.", "applied"}},
      {ReconcileOutcome{ReconcileOutcome::Released{}},
       {"The photo was untouched. The change is approved again and can be retried.", "retryable"}},
      {ReconcileOutcome{ReconcileOutcome::NeedsAttention{kUnclear}},
       {"Still unclear, so both files were left exactly as found. " + kUnclear, "needs_attention"}},
      {ReconcileOutcome{ReconcileOutcome::NotInFlight{}}, {"This change is not interrupted.", "not_in_flight"}},
      {std::unexpected(ExecError(journal::JournalError(journal::JournalError::Kind::UnknownOperation))),
       {"Reconciliation failed: operation journal error: UnknownOperation", "failed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(reconcile_answer(c.result), c.answer);
}

}  // namespace
}  // namespace sorvane::executor
