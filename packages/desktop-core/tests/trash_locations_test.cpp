// Where the Trash folders are and what is checked before anything is written
// into them: the user's Trash found without following links, the volume
// Trash created and refused (by path and on the opened handle), the Full Disk
// Access probe, and the Trash layer's error texts. Volume Trash cases inject
// the mount point through the layer's test hook; the cross-volume moves with
// a real second volume live in the moves test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/base/io_error.h"
#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/exec_error.h"
#include "sorvane/desktop/trash.h"
#include "temp_dir.h"
#include "trash_test_support.h"

namespace sorvane {
namespace {

using testing::EnvGuard;
using testing::kHint;
using testing::kNeedsRoot;
using testing::kOtherUser;
using testing::names_in;
using testing::may_give_away;
using testing::TempDir;
using testing::TrashHookGuard;
using testing::trashes_name;

// The hook keeps its own copy of the mount point and gives it for whatever path is asked, so a
// plain folder passes for the root of a volume without mounting anything.
trash::VolumeHooksForTest mount_at(std::string mount_point) {
  trash::VolumeHooksForTest hooks;
  hooks.volume_root = [mount_point](std::string_view) -> std::expected<std::optional<std::string>, std::string> {
    return mount_point;
  };
  return hooks;
}

// The status starts zeroed and a failed lstat is only an EXPECT, since a function that returns a
// value cannot use ASSERT. A missing path thus fails the test and yields mode 0 and owner 0.
struct stat lstat_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// volume_root's answer as one comparable text.
std::string describe(const std::expected<std::optional<std::string>, std::string>& root) {
  // Three outcomes are kept apart: the lookup failed, it worked and found no separate volume, or
  // it found a mount point.
  if (!root) return "error: " + root.error();
  return *root ? **root : "none";
}

// The owner and mode of `path` (not following a link), or nothing when it is missing.
std::optional<std::pair<uid_t, mode_t>> owner_and_mode(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair(st.st_uid, st.st_mode);
}

// Gives the folder at `path` to kOtherUser with `mode`, as another account
// that made it would leave it.
void give_away(const std::string& path, mode_t mode) {
  // chmod is not cut by the umask as a mkdir mode is, so 0777 really gives everyone write access.
  // The ASSERTs leave this helper only; the calling case goes on after a failure.
  ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

AuthorizedFolder authorize(const std::string& path) {
  auto folder = AuthorizedFolder::authorize(path);
  EXPECT_TRUE(folder.has_value()) << path;
  return *folder;
}

// ---- Errors --------------------------------------------------------------------------

TEST(TrashError, DisplayTextsAndConversions) {
  // Its own text is used to build the expected strings below, so the table checks the prefix and
  // the conversion and does not pin the wording of the safety error.
  const SafetyError exists(SafetyErrorKind::DestinationExists);
  struct Case {
    const char* label;
    TrashError error;
    TrashErrorKind kind;
    std::string text;
  };
  // The last row passes through three layers: errno 1 becomes the operating system text, the
  // safety error puts "filesystem check failed: " before it, and the Trash error puts "move to
  // Trash failed: " before that.
  const std::vector<Case> cases = {
      {"unavailable", TrashError::unavailable("no verified Trash folder is configured"), TrashErrorKind::Unavailable,
       "Trash unavailable: no verified Trash folder is configured"},
      {"move failed", TrashError::move_failed("path has no file name"), TrashErrorKind::MoveFailed,
       "move to Trash failed: path has no file name"},
      {"from a safety error", TrashError(exists), TrashErrorKind::MoveFailed,
       "move to Trash failed: " + exists.text()},
      {"from an io error", TrashError(SafetyError::io(IoError::os(EPERM))), TrashErrorKind::MoveFailed,
       "move to Trash failed: filesystem check failed: Operation not permitted (os error 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    const TrashError& by_reference = c.error;
    EXPECT_EQ(by_reference.text(), c.text);

    // Turning the error into an executor error must keep the text as it is, with no second prefix,
    // and carry the kind over into the executor's own enum.
    const auto exec = executor::ExecError::from_trash(c.error);
    ASSERT_TRUE(exec.is(executor::ExecError::Kind::Trash));
    EXPECT_EQ(exec.text(), c.text);
    EXPECT_EQ(exec.trash_failure()->kind, c.kind == TrashErrorKind::Unavailable
                                              ? executor::TrashFailure::Kind::Unavailable
                                              : executor::TrashFailure::Kind::MoveFailed);
  }
  // detail() is the part after the prefix: the safety error's words without "move to Trash failed:
  // ".
  EXPECT_EQ(TrashError(exists).detail(), exists.text());
}

TEST(TrashError, FullDiskAccessHintOnlyForPermissionTexts) {
  struct Case {
    const char* label;
    std::string text;
    bool hinted;
  };
  // The decision rests on the text alone. Either the number or the words of EPERM are enough, but
  // the number must match as a whole, so "(os error 10)" does not count as error 1, and the words
  // must match in case. EACCES, an ordinary permission refusal, gets no hint.
  const std::vector<Case> cases = {
      {"eperm number", "/v/.Trash-0/files: " + os_error_text(EPERM), true},
      {"eperm words inside a longer text", "move to Trash failed: Operation not permitted here", true},
      {"eacces", "/v/.Trash-0/files: " + os_error_text(EACCES), false},
      {"error 10 is not error 1", "x (os error 10)", false},
      {"other case", "operation not permitted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A text that earns no hint must come back unchanged, not merely without the hint at its end.
    EXPECT_EQ(trash::with_disk_access_hint(c.text), c.hinted ? c.text + kHint : c.text);
  }
}

TEST(TrashLocations, LocalFileSystemTypes) {
  struct Case {
    const char* label;
    std::int64_t type;
    bool local;
  };
  // The same CIFS number appears twice because a signed 32-bit type field widens to a negative
  // value: 0xFF534D42 becomes -11317950 as a 64-bit integer, not 4283649346. A comparison with the
  // positive form alone would take that mount for a local one.
  const std::vector<Case> cases = {
      {"ext4", 0xEF53, true},
      {"tmpfs", 0x01021994, true},
      {"btrfs", 0x9123683E, true},
      {"nfs", 0x6969, false},
      {"smb", 0x517B, false},
      {"cifs", 0xFF534D42, false},
      {"cifs sign-extended", static_cast<std::int32_t>(0xFF534D42u), false},
      {"smb2", 0xFE534D42, false},
      {"9p", 0x01021997, false},
      {"ceph", 0x00C36400, false},
      {"afs", 0x5346414F, false},
      {"kafs", 0x6B414653, false},
      {"fuse", 0x65735546, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trash::is_local_fs_type(c.type), c.local) << c.label;
  }
}

// ---- The user's Trash ------------------------------------------------------------------

TEST(TrashLocations, UserTrashDirIsFoundWithoutFollowingLinks) {
  EnvGuard env;
  TempDir tmp;
  // The umask belongs to the whole process, so it is put back on every way out. With 022 a folder
  // made with mode 0777 would end up 0755, so the check for private folders below passes only if
  // the code asks for a private mode itself.
  struct UmaskGuard {
    mode_t old = ::umask(022);
    ~UmaskGuard() { ::umask(old); }
  } umask_guard;
  // Each top-level folder stands for one data home with a single trait. The links lead to real
  // folders under "elsewhere", so code that followed them would find a usable Trash and return it;
  // only refusing the link gives the expected nothing.
  tmp.make_dir("xdg/Trash/files");
  tmp.make_dir("home/.local/share/Trash/files");
  tmp.make_dir("elsewhere/Trash/files");
  tmp.make_dir("linkfiles/Trash");
  tmp.make_symlink(tmp.join("elsewhere/Trash/files"), "linkfiles/Trash/files");
  tmp.make_dir("linktrash");
  tmp.make_symlink(tmp.join("elsewhere/Trash"), "linktrash/Trash");
  tmp.make_dir("filefiles/Trash");
  tmp.write_file("filefiles/Trash/files", "x");
  tmp.make_dir("filetrash");
  tmp.write_file("filetrash/Trash", "not a folder");
  tmp.make_dir("empty");
  tmp.make_dir("partial/Trash");

  struct Case {
    const char* label;
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    std::optional<std::string> expected;
  };
  // An unset HOME gives nothing even when XDG_DATA_HOME is good. An empty or relative
  // XDG_DATA_HOME is ignored in favour of HOME, whereas an absolute one that leads to a bad Trash
  // gives nothing and does not fall back.
  const std::vector<Case> cases = {
      {"home unset", std::nullopt, tmp.join("xdg"), std::nullopt},
      {"xdg set", tmp.join("home"), tmp.join("xdg"), tmp.join("xdg/Trash/files")},
      {"xdg unset", tmp.join("home"), std::nullopt, tmp.join("home/.local/share/Trash/files")},
      {"xdg empty", tmp.join("home"), "", tmp.join("home/.local/share/Trash/files")},
      {"xdg relative", tmp.join("home"), "xdg", tmp.join("home/.local/share/Trash/files")},
      {"files is a link to a folder", tmp.join("home"), tmp.join("linkfiles"), std::nullopt},
      {"Trash is a link to a folder", tmp.join("home"), tmp.join("linktrash"), std::nullopt},
      {"files is a file", tmp.join("home"), tmp.join("filefiles"), std::nullopt},
      {"Trash is a file", tmp.join("home"), tmp.join("filetrash"), std::nullopt},
      {"no data home", tmp.join("home"), tmp.join("absent"), std::nullopt},
      // A fresh account: the Trash is made on first use.
      {"no Trash", tmp.join("home"), tmp.join("empty"), tmp.join("empty/Trash/files")},
      {"Trash without files", tmp.join("home"), tmp.join("partial"), tmp.join("partial/Trash/files")},
  };
  // The cases share one tree and run in order; the folders made by the last two are what the
  // checks after the loop look at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EnvGuard::put("HOME", c.home);
    EnvGuard::put("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(CompositeTrash::user_trash_dir(), c.expected);
  }
  // The lookup returns only "files", yet "info" must be made beside it. "partial/Trash" is not
  // listed because the setup made it, with the wider mode 0755.
  for (const char* made : {"empty/Trash", "empty/Trash/files", "empty/Trash/info", "partial/Trash/files",
                           "partial/Trash/info"}) {
    SCOPED_TRACE(made);
    const struct stat st = lstat_of(tmp.join(made));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masks out all but the group and other bits: 0700 leaves 0, while 0755 would leave 055 and
    // fail.
    EXPECT_EQ(st.st_mode & 077, 0u) << "private to the user";
  }
  EXPECT_FALSE(tmp.exists("elsewhere/Trash/info")) << "nothing is created through a link";
  EXPECT_EQ(tmp.read_file("filetrash/Trash"), "not a folder");
  EXPECT_FALSE(tmp.exists("absent")) << "the data home itself is not made";
}

TEST(TrashLocations, OpenDropsFoldersThatCannotBeAuthorized) {
  TempDir tmp;
  tmp.make_dir("user");
  tmp.make_dir("staged");
  tmp.write_file("file", "x");

  // The trailing slash is there on purpose: the root must come back without it, or paths built
  // from it would differ from the ones compared here.
  const auto both = CompositeTrash::open(tmp.join("user/"), tmp.join("staged"));
  ASSERT_TRUE(both.user() && both.staged());
  EXPECT_EQ(both.user()->root(), tmp.join("user"));
  EXPECT_EQ(both.staged()->root(), tmp.join("staged"));

  // A file and a missing path both end as an absent folder rather than an error, and opening must
  // not create the missing one.
  const auto neither = CompositeTrash::open(tmp.join("file"), tmp.join("missing"));
  EXPECT_FALSE(neither.user());
  EXPECT_FALSE(neither.staged());
  EXPECT_FALSE(tmp.exists("missing"));

  // Each of the two folders is judged by itself, so the lack of a user Trash does not cost the
  // staged one.
  const auto no_user = CompositeTrash::open(std::nullopt, tmp.join("staged"));
  EXPECT_FALSE(no_user.user());
  EXPECT_TRUE(no_user.staged());
}

// ---- Volume root ---------------------------------------------------------------------

TEST(TrashLocations, VolumeRootOnTheDataHomeDeviceOrWithoutHomeIsNothing) {
  EnvGuard env;
  TempDir tmp;
  tmp.make_dir("data");
  tmp.make_dir("photos/sub");
  ::setenv("HOME", tmp.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", tmp.join("data").c_str(), 1);
  // Both folders lie in the same temporary folder and so on one device; files there belong in the
  // user's Trash, and no volume Trash is looked for.
  EXPECT_EQ(describe(CompositeTrash::volume_root(tmp.join("photos/sub"))), "none");

  ::unsetenv("HOME");
  // XDG_DATA_HOME is still set here, so it is the missing HOME alone that gives nothing.
  EXPECT_EQ(describe(CompositeTrash::volume_root(tmp.join("photos/sub"))), "none");
  auto trash_folder = CompositeTrash::volume_trash(tmp.join("photos/sub"));
  // Having no volume Trash is a success with an empty optional inside; the outer value must be
  // there and the inner one not.
  ASSERT_TRUE(trash_folder.has_value());
  EXPECT_FALSE(trash_folder->has_value());
  EXPECT_FALSE(CompositeTrash::disk_access_blocked(authorize(tmp.join("photos/sub"))));
}

TEST(TrashLocations, VolumeRootStatusFailuresNameThePath) {
  EnvGuard env;
  TempDir tmp;
  tmp.make_dir("photos");
  ::setenv("HOME", tmp.path().c_str(), 1);

  ::setenv("XDG_DATA_HOME", tmp.join("data-missing").c_str(), 1);
  // The photos folder exists here, so the path in the message must be that of the data home, whose
  // device is needed for the comparison.
  EXPECT_EQ(CompositeTrash::volume_root(tmp.join("photos")).error(),
            tmp.join("data-missing") + ": " + os_error_text(ENOENT));

  ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  // Now the data home is fine and the asked folder is missing, so the message names that one;
  // volume_trash must pass the same text on.
  EXPECT_EQ(CompositeTrash::volume_root(tmp.join("gone")).error(), tmp.join("gone") + ": " + os_error_text(ENOENT));
  EXPECT_EQ(CompositeTrash::volume_trash(tmp.join("gone")).error(), tmp.join("gone") + ": " + os_error_text(ENOENT));
}

TEST(TrashLocations, VolumeRootWalksUpToTheMountPoint) {
  // /proc and /dev/shm are file systems of their own wherever these tests run
  // on Linux; the data home lives in the temporary folder.
  EnvGuard env;
  TempDir tmp;
  ::setenv("HOME", tmp.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  struct Case {
    const char* folder;
    const char* mount;
  };
  // Counts the cases that really ran. Two are required, the pair on /proc, so that skipping cannot
  // leave the test passing with nothing checked; /dev/shm may drop out.
  int checked = 0;
  // The first case has to climb: /proc/sys/kernel and /proc/sys are on the device of /proc, and
  // "/" is not, so the answer is /proc. The other two start at the mount point and must not climb
  // past it.
  for (const Case& c : {Case{"/proc/sys/kernel", "/proc"}, Case{"/proc", "/proc"}, Case{"/dev/shm", "/dev/shm"}}) {
    struct stat folder{};
    // Skips a folder that is missing, and one on the device of the temporary folder, as when
    // TMPDIR lies in /dev/shm: the data home would share its device and the right answer would be
    // "none".
    if (::stat(c.folder, &folder) != 0 || folder.st_dev == lstat_of(tmp.path()).st_dev) continue;
    EXPECT_EQ(describe(CompositeTrash::volume_root(c.folder)), c.mount) << c.folder;
    ++checked;
  }
  // /proc at least is always a file system of its own.
  EXPECT_GE(checked, 2);
}

// ---- Volume Trash ------------------------------------------------------------------------

// A folder standing in for another volume: "vol" is its mount point.
struct Volume {
  // Makes "vol" as well, as the parent of "photos". The Trash folder is left out, so each test
  // decides in what state the lookup finds it.
  Volume() { tmp.make_dir("vol/photos"); }
  std::string mount() const { return tmp.join("vol"); }
  std::string photos() const { return tmp.join("vol/photos"); }
  std::string trashes() const { return tmp.join("vol/" + trashes_name()); }
  std::string per_user() const { return trashes() + "/files"; }
  // The message names the "files" folder even when the fault lies in the Trash folder above it,
  // which is why one text serves all the refusals below.
  std::string refusal() const { return per_user() + " is not a folder owned by you"; }
  TempDir tmp;
};

// Fixes the umask at 022 for each test, because the tests compare exact modes of folders made with
// mkdir, and puts the old one back, since it holds for the whole process.
class VolumeTrashTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  Volume vol_;
  mode_t old_umask_ = 0;
};

TEST_F(VolumeTrashTest, MissingFoldersAreCreatedPrivateAndAccepted) {
  TrashHookGuard hooks(mount_at(vol_.mount()));
  // The second round meets the folders the first one made, so it shows that the code accepts its
  // own work and leaves the modes alone.
  for (int round = 0; round < 2; ++round) {  // created, then found
    SCOPED_TRACE(round);
    auto folder = CompositeTrash::volume_trash(vol_.photos());
    ASSERT_TRUE(folder.has_value()) << folder.error();
    ASSERT_TRUE(folder->has_value());
    EXPECT_EQ((*folder)->root(), vol_.per_user());
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly 0700.
    EXPECT_EQ(lstat_of(vol_.trashes()).st_mode & 07777, 0700u);
    EXPECT_EQ(lstat_of(vol_.per_user()).st_mode & 07777, 0700u);
  }
}

TEST_F(VolumeTrashTest, ExistingFilesFolderIsTakenAsItIs) {
  TrashHookGuard hooks(mount_at(vol_.mount()));
  // Under the umask 022 the mode stays 0755. Folders already there are accepted although others
  // can read them; only the ones the code makes itself must be 0700.
  ASSERT_EQ(::mkdir(vol_.trashes().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(vol_.per_user().c_str(), 0755), 0);
  auto folder = CompositeTrash::volume_trash(vol_.photos());
  ASSERT_TRUE(folder.has_value() && folder->has_value());
  EXPECT_EQ(lstat_of(vol_.per_user()).st_mode & 07777, 0755u);
}

// Each is refused with the same words by a move and by a restore, and left
// as it was: nothing is made in it or through it.
TEST_F(VolumeTrashTest, FoldersThatAreNotRealOrNotOursAreRefusedAndLeftAlone) {
  TrashHookGuard hooks(mount_at(vol_.mount()));
  struct Case {
    const char* label;
    // Puts the Trash folder of a fresh volume into the state to be refused, before the lookup
    // runs.
    std::function<void(const Volume&)> prepare;
    bool gives_away = false;  // needs root
  };
  const std::vector<Case> cases = {
      {"files is a link to a folder",
       [](const Volume& t) {
         t.tmp.make_dir("vol/" + trashes_name());
         t.tmp.make_dir("target");
         t.tmp.make_symlink(t.tmp.join("target"), "vol/" + trashes_name() + "/files");
       }},
      {"files belongs to another user",
       [](const Volume& t) {
         t.tmp.make_dir("vol/" + trashes_name() + "/files");
         // Only "files" changes hands; the folder above stays the user's, so the owner of "files"
         // itself has to be checked.
         ASSERT_EQ(::chown(t.per_user().c_str(), kOtherUser, kOtherUser), 0);
       },
       true},
      {"files is a file",
       [](const Volume& t) {
         t.tmp.make_dir("vol/" + trashes_name());
         t.tmp.write_file("vol/" + trashes_name() + "/files", "x");
       }},
      {"the Trash folder is a link to a folder with files",
       [](const Volume& t) {
         t.tmp.make_dir("target/files");
         t.tmp.make_symlink(t.tmp.join("target"), "vol/" + trashes_name());
       }},
      // A link that leads to no "files" is no sign that the Trash is gone:
      // the user's own may have been set aside, with the photos in it.
      {"the Trash folder is a link to an empty folder",
       [](const Volume& t) {
         t.tmp.make_dir("target");
         t.tmp.make_symlink(t.tmp.join("target"), "vol/" + trashes_name());
       }},
      {"the Trash folder is a link to nothing",
       [](const Volume& t) { t.tmp.make_symlink(t.tmp.join("target"), "vol/" + trashes_name()); }},
      {"the Trash folder is a file",
       [](const Volume& t) { t.tmp.write_file("vol/" + trashes_name(), "x"); }},
      // Another account made the user's ".Trash-<uid>" and lets everyone
      // write in it: it could still move "files" aside with the photos in
      // it, so a "files" of the user's own inside does not make it the
      // user's Trash.
      {"the Trash folder belongs to another user and holds files of ours",
       [](const Volume& t) {
         t.tmp.make_dir("vol/" + trashes_name() + "/files");
         give_away(t.trashes(), 0777);
       },
       true},
      // Nothing is made in it, and a restore is refused rather than told
      // that the Trash is gone.
      {"the Trash folder belongs to another user and holds nothing",
       [](const Volume& t) {
         t.tmp.make_dir("vol/" + trashes_name());
         give_away(t.trashes(), 0777);
       },
       true},
  };
  // Remembered instead of skipping on the spot: GTEST_SKIP returns from the test, which would drop
  // the cases after it that need no root.
  bool skipped = false;
  for (const auto& c : cases) {
    if (c.gives_away && !may_give_away()) {
      skipped = true;
      continue;
    }
    SCOPED_TRACE(c.label);
    Volume t;  // each case on a volume of its own
    // Replaces the hook set at the top of the test, as each case has a mount point of its own.
    trash::set_volume_hooks_for_test(mount_at(t.mount()));
    c.prepare(t);
    // The listings, owners and modes are taken before the lookup and compared at the end. For a
    // Trash folder that links to the empty "target", a "files" made through the link would show up
    // in the listing of "target".
    const auto volume_held = names_in(t.mount());
    const auto target_held = names_in(t.tmp.join("target"));
    const auto trashes_held = names_in(t.trashes());
    const auto trashes_owner = owner_and_mode(t.trashes());
    const auto per_user_owner = owner_and_mode(t.per_user());

    auto folder = CompositeTrash::volume_trash(t.photos());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), t.refusal());
    if (std::string(c.label) == "files belongs to another user") {
      EXPECT_EQ(lstat_of(t.per_user()).st_uid, kOtherUser);
    }

    // A restore only looks, and refuses the same folders the same way.
    const auto composite = CompositeTrash::open(std::nullopt, t.tmp.join("no-staged"));
    // The receipt names a token that no case puts on disk, and the composite has neither a user
    // nor a staged folder. The exact error expected below therefore shows that the folder was
    // refused, not that the photo was found missing.
    const TrashReceipt receipt{std::string(trash::kVolumeTrash), t.per_user() + "/token", "token", "", true};
    auto restored = composite.restore(authorize(t.photos()), receipt, "a.jpg");
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error(), TrashError::unavailable("disk Trash: " + t.refusal())) << restored.error().text();

    EXPECT_EQ(names_in(t.mount()), volume_held);
    EXPECT_EQ(names_in(t.tmp.join("target")), target_held) << "nothing is made through a link";
    EXPECT_EQ(names_in(t.trashes()), trashes_held) << "nothing is made in it";
    EXPECT_EQ(owner_and_mode(t.trashes()), trashes_owner) << "it is left as it was";
    EXPECT_EQ(owner_and_mode(t.per_user()), per_user_owner);
  }
  if (skipped) GTEST_SKIP() << kNeedsRoot;
}

TEST_F(VolumeTrashTest, FolderSwappedInAfterTheChecksIsRefusedAndNotWrittenInto) {
  // The checks by path pass; then, before the folder is opened, "files" is
  // replaced, or ".Trash-<uid>" is another user's by then. The opened handle
  // must be refused, and the photo must stay. Where "files" is missing, the
  // change comes between the check of ".Trash-<uid>" and the making of
  // "files": nothing may be made in a ".Trash-<uid>" of another user.
  enum class Moment { AfterThePathChecks, BeforeFilesIsMade };
  struct Case {
    const char* label;
    // Chooses which hook runs the swap, and with it whether "files" exists beforehand.
    Moment when;
    // Runs inside the lookup, from a hook, so the change falls between two steps of the code under
    // test.
    std::function<void(const Volume&)> swap;
    bool gives_away = false;  // needs root
    // For a ".Trash-<uid>" another user has by then: what it holds after
    // the lookup (it stays theirs).
    std::optional<std::vector<std::string>> foreign_trashes_holds = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"by a folder of another user", Moment::AfterThePathChecks,
       [](const Volume& t) {
         ASSERT_EQ(::rename(t.per_user().c_str(), (t.per_user() + ".old").c_str()), 0);
         ASSERT_EQ(::mkdir(t.per_user().c_str(), 0777), 0);
         ASSERT_EQ(::chown(t.per_user().c_str(), kOtherUser, kOtherUser), 0);
       },
       true},
      {"by a link to our own folder elsewhere", Moment::AfterThePathChecks,
       [](const Volume& t) {
         // The link leads to a folder the user owns, so a check of the owner after following it
         // would pass; the link itself must be what is refused.
         t.tmp.make_dir("elsewhere");
         ASSERT_EQ(::rename(t.per_user().c_str(), (t.per_user() + ".old").c_str()), 0);
         t.tmp.make_symlink(t.tmp.join("elsewhere"), "vol/" + trashes_name() + "/files");
       }},
      {"by another folder of ours", Moment::AfterThePathChecks,
       [](const Volume& t) {
         // The hardest case to notice: the new folder is real, the user's own and private. Only
         // its not being the one examined by path can give it away. The old one is renamed, not
         // removed, so it keeps its inode and the new folder cannot be given the same one.
         ASSERT_EQ(::rename(t.per_user().c_str(), (t.per_user() + ".old").c_str()), 0);
         ASSERT_EQ(::mkdir(t.per_user().c_str(), 0700), 0);
       }},
      // The very ".Trash-<uid>" examined, with the very "files": only its
      // owner has changed.
      {"the Trash folder given to another user", Moment::AfterThePathChecks,
       [](const Volume& t) { give_away(t.trashes(), 0777); }, true, std::vector<std::string>{"files"}},
      {"the Trash folder swapped for one of another user before files is made", Moment::BeforeFilesIsMade,
       [](const Volume& t) {
         // The swapped-in folder is empty, so the empty list expected after the lookup proves that
         // no "files" was made in it.
         ASSERT_EQ(::rename(t.trashes().c_str(), (t.trashes() + ".old").c_str()), 0);
         ASSERT_EQ(::mkdir(t.trashes().c_str(), 0700), 0);
         give_away(t.trashes(), 0777);
       },
       true, std::vector<std::string>{}},
  };
  bool skipped = false;
  for (const auto& c : cases) {
    if (c.gives_away && !may_give_away()) {
      skipped = true;
      continue;
    }
    SCOPED_TRACE(c.label);
    Volume t;
    t.tmp.make_dir("vol/" + trashes_name());
    // "files" must be missing for the other moment, or there would be nothing to make and
    // before_create would have no step to come before.
    if (c.when == Moment::AfterThePathChecks) t.tmp.make_dir("vol/" + trashes_name() + "/files");
    t.tmp.write_file("vol/photos/a.jpg", "photo");
    auto hooks = mount_at(t.mount());
    if (c.when == Moment::AfterThePathChecks) {
      hooks.after_path_checks = [&](std::string_view) { c.swap(t); };
    } else {
      hooks.before_create = [&](std::string_view) { c.swap(t); };
    }
    // Declared after the volume, and so destroyed before it: the hooks hold references to the
    // volume and the case.
    TrashHookGuard guard(hooks);

    auto folder = CompositeTrash::volume_trash(t.tmp.join("vol/photos"));
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), t.refusal());
    if (c.foreign_trashes_holds) {
      EXPECT_EQ(names_in(t.trashes()), *c.foreign_trashes_holds) << "nothing is made in it";
      // The mode is the whole st_mode, type bits included, hence S_IFDIR beside 0777.
      EXPECT_EQ(owner_and_mode(t.trashes()), std::pair(kOtherUser, S_IFDIR | mode_t{0777}));
    }

    // The same through a move: no Trash of the user's, no staged folder.
    const auto photos = authorize(t.tmp.join("vol/photos"));
    // The snapshot is taken before the move, while the photo is untouched, so the refusal cannot
    // come from a changed file.
    auto before = photos.snapshot("a.jpg");
    ASSERT_TRUE(before.has_value());
    const auto composite = CompositeTrash::open(std::nullopt, t.tmp.join("no-staged"));
    hooks.before_create = nullptr;
    // The swap above is already done, and in the case of another folder of ours the new "files"
    // would pass as the user's. It is therefore swapped again during the move. Results are ignored
    // because in other cases "files" may be absent or out of reach.
    hooks.after_path_checks = [&](std::string_view) {
      ::rename(t.per_user().c_str(), (t.per_user() + ".again").c_str());
      ::mkdir(t.per_user().c_str(), 0700);
    };
    trash::set_volume_hooks_for_test(hooks);
    auto moved = composite.move_to_trash(photos, *before);
    ASSERT_FALSE(moved.has_value());
    // With no user and no staged folder to turn to, the refused volume Trash leaves the move
    // nowhere to go, so the general message is expected here, not the one about the owner.
    EXPECT_EQ(moved.error(), TrashError::unavailable("no verified Trash folder is configured"));
    EXPECT_EQ(t.tmp.read_file("vol/photos/a.jpg"), "photo");
  }
  if (skipped) GTEST_SKIP() << kNeedsRoot;
}

TEST_F(VolumeTrashTest, LookupErrorsPassUnchanged) {
  trash::VolumeHooksForTest hooks;
  // Stands in for a lookup that fails before any folder is examined, with a text that carries the
  // EPERM words.
  hooks.volume_root = [](std::string_view) -> std::expected<std::optional<std::string>, std::string> {
    return std::unexpected(std::string("/v: Operation not permitted (os error 1)"));
  };
  TrashHookGuard guard(hooks);
  EXPECT_EQ(CompositeTrash::volume_trash(vol_.mount()).error(), "/v: Operation not permitted (os error 1)");
  // Although the text speaks of a refused permission, a failed lookup is not a blocked Trash: that
  // answer needs a probe that was really refused.
  EXPECT_FALSE(CompositeTrash::disk_access_blocked(authorize(vol_.mount())));
}

// ---- Full Disk Access probe ---------------------------------------------------------------

TEST_F(VolumeTrashTest, DiskAccessBlockedOnlyForPermissionRefusalOnALocalVolume) {
  constexpr std::int64_t kExt4 = 0xEF53;
  constexpr std::int64_t kNfs = 0x6969;
  // One volume with its Trash folders there or not, the answers of the file system and of the
  // listing, and what the probe should conclude.
  struct Case {
    const char* label;
    bool make_trashes;
    bool make_per_user;
    std::optional<std::int64_t> fs_type;  // nothing: statfs fails
    int open_error;
    bool blocked;
    const char* probe;  // which path the listing must be tried on; null: none
  };
  // Blocked needs three things together: a local file system, a folder to list, and EPERM from
  // listing it. "files" is tried first and the Trash folder only when "files" is missing. On a
  // network volume, or one whose type is unknown, nothing may be listed at all.
  const std::vector<Case> cases = {
      {"per-user folder refused with EPERM", true, true, kExt4, EPERM, true, "per_user"},
      {"only the Trash folder, refused with EPERM", true, false, kExt4, EPERM, true, "trashes"},
      {"EACCES is not the privacy protection", true, true, kExt4, EACCES, false, "per_user"},
      {"listing works", true, true, kExt4, 0, false, "per_user"},
      {"network volume", true, true, kNfs, EPERM, false, nullptr},
      {"statfs fails", true, true, std::nullopt, EPERM, false, nullptr},
      {"nothing to probe", false, false, kExt4, EPERM, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Volume t;
    if (c.make_trashes) t.tmp.make_dir("vol/" + trashes_name());
    if (c.make_per_user) t.tmp.make_dir("vol/" + trashes_name() + "/files");
    std::vector<std::string> probed;
    auto hooks = mount_at(t.mount());
    // Also checks that the type is asked of the mount point and not of the photos folder.
    hooks.fs_type = [&](std::string_view mount_point) {
      EXPECT_EQ(mount_point, t.mount());
      return c.fs_type;
    };
    // Records the path and answers with an errno value, where 0 means that the listing worked.
    hooks.open_probe = [&](std::string_view probe) {
      probed.emplace_back(probe);
      return c.open_error;
    };
    TrashHookGuard guard(hooks);

    EXPECT_EQ(CompositeTrash::disk_access_blocked(authorize(t.tmp.join("vol/photos"))), c.blocked);
    if (c.probe == nullptr) {
      EXPECT_TRUE(probed.empty());
    } else {
      // Comparing the whole list also shows that there was a single probe: a refusal on "files"
      // must not lead to a second try on the folder above.
      EXPECT_EQ(probed, std::vector<std::string>{std::string(c.probe) == "per_user" ? t.per_user() : t.trashes()});
    }
    EXPECT_EQ(t.tmp.exists("vol/" + trashes_name()), c.make_trashes) << "the probe creates nothing";
  }
}

TEST_F(VolumeTrashTest, DiskAccessProbeWithTheRealListingAndStatfs) {
  // Only the mount point is injected here; the file system type and the listing are real. The
  // answer is false on any file system: a local one lets the owner list the folder, and a network
  // one is not probed.
  vol_.tmp.make_dir("vol/" + trashes_name() + "/files");
  TrashHookGuard hooks(mount_at(vol_.mount()));
  EXPECT_FALSE(CompositeTrash::disk_access_blocked(authorize(vol_.photos())));
}

}  // namespace
}  // namespace sorvane
