// A phone's batches on real files: applied under the workspace gate, their
// status read back from the approval, the history and the journal, and the
// undo of one applied operation with its token.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/protocol/json.h"
#include "sorvane/protocol/replies.h"
#include "sorvane/workspace/change_drivers.h"
#include "sorvane/workspace/desktop.h"
#include "change_fixture.h"

namespace sorvane::workspace {
namespace {

namespace json = protocol::json;
using pairing::ControlReply;
using protocol::ClientBody;
using testing::DecisionAction;

std::string text_of(const json::Value* v) { return v != nullptr && v->as_string() ? *v->as_string() : "<none>"; }

class PhoneBatchesTest : public testing::ChangeFixture {
 protected:
  ControlReply control(ClientBody::Kind kind) {
    return desktop_->control("device", folder_id_, ClientBody{std::move(kind)});
  }
  // A batch of one operation "<batch id>-op-<n>" per decision.
  protocol::ApplyBatch batch_of(const std::string& batch_id, const std::vector<protocol::PendingDecision>& decisions) {
    std::vector<std::pair<std::string, protocol::PendingDecision>> operations;
    // The size is read before the new element is added, so numbering starts at 1: two decisions in
    // batch "b1" become "b1-op-1" and "b1-op-2", in the order given.
    for (const auto& d : decisions) operations.emplace_back(batch_id + "-op-" + std::to_string(operations.size() + 1), d);
    return batch(batch_id, operations);
  }
  // Besides returning the decision, this leaves it pending in the session:
  // AStaleOrBlockedBatchChangesNothing counts one pending entry with no other setup.
  protocol::PendingDecision trash(std::string_view name) { return decide(name, DecisionAction::Delete); }
  protocol::PendingDecision move(std::string_view name) { return decide(name, DecisionAction::Keep, "Keep"); }

  // The request carries the whole batch and not just its id, because the answer depends on the
  // operations too: a known id with other operations is a conflict. Each status fetched here is
  // also checked for validity against the batch that was asked about.
  json::Value status_of(const protocol::ApplyBatch& batch) {
    ControlReply reply = control(ClientBody::BatchStatus{batch});
    const json::Value* value = reply.message_value();
    EXPECT_NE(value, nullptr);
    // ASSERT_NE needs a function returning void, so the failure is recorded above and this guard
    // stops the null pointer from being dereferenced. The caller then gets an empty value.
    if (value == nullptr) return {};
    EXPECT_TRUE(outbound::batch_status_is_valid(*value, batch.session_id, batch)) << json::to_sorted(*value);
    return *value;
  }
  // Keeps the order of the operations. The status must have an "operations" list, since the
  // pointer is used unchecked.
  static std::vector<std::string> states(const json::Value& status) {
    std::vector<std::string> out;
    for (const json::Value& op : status.find("operations")->items()) out.push_back(text_of(op.find("state")));
    return out;
  }

  // Applies `batch` and answers its first operation's undo token (or a
  // short text when the batch was not answered).
  std::string applied_undo_token(const protocol::ApplyBatch& batch) {
    const ControlReply applied = control(ClientBody::ApplyBatch{batch});
    if (applied.message_value() == nullptr) return "<no message>";
    return text_of(applied.message_value()->find("result")->find("results")->items()[0].find("undoToken"));
  }

