// Undoing one applied change: the file goes back where it was, never over
// anything, and the journal keeps a receipt so the undo happens once.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "paths.h"
#include "sorvane/base/text.h"
#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/fsops.h"

namespace sorvane::executor::detail {
namespace {


std::unexpected<ExecError> fail(ExecError error) { return std::unexpected(std::move(error)); }

// The file's way back: the step done (none when the file was found back
// already), or an Unavailable answer that ends the undo with nothing stored.
struct Step {
  std::optional<std::string> done;
};
using WayBack = std::expected<std::variant<Step, UndoOutcome>, ExecError>;

WayBack unavailable(std::string reason) { return UndoOutcome::unavailable(std::move(reason)); }

// True when the file at `before_path` is the item the receipt proved was
// moved to the Trash -- it is back in its place already.
bool holds_trashed_file(const AuthorizedFolder& folder, const std::string& before_path, const TrashReceipt& receipt) {
  auto trashed = folder.decode_snapshot(before_path, receipt.snapshot);
  if (!trashed) return false;
  auto there = folder.snapshot(before_path);
  return there && there->same_file_as(*trashed);
}

WayBack restore_from_trash(const AuthorizedFolder& folder, const RestoreFromTrash& restore,
                           const AppliedOutcome& outcome) {
  const TrashReceipt& receipt = *outcome.trash;
  if (!receipt.restorable) return unavailable(std::string(undo_texts::kNotRestorable) + utf8_lossy(receipt.location));
  auto free = original_slot_is_free(folder, outcome.before_path);
  if (!free) return unavailable(std::string(undo_texts::kOriginalFolderGone));
  if (!*free) {
    // An earlier undo may have restored the file and then failed to store its
    // receipt. The file itself in its place is that undo done, not an
    // obstacle: refusing it would refuse every retry for ever.
    if (holds_trashed_file(folder, outcome.before_path, receipt)) return Step{};
    return unavailable(std::string(undo_texts::kOriginalTaken));
  }
  auto restored = restore(receipt, outcome.before_path);
  if (!restored) {
    if (restored.error().is(TrashErrorKind::Unavailable)) return unavailable(restored.error().detail());
    return fail(ExecError::from_trash(restored.error()));
  }
  return Step{std::string(undo_texts::kRestoredFromTrash)};
}

WayBack move_back(const AuthorizedFolder& folder, const AppliedOutcome& outcome) {
  const std::string& after_path = *outcome.after_path;
  auto moved = folder.decode_snapshot(after_path, outcome.after.value_or(std::string()));
  if (!moved) return fail(moved.error());
  auto now = folder.snapshot(after_path);
  if (!now) {
    const IoError* io = now.error().io_error();
    if (io == nullptr || !io->is_not_found()) return unavailable(std::string(undo_texts::kMovedFileUnverified));
    // Moved back already (by hand, or by an undo whose receipt was lost).
    auto back = folder.snapshot(outcome.before_path);
    if (back && back->same_file_as(*moved)) return Step{};
    return unavailable(std::string(undo_texts::kMovedFileGone));
  }
  if (!now->same_file_as(*moved)) return unavailable(std::string(undo_texts::kMovedFileModified));

  auto free = original_slot_is_free(folder, outcome.before_path);
  if (!free) return unavailable(std::string(undo_texts::kOriginalFolderGone));
  if (!*free) return unavailable(std::string(undo_texts::kOriginalTaken));
  // The file verified at after_path goes back under the name it had.
  const auto from = split_last(after_path);
  const auto to = split_last(outcome.before_path);
  if (!from || from->last.kind != fsops::ComponentKind::Normal || !to ||
      to->last.kind != fsops::ComponentKind::Normal) {
    return fail(SafetyError(SafetyErrorKind::InvalidFilename));
  }
  auto from_dir = fsops::open_confined_dir(folder, from->parent);
  if (!from_dir) return fail(from_dir.error());
  auto to_dir = fsops::open_confined_dir(folder, to->parent);
  if (!to_dir) return fail(to_dir.error());
  if (auto renamed = fsops::rename_noreplace(*from_dir, from->last.text, *to_dir, to->last.text); !renamed) {
    // The name was taken after the check: nothing moved.
    if (renamed.error().is(SafetyErrorKind::DestinationExists)) {
      return unavailable(std::string(undo_texts::kOriginalTaken));
    }
    return fail(renamed.error());
  }
  // The receipt is stored next: the move back must survive a crash first.
  if (auto synced = fsops::sync_rename(*from_dir, *to_dir); !synced) return fail(synced.error());
  return Step{std::string(undo_texts::kMovedBackTo) + utf8_lossy(outcome.before_path)};
}

}  // namespace

std::expected<UndoOutcome, ExecError> undo_operation(const AuthorizedFolder& folder, const RestoreFromTrash& restore,
                                                     sqlite::Connection& journal, std::string_view request_id,
                                                     std::string_view journal_id) {
  const auto guard = ActiveGuard::try_acquire(folder.root(), journal_id);
  if (!guard) return UndoOutcome::unavailable(std::string(undo_texts::kInProgress));

  journal::OperationJournal view(journal);
  auto earlier = view.find_undo(request_id, journal_id);
  if (!earlier) return fail(earlier.error());
  if (*earlier) {
    if ((*earlier)->operation_id == journal_id) return UndoOutcome::already_undone(std::move((*earlier)->receipt));
    return fail(ExecError::invalid(std::string(undo_texts::kRequestOfAnotherOperation)));
  }

  auto entry = journal::read(journal, journal_id);
  if (!entry) return fail(entry.error());
  if (!*entry) return fail(journal::JournalError(journal::JournalError::Kind::UnknownOperation));
  if ((*entry)->state != journal::OperationState::Applied) {
    return UndoOutcome::unavailable(std::string(undo_texts::kNotApplied));
  }
  auto outcome = AppliedOutcome::decode((*entry)->outcome.value_or(std::string()));
  if (!outcome) return fail(outcome.error());
  if (!outcome->after_path && !outcome->trash) return UndoOutcome::unavailable(std::string(undo_texts::kNothingMoved));
  // The journal takes no receipt under a request id outside its bounds: find
  // that out before the file moves back, not after.
  if (request_id.empty() || request_id.size() > journal::kMaxIdBytes) {
    return fail(journal::JournalError(journal::JournalError::Kind::InvalidInput));
  }

  auto way_back = outcome->after_path ? move_back(folder, *outcome) : restore_from_trash(folder, restore, *outcome);
  if (!way_back) return fail(way_back.error());
  if (auto* answer = std::get_if<UndoOutcome>(&*way_back)) return std::move(*answer);

  std::string receipt = std::get<Step>(*way_back).done.value_or(std::string(undo_texts::kNothingToChange));
  if (auto stored = view.record_undo(request_id, journal_id, receipt); !stored) return fail(stored.error());
  return UndoOutcome::undone(std::move(receipt));
}

}  // namespace sorvane::executor::detail

namespace sorvane::executor {

ChangeAnswer undo_answer(const std::expected<UndoOutcome, ExecError>& result) {
  if (!result) return {"Undo failed and may need manual recovery: " + result.error().text(), "failed"};
  switch (result->kind) {
    case UndoOutcome::Kind::Undone:
      return {"Undone. The photo is back where it was.", "undone"};
    case UndoOutcome::Kind::AlreadyUndone:
      return {"This was already undone.", "already_undone"};
    case UndoOutcome::Kind::Unavailable:
      break;
  }
  return {"Undo is not available, and nothing was changed: " + result->text + ".", "unavailable"};
}

}  // namespace sorvane::executor
