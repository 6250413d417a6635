// Applying the operations of one bound approval in three passes: plan every
// item, approve every planned intent at once, execute each; then the
// decisions whose change ran leave the session. Nothing is approved in the
// journal before every item was checked and planned, and no file is touched
// before the whole batch is approved. Every item ends in exactly one result;
// one item's failure never stops the others.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "batch_steps.h"
#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/desktop/media_ids.h"
#include "sorvane/desktop/snapshot_ahead.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"

namespace sorvane::workspace {
namespace {

using executor::ExecError;
using executor::ExecutionOutcome;
using journal::OperationRecord;
using journal::OperationState;
using Executor = executor::SafeExecutor<CompositeTrash>;

constexpr std::string_view kPhoto = "photo";

// The fixed failures the drivers make themselves: code, retryable, message.
// The flag is the item's own; run_batch clears it once the approval is
// finished, when no repeat of the batch can apply anything more.
struct Failure {
  std::string_view code;
  bool retryable;
  std::string_view message;
};
constexpr Failure kFolderClosed{"unavailable", true, "This folder is no longer open on the desktop."};
constexpr Failure kUnbound{"idempotency_conflict", false,
                           "This operation ID was already used for a different change."};
constexpr Failure kJournalUnreadable{"unavailable", true, "The desktop could not read its operation journal."};
constexpr Failure kNeedsAttention{"unavailable", false,
                                  "This change needs attention on the desktop before it can be retried."};
constexpr Failure kCompletionMissing{
    "unknown", false, "This change was applied, but its completion record is missing. Check the history on the desktop."};
constexpr Failure kOtherBatch{"idempotency_conflict", false, "This operation ID was already used in a different batch."};
constexpr Failure kApprovalFinished{"unavailable", false,
                                    "This approval already finished without applying this change. Review it again to "
                                    "try once more. Nothing was changed."};
constexpr Failure kChoiceChanged{"modified", false,
                                 "This choice changed on the desktop after it was approved. Nothing was changed."};
constexpr Failure kPhotoGone{"missing", false, "The photo is no longer in the open folder."};
constexpr Failure kPhotoChanged{"modified", false, "The photo changed after it was reviewed."};
constexpr Failure kNoDestination{"unsupported", false, "That destination folder does not exist on the desktop."};
constexpr Failure kWorkspaceUnavailable{"unavailable", true, "The desktop workspace is unavailable."};
constexpr Failure kNotRecorded{"unavailable", true, "The desktop could not record this change. Nothing was changed."};
constexpr Failure kNotApproved{"unavailable", true, "The desktop could not approve this batch. Nothing was changed."};
constexpr Failure kAlreadyRunning{"unavailable", true, "This change is already running."};
constexpr Failure kLeftInFlight{"unknown", false,
                                "The result needs attention on the desktop before it can be retried."};
constexpr Failure kCompletionUnrecorded{
    "unknown", false, "The change ran but its completion could not be recorded. Check the history on the desktop."};
constexpr Failure kRecordUnreadable{
    "unknown", false, "The change ran but its record could not be read. Check the history on the desktop."};
constexpr Failure kNotProcessed{"unknown", false, "This change was not processed."};

// The reasons of the two decisions that are never applied.
constexpr std::string_view kSkipped = "skipped photos are not applied";
constexpr std::string_view kNothingToDo = "nothing to do";
constexpr std::string_view kNothingToChange = "There is nothing to change for this photo.";

ItemResult failed(std::string_view operation_id, std::string_view filename, const Failure& failure) {
  return ItemResult::failed(std::string(operation_id), std::string(filename), std::string(failure.code),
                            failure.retryable, std::string(failure.message));
}

ItemResult mapped(std::string_view operation_id, std::string_view filename, const ExecError& error) {
  bridge::FailureCode code = bridge::map_exec_error(error);
  return ItemResult::failed(std::string(operation_id), std::string(filename), std::move(code.code), code.retryable,
                            std::move(code.message));
}

// How an item is settled before its file is read: by a fixed failure, or as
// applied by an earlier run (its journal entry).
using SettledUnread = std::variant<Failure, OperationRecord>;

// An item that passed pass 1: its position, journal id and journal entry.
struct Planned {
  std::size_t index;
  std::string journal_id;
  OperationRecord entry;
};

// The working state of one apply_items call.
class BatchRun {
 public:
  BatchRun(Desktop& desktop, std::string_view source_id, std::string_view batch_id, std::string_view origin,
           const std::vector<ApplyItem>& items, const std::vector<OperationPayload>& payloads,
           const PendingSnapshot& pending, bool finished, Executor executor)
      : desktop_(desktop),
        source_id_(source_id),
        batch_id_(batch_id),
        origin_(origin),
        items_(items),
        payloads_(payloads),
        pending_(pending),
        finished_(finished),
        executor_(std::move(executor)),
        ahead_(executor_.folder()),
        results_(items.size()) {}

