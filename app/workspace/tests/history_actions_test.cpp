// What the person at the desktop does with changes, on a real folder and
// real stores: confirming the pending decisions, undoing applied changes,
// reconciling interrupted ones, the history list that offers both, and
// showing the Trash folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "change_fixture.h"
#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/protocol/field_rules.h"
#include "sorvane/workspace/bridge.h"

namespace sorvane::workspace {
namespace {

using executor::ChangeAnswer;
using testing::applied;
using testing::ChangeFixture;
using testing::DecisionAction;
using testing::failed;
using testing::Outcome;

// Drives the desktop object through its own calls, then compares the answers with the files on
// disk and the rows in the stores. A decision first waits in the folder's session; confirm_pending
// or a hand-made batch turns it into an operation with a history row and a journal entry, and undo
// and reconcile address that operation by its journal id. A confirmation has to name the session's
// current revision. Faults come from SQL run beside the desktop, a hook in the executor and locks
// that stay poisoned, so the order of steps within a test matters.
constexpr std::string_view kUnknownFolder = "0123456789abcdef0123456789abcdef";

// The desktop, the photos and their original bytes come from ChangeFixture. This class adds two
// applied changes to start from and a lookup in the history list.
class HistoryActionsTest : public ChangeFixture {
 protected:
  // Applies a delete of a.jpg ("op-a") and a move of b.jpg into Keep ("op-b").
  void apply_two() {
    const auto a = decide("a.jpg", DecisionAction::Delete);
    const auto b = decide("b.jpg", DecisionAction::Keep, "Keep");
    // The operation ids are chosen here, unlike those confirm_pending makes, so a test can name
    // the changes later through journal_id("op-a") and journal_id("op-b").
    auto results = run(batch("batch-1", {{"op-a", a}, {"op-b", b}}));
    // A failed ASSERT leaves this helper but not the test that called it; the failure is still
    // recorded against that test.
    ASSERT_TRUE(results);
    ASSERT_EQ(outcomes(*results), (std::vector<Outcome>{applied(), applied()}));
  }

  // Reads the list anew on each call and returns a copy, so a view taken before an action still
  // shows the old state afterwards. A missing entry fails the test and gives an empty view.
  OperationView view_of(std::string_view operation_id) {
    auto views = desktop_->operations();
    // ASSERT macros need a function that returns void, so this one records the failure with EXPECT
    // and then checks the result itself before using it.
    EXPECT_TRUE(views);
    if (views) {
      for (OperationView& view : *views) {
        if (view.operation_id == operation_id) return view;
      }
    }
    ADD_FAILURE() << "no history entry " << operation_id;
    return {};
  }
};

TEST_F(HistoryActionsTest, ConfirmAppliesDeletesAndMovesAndLeavesTheRestPending) {
  const auto a = decide("a.jpg", DecisionAction::Delete);
  const auto b = decide("b.jpg", DecisionAction::Keep, "Keep");
  // A Keep without a destination folder has nothing to move, so this decision and the Skip below
  // stay pending while the other two are applied.
  const auto c = decide("c.jpg", DecisionAction::Keep);
  const auto d = decide("d.jpg", DecisionAction::Skip);
  // Taken after the last decision: this is the revision a person looking at the four decisions
  // would confirm.
  const std::uint64_t shown = revision();

  // Refusals that change nothing.
  struct Refusal {
    std::string_view folder;
    std::uint64_t revision;
    WorkspaceError error;
  };
  // Each case is wrong in one respect: the first has the right revision for a folder that is not
  // open, the second the right folder with a revision one behind.
  for (const Refusal& r : {Refusal{kUnknownFolder, shown, WorkspaceError::FolderNotOpen},
                           Refusal{folder_id(), shown - 1, WorkspaceError::PendingChanged}}) {
    auto refused = desktop_->confirm_pending(r.folder, r.revision);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), r.error);
  }
  EXPECT_EQ(error_text(WorkspaceError::PendingChanged),
            "The pending changes were updated since you reviewed them. Review them again.");
  EXPECT_EQ(in_place("a.jpg"), original_["a.jpg"]);

