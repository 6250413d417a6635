// The executor's planned operations and applied outcomes as key-value
// records.
#include "sorvane/desktop/intent_records.h"

#include <utility>

#include "sorvane/base/text.h"
#include "sorvane/desktop/codec.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/safe_names.h"

namespace sorvane::executor {
namespace {

std::unexpected<ExecError> fail(ExecError error) { return std::unexpected(std::move(error)); }

// The last component of `relative` when it is a normal name.
std::optional<std::string_view> file_name(std::string_view relative) {
  const auto parts = fsops::components(relative);
  if (parts.empty() || parts.back().kind != fsops::ComponentKind::Normal) return std::nullopt;
  return parts.back().text;
}

}  // namespace

std::expected<PlannedOperation, ExecError> PlannedOperation::trash(FileSnapshot before) {
  PlannedOperation op{std::move(before), PlannedAction::trash()};
  if (auto valid = op.validate(); !valid) return fail(valid.error());
  return op;
}

std::expected<PlannedOperation, ExecError> PlannedOperation::organise(FileSnapshot before,
                                                                      std::string_view destination) {
  PlannedOperation op{std::move(before), PlannedAction::organise(std::string(destination))};
  if (auto valid = op.validate(); !valid) return fail(valid.error());
  return op;
}

std::expected<void, ExecError> PlannedOperation::validate() const {
  const auto name = file_name(before.relative_path);
  if (!name) return fail(ExecError::invalid(std::string(records::kNoFileName)));
  if (auto valid = validate_filename(*name); !valid) return fail(valid.error());
  if (!is_valid_utf8(before.relative_path)) return fail(ExecError::invalid(std::string(records::kNotUtf8)));
  if (action.kind == PlannedAction::Kind::Organise && action.destination) {
    if (auto valid = validate_filename(*action.destination); !valid) return fail(valid.error());
    if (fsops::paths_equal(fsops::join_path(*action.destination, *name), before.relative_path)) {
      return fail(ExecError::invalid(std::string(records::kAlreadyThere)));
    }
  }
  return {};
}

std::optional<std::string> PlannedOperation::destination_path() const {
  if (action.kind != PlannedAction::Kind::Organise || !action.destination) return std::nullopt;
  const auto name = file_name(before.relative_path);
  if (!name) return std::nullopt;
  return fsops::join_path(*action.destination, *name);
}

std::string PlannedOperation::encode(const AuthorizedFolder& folder) const {
  codec::Writer writer(records::kIntentHeader);
  writer.put(records::kRoot, utf8_lossy(folder.root()));
  writer.put(records::kSource, utf8_lossy(before.relative_path));
  writer.put(records::kBefore, before.encode());
  if (action.kind == PlannedAction::Kind::Trash) {
    writer.put(records::kAction, records::kActionTrash);
  } else {
    writer.put(records::kAction, records::kActionOrganise);
    if (action.destination) writer.put(records::kDestination, *action.destination);
  }
  return writer.finish();
}

std::expected<PlannedOperation, ExecError> PlannedOperation::decode(const AuthorizedFolder& folder,
                                                                    std::string_view text) {
  const auto unreadable = [] { return fail(ExecError::unreadable(std::string(records::kIntentSubject))); };
  const auto reader = codec::Reader::parse(text, records::kIntentHeader);
  if (!reader) return unreadable();

  // The root is checked before anything else is read, so that an intent of
  // another folder is a safety failure whatever else it holds.
  const auto root = reader->get(records::kRoot);
  if (!root) return unreadable();
  if (!fsops::paths_equal(*root, folder.root())) return fail(SafetyError(SafetyErrorKind::OutsideAuthorizedFolder));

  auto source = reader->get(records::kSource);
  const auto before_text = reader->get(records::kBefore);
  if (!source || !before_text) return unreadable();
  // A snapshot that no longer decodes is treated like a changed file.
  auto before = folder.decode_snapshot(*source, *before_text);
  if (!before) return fail(SafetyError(SafetyErrorKind::ChangedSinceReview));

  const auto action = reader->get(records::kAction);
  if (!action) return unreadable();
  PlannedOperation op{std::move(*before), PlannedAction::trash()};
  if (*action == records::kActionOrganise) {
    op.action = PlannedAction::organise(reader->get(records::kDestination));
  } else if (*action != records::kActionTrash) {
    return unreadable();
  }
  if (auto valid = op.validate(); !valid) return fail(valid.error());
  return op;
}

std::string AppliedOutcome::encode() const {
  codec::Writer writer(records::kOutcomeHeader);
  writer.put(records::kBeforePath, utf8_lossy(before_path));
  writer.put(records::kBefore, before);
  if (after_path && after) {
    writer.put(records::kAfterPath, utf8_lossy(*after_path));
    writer.put(records::kAfter, *after);
  }
  if (trash) {
    writer.put(records::kTrashProvider, trash->provider);
    writer.put(records::kTrashLocation, trash->location);
    writer.put(records::kTrashToken, trash->token);
    writer.put(records::kTrashSnapshot, trash->snapshot);
    writer.put(records::kTrashRestorable, trash->restorable ? "1" : "0");
  }
  writer.put(records::kRecovered, recovered ? "1" : "0");
  return writer.finish();
}

std::expected<AppliedOutcome, ExecError> AppliedOutcome::decode(std::string_view text) {
  const auto reader = codec::Reader::parse(text, records::kOutcomeHeader);
  if (!reader) return fail(ExecError::unreadable(std::string(records::kOutcomeSubject)));
  auto before_path = reader->get(records::kBeforePath);
  auto before = reader->get(records::kBefore);
  if (!before_path || !before) return fail(ExecError::unreadable(std::string(records::kOutcomeSubject)));

  AppliedOutcome outcome;
  outcome.before_path = std::move(*before_path);
  outcome.before = std::move(*before);
  outcome.after_path = reader->get(records::kAfterPath);
  outcome.after = reader->get(records::kAfter);

  auto provider = reader->get(records::kTrashProvider);
  auto location = reader->get(records::kTrashLocation);
  auto token = reader->get(records::kTrashToken);
  auto snapshot = reader->get(records::kTrashSnapshot);
  const auto restorable = reader->get(records::kTrashRestorable);
  if (provider && location && token && snapshot && restorable) {
    outcome.trash = TrashReceipt{std::move(*provider), std::move(*location), std::move(*token),
                                 std::move(*snapshot), *restorable == "1"};
  }
  outcome.recovered = reader->get(records::kRecovered) == std::optional<std::string>("1");
  return outcome;
}

}  // namespace sorvane::executor