  void plan_all() {
    for (std::size_t i = 0; i < items_.size(); ++i) plan_item(i);
  }
  void approve_all();
  void execute_all() {
    for (const Planned& planned : planned_) execute(planned);
  }
  // The end step: the decisions whose change ran leave the session.
  void settle_session();
  std::vector<ItemResult> take_results();

 private:
  void plan_item(std::size_t i);
  // The checks that settle item `i` before its file is read, `relative` its
  // path while the folder lists its photo; nothing when the file is to be
  // read. They change nothing, so the next item's look-ahead asks them too.
  std::optional<SettledUnread> settled_unread(std::size_t i, const std::optional<std::string>& relative) const;
  // Pass 1 for an entry that an earlier run applied.
  void report_applied(std::size_t i, const std::string& filename, const std::string& journal_id,
                      const OperationRecord& entry);
  std::optional<executor::PlannedOperation> planned_operation(std::size_t i, const std::string& filename,
                                                              const std::string& relative,
                                                              std::optional<std::string>& destination);
  void execute(const Planned& planned);
  void complete(const Planned& planned, const std::string& filename);

  void fill(std::size_t i, ItemResult result) { results_[i].emplace(std::move(result)); }
  void fail(std::size_t i, std::string_view filename, const Failure& failure) {
    fill(i, failed(items_[i].operation_id, filename, failure));
  }
  // The session still holds exactly the item's decision, as the run began.
  bool still_pending(std::size_t i) const {
    const protocol::PendingDecision& decision = items_[i].decision;
    auto it = pending_.find(decision.image.id);
    return it != pending_.end() && it->second == decision;
  }

  Desktop& desktop_;
  const std::string_view source_id_;
  const std::string_view batch_id_;
  const std::string_view origin_;
  const std::vector<ApplyItem>& items_;
  const std::vector<OperationPayload>& payloads_;
  const PendingSnapshot& pending_;
  const bool finished_;
  const Executor executor_;
  // The next item's file is read and hashed while this item's intent and
  // history row are committed; next_relative_ is its path, as looked up with
  // this item's.
  SnapshotAhead ahead_;
  std::optional<std::string> next_relative_;

