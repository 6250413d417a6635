// Moving reviewed files into the Trash folders and back, with real folders:
// tokens, verified moves and receipts, the order in which Trash folders are
// tried, the desktop's .trashinfo records, and restores that never replace
// anything. A second volume is a tmpfs mounted in a private mount namespace;
// where the process may not mount, those cases skip and run again as root of
// namespaces of their own (TrashOtherVolumeTest.*.namespaced).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sorvane/base/io_error.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/trash.h"
#include "temp_dir.h"
#include "trash_test_support.h"

namespace sorvane {
namespace {

using testing::EnvGuard;
using testing::kHint;
using testing::kOtherUser;
using testing::names_in;
using testing::OpenDirHookGuard;
using testing::TempDir;
using testing::TrashHookGuard;
using testing::trashes_name;

// Runs once before any test (and before any thread exists, which unshare
// requires): a private mount namespace, so a test may mount a tmpfs that no
// other process sees.
class MountNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    available = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  static inline bool available = false;
};
::testing::Environment* const mount_namespace = ::testing::AddGlobalTestEnvironment(new MountNamespace);

trash::VolumeHooksForTest volume_root_gives(std::expected<std::optional<std::string>, std::string> answer) {
  trash::VolumeHooksForTest hooks;
  hooks.volume_root = [answer](std::string_view) { return answer; };
  return hooks;
}

// `text` with every decimal digit written as "9", to compare a text's shape.
std::string shape_of(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= '0' && c <= '9') c = '9';
  }
  return out;
}

// A token: a version 4 UUID as 32 lowercase hex digits, "-", the name.
bool is_token_for(std::string_view token, std::string_view name) {
  if (token.size() != 33 + name.size() || token[32] != '-' || token.substr(33) != name) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = token[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return token[12] == '4' && std::string_view("89ab").find(token[16]) != std::string_view::npos;
}

std::string trash_error_text(const SafetyError& error) { return TrashError(error).text(); }

// Every test gets a data home with the user's Trash, a staged Trash folder
// and an opened folder "photos", all in one temporary folder (one volume).
class TrashMovesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    tmp_.make_dir("home");
    tmp_.make_dir("data/Trash/files");
    tmp_.make_dir("data/Trash/info");
    tmp_.make_dir("data/app/trash");
    tmp_.make_dir("photos/sub");
    ::setenv("HOME", tmp_.join("home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", tmp_.join("data").c_str(), 1);
  }
  void TearDown() override { ::umask(old_umask_); }

  std::string user_path() const { return tmp_.join("data/Trash/files"); }
  std::string info_path() const { return tmp_.join("data/Trash/info"); }
  std::string staged_path() const { return tmp_.join("data/app/trash"); }

  CompositeTrash open_both() const { return CompositeTrash::open(user_path(), staged_path()); }
  CompositeTrash open_staged_only() const { return CompositeTrash::open(std::nullopt, staged_path()); }

  AuthorizedFolder photos() const { return authorize(tmp_.join("photos")); }
  static AuthorizedFolder authorize(const std::string& path) {
    auto folder = AuthorizedFolder::authorize(path);
    EXPECT_TRUE(folder.has_value()) << path;
    return *folder;
  }
  FileSnapshot photo(const std::string& relative, std::string_view content = "pixels") const {
    tmp_.write_file("photos/" + relative, content);
    auto snapshot = photos().snapshot(relative);
    EXPECT_TRUE(snapshot.has_value()) << relative;
    return *snapshot;
  }

  EnvGuard env_;
  TempDir tmp_;
  mode_t old_umask_ = 0;
};

// ---- parent_dir and move_into ------------------------------------------------------------

