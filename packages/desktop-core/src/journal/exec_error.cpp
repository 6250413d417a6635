/*
 * Holds the conversions into and out of the one error value that executor code hands upward. The
 * constructors and named factories each store one alternative in a variant, kind() reads the
 * category from which alternative is held, and text() turns it into a sentence for display. Safety
 * and journal errors are kept whole, while a trash error is cut down to a kind and its text.
 */
#include "sorvane/desktop/exec_error.h"

#include <utility>

#include "sorvane/desktop/trash.h"

namespace sorvane::executor {

ExecError::ExecError(SafetyError error) : value_(std::move(error)) {}
ExecError::ExecError(journal::JournalError error) : value_(std::move(error)) {}

ExecError ExecError::trash(TrashFailure failure) { return ExecError(Value(std::move(failure))); }
ExecError ExecError::from_trash(const TrashError& error) {
  // Every trash error but Unavailable becomes MoveFailed. restore_from_trash answers Unavailable
  // itself before calling this, so its failures arrive here as MoveFailed.
  return trash(TrashFailure{error.is(TrashErrorKind::Unavailable) ? TrashFailure::Kind::Unavailable
                                                                  : TrashFailure::Kind::MoveFailed,
                            error.text()});
}
ExecError ExecError::invalid(std::string reason) { return ExecError(Value(Invalid{std::move(reason)})); }
ExecError ExecError::not_approved() { return ExecError(Value(NotApproved{})); }
ExecError ExecError::unreadable(std::string what) { return ExecError(Value(Unreadable{std::move(what)})); }
ExecError ExecError::needs_attention(std::string what) {
  return ExecError(Value(NeedsAttention{std::move(what)}));
}

ExecError::Kind ExecError::kind() const {
  // The variant's alternatives are declared in the order of Kind.
  return static_cast<Kind>(value_.index());
}

// Gives an empty string for safety, journal and trash errors, whose words come from text()
// instead. The empty string is static because a reference is returned; otherwise the reference
// points into this error and lasts only as long as it does.
const std::string& ExecError::detail() const {
  static const std::string empty;
  if (const auto* v = std::get_if<Invalid>(&value_)) return v->reason;
  if (const auto* v = std::get_if<Unreadable>(&value_)) return v->what;
  if (const auto* v = std::get_if<NeedsAttention>(&value_)) return v->what;
  return empty;
}

std::string ExecError::text() const {
  switch (kind()) {
    case Kind::Safety:
      return std::get<SafetyError>(value_).text();
    case Kind::Journal:
      return std::get<journal::JournalError>(value_).text();
    case Kind::Trash:
      return std::get<TrashFailure>(value_).text;
    case Kind::Invalid:
      return "invalid operation: " + detail();
    case Kind::NotApproved:
      return "operation has not been approved";
    case Kind::Unreadable:
      return "stored operation data is unreadable: " + detail();
    case Kind::NeedsAttention:
      return "needs attention: " + detail();
  }
  return {};
}

}  // namespace sorvane::executor