  ControlReply undo(std::string_view operation_id, std::string_view request_id, std::string_view token) {
    // The session id sent is just "s". The folder comes from folder_id_ in control, and the reply
    // names that folder's session.
    return control(ClientBody::UndoOperation{"s", std::string(operation_id), std::string(request_id),
                                             std::string(token)});
  }
  static std::string undo_status(const ControlReply& reply) {
    const json::Value* value = reply.message_value();
    if (value == nullptr) return "<no message>";
    const json::Value* message = value->find("message");
    // Joins both fields so one comparison covers them, as in "undone: null". The "message" field
    // has to be present even when it is null, because it is dereferenced here.
    return text_of(value->find("status")) + ": " + (message->is_null() ? "null" : text_of(message));
  }
};

TEST_F(PhoneBatchesTest, ABatchMovesTheFilesAndLeavesTheSession) {
  const auto batch = batch_of("b1", {trash("a.jpg"), move("b.jpg")});
  const ControlReply reply = control(ClientBody::ApplyBatch{batch});
  const json::Value* value = reply.message_value();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(text_of(value->find("type")), "batch_result");
  EXPECT_FALSE(value->contains("sessionId"));
  const json::Value* result = value->find("result");
  EXPECT_EQ(text_of(result->find("batchId")), "b1");
  const auto& results = result->find("results")->items();
  ASSERT_EQ(results.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Results are matched to operations by position, so this also holds the reply to the order of
    // the batch.
    EXPECT_EQ(text_of(results[i].find("operationId")), batch.operations[i].id);
    EXPECT_EQ(text_of(results[i].find("status")), "applied") << json::to_sorted(results[i]);
    EXPECT_EQ(text_of(results[i].find("undoToken")).size(), 64u);
  }
  EXPECT_EQ(in_place("a.jpg"), std::nullopt);
  EXPECT_EQ(trashed().size(), 1u);
  EXPECT_EQ(in_place("b.jpg"), std::nullopt);
  EXPECT_EQ(in_keep("b.jpg"), original_.at("b.jpg"));
  EXPECT_TRUE(session()->pending.empty());

  // Sent again: answered from what was done, nothing moves twice.
  const ControlReply again = control(ClientBody::ApplyBatch{batch});
  ASSERT_NE(again.message_value(), nullptr);
  // The resent batch still expects the session revision from before the first run, yet it is
  // answered item by item and not refused as stale.
  for (const json::Value& item : again.message_value()->find("result")->find("results")->items()) {
    EXPECT_EQ(text_of(item.find("status")), "already_applied");
  }
}

TEST_F(PhoneBatchesTest, AStaleOrBlockedBatchChangesNothing) {
  auto batch = batch_of("b1", {trash("a.jpg")});
  batch.expected_session_revision += 1;
  EXPECT_EQ(control(ClientBody::ApplyBatch{batch}), ControlReply::stale_revision());
  // Restored so that the held gate is the only reason left for the next refusal.
  batch.expected_session_revision -= 1;
  {
    auto held = desktop_->workspace_gate().lock();
    ControlReply reply;
    std::jthread phone([&] { reply = control(ClientBody::ApplyBatch{batch}); });
    // Joining while the gate is still held shows that the request gives up by itself: if it waited
    // for the gate without end, this join would never return. It also makes reply ready to read.
    phone.join();
    EXPECT_EQ(reply, ControlReply::unavailable());
  }
  EXPECT_EQ(in_place("a.jpg"), original_.at("a.jpg"));
  EXPECT_EQ(session()->pending.size(), 1u);
}

TEST_F(PhoneBatchesTest, StatusOfABatchThroughItsLife) {
  const auto batch = batch_of("b1", {trash("a.jpg"), move("b.jpg")});
  {
    SCOPED_TRACE("never seen");
    const json::Value status = status_of(batch);
    EXPECT_EQ(text_of(status.find("state")), "unknown");
    EXPECT_EQ(states(status), (std::vector<std::string>{"unknown", "unknown"}));
    for (const json::Value& op : status.find("operations")->items()) {
      // The fields are present and null, not left out.
      EXPECT_TRUE(op.find("completedAt")->is_null());
      EXPECT_TRUE(op.find("undoToken")->is_null());
      EXPECT_EQ(op.find("undone")->as_bool(), false);
    }
  }
  {
    SCOPED_TRACE("being applied");
    (*desktop_->approvals_in_progress().lock())->insert(source_key(folder_id_, "b1"));
    const auto ops = bridge::canonical_payloads(batch);
    // Binds the approval without applying anything, the state an interrupted batch leaves behind.
    // With the entry in approvals_in_progress it reads "in_flight"; once that set is cleared, the
    // same approval reads "unknown".
    ASSERT_EQ(desktop_->history_index().bind_approval(folder_id_, "b1", ops.batch, "phone", 1, ops.operations),
              BindOutcome::Bound);
    EXPECT_EQ(states(status_of(batch)), (std::vector<std::string>{"in_flight", "in_flight"}));
    (*desktop_->approvals_in_progress().lock())->clear();
    EXPECT_EQ(text_of(status_of(batch).find("state")), "unknown") << "bound, not finished, not running";
  }
  // The approval bound above has the same id and payloads, so it does not stop the real run from
  // completing.
  const ControlReply applied = control(ClientBody::ApplyBatch{batch});
  ASSERT_NE(applied.message_value(), nullptr);
  const json::Value status = status_of(batch);
  EXPECT_EQ(text_of(status.find("state")), "complete");
  const auto& ops = status.find("operations")->items();
  const auto& items = applied.message_value()->find("result")->find("results")->items();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(text_of(ops[i].find("state")), "applied");
    EXPECT_EQ(text_of(ops[i].find("undoToken")), text_of(items[i].find("undoToken")))
        << "the token a batch result hands out is the one the status hands out";
    EXPECT_EQ(text_of(ops[i].find("completedAt")), text_of(items[i].find("completedAt")));
    EXPECT_EQ(ops[i].find("undone")->as_bool(), false);
  }
  ASSERT_EQ(undo_status(undo(batch.operations[0].id, "undo-1", text_of(ops[0].find("undoToken")))), "undone: null");
  const json::Value after = status_of(batch);
  EXPECT_EQ(after.find("operations")->items()[0].find("undone")->as_bool(), true);
  // An undo sets the "undone" flag and leaves the state as "applied", so readers need both fields
  // to know where the file is.
  EXPECT_EQ(text_of(after.find("operations")->items()[0].find("state")), "applied");

