/*
 * Turns internal errors, relative paths and the system clock into the plain values that replies
 * and records use. An executor error enters at map_exec_error, which hands safety errors on to
 * map_safety, and leaves as a code, a retry flag and a message. A path goes through
 * plain_filename, and phone_filename then works on that result. No state is kept between calls.
 */
#include "sorvane/workspace/bridge.h"

#include <cerrno>
#include <vector>

#include "sorvane/base/clock.h"
#include "sorvane/base/text.h"
#include "sorvane/desktop/fsops.h"

namespace sorvane::workspace::bridge {
namespace {

FailureCode failure(std::string_view code, bool retryable, std::string_view message) {
  return FailureCode{std::string(code), retryable, std::string(message)};
}

constexpr std::string_view kNotRecorded = "The desktop could not record this change. Nothing was changed.";

FailureCode map_safety(const SafetyError& error) {
  using Kind = SafetyError::Kind;
  switch (error.kind()) {
    case Kind::Io: {
      const IoError* io = error.io_error();
      // A null io_error skips both tests here and ends as the retryable "unavailable".
      if (io != nullptr && io->is_not_found()) return failure("missing", false, "The photo is no longer there.");
      // Both refusals of the operating system read as "not allowed", as the
      // system's error kinds group them.
      if (io != nullptr && io->is_os() && (io->os_code() == EACCES || io->os_code() == EPERM)) {
        return failure("permission_denied", true, "The desktop is not allowed to change this photo.");
      }
      return failure("unavailable", true, "The photo could not be read. Nothing was changed.");
    }
    case Kind::ChangedSinceReview:
      return failure("modified", false, "The photo changed after it was reviewed.");
    case Kind::DestinationExists:
      return failure("collision", false, "A file with that name already exists in the destination folder.");
    // Any other safety refusal is final, so a kind added later is not retryable until it gets its
    // own case.
    default:
      return failure("unsupported", false, "This photo cannot be changed safely. Nothing was changed.");
  }
}

}  // namespace

FailureCode map_exec_error(const executor::ExecError& error) {
  using Kind = executor::ExecError::Kind;
  switch (error.kind()) {
    case Kind::Safety:
      // The detail accessors are dereferenced without a null check, so each may be read only under
      // the kind it belongs to.
      return map_safety(*error.safety());
    case Kind::Journal:
      if (error.journal()->kind() == journal::JournalError::Kind::IdReusedWithDifferentIntent) {
        return failure("idempotency_conflict", false, "This operation ID was already used for a different change.");
      }
      return failure("unavailable", true, kNotRecorded);
    case Kind::Trash:
      if (error.trash_failure()->kind == executor::TrashFailure::Kind::Unavailable) {
        return failure("unavailable", true, "Trash is not available on the desktop. The photo was not moved.");
      }
      return failure("unavailable", true, "The photo could not be moved to Trash. It was left in place.");
    case Kind::Invalid:
      return failure("unsupported", false, error.detail());
    case Kind::NotApproved:
      return failure("unavailable", true, kNotRecorded);
    case Kind::Unreadable:
      return failure("unknown", false, "The stored operation could not be read.");
    case Kind::NeedsAttention:
      return failure("unknown", false, "The result needs attention on the desktop before it can be retried.");
  }
  // Reached only by a kind that has no case above; with no default, a compiler can warn about the
  // gap.
  return failure("unknown", false, "The stored operation could not be read.");
}

// Keeps only the last component, so "a/b.jpg" gives "b.jpg"; an empty path, or one whose last
// component is not Normal, gives "photo".
std::string plain_filename(std::string_view relative) {
  const std::vector<fsops::Component> parts = fsops::components(relative);
  if (parts.empty() || parts.back().kind != fsops::ComponentKind::Normal) return "photo";
  return utf8_lossy(parts.back().text);
}

std::string phone_filename(std::string_view relative) {
  const std::string name = plain_filename(relative);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass the
    // test for below 0x20.
    const auto b = static_cast<unsigned char>(name[i]);
    // plain_filename answers valid UTF-8, in which C2 80..9F is exactly
    // U+0080..U+009F.
    if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += kReplacement;
      // Skips the second byte of the pair: C2 85 becomes one replacement character, while C2 A9 is
      // copied unchanged.
      ++i;
    } else if (b < 0x20 || b == 0x7F || b == '/' || b == '\\') {
      out += kReplacement;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

// A clock before 1970 reads as 0; casting -1 directly would give the largest 64-bit value.
std::uint64_t now_unix() {
  const std::int64_t now = SystemClock().now_unix();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

pairing::ServiceError service_error(browser::BrowseError error) {
  switch (error) {
    case browser::BrowseError::FolderUnavailable:
      return pairing::ServiceError::NotFound;
    case browser::BrowseError::NoVideoFrame:
      return pairing::ServiceError::PosterUnavailable;
    default:
      return pairing::ServiceError::Unavailable;
  }
}

}  // namespace sorvane::workspace::bridge
