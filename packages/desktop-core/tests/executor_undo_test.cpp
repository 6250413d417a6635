// Undoing applied changes on a real folder, a real staged Trash folder and a
// real operations database: the file goes back exactly once, never over
// anything, and every answer that is not an undo leaves the files and the
// journal as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/journal.h"
#include "executor_test_support.h"

namespace sorvane::executor {
namespace {

using journal::OperationState;
using testing::kContent;
using testing::kId;
using testing::ScriptedTrash;
using testing::Tree;

// The request id that undo() uses unless a case passes another. The receipts compared below name
// it as the request that did the undo.
constexpr std::string_view kRequest = "phone:undo-1";

// Folds a result into one string, so a single comparison covers the kind and its text. An
// Unavailable result leaves the switch and reaches the last return: with the text "the moved file
// is no longer there" it gives "unavailable: the moved file is no longer there".
std::string text_of(const std::expected<UndoOutcome, ExecError>& result) {
  if (!result) return "error: " + result.error().text();
  switch (result->kind) {
    case UndoOutcome::Kind::Undone:
      return "undone: " + result->text;
    case UndoOutcome::Kind::AlreadyUndone:
      return "already undone: " + result->text;
    case UndoOutcome::Kind::Unavailable:
      break;
  }
  return "unavailable: " + result->text;
}

class UndoTest : public testing::ExecutorFixture {
 public:
  // The organise move of photos/2024/IMG_1.jpg into Keep, applied.
  FileSnapshot apply_organise(std::string_view id = kId) {
    // The snapshot inside the operation is taken before the move. Returning it lets a test ask
    // holds() later whether the file at some path is still this very file.
    const PlannedOperation op = reviewed_move(true);
    apply(op, id);
    return op.before;
  }
  // The Trash move of photos/<relative>, applied; its receipt.
  TrashReceipt apply_trash(const std::string& relative = "IMG_1.jpg") {
    const AppliedOutcome outcome = apply(*PlannedOperation::trash(photo(relative)));
    EXPECT_TRUE(outcome.trash);
    // EXPECT_TRUE lets the function go on after a failure, so the missing receipt is replaced by
    // an empty one instead of being dereferenced.
    return outcome.trash.value_or(TrashReceipt{});
  }