  // The same revision is still accepted here, which also shows that the two refusals did not raise
  // it.
  auto results = desktop_->confirm_pending(folder_id(), shown);
  ASSERT_TRUE(results) << error_text(results.error());
  // Four decisions give two results: those that are never applied are left out instead of being
  // reported as failures.
  ASSERT_EQ(outcomes(*results), (std::vector<Outcome>{applied(), applied()}));
  // In image id order, each under a fresh desktop-made id.
  const bool a_first = a.image.id < b.image.id;
  // Image ids are not known in advance, so the place of a.jpg is worked out: index 0 if its id
  // sorts before that of b.jpg, else index 1.
  EXPECT_EQ((*results)[a_first ? 0 : 1].filename, "a.jpg");
  std::vector<std::string> batch_ids;
  for (const ItemResult& result : *results) {
    EXPECT_TRUE(result.operation_id.starts_with("desktop-")) << result.operation_id;
    // The prefix has 8 characters, so a whole id has 44.
    EXPECT_EQ(result.operation_id.size(), std::string_view("desktop-").size() + 36);
    auto row = desktop_->history_index().get(journal_id(result.operation_id));
    // There are two layers to check: the outer one is false when the read failed, the inner one
    // when no such row exists.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->origin, "desktop");
    EXPECT_TRUE((*row)->batch_id.starts_with("desktop-batch-"));
    batch_ids.push_back((*row)->batch_id);
  }
  // Both operations went through one batch, which is also why the revision below rises by one and
  // not by two.
  EXPECT_EQ(batch_ids[0], batch_ids[1]);
  EXPECT_FALSE(in_place("a.jpg"));
  EXPECT_EQ(in_keep("b.jpg"), original_["b.jpg"]);
  auto session = this->session();
  EXPECT_EQ(session->revision, shown + 1);
  EXPECT_EQ(session->pending.size(), 2u);
  EXPECT_TRUE(session->pending.contains(c.image.id));
  EXPECT_TRUE(session->pending.contains(d.image.id));

  // The revision the interface showed is stale now; at the new one only
  // decisions that are never applied remain.
  auto again = desktop_->confirm_pending(folder_id(), shown);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), WorkspaceError::PendingChanged);
  // The revision is right this time, so the refusal comes from having nothing to apply and not
  // from a stale view.
  auto nothing = desktop_->confirm_pending(folder_id(), shown + 1);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(error_text(nothing.error()), "There are no pending changes to apply.");

  // A later confirmation makes new ids again.
  decide("c.jpg", DecisionAction::Delete);
  // The new decision changed the session, so the revision is read again instead of being counted
  // on from `shown`.
  auto later = desktop_->confirm_pending(folder_id(), revision());
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  auto row = desktop_->history_index().get(journal_id((*later)[0].operation_id));
  ASSERT_TRUE(row && *row);
  EXPECT_NE((*row)->batch_id, batch_ids[0]);
}

// Sets a small batch size so that four photos are enough to cross a batch boundary, and adds
// helpers that trace a result back to its batch and to the revision that batch was bound with.
class ConfirmBatchesTest : public HistoryActionsTest {
 protected:
  // Opens the Desktop again with confirmations cut into batches of `size`.
  void batches_of(std::size_t size) {
    // The old Desktop is let go first, so that two of them do not work on the same data folder at
    // once.
    desktop_.reset();
    DesktopOptions options;
    options.confirm_batch_size = size;
    open_desktop(std::move(options));
  }
  // Goes from each result to its history row. A result without a readable row gives an empty
  // string, so index i here still belongs to result i.
  std::vector<std::string> batch_ids(const std::vector<ItemResult>& results) {
    std::vector<std::string> out;
    for (const ItemResult& result : results) {
      auto row = desktop_->history_index().get(journal_id(result.operation_id));
      out.push_back(row && *row ? (*row)->batch_id : "");
    }
    return out;
  }
  // The revision a batch named, from its bound payload.
  std::string named_revision(const std::string& batch_id) {
    auto approval = desktop_->history_index().approval(folder_id(), batch_id);
    if (!approval || !*approval) return "";
    const std::string& payload = (*approval)->payload;
    // The key includes its quotes and the colon, so the number starts right after it and runs to
    // the next comma: `"expectedSessionRevision":7,` gives "7". The member must therefore not be
    // the last one in the payload.
    const std::string key = "\"expectedSessionRevision\":";
    const auto at = payload.find(key);
    if (at == std::string::npos) return "";
    const auto from = at + key.size();
    return payload.substr(from, payload.find(',', from) - from);
  }
  // The photo names in the order of their image ids.
  std::vector<std::string> by_image_id(std::vector<std::string> names) {
    // Confirmations give their results in image id order, so this turns a list of names into the
    // expected order. It sorts its own copy.
    std::sort(names.begin(), names.end(), [&](const auto& x, const auto& y) { return image(x) < image(y); });
    return names;
  }
};