  // The same batch id with other operations.
  auto other = batch;
  other.operations.pop_back();
  const json::Value conflict = status_of(other);
  EXPECT_EQ(text_of(conflict.find("state")), "conflict");
  // One entry, although two operations were applied: the list follows the batch asked about, not
  // the one recorded.
  EXPECT_EQ(states(conflict), (std::vector<std::string>{"conflict"}));
}

TEST_F(PhoneBatchesTest, AFinishedBatchWithAnItemThatFailedIsPartial) {
  const auto batch = batch_of("b1", {trash("a.jpg"), trash("c.jpg")});
  // Removed after the decision and the batch were made, so the failure comes up only while the
  // batch is applied.
  std::filesystem::remove(photos_ + "/c.jpg");
  const ControlReply reply = control(ClientBody::ApplyBatch{batch});
  ASSERT_NE(reply.message_value(), nullptr);
  const auto& items = reply.message_value()->find("result")->find("results")->items();
  EXPECT_EQ(text_of(items[0].find("status")), "applied");
  EXPECT_EQ(text_of(items[1].find("status")), "failed");
  EXPECT_EQ(text_of(items[1].find("code")), "missing");
  const json::Value status = status_of(batch);
  EXPECT_EQ(text_of(status.find("state")), "partial");
  // The failed item does not hold back the other one. What the batch result calls "failed" is
  // "not_applied" in the status.
  EXPECT_EQ(states(status), (std::vector<std::string>{"applied", "not_applied"}));
}

TEST_F(PhoneBatchesTest, UndoWithTheOperationsToken) {
  const auto batch = batch_of("b1", {trash("a.jpg")});
  const std::string token = applied_undo_token(batch);
  ASSERT_EQ(token.size(), 64u);
  const std::string op = batch.operations[0].id;

  // A wrong token of the right length and an unknown operation get the same answer, so the reply
  // does not tell which part was wrong.
  EXPECT_EQ(undo_status(undo(op, "undo-1", std::string(64, '0'))), "unavailable: Undo is not available for this change.");
  EXPECT_EQ(undo_status(undo("op-unknown", "undo-1", token)), "unavailable: Undo is not available for this change.");
  EXPECT_EQ(in_place("a.jpg"), std::nullopt);

  // Reuses the request id of the two refusals above: a refused undo does not use it up.
  const ControlReply undone = undo(op, "undo-1", token);
  EXPECT_EQ(undo_status(undone), "undone: null");
  const json::Value* value = undone.message_value();
  EXPECT_EQ(json::to_sorted(*value), R"({"message":null,"operationId":")" + op + R"(","sessionId":"session-)" + folder_id_ +
                                         R"(","status":"undone","type":"undo_result","undoRequestId":"undo-1"})");
  EXPECT_EQ(in_place("a.jpg"), original_.at("a.jpg"));
  EXPECT_TRUE(trashed().empty());
  EXPECT_EQ(undo_status(undo(op, "undo-1", token)), "already_undone: null");
  // A new request id changes nothing, since the operation itself is already undone.
  EXPECT_EQ(undo_status(undo(op, "undo-2", token)), "already_undone: null");

  ASSERT_TRUE(desktop_->revoke_folder(folder_id_));
  // The operation was undone before, but a closed folder is reported ahead of that.
  EXPECT_EQ(undo_status(undo(op, "undo-3", token)), "unavailable: The desktop folder is no longer open.");
  desktop_->poison_for_test(WorkspaceLock::Journal);
  // With the journal lock poisoned the answer is the plain unavailable reply, not an undo_result
  // with a status. This comes last because the lock stays poisoned for the rest of the test.
  EXPECT_EQ(undo(op, "undo-3", token), ControlReply::unavailable());
}

// The Trash was emptied after the delete: the phone is told undo is not
// available (nothing to bring back), not that it failed, and a repeat says
// the same.
TEST_F(PhoneBatchesTest, UndoOfAPhotoEmptiedFromTheTrashIsUnavailable) {
  const auto batch = batch_of("b1", {trash("a.jpg")});
  const std::string token = applied_undo_token(batch);
  ASSERT_EQ(token.size(), 64u);
  const auto items = trashed();
  ASSERT_EQ(items.size(), 1u);
  // Deletes the file directly on disk, so the recorded operation and its token still exist and
  // only the photo is gone.
  std::filesystem::remove(fx_.dir().join("data/trash/" + items[0]));

  // The same request id twice on purpose: the second round is the repeat.
  for (const char* request : {"undo-1", "undo-1"}) {
    const ControlReply reply = undo(batch.operations[0].id, request, token);
    EXPECT_EQ(undo_status(reply), "unavailable: Undo is not available for this change.");
    ASSERT_NE(reply.message_value(), nullptr);
    EXPECT_EQ(text_of(reply.message_value()->find("type")), "undo_result");
  }
  EXPECT_EQ(in_place("a.jpg"), std::nullopt);
  EXPECT_TRUE(trashed().empty());
}

}  // namespace
}  // namespace sorvane::workspace
