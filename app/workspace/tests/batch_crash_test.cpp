// A batch of two deletes and one move, run by a child process that is killed
// (SIGKILL) right after one of its durable steps: the binding, each journal
// step (intent, approval, claim, rename, file change, outcome record), each
// history row and completion, the session update and the finish. After
// reopening, reconcile settles every entry left in flight; then every photo
// exists exactly once where the journal says it is, no decision of an
// applied change waits again (in memory or in the folder store), the
// decisions of changes that did not run still wait while their photo is in
// the folder, and a repeat of the same batch finishes it without moving
// anything twice.
//
// The child is this program started again in the role "--crash-child" (never
// a fork of the test, whose threads may hold locks at the fork that the child
// could never take).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "change_fixture.h"
#include "child_role.h"
#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/protocol/json.h"
#include "sorvane/workspace/bridge.h"

namespace sorvane::workspace {
namespace {

using executor::ExecutionPoint;
using journal::OperationState;
using testing::ChangeFixture;
using testing::DecisionAction;

// Where the child stops: the n-th time (from 1) a point is reached.
struct CrashCase {
  std::string name;
  std::optional<BatchPoint> batch_point;
  std::optional<ExecutionPoint> execution_point;
  int occurrence = 1;
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

std::vector<CrashCase> all_cases() {
  std::vector<CrashCase> cases;
  auto batch_steps = [&](const char* name, BatchPoint point, int times) {
    for (int n = 1; n <= times; ++n) cases.push_back({std::string(name) + std::to_string(n), point, std::nullopt, n});
  };
  auto executor_steps = [&](const char* name, ExecutionPoint point, int times) {
    for (int n = 1; n <= times; ++n) cases.push_back({std::string(name) + std::to_string(n), std::nullopt, point, n});
  };
  batch_steps("Bound", BatchPoint::Bound, 1);
  batch_steps("IntentEntered", BatchPoint::IntentEntered, 3);
  batch_steps("HistoryRowWritten", BatchPoint::HistoryRowWritten, 3);
  batch_steps("Approved", BatchPoint::Approved, 1);
  executor_steps("Claimed", ExecutionPoint::Claimed, 3);
  executor_steps("Renamed", ExecutionPoint::Renamed, 1);  // the one move into a subfolder
  executor_steps("FileChanged", ExecutionPoint::FileChanged, 3);
  executor_steps("Recorded", ExecutionPoint::Recorded, 3);
  batch_steps("Completed", BatchPoint::Completed, 3);
  batch_steps("SessionUpdated", BatchPoint::SessionUpdated, 1);
  batch_steps("Finished", BatchPoint::Finished, 1);
  return cases;
}

constexpr std::string_view kCrashChild = "--crash-child";

// What went wrong in the child, on its output, and the exit code that says
// the child was not killed.
int child_failed(std::string_view what, int code) {
  std::fprintf(stdout, "crash child: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stdout);
  return code;
}

// The child: case name, data folder, folder id, the batch's compact JSON.
// Opens the workspace as the application does (its own threads included),
// installs the stop at the case's point and runs the batch; SIGKILL ends it
// there.
int run_crash_child(const std::vector<std::string>& args) {
  if (args.size() != 4) return child_failed("expected a case, a data folder, a folder id and a batch", 2);
  const std::vector<CrashCase> cases = all_cases();
  const auto c = std::find_if(cases.begin(), cases.end(), [&](const CrashCase& each) { return each.name == args[0]; });
  if (c == cases.end()) return child_failed("no such case", 2);
  const auto parsed = protocol::json::parse(args[3]);
  const auto sent = parsed ? protocol::ApplyBatch::read(*parsed) : std::nullopt;
  if (!sent) return child_failed("the batch does not read", 2);

  const testing::StagedTrashOnly staged;
  int seen = 0;
  auto stop = [&seen, &c] {
    if (++seen == c->occurrence) ::raise(SIGKILL);
  };
  if (c->batch_point) {
    set_batch_hook_for_test([&](BatchPoint point) {
      if (point == *c->batch_point) stop();
    });
  } else {
    executor::set_execution_hook_for_test([&](ExecutionPoint point) {
      if (point == *c->execution_point) stop();
    });
  }
  auto desktop = Desktop::open_with_user_trash(args[1], std::nullopt);
  if (!desktop) return child_failed(error_text(desktop.error()), 3);
  (*desktop)->reopen_remembered();
  auto gate = bridge::lock((*desktop)->workspace_gate());
  if (!gate) return child_failed("the workspace gate is poisoned", 4);
  (void)(*desktop)->run_batch(args[2], "phone", *sent);
  return child_failed("the point was never reached", 5);
}

class BatchCrashTest : public ChangeFixture, public ::testing::WithParamInterface<CrashCase> {
 protected:
  struct Op {
    std::string id;
    std::string file;
    protocol::PendingDecision decision;
    bool moves_to_keep = false;
  };

  // Runs `sent` in a child process that kills itself at the case's point.
  void run_child_until_killed(const protocol::ApplyBatch& sent) {
    const sorvane::testing::RoleEnd end =
        sorvane::testing::run_role(kCrashChild, {GetParam().name, fx_.data_folder(), folder_id(), sent.serialize()});
    ASSERT_TRUE(sorvane::testing::killed_by_sigkill(end));
  }

  std::optional<journal::OperationRecord> entry(const Op& op) {
    auto journal = desktop_->journal_db().lock();
    EXPECT_TRUE(journal);
    auto read = journal::read(**journal, journal_id(op.id));
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }

  // Every photo exists exactly once, unchanged, where the journal puts it;
  // the session (memory and store alike) holds the decision of exactly the
  // changes that did not run.
  void expect_consistent(const std::vector<Op>& ops) {
    const std::vector<std::string> in_trash = trashed();
    std::size_t trashed_ops = 0;
    auto session = this->session();
    ASSERT_TRUE(session);
    auto stored = desktop_->folder_memory().load(folder_id());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->revision, session->revision);
    EXPECT_EQ((*stored)->rows.size(), session->pending.size());

    for (const Op& op : ops) {
      SCOPED_TRACE(op.id);
      const auto found = entry(op);
      const bool applied = found && found->state == OperationState::Applied;
      const bool place = in_place(op.file).has_value();
      const bool keep = in_keep(op.file).has_value();
      int trash_copies = 0;
      for (const std::string& name : in_trash) trash_copies += name.ends_with("-" + op.file) ? 1 : 0;
      EXPECT_EQ(int(place) + int(keep) + trash_copies, 1) << "copies of " << op.file;
      if (place) {
        EXPECT_EQ(in_place(op.file), original_[op.file]);
      }
      if (keep) {
        EXPECT_EQ(in_keep(op.file), original_[op.file]);
      }
      trashed_ops += static_cast<std::size_t>(trash_copies);
      if (applied) {
        EXPECT_TRUE(op.moves_to_keep ? keep : trash_copies == 1) << "applied but not moved";
        EXPECT_FALSE(session->pending.contains(op.decision.image.id)) << "an applied change's decision waits";
      } else {
        // Not applied: the file is in place unless the entry was set aside
        // as needing attention, and its decision waits while the photo is
        // in the folder (one that left it loses its decision on reopening).
        if (!found || found->state != OperationState::NeedsAttention) {
          EXPECT_TRUE(place);
        }
        EXPECT_EQ(session->pending.contains(op.decision.image.id), place);
      }
      EXPECT_TRUE(!found || found->state != OperationState::InFlight) << "still in flight";
    }
    EXPECT_EQ(trashed_ops, in_trash.size()) << "something else in the Trash";
  }
};

TEST_P(BatchCrashTest, ReopeningReconcilingAndRepeatingLosesNothingAndMovesNothingTwice) {
  const std::vector<Op> ops = {
      {"op-a", "a.jpg", decide("a.jpg", DecisionAction::Delete), false},
      {"op-b", "b.jpg", decide("b.jpg", DecisionAction::Keep, "Keep"), true},
      {"op-c", "c.jpg", decide("c.jpg", DecisionAction::Delete), false},
  };
  std::vector<std::pair<std::string, protocol::PendingDecision>> planned;
  for (const Op& op : ops) planned.emplace_back(op.id, op.decision);
  const protocol::ApplyBatch sent = batch("batch-1", planned);
  desktop_.reset();  // the child's stores are the only ones open while it runs

  run_child_until_killed(sent);
  if (HasFatalFailure()) return;

  open_desktop();
  auto views = desktop_->operations();
  ASSERT_TRUE(views);
  for (const OperationView& view : *views) {
    if (view.state != "in_flight") continue;
    EXPECT_TRUE(view.can_reconcile);
    auto settled = desktop_->reconcile(view.id);
    ASSERT_TRUE(settled);
    EXPECT_NE(settled->status, "failed") << settled->message;
  }
  expect_consistent(ops);

  // The phone sends the same batch again: it continues where the run stopped.
  auto repeat = run(sent);
  ASSERT_TRUE(repeat);
  ASSERT_EQ(repeat->size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(ops[i].id);
    const auto found = entry(ops[i]);
    const ItemResult& result = (*repeat)[i];
    if (found && found->state == OperationState::Applied) {
      // Applied once; a change whose completion time was lost says so.
      if (result.outcome.failed()) {
        EXPECT_EQ(result.outcome.failed()->message,
                  "This change was applied, but its completion record is missing. Check the history on the desktop.");
      } else {
        EXPECT_EQ(result.outcome.applied()->undo_token, found->digest);
      }
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->state, OperationState::NeedsAttention);
      EXPECT_EQ(testing::outcome_of(result),
                testing::failed("unavailable", "This change needs attention on the desktop before it can be retried."));
    }
  }
  expect_consistent(ops);
  auto approval = desktop_->history_index().approval(folder_id(), sent.id);
  ASSERT_TRUE(approval && *approval);
  EXPECT_TRUE((*approval)->finished_at);
}

INSTANTIATE_TEST_SUITE_P(EveryDurableStep, BatchCrashTest, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sorvane::workspace

int main(int argc, char** argv) {
  return sorvane::testing::run_role_or_tests(argc, argv,
                                             {{sorvane::workspace::kCrashChild, sorvane::workspace::run_crash_child}});
}