TEST_F(ConfirmBatchesTest, AConfirmationRunsItsDecisionsInBatchesOfTheSetSize) {
  // With four decisions that can all be applied, a size of three gives one full batch and one with
  // a single operation left over.
  batches_of(3);
  decide("a.jpg", DecisionAction::Delete);
  decide("b.jpg", DecisionAction::Keep, "Keep");
  decide("c.jpg", DecisionAction::Delete);
  decide("d.jpg", DecisionAction::Keep, "Keep");
  const std::uint64_t shown = revision();

  auto results = desktop_->confirm_pending(folder_id(), shown);
  ASSERT_TRUE(results) << error_text(results.error());
  // The caller gets one flat list; where one batch ends and the next begins shows only in the
  // history rows.
  EXPECT_EQ(outcomes(*results), std::vector<Outcome>(4, applied()));
  std::vector<std::string> names;
  for (const ItemResult& result : *results) names.push_back(result.filename);
  // The order holds across the whole confirmation: the decisions are sorted by image id first and
  // cut into batches afterwards.
  EXPECT_EQ(names, by_image_id({"a.jpg", "b.jpg", "c.jpg", "d.jpg"}));

  // Three in a first batch, one in a second; each batch and operation new.
  const std::vector<std::string> batches = batch_ids(*results);
  EXPECT_TRUE(batches[0].starts_with("desktop-batch-"));
  EXPECT_TRUE(batches[3].starts_with("desktop-batch-"));
  EXPECT_EQ(batches[1], batches[0]);
  EXPECT_EQ(batches[2], batches[0]);
  EXPECT_NE(batches[3], batches[0]);
  // A set drops duplicates, so a size of four proves that no operation id was used twice, even
  // across the two batches.
  std::set<std::string> operation_ids;
  for (const ItemResult& result : *results) operation_ids.insert(result.operation_id);
  EXPECT_EQ(operation_ids.size(), 4u);
  // The first batch names the revision the person saw, the next the one the
  // first left behind; each batch that applied raised it by one.
  EXPECT_EQ(named_revision(batches[0]), std::to_string(shown));
  EXPECT_EQ(named_revision(batches[3]), std::to_string(shown + 1));
  EXPECT_EQ(revision(), shown + 2);
  EXPECT_TRUE(session()->pending.empty());
  // Deleted and moved photos alike have left their places; the count below separates them, since
  // just the two deletes end up in the Trash.
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) EXPECT_FALSE(in_place(name)) << name;
  EXPECT_EQ(trashed().size(), 2u);
}

// One batch per decision: the second cannot even be bound, the third's
// photo changed after review; the others still apply, and every result
// comes back in its place.
TEST_F(ConfirmBatchesTest, AFailedBatchDoesNotStopTheNext) {
  batches_of(1);
  for (std::string_view name : kFiles) decide(name, DecisionAction::Delete);
  // The faults below go to positions in this order and not to fixed names, because the image ids
  // decide which photo is handled first, second, third and last.
  const std::vector<std::string> order = by_image_id({"a.jpg", "b.jpg", "c.jpg", "d.jpg"});
  const std::uint64_t shown = revision();
  // The trigger looks for one image id in the payload being bound, so it stops the batch for
  // order[1] and lets the other three through.
  const std::string refuse = "CREATE TRIGGER refuse BEFORE INSERT ON approvals_v2 WHEN instr(NEW.payload,'" +
                             image(order[1]) + "')>0 BEGIN SELECT RAISE(ABORT,'no'); END;";
  // exec_sql gives back the error text, so an empty string means that the statement ran.
  ASSERT_EQ(testing::exec_sql(fx_.dir().join("data/history.sqlite3"), refuse.c_str()), "");
  // One more byte is enough: the content no longer matches what the decision recorded at review.
  fx_.dir().append_file("photos/" + order[2], "x");

  auto results = desktop_->confirm_pending(folder_id(), shown);
  ASSERT_TRUE(results) << error_text(results.error());
  // A batch that could not be bound does not make the whole call fail here, because others ran;
  // its decision gets a failed result of its own instead.
  EXPECT_EQ(outcomes(*results),
            (std::vector<Outcome>{applied(), failed("unavailable", "That folder is no longer open."),
                                  failed("modified", "The photo changed after it was reviewed."), applied()}));
  EXPECT_EQ((*results)[0].filename, order[0]);
  EXPECT_EQ((*results)[2].filename, order[2]);
  EXPECT_EQ((*results)[3].filename, order[3]);
  // None of these failures may be retried as they are: two batches applied and moved the revision
  // on, so repeating this confirmation with `shown` would be refused as stale.
  for (const ItemResult& result : *results) {
    if (const auto* failure = result.outcome.failed()) {
      EXPECT_FALSE(failure->retryable) << result.operation_id;
    }
  }
  EXPECT_FALSE(in_place(order[0]));
  EXPECT_TRUE(in_place(order[1]));
  EXPECT_TRUE(in_place(order[2]));
  EXPECT_FALSE(in_place(order[3]));
  // Two batches applied and two did not; a batch that applies nothing leaves the revision alone.
  EXPECT_EQ(revision(), shown + 2);
  auto left = session()->pending;
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains(image(order[1])));
  EXPECT_TRUE(left.contains(image(order[2])));
  // The last batch named the revision that the first one left.
  const std::vector<std::string> batches = batch_ids(*results);
  EXPECT_EQ(named_revision(batches[0]), std::to_string(shown));
  EXPECT_EQ(named_revision(batches[3]), std::to_string(shown + 1));

  // Confirming the two left: nothing applies, so confirming again at the same
  // revision can still run the batch that could not run now.
  const std::uint64_t now = revision();
  auto again = desktop_->confirm_pending(folder_id(), now);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ(testing::outcome_of((*again)[0]), failed("unavailable", "That folder is no longer open."));
  // The same failure as before is retryable now, because nothing was applied in this confirmation
  // and its revision still holds. The changed photo needs a new review, whatever the revision.
  EXPECT_TRUE((*again)[0].outcome.failed()->retryable);
  EXPECT_EQ(testing::outcome_of((*again)[1]), failed("modified", "The photo changed after it was reviewed."));
  EXPECT_EQ(revision(), now);

  // When no batch could even run, the confirmation answers as one.
  ASSERT_EQ(testing::exec_sql(fx_.dir().join("data/history.sqlite3"),
                              "DROP TRIGGER refuse; CREATE TRIGGER refuse BEFORE INSERT ON approvals_v2 "
                              "BEGIN SELECT RAISE(ABORT,'no'); END;"),
            "");
  // The new trigger refuses every binding, so even the changed photo no longer gets as far as its
  // own "modified" result, and the call returns an error in place of a list.
  auto refused = desktop_->confirm_pending(folder_id(), now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), WorkspaceError::FolderNotOpen);
  EXPECT_EQ(session()->pending.size(), 2u);
}