  // Builds a new executor for each call, so what one undo leaves for the next is in the files and
  // the journal, not in an executor object.
  std::expected<UndoOutcome, ExecError> undo(std::string_view request = kRequest, std::string_view id = kId) {
    return executor().undo_operation(conn(), request, id);
  }
  // Looks the receipt up by operation, so the tests can read which request it was stored under. A
  // failed lookup also returns nothing, but it has already failed the test by then, so it cannot
  // pass for "no receipt".
  std::optional<journal::UndoRecord> receipt(std::string_view id = kId) {
    auto found = journal::OperationJournal(conn()).find_undo("", id);
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::nullopt;
  }
};

// Runs the same checks over both kinds of applied change. Each round calls reset(), because both
// use the same journal id and the same photo path.
TEST_F(UndoTest, UndoPutsTheFileBackAndStoresItsReceipt) {
  struct Case {
    const char* name;
    bool organise;
    std::string receipt;
  };
  const std::vector<Case> cases = {
      {"out of its subfolder", true, "moved back to 2024/IMG_1.jpg"},
      {"out of the staged Trash", false, "restored from Trash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const PlannedOperation op = reviewed_move(c.organise);
    const FileSnapshot& before = op.before;
    apply(op);
    // Makes sure the change really took the file away; otherwise finding it in its place
    // afterwards would prove nothing about the undo.
    ASSERT_FALSE(dir_->exists("photos/2024/IMG_1.jpg"));

    EXPECT_EQ(text_of(undo()), "undone: " + c.receipt);
    EXPECT_TRUE(holds("2024/IMG_1.jpg", before));
    EXPECT_FALSE(dir_->exists("photos/Keep/IMG_1.jpg"));
    // Matters for the Trash case: the item must have left the Trash rather than been copied out of
    // it. In the organise case nothing was put there.
    EXPECT_TRUE(trash_entries().empty());
    EXPECT_EQ(receipt(), (journal::UndoRecord{std::string(kId), std::string(kRequest), c.receipt}));
    // An undo does not change the state of the entry, which stays Applied. That the operation was
    // undone shows in its receipt alone, so code that needs to know must look for the receipt.
    EXPECT_EQ(entry().state, OperationState::Applied);
  }
}

TEST_F(UndoTest, AnOperationIsUndoneOnceWhateverTheRequest) {
  const FileSnapshot before = apply_organise();
  ASSERT_EQ(text_of(undo()), "undone: moved back to 2024/IMG_1.jpg");
  // A file appears at the moved-to place again: no repeat touches anything.
  dir_->write_file("photos/Keep/IMG_1.jpg", "new");
  const Tree files = tree();
  // The first round repeats the request that did the undo and the second brings a new one. Both
  // get the text of the first receipt, and neither moves the new file in Keep.
  for (const std::string_view request : {kRequest, std::string_view("desktop-undo-2")}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(text_of(undo(request)), "already undone: moved back to 2024/IMG_1.jpg");
    EXPECT_EQ(tree(), files);
  }
  // The receipt still names the first request, so the later one neither replaced it nor was stored
  // in its place.
  EXPECT_EQ(receipt(),
            (journal::UndoRecord{std::string(kId), std::string(kRequest), "moved back to 2024/IMG_1.jpg"}));
  EXPECT_TRUE(holds("2024/IMG_1.jpg", before));
}

// Once a request id has undone one operation it cannot be used for a second. The refusal comes
// before any file is touched and leaves the second operation open to an undo under another id.
TEST_F(UndoTest, ARequestIdNamesOneOperation) {
  const std::string other_id = "phone:op-2";
  apply_organise();
  const FileSnapshot other = photo("IMG_2.jpg");
  // Both photos end up in Keep under different names, so the two applied moves do not collide.
  apply(*PlannedOperation::organise(other, "Keep"), other_id);
  ASSERT_EQ(text_of(undo()), "undone: moved back to 2024/IMG_1.jpg");

  const Tree files = tree();
  const auto result = undo(kRequest, other_id);
  EXPECT_EQ(text_of(result), "error: invalid operation: undo request id belongs to another operation");
  EXPECT_EQ(undo_answer(result),
            (ChangeAnswer{"Undo failed and may need manual recovery: invalid operation: undo request id belongs to "
                          "another operation",
                          "failed"}));
  EXPECT_EQ(tree(), files);
  EXPECT_FALSE(receipt(other_id));
  // Under a request id of its own it is undone.
  EXPECT_EQ(text_of(undo("phone:undo-2", other_id)), "undone: moved back to IMG_2.jpg");
}

// Every reason undo is not available: nothing moves and nothing is stored.
TEST_F(UndoTest, UnavailableChangesAndStoresNothing) {
  struct Case {
    const char* name;
    std::function<void(UndoTest&)> prepare;
    // The start of the expected text, not all of it: the reason for the missing Trash folder ends
    // in a path that differs from run to run.
    std::string reason;
    std::function<SafeExecutor<CompositeTrash>(UndoTest&)> executor = nullptr;  // default: the fixture's
  };
  const auto organised = [](UndoTest& t) { t.apply_organise(); };
  const std::vector<Case> cases = {
      {"another worker holds it", organised, "this operation is currently in progress"},
      {"entry in flight",
       [](UndoTest& t) {
         t.enter(*PlannedOperation::trash(t.photo("IMG_1.jpg")));
         // Claiming takes the approved entry to in flight. Nothing executes it, so the photo stays
         // where it is and there is no outcome to undo.
         ASSERT_TRUE(journal::OperationJournal(t.conn()).claim(kId));
       },
       "this change has not been applied"},
      {"entry set aside",
       [](UndoTest& t) {
         t.enter(*PlannedOperation::trash(t.photo("IMG_1.jpg")));
         auto claimed = journal::OperationJournal(t.conn()).claim(kId);
         ASSERT_TRUE(journal::OperationJournal(t.conn()).record_needs_attention(*claimed->claimed(), "why"));
       },
       "this change has not been applied"},
      {"entry only approved", [](UndoTest& t) { t.enter(*PlannedOperation::trash(t.photo("IMG_1.jpg"))); },
       "this change has not been applied"},
      {"nothing was moved",
       [](UndoTest& t) {
         // Without a destination subfolder the organise action has no move to make. Executing it
         // is still recorded as applied, which is what apply() expects.
         t.apply(PlannedOperation{t.photo("IMG_1.jpg"), PlannedAction::organise(std::nullopt)});
       },
       "this change did not move any file, so there is nothing to undo"},
      {"receipt not restorable",
       [](UndoTest& t) {
         // A Trash that took the file but cannot give it back.
         ScriptedTrash port{[&](const AuthorizedFolder&, const FileSnapshot& before) {
           ::unlink(t.dir_->join("photos/IMG_1.jpg").c_str());
           return std::expected<TrashReceipt, TrashError>(
               TrashReceipt{"user_trash", "/home/u/Trash/files/IMG_1.jpg", "IMG_1.jpg", before.encode(), false});
         }};
         t.enter(*PlannedOperation::trash(t.photo("IMG_1.jpg")));
         // The scripted Trash is used for the execution only. The undo in the loop runs on the
         // fixture's own executor, so the refusal has to come from the receipt stored in the
         // journal.
         ASSERT_TRUE(SafeExecutor<ScriptedTrash>(t.folder(), port).execute(t.conn(), kId));
       },
       "this app cannot restore from the OS Trash; recover it manually from /home/u/Trash/files/IMG_1.jpg"},
      {"original folder removed after an organise move",
       [](UndoTest& t) {
         t.apply_organise();
         // rmdir removes only an empty folder, so this also confirms that the photo was the last
         // thing in 2024.
         ASSERT_EQ(::rmdir(t.dir_->join("photos/2024").c_str()), 0);
       },
       "the original folder is no longer available"},
      {"original folder removed after a Trash move",
       [](UndoTest& t) {
         t.dir_->make_dir("photos/2024");
         t.apply_trash("2024/IMG_1.jpg");
         ASSERT_EQ(::rmdir(t.dir_->join("photos/2024").c_str()), 0);
       },
       "the original folder is no longer available"},
      {"original name taken after an organise move",
       [](UndoTest& t) {
         t.apply_organise();
         t.dir_->write_file("photos/2024/IMG_1.jpg", "someone else");
       },
       "a file now occupies the original location"},
      {"original name taken after a Trash move",
       [](UndoTest& t) {
         t.apply_trash();
         t.dir_->write_file("photos/IMG_1.jpg", "someone else");
       },
       "a file now occupies the original location"},
      {"original name taken by a copy of the trashed file",
       [](UndoTest& t) {
         t.apply_trash();
         // The bytes are the same as those of the trashed photo, but it is another file. Equal
         // content must not pass for the photo being back, which would be answered as "undone:
         // nothing to change".
         t.dir_->write_file("photos/IMG_1.jpg", kContent);
       },
       "a file now occupies the original location"},
      {"original name taken by a folder",
       [](UndoTest& t) {
         t.apply_trash();
         t.dir_->make_dir("photos/IMG_1.jpg");
       },
       "a file now occupies the original location"},
      {"moved file removed",
       [](UndoTest& t) {
         t.apply_organise();
         ASSERT_EQ(::unlink(t.dir_->join("photos/Keep/IMG_1.jpg").c_str()), 0);
       },
       "the moved file is no longer there"},
      {"moved file removed and another file in its old place",
       [](UndoTest& t) {
         t.apply_organise();
         ASSERT_EQ(::unlink(t.dir_->join("photos/Keep/IMG_1.jpg").c_str()), 0);
         // A new file with the old content at the old place. The undo must still say that the
         // moved file is gone instead of taking this one for it.
         t.dir_->write_file("photos/2024/IMG_1.jpg", kContent);
       },
       "the moved file is no longer there"},
      {"Trash item emptied from the Trash",
       [](UndoTest& t) {
         const TrashReceipt trashed = t.apply_trash();
         // The receipt's token is the name of the item inside the staged Trash folder.
         ASSERT_EQ(::unlink(t.dir_->join("trash/" + trashed.token).c_str()), 0);
       },
       "the moved file is no longer there"},
      {"moved file replaced by a link",
       [](UndoTest& t) {
         t.apply_organise();
         ASSERT_EQ(::unlink(t.dir_->join("photos/Keep/IMG_1.jpg").c_str()), 0);
         // The target is relative to Keep, so the link leads to the folder photos/2024. The name
         // exists but is no longer the moved file, hence "cannot be verified" and not "no longer
         // there".
         t.dir_->make_symlink("../2024", "photos/Keep/IMG_1.jpg");
       },
       "the moved file cannot be verified"},
      {"moved file edited",
       [](UndoTest& t) {
         t.apply_organise();
         // One more byte takes the file from 4096 to 4097, so it no longer matches the snapshot
         // recorded after the move.
         t.dir_->append_file("photos/Keep/IMG_1.jpg", "x");
       },
       "the file was modified after it was moved"},
      {"the Trash folder is gone", [](UndoTest& t) { t.apply_trash(); },
       "restore is not offered; recover it manually from ",
       [](UndoTest& t) {
         // The fixture makes no folder called "none", so this executor has no staged Trash to
         // restore from, although the item still lies in "trash".
         return SafeExecutor<CompositeTrash>(t.folder(), CompositeTrash::open(std::nullopt, t.dir_->join("none")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.prepare(*this);
    std::optional<ActiveGuard> held;
    // This case is told apart by its reason text, because the guard has to be held while the undo
    // runs. The optional lives until the end of the round and releases the guard before the next
    // case.
    if (c.reason == "this operation is currently in progress") held = ActiveGuard::try_acquire(folder().root(), kId);
    // Taken after the preparation, so the comparison below covers just what the undo does.
    const Tree files = tree();
    const auto row = entry();

    const auto exec = c.executor ? c.executor(*this) : executor();
    const auto result = exec.undo_operation(conn(), kRequest, kId);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->kind, UndoOutcome::Kind::Unavailable);
    EXPECT_TRUE(result->text.starts_with(c.reason)) << result->text;
    EXPECT_EQ(undo_answer(result),
              (ChangeAnswer{"Undo is not available, and nothing was changed: " + result->text + ".", "unavailable"}));
    EXPECT_EQ(tree(), files);
    EXPECT_FALSE(receipt());
    EXPECT_EQ(entry(), row);
  }
}

// A name taken between the check and the move back is never replaced.
TEST_F(UndoTest, NameTakenDuringTheMoveBackIsLeftAlone) {
  const FileSnapshot before = apply_organise();
  bool taken = false;
  fsops::set_open_confined_dir_hook_for_test([&](std::string_view relative) {
    // The undo opens Keep after it has found the original name free, so writing the file here puts
    // it between that check and the move. The flag keeps this to the first opening.
    if (relative == "Keep" && !taken) {
      taken = true;
      dir_->write_file("photos/2024/IMG_1.jpg", "someone else");
    }
  });
  const auto result = undo();
  // Cleared before the first ASSERT, which may leave the test early. The hook refers to local
  // variables and would otherwise outlive them.
  fsops::set_open_confined_dir_hook_for_test(nullptr);
  ASSERT_TRUE(taken);
  EXPECT_EQ(text_of(result), "unavailable: a file now occupies the original location");
  EXPECT_EQ(dir_->read_file("photos/2024/IMG_1.jpg"), "someone else");
  EXPECT_TRUE(holds("Keep/IMG_1.jpg", before));
  EXPECT_FALSE(receipt());
}

TEST_F(UndoTest, AnUnavailableUndoCanBeRepeatedOnceTheCauseIsGone) {
  const FileSnapshot before = apply_organise();
  dir_->write_file("photos/2024/IMG_1.jpg", "someone else");
  EXPECT_EQ(text_of(undo()), "unavailable: a file now occupies the original location");
  ASSERT_EQ(::rename(dir_->join("photos/2024/IMG_1.jpg").c_str(), dir_->join("photos/elsewhere.jpg").c_str()), 0);
  // The refused attempt stored no receipt, so the same request id can be used again and now does
  // the undo.
  EXPECT_EQ(text_of(undo()), "undone: moved back to 2024/IMG_1.jpg");
  EXPECT_TRUE(holds("2024/IMG_1.jpg", before));
}

// The file was put back by other means: the undo is done, with nothing to change.
TEST_F(UndoTest, FileFoundBackInItsPlaceIsUndoneWithNothingToChange) {
  struct Case {
    const char* name;
    bool organise;
  };
  for (const auto& c : {Case{"moved back by hand", true}, Case{"restored from the Trash by hand", false}}) {
    SCOPED_TRACE(c.name);
    reset();
    const PlannedOperation op = reviewed_move(c.organise);
    const FileSnapshot& before = op.before;
    const AppliedOutcome outcome = apply(op);
    const std::string from =
        c.organise ? dir_->join("photos/Keep/IMG_1.jpg") : dir_->join("trash/" + outcome.trash->token);
    // A rename keeps the file itself, unlike the copies in the unavailable cases, so the undo can
    // recognise it as the one that was moved.
    ASSERT_EQ(::rename(from.c_str(), dir_->join("photos/2024/IMG_1.jpg").c_str()), 0);

    EXPECT_EQ(text_of(undo()), "undone: nothing to change");
    EXPECT_EQ(receipt(), (journal::UndoRecord{std::string(kId), std::string(kRequest), "nothing to change"}));
    EXPECT_TRUE(holds("2024/IMG_1.jpg", before));
  }
}

// The file went back but its receipt could not be stored: a retry finds the
// file itself in its place, stores the receipt and answers undone -- never
// "a file now occupies the original location" for ever.
TEST_F(UndoTest, ReceiptLostAfterTheMoveBackIsStoredOnRetry) {
  struct Case {
    const char* name;
    bool organise;
  };
  for (const auto& c : {Case{"organise", true}, Case{"trash", false}}) {
    SCOPED_TRACE(c.name);
    reset();
    const PlannedOperation op = reviewed_move(c.organise);
    const FileSnapshot& before = op.before;
    apply(op);
    // Makes the insert of the receipt fail while the file move before it goes through. A TEMP
    // trigger exists only on the connection that made it, so the undo has to run on this same one.
    ASSERT_TRUE(conn().exec("CREATE TEMP TRIGGER refuse_receipt BEFORE INSERT ON undo_receipts_v1 "
                            "BEGIN SELECT RAISE(ABORT,'injected'); END"));
    const auto failed = undo();
    // Only the start is compared, since the rest is the database's own message.
    EXPECT_TRUE(text_of(failed).starts_with("error: operation journal error: Database(")) << text_of(failed);
    EXPECT_EQ(undo_answer(failed).status, "failed");
    EXPECT_TRUE(holds("2024/IMG_1.jpg", before));
    EXPECT_FALSE(receipt());

    ASSERT_TRUE(conn().exec("DROP TRIGGER refuse_receipt"));
    const auto retried = undo();
    // The retry moves nothing, so the stored receipt says "nothing to change" and not "moved back
    // to 2024/IMG_1.jpg". The user still gets the ordinary answer for an undo.
    EXPECT_EQ(text_of(retried), "undone: nothing to change");
    EXPECT_EQ(undo_answer(retried), (ChangeAnswer{"Undone. The photo is back where it was.", "undone"}));
    EXPECT_EQ(receipt(), (journal::UndoRecord{std::string(kId), std::string(kRequest), "nothing to change"}));
    EXPECT_TRUE(holds("2024/IMG_1.jpg", before));
  }
}

TEST_F(UndoTest, FailuresAreReportedWithNothingStored) {
  struct Case {
    const char* name;
    std::function<void(UndoTest&)> prepare;
    std::string expected;
    std::string request = std::string(kRequest);
  };
  // Records `outcome` for a claimed Trash entry of photos/IMG_1.jpg.
  const auto recorded = [](UndoTest& t, const std::string& outcome) {
    // Takes the entry through planning, approval and a claim without running it. The outcome text
    // can then be malformed while the photo is still in its place.
    t.enter(*PlannedOperation::trash(t.photo("IMG_1.jpg")));
    journal::OperationJournal view(t.conn());
    auto claimed = view.claim(kId);
    ASSERT_TRUE(view.record_applied(*claimed->claimed(), outcome));
  };
  const std::vector<Case> cases = {
      {"no such entry", [](UndoTest&) {}, "operation journal error: UnknownOperation"},
      {"outcome unreadable",
       [&](UndoTest& t) { recorded(t, "sorvane-outcome-v1\nbefore_path=IMG_1.jpg\n"); },
       "stored operation data is unreadable: operation outcome"},
      {"moved-to snapshot unreadable",
       [&](UndoTest& t) {
         // All the fields are there, so the outcome itself can be read, but "1;2;3" is not a
         // usable snapshot. Keep does not exist in this case, yet the answer is an error and not
         // "the moved file is no longer there".
         recorded(t, "sorvane-outcome-v1\nbefore_path=IMG_1.jpg\nbefore=x\nafter_path=Keep/IMG_1.jpg\n"
                     "after=1;2;3\nrecovered=0\n");
       },
       "filesystem safety check failed: ChangedSinceReview"},
      {"Trash item edited in the Trash",
       [](UndoTest& t) {
         const TrashReceipt trashed = t.apply_trash();
         // An edit in the Trash is reported as a failure, while the same edit to an organised file
         // makes the undo unavailable.
         t.dir_->append_file("trash/" + trashed.token, "x");
       },
       "move to Trash failed: filesystem safety check failed: ChangedSinceReview"},
      // A receipt that could never be stored: the file must not move back
      // first, to be reported as a failure afterwards.
      {"request id too long to be stored, organise", [](UndoTest& t) { t.apply_organise(); },
       "operation journal error: InvalidInput", std::string(journal::kMaxIdBytes + 1, 'r')},
      {"request id too long to be stored, trash", [](UndoTest& t) { t.apply_trash(); },
       "operation journal error: InvalidInput", std::string(journal::kMaxIdBytes + 1, 'r')},
      {"empty request id", [](UndoTest& t) { t.apply_organise(); }, "operation journal error: InvalidInput", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.prepare(*this);
    const Tree files = tree();
    const auto result = undo(c.request);
    EXPECT_EQ(text_of(result), "error: " + c.expected);
    EXPECT_EQ(undo_answer(result), (ChangeAnswer{"Undo failed and may need manual recovery: " + c.expected, "failed"}));
    // For the request ids that cannot be stored, this shows that the id is checked before the file
    // is moved.
    EXPECT_EQ(tree(), files);
    EXPECT_FALSE(receipt());
  }
}

// Checks the wording alone, with no folder or journal. The two undone answers leave out the
// receipt text, while the unavailable and failed ones carry their reason on to the user.
TEST(UndoAnswerTest, EachOutcomeHasItsMessageAndStatus) {
  using Result = std::expected<UndoOutcome, ExecError>;
  struct Case {
    Result result;
    ChangeAnswer answer;
  };
  const std::vector<Case> cases = {
      {UndoOutcome::undone("moved back to a.jpg"), {"Undone. The photo is back where it was.", "undone"}},
      {UndoOutcome::already_undone("restored from Trash"), {"This was already undone.", "already_undone"}},
      {UndoOutcome::unavailable("the moved file is no longer there"),
       {"Undo is not available, and nothing was changed: the moved file is no longer there.", "unavailable"}},
      {std::unexpected(ExecError::invalid("workspace unavailable")),
       {"Undo failed and may need manual recovery: invalid operation: workspace unavailable", "failed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(undo_answer(c.result), c.answer);
}

}  // namespace
}  // namespace sorvane::executor
