/*
 * Builds the error value of the file checks and turns it into text. An error of kind Io carries an
 * underlying IoError, whose text goes into the message; the other kinds are described by their
 * name alone.
 */
#include "sorvane/desktop/safety.h"

namespace sorvane {

SafetyError::SafetyError(Kind kind) : kind_(kind) {
  // text() dereferences io_ for this kind, so it must hold a value even when no cause was given.
  if (kind == Kind::Io) io_ = IoError::custom(IoError::Kind::Other, "unknown error");
}

SafetyError SafetyError::io(IoError error) {
  // Starts from a kind without a cause, so no default IoError is built only to be replaced.
  SafetyError result(Kind::InvalidRelativePath);
  result.kind_ = Kind::Io;
  result.io_ = std::move(error);
  return result;
}

const char* safety_error_name(SafetyErrorKind kind) {
  switch (kind) {
    case SafetyErrorKind::Io: return "Io";
    case SafetyErrorKind::InvalidRelativePath: return "InvalidRelativePath";
    case SafetyErrorKind::OutsideAuthorizedFolder: return "OutsideAuthorizedFolder";
    case SafetyErrorKind::LinkNotAllowed: return "LinkNotAllowed";
    case SafetyErrorKind::NotAFile: return "NotAFile";
    case SafetyErrorKind::NotADirectory: return "NotADirectory";
    case SafetyErrorKind::ChangedSinceReview: return "ChangedSinceReview";
    case SafetyErrorKind::DestinationExists: return "DestinationExists";
    case SafetyErrorKind::InvalidFilename: return "InvalidFilename";
  }
  return "Io";
}

std::string SafetyError::text() const {
  if (kind_ == Kind::Io) return "filesystem check failed: " + io_->text();
  return std::string("filesystem safety check failed: ") + safety_error_name(kind_);
}

std::string safety_error_text(const SafetyError& error) { return error.text(); }

}  // namespace sorvane