// More decisions than one batch holds, with the real batch size.
TEST_F(HistoryActionsTest, AConfirmationOfMoreThanOneBatchAppliesEveryDecision) {
  // One more than a batch can hold, the smallest count that needs a second batch.
  constexpr std::size_t kCount = protocol::kMaxBatchOperations + 1;
  fx_.dir().make_dir("many");
  // The photos share the same bytes. They must still count as separate images, which the check on
  // the number of pending decisions confirms after the restart.
  const std::string bytes = testing::jpeg_bytes(8, 8);
  for (std::size_t i = 0; i < kCount; ++i) fx_.dir().write_file("many/p" + std::to_string(i) + ".jpg", bytes);
  // This opens a second folder beside the fixture's own, so the rest of the test passes its id
  // explicitly instead of using folder_id() and session().
  auto listing = desktop_->authorize_selection(fx_.dir().join("many"));
  ASSERT_TRUE(listing);
  const std::string id = (*listing)->id;
  ASSERT_EQ((*listing)->entries.size(), kCount);

  // The decisions go into the folder memory in one transaction; the next
  // start restores them.
  auto opened = desktop_->folder(id);
  ASSERT_TRUE(opened);
  std::string sql = "BEGIN; INSERT INTO sessions(folder_id,revision) VALUES('" + id + "',5);";
  // A std::map iterates in key order, so walking it gives the file names in the order in which the
  // results are expected.
  std::map<std::string, std::string> names;  // image id -> file name
  for (const browser::ImageEntry& entry : (*listing)->entries) {
    auto decision = testing::decision(id, entry.id);
    // The decision has to carry the digest of the file as it is now; with any other value the
    // confirmation would report the photo as changed since review.
    decision.expected_image_revision = opened->snapshot(entry.name)->content_digest();
    sql += "INSERT INTO pending(folder_id,image_id,decision) VALUES('" + id + "','" + entry.id + "','" +
           decision.serialize() + "');";
    names.emplace(entry.id, entry.name);
  }
  sql += "COMMIT;";
  // Both the folder handle and the Desktop are released before the SQL runs, so nothing in memory
  // competes with the rows written behind its back.
  opened.reset();
  desktop_.reset();
  ASSERT_EQ(testing::exec_sql(fx_.dir().join("data/folders.sqlite3"), sql.c_str()), "");
  desktop_ = fx_.open();
  // Opening the stores is not relied on to bring the folder back; this call reopens it, and its
  // pending decisions are then counted.
  desktop_->reopen_remembered();
  ASSERT_EQ(testing::session_of(*desktop_, id)->pending.size(), kCount);

  auto results = desktop_->confirm_pending(id, 5);
  ASSERT_TRUE(results) << error_text(results.error());
  ASSERT_EQ(results->size(), kCount);
  std::map<std::string, std::size_t> per_batch;
  // Walks the expected names in step with the results. The size check above keeps the iterator
  // from running past the end.
  auto name = names.begin();
  for (const ItemResult& result : *results) {
    EXPECT_EQ(testing::outcome_of(result), applied()) << result.filename;
    EXPECT_EQ(result.filename, name++->second);
    // A journal id is the folder id, a colon and the operation id, put together here for this
    // test's own folder.
    auto row = desktop_->history_index().get(id + ":" + result.operation_id);
    ASSERT_TRUE(row && *row);
    ++per_batch[(*row)->batch_id];
  }
  std::vector<std::size_t> sizes;
  for (const auto& [batch, count] : per_batch) sizes.push_back(count);
  // The map is ordered by batch id, which says nothing about which batch ran first, so the sizes
  // are sorted before they are compared.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, protocol::kMaxBatchOperations}));
  auto session = testing::session_of(*desktop_, id);
  EXPECT_TRUE(session->pending.empty());
  // The session started at revision 5 and two batches applied, so it ends at 7.
  EXPECT_EQ(session->revision, 7u);
  EXPECT_EQ(trashed().size(), kCount);
}