TEST_F(TrashMovesTest, ParentDirOpensTheHoldingFolder) {
  tmp_.make_symlink(tmp_.join("photos/sub"), "photos/link");
  const auto folder = photos();
  struct Case {
    const char* relative;
    std::string dir;  // empty: fails
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a.jpg", tmp_.join("photos"), "a.jpg", ""},
      {"sub/a.jpg", tmp_.join("photos/sub"), "a.jpg", ""},
      {"sub//a.jpg", tmp_.join("photos/sub"), "a.jpg", ""},
      {"", "", "", "move to Trash failed: path has no file name"},
      {"/", "", "", "move to Trash failed: path has no file name"},
      {"sub/..", "", "", "move to Trash failed: path has no file name"},
      {".", "", "", "move to Trash failed: path has no file name"},
      {"missing/a.jpg", "", "", trash_error_text(SafetyError::io(IoError::os(ENOENT)))},
      {"link/a.jpg", "", "", trash_error_text(SafetyErrorKind::LinkNotAllowed)},
      {"../photos/a.jpg", "", "", trash_error_text(SafetyErrorKind::InvalidRelativePath)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto parent = trash::parent_dir(folder, c.relative);
    if (c.dir.empty()) {
      ASSERT_FALSE(parent.has_value());
      EXPECT_EQ(parent.error().text(), c.error);
      EXPECT_TRUE(parent.error().is(TrashErrorKind::MoveFailed));
    } else {
      ASSERT_TRUE(parent.has_value()) << parent.error().text();
      EXPECT_EQ(parent->dir.path(), c.dir);
      EXPECT_EQ(parent->name, c.name);
    }
  }
}

TEST_F(TrashMovesTest, MoveIntoGivesAReceiptOfTheVerifiedItem) {
  const auto before = photo("sub/IMG 1.jpg", "reviewed pixels");
  const auto staged = authorize(staged_path());
  auto receipt = trash::move_into(staged, photos(), before, "staged");
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();

  EXPECT_EQ(receipt->provider, "staged");
  EXPECT_TRUE(is_token_for(receipt->token, "IMG 1.jpg")) << receipt->token;
  EXPECT_EQ(receipt->location, staged_path() + "/" + receipt->token);
  EXPECT_EQ(receipt->snapshot, before.encode());
  EXPECT_TRUE(receipt->restorable);
  EXPECT_FALSE(tmp_.exists("photos/sub/IMG 1.jpg"));
  EXPECT_EQ(tmp_.read_file("data/app/trash/" + receipt->token), "reviewed pixels");
  EXPECT_EQ(names_in(info_path()), std::vector<std::string>{}) << "move_into alone writes no desktop record";
}

TEST_F(TrashMovesTest, EquallyNamedFilesGetTheirOwnTokens) {
  const auto trash = open_staged_only();
  const auto first = photo("a.jpg", "first");
  const auto second = photo("sub/a.jpg", "second");
  auto one = trash.move_to_trash(photos(), first);
  auto two = trash.move_to_trash(photos(), second);
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_NE(one->token, two->token);
  EXPECT_EQ(tmp_.read_file("data/app/trash/" + one->token), "first");
  EXPECT_EQ(tmp_.read_file("data/app/trash/" + two->token), "second");
}

// ---- Which Trash takes the file ------------------------------------------------------------

TEST_F(TrashMovesTest, UserTrashComesFirstAndIsRecordedForTheDesktop) {
  for (bool info_exists : {true, false}) {
    SCOPED_TRACE(info_exists ? "info folder exists" : "info folder is created");
    if (!info_exists) {
      ASSERT_EQ(::rmdir(info_path().c_str()), 0);
    }
    const auto before = photo("sub/holiday 100%.jpg");
    auto receipt = open_both().move_to_trash(photos(), before);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
    EXPECT_EQ(receipt->provider, "user_trash");
    EXPECT_EQ(receipt->location, user_path() + "/" + receipt->token);
    EXPECT_TRUE(tmp_.exists("data/Trash/files/" + receipt->token));

    struct stat st{};
    ASSERT_EQ(::stat(info_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, info_exists ? 0755u : 0700u);
    const std::string record = tmp_.read_file("data/Trash/info/" + receipt->token + ".trashinfo");
    const std::string path = tmp_.join("photos/sub/holiday%20100%25.jpg");
    const std::string head = "[Trash Info]\nPath=" + path + "\nDeletionDate=";
    ASSERT_TRUE(record.starts_with(head)) << record;
    EXPECT_EQ(shape_of(record.substr(head.size())), "9999-99-99T99:99:99\n");
    ASSERT_EQ(::unlink((info_path() + "/" + receipt->token + ".trashinfo").c_str()), 0);
  }
}

// On a fresh account the desktop's Trash does not exist yet: it is made, and
// a deleted photo lands there, where the desktop shows it, not in the
// application's own folder.
TEST_F(TrashMovesTest, FreshAccountGetsTheDesktopTrash) {
  ASSERT_EQ(::rmdir(info_path().c_str()), 0);
  ASSERT_EQ(::rmdir(user_path().c_str()), 0);
  ASSERT_EQ(::rmdir(tmp_.join("data/Trash").c_str()), 0);
  const auto trash = CompositeTrash::open(CompositeTrash::user_trash_dir(), staged_path());
  auto receipt = trash.move_to_trash(photos(), photo("a.jpg"));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_EQ(receipt->provider, "user_trash");
  EXPECT_TRUE(tmp_.exists("data/Trash/files/" + receipt->token));
  EXPECT_TRUE(tmp_.exists("data/Trash/info/" + receipt->token + ".trashinfo"));
  EXPECT_EQ(names_in(staged_path()), std::vector<std::string>{});
}

TEST_F(TrashMovesTest, TrashInfoEncodesEveryUnsafeByte) {
  const std::string text = trash::trash_info_text("/a b/\xff%#?\n/x-y_z.~", 0);
  EXPECT_TRUE(text.starts_with("[Trash Info]\nPath=/a%20b/%FF%25%23%3F%0A/x-y_z.~\nDeletionDate=")) << text;
}

TEST_F(TrashMovesTest, WithoutTheUserTrashTheStagedFolderTakesItUnrecorded) {
  const auto before = photo("a.jpg");
  auto receipt = open_staged_only().move_to_trash(photos(), before);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_EQ(receipt->provider, "staged");
  EXPECT_EQ(names_in(tmp_.join("data/app")), std::vector<std::string>{"trash"});
  EXPECT_EQ(names_in(info_path()), std::vector<std::string>{});
}

TEST_F(TrashMovesTest, UserTrashFailureWithTheFileIntactIsDropped) {
  const auto trash = open_both();
  // The opened user Trash folder disappears: the rename into it fails, the
  // photo stays where it was.
  ASSERT_EQ(::rmdir(user_path().c_str()), 0);
  const auto before = photo("a.jpg");
  auto receipt = trash.move_to_trash(photos(), before);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_EQ(receipt->provider, "staged");
}

TEST_F(TrashMovesTest, FileNotAsReviewedIsNotMovedAnywhere) {
  struct Case {
    const char* label;
    std::function<void(const TempDir&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"content changed", [](const TempDir& t) { t.append_file("photos/a.jpg", "more"); },
       trash_error_text(SafetyErrorKind::ChangedSinceReview)},
      {"replaced by an equal copy",
       [](const TempDir& t) {
         t.write_file("photos/copy", "pixels");
         ASSERT_EQ(::rename(t.join("photos/copy").c_str(), t.join("photos/a.jpg").c_str()), 0);
       },
       trash_error_text(SafetyErrorKind::ChangedSinceReview)},
      {"gone", [](const TempDir& t) { ASSERT_EQ(::unlink(t.join("photos/a.jpg").c_str()), 0); },
       trash_error_text(SafetyError::io(IoError::os(ENOENT)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = photo("a.jpg");
    c.change(tmp_);
    auto receipt = open_both().move_to_trash(photos(), before);
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error().text(), c.error);
    EXPECT_EQ(names_in(user_path()), std::vector<std::string>{});
    EXPECT_EQ(names_in(staged_path()), std::vector<std::string>{});
    EXPECT_EQ(names_in(info_path()), std::vector<std::string>{});
  }
}

// The reviewed photo is swapped for another file after it was verified and
// before the rename: the impostor lands in the Trash, the proof after the
// move refuses it, and the item stays there under its token. The reviewed
// photo is no longer in its place, so no later Trash may be tried.
TEST_F(TrashMovesTest, FileSwappedDuringTheMoveStaysInTheTrashAndNoOtherTrashIsTried) {
  tmp_.make_dir("vol");
  const std::string volume_trash = "vol/" + trashes_name();
  struct Case {
    const char* label;
    bool user;
    trash::VolumeHooksForTest hooks;
    std::string trash_dir;  // where the impostor lands, relative to the temporary folder
    std::string info_dir;   // the desktop records beside it
  };
  const std::vector<Case> cases = {
      {"user Trash", true, {}, "data/Trash/files", "data/Trash/info"},
      {"volume Trash", false, volume_root_gives(std::optional<std::string>(tmp_.join("vol"))),
       volume_trash + "/files", volume_trash + "/info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TrashHookGuard volume_guard(c.hooks);
    const auto trash = c.user ? open_both() : open_staged_only();
    const auto before = photo("sub/a.jpg", "reviewed");
    int opens = 0;
    OpenDirHookGuard swap([&](std::string_view relative) {
      if (relative != "sub" || ++opens != 1) return;
      ASSERT_EQ(::rename(tmp_.join("photos/sub/a.jpg").c_str(), tmp_.join("photos/sub/kept.jpg").c_str()), 0);
      tmp_.write_file("photos/sub/a.jpg", "impostor");
    });

    auto receipt = trash.move_to_trash(photos(), before);
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error(), TrashError::move_failed("the file in Trash does not match the reviewed file"))
        << receipt.error().text();
    const auto landed = names_in(tmp_.join(c.trash_dir));
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_TRUE(is_token_for(landed[0], "a.jpg")) << landed[0];
    EXPECT_EQ(tmp_.read_file(c.trash_dir + "/" + landed[0]), "impostor");
    EXPECT_EQ(names_in(tmp_.join(c.info_dir)), std::vector<std::string>{}) << "no desktop record of an unproven item";
    EXPECT_EQ(opens, 1) << "no later Trash was tried";
    EXPECT_EQ(names_in(staged_path()), std::vector<std::string>{});
    EXPECT_EQ(tmp_.read_file("photos/sub/kept.jpg"), "reviewed");

    ASSERT_EQ(::unlink(tmp_.join(c.trash_dir + "/" + landed[0]).c_str()), 0);
    ASSERT_EQ(::unlink(tmp_.join("photos/sub/kept.jpg").c_str()), 0);
  }
}

TEST_F(TrashMovesTest, NoTrashFolderAtAll) {
  const auto before = photo("a.jpg");
  auto receipt = CompositeTrash::open(std::nullopt, tmp_.join("missing")).move_to_trash(photos(), before);
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error(), TrashError::unavailable("no verified Trash folder is configured"));
  EXPECT_TRUE(tmp_.exists("photos/a.jpg"));
}

// A name may take all of the 255 bytes a name may have, and its display form
// three times as many: the token keeps as much of it as lets the token and
// the desktop's record beside it ("<token>.trashinfo") each fit, cut between
// two characters, and undo gives the file back its whole name.
TEST_F(TrashMovesTest, LongNamesFitTheTrashAndComeBackWhole) {
  const std::string e_acute = "\xC3\xA9";
  const std::string fffd = "\xEF\xBF\xBD";
  auto times = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* label;
    std::string name;
    std::string kept;  // what the token keeps of the name
  };
  const std::vector<Case> cases = {
      {"212 bytes: kept whole", std::string(208, 'n') + ".jpg", std::string(208, 'n') + ".jpg"},
      {"213 bytes", std::string(209, 'n') + ".jpg", std::string(209, 'n') + ".jp"},
      {"255 bytes", std::string(251, 'n') + ".jpg", std::string(212, 'n')},
      {"a two-byte character across the cut", "a" + times(e_acute, 110) + ".jpg", "a" + times(e_acute, 105)},
      {"two-byte characters up to the cut", times(e_acute, 110) + ".jpg", times(e_acute, 106)},
      {"Latin-1 bytes", times("\xE9", 80) + ".jpg", times(fffd, 70)},
      {"255 Latin-1 bytes", times("\xE9", 251) + ".jpg", times(fffd, 70)},
  };
  const auto trash = open_both();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = photo(c.name, c.label);
    auto receipt = trash.move_to_trash(photos(), before);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
    EXPECT_EQ(receipt->provider, "user_trash");
    EXPECT_TRUE(is_token_for(receipt->token, c.kept)) << receipt->token;
    EXPECT_LE(receipt->token.size() + std::string_view(".trashinfo").size(), 255u);
    EXPECT_TRUE(tmp_.exists("data/Trash/files/" + receipt->token));
    const std::string record = tmp_.read_file("data/Trash/info/" + receipt->token + ".trashinfo");
    EXPECT_TRUE(record.starts_with("[Trash Info]\nPath=" + tmp_.join("photos/"))) << record;
    EXPECT_GT(record.size(), c.name.size()) << "the record names the whole original path";

    ASSERT_TRUE(trash.restore(photos(), *receipt, c.name).has_value());
    EXPECT_EQ(tmp_.read_file("photos/" + c.name), c.label);
    EXPECT_EQ(names_in(user_path()), std::vector<std::string>{});
    EXPECT_EQ(names_in(info_path()), std::vector<std::string>{});
  }
}

// ---- Restore ---------------------------------------------------------------------------------

TEST_F(TrashMovesTest, RestoreBringsTheFileBackAndClearsTheDesktopRecord) {
  tmp_.make_dir("vol");
  struct Case {
    const char* label;
    bool user;
    trash::VolumeHooksForTest hooks;
    const char* provider;
    std::string trash_dir;
  };
  const std::vector<Case> cases = {
      {"user", true, {}, "user_trash", user_path()},
      {"staged", false, {}, "staged", staged_path()},
      // A volume folder standing in for another volume, with no user Trash.
      {"volume", false, volume_root_gives(std::optional<std::string>(tmp_.join("vol"))), "volume_trash",
       tmp_.join("vol/" + trashes_name() + "/files")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TrashHookGuard guard(c.hooks);
    const auto trash = c.user ? open_both() : open_staged_only();
    const auto before = photo("sub/a.jpg", c.label);
    auto receipt = trash.move_to_trash(photos(), before);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
    EXPECT_EQ(receipt->provider, c.provider);
    EXPECT_EQ(receipt->location, c.trash_dir + "/" + receipt->token);
    const std::string record = c.trash_dir + "/../info/" + receipt->token + ".trashinfo";
    EXPECT_EQ(::access(record.c_str(), F_OK) == 0, std::string(c.provider) != "staged");

    auto restored = trash.restore(photos(), *receipt, "sub/a.jpg");
    ASSERT_TRUE(restored.has_value()) << restored.error().text();
    EXPECT_EQ(tmp_.read_file("photos/sub/a.jpg"), c.label);
    EXPECT_EQ(names_in(c.trash_dir), std::vector<std::string>{});
    EXPECT_NE(::access(record.c_str(), F_OK), 0);
    ASSERT_TRUE(photos().verify_unchanged(before).has_value());
  }
}

TEST_F(TrashMovesTest, RestoreRefusals) {
  struct Case {
    const char* label;
    // Changes the receipt or the folders after the move; returns the restore path.
    std::function<std::string(TrashReceipt&, const TempDir&)> arrange;
    std::function<TrashError(const TrashReceipt&)> expected;
    bool item_stays_in_trash;
  };
  const auto not_offered = [](const TrashReceipt& r) {
    return TrashError::unavailable("restore is not offered; recover it manually from " + r.location);
  };
  const auto not_found = [](const TrashReceipt&) { return TrashError(SafetyError::io(IoError::os(ENOENT))); };
  const auto remove_item = [](const TrashReceipt& r, const TempDir& t) {
    EXPECT_EQ(::unlink(t.join("data/app/trash/" + r.token).c_str()), 0);
  };
  const std::vector<Case> cases = {
      // The Trash was emptied: there is nothing left to look for.
      {"item removed from the Trash",
       [&](TrashReceipt& r, const TempDir& t) {
         remove_item(r, t);
         return std::string("a.jpg");
       },
       [](const TrashReceipt&) { return TrashError::unavailable("the moved file is no longer there"); }, false},
      // Only the item's own absence counts: a folder gone, or another one in
      // its place, is not an emptied Trash.
      {"Trash folder removed as a whole",
       [&](TrashReceipt& r, const TempDir& t) {
         remove_item(r, t);
         EXPECT_EQ(::rmdir(t.join("data/app/trash").c_str()), 0);
         return std::string("a.jpg");
       },
       not_found, false},
      {"Trash folder replaced by an empty one",
       [](TrashReceipt&, const TempDir& t) {
         EXPECT_EQ(::rename(t.join("data/app/trash").c_str(), t.join("data/app/trash-aside").c_str()), 0);
         t.make_dir("data/app/trash");
         return std::string("a.jpg");
       },
       not_found, false},
      {"name taken again",
       [](TrashReceipt&, const TempDir& t) {
         t.write_file("photos/a.jpg", "newcomer");
         return std::string("a.jpg");
       },
       [](const TrashReceipt&) { return TrashError(SafetyErrorKind::DestinationExists); }, true},
      {"item changed in the Trash",
       [](TrashReceipt& r, const TempDir& t) {
         t.append_file("data/app/trash/" + r.token, "!");
         return std::string("a.jpg");
       },
       [](const TrashReceipt&) { return TrashError(SafetyErrorKind::ChangedSinceReview); }, true},
      {"snapshot text damaged",
       [](TrashReceipt& r, const TempDir&) {
         r.snapshot = "not a snapshot";
         return std::string("a.jpg");
       },
       [](const TrashReceipt&) { return TrashError(SafetyErrorKind::ChangedSinceReview); }, true},
      {"not restorable",
       [](TrashReceipt& r, const TempDir&) {
         r.restorable = false;
         return std::string("a.jpg");
       },
       not_offered, true},
      {"unknown provider",
       [](TrashReceipt& r, const TempDir&) {
         r.provider = "os_trash";
         return std::string("a.jpg");
       },
       not_offered, true},
      {"destination folder missing", [](TrashReceipt&, const TempDir&) { return std::string("gone/a.jpg"); },
       [](const TrashReceipt&) { return TrashError(SafetyError::io(IoError::os(ENOENT))); }, true},
      {"no file name", [](TrashReceipt&, const TempDir&) { return std::string("sub/.."); },
       [](const TrashReceipt&) { return TrashError::move_failed("path has no file name"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto trash = open_staged_only();
    auto receipt = trash.move_to_trash(photos(), photo("a.jpg"));
    ASSERT_TRUE(receipt.has_value());
    TrashReceipt changed = *receipt;
    const std::string restore_path = c.arrange(changed, tmp_);
    const auto newcomer = tmp_.exists("photos/a.jpg") ? std::optional(tmp_.read_file("photos/a.jpg")) : std::nullopt;
    const auto photos_before = names_in(tmp_.join("photos"));
    const auto trash_before = names_in(staged_path());

    auto restored = trash.restore(photos(), changed, restore_path);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error(), c.expected(changed)) << restored.error().text();
    EXPECT_EQ(tmp_.exists("data/app/trash/" + receipt->token), c.item_stays_in_trash);
    EXPECT_EQ(names_in(tmp_.join("photos")), photos_before) << "nothing moved or made";
    EXPECT_EQ(names_in(staged_path()), trash_before);
    if (newcomer) {
      EXPECT_EQ(tmp_.read_file("photos/a.jpg"), *newcomer);
    }
    for (const char* folder : {"data/app/trash", "data/app/trash-aside"}) {
      ::unlink(tmp_.join(std::string(folder) + "/" + receipt->token).c_str());
      ::rmdir(tmp_.join(folder).c_str());
    }
    tmp_.make_dir("data/app/trash");
    ::unlink(tmp_.join("photos/a.jpg").c_str());
  }
}

// Root reads every file: under root, CTest runs this case as an ordinary
// account (TrashMovesTest.RestoreOfAnUnreadableItemFails.unprivileged).
TEST_F(TrashMovesTest, RestoreOfAnUnreadableItemFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file; the case runs as an ordinary account";
  const auto trash = open_staged_only();
  auto receipt = trash.move_to_trash(photos(), photo("a.jpg"));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  const std::string item = staged_path() + "/" + receipt->token;
  ASSERT_EQ(::chmod(item.c_str(), 0), 0);
  auto restored = trash.restore(photos(), *receipt, "a.jpg");
  ::chmod(item.c_str(), 0644);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error(), TrashError(SafetyError::io(IoError::os(EACCES)))) << restored.error().text();
  EXPECT_TRUE(tmp_.exists("data/app/trash/" + receipt->token));
  EXPECT_FALSE(tmp_.exists("photos/a.jpg"));
}

TEST_F(TrashMovesTest, RestoreNotOfferedWithoutTheReceiptsFolder) {
  auto receipt = open_both().move_to_trash(photos(), photo("a.jpg"));
  ASSERT_TRUE(receipt.has_value());
  const auto not_offered =
      TrashError::unavailable("restore is not offered; recover it manually from " + receipt->location);
  EXPECT_EQ(open_staged_only().restore(photos(), *receipt, "a.jpg").error(), not_offered);

  TrashReceipt staged = *receipt;
  staged.provider = "staged";
  EXPECT_EQ(CompositeTrash::open(user_path(), tmp_.join("missing")).restore(photos(), staged, "a.jpg").error(),
            not_offered);

  TrashReceipt volume = *receipt;
  volume.provider = "volume_trash";
  {
    TrashHookGuard guard(volume_root_gives(std::optional<std::string>()));
    EXPECT_EQ(open_both().restore(photos(), volume, "a.jpg").error(), not_offered);
  }
  for (int code : {EPERM, EACCES}) {
    const std::string failure = "/v: " + os_error_text(code);
    TrashHookGuard guard(volume_root_gives(std::unexpected(failure)));
    EXPECT_EQ(open_both().restore(photos(), volume, "a.jpg").error(),
              TrashError::unavailable("disk Trash: " + failure + (code == EPERM ? kHint : "")));
  }
  EXPECT_TRUE(tmp_.exists("data/Trash/files/" + receipt->token));
}

TEST_F(TrashMovesTest, NameThatIsNotUtf8RoundTrips) {
  const std::string name = "bad\xff.jpg";
  const auto trash = open_staged_only();
  auto receipt = trash.move_to_trash(photos(), photo(name));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_TRUE(receipt->token.ends_with("-bad\xEF\xBF\xBD.jpg")) << receipt->token;
  EXPECT_TRUE(receipt->location.ends_with(receipt->token));
  ASSERT_TRUE(trash.restore(photos(), *receipt, name).has_value());
  EXPECT_EQ(tmp_.read_file("photos/" + name), "pixels");
}

// The receipt keeps where the item lies byte for byte; people are shown it in
// display form.
TEST_F(TrashMovesTest, ATrashFolderWhosePathIsNotUtf8IsNamedExactly) {
  tmp_.make_dir("tr\xe9sor");
  const auto trash = CompositeTrash::open(std::nullopt, tmp_.join("tr\xe9sor"));
  auto receipt = trash.move_to_trash(photos(), photo("a.jpg"));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_EQ(receipt->location, tmp_.join("tr\xe9sor") + "/" + receipt->token);
  TrashReceipt kept = *receipt;
  kept.restorable = false;
  EXPECT_EQ(trash.restore(photos(), kept, "a.jpg").error(),
            TrashError::unavailable("restore is not offered; recover it manually from " + tmp_.path() +
                                    "/tr\xEF\xBF\xBDsor/" + receipt->token));
  ASSERT_TRUE(trash.restore(photos(), *receipt, "a.jpg").has_value());
  EXPECT_EQ(tmp_.read_file("photos/a.jpg"), "pixels");
}

// ---- A real second volume --------------------------------------------------------------------

class TrashOtherVolumeTest : public TrashMovesTest {
 protected:
  void SetUp() override {
    if (!MountNamespace::available) GTEST_SKIP() << "this process may not mount a file system; these cases run as root of namespaces of their own";
    TrashMovesTest::SetUp();
    tmp_.make_dir("vol");
    ASSERT_EQ(::mount("tmpfs", volume().c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
    tmp_.make_dir("vol/photos");
  }
  void TearDown() override {
    if (mounted_) ::umount2(volume().c_str(), MNT_DETACH);
    TrashMovesTest::TearDown();
  }
  std::string volume() const { return tmp_.join("vol"); }
  // Writes vol/photos/a.jpg ("far away"); gives the opened photos folder
  // and the photo's snapshot.
  std::pair<AuthorizedFolder, FileSnapshot> photo_on_volume() const {
    tmp_.write_file("vol/photos/a.jpg", "far away");
    auto folder = authorize(volume() + "/photos");
    auto before = folder.snapshot("a.jpg");
    EXPECT_TRUE(before.has_value());
    return {std::move(folder), before.value()};
  }
  std::string per_user() const { return volume() + "/" + trashes_name() + "/files"; }

  bool mounted_ = false;
};

// While it lives, the calling thread holds neither CAP_DAC_OVERRIDE nor
// CAP_DAC_READ_SEARCH in its effective set, so that root meets a folder's
// mode as any other account does; they are raised again when it ends.
// Nothing changes for a thread that holds neither.
class FolderModesBindThisThread {
 public:
  FolderModesBindThisThread() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      lowered[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    }
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~FolderModesBindThisThread() {
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
  }
  FolderModesBindThisThread(const FolderModesBindThisThread&) = delete;
  FolderModesBindThisThread& operator=(const FolderModesBindThisThread&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool lowered_ = false;
};

// Removes `path` and everything below it; links are removed, not followed.
void remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

TEST_F(TrashOtherVolumeTest, VolumeRootIsTheMountPoint) {
  EXPECT_EQ(CompositeTrash::volume_root(volume()).value(), std::optional<std::string>(volume()));
  EXPECT_EQ(CompositeTrash::volume_root(volume() + "/photos").value(), std::optional<std::string>(volume()));
  EXPECT_EQ(CompositeTrash::volume_root(tmp_.join("photos")).value(), std::nullopt);
}

TEST_F(TrashOtherVolumeTest, PhotoGoesToItsVolumesTrashAndBack) {
  const auto [folder, before] = photo_on_volume();
  const auto trash = open_both();

  // The user's Trash lies on the other volume: its rename fails, the photo
  // is intact, so the volume Trash (created now) takes it.
  auto receipt = trash.move_to_trash(folder, before);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_EQ(receipt->provider, "volume_trash");
  EXPECT_EQ(receipt->location, per_user() + "/" + receipt->token);
  EXPECT_EQ(names_in(user_path()), std::vector<std::string>{});
  EXPECT_EQ(names_in(staged_path()), std::vector<std::string>{});
  struct stat st{};
  ASSERT_EQ(::stat(per_user().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string record = volume() + "/" + trashes_name() + "/info/" + receipt->token + ".trashinfo";
  EXPECT_TRUE(tmp_.read_file("vol/" + trashes_name() + "/info/" + receipt->token + ".trashinfo")
                  .starts_with("[Trash Info]\nPath=" + volume() + "/photos/a.jpg\n"));
  EXPECT_FALSE(CompositeTrash::disk_access_blocked(folder));

  auto restored = trash.restore(folder, *receipt, "a.jpg");
  ASSERT_TRUE(restored.has_value()) << restored.error().text();
  EXPECT_EQ(tmp_.read_file("vol/photos/a.jpg"), "far away");
  EXPECT_EQ(names_in(per_user()), std::vector<std::string>{});
  EXPECT_NE(::access(record.c_str(), F_OK), 0);
}

// The photo lies on another volume than every Trash folder here, so each
// rename into one fails (EXDEV) and leaves it intact.
TEST_F(TrashOtherVolumeTest, VolumeFailureIsReportedBesideTheStagedFailure) {
  const std::string staged_text = "filesystem check failed: " + os_error_text(EXDEV);
  const std::string eperm = "/v: " + os_error_text(EPERM);
  const std::string eacces = "/v: " + os_error_text(EACCES);
  struct Case {
    const char* label;
    trash::VolumeHooksForTest hooks;
    bool staged;
    TrashError expected;
  };
  trash::VolumeHooksForTest same_volume_folder;
  const std::string volume_dir = tmp_.join("other");
  tmp_.make_dir("other");
  same_volume_folder.volume_root = [volume_dir](std::string_view) {
    return std::expected<std::optional<std::string>, std::string>(volume_dir);
  };
  const std::vector<Case> cases = {
      {"lookup refused with EPERM", volume_root_gives(std::unexpected(eperm)), true,
       TrashError::move_failed(staged_text + "; disk Trash: " + eperm + kHint)},
      {"lookup refused with EACCES", volume_root_gives(std::unexpected(eacces)), true,
       TrashError::move_failed(staged_text + "; disk Trash: " + eacces)},
      {"move into the volume Trash failed", same_volume_folder, true,
       TrashError::move_failed(staged_text + "; disk Trash: move to Trash failed: " + staged_text)},
      {"no volume Trash", volume_root_gives(std::optional<std::string>()), true,
       TrashError::move_failed(staged_text)},
      {"no staged folder drops the volume text", volume_root_gives(std::unexpected(eperm)), false,
       TrashError::unavailable("no verified Trash folder is configured")},
  };
  const auto [folder, before] = photo_on_volume();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TrashHookGuard guard(c.hooks);
    const auto trash = c.staged ? open_both() : CompositeTrash::open(user_path(), tmp_.join("missing"));
    auto receipt = trash.move_to_trash(folder, before);
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error(), c.expected) << receipt.error().text();
    EXPECT_EQ(tmp_.read_file("vol/photos/a.jpg"), "far away");
  }
}

TEST_F(TrashOtherVolumeTest, RefusedVolumeTrashAndFailedStagedFolderAreBothReported) {
  if (!testing::may_give_away()) GTEST_SKIP() << testing::kNeedsRoot;
  tmp_.make_dir("vol/" + trashes_name() + "/files");
  ASSERT_EQ(::chown(per_user().c_str(), kOtherUser, kOtherUser), 0);
  tmp_.write_file("vol/photos/a.jpg", "far away");
  const auto folder = authorize(volume() + "/photos");
  auto before = folder.snapshot("a.jpg");
  ASSERT_TRUE(before.has_value());

  auto receipt = open_both().move_to_trash(folder, *before);
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error(), TrashError::move_failed("filesystem check failed: " + os_error_text(EXDEV) +
                                                     "; disk Trash: " + per_user() + " is not a folder owned by you"));
  EXPECT_EQ(tmp_.read_file("vol/photos/a.jpg"), "far away");
  EXPECT_EQ(names_in(per_user()), std::vector<std::string>{});
}

// A drive's top folder that others may enter but not list (0711, not ours):
// a Trash another program made in it takes the photo without its holder
// being synced, since that holder cannot be opened. Where the Trash would
// have to be made (0733: others may also write), the top folder is not even
// opened to make it in, for want of read permission: the lookup fails on
// that open (EACCES) before anything is made, and the photo stays in place.
TEST_F(TrashOtherVolumeTest, ATopFolderOneMayEnterButNotListHoldsOnlyATrashFoundThere) {
  if (!testing::may_give_away()) GTEST_SKIP() << testing::kNeedsRoot;
  const struct {
    const char* label;
    mode_t top_mode;
    bool trash_there;
  } cases[] = {
      {"a Trash made by another program", 0711, true},
      {"no Trash yet", 0733, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    remove_tree(volume() + "/" + trashes_name());
    if (c.trash_there) {
      tmp_.make_dir("vol/" + trashes_name() + "/files");
      tmp_.make_dir("vol/" + trashes_name() + "/info");
    }
    const auto [folder, before] = photo_on_volume();
    ASSERT_EQ(::chown(volume().c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(volume().c_str(), c.top_mode), 0);
    const auto trash = open_both();

    std::expected<TrashReceipt, TrashError> receipt = std::unexpected(TrashError::unavailable("not moved"));
    {
      FolderModesBindThisThread as_others;
      UniqueFd listing(::open(volume().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const int refusal = errno;
      ASSERT_FALSE(listing) << "the top folder must not be readable here";
      ASSERT_EQ(refusal, EACCES);
      receipt = trash.move_to_trash(folder, before);
    }
    ASSERT_EQ(::chmod(volume().c_str(), 0755), 0);
    if (c.trash_there) {
      ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
      EXPECT_EQ(receipt->provider, "volume_trash");
      EXPECT_EQ(receipt->location, per_user() + "/" + receipt->token);
      EXPECT_FALSE(tmp_.exists("vol/photos/a.jpg"));
    } else {
      ASSERT_FALSE(receipt.has_value());
      EXPECT_EQ(receipt.error(), TrashError::move_failed("filesystem check failed: " + os_error_text(EXDEV) +
                                                         "; disk Trash: " + per_user() + ": " +
                                                         os_error_text(EACCES)));
      EXPECT_EQ(tmp_.read_file("vol/photos/a.jpg"), "far away");
      EXPECT_FALSE(tmp_.exists("vol/" + trashes_name())) << "nothing is made in the top folder";
    }
    EXPECT_EQ(names_in(staged_path()), std::vector<std::string>{});
  }
}

// A drive open to all (1777), on which another account made the user's
// ".Trash-<uid>" and let everyone write in it (0777), as root may: that is
// not the user's Trash. Its owner could move "files" or "info" aside with
// the photos in them, or put an "info" of theirs there first. The move
// refuses it and makes nothing in it, and the photo stays in place.
TEST_F(TrashOtherVolumeTest, ADrivesTrashFolderOfAnotherAccountTakesNothing) {
  if (!testing::may_give_away()) GTEST_SKIP() << testing::kNeedsRoot;
  const std::string trashes = volume() + "/" + trashes_name();
  const auto [folder, before] = photo_on_volume();
  ASSERT_EQ(::chown(volume().c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(volume().c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(trashes.c_str(), 0700), 0);
  ASSERT_EQ(::chown(trashes.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(trashes.c_str(), 0777), 0);
  const auto trash = open_both();

  std::expected<TrashReceipt, TrashError> receipt = std::unexpected(TrashError::unavailable("not moved"));
  {
    FolderModesBindThisThread as_others;
    receipt = trash.move_to_trash(folder, before);
  }
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error(), TrashError::move_failed("filesystem check failed: " + os_error_text(EXDEV) +
                                                     "; disk Trash: " + per_user() + " is not a folder owned by you"))
      << receipt.error().text();
  EXPECT_EQ(tmp_.read_file("vol/photos/a.jpg"), "far away");
  EXPECT_EQ(names_in(trashes), std::vector<std::string>{}) << "no files, no info";
  struct stat st{};
  ASSERT_EQ(::lstat(trashes.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(names_in(staged_path()), std::vector<std::string>{});
}

// After a move into the user's own drive Trash, something that is not that
// folder takes its place: the folder given to another account (0777, as
// above), whether "files" is still in it or its new owner moved it aside,
// or the folder set aside with a link or a file left at its name. A
// restore refuses each with the same words, not that the moved file is no
// longer there, and makes nothing, follows nothing and leaves the photo
// where it lies. Nothing is recorded against it either: once the folder is
// back, the same restore brings the photo home.
TEST_F(TrashOtherVolumeTest, ARestoreRefusesWhatTookTheDrivesTrashFolderAndSucceedsOnceItIsBack) {
  if (!testing::may_give_away()) GTEST_SKIP() << testing::kNeedsRoot;
  const std::string trashes = volume() + "/" + trashes_name();
  const std::string aside = volume() + "/aside";
  const std::string elsewhere = volume() + "/elsewhere";
  struct Case {
    const char* label;
    std::function<void()> take_its_place;
    std::function<void()> put_it_back;
    std::string photo_lies_in;  // the folder that holds the photo meanwhile
  };
  const auto give = [&](uid_t owner, mode_t mode) {
    ASSERT_EQ(::chown(trashes.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(trashes.c_str(), mode), 0);
  };
  const auto set_aside = [&] { ASSERT_EQ(::rename(trashes.c_str(), aside.c_str()), 0); };
  const auto bring_back = [&] {
    ASSERT_EQ(::unlink(trashes.c_str()), 0);
    ASSERT_EQ(::rename(aside.c_str(), trashes.c_str()), 0);
  };
  const auto link_to = [&](const std::string& target) {
    set_aside();
    ASSERT_EQ(::symlink(target.c_str(), trashes.c_str()), 0);
  };
  const std::vector<Case> cases = {
      {"given to another account, files left in it", [&] { give(kOtherUser, 0777); },
       [&] { give(::getuid(), 0700); }, trashes + "/files"},
      {"given to another account, files moved aside by its owner",
       [&] {
         give(kOtherUser, 0777);
         ASSERT_EQ(::rename(per_user().c_str(), (trashes + "/files.aside").c_str()), 0);
       },
       [&] {
         ASSERT_EQ(::rename((trashes + "/files.aside").c_str(), per_user().c_str()), 0);
         give(::getuid(), 0700);
       },
       trashes + "/files.aside"},
      {"set aside, a link to it in its place", [&] { link_to(aside); }, bring_back, aside + "/files"},
      {"set aside, a link to an empty folder in its place",
       [&] {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
         link_to(elsewhere);
       },
       bring_back, aside + "/files"},
      {"set aside, a link to nothing in its place", [&] { link_to(volume() + "/nothing"); }, bring_back,
       aside + "/files"},
      {"set aside, a file in its place",
       [&] {
         set_aside();
         tmp_.write_file("vol/" + trashes_name(), "not a folder");
       },
       bring_back, aside + "/files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    remove_tree(trashes);
    remove_tree(elsewhere);
    const auto [folder, before] = photo_on_volume();
    const auto trash = open_both();
    auto receipt = trash.move_to_trash(folder, before);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
    ASSERT_EQ(receipt->provider, "volume_trash");
    c.take_its_place();
    const auto volume_held = names_in(volume());
    const auto trashes_held = names_in(trashes);
    const auto elsewhere_held = names_in(elsewhere);

    std::expected<void, TrashError> restored;
    {
      FolderModesBindThisThread as_others;
      restored = trash.restore(folder, *receipt, "a.jpg");
    }
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error(), TrashError::unavailable("disk Trash: " + per_user() + " is not a folder owned by you"))
        << restored.error().text();
    EXPECT_FALSE(tmp_.exists("vol/photos/a.jpg"));
    EXPECT_EQ(names_in(c.photo_lies_in), std::vector<std::string>{receipt->token});
    EXPECT_EQ(names_in(volume()), volume_held);
    EXPECT_EQ(names_in(trashes), trashes_held) << "nothing is made in it or through it";
    EXPECT_EQ(names_in(elsewhere), elsewhere_held);

    c.put_it_back();
    restored = trash.restore(folder, *receipt, "a.jpg");
    ASSERT_TRUE(restored.has_value()) << restored.error().text();
    EXPECT_EQ(tmp_.read_file("vol/photos/a.jpg"), "far away");
    EXPECT_EQ(names_in(per_user()), std::vector<std::string>{});
  }
}

// A restore only looks for its Trash: with the drive's Trash folder gone,
// the answer is that the moved file is no longer there, and nothing is made
// on the drive.
TEST_F(TrashOtherVolumeTest, ARestoreAfterTheDrivesTrashWentMakesNoFolder) {
  const struct {
    const char* label;
    std::string removed;  // below the volume
  } cases[] = {
      {"the whole Trash folder", trashes_name()},
      {"its files folder", trashes_name() + "/files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [folder, before] = photo_on_volume();
    const auto trash = open_both();
    auto receipt = trash.move_to_trash(folder, before);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
    ASSERT_EQ(receipt->provider, "volume_trash");
    remove_tree(volume() + "/" + c.removed);
    const auto volume_before = names_in(volume());
    const auto trashes_before = names_in(volume() + "/" + trashes_name());

    for (int attempt = 0; attempt < 2; ++attempt) {
      auto restored = trash.restore(folder, *receipt, "a.jpg");
      ASSERT_FALSE(restored.has_value());
      EXPECT_EQ(restored.error(), TrashError::unavailable(std::string(trash::kItemGone)));
    }
    EXPECT_EQ(names_in(volume()), volume_before);
    EXPECT_EQ(names_in(volume() + "/" + trashes_name()), trashes_before);
    EXPECT_FALSE(tmp_.exists("vol/photos/a.jpg"));
    remove_tree(volume() + "/" + trashes_name());
  }
}

}  // namespace
}  // namespace sorvane
