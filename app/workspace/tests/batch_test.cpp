// Approved batches end to end on a real folder of JPEG files, a real journal,
// history and folder store: applied once, replayed with the same bytes,
// refused with other bytes, judged stale before their approval; the checks
// of each item (a file changed between review and apply, a destination name
// taken, a decision changed, a missing photo or destination); the next
// item's photo read ahead only when its own checks let it through; and the end
// step that takes the decisions that ran out of the session -- store first,
// also when the folder memory refuses the write, and also for a change whose
// completion the history refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "change_fixture.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/desktop/media_ids.h"
#include "sorvane/desktop/snapshot.h"
#include "sorvane/workspace/bridge.h"

namespace sorvane::workspace {
namespace {

using testing::already_applied;
using testing::applied;
using testing::ChangeFixture;
using testing::DecisionAction;
using testing::failed;
using testing::Outcome;

// Installs the batch hook for one test and clears it whatever happens.
struct BatchHookGuard {
  explicit BatchHookGuard(std::function<void(BatchPoint)> hook) { set_batch_hook_for_test(std::move(hook)); }
  ~BatchHookGuard() { set_batch_hook_for_test(nullptr); }
  BatchHookGuard(const BatchHookGuard&) = delete;
  BatchHookGuard& operator=(const BatchHookGuard&) = delete;
};

// Installs the snapshot hash hook for one test and clears it whatever happens.
struct HashHookGuard {
  explicit HashHookGuard(std::function<void(std::string_view)> hook) {
    set_snapshot_hash_hook_for_test(std::move(hook));
  }
  ~HashHookGuard() { set_snapshot_hash_hook_for_test(nullptr); }
  HashHookGuard(const HashHookGuard&) = delete;
  HashHookGuard& operator=(const HashHookGuard&) = delete;
};

class BatchTest : public ChangeFixture {
 protected:
  std::optional<journal::OperationRecord> entry(std::string_view operation_id) {
    auto journal = desktop_->journal_db().lock();
    EXPECT_TRUE(journal);
    auto read = journal::read(**journal, journal_id(operation_id));
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }
  std::optional<HistoryRow> history(std::string_view operation_id) {
    auto row = desktop_->history_index().get(journal_id(operation_id));
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  std::optional<Approval> approval(std::string_view batch_id) {
    auto found = desktop_->history_index().approval(folder_id(), batch_id);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  std::optional<StoredSession> stored() {
    auto loaded = desktop_->folder_memory().load(folder_id());
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::nullopt;
  }
};

TEST_F(BatchTest, AppliesDeletesAndMovesOnceAndAReplayChangesNothing) {
  const auto a = decide("a.jpg", DecisionAction::Delete);
  const auto b = decide("b.jpg", DecisionAction::Keep, "Keep");
  const auto c = decide("c.jpg", DecisionAction::Keep);  // nothing to change
  const auto d = decide("d.jpg", DecisionAction::Skip);
  const std::uint64_t before = revision();
  const auto sent = batch("batch-1", {{"op-a", a}, {"op-b", b}, {"op-c", c}, {"op-d", d}});

  auto first = run(sent);
  ASSERT_TRUE(first);
  EXPECT_EQ(outcomes(*first),
            (std::vector<Outcome>{applied(), applied(),
                                  failed("unsupported", "There is nothing to change for this photo."),
                                  failed("unsupported", "skipped photos are not applied")}));
  EXPECT_EQ((*first)[0].filename, "a.jpg");
  EXPECT_EQ((*first)[1].filename, "b.jpg");

  // On disk: a in the Trash, b in Keep, c and d untouched.
  EXPECT_FALSE(in_place("a.jpg"));
  ASSERT_EQ(trashed().size(), 1u);
  EXPECT_TRUE(trashed()[0].ends_with("-a.jpg"));
  EXPECT_FALSE(in_place("b.jpg"));
  EXPECT_EQ(in_keep("b.jpg"), original_["b.jpg"]);
  EXPECT_EQ(in_place("c.jpg"), original_["c.jpg"]);
  EXPECT_EQ(in_place("d.jpg"), original_["d.jpg"]);

  // Journal, history, session and approval agree.
  for (const char* op : {"op-a", "op-b"}) {
    ASSERT_TRUE(entry(op));
    EXPECT_EQ(entry(op)->state, journal::OperationState::Applied);
    ASSERT_TRUE(history(op));
    EXPECT_TRUE(history(op)->completed_at);
    EXPECT_EQ(history(op)->origin, "phone");
    EXPECT_EQ(history(op)->batch_id, "batch-1");
  }
  EXPECT_EQ(history("op-a")->kind, "trash");
  EXPECT_EQ(history("op-a")->destination, std::nullopt);
  EXPECT_EQ(history("op-b")->kind, "move");
  EXPECT_EQ(history("op-b")->destination, "Keep");
  EXPECT_FALSE(entry("op-c"));
  EXPECT_FALSE(history("op-d"));
  const auto* token = (*first)[0].outcome.applied();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->undo_token, entry("op-a")->digest);
  EXPECT_EQ(token->completed_at, *history("op-a")->completed_at);

  auto session = this->session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->revision, before + 1);
  EXPECT_FALSE(session->pending.contains(a.image.id));
  EXPECT_FALSE(session->pending.contains(b.image.id));
  EXPECT_TRUE(session->pending.contains(c.image.id));
  EXPECT_TRUE(session->pending.contains(d.image.id));
  EXPECT_EQ(stored()->revision, before + 1);
  EXPECT_EQ(stored()->rows.size(), 2u);
  ASSERT_TRUE(approval("batch-1"));
  EXPECT_TRUE(approval("batch-1")->finished_at);
  {
    auto in_progress = desktop_->approvals_in_progress().lock();
    ASSERT_TRUE(in_progress);
    EXPECT_TRUE((*in_progress)->empty());
  }

