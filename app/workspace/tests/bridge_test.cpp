// The shared helpers: every row of the executor-error table, display file
// names, the browser-to-service error rule and the workspace's fixed texts.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/error.h"

namespace sorvane::workspace {
namespace {

using executor::ExecError;
using executor::TrashFailure;
using journal::JournalError;

// `name` is only printed when a row fails. It tells apart rows that expect the same value, such as
// link, outside, bad name and not a file.
struct ExecCase {
  const char* name;
  // SafetyError and JournalError convert implicitly to ExecError, so a row can give either one
  // directly.
  ExecError error;
  bridge::FailureCode expected;
};

// Compares the whole FailureCode, so a changed flag or a reworded message fails a row just as a
// changed code does.
TEST(MapExecError, EveryRowOfTheTable) {
  // Shared by the journal database, journal transition and not approved rows. A reused ID is a
  // JournalError too, but has its own code and text.
  const std::string not_recorded = "The desktop could not record this change. Nothing was changed.";
  // The kind of error decides the answer, not how it was made: ENOENT and a custom NotFound both
  // give "missing", EACCES and EPERM both give "permission_denied", and EIO, being neither, gives
  // "unavailable". Details such as "EXDEV" or "operation intent" are dropped from the message.
  // Only ExecError::invalid passes its reason through unchanged, even when it is empty.
  const std::vector<ExecCase> cases = {
      {"missing file", SafetyError::io(IoError::os(ENOENT)), {"missing", false, "The photo is no longer there."}},
      {"not found of our own making", SafetyError::io(IoError::custom(IoError::Kind::NotFound, "gone")),
       {"missing", false, "The photo is no longer there."}},
      {"access refused", SafetyError::io(IoError::os(EACCES)),
       {"permission_denied", true, "The desktop is not allowed to change this photo."}},
      {"operation not permitted", SafetyError::io(IoError::os(EPERM)),
       {"permission_denied", true, "The desktop is not allowed to change this photo."}},
      {"other i/o", SafetyError::io(IoError::os(EIO)),
       {"unavailable", true, "The photo could not be read. Nothing was changed."}},
      {"changed", SafetyError(SafetyError::Kind::ChangedSinceReview),
       {"modified", false, "The photo changed after it was reviewed."}},
      {"collision", SafetyError(SafetyError::Kind::DestinationExists),
       {"collision", false, "A file with that name already exists in the destination folder."}},
      {"link", SafetyError(SafetyError::Kind::LinkNotAllowed),
       {"unsupported", false, "This photo cannot be changed safely. Nothing was changed."}},
      {"outside", SafetyError(SafetyError::Kind::OutsideAuthorizedFolder),
       {"unsupported", false, "This photo cannot be changed safely. Nothing was changed."}},
      {"bad name", SafetyError(SafetyError::Kind::InvalidFilename),
       {"unsupported", false, "This photo cannot be changed safely. Nothing was changed."}},
      {"not a file", SafetyError(SafetyError::Kind::NotAFile),
       {"unsupported", false, "This photo cannot be changed safely. Nothing was changed."}},
      {"id reused", JournalError(JournalError::Kind::IdReusedWithDifferentIntent),
       {"idempotency_conflict", false, "This operation ID was already used for a different change."}},
      {"journal database", JournalError::database(sqlite::Error{5, 5, "database is locked"}),
       {"unavailable", true, not_recorded}},
      {"journal transition", JournalError(JournalError::Kind::InvalidTransition), {"unavailable", true, not_recorded}},
      {"trash unavailable", ExecError::trash(TrashFailure{TrashFailure::Kind::Unavailable, "no trash"}),
       {"unavailable", true, "Trash is not available on the desktop. The photo was not moved."}},
      {"trash move failed", ExecError::trash(TrashFailure{TrashFailure::Kind::MoveFailed, "EXDEV"}),
       {"unavailable", true, "The photo could not be moved to Trash. It was left in place."}},
      {"invalid", ExecError::invalid("destination folder is missing"),
       {"unsupported", false, "destination folder is missing"}},
      {"invalid without reason", ExecError::invalid(""), {"unsupported", false, ""}},
      {"not approved", ExecError::not_approved(), {"unavailable", true, not_recorded}},
      {"unreadable", ExecError::unreadable("operation intent"),
       {"unknown", false, "The stored operation could not be read."}},
      {"needs attention", ExecError::needs_attention("moved halfway"),
       {"unknown", false, "The result needs attention on the desktop before it can be retried."}},
  };
  for (const ExecCase& c : cases) {
    EXPECT_EQ(bridge::map_exec_error(c.error), c.expected) << c.name;
  }
}

// The trailing slash of "trips/beach.jpg/" is ignored, but "trips/.." does not fall back to
// "trips": a path that ends in no ordinary name gives "photo". The byte 0xFF cannot occur in
// UTF-8, so it is replaced by the three bytes of U+FFFD and the rest of the name is kept.
TEST(PlainFilename, LastNormalComponentOrPhoto) {
  const struct {
    std::string relative;
    std::string expected;
  } cases[] = {
      {"IMG_0001.jpg", "IMG_0001.jpg"},
      {"trips/2024/beach.jpg", "beach.jpg"},
      {"trips/beach.jpg/", "beach.jpg"},
      {"trips/..", "photo"},
      {"..", "photo"},
      {"", "photo"},
      {"/", "photo"},
      {std::string("bad\xff" "name.jpg"), "bad\xEF\xBF\xBDname.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::plain_filename(c.relative), c.expected) << c.relative;
}

TEST(NowUnix, ReadsTheWallClock) {
  const std::uint64_t now = bridge::now_unix();
  // Only a lower bound, so the test stays valid as time passes.
  EXPECT_GT(now, 1'700'000'000u);  // after 2023: not the 0 of a clock before 1970
}

TEST(ServiceError, BrowserFailuresMapByOneRule) {
  using browser::BrowseError;
  using pairing::ServiceError;
  EXPECT_EQ(bridge::service_error(BrowseError::FolderUnavailable), ServiceError::NotFound);
  EXPECT_EQ(bridge::service_error(BrowseError::NoVideoFrame), ServiceError::PosterUnavailable);
  // These four share one answer. The list is written by hand, so a new BrowseError is not covered
  // until it is added here and in the next test.
  for (BrowseError other : {BrowseError::TooLarge, BrowseError::TooManyFolders, BrowseError::Unsupported,
                            BrowseError::Unreadable}) {
    EXPECT_EQ(bridge::service_error(other), ServiceError::Unavailable);
  }
}

// Sends each kind through from_browse_error and then error_text, so a kind mapped to the wrong
// WorkspaceError shows up as a wrong text.
TEST(WorkspaceError, BrowserKindsKeepTheBrowserTexts) {
  using browser::BrowseError;
  for (BrowseError kind : {BrowseError::FolderUnavailable, BrowseError::TooLarge, BrowseError::TooManyFolders,
                           BrowseError::Unsupported, BrowseError::Unreadable, BrowseError::NoVideoFrame}) {
    EXPECT_EQ(error_text(from_browse_error(kind)), browser::browse_error_message(kind));
  }
  // These two are compared with literals, having no browser text to match. UnknownFolder answers
  // with a bare token, not a sentence.
  EXPECT_EQ(error_text(WorkspaceError::Unavailable), "The desktop workspace is unavailable. Restart the desktop app.");
  EXPECT_EQ(error_text(WorkspaceError::UnknownFolder), "unknown_folder");
}

}  // namespace
}  // namespace sorvane::workspace
