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
  // A path that is just the root has a component but no file name, so the kind is tested as well
  // as the count.
  if (parts.empty() || parts.back().kind != fsops::ComponentKind::Normal) return std::nullopt;
  return parts.back().text;
}

// A path that is valid UTF-8 is written as it is, so that the records of such
// paths -- and the digests of their intents -- stay what they always were.
// Any other goes in display form under `key` and exactly under `exact_key`.
void put_path(codec::Writer& writer, std::string_view key, std::string_view exact_key, std::string_view path) {
  if (is_valid_utf8(path)) {
    writer.put(key, path);
    return;
  }
  // Both keys are needed: get_path looks for `key` first and takes the path as absent without it,
  // even if the exact form is there.
  writer.put(key, utf8_lossy(path));
  writer.put(exact_key, escape_path_bytes(path));
}

// The path under `key`, its exact form preferred: nothing when `key` is
// missing; an error (the record is unreadable) when the exact form does not
// read, since its display form would name another path.
std::expected<std::optional<std::string>, ExecError> get_path(const codec::Reader& reader, std::string_view key,
                                                              std::string_view exact_key, std::string_view subject) {
  auto shown = reader.get(key);
  if (!shown) return std::nullopt;
  const auto exact = reader.get(exact_key);
  // put_path leaves out the exact key for valid UTF-8, so here the shown form is the path itself.
  if (!exact) return shown;
  auto bytes = unescape_path_bytes(*exact);
  if (!bytes) return fail(ExecError::unreadable(std::string(subject)));
  return bytes;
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

// The one set of rules for trash, organise, decode and plan: the source must end in a valid file
// name, and a destination must itself be a valid single name that would really move the file.
// Organise without a destination passes and means that nothing moves.
std::expected<void, ExecError> PlannedOperation::validate() const {
  const auto name = file_name(before.relative_path);
  if (!name) return fail(ExecError::invalid(std::string(records::kNoFileName)));
  if (auto valid = validate_filename(*name); !valid) return fail(valid.error());
  if (action.kind == PlannedAction::Kind::Organise && action.destination) {
    if (auto valid = validate_filename(*action.destination); !valid) return fail(valid.error());
    // For "2023/a.jpg" and destination "2023" the joined path is "2023/a.jpg" again, so it is
    // refused; "a.jpg" with the same destination gives a new path and passes.
    if (fsops::paths_equal(fsops::join_path(*action.destination, *name), before.relative_path)) {
      return fail(ExecError::invalid(std::string(records::kAlreadyThere)));
    }
  }
  return {};
}

// The file keeps its name and only its folder changes. Nothing is returned for Trash or for
// Organise without a destination; move_file and the reconcile decision both rely on that to tell
// that there is no target to look at.
std::optional<std::string> PlannedOperation::destination_path() const {
  if (action.kind != PlannedAction::Kind::Organise || !action.destination) return std::nullopt;
  const auto name = file_name(before.relative_path);
  if (!name) return std::nullopt;
  return fsops::join_path(*action.destination, *name);
}

// The same operation and folder must give the same bytes, since digests are taken of intents:
// changing the order of the puts or adding a key changes them. The root is included so that decode
// can tie the intent to its folder.
std::string PlannedOperation::encode(const AuthorizedFolder& folder) const {
  codec::Writer writer(records::kIntentHeader);
  put_path(writer, records::kRoot, records::kRootBytes, folder.root());
  put_path(writer, records::kSource, records::kSourceBytes, before.relative_path);
  // A whole encoded snapshot travels as one value; the Writer escapes any line breaks in it.
  writer.put(records::kBefore, before.encode());
  if (action.kind == PlannedAction::Kind::Trash) {
    writer.put(records::kAction, records::kActionTrash);
  } else {
    writer.put(records::kAction, records::kActionOrganise);
    // Without a destination the key is left out, so decode gets back an absent destination and not
    // an empty name.
    if (action.destination) writer.put(records::kDestination, *action.destination);
  }
  return writer.finish();
}

// Rebuilds an operation from journal text against the folder opened now. Its errors steer the
// callers: claim_operation releases the entry, while reconcile_operation marks it as needing
// attention.
std::expected<PlannedOperation, ExecError> PlannedOperation::decode(const AuthorizedFolder& folder,
                                                                    std::string_view text) {
  const auto unreadable = [] { return fail(ExecError::unreadable(std::string(records::kIntentSubject))); };
  const auto reader = codec::Reader::parse(text, records::kIntentHeader);
  if (!reader) return unreadable();

  // The root is checked before anything else is read, so that an intent of
  // another folder is a safety failure whatever else it holds.
  const auto root = get_path(*reader, records::kRoot, records::kRootBytes, records::kIntentSubject);
  if (!root) return fail(root.error());
  // Two layers: the outer error means an exact form that does not read, the empty optional a
  // missing key.
  if (!*root) return unreadable();
  if (!fsops::paths_equal(**root, folder.root())) return fail(SafetyError(SafetyErrorKind::OutsideAuthorizedFolder));

  auto source = get_path(*reader, records::kSource, records::kSourceBytes, records::kIntentSubject);
  if (!source) return fail(source.error());
  const auto before_text = reader->get(records::kBefore);
  if (!*source || !before_text) return unreadable();
  // A snapshot that no longer decodes is treated like a changed file.
  auto before = folder.decode_snapshot(**source, *before_text);
  if (!before) return fail(SafetyError(SafetyErrorKind::ChangedSinceReview));

  const auto action = reader->get(records::kAction);
  if (!action) return unreadable();
  // Trash is only the starting value. Organise replaces it, and an unknown action is refused
  // below, so it cannot end up as a move to the Trash.
  PlannedOperation op{std::move(*before), PlannedAction::trash()};
  if (*action == records::kActionOrganise) {
    op.action = PlannedAction::organise(reader->get(records::kDestination));
  } else if (*action != records::kActionTrash) {
    return unreadable();
  }
  // Stored text did not come through trash or organise, so the same rules are applied again before
  // a file step can use it.
  if (auto valid = op.validate(); !valid) return fail(valid.error());
  return op;
}

std::string AppliedOutcome::encode() const {
  codec::Writer writer(records::kOutcomeHeader);
  put_path(writer, records::kBeforePath, records::kBeforePathBytes, before_path);
  writer.put(records::kBefore, before);
  // The new path and its snapshot are written together or not at all; if one is unset, the other
  // is dropped.
  if (after_path && after) {
    put_path(writer, records::kAfterPath, records::kAfterPathBytes, *after_path);
    writer.put(records::kAfter, *after);
  }
  if (trash) {
    writer.put(records::kTrashProvider, trash->provider);
    put_path(writer, records::kTrashLocation, records::kTrashLocationBytes, trash->location);
    writer.put(records::kTrashToken, trash->token);
    writer.put(records::kTrashSnapshot, trash->snapshot);
    writer.put(records::kTrashRestorable, trash->restorable ? "1" : "0");
  }
  writer.put(records::kRecovered, recovered ? "1" : "0");
  return writer.finish();
}

// Only the path and snapshot from before the change are required. The rest may be absent, as an
// outcome has an after part, a trash receipt or neither.
std::expected<AppliedOutcome, ExecError> AppliedOutcome::decode(std::string_view text) {
  const auto unreadable = [] { return fail(ExecError::unreadable(std::string(records::kOutcomeSubject))); };
  const auto reader = codec::Reader::parse(text, records::kOutcomeHeader);
  if (!reader) return unreadable();
  auto before_path = get_path(*reader, records::kBeforePath, records::kBeforePathBytes, records::kOutcomeSubject);
  auto after_path = get_path(*reader, records::kAfterPath, records::kAfterPathBytes, records::kOutcomeSubject);
  auto location = get_path(*reader, records::kTrashLocation, records::kTrashLocationBytes, records::kOutcomeSubject);
  // Absent keys pass this test as empty optionals; it fails only when an exact form is damaged.
  if (!before_path || !after_path || !location) return unreadable();
  auto before = reader->get(records::kBefore);
  if (!*before_path || !before) return unreadable();

  AppliedOutcome outcome;
  outcome.before_path = std::move(**before_path);
  outcome.before = std::move(*before);
  outcome.after_path = std::move(*after_path);
  outcome.after = reader->get(records::kAfter);

  auto provider = reader->get(records::kTrashProvider);
  auto token = reader->get(records::kTrashToken);
  auto snapshot = reader->get(records::kTrashSnapshot);
  const auto restorable = reader->get(records::kTrashRestorable);
  // The receipt is all or nothing: if one of its five values is missing, trash stays empty and
  // decoding still succeeds.
  if (provider && *location && token && snapshot && restorable) {
    outcome.trash = TrashReceipt{std::move(*provider), std::move(**location), std::move(*token),
                                 std::move(*snapshot), *restorable == "1"};
  }
  // A missing key compares unequal to "1", so it reads as not recovered.
  outcome.recovered = reader->get(records::kRecovered) == std::optional<std::string>("1");
  return outcome;
}

}  // namespace sorvane::executor