  std::vector<std::optional<ItemResult>> results_;
  std::vector<Planned> planned_;
  std::vector<std::string> removal_;
};

void BatchRun::plan_item(std::size_t i) {
  const ApplyItem& item = items_[i];
  const std::string journal_id = source_key(source_id_, item.operation_id);

  std::optional<std::string> relative;
  next_relative_.reset();
  if (auto browser = desktop_.folder_browser().lock()) {
    relative = (*browser)->image_relative_path(source_id_, item.decision.image.id);
    if (i + 1 < items_.size()) {
      next_relative_ = (*browser)->image_relative_path(source_id_, items_[i + 1].decision.image.id);
    }
  }
  const std::string filename = relative ? bridge::plain_filename(*relative) : std::string(kPhoto);

  if (auto settled = settled_unread(i, relative)) {
    if (const Failure* failure = std::get_if<Failure>(&*settled)) return fail(i, filename, *failure);
    return report_applied(i, filename, journal_id, std::get<OperationRecord>(*settled));
  }

  std::optional<std::string> destination;
  auto operation = planned_operation(i, filename, *relative, destination);
  if (!operation) return;  // the slot is filled

  std::optional<OperationRecord> planned;
  {
    auto journal = desktop_.journal_db().lock();
    if (!journal) return fail(i, filename, kWorkspaceUnavailable);
    auto record = executor_.plan(**journal, journal_id, *operation);
    if (!record) return fill(i, mapped(item.operation_id, filename, record.error()));
    planned = std::move(*record);
  }
  batch_steps::reach(BatchPoint::IntentEntered);

  HistoryRow row;
  row.journal_id = journal_id;
  row.operation_id = item.operation_id;
  row.root = executor_.folder().root();
  row.filename = filename;
  row.kind = operation->action.is_trash() ? "trash" : "move";
  row.destination = std::move(destination);
  row.batch_id = std::string(batch_id_);
  row.origin = std::string(origin_);
  row.created_at = static_cast<std::int64_t>(bridge::now_unix());
  // A pending intent whose row cannot be written is never approved by this run.
  if (!desktop_.history_index().record(row)) return fail(i, filename, kNotRecorded);
  batch_steps::reach(BatchPoint::HistoryRowWritten);

  planned_.push_back(Planned{i, journal_id, std::move(*planned)});
}

std::optional<SettledUnread> BatchRun::settled_unread(std::size_t i, const std::optional<std::string>& relative) const {
  // The operation must be bound to this batch with exactly its own bytes.
  if (i >= payloads_.size()) return kUnbound;
  auto binding = desktop_.history_index().operation_binding(source_id_, payloads_[i].operation_id);
  if (!binding || !*binding || (*binding)->batch_id != batch_id_ || (*binding)->payload != payloads_[i].payload) {
    return kUnbound;
  }

  std::optional<OperationRecord> entry;
  {
    auto journal = desktop_.journal_db().lock();
    if (!journal) return kJournalUnreadable;
    auto read = journal::read(**journal, source_key(source_id_, items_[i].operation_id));
    if (!read) return kJournalUnreadable;
    entry = std::move(*read);
  }
  if (entry && (entry->state == OperationState::InFlight || entry->state == OperationState::NeedsAttention)) {
    return kNeedsAttention;
  }
  if (entry && entry->state == OperationState::Applied) return std::move(*entry);

  // Pending, approved or absent: an earlier run did not get this far.
  if (finished_) return kApprovalFinished;
  if (!still_pending(i)) return kChoiceChanged;
  if (!relative) return kPhotoGone;
  return std::nullopt;
}

void BatchRun::report_applied(std::size_t i, const std::string& filename, const std::string& journal_id,
                              const OperationRecord& entry) {
  auto row = desktop_.history_index().get(journal_id);
  if (!row || !*row) return fail(i, filename, kCompletionMissing);
  if ((*row)->batch_id != batch_id_) return fail(i, filename, kOtherBatch);
  if (!(*row)->completed_at) return fail(i, filename, kCompletionMissing);
  fill(i, ItemResult::applied(items_[i].operation_id, filename, entry.digest, *(*row)->completed_at, true));
}

// Checks the file against the review and builds the change to plan; on a
// failure the slot is filled and nothing is answered. `destination` gets the
// destination folder's name of a move.
std::optional<executor::PlannedOperation> BatchRun::planned_operation(std::size_t i, const std::string& filename,
                                                                      const std::string& relative,
                                                                      std::optional<std::string>& destination) {
  const ApplyItem& item = items_[i];
  const AuthorizedFolder& folder = executor_.folder();
  auto snapshot = ahead_.take(relative);
  // The next item's file is read ahead only when its own checks let it
  // through: one they settle is never read at all. They run here before this
  // item's intent is entered, and again in the next item's turn, which alone
  // decides; this is only a guess of it. A wrong guess costs a read or the
  // overlap, never an outcome: take() hands out nothing but a snapshot of
  // the path it is asked for whose file has not changed since.
  if (next_relative_ && !settled_unread(i + 1, next_relative_)) ahead_.prepare(std::move(*next_relative_));
  if (!snapshot) {
    fill(i, mapped(item.operation_id, filename, ExecError(snapshot.error())));
    return std::nullopt;
  }
  // A photo is compared by its content digest, a video by its cheap revision.
  std::string revision;
  if (media::kind_of(relative) == MediaKind::Video) {
    revision = browser::cheap_revision(folder, relative).value_or(std::string());
  } else {
    revision = snapshot->content_digest();
  }
  if (revision != item.decision.expected_image_revision) {
    fail(i, filename, kPhotoChanged);
    return std::nullopt;
  }
  if (item.decision.destination) {
    destination = bridge::existing_destination(folder, item.decision.destination->id);
    if (!destination) {
      fail(i, filename, kNoDestination);
      return std::nullopt;
    }
  }

  std::expected<executor::PlannedOperation, ExecError> operation = std::unexpected(ExecError::invalid(""));
  switch (item.decision.action) {
    case protocol::DecisionAction::Skip:
      operation = std::unexpected(ExecError::invalid(std::string(kSkipped)));
      break;
    case protocol::DecisionAction::Keep:
      if (destination) {
        operation = executor::PlannedOperation::organise(std::move(*snapshot), *destination);
      } else {
        operation = std::unexpected(ExecError::invalid(std::string(kNothingToDo)));
      }
      break;
    case protocol::DecisionAction::Delete:
      operation = executor::PlannedOperation::trash(std::move(*snapshot));
      destination.reset();  // a Trash move has no destination folder
      break;
  }
  if (!operation) {
    ItemResult result = mapped(item.operation_id, filename, operation.error());
    if (operation.error().is(ExecError::Kind::Invalid) && operation.error().detail() == kNothingToDo) {
      result = ItemResult::failed(item.operation_id, filename, "unsupported", false, std::string(kNothingToChange));
    }
    fill(i, std::move(result));
    return std::nullopt;
  }
  return std::move(*operation);
}

void BatchRun::approve_all() {
  if (planned_.empty()) return;
  std::vector<std::pair<std::string, std::string>> reviewed;
  reviewed.reserve(planned_.size());
  for (const Planned& planned : planned_) reviewed.emplace_back(planned.entry.id, planned.entry.digest);
  bool approved = false;
  if (auto journal = desktop_.journal_db().lock()) {
    approved = journal::OperationJournal(**journal).approve_reviewed(reviewed).has_value();
  }
  if (approved) {
    batch_steps::reach(BatchPoint::Approved);
    return;
  }
  // The entries stay pending and their history rows incomplete.
  for (const Planned& planned : planned_) fail(planned.index, kPhoto, kNotApproved);
  planned_.clear();
}

void BatchRun::execute(const Planned& planned) {
  const std::size_t i = planned.index;
  std::string filename(kPhoto);
  if (auto row = desktop_.history_index().get(planned.journal_id); row && *row) filename = (*row)->filename;

  std::expected<ExecutionOutcome, ExecError> outcome = std::unexpected(ExecError::not_approved());
  bool left_in_flight = false;
  {
    auto journal = desktop_.journal_db().lock();
    if (!journal) return fail(i, filename, kWorkspaceUnavailable);
    outcome = executor_.execute(**journal, planned.journal_id);
    if (!outcome && outcome.error().is(ExecError::Kind::Journal)) {
      // Only an entry read back as not in flight proves the file untouched.
      auto entry = journal::read(**journal, planned.journal_id);
      left_in_flight = !entry || !*entry || (*entry)->state == OperationState::InFlight;
    }
  }
  // A journal failure after the claim leaves the entry in flight, the file
  // perhaps already moved: that is no "nothing was changed" to retry, but a
  // change for reconcile to settle. So is one whose entry cannot be read back.
  if (left_in_flight) return fail(i, filename, kLeftInFlight);
  if (!outcome) return fill(i, mapped(items_[i].operation_id, filename, outcome.error()));
  switch (outcome->kind()) {
    case ExecutionOutcome::Kind::Busy:
      return fail(i, filename, kNeedsAttention);
    case ExecutionOutcome::Kind::Running:
      return fail(i, filename, kAlreadyRunning);
    case ExecutionOutcome::Kind::Applied:
    case ExecutionOutcome::Kind::AlreadyApplied:
      return complete(planned, filename);
  }
}

void BatchRun::complete(const Planned& planned, const std::string& filename) {
  const std::size_t i = planned.index;
  const std::string& image_id = items_[i].decision.image.id;
  const auto now = static_cast<std::int64_t>(bridge::now_unix());
  if (!desktop_.history_index().mark_completed(planned.journal_id, now)) {
    removal_.push_back(image_id);
    return fail(i, filename, kCompletionUnrecorded);
  }
  batch_steps::reach(BatchPoint::Completed);

  std::optional<OperationRecord> entry;
  if (auto journal = desktop_.journal_db().lock()) {
    if (auto read = journal::read(**journal, planned.journal_id); read && *read) entry = std::move(**read);
  }
  if (!entry) return fail(i, filename, kRecordUnreadable);
  removal_.push_back(image_id);
  fill(i, ItemResult::applied(items_[i].operation_id, filename, entry->digest, now, false));
}

void BatchRun::settle_session() {
  if (removal_.empty()) return;
  auto sessions = desktop_.open_sessions().lock();
  if (!sessions) return;
  auto it = (*sessions)->find(source_id_);
  if (it == (*sessions)->end()) return;
  // Store first: when the folder memory refuses the write, memory keeps the
  // decisions too, so that the two never disagree; the photos of changes
  // that ran have left the folder, and the next rescan or start drops their
  // decisions. The items' results stand as they are.
  if (it->second.commit(desktop_.folder_memory(), source_id_, SessionChange::remove(std::move(removal_)))) {
    batch_steps::reach(BatchPoint::SessionUpdated);
  }
}

std::vector<ItemResult> BatchRun::take_results() {
  std::vector<ItemResult> out;
  out.reserve(results_.size());
  for (std::size_t i = 0; i < results_.size(); ++i) {
    out.push_back(results_[i] ? std::move(*results_[i]) : failed(items_[i].operation_id, kPhoto, kNotProcessed));
  }
  return out;
}

}  // namespace

std::vector<ItemResult> Desktop::apply_items(std::string_view source_id, std::string_view batch_id,
                                             std::string_view origin, const std::vector<ApplyItem>& items,
                                             const std::vector<OperationPayload>& payloads,
                                             const PendingSnapshot& pending, bool finished) {
  auto opened = folder(source_id);
  if (!opened) {
    std::vector<ItemResult> closed;
    closed.reserve(items.size());
    for (const ApplyItem& item : items) closed.push_back(failed(item.operation_id, kPhoto, kFolderClosed));
    return closed;
  }
  Executor executor(std::move(*opened), CompositeTrash::open(user_trash_folder_, staged_trash_folder_));
  BatchRun run(*this, source_id, batch_id, origin, items, payloads, pending, finished, std::move(executor));
  run.plan_all();
  run.approve_all();
  run.execute_all();
  run.settle_session();
  return run.take_results();
}

}  // namespace sorvane::workspace
