// SafetyError: the one error of the file-safety layer (confined folder access,
// file snapshots, safe names).
//
// Texts are fixed and searched by other layers: an `Io` error shows as
// "filesystem check failed: {underlying error}", every other variant as
// "filesystem safety check failed: {VariantName}".
//
// Thread-safety: a plain value; copies may be used on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sorvane/base/io_error.h"

namespace sorvane {

// The variants, in their fixed order.
enum class SafetyErrorKind : std::uint8_t {
  // A system call failed, or an input cannot be converted (a path holding a
  // NUL byte, a file time outside its range). Carries the underlying IoError.
  Io,
  // A relative path that is empty or holds anything but normal names.
  InvalidRelativePath,
  // A resolved path lies outside the folder, or a snapshot belongs to another folder.
  OutsideAuthorizedFolder,
  // The root or a component of the path is a symbolic link.
  LinkNotAllowed,
  // The entry is not a regular file.
  NotAFile,
  // The entry is not a directory.
  NotADirectory,
  // The entry is not the one that was examined or reviewed, or a snapshot
  // text does not decode.
  ChangedSinceReview,
  // A rename's destination name is taken.
  DestinationExists,
  // A name that is not one safe single name.
  InvalidFilename,
};

class SafetyError {
 public:
  using Kind = SafetyErrorKind;

  // Any variant but `Io` (an `Io` built this way carries an "unknown" error
  // of kind Other; use io() instead).
  SafetyError(Kind kind);  // NOLINT(google-explicit-constructor): variants convert.
  static SafetyError io(IoError error);

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The underlying error of an `Io` variant; null for every other variant.
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // The display text (see the file comment).
  std::string text() const;

  friend bool operator==(const SafetyError&, const SafetyError&) = default;

 private:
  Kind kind_;
  std::optional<IoError> io_;
};

// The variant's name exactly as written in code: "Io", "LinkNotAllowed", ...
const char* safety_error_name(SafetyErrorKind kind);

// Same as error.text().
std::string safety_error_text(const SafetyError& error);

}  // namespace sorvane