// The lookup compares text and does not resolve paths: a trailing slash or a detour through ".."
// names the same directory on disk, but finds no folder.
TEST_F(HistoryActionsTest, FolderForRootMatchesTheCanonicalRootExactly) {
  auto opened = desktop_->folder(folder_id());
  ASSERT_TRUE(opened);
  auto found = desktop_->folder_for_root(opened->root());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, folder_id());
  EXPECT_EQ(found->name, "photos");
  EXPECT_FALSE(desktop_->folder_for_root(opened->root() + "/"));
  EXPECT_FALSE(desktop_->folder_for_root(photos_ + "/../photos"));
}

TEST_F(HistoryActionsTest, UndoPutsEachFileBackOnce) {
  apply_two();
  struct Step {
    const char* op;
    const char* request;
    ChangeAnswer expected;
  };
  const ChangeAnswer undone{"Undone. The photo is back where it was.", "undone"};
  const ChangeAnswer already{"This was already undone.", "already_undone"};
  // A request id names one operation: used for another it fails and moves nothing.
  const ChangeAnswer reused{
      "Undo failed and may need manual recovery: invalid operation: undo request id belongs to another operation",
      "failed"};
  // The steps build on each other and must stay in this order. op-a is undone once, then the same
  // request and a new one both find it already undone; op-b is refused under op-a's request id,
  // and that refusal does not use up its own undo, which the next step carries out.
  for (const Step& step : {Step{"op-a", "desktop-undo-1", undone}, Step{"op-a", "desktop-undo-1", already},
                           Step{"op-a", "desktop-undo-2", already}, Step{"op-b", "desktop-undo-1", reused},
                           Step{"op-b", "desktop-undo-3", undone}, Step{"op-b", "desktop-undo-3", already}}) {
    SCOPED_TRACE(std::string(step.op) + " " + step.request);
    auto answer = desktop_->undo(journal_id(step.op), step.request);
    ASSERT_TRUE(answer) << error_text(answer.error());
    EXPECT_EQ(*answer, step.expected);
    // Checked within the loop, because the next step moves b.jpg back and would hide a move made
    // by the refused request.
    if (step.expected == reused) {
      EXPECT_EQ(in_keep("b.jpg"), original_["b.jpg"]);
    }
  }
  EXPECT_EQ(in_place("a.jpg"), original_["a.jpg"]);
  EXPECT_EQ(in_place("b.jpg"), original_["b.jpg"]);
  EXPECT_FALSE(in_keep("b.jpg"));
  EXPECT_TRUE(trashed().empty());
}

TEST_F(HistoryActionsTest, UndoAnswersWhenItCannotRun) {
  apply_two();
  // The original name taken by a new file: nothing moves.
  fx_.dir().write_file("photos/a.jpg", "a new photo");
  auto taken = desktop_->undo(journal_id("op-a"), "desktop-undo-1");
  // An undo that cannot be carried out is still an answer with a status. The error side is kept
  // for calls such as the unknown operation below.
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (ChangeAnswer{"Undo is not available, and nothing was changed: a file now occupies the original "
                                  "location.",
                                  "unavailable"}));
  // Both photos survive: the deleted one stays in the Trash and the new one keeps the name.
  EXPECT_EQ(trashed().size(), 1u);
  EXPECT_EQ(in_place("a.jpg"), "a new photo");

  auto unknown = desktop_->undo(journal_id("op-nope"), "desktop-undo-2");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(error_text(unknown.error()), "Unknown operation.");

  // The phone's way in with a poisoned journal lock.
  desktop_->poison_for_test(WorkspaceLock::Journal);
  // run_undo takes the open folder and a request id with its own prefix, and reports the lock as
  // an error with text instead of a ChangeAnswer. The lock stays poisoned from here on, so steps
  // that need the journal come earlier.
  auto poisoned = desktop_->run_undo(*desktop_->folder(folder_id()), "phone:undo-1", journal_id("op-b"));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().text(), "invalid operation: workspace unavailable");

  // The folder closed: nothing is read from the journal.
  ASSERT_TRUE(desktop_->revoke_folder(folder_id()));
  // The journal lock is still poisoned, so getting "folder_closed" instead of an error shows that
  // the folder is checked before the journal is touched.
  auto closed = desktop_->undo(journal_id("op-b"), "desktop-undo-3");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, (ChangeAnswer{"Choose this photo folder again before undoing. Nothing was changed.",
                                   "folder_closed"}));
  EXPECT_EQ(in_keep("b.jpg"), original_["b.jpg"]);
}