  // The same bytes again: the applied items answer as before, the others as
  // finished without applying; nothing moves, the session keeps its revision.
  auto replay = run(sent);
  ASSERT_TRUE(replay);
  const std::string finished_text =
      "This approval already finished without applying this change. Review it again to try once more. Nothing was "
      "changed.";
  EXPECT_EQ(outcomes(*replay), (std::vector<Outcome>{already_applied(), already_applied(),
                                                     failed("unavailable", finished_text),
                                                     failed("unavailable", finished_text)}));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*replay)[i].outcome.applied()->undo_token, (*first)[i].outcome.applied()->undo_token);
    EXPECT_EQ((*replay)[i].outcome.applied()->completed_at, (*first)[i].outcome.applied()->completed_at);
  }
  EXPECT_EQ(trashed().size(), 1u);
  EXPECT_EQ(in_keep("b.jpg"), original_["b.jpg"]);
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(BatchTest, OtherBytesUnderAUsedIdAreRefusedAndChangeNothing) {
  const auto a = decide("a.jpg", DecisionAction::Delete);
  const auto b = decide("b.jpg", DecisionAction::Delete);
  auto first = run(batch("batch-1", {{"op-a", a}}));
  ASSERT_TRUE(first);
  ASSERT_EQ(outcomes(*first), std::vector<Outcome>{applied()});
  const std::uint64_t at = revision();
  const auto trashed_before = trashed();

  const std::string conflict =
      "This batch or operation ID was already used for a different approved change. Nothing was changed.";
  struct Case {
    const char* name;
    protocol::ApplyBatch batch;
  };
  auto later_time = batch("batch-1", {{"op-a", a}});
  later_time.confirmed_at = "2024-05-01T10:00:01Z";
  auto more_operations = batch("batch-1", {{"op-a", a}, {"op-b", b}});
  const std::vector<Case> cases = {
      {"one character of the confirmation time", later_time},
      {"another operation under the same batch id", more_operations},
      {"a new batch id reusing a bound operation id", batch("batch-2", {{"op-a", b}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = run(c.batch);
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->size(), c.batch.operations.size());
    for (const ItemResult& result : *refused) {
      EXPECT_EQ(testing::outcome_of(result), failed("idempotency_conflict", conflict));
      EXPECT_EQ(result.filename, "photo");
    }
    EXPECT_EQ(revision(), at);
    EXPECT_EQ(trashed(), trashed_before);
    EXPECT_EQ(in_place("b.jpg"), original_["b.jpg"]);
    EXPECT_FALSE(entry("op-b"));
    EXPECT_FALSE(approval("batch-2"));
  }

  // An operation id that only has a history row (no binding) is used as well.
  ASSERT_TRUE(desktop_->history_index().record(HistoryRow{journal_id("op-x"), "op-x", "/elsewhere", "x.jpg", "trash",
                                                          std::nullopt, "old", "desktop", 1, std::nullopt}));
  auto refused = run(batch("batch-3", {{"op-x", b}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(testing::outcome_of((*refused)[0]), failed("idempotency_conflict", conflict));
  EXPECT_EQ(in_place("b.jpg"), original_["b.jpg"]);
}

TEST_F(BatchTest, AFirstRunMustMatchTheSession) {
  const auto a = decide("a.jpg", DecisionAction::Delete);
  auto edited = a;
  edited.action = DecisionAction::Keep;
  edited.destination = protocol::DestinationRef{protocol::DestinationKind::Folder, "Keep"};
  auto behind = batch("batch-1", {{"op-a", a}});
  --behind.expected_session_revision;
  const std::uint64_t at = revision();

  struct Case {
    const char* name;
    protocol::ApplyBatch batch;
  };
  const std::vector<Case> cases = {
      {"revision one below", behind},
      {"a decision the phone changed", batch("batch-2", {{"op-a", edited}})},
      {"a decision the session does not hold", batch("batch-3", {{"op-a", a}, {"op-b", edited}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stale = run(c.batch);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), BatchError::StaleRevision);
    EXPECT_FALSE(approval(c.batch.id));
    EXPECT_EQ(in_place("a.jpg"), original_["a.jpg"]);
    EXPECT_EQ(revision(), at);
  }

  // Without a session the batch cannot run at all.
  auto gate = bridge::lock(desktop_->workspace_gate());
  auto missing = desktop_->run_batch("0123456789abcdef0123456789abcdef", "phone", batch("batch-4", {{"op-a", a}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), BatchError::Unavailable);
}

// One decision on a.jpg; something changes before the batch runs, or after
// every item was approved and before it is executed.
struct ItemCase {
  const char* name;
  DecisionAction action;
  std::optional<std::string> destination;
  std::function<void(ChangeFixture&)> before_run;
  std::function<void(ChangeFixture&)> after_approval;
  Outcome expected;
  bool file_stays;
};

void PrintTo(const ItemCase& c, std::ostream* out) { *out << c.name; }

class ItemCheckTest : public BatchTest, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(ItemCheckTest, RefusesTheItemAndLeavesEveryFileAsItWas) {
  const ItemCase& c = GetParam();
  const auto a = decide("a.jpg", c.action, c.destination);
  if (c.before_run) c.before_run(*this);
  BatchHookGuard hook([&](BatchPoint point) {
    if (point == BatchPoint::Approved && c.after_approval) c.after_approval(*this);
  });
  auto results = run(batch("batch-1", {{"op-a", a}}));
  ASSERT_TRUE(results);
  EXPECT_EQ(outcomes(*results), std::vector<Outcome>{c.expected});
  EXPECT_TRUE(trashed().empty());
  if (c.file_stays) {
    ASSERT_TRUE(in_place("a.jpg"));
    EXPECT_TRUE(in_place("a.jpg")->starts_with(original_["a.jpg"]));
  }
  // Nothing is ever written over.
  if (auto taken = in_keep("a.jpg")) {
    EXPECT_EQ(*taken, "someone else's");
  }
  // The decision waits on: nothing ran.
  EXPECT_TRUE(session()->pending.contains(a.image.id));
  if (auto stays = entry("op-a")) {
    EXPECT_NE(stays->state, journal::OperationState::Applied);
  }
}

void append_to_a(ChangeFixture& f) { f.fx_.dir().append_file("photos/a.jpg", "x"); }
void take_the_name(ChangeFixture& f) { f.fx_.dir().write_file("photos/Keep/a.jpg", "someone else's"); }
const Outcome kModified = failed("modified", "The photo changed after it was reviewed.");
const Outcome kCollision = failed("collision", "A file with that name already exists in the destination folder.");

INSTANTIATE_TEST_SUITE_P(
    Cases, ItemCheckTest,
    ::testing::Values(
        ItemCase{"photo edited after review", DecisionAction::Delete, std::nullopt, append_to_a, nullptr, kModified,
                 true},
        ItemCase{"photo edited between approval and execution", DecisionAction::Delete, std::nullopt, nullptr,
                 append_to_a, kModified, true},
        ItemCase{"name taken in the destination", DecisionAction::Keep, "Keep", take_the_name, nullptr, kCollision,
                 true},
        ItemCase{"name taken in the destination during the batch", DecisionAction::Keep, "Keep", nullptr,
                 take_the_name, kCollision, true},
        ItemCase{"destination folder removed", DecisionAction::Keep, "Keep",
                 [](ChangeFixture& f) { ::rmdir(f.fx_.dir().join("photos/Keep").c_str()); }, nullptr,
                 failed("unsupported", "That destination folder does not exist on the desktop."), true},
        ItemCase{"photo removed", DecisionAction::Delete, std::nullopt,
                 [](ChangeFixture& f) { ::unlink(f.fx_.dir().join("photos/a.jpg").c_str()); }, nullptr,
                 failed("missing", "The photo is no longer there."), false}),
    [](const ::testing::TestParamInfo<ItemCase>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// The next item's photo is read and hashed while the item before it is
// entered in the journal and the history; a photo edited after that is
// still judged by what it holds when its own turn comes: "modified", and
// nothing entered for it.
TEST_F(BatchTest, APhotoEditedWhileTheItemBeforeItIsEnteredIsModified) {
  const auto a = decide("a.jpg", DecisionAction::Delete);
  const auto b = decide("b.jpg", DecisionAction::Delete);
  std::atomic<bool> b_hashed{false};
  HashHookGuard hashes([&](std::string_view path) {
    if (path == "b.jpg") b_hashed = true;
  });
  BatchHookGuard hook([&](BatchPoint point) {
    if (point != BatchPoint::IntentEntered || entry("op-b")) return;
    // b.jpg, hashed ahead while a's intent was entered, then edited.
    for (int waited = 0; !b_hashed && waited < 10'000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fx_.dir().append_file("photos/b.jpg", "x");
  });
  auto results = run(batch("batch-1", {{"op-a", a}, {"op-b", b}}));
  ASSERT_TRUE(results);
  EXPECT_TRUE(b_hashed);
  EXPECT_EQ(outcomes(*results), (std::vector<Outcome>{applied(), kModified}));
  EXPECT_FALSE(entry("op-b"));
  ASSERT_TRUE(in_place("b.jpg"));
  EXPECT_TRUE(in_place("b.jpg")->starts_with(original_["b.jpg"]));
  EXPECT_TRUE(session()->pending.contains(b.image.id));
}

// A batch of two deletes, a.jpg then b.jpg, where the second item is run
// with `change` made to what the run is given.
struct ReadAheadCase {
  const char* name;
  std::function<void(std::vector<OperationPayload>& payloads, PendingSnapshot& pending,
                     const protocol::PendingDecision& second)>
      change;
  Outcome second;
  bool read;  // the second item's checks let it through to its photo
};

void PrintTo(const ReadAheadCase& c, std::ostream* out) { *out << c.name; }

class ReadAheadTest : public BatchTest, public ::testing::WithParamInterface<ReadAheadCase> {};

// The next item's photo is read ahead, while this item is entered, only when
// the next item's own checks let it through: an item they settle costs no
// read of its file (a whole video, perhaps) before the batch can answer.
TEST_P(ReadAheadTest, TheNextPhotoIsReadAheadOnlyWhenItWillBeRead) {
  const ReadAheadCase& c = GetParam();
  const auto a = decide("a.jpg", DecisionAction::Delete);
  const auto b = decide("b.jpg", DecisionAction::Delete);
  const CanonicalPayloads bound = bridge::canonical_payloads(batch("batch-1", {{"op-a", a}, {"op-b", b}}));
  auto gate = bridge::lock(desktop_->workspace_gate());
  ASSERT_EQ(desktop_->history_index().bind_approval(folder_id(), "batch-1", bound.batch, "phone", 1, bound.operations),
            BindOutcome::Bound);
  std::vector<OperationPayload> payloads = bound.operations;
  PendingSnapshot pending = session()->pending;
  if (c.change) c.change(payloads, pending, b);

  std::mutex mutex;
  std::vector<std::thread::id> b_reads;
  auto b_read = [&] {
    std::lock_guard lock(mutex);
    return !b_reads.empty();
  };
  HashHookGuard hashes([&](std::string_view path) {
    std::lock_guard lock(mutex);
    if (path == "b.jpg") b_reads.push_back(std::this_thread::get_id());
  });
  BatchHookGuard hook([&](BatchPoint point) {
    // While a's intent is entered, b.jpg is read ahead when it is to be read.
    if (point != BatchPoint::IntentEntered || !c.read || entry("op-b")) return;
    for (int waited = 0; !b_read() && waited < 10'000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto results = desktop_->apply_items(folder_id(), "batch-1", "phone", {ApplyItem{"op-a", a}, ApplyItem{"op-b", b}},
                                       payloads, pending, false);
  EXPECT_EQ(outcomes(results), (std::vector<Outcome>{applied(), c.second}));
  std::lock_guard lock(mutex);
  if (c.read) {
    ASSERT_FALSE(b_reads.empty());
    EXPECT_NE(b_reads.front(), std::this_thread::get_id()) << "b.jpg was not read ahead";
  } else {
    EXPECT_TRUE(b_reads.empty()) << "b.jpg was read, though its item was settled without it";
    EXPECT_EQ(in_place("b.jpg"), original_["b.jpg"]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAheadTest,
    ::testing::Values(
        ReadAheadCase{"its checks let it through", nullptr, applied(), true},
        ReadAheadCase{"bound with other bytes",
                      [](std::vector<OperationPayload>& payloads, PendingSnapshot&, const protocol::PendingDecision&) {
                        payloads[1].payload += " ";
                      },
                      failed("idempotency_conflict", "This operation ID was already used for a different change."),
                      false},
        ReadAheadCase{"its choice changed on the desktop",
                      [](std::vector<OperationPayload>&, PendingSnapshot& pending,
                         const protocol::PendingDecision& second) {
                        pending[second.image.id].action = DecisionAction::Skip;
                      },
                      failed("modified",
                             "This choice changed on the desktop after it was approved. Nothing was changed."),
                      false}),
    [](const ::testing::TestParamInfo<ReadAheadCase>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(BatchTest, ADecisionChangedSinceTheApprovalIsNotApplied) {
  const auto a = decide("a.jpg", DecisionAction::Delete);
  const auto b = decide("b.jpg", DecisionAction::Delete);
  const auto sent = batch("batch-1", {{"op-a", a}, {"op-b", b}});
  // The first run stops right after its binding: the approval is recorded but
  // nothing else happened (as if the process had ended there).
  {
    auto gate = bridge::lock(desktop_->workspace_gate());
    auto bound = desktop_->history_index().bind_approval(folder_id(), sent.id, bridge::canonical_payloads(sent).batch,
                                                         "phone", 1, bridge::canonical_payloads(sent).operations);
    ASSERT_EQ(bound, BindOutcome::Bound);
  }
  // Meanwhile the person at the desktop changed b's decision.
  decide("b.jpg", DecisionAction::Keep, "Keep");
  auto results = run(sent);
  ASSERT_TRUE(results);
  EXPECT_EQ(outcomes(*results),
            (std::vector<Outcome>{applied(), failed("modified", "This choice changed on the desktop after it was "
                                                                "approved. Nothing was changed.")}));
  EXPECT_EQ(in_place("b.jpg"), original_["b.jpg"]);
  EXPECT_TRUE(session()->pending.contains(b.image.id));
  EXPECT_TRUE(approval("batch-1")->finished_at);
}

TEST_F(BatchTest, AVideoIsComparedByItsCheapRevision) {
  fx_.dir().write_file("photos/clip.mp4", std::string(4096, 'v'));
  auto rescanned = desktop_->rescan(folder_id());
  ASSERT_TRUE(rescanned);
  listing_ = *rescanned;
  auto clip = decide("clip.mp4", DecisionAction::Delete);
  auto opened = desktop_->folder(folder_id());
  clip.expected_image_revision = *browser::cheap_revision(*opened, "clip.mp4");
  ASSERT_TRUE(testing::record_decision(*desktop_, clip));
  auto results = run(batch("batch-1", {{"op-v", clip}}));
  ASSERT_TRUE(results);
  EXPECT_EQ(outcomes(*results), std::vector<Outcome>{applied()});
  EXPECT_FALSE(fx_.dir().exists("photos/clip.mp4"));
}

TEST_F(BatchTest, WholeBatchFailures) {
  const auto a = decide("a.jpg", DecisionAction::Delete);
  const auto b = decide("b.jpg", DecisionAction::Delete);

  // A folder that is not open: every item, nothing recorded.
  auto closed = desktop_->apply_items("0123456789abcdef0123456789abcdef", "batch-0", "phone",
                                      {ApplyItem{"op-a", a}, ApplyItem{"op-b", b}}, {}, {}, false);
  ASSERT_EQ(closed.size(), 2u);
  for (const ItemResult& result : closed) {
    EXPECT_EQ(testing::outcome_of(result), failed("unavailable", "This folder is no longer open on the desktop."));
  }
  EXPECT_FALSE(entry("op-a"));

  // The journal approval fails after both were planned: nothing moves, the
  // intents stay pending and their history rows incomplete.
  BatchHookGuard hook([&](BatchPoint point) {
    if (point == BatchPoint::HistoryRowWritten && entry("op-b")) desktop_->poison_for_test(WorkspaceLock::Journal);
  });
  auto results = run(batch("batch-1", {{"op-a", a}, {"op-b", b}}));
  ASSERT_TRUE(results);
  const Outcome not_approved = failed("unavailable", "The desktop could not approve this batch. Nothing was changed.");
  EXPECT_EQ(outcomes(*results), (std::vector<Outcome>{not_approved, not_approved}));
  EXPECT_TRUE(trashed().empty());
  EXPECT_FALSE(history("op-a")->completed_at);
  EXPECT_EQ(session()->pending.size(), 2u);
}

// A failure that a run reports as retryable, and what a repeat of the very
// same batch answers once its cause is gone. A run that finished the approval
// has ended the batch for good: the repeat applies nothing, so no failure of
// it may say that repeating can succeed. A run whose approval could not be
// finished leaves it open: the repeat applies the change, and the flags stand.
struct RetryCase {
  const char* name;
  DecisionAction action;
  std::optional<std::string> destination;
  // Before the run, or at a point of it; then undone before the repeat.
  std::function<void(BatchTest&, const std::string& photo)> cause;
  std::optional<BatchPoint> cause_at;
  std::function<void(BatchTest&, const std::string& photo)> undo;
  Outcome first;
  // The case needs a refusal that root never gets (CTest runs it as an ordinary account).
  bool refused_to_root = false;
};

void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }

class RetryFlagTest : public BatchTest, public ::testing::WithParamInterface<RetryCase> {
 protected:
  std::string history_db() const { return fx_.dir().join("data/history.sqlite3"); }
  void sql(const std::string& db, const char* text) { ASSERT_EQ(testing::exec_sql(db, text), "") << text; }
};

bool retryable(const ItemResult& result) { return result.outcome.failed() && result.outcome.failed()->retryable; }

TEST_P(RetryFlagTest, TheFlagSaysWhatARepeatOfTheSameBatchAnswers) {
  const RetryCase& c = GetParam();
  if (c.refused_to_root && ::geteuid() == 0) GTEST_SKIP() << "root is refused nothing; the case runs as an ordinary account";
  const Outcome finished = failed("unavailable",
                                  "This approval already finished without applying this change. Review it again "
                                  "to try once more. Nothing was changed.");
  for (const bool finish_refused : {false, true}) {
    SCOPED_TRACE(finish_refused ? "the approval could not be finished" : "the approval finished");
    const std::string photo = finish_refused ? "b.jpg" : "a.jpg";
    const auto decision = decide(photo, c.action, c.destination);
    const auto sent = batch("batch-" + photo, {{"op-" + photo, decision}});
    if (finish_refused) {
      sql(history_db(), "CREATE TRIGGER refuse_finish BEFORE UPDATE ON approvals_v2 BEGIN SELECT RAISE(ABORT,'no'); END;");
    }
    if (!c.cause_at) c.cause(*this, photo);
    std::expected<std::vector<ItemResult>, BatchError> first;
    {
      BatchHookGuard hook([&](BatchPoint point) {
        if (c.cause_at == point) c.cause(*this, photo);
      });
      first = run(sent);
    }
    c.undo(*this, photo);
    if (finish_refused) sql(history_db(), "DROP TRIGGER refuse_finish;");
    ASSERT_TRUE(first);
    ASSERT_EQ(outcomes(*first), std::vector<Outcome>{c.first});
    EXPECT_EQ(retryable((*first)[0]), finish_refused);
    ASSERT_EQ(approval(sent.id)->finished_at.has_value(), !finish_refused);

    auto repeat = run(sent);
    ASSERT_TRUE(repeat);
    if (finish_refused) {
      EXPECT_EQ(outcomes(*repeat), std::vector<Outcome>{applied()});
      EXPECT_FALSE(in_place(photo));
    } else {
      EXPECT_EQ(outcomes(*repeat), std::vector<Outcome>{finished});
      EXPECT_FALSE(retryable((*repeat)[0]));
      EXPECT_EQ(in_place(photo), original_[photo]);
    }
  }
}

const std::string kOperations = "data/operations.sqlite3";
const std::string kHistory = "data/history.sqlite3";
// A trigger named "refuse" on one of the data folder's databases, and its removal.
auto refusing(std::string db, std::string trigger) {
  return [db = std::move(db), trigger = std::move(trigger)](BatchTest& t, const std::string&) {
    ASSERT_EQ(testing::exec_sql(t.fx_.dir().join(db), trigger.c_str()), "") << trigger;
  };
}
auto dropping(std::string db) {
  return [db = std::move(db)](BatchTest& t, const std::string&) {
    ASSERT_EQ(testing::exec_sql(t.fx_.dir().join(db), "DROP TRIGGER refuse;"), "");
  };
}
void close_in_browser(BatchTest& t, const std::string&) {
  auto browser = t.desktop_->folder_browser().lock();
  ASSERT_TRUE(browser);
  ASSERT_TRUE((*browser)->revoke(t.folder_id()));
}
void open_again(BatchTest& t, const std::string&) { ASSERT_TRUE(t.desktop_->authorize_selection(t.photos_)); }
void trash_away(BatchTest& t, const std::string&) {
  ASSERT_EQ(::rename(t.fx_.dir().join("data/trash").c_str(), t.fx_.dir().join("data/trash-away").c_str()), 0);
}
void trash_back(BatchTest& t, const std::string&) {
  ASSERT_EQ(::rename(t.fx_.dir().join("data/trash-away").c_str(), t.fx_.dir().join("data/trash").c_str()), 0);
}
void trash_removed(BatchTest& t, const std::string&) { ASSERT_EQ(::rmdir(t.fx_.dir().join("data/trash").c_str()), 0); }
void trash_made(BatchTest& t, const std::string&) { t.fx_.dir().make_dir("data/trash"); }
void unreadable(BatchTest& t, const std::string& photo) {
  ASSERT_EQ(::chmod(t.fx_.dir().join("photos/" + photo).c_str(), 0), 0);
}
void readable(BatchTest& t, const std::string& photo) {
  ASSERT_EQ(::chmod(t.fx_.dir().join("photos/" + photo).c_str(), 0644), 0);
}

const Outcome kNotRecorded = failed("unavailable", "The desktop could not record this change. Nothing was changed.");

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryFlagTest,
    ::testing::Values(
        RetryCase{"folder no longer open", DecisionAction::Delete, std::nullopt, close_in_browser, BatchPoint::Bound,
                  open_again, failed("unavailable", "This folder is no longer open on the desktop.")},
        RetryCase{"intent not entered", DecisionAction::Delete, std::nullopt,
                  refusing(kOperations, "CREATE TRIGGER refuse BEFORE INSERT ON operations_v1 "
                                        "BEGIN SELECT RAISE(ABORT,'no'); END;"),
                  std::nullopt, dropping(kOperations), kNotRecorded},
        RetryCase{"history row not written", DecisionAction::Keep, "Keep",
                  refusing(kHistory, "CREATE TRIGGER refuse BEFORE INSERT ON history_v1 "
                                     "BEGIN SELECT RAISE(ABORT,'no'); END;"),
                  std::nullopt, dropping(kHistory), kNotRecorded},
        RetryCase{"approval refused", DecisionAction::Delete, std::nullopt,
                  refusing(kOperations, "CREATE TRIGGER refuse BEFORE UPDATE ON operations_v1 "
                                        "WHEN NEW.state='approved' BEGIN SELECT RAISE(ABORT,'no'); END;"),
                  std::nullopt, dropping(kOperations),
                  failed("unavailable", "The desktop could not approve this batch. Nothing was changed.")},
        RetryCase{"claim refused", DecisionAction::Keep, "Keep",
                  refusing(kOperations, "CREATE TRIGGER refuse BEFORE UPDATE ON operations_v1 "
                                        "WHEN NEW.state='in_flight' BEGIN SELECT RAISE(ABORT,'no'); END;"),
                  std::nullopt, dropping(kOperations), kNotRecorded},
        RetryCase{"Trash unavailable", DecisionAction::Delete, std::nullopt, trash_away, std::nullopt, trash_back,
                  failed("unavailable", "Trash is not available on the desktop. The photo was not moved.")},
        RetryCase{"Trash move failed", DecisionAction::Delete, std::nullopt, trash_removed, BatchPoint::Approved,
                  trash_made, failed("unavailable", "The photo could not be moved to Trash. It was left in place.")},
        RetryCase{"permission refused", DecisionAction::Delete, std::nullopt, unreadable, std::nullopt, readable,
                  failed("permission_denied", "The desktop is not allowed to change this photo."), true}),
    [](const ::testing::TestParamInfo<RetryCase>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// apply_items acts only on items whose binding proves them: bound under this
// batch id, with exactly their own bytes.
TEST_F(BatchTest, AnItemIsAppliedOnlyWhenItsBindingProvesIt) {
  const auto a = decide("a.jpg", DecisionAction::Delete);
  const auto sent = batch("batch-1", {{"op-a", a}});
  const CanonicalPayloads payloads = bridge::canonical_payloads(sent);
  ASSERT_EQ(desktop_->history_index().bind_approval(folder_id(), "batch-1", payloads.batch, "phone", 1,
                                                    payloads.operations),
            BindOutcome::Bound);
  auto other_bytes = payloads.operations;
  other_bytes[0].payload += " ";
  struct Case {
    const char* name;
    std::string batch_id;
    std::string operation_id;
    std::vector<OperationPayload> payloads;
  };
  const std::vector<Case> cases = {
      {"no payload for the item", "batch-1", "op-a", {}},
      {"an operation id never bound", "batch-1", "op-z", {OperationPayload{"op-z", payloads.operations[0].payload}}},
      {"bound under another batch", "batch-2", "op-a", payloads.operations},
      {"bound with other bytes", "batch-1", "op-a", other_bytes},
  };
  auto gate = bridge::lock(desktop_->workspace_gate());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto results = desktop_->apply_items(folder_id(), c.batch_id, "phone", {ApplyItem{c.operation_id, a}},
                                         c.payloads, session()->pending, false);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(testing::outcome_of(results[0]),
              failed("idempotency_conflict", "This operation ID was already used for a different change."));
    EXPECT_EQ(in_place("a.jpg"), original_["a.jpg"]);
    EXPECT_FALSE(entry(c.operation_id));
  }
}

// The folder memory refuses the end step's write: memory keeps the decisions
// too (store first), so the two agree; the photos have left the folder, and
// the next rescan or start drops their decisions from both.
TEST_F(BatchTest, AFailedSessionWriteLeavesMemoryAndStoreInAgreement) {
  const std::string store = fx_.dir().join("data/folders.sqlite3");
  for (const bool restart_instead : {false, true}) {
    SCOPED_TRACE(restart_instead ? "next start" : "rescan");
    const std::string suffix = restart_instead ? "2" : "1";
    const auto a = decide(restart_instead ? "c.jpg" : "a.jpg", DecisionAction::Delete);
    const auto b = decide(restart_instead ? "d.jpg" : "b.jpg", DecisionAction::Keep, "Keep");
    const std::uint64_t before = revision();
    ASSERT_EQ(testing::exec_sql(store, "CREATE TRIGGER refuse BEFORE DELETE ON pending "
                                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              "");
    const auto sent = batch("batch-" + suffix, {{"op-a" + suffix, a}, {"op-b" + suffix, b}});
    auto results = run(sent);
    ASSERT_TRUE(results);
    EXPECT_EQ(outcomes(*results), (std::vector<Outcome>{applied(), applied()}));
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(stored()->revision, before);
    EXPECT_TRUE(session()->pending.contains(a.image.id));
    EXPECT_TRUE(session()->pending.contains(b.image.id));
    EXPECT_EQ(session()->pending.size(), stored()->rows.size());
    ASSERT_EQ(testing::exec_sql(store, "DROP TRIGGER refuse;"), "");

    if (restart_instead) {
      restart();
    } else {
      ASSERT_TRUE(desktop_->rescan(folder_id()));
    }
    EXPECT_EQ(revision(), before + 1);
    EXPECT_FALSE(session()->pending.contains(a.image.id));
    EXPECT_FALSE(session()->pending.contains(b.image.id));
    EXPECT_EQ(stored()->revision, before + 1);
    EXPECT_EQ(session()->pending.size(), stored()->rows.size());
  }
}

// The history refuses one change's completion time after its file moved:
// that item fails as unrecorded, yet its decision leaves the session with the
// others that ran (it must not be offered for applying again), in memory and
// in the store, under one new revision.
TEST_F(BatchTest, AChangeWhoseCompletionCannotBeRecordedStillLeavesThePendingDecisions) {
  const auto a = decide("a.jpg", DecisionAction::Delete);
  const auto b = decide("b.jpg", DecisionAction::Keep, "Keep");
  const auto d = decide("d.jpg", DecisionAction::Skip);
  const std::uint64_t before = revision();
  const std::string refuse = "CREATE TRIGGER refuse BEFORE UPDATE OF completed_at ON history_v1 WHEN OLD.journal_id='" +
                             journal_id("op-a") + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  ASSERT_EQ(testing::exec_sql(fx_.dir().join("data/history.sqlite3"), refuse.c_str()), "");

  auto results = run(batch("batch-1", {{"op-a", a}, {"op-b", b}, {"op-d", d}}));
  ASSERT_TRUE(results);
  EXPECT_EQ(outcomes(*results),
            (std::vector<Outcome>{
                failed("unknown",
                       "The change ran but its completion could not be recorded. Check the history on the desktop."),
                applied(), failed("unsupported", "skipped photos are not applied")}));
  EXPECT_FALSE((*results)[0].outcome.failed()->retryable);
  EXPECT_FALSE(in_place("a.jpg"));
  EXPECT_EQ(trashed().size(), 1u);
  EXPECT_EQ(entry("op-a")->state, journal::OperationState::Applied);
  EXPECT_FALSE(history("op-a")->completed_at);

  auto session = this->session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->revision, before + 1);
  EXPECT_FALSE(session->pending.contains(a.image.id));
  EXPECT_FALSE(session->pending.contains(b.image.id));
  EXPECT_TRUE(session->pending.contains(d.image.id));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->revision, before + 1);
  ASSERT_EQ(stored()->rows.size(), 1u);
  EXPECT_EQ(stored()->rows[0].first, d.image.id);
}

TEST_F(BatchTest, TheBatchIsInProgressOnlyWhileItsApprovalIsApplied) {
  const auto a = decide("a.jpg", DecisionAction::Delete);
  const auto sent = batch("batch-1", {{"op-a", a}});
  const std::string key = folder_id() + ":batch-1";
  std::vector<bool> seen;
  BatchHookGuard hook([&](BatchPoint point) {
    if (point != BatchPoint::Approved) return;
    auto in_progress = desktop_->approvals_in_progress().lock();
    seen.push_back((*in_progress)->contains(key));
  });
  ASSERT_TRUE(run(sent));
  auto in_progress = desktop_->approvals_in_progress().lock();
  EXPECT_FALSE((*in_progress)->contains(key));
  EXPECT_EQ(seen, std::vector<bool>{true});
}

// Nothing in the run is meant to throw; should something still do, the
// batch must not stay marked as being applied, and its status be answered
// as such for good.
TEST_F(BatchTest, TheInProgressMarkGoesWhenTheRunThrows) {
  const auto a = decide("a.jpg", DecisionAction::Delete);
  BatchHookGuard hook([](BatchPoint point) {
    if (point == BatchPoint::IntentEntered) throw std::runtime_error("stopped mid-run");
  });
  EXPECT_THROW((void)run(batch("batch-1", {{"op-a", a}})), std::runtime_error);
  auto in_progress = desktop_->approvals_in_progress().lock();
  ASSERT_TRUE(in_progress);
  EXPECT_TRUE((*in_progress)->empty());
}

}  // namespace
}  // namespace sorvane::workspace
