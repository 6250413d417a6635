// Batch approval: the checks of a batch against its session, the canonical
// bytes bound once in the history store, and the run of a bound approval
// through apply_items, marked in progress meanwhile and finished after.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "batch_steps.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"

namespace sorvane::workspace {
namespace {

std::function<void(BatchPoint)>& hook() {
  static std::function<void(BatchPoint)> installed;
  return installed;
}

constexpr std::string_view kBatchConflict =
    "This batch or operation ID was already used for a different approved change. Nothing was changed.";

// The session's revision and pending decisions as the run begins.
struct SessionCopy {
  std::uint64_t revision = 0;
  PendingSnapshot pending;
};

std::optional<SessionCopy> copy_session(Mutex<SessionMap>& sessions, std::string_view source_id) {
  auto guard = sessions.lock();
  if (!guard) return std::nullopt;
  auto it = (*guard)->find(source_id);
  if (it == (*guard)->end()) return std::nullopt;
  return SessionCopy{it->second.revision, it->second.pending};
}

// While no approval is recorded: the batch must still be what the session
// holds, revision and every decision alike (an empty session with at least
// one operation is stale).
bool matches_session(const SessionCopy& session, const protocol::ApplyBatch& batch) {
  if (session.revision != batch.expected_session_revision) return false;
  for (const protocol::PlannedOperation& op : batch.operations) {
    auto it = session.pending.find(op.decision.image.id);
    if (it == session.pending.end() || !(it->second == op.decision)) return false;
  }
  return true;
}

// Marks a batch as being applied for as long as it lives, so the mark goes
// however the run ends. A poisoned set only costs the batch status its
// "being applied" answer.
class InProgressMark {
 public:
  InProgressMark(Mutex<ApprovalSet>& set, std::string key) : set_(set), key_(std::move(key)) {
    if (auto in_progress = set_.lock()) (*in_progress)->insert(key_);
  }
  ~InProgressMark() {
    if (auto in_progress = set_.lock()) (*in_progress)->erase(key_);
  }
  InProgressMark(const InProgressMark&) = delete;
  InProgressMark& operator=(const InProgressMark&) = delete;

 private:
  Mutex<ApprovalSet>& set_;
  std::string key_;
};

// Retryable means that sending the same batch again can succeed. Once its
// approval is finished, a repeat applies nothing and answers every change
// that did not run as finished without it, whatever the cause was.
void no_retry(std::vector<ItemResult>& results) {
  for (ItemResult& result : results) {
    if (auto* failure = std::get_if<ItemOutcome::Failed>(&result.outcome.value)) failure->retryable = false;
  }
}

}  // namespace

void set_batch_hook_for_test(std::function<void(BatchPoint)> installed) { hook() = std::move(installed); }

namespace batch_steps {
void reach(BatchPoint point) {
  if (hook()) hook()(point);
}
}  // namespace batch_steps

std::string source_key(std::string_view source_id, std::string_view id) {
  std::string key;
  key.reserve(source_id.size() + 1 + id.size());
  key.append(source_id).push_back(':');
  key.append(id);
  return key;
}

namespace bridge {

CanonicalPayloads canonical_payloads(const protocol::ApplyBatch& batch) {
  CanonicalPayloads out;
  out.batch.reserve(128);
  batch.write_compact(out.batch);
  out.operations.reserve(batch.operations.size());
  for (const protocol::PlannedOperation& op : batch.operations) {
    std::string payload;
    payload.reserve(128);
    op.write_compact(payload);
    out.operations.push_back(OperationPayload{op.id, std::move(payload)});
  }
  return out;
}

}  // namespace bridge

std::expected<std::vector<ItemResult>, BatchError> Desktop::run_batch(std::string_view source_id,
                                                                     std::string_view origin,
                                                                     const protocol::ApplyBatch& batch) {
  auto session = copy_session(open_sessions_, source_id);
  if (!session) return std::unexpected(BatchError::Unavailable);
  CanonicalPayloads payloads = bridge::canonical_payloads(batch);

  auto approval = history_index_.approval(source_id, batch.id);
  if (!approval) return std::unexpected(BatchError::Unavailable);
  // A repeat is judged by its binding, not by what the session holds now.
  if (!*approval && !matches_session(*session, batch)) return std::unexpected(BatchError::StaleRevision);

  std::vector<ApplyItem> items;
  items.reserve(batch.operations.size());
  for (const protocol::PlannedOperation& op : batch.operations) items.push_back(ApplyItem{op.id, op.decision});

  const auto created_at = static_cast<std::int64_t>(bridge::now_unix());
  auto verdict = history_index_.bind_approval(source_id, batch.id, payloads.batch, origin, created_at,
                                              payloads.operations);
  if (!verdict) return std::unexpected(BatchError::Unavailable);
  if (*verdict == BindOutcome::Conflict) {
    std::vector<ItemResult> refused;
    refused.reserve(batch.operations.size());
    for (const protocol::PlannedOperation& op : batch.operations) {
      refused.push_back(ItemResult::failed(op.id, "photo", "idempotency_conflict", false, std::string(kBatchConflict)));
    }
    return refused;
  }
  if (*verdict == BindOutcome::Bound) batch_steps::reach(BatchPoint::Bound);

  const bool finished = *approval && (*approval)->finished_at.has_value();
  std::optional<InProgressMark> mark;
  if (!finished) mark.emplace(approvals_in_progress_, source_key(source_id, batch.id));
  std::vector<ItemResult> results = apply_items(source_id, batch.id, origin, items, payloads.operations,
                                                session->pending, finished);
  mark.reset();
  bool ended = finished;
  if (!finished) {
    // Finishing ends the batch for good: a repeat then applies nothing new.
    // A failure leaves it open, and a repeat tries again what did not run.
    if (history_index_.finish_approval(source_id, batch.id, static_cast<std::int64_t>(bridge::now_unix()))) {
      ended = true;
      batch_steps::reach(BatchPoint::Finished);
    }
  }
  if (ended) no_retry(results);
  return results;
}

}  // namespace sorvane::workspace