// The Trash was emptied after the delete: the undo says there is nothing to
// bring back, never that a move failed and a file needs looking for, and it
// keeps saying so (nothing is recorded as undone).
TEST_F(HistoryActionsTest, UndoOfAPhotoEmptiedFromTheTrashIsUnavailable) {
  struct Case {
    const char* name;
    bool user_trash;
    const char* file;
  };
  const ChangeAnswer gone{"Undo is not available, and nothing was changed: the moved file is no longer there.",
                          "unavailable"};
  // Both cases run on one fixture, the second after a restart with another Trash. Operation, batch
  // and request ids therefore carry the file name, or the second case would collide with entries
  // from the first.
  for (const Case& c : {Case{"staged Trash", false, "a.jpg"}, Case{"user's Trash", true, "b.jpg"}}) {
    SCOPED_TRACE(c.name);
    if (c.user_trash) {
      fx_.dir().make_dir("home/Trash/files");
      user_trash_ = fx_.dir().join("home/Trash/files");
      // The Desktop is opened again so that it works with the user's Trash folder just set.
      restart();
    }
    const std::string op = std::string("op-") + c.file;
    auto results = run(batch(std::string("batch-") + c.file, {{op, decide(c.file, DecisionAction::Delete)}}));
    ASSERT_TRUE(results);
    ASSERT_EQ(outcomes(*results), std::vector<Outcome>{applied()});
    const OperationView deleted = view_of(op);
    ASSERT_TRUE(deleted.trash_location);
    const std::string folder = c.user_trash ? *user_trash_ : fx_.dir().join("data/trash");
    ASSERT_TRUE(deleted.trash_location->starts_with(folder + "/")) << *deleted.trash_location;
    // Emptying the Trash takes the item and the desktop's record of it.
    ASSERT_EQ(::unlink(deleted.trash_location->c_str()), 0);
    if (c.user_trash) {
      // A Trash keeps an item as files/NAME and its record as info/NAME.trashinfo. The token is
      // the part of the path after the folder and its slash, so it names both.
      const std::string token = deleted.trash_location->substr(folder.size() + 1);
      ASSERT_EQ(::unlink(fx_.dir().join("home/Trash/info/" + token + ".trashinfo").c_str()), 0);
    }

    // The first request is sent twice and then a new one follows: a refusal must not be remembered
    // as a finished undo, or the repeat would answer "already undone".
    for (const char* request : {"desktop-undo-1", "desktop-undo-1", "desktop-undo-2"}) {
      SCOPED_TRACE(request);
      auto answer = desktop_->undo(journal_id(op), std::string(request) + "-" + c.file);
      ASSERT_TRUE(answer) << error_text(answer.error());
      EXPECT_EQ(*answer, gone) << answer->message;
    }
    const OperationView after = view_of(op);
    EXPECT_FALSE(after.undone);
    EXPECT_EQ(after.state, "applied");
    EXPECT_FALSE(in_place(c.file));
    EXPECT_TRUE(trashed().empty());
  }
}

TEST_F(HistoryActionsTest, ReconcileConcludesAMoveThatRan) {
  const auto b = decide("b.jpg", DecisionAction::Keep, "Keep");
  // Leaves operation "op-x" as if the desktop had stopped midway: the file has reached Keep, but
  // the journal still says in_flight.
  interrupt(b);
  EXPECT_EQ(in_keep("b.jpg"), original_["b.jpg"]);
  OperationView before = view_of("op-x");
  EXPECT_EQ(before.state, "in_flight");
  // An interrupted change offers reconcile and not undo. Once it is settled the two flags swap, as
  // checked on `after` below.
  EXPECT_TRUE(before.can_reconcile);
  EXPECT_FALSE(before.can_undo);

  auto answer = desktop_->reconcile(journal_id("op-x"));
  ASSERT_TRUE(answer) << error_text(answer.error());
  EXPECT_EQ(*answer, (ChangeAnswer{"The change had completed. It is now recorded as applied and can be undone.",
                                   "applied"}));
  OperationView after = view_of("op-x");
  EXPECT_EQ(after.state, "applied");
  EXPECT_EQ(after.detail, std::string(kSettledByReconciliation));
  EXPECT_TRUE(after.can_undo);
  EXPECT_FALSE(after.can_reconcile);
  EXPECT_TRUE(after.completed_at);
  // The photo left the folder: after a start its decision waits no longer.
  restart();
  EXPECT_FALSE(session()->pending.contains(b.image.id));

  // The conclusion was stored, so it holds after the restart: there is nothing left to reconcile,
  // and the undo below works as for an ordinary move.
  auto again = desktop_->reconcile(journal_id("op-x"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (ChangeAnswer{"This change is not interrupted.", "not_in_flight"}));
  auto undone = desktop_->undo(journal_id("op-x"), "desktop-undo-1");
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->status, "undone");
  EXPECT_EQ(in_place("b.jpg"), original_["b.jpg"]);
}

