// The safe executor's work on one opened folder: planning, the file step of
// an approved operation, and inspection.
#include <utility>

#include "paths.h"
#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/fsops.h"

namespace sorvane::executor::detail {
namespace {

std::unexpected<ExecError> fail(ExecError error) { return std::unexpected(std::move(error)); }

}  // namespace

std::expected<journal::OperationRecord, ExecError> plan(const AuthorizedFolder& folder,
                                                        sqlite::Connection& journal, std::string_view journal_id,
                                                        const PlannedOperation& operation) {
  if (auto valid = operation.validate(); !valid) return fail(valid.error());
  const std::string intent = operation.encode(folder);
  journal::OperationJournal view(journal);
  auto record = view.enqueue(journal_id, intent);
  if (!record) return fail(record.error());
  return std::move(*record);
}

Presence inspect(const AuthorizedFolder& folder, std::string_view relative) {
  auto snapshot = folder.snapshot(relative);
  if (snapshot) return Presence::present(std::move(*snapshot));
  const IoError* io = snapshot.error().io_error();
  if (io != nullptr && io->is_not_found()) return Presence::missing();
  return Presence::unknown();
}

std::expected<bool, SafetyError> original_slot_is_free(const AuthorizedFolder& folder, std::string_view relative) {
  const auto split = split_last(relative);
  auto parent = fsops::open_confined_dir(folder, split ? split->parent : std::string_view());
  if (!parent) return std::unexpected(parent.error());
  if (!split || split->last.kind != fsops::ComponentKind::Normal) {
    return std::unexpected(SafetyError(SafetyErrorKind::InvalidFilename));
  }
  auto status = fsops::status_beneath(parent->fd(), split->last.text);
  if (status) return false;
  if (status.error().is_not_found()) return true;
  return std::unexpected(SafetyError::io(status.error()));
}

AppliedOutcome outcome_before(const PlannedOperation& operation) {
  AppliedOutcome outcome;
  outcome.before_path = operation.before.relative_path;
  outcome.before = operation.before.encode();
  outcome.recovered = false;
  return outcome;
}

std::expected<void, ExecError> revalidate(const AuthorizedFolder& folder, const PlannedOperation& operation) {
  if (auto path = folder.revalidate(operation.before); !path) return fail(path.error());
  return {};
}

ExecError trash_move_failed(const AuthorizedFolder& folder, const FileSnapshot& before, const TrashError& error) {
  // Only a file proven still in place and unchanged makes this a plain
  // failure; anything else may have moved it.
  if (folder.verify_unchanged(before)) return ExecError::from_trash(error);
  return ExecError::needs_attention(std::string(texts::kTrashLeftFile) + error.text());
}

std::expected<AppliedOutcome, ExecError> move_file(const AuthorizedFolder& folder, const PlannedOperation& operation,
                                                   AppliedOutcome outcome) {
  const auto destination = operation.destination_path();
  if (!destination) return outcome;  // Organise without a destination: nothing to move.
  const FileSnapshot& before = operation.before;
  const auto source = split_last(before.relative_path);
  if (!source || source->last.kind != fsops::ComponentKind::Normal) {
    return fail(SafetyError(SafetyErrorKind::InvalidFilename));
  }
  const std::string_view name = source->last.text;
  const std::string& folder_name = *operation.action.destination;

  // The checks below look without following a final link and never leave the
  // opened folder. A destination folder that cannot be looked at is made
  // (or refused) by ensure_child_dir.
  if (auto status = fsops::status_beneath(folder.handle(), folder_name)) {
    if (status->type == fsops::EntryType::Symlink) return fail(SafetyError(SafetyErrorKind::LinkNotAllowed));
    if (status->type != fsops::EntryType::Directory) return fail(SafetyError(SafetyErrorKind::NotADirectory));
  }
  if (auto status = fsops::status_beneath(folder.handle(), *destination)) {
    return fail(SafetyError(SafetyErrorKind::DestinationExists));
  } else if (!status.error().is_not_found()) {
    return fail(SafetyError::io(status.error()));
  }
  if (auto made = fsops::ensure_child_dir(folder, folder_name); !made) return fail(made.error());
  auto from = fsops::open_confined_dir(folder, source->parent);
  if (!from) return fail(from.error());
  auto to = fsops::open_confined_dir(folder, folder_name);
  if (!to) return fail(to.error());
  // The exclusive rename is the only step that changes the file; a name
  // taken meanwhile gives DestinationExists and nothing moves.
  if (auto moved = fsops::rename_noreplace(*from, name, *to, name); !moved) return fail(moved.error());
  reach(ExecutionPoint::Renamed);

  auto after = folder.snapshot_after_rename(*destination, before);
  if (!after) return fail(ExecError::needs_attention(std::string(texts::kCouldNotVerify) + after.error().text()));
  if (!after->same_file_as(before)) {
    // Something else arrived (or the file was edited on the way): put it back
    // where it came from, but only if that place is still free.
    const bool put_back = fsops::rename_noreplace(*to, name, *from, name).has_value();
    return fail(ExecError::needs_attention(std::string(texts::kSourceChanged) +
                                           std::string(put_back ? texts::kPutBack : texts::kLeftInDestination)));
  }
  // The caller records the move as applied next: it must survive a crash
  // first, destination folder included. A failed sync leaves the move's fate
  // on disk unknown.
  auto synced = fsops::sync_rename(*from, *to);
  if (synced) synced = sync_destination_holder(folder, source->parent);
  if (!synced) return fail(ExecError::needs_attention(std::string(texts::kNotDurable) + synced.error().text()));
  outcome.after_path = *destination;
  outcome.after = after->encode();
  return outcome;
}

}  // namespace sorvane::executor::detail
