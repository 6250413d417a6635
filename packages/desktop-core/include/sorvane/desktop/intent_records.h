// Intent and outcome records: one file change as planned (PlannedOperation)
// and as done (AppliedOutcome), and their stored key-value texts (codec.h).
//
// These are the executor's planned operations, a different type from the
// pairing protocol's planned operation of the phone's messages.
//
// Intent record ("sorvane-intent-v1"), keys in this order:
//   root         the opened folder's root
//   source       the reviewed file's path inside the folder
//   before       the 7-field snapshot text of the reviewed file (snapshot.h)
//   action       "trash" or "organise"
//   destination  the subfolder's name; only for organise with a destination
//
// Outcome record ("sorvane-outcome-v1"), keys in this order:
//   before_path           the path inside the folder before the change
//   before                the snapshot text before the change
//   after_path, after     the path and snapshot text after an organise move;
//                         written only when both are present
//   trash_provider, trash_location, trash_token, trash_snapshot,
//   trash_restorable      the Trash receipt ("1"/"0"); only with a receipt
//   recovered             "1" when reconcile settled the outcome, else "0"
//
// Paths (root, source, before_path, after_path, trash_location) keep their
// exact bytes, as a name on Linux may be any bytes but "/". A path that is
// valid UTF-8 is written as it is under its key alone. Any other is written in
// display form (invalid UTF-8 read as U+FFFD) under its key, for people and
// for readers that know no more, and right after it exactly under the same
// key with "_bytes" appended ("root_bytes"), escaped (escape_path_bytes in
// text.h); readers take the exact form when it is there.
//
// A stored intent is accepted only for the folder it was written for, only
// when its snapshot decodes, and only when it passes the same validation as
// when it was planned. Both texts are stored formats: they must never change.
//
// Thread-safety: plain values and pure functions (decode touches no file).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/exec_error.h"
#include "sorvane/desktop/snapshot.h"
#include "sorvane/desktop/trash.h"

namespace sorvane::executor {

namespace records {

inline constexpr std::string_view kIntentHeader = "sorvane-intent-v1";
inline constexpr std::string_view kOutcomeHeader = "sorvane-outcome-v1";

// Intent keys.
inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kSource = "source";
inline constexpr std::string_view kBefore = "before";
inline constexpr std::string_view kAction = "action";
inline constexpr std::string_view kDestination = "destination";
inline constexpr std::string_view kActionTrash = "trash";
inline constexpr std::string_view kActionOrganise = "organise";

// Outcome keys (kBefore is shared).
inline constexpr std::string_view kBeforePath = "before_path";
inline constexpr std::string_view kAfterPath = "after_path";
inline constexpr std::string_view kAfter = "after";
inline constexpr std::string_view kTrashProvider = "trash_provider";
inline constexpr std::string_view kTrashLocation = "trash_location";
inline constexpr std::string_view kTrashToken = "trash_token";
inline constexpr std::string_view kTrashSnapshot = "trash_snapshot";
inline constexpr std::string_view kTrashRestorable = "trash_restorable";
inline constexpr std::string_view kRecovered = "recovered";

// The exact forms of paths that are not UTF-8, each right after its path's key.
inline constexpr std::string_view kRootBytes = "root_bytes";
inline constexpr std::string_view kSourceBytes = "source_bytes";
inline constexpr std::string_view kBeforePathBytes = "before_path_bytes";
inline constexpr std::string_view kAfterPathBytes = "after_path_bytes";
inline constexpr std::string_view kTrashLocationBytes = "trash_location_bytes";

// What an unreadable record is called in ExecError::Unreadable.
inline constexpr std::string_view kIntentSubject = "operation intent";
inline constexpr std::string_view kOutcomeSubject = "operation outcome";

// The fixed reasons of ExecError::Invalid given by validation.
inline constexpr std::string_view kNoFileName = "source has no file name";
inline constexpr std::string_view kAlreadyThere = "file is already in that folder";

}  // namespace records

// What to do with a reviewed file.
struct PlannedAction {
  enum class Kind : std::uint8_t {
    Trash,     // move the file to a Trash
    Organise,  // move the file into `destination`, a subfolder directly under the root
  };

  Kind kind = Kind::Trash;
  // Organise only (always empty for Trash). PlannedOperation::organise always
  // sets it; an organise intent stored without one reads back without one,
  // and then nothing is moved.
  std::optional<std::string> destination;

  static PlannedAction trash() { return PlannedAction{}; }
  static PlannedAction organise(std::optional<std::string> destination) {
    return PlannedAction{Kind::Organise, std::move(destination)};
  }
  bool is_trash() const { return kind == Kind::Trash; }

  friend bool operator==(const PlannedAction&, const PlannedAction&) = default;
};

// One file change as planned.
struct PlannedOperation {
  // The reviewed file: its root is the opened folder's root, its relative
  // path the file's path inside the folder.
  FileSnapshot before;
  PlannedAction action;

  // A validated Trash operation, or validate's error.
  static std::expected<PlannedOperation, ExecError> trash(FileSnapshot before);
  // A validated Organise operation into `destination`, or validate's error.
  static std::expected<PlannedOperation, ExecError> organise(FileSnapshot before, std::string_view destination);

  // The rules, first failure wins: the source's last component is a normal
  // name (else Invalid "source has no file name") that passes
  // validate_filename (else Safety); for Organise with a destination, the
  // destination passes validate_filename (else Safety) and destination/name
  // differs from the source path (else Invalid "file is already in that
  // folder"). A path need not be UTF-8: the records keep its exact bytes.
  std::expected<void, ExecError> validate() const;

  // destination/name for Organise with a destination and a source whose last
  // component is a normal name; nothing otherwise.
  std::optional<std::string> destination_path() const;

  // The intent record text; `folder` is the folder the operation belongs to.
  std::string encode(const AuthorizedFolder& folder) const;

  // Reads an intent record for `folder`. Errors: Unreadable "operation
  // intent" (not a record, the root, source, before or action key missing, an
  // exact path form that does not read, or an unknown action);
  // Safety(OutsideAuthorizedFolder) when the record names another root,
  // compared byte for byte, component by component; Safety(ChangedSinceReview) when its snapshot text does
  // not decode; then validate's errors.
  static std::expected<PlannedOperation, ExecError> decode(const AuthorizedFolder& folder, std::string_view text);

  friend bool operator==(const PlannedOperation&, const PlannedOperation&) = default;
};

// One file change as done.
struct AppliedOutcome {
  std::string before_path;  // path inside the folder before the change
  std::string before;       // snapshot text before the change
  std::optional<std::string> after_path;  // after an organise move
  std::optional<std::string> after;       // snapshot text at after_path
  std::optional<TrashReceipt> trash;      // where a Trash move put the file
  bool recovered = false;  // true when reconcile settled it, false when the apply step wrote it

  // The outcome record text. Cannot fail.
  std::string encode() const;

  // Reads an outcome record. Errors: Unreadable "operation outcome" (not a
  // record, before_path or before missing, or an exact path form that does
  // not read). after_path and after are read
  // each on its own; the receipt only when all five trash keys are there;
  // restorable and recovered are true only for the exact value "1". The
  // snapshot texts are left to their users.
  static std::expected<AppliedOutcome, ExecError> decode(std::string_view text);

  friend bool operator==(const AppliedOutcome&, const AppliedOutcome&) = default;
};

}  // namespace sorvane::executor