// The journal fails once the file has moved -- it refuses the outcome, or
// cannot even be read back: the item is never "nothing was changed" (which
// invites a retry), and reconcile settles the change once the journal works.
TEST_F(HistoryActionsTest, AJournalFailureAfterTheMoveIsNeverNothingChanged) {
  struct Case {
    const char* name;
    const char* file;
    const char* breaks;
    const char* mends;
  };
  // The first fault leaves the journal readable but rejects the change to 'applied'; the second
  // hides the whole table. Each case has its own photo and puts the journal back before it ends.
  const std::vector<Case> cases = {
      {"outcome refused", "b.jpg",
       "CREATE TRIGGER refuse BEFORE UPDATE ON operations_v1 WHEN NEW.state='applied' "
       "BEGIN SELECT RAISE(ABORT,'no'); END;",
       "DROP TRIGGER refuse;"},
      {"journal unreadable", "c.jpg", "ALTER TABLE operations_v1 RENAME TO hidden;",
       "ALTER TABLE hidden RENAME TO operations_v1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string op = std::string("op-") + c.file;
    const auto decision = decide(c.file, DecisionAction::Keep, "Keep");
    // The hook fires once the file has moved and before the outcome is recorded, the one moment at
    // which the fault can separate the disk from the journal.
    executor::set_execution_hook_for_test([&](executor::ExecutionPoint point) {
      if (point == executor::ExecutionPoint::FileChanged) {
        EXPECT_EQ(testing::exec_sql(operations_db(), c.breaks), "");
      }
    });
    auto results = run(batch(std::string("batch-") + c.file, {{op, decision}}));
    // The hook is global and holds references to this loop's variables, so it is cleared as soon
    // as the batch is done.
    executor::set_execution_hook_for_test(nullptr);
    ASSERT_TRUE(results);
    // The "unknown" status matters: the file is already in Keep, so a plain failure would
    // misreport what is on disk.
    EXPECT_EQ(outcomes(*results), std::vector<Outcome>{failed("unknown", "The result needs attention on the "
                                                                         "desktop before it can be retried.")});
    EXPECT_EQ(in_keep(c.file), original_[c.file]);
    // The journal is mended first, since reconcile has to read the entry and write the outcome.
    ASSERT_EQ(testing::exec_sql(operations_db(), c.mends), "");

    auto settled = desktop_->reconcile(journal_id(op));
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->status, "applied") << settled->message;
  }
}

