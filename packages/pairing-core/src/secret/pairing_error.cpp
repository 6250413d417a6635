/*
 * Builds the library's error values and turns them into text. Each factory sets a kind and, where
 * the kind has one, its payload: a database error, a detail string or an I/O error. text() picks
 * the prefix by kind and appends that payload.
 */
#include "sorvane/pairing/pairing_error.h"

namespace sorvane::pairing {

PairingError PairingError::database(sqlite::Error error) {
  PairingError e(Kind::Database);
  e.database_ = std::move(error);
  return e;
}

PairingError PairingError::unsupported_schema() { return PairingError(Kind::UnsupportedSchema); }

PairingError PairingError::randomness_unavailable() { return PairingError(Kind::RandomnessUnavailable); }

PairingError PairingError::invalid_input(std::string_view detail) {
  // The view is copied into the error, so the caller's text need not outlive it.
  PairingError e(Kind::InvalidInput);
  e.detail_ = std::string(detail);
  return e;
}

PairingError PairingError::invalid_identity(std::string_view detail) {
  PairingError e(Kind::InvalidIdentity);
  e.detail_ = std::string(detail);
  return e;
}

PairingError PairingError::io(IoError error) {
  PairingError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

// Has no kind of its own: callers see Kind::Io, and the text starts with "i/o error: ".
PairingError PairingError::digest_failed() {
  return io(IoError::custom(IoError::Kind::Other, std::string(kDigestFailed)));
}

std::string PairingError::text() const {
  switch (kind_) {
    case Kind::Database:
      return "pairing database error: " + (database_ ? database_->message : std::string());
    case Kind::UnsupportedSchema:
      return "unsupported pairing database schema";
    case Kind::RandomnessUnavailable:
      return "operating system randomness unavailable";
    case Kind::InvalidInput:
      return "invalid input: " + detail_;
    case Kind::InvalidIdentity:
      return "invalid identity: " + detail_;
    case Kind::Io:
      return "i/o error: " + (io_ ? io_->text() : std::string());
  }
  // Reached only if kind_ holds none of the values listed above.
  return {};
}

}  // namespace sorvane::pairing
