/*
 * Fixes the texts and the accessors of ExecError, which carries failures of the filesystem checks,
 * the journal and the Trash as well as the executor's own refusals. Whole texts are compared
 * because the executor tests expect the same strings both from execute() and as the note kept in
 * the journal row.
 */
#include "sorvane/desktop/exec_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace sorvane::executor {
namespace {

using journal::JournalError;

TEST(ExecError, DisplayTexts) {
  struct Case {
    const char* name;
    ExecError error;
    ExecError::Kind kind;
    std::string text;
  };
  // A safety error that holds an I/O error reads "filesystem check failed", any other one here
  // "filesystem safety check failed". A Trash failure shows its own message with no prefix. The
  // EACCES text is taken from os_error_text(), so the system's wording is not fixed here.
  const std::vector<Case> cases = {
      {"safety", ExecError(SafetyError(SafetyError::Kind::ChangedSinceReview)), ExecError::Kind::Safety,
       "filesystem safety check failed: ChangedSinceReview"},
      {"safety io", ExecError(SafetyError::io(IoError::os(EACCES))), ExecError::Kind::Safety,
       "filesystem check failed: " + os_error_text(EACCES)},
      {"journal", ExecError(JournalError(JournalError::Kind::IdReusedWithDifferentIntent)), ExecError::Kind::Journal,
       "operation journal error: IdReusedWithDifferentIntent"},
      {"journal database", ExecError(JournalError::database(sqlite::Error{5, 5, "database is locked"})),
       ExecError::Kind::Journal, "operation journal error: Database(database is locked)"},
      {"trash", ExecError::trash({TrashFailure::Kind::Unavailable, "Trash unavailable: no verified Trash folder"}),
       ExecError::Kind::Trash, "Trash unavailable: no verified Trash folder"},
      {"invalid", ExecError::invalid("file is already in that folder"), ExecError::Kind::Invalid,
       "invalid operation: file is already in that folder"},
      {"invalid with empty reason", ExecError::invalid(""), ExecError::Kind::Invalid, "invalid operation: "},
      {"not approved", ExecError::not_approved(), ExecError::Kind::NotApproved, "operation has not been approved"},
      {"unreadable", ExecError::unreadable("operation intent"), ExecError::Kind::Unreadable,
       "stored operation data is unreadable: operation intent"},
      {"needs attention", ExecError::needs_attention("the file moved"), ExecError::Kind::NeedsAttention,
       "needs attention: the file moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(ExecError, WrappedErrorsStayInspectable) {
  // This form of initialisation compiles only while the conversion from SafetyError is implicit.
  const ExecError safety = SafetyError(SafetyError::Kind::DestinationExists);
  ASSERT_NE(safety.safety(), nullptr);
  EXPECT_TRUE(safety.safety()->is(SafetyError::Kind::DestinationExists));
  // The accessor of a kind that is not held gives null, so a caller must test the pointer before
  // using it.
  EXPECT_EQ(safety.journal(), nullptr);
  EXPECT_EQ(safety.detail(), "");

  const ExecError journal = JournalError(JournalError::Kind::UnknownOperation);
  ASSERT_NE(journal.journal(), nullptr);
  EXPECT_EQ(journal.journal()->kind(), JournalError::Kind::UnknownOperation);

  const ExecError trash = ExecError::trash({TrashFailure::Kind::MoveFailed, "move to Trash failed: x"});
  ASSERT_NE(trash.trash_failure(), nullptr);
  EXPECT_EQ(trash.trash_failure()->kind, TrashFailure::Kind::MoveFailed);
  EXPECT_EQ(trash.safety(), nullptr);

  EXPECT_EQ(ExecError::needs_attention("gone").detail(), "gone");
  EXPECT_TRUE(ExecError::not_approved().is(ExecError::Kind::NotApproved));
  EXPECT_EQ(ExecError::unreadable("a"), ExecError::unreadable("a"));
  // Equality takes in the kind as well as the detail: both errors carry "a" and still differ.
  EXPECT_NE(ExecError::unreadable("a"), ExecError::needs_attention("a"));
}

}  // namespace
}  // namespace sorvane::executor