TEST_F(HistoryActionsTest, ReconcileLeavesAnUnclearTrashMoveAndItsDecision) {
  const auto a = decide("a.jpg", DecisionAction::Delete);
  interrupt(a);
  auto answer = desktop_->reconcile(journal_id("op-x"));
  ASSERT_TRUE(answer);
  // A move can be settled because its destination is known. Here the file is gone from its place
  // and no receipt says where it went, so the Trash is left as it is and the decision stays
  // pending.
  EXPECT_EQ(*answer, (ChangeAnswer{"Still unclear, so both files were left exactly as found. the file is gone but no "
                                   "Trash receipt was recorded; it was not assumed deleted",
                                   "needs_attention"}));
  EXPECT_EQ(trashed().size(), 1u);
  EXPECT_TRUE(session()->pending.contains(a.image.id));
  OperationView view = view_of("op-x");
  EXPECT_EQ(view.state, "needs_attention");
  EXPECT_EQ(view.detail, "the file is gone but no Trash receipt was recorded; it was not assumed deleted");
  // Reconcile is offered once: after it has ended in needs_attention the entry is neither
  // interrupted nor completed.
  EXPECT_FALSE(view.can_reconcile);
  EXPECT_FALSE(view.completed_at);

  auto unknown = desktop_->reconcile(journal_id("op-nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), WorkspaceError::UnknownOperation);
  desktop_->poison_for_test(WorkspaceLock::Journal);
  auto poisoned = desktop_->reconcile(journal_id("op-x"));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), WorkspaceError::Unavailable);
  ASSERT_TRUE(desktop_->revoke_folder(folder_id()));
  // As with undo, the closed folder is noticed before the poisoned lock, so the same call that
  // just failed now gives an answer.
  auto closed = desktop_->reconcile(journal_id("op-x"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, (ChangeAnswer{"Choose this photo folder again before reconciling. Nothing was changed.",
                                   "folder_closed"}));
}

TEST_F(HistoryActionsTest, TheHistoryListJoinsTheJournal) {
  auto empty = desktop_->operations();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  apply_two();
  // A history row whose change never reached the journal is not listed.
  ASSERT_TRUE(desktop_->history_index().record(HistoryRow{journal_id("op-z"), "op-z", "/nowhere", "z.jpg", "trash",
                                                          std::nullopt, "batch-z", "phone", 1, std::nullopt}));
  // The history index holds three rows now, but the list shows those that also have a journal
  // entry: op-a and op-b.
  auto views = desktop_->operations();
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 2u);
  // Newest first: written in the same second, the later row comes first.
  EXPECT_EQ((*views)[0].operation_id, "op-b");
  const OperationView& a = (*views)[1];
  EXPECT_EQ(a.id, journal_id("op-a"));
  EXPECT_EQ(a.filename, "a.jpg");
  EXPECT_EQ(a.kind, "trash");
  EXPECT_EQ(a.destination, std::nullopt);
  EXPECT_EQ(a.origin, "phone");
  EXPECT_EQ(a.state, "applied");
  EXPECT_FALSE(a.undone);
  EXPECT_EQ(a.folder_name, "photos");
  EXPECT_EQ(a.detail, std::nullopt);
  ASSERT_TRUE(a.trash_location);
  EXPECT_TRUE(a.trash_location->starts_with(fx_.dir().join("data/trash/"))) << *a.trash_location;
  // The Trash name keeps the original file name at its end, behind a part of its own.
  EXPECT_TRUE(a.trash_location->ends_with("-a.jpg"));
  EXPECT_TRUE(a.can_undo);
  EXPECT_FALSE(a.can_reconcile);
  EXPECT_TRUE(a.completed_at);
  EXPECT_EQ((*views)[0].destination, "Keep");
  EXPECT_EQ((*views)[0].trash_location, std::nullopt);

  ASSERT_TRUE(desktop_->undo(journal_id("op-a"), "desktop-undo-1"));
  OperationView undone = view_of("op-a");
  EXPECT_TRUE(undone.undone);
  EXPECT_FALSE(undone.can_undo);
  // Undoing does not rewrite the state: the change remains "applied", and the separate flag says
  // that it was taken back.
  EXPECT_EQ(undone.state, "applied");

  ASSERT_TRUE(desktop_->revoke_folder(folder_id()));
  // A change in a closed folder stays in the list, but without a folder name and without an undo
  // to offer.
  OperationView closed = view_of("op-b");
  EXPECT_EQ(closed.folder_name, std::nullopt);
  EXPECT_FALSE(closed.can_undo);
  EXPECT_FALSE(closed.undone);

  desktop_->poison_for_test(WorkspaceLock::Journal);
  auto journal_gone = desktop_->operations();
  ASSERT_FALSE(journal_gone);
  EXPECT_EQ(journal_gone.error(), WorkspaceError::Unavailable);
  // Both locks are poisoned now and the history error is the one reported, so the history is read
  // before the journal.
  desktop_->poison_for_test(WorkspaceLock::History);
  auto history_gone = desktop_->operations();
  ASSERT_FALSE(history_gone);
  EXPECT_EQ(error_text(history_gone.error()), "The operation history is unavailable.");
}

// Gives the permission bits alone; the mask drops the file type. lstat does not follow a symbolic
// link, so a link in place of the folder would show its own mode.
std::uint32_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(OpenTrash, MakesTheFolderAgainAndShowsItWithoutWaiting) {
  testing::WorkspaceFixture fx;
  fx.dir().write_file("opener", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/shown.partial\"\n"
                                "mv \"$(dirname \"$0\")/shown.partial\" \"$(dirname \"$0\")/shown\"\n");
  ::chmod(fx.dir().join("opener").c_str(), 0755);
  DesktopOptions options;
  options.trash_opener = fx.dir().join("opener");
  auto desktop = fx.open(options);
  ASSERT_EQ(::rmdir(fx.dir().join("data/trash").c_str()), 0);
  ASSERT_TRUE(desktop->open_trash());
  EXPECT_TRUE(fx.dir().exists("data/trash"));
  // open_trash returns without waiting for the program, so the test polls for its output: at most
  // 500 rounds of 10 ms, about five seconds.
  for (int i = 0; i < 500 && !fx.dir().exists("shown"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fx.dir().exists("shown"));
  // The program received the Trash path as its sole argument; the line break comes from echo.
  EXPECT_EQ(fx.dir().read_file("shown"), fx.dir().join("data/trash") + "\n");
  EXPECT_EQ(mode_of(fx.dir().join("data/trash")), 0700u) << "made again as private as the data folder";

  // Something else in its place: no folder to show.
  ASSERT_EQ(::rmdir(fx.dir().join("data/trash").c_str()), 0);
  fx.dir().write_file("data/trash", "not a folder");
  auto not_a_folder = desktop->open_trash();
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(error_text(not_a_folder.error()), "The Trash folder could not be opened.");

  DesktopOptions missing;
  missing.trash_opener = fx.dir().join("no-such-program");
  // A second data folder is used because a plain file now blocks the first one's Trash. That
  // leaves the missing program as the cause of the refusal.
  auto other = Desktop::open_with_user_trash(fx.dir().join("data2"), std::nullopt, missing);
  ASSERT_TRUE(other);
  auto refused = (*other)->open_trash();
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "The Trash folder could not be opened.");
}

}  // namespace
}  // namespace sorvane::workspace
