// ExecError: the one error of the operation engine's executor layer (planned
// operations and their records, the safe executor, executing one approved
// operation, undo, reconcile). It wraps the errors of the layers below
// unchanged; only NeedsAttention says that a file may have moved.
//
// Its display text is what the journal stores as the note of a released or
// set-aside operation, so the texts are fixed:
//   Safety, Journal, Trash  the wrapped error's own text, nothing more
//   Invalid                 "invalid operation: {reason}"
//   NotApproved             "operation has not been approved"
//   Unreadable              "stored operation data is unreadable: {what}"
//   NeedsAttention          "needs attention: {what happened}"
//
// Thread-safety: a plain value; copies may be used on any thread. It is
// returned, never thrown.
#pragma once

#include <string>
#include <variant>

#include "sorvane/desktop/journal.h"
#include "sorvane/desktop/safety.h"

namespace sorvane {
class TrashError;
}  // namespace sorvane

namespace sorvane::executor {

// What the executor keeps of a failure of the Trash layer (trash.h): which of
// its two kinds it was (callers choose their answer by it) and the Trash
// error's own display text ("Trash unavailable: ..." or "move to Trash
// failed: ..."). ExecError::from_trash fills it from a TrashError.
struct TrashFailure {
  enum class Kind { Unavailable, MoveFailed };
  Kind kind = Kind::MoveFailed;
  std::string text;

  friend bool operator==(const TrashFailure&, const TrashFailure&) = default;
};

class ExecError {
 public:
  // The variants, in their fixed order.
  enum class Kind { Safety, Journal, Trash, Invalid, NotApproved, Unreadable, NeedsAttention };

  // Errors of the layers below convert unchanged.
  ExecError(SafetyError error);            // NOLINT(google-explicit-constructor)
  ExecError(journal::JournalError error);  // NOLINT(google-explicit-constructor)

  static ExecError trash(TrashFailure failure);
  // ExecError::Trash holding the error's kind and display text.
  static ExecError from_trash(const TrashError& error);
  // `reason` is one of the producers' fixed texts.
  static ExecError invalid(std::string reason);
  static ExecError not_approved();
  // `what` names what could not be read (e.g. "operation intent").
  static ExecError unreadable(std::string what);
  // `what` says what happened to the file.
  static ExecError needs_attention(std::string what);

  Kind kind() const;
  bool is(Kind kind) const { return this->kind() == kind; }

  // The wrapped error of the matching variant, else null.
  const SafetyError* safety() const { return std::get_if<SafetyError>(&value_); }
  const journal::JournalError* journal() const { return std::get_if<journal::JournalError>(&value_); }
  const TrashFailure* trash_failure() const { return std::get_if<TrashFailure>(&value_); }
  // The carried text of Invalid, Unreadable and NeedsAttention; empty otherwise.
  const std::string& detail() const;

  // The display text (see the file comment).
  std::string text() const;

  friend bool operator==(const ExecError&, const ExecError&) = default;

 private:
  struct Invalid {
    std::string reason;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct NotApproved {
    friend bool operator==(const NotApproved&, const NotApproved&) = default;
  };
  struct Unreadable {
    std::string what;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };
  struct NeedsAttention {
    std::string what;
    friend bool operator==(const NeedsAttention&, const NeedsAttention&) = default;
  };
  using Value = std::variant<SafetyError, journal::JournalError, TrashFailure, Invalid, NotApproved, Unreadable,
                             NeedsAttention>;

  explicit ExecError(Value value) : value_(std::move(value)) {}
  Value value_;
};

}  // namespace sorvane::executor
