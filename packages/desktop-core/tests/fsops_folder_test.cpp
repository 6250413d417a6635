// Confined folder access with real files in temporary folders: links swapped
// in for components, escapes, FIFOs, renames that must not replace anything.
// Every beneath-handle case runs twice: with openat2 and with the component
// walk used where the kernel lacks it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/fsops.h"
#include "temp_dir.h"

namespace sorvane {
namespace {

using testing::TempDir;

// Called with a null buffer, realpath allocates the result, so it is copied and then freed. EXPECT
// records a failure without returning, hence the null guard below: std::string must not be built
// from a null pointer. A path that can't be resolved gives an empty string.
std::string real(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  EXPECT_NE(resolved, nullptr) << path;
  std::string out = resolved != nullptr ? resolved : "";
  ::free(resolved);
  return out;
}

// Uses lstat, so a path ending in a link gives the inode of the link itself and not of its target.
// On failure the zeroed struct makes it return 0, after the failure is recorded.
ino_t inode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Reads from the descriptor's current offset until read returns 0 or -1. An error therefore ends
// the loop like end of file and shows up as shorter content in the caller's comparison. The
// descriptor stays open and belongs to the caller.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// For results that must be failures. An unexpected success is recorded as a test failure first;
// the Io returned then is only a filler, because error() may not be called on an expected that
// holds a value.
template <typename T>
SafetyErrorKind kind_of(const std::expected<T, SafetyError>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? SafetyErrorKind::Io : result.error().kind();
}

// Gives the errno behind a failure, or -1 when the result succeeded or its error carries no
// IoError. No errno constant is negative, so comparing with ENOENT then fails cleanly and no null
// pointer is followed.
template <typename T>
int os_code_of(const std::expected<T, SafetyError>& result) {
  if (result || result.error().io_error() == nullptr) return -1;
  return result.error().io_error()->os_code();
}

// Shortcut for tests that need a folder and aren't about authorizing: the path must name a
// directory the test has already created. The error text is read only on failure, as error()
// requires.
AuthorizedFolder authorize(const std::string& path) {
  auto folder = AuthorizedFolder::authorize(path);
  EXPECT_TRUE(folder.has_value()) << (folder ? "" : folder.error().text());
  return *folder;
}

// ---- authorize ----------------------------------------------------------------------

TEST(FsopsAuthorize, RootIsTheCanonicalPath) {
  // Each spelling of the chosen folder must end in the same root. The expected value goes through
  // real() too, since the path of the temporary folder may itself contain links.
  TempDir tmp;
  tmp.make_dir("photos/sub");
  tmp.make_symlink(tmp.join("photos"), "link");

  struct Case {
    const char* label;
    std::string chosen;
  };
  // "photos/./sub/../" leads back to photos only if sub exists, because path lookup enters sub
  // before it steps up. That is why the setup creates photos/sub.
  const std::vector<Case> cases = {
      {"plain", tmp.join("photos")},
      {"trailing separator and dots", tmp.join("photos/./sub/../")},
      {"link to the folder", tmp.join("link")},
  };
  for (const auto& c : cases) {
    auto folder = AuthorizedFolder::authorize(c.chosen);
    ASSERT_TRUE(folder.has_value()) << c.label;
    EXPECT_EQ(folder->root(), real(tmp.join("photos"))) << c.label;
    EXPECT_GE(folder->handle(), 0) << c.label;
  }
}

TEST(FsopsAuthorize, RefusesWhatIsNotAnExistingDirectory) {
  TempDir tmp;
  tmp.write_file("file.jpg", "x");
  auto file = AuthorizedFolder::authorize(tmp.join("file.jpg"));
  EXPECT_EQ(kind_of(file), SafetyErrorKind::NotADirectory);

  // A missing path is an Io error that keeps its errno, which sets it apart from an existing entry
  // of the wrong type.
  auto missing = AuthorizedFolder::authorize(tmp.join("missing"));
  EXPECT_EQ(kind_of(missing), SafetyErrorKind::Io);
  EXPECT_EQ(os_code_of(missing), ENOENT);

  // The explicit length 2 keeps the NUL in the string. Cut at that NUL, the path would be
  // tmp.path(), an existing directory, and authorizing would succeed for a path nobody asked for;
  // so it must be refused as invalid input.
  auto nul = AuthorizedFolder::authorize(tmp.path() + std::string("\0x", 2));
  ASSERT_EQ(kind_of(nul), SafetyErrorKind::Io);
  EXPECT_EQ(nul.error().io_error()->kind(), IoError::Kind::InvalidInput);
}

TEST(FsopsAuthorize, CopiesShareTheHandle) {
  TempDir tmp;
  // Declared outside the block so that it outlives the folder it is copied from.
  std::optional<AuthorizedFolder> copy;
  {
    AuthorizedFolder folder = authorize(tmp.path());
    copy = folder;
    EXPECT_EQ(copy->handle(), folder.handle());
  }
  // The original is gone; the copy's handle is still open.
  EXPECT_EQ(::fcntl(copy->handle(), F_GETFD), FD_CLOEXEC);
}

// ---- resolve_existing -------------------------------------------------------------------

TEST(FsopsResolveExisting, RefusesPathsThatAreNotNormalNames) {
  TempDir tmp;
  tmp.make_dir("a");
  tmp.make_dir("b");
  AuthorizedFolder folder = authorize(tmp.path());
  // Both a and b exist, so "a/../b" would lead to a real directory if it were looked up. The
  // refusal comes from the spelling: an empty path, a leading "." or "/", and ".." in any position
  // are turned down.
  for (const char* path : {"", ".", "./a", "..", "a/../b", "/a", "a/.."}) {
    EXPECT_EQ(kind_of(folder.resolve_existing(path)), SafetyErrorKind::InvalidRelativePath) << path;
  }
}

TEST(FsopsResolveExisting, ResolvesEntriesOfAnyType) {
  TempDir tmp;
  tmp.make_dir("a/b");
  tmp.write_file("a/b/photo.jpg", "x");
  AuthorizedFolder folder = authorize(tmp.path());
  const std::string root = folder.root();

  struct Case {
    const char* path;
    std::string expected;
  };
  // Unlike a leading ".", an inner "." is dropped, and so are doubled and trailing separators:
  // "a//b/" becomes root + "/a/b". The last case shows that files resolve as well as directories.
  const std::vector<Case> cases = {
      {"a/b", root + "/a/b"},
      {"a/./b", root + "/a/b"},
      {"a//b/", root + "/a/b"},
      {"a", root + "/a"},
      {"a/b/photo.jpg", root + "/a/b/photo.jpg"},
  };
  for (const auto& c : cases) {
    auto resolved = folder.resolve_existing(c.path);
    ASSERT_TRUE(resolved.has_value()) << c.path << ": " << resolved.error().text();
    EXPECT_EQ(*resolved, c.expected) << c.path;
  }
}

TEST(FsopsResolveExisting, RefusesLinksAndReportsMissingEntries) {
  TempDir tmp;
  tmp.make_dir("root/a");
  tmp.write_file("root/a/photo.jpg", "x");
  // Both links point at entries inside the root, so following them would not escape. They are
  // refused anyway, as an earlier component (link_dir) and as the last one (link_file).
  tmp.make_symlink("a", "root/link_dir");
  tmp.make_symlink("a/photo.jpg", "root/link_file");
  AuthorizedFolder folder = authorize(tmp.join("root"));

  EXPECT_EQ(kind_of(folder.resolve_existing("link_dir/photo.jpg")), SafetyErrorKind::LinkNotAllowed);
  EXPECT_EQ(kind_of(folder.resolve_existing("link_file")), SafetyErrorKind::LinkNotAllowed);

  auto missing = folder.resolve_existing("a/nothing.jpg");
  EXPECT_EQ(kind_of(missing), SafetyErrorKind::Io);
  EXPECT_EQ(os_code_of(missing), ENOENT);

  // The 16 bytes are the 11 of "a/photo.jpg", the NUL and the 4 of ".png". Cut at the NUL, the
  // path would name the existing photo, so it must fail and not resolve to that file.
  auto nul = folder.resolve_existing(std::string("a/photo.jpg\0.png", 16));
  ASSERT_EQ(kind_of(nul), SafetyErrorKind::Io);
  EXPECT_EQ(nul.error().io_error()->kind(), IoError::Kind::InvalidInput);
}

TEST(FsopsResolveExisting, NoticesTheRootReplacedOrMoved) {
  TempDir tmp;
  tmp.make_dir("root/a");
  // Has its own "a", so following the link placed at the root path later would find an entry. Only
  // noticing the link itself makes the last check fail as expected.
  tmp.make_dir("elsewhere/a");
  AuthorizedFolder folder = authorize(tmp.join("root"));

  // The folder's handle still refers to the moved directory, but resolve_existing answers with a
  // path under the root. That path no longer exists, so the result must be ENOENT.
  ASSERT_EQ(::rename(tmp.join("root").c_str(), tmp.join("moved").c_str()), 0);
  auto moved = folder.resolve_existing("a");
  EXPECT_EQ(kind_of(moved), SafetyErrorKind::Io);
  EXPECT_EQ(os_code_of(moved), ENOENT);

  // The root path now leads, through a link, to another folder.
  tmp.make_symlink(tmp.join("elsewhere"), "root");
  EXPECT_EQ(kind_of(folder.resolve_existing("a")), SafetyErrorKind::LinkNotAllowed);
}

// ---- Beneath-handle cases, with openat2 and with the component walk ---------------------

class FsopsBeneath : public ::testing::TestWithParam<bool> {
 protected:
  // The switch lives outside the fixture and applies to calls made after it, so it is set before
  // the test body opens anything. True forces the component walk; false forces nothing.
  void SetUp() override { fsops::force_component_walk_for_test(GetParam()); }
  // Runs even when an ASSERT leaves the test body early. Resetting both here keeps the forced walk
  // from reaching later tests and drops a hook that may refer to locals of the finished test.
  void TearDown() override {
    fsops::force_component_walk_for_test(false);
    fsops::set_open_confined_dir_hook_for_test(nullptr);
  }
};

// Turns the parameter into the suffix of the test name, so a failure shows which way of resolving
// paths was in use.
INSTANTIATE_TEST_SUITE_P(Resolution, FsopsBeneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

TEST_P(FsopsBeneath, OpensRegularFilesReadOnly) {
  TempDir tmp;
  tmp.make_dir("a");
  tmp.write_file("a/photo.jpg", "content");
  AuthorizedFolder folder = authorize(tmp.path());

  for (const char* path : {"a/photo.jpg", "a//photo.jpg"}) {
    auto fd = folder.open_confined_regular_file(path);
    ASSERT_TRUE(fd.has_value()) << path << ": " << fd.error().text();
    EXPECT_EQ(read_all(fd->get()), "content");
    // F_GETFL returns the access mode together with other status flags, so O_ACCMODE masks out the
    // rest before comparing.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD), FD_CLOEXEC);
  }
}

TEST_P(FsopsBeneath, RefusesWhatIsNotARegularFile) {
  TempDir tmp;
  tmp.make_dir("root/dir");
  tmp.write_file("root/photo.jpg", "x");
  tmp.write_file("outside.jpg", "secret");
  tmp.make_symlink("photo.jpg", "root/link_in");
  tmp.make_symlink(tmp.join("outside.jpg"), "root/link_out");
  // The FIFO has no writer. A plain blocking open for reading would wait for one and hang the
  // test, so finishing at all is part of what is checked.
  ASSERT_EQ(::mkfifo(tmp.join("root/fifo").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = tmp.join("root/socket");
  // The strict comparison leaves a byte for the terminating NUL. The copy below doesn't write one;
  // it is already there because address is zero-initialized.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  // Binding is what creates the socket entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  AuthorizedFolder folder = authorize(tmp.join("root"));

  struct Case {
    const char* path;
    SafetyErrorKind kind;
  };
  // A link as the last component is LinkNotAllowed whether it points inside or outside. Paths that
  // climb out are Io: "dir/../../outside.jpg" enters dir, returns to the root with the first ".."
  // and would leave it with the second.
  const std::vector<Case> cases = {
      {"link_in", SafetyErrorKind::LinkNotAllowed},
      {"link_out", SafetyErrorKind::LinkNotAllowed},
      {"dir", SafetyErrorKind::NotAFile},
      {"fifo", SafetyErrorKind::NotAFile},  // and never blocks
      {"socket", SafetyErrorKind::NotAFile},
      {"", SafetyErrorKind::NotAFile},  // the folder itself
      {"missing.jpg", SafetyErrorKind::Io},
      {"../outside.jpg", SafetyErrorKind::Io},
      {"dir/../../outside.jpg", SafetyErrorKind::Io},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(folder.open_confined_regular_file(c.path)), c.kind) << c.path;
  }
  // The absolute path names an existing regular file, so its refusal can't be put down to a
  // missing entry or a wrong type.
  auto absolute = folder.open_confined_regular_file(tmp.join("outside.jpg"));
  EXPECT_EQ(kind_of(absolute), SafetyErrorKind::Io);
  ::close(sock);
}

TEST_P(FsopsBeneath, NeverFollowsALinkOutOfTheFolderInAnEarlierComponent) {
  TempDir tmp;
  tmp.make_dir("root");
  tmp.make_dir("outside");
  tmp.write_file("outside/secret.jpg", "secret");
  // One link is absolute and one climbs with "..", the two ways a link can lead out. The target
  // file exists, so following either would succeed.
  tmp.make_symlink(tmp.join("outside"), "root/abs");
  tmp.make_symlink("../outside", "root/rel");
  AuthorizedFolder folder = authorize(tmp.join("root"));

  for (const char* path : {"abs/secret.jpg", "rel/secret.jpg"}) {
    // Here the link is an earlier component, and the refusal is Io, not the LinkNotAllowed given
    // for a link in last place. The status call must fail too, or it would reveal facts about
    // files outside.
    EXPECT_EQ(kind_of(folder.open_confined_regular_file(path)), SafetyErrorKind::Io) << path;
    EXPECT_FALSE(fsops::status_beneath(folder.handle(), path).has_value()) << path;
  }
}

TEST_P(FsopsBeneath, ReachesTheFolderThroughItsHandleAfterItMoved) {
  TempDir tmp;
  tmp.make_dir("root/sub");
  tmp.write_file("root/photo.jpg", "x");
  AuthorizedFolder folder = authorize(tmp.join("root"));
  ASSERT_EQ(::rename(tmp.join("root").c_str(), tmp.join("moved").c_str()), 0);

  // Opening a file and listing subfolders start from the handle, which keeps referring to the same
  // directory after the rename.
  EXPECT_TRUE(folder.open_confined_regular_file("photo.jpg").has_value());
  auto listed = folder.list_child_directories(100, 100);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->names, std::vector<std::string>{"sub"});

  // What checks the root path no longer finds it.
  auto dir = fsops::open_confined_dir(folder, "sub");
  // These two calls also look at the root path, which is gone after the rename. They fail with
  // ENOENT even though sub is still reachable through the handle.
  EXPECT_EQ(kind_of(dir), SafetyErrorKind::Io);
  EXPECT_EQ(os_code_of(dir), ENOENT);
  auto ensured = fsops::ensure_child_dir(folder, "sub");
  EXPECT_EQ(kind_of(ensured), SafetyErrorKind::Io);
  EXPECT_EQ(os_code_of(ensured), ENOENT);
}

TEST_P(FsopsBeneath, StatusBeneathReportsTypesWithoutFollowingTheFinalLink) {
  TempDir tmp;
  tmp.make_dir("d");
  tmp.write_file("d/f", "x");
  tmp.make_symlink("d", "l");
  AuthorizedFolder folder = authorize(tmp.path());

  EXPECT_EQ(fsops::status_beneath(folder.handle(), "d")->type, fsops::EntryType::Directory);
  EXPECT_EQ(fsops::status_beneath(folder.handle(), "d/f")->type, fsops::EntryType::RegularFile);
  // The link points to a directory, so a status call that followed it would report Directory here.
  EXPECT_EQ(fsops::status_beneath(folder.handle(), "l")->type, fsops::EntryType::Symlink);
  // An empty path stands for the folder itself, which the matching inode confirms.
  EXPECT_EQ(fsops::status_beneath(folder.handle(), "")->inode, inode_of(tmp.path()));
  auto missing = fsops::status_beneath(folder.handle(), "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
}

// ---- open_confined_dir --------------------------------------------------------------------

TEST_P(FsopsBeneath, OpensSubfoldersWithTheirJoinedPath) {
  TempDir tmp;
  tmp.make_dir("a/b");
  AuthorizedFolder folder = authorize(tmp.path());
  const std::string root = folder.root();

  struct Case {
    const char* path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", root}, {"a", root + "/a"}, {"a/b", root + "/a/b"}, {"a//./b/", root + "/a/b"},
  };
  for (const auto& c : cases) {
    auto dir = fsops::open_confined_dir(folder, c.path);
    ASSERT_TRUE(dir.has_value()) << c.path << ": " << dir.error().text();
    EXPECT_EQ(dir->path(), c.expected) << c.path;
    // Descriptors 0 to 2 are the standard streams, so a properly opened directory lies above them.
    EXPECT_GE(dir->fd(), 3);
    // Holds for the empty path too: the root is opened again under its own descriptor and the
    // folder's handle is not lent out.
    EXPECT_NE(dir->fd(), folder.handle());
    EXPECT_EQ(::fcntl(dir->fd(), F_GETFD), FD_CLOEXEC);
    struct stat st{};
    ASSERT_EQ(::fstat(dir->fd(), &st), 0);
    // Ties the descriptor to the reported path: both must lead to the same inode, so a right path
    // with a wrong directory behind it would be caught.
    EXPECT_EQ(st.st_ino, inode_of(c.expected)) << c.path;
  }
}

TEST_P(FsopsBeneath, OpenConfinedDirRefusals) {
  TempDir tmp;
  tmp.make_dir("root/a");
  tmp.write_file("root/file.jpg", "x");
  tmp.make_dir("outside");
  tmp.make_symlink("a", "root/link");
  tmp.make_symlink(tmp.join("outside"), "root/out");
  AuthorizedFolder folder = authorize(tmp.join("root"));

  struct Case {
    const char* path;
    SafetyErrorKind kind;
  };
  // The empty path opens the root, yet "." is refused as a spelling. "file.jpg/x" is NotADirectory
  // and not a missing entry, because the lookup already stops at the file.
  const std::vector<Case> cases = {
      {".", SafetyErrorKind::InvalidRelativePath},
      {"./a", SafetyErrorKind::InvalidRelativePath},
      {"a/..", SafetyErrorKind::InvalidRelativePath},
      {"/a", SafetyErrorKind::InvalidRelativePath},
      {"file.jpg", SafetyErrorKind::NotADirectory},
      {"file.jpg/x", SafetyErrorKind::NotADirectory},
      {"link", SafetyErrorKind::LinkNotAllowed},
      {"out", SafetyErrorKind::LinkNotAllowed},
      {"missing", SafetyErrorKind::Io},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(fsops::open_confined_dir(folder, c.path)), c.kind) << c.path;
  }
}

TEST_P(FsopsBeneath, NoticesADirectorySwappedBetweenCheckAndOpen) {
  TempDir tmp;
  tmp.make_dir("root/a");
  tmp.make_dir("root/other");
  AuthorizedFolder folder = authorize(tmp.join("root"));

  struct Case {
    const char* label;
    // ASSERT needs a function that returns void, and on failure it leaves only this callback; the
    // test itself goes on.
    std::function<void()> swap;
  };
  const std::vector<Case> cases = {
      {"replaced by another directory",
       [&] {
         // Renaming the old directory instead of removing it keeps its inode in use. The new
         // directory thus can't be given the same number, which would make the swap invisible to
         // an identity check.
         ASSERT_EQ(::rename(tmp.join("root/a").c_str(), tmp.join("root/a-old").c_str()), 0);
         ASSERT_EQ(::mkdir(tmp.join("root/a").c_str(), 0755), 0);
       }},
      {"replaced by a link to another directory",
       [&] {
         // Uses a second name because a-old is still there from the first case.
         ASSERT_EQ(::rename(tmp.join("root/a").c_str(), tmp.join("root/a-old2").c_str()), 0);
         ASSERT_EQ(::symlink("other", tmp.join("root/a").c_str()), 0);
       }},
  };
  // Each round starts from a fresh directory a. Of rmdir and unlink only the one that fits what is
  // there can succeed, so their results are ignored.
  for (const auto& c : cases) {
    ::rmdir(tmp.join("root/a").c_str());
    ::unlink(tmp.join("root/a").c_str());
    tmp.make_dir("root/a");
    // The hook makes the swap inside open_confined_dir, after its check and before its open, so
    // the race happens on every run without threads or timing.
    fsops::set_open_confined_dir_hook_for_test([&](std::string_view) { c.swap(); });
    auto dir = fsops::open_confined_dir(folder, "a");
    fsops::set_open_confined_dir_hook_for_test(nullptr);
    // The component walk refuses the link outright; openat2 follows it beneath
    // the folder and the identity check refuses it.
    ASSERT_FALSE(dir.has_value()) << c.label;
    // ChangedSinceReview is accepted in both modes, Io only when the component walk is forced.
    EXPECT_TRUE(dir.error().kind() == SafetyErrorKind::ChangedSinceReview ||
                (GetParam() && dir.error().kind() == SafetyErrorKind::Io))
        << c.label << ": " << dir.error().text();
  }
}

// ---- ensure_child_dir --------------------------------------------------------------------

TEST(FsopsEnsureChildDir, CreatesOrAcceptsASubfolder) {
  TempDir tmp;
  tmp.make_dir("existing");
  tmp.write_file("existing/keep.jpg", "x");
  AuthorizedFolder folder = authorize(tmp.path());

  ASSERT_TRUE(fsops::ensure_child_dir(folder, "Keepers").has_value());
  struct stat st{};
  ASSERT_EQ(::lstat(tmp.join("Keepers").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The second call finds the directory made by the first and must count that as success.
  ASSERT_TRUE(fsops::ensure_child_dir(folder, "Keepers").has_value());

  // An unchanged inode and the surviving file show that the existing directory was accepted as it
  // is, not removed and made again.
  ino_t before = inode_of(tmp.join("existing"));
  ASSERT_TRUE(fsops::ensure_child_dir(folder, "existing").has_value());
  EXPECT_EQ(inode_of(tmp.join("existing")), before);
  EXPECT_EQ(tmp.read_file("existing/keep.jpg"), "x");
}

TEST(FsopsEnsureChildDir, Refusals) {
  TempDir tmp;
  tmp.make_dir("root/target");
  tmp.write_file("root/file", "x");
  tmp.make_symlink("target", "root/link");
  tmp.make_symlink("nowhere", "root/dangling");
  AuthorizedFolder folder = authorize(tmp.join("root"));

  struct Case {
    const char* name;
    SafetyErrorKind kind;
  };
  // A link is refused even when it leads to a real directory. CON is a reserved device name on
  // Windows and is refused although a POSIX file system would take it.
  const std::vector<Case> cases = {
      {"file", SafetyErrorKind::NotADirectory},     {"link", SafetyErrorKind::LinkNotAllowed},
      {"dangling", SafetyErrorKind::LinkNotAllowed}, {"CON", SafetyErrorKind::InvalidFilename},
      {"a/b", SafetyErrorKind::InvalidFilename},     {"..", SafetyErrorKind::InvalidFilename},
      {"", SafetyErrorKind::InvalidFilename},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(fsops::ensure_child_dir(folder, c.name)), c.kind) << c.name;
  }
  // Refused names must leave nothing behind: no parent created for "a/b", and no directory created
  // at the target of the dangling link.
  EXPECT_FALSE(tmp.exists("root/CON"));
  EXPECT_FALSE(tmp.exists("root/a"));
  EXPECT_FALSE(tmp.exists("root/nowhere"));
}

// ---- list_child_directories ----------------------------------------------------------------

TEST(FsopsListChildDirectories, ListsOnlyVisibleUtf8SubfoldersInByteOrder) {
  TempDir tmp;
  // The byte 0xFF never occurs in valid UTF-8, so the last name can't be returned as text and has
  // to be left out.
  for (const char* name : {"b", "B", "a", "\xC3\xA9t\xC3\xA9", ".hidden", "bad\xFF"}) tmp.make_dir(name);
  tmp.write_file("file.jpg", "x");
  tmp.make_symlink("a", "link_to_dir");
  AuthorizedFolder folder = authorize(tmp.path());

  auto listed = folder.list_child_directories(5000, 200);
  ASSERT_TRUE(listed.has_value());
  // Order goes by byte value: "B" (0x42), "a" (0x61), "b" (0x62), then the name starting with
  // 0xC3. Hidden names, files, links and invalid names are left out without setting truncated.
  EXPECT_EQ(listed->names, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_FALSE(listed->truncated);
}

TEST(FsopsListChildDirectories, ScanAndNameLimits) {
  struct Case {
    const char* label;
    int files;
    int dirs;
    size_t scan_limit;
    size_t name_limit;
    size_t names;
    bool truncated;
  };
  // The scan limit counts entries of every type: six files against a limit of 5 set truncated
  // although no name is returned, while five files fit exactly. The name limit applies only to the
  // subfolders found.
  const std::vector<Case> cases = {
      {"one entry more than the scan limit, no subfolder", 6, 0, 5, 200, 0, true},
      {"exactly the scan limit", 5, 0, 5, 200, 0, false},
      {"name limit cuts the sorted names", 0, 5, 100, 4, 4, true},
      {"exactly the name limit", 0, 4, 100, 4, 4, false},
      {"zero scan limit with an entry", 1, 0, 0, 200, 0, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    for (int i = 0; i < c.files; ++i) tmp.write_file("f" + std::to_string(i), "");
    // Created in descending order, d4 down to d0 for five, so creation order differs from sorted
    // order. With a name limit of 4 the result must be d0 to d3, which requires sorting before
    // cutting.
    for (int i = 0; i < c.dirs; ++i) tmp.make_dir("d" + std::to_string(c.dirs - 1 - i));
    AuthorizedFolder folder = authorize(tmp.path());
    auto listed = folder.list_child_directories(c.scan_limit, c.name_limit);
    ASSERT_TRUE(listed.has_value()) << c.label;
    EXPECT_EQ(listed->names.size(), c.names) << c.label;
    EXPECT_EQ(listed->truncated, c.truncated) << c.label;
    for (size_t i = 0; i < listed->names.size(); ++i) EXPECT_EQ(listed->names[i], "d" + std::to_string(i));
  }
}

TEST(FsopsListChildDirectories, DoesNotDisturbTheHandle) {
  TempDir tmp;
  tmp.make_dir("a");
  AuthorizedFolder folder = authorize(tmp.path());
  // Reading a directory moves the offset of its open file description, and a duplicated descriptor
  // shares that offset. The comparison at the end would expose a listing that read through the
  // folder's own description.
  off_t before = ::lseek(folder.handle(), 0, SEEK_CUR);
  ASSERT_TRUE(folder.list_child_directories(10, 10).has_value());
  ASSERT_TRUE(folder.list_child_directories(10, 10).has_value());
  EXPECT_EQ(::lseek(folder.handle(), 0, SEEK_CUR), before);
}

// ---- rename_noreplace, with and without exclusive rename ------------------------------------

// What the volume offers: an exclusive rename, or only plain renames (with
// or without hard links).
enum class RenameVolume { Exclusive, Fallback, FallbackWithoutLinks };

// Runs each rename test once per kind of volume, on a root holding the empty directories from and
// to. Exclusive forces nothing, Fallback turns on the rename fallback, and FallbackWithoutLinks
// also refuses hard links. The switches outlast a test, so TearDown puts them back along with the
// hook.
class FsopsRename : public ::testing::TestWithParam<RenameVolume> {
 protected:
  void SetUp() override {
    fsops::force_rename_fallback_for_test(GetParam() != RenameVolume::Exclusive);
    fsops::refuse_hard_links_for_test(GetParam() == RenameVolume::FallbackWithoutLinks);
    tmp.make_dir("root/from");
    tmp.make_dir("root/to");
    folder = authorize(tmp.join("root"));
  }
  void TearDown() override {
    fsops::force_rename_fallback_for_test(false);
    fsops::refuse_hard_links_for_test(false);
    fsops::set_rename_fallback_hook_for_test(nullptr);
  }

  ConfinedDir open(const char* path) {
    auto dir = fsops::open_confined_dir(*folder, path);
    EXPECT_TRUE(dir.has_value());
    return std::move(*dir);
  }

  TempDir tmp;
  // Optional because it can be filled only after SetUp has created root. Declared after tmp, it is
  // destroyed first, before the temporary folder.
  std::optional<AuthorizedFolder> folder;
};

INSTANTIATE_TEST_SUITE_P(Volume, FsopsRename,
                         ::testing::Values(RenameVolume::Exclusive, RenameVolume::Fallback,
                                           RenameVolume::FallbackWithoutLinks),
                         [](const auto& info) {
                           switch (info.param) {
                             case RenameVolume::Exclusive: return "Exclusive";
                             case RenameVolume::Fallback: return "Fallback";
                             case RenameVolume::FallbackWithoutLinks: return "FallbackWithoutLinks";
                           }
                           return "";
                         });

TEST_P(FsopsRename, MovesAnEntryBetweenDirectories) {
  tmp.write_file("root/from/photo.jpg", "content");
  // A directory can't be hard-linked, so this entry needs a way to move other than the link and
  // unlink used for a regular file.
  tmp.make_dir("root/from/album");
  ConfinedDir from = open("from");
  ConfinedDir to = open("to");

  ASSERT_TRUE(fsops::rename_noreplace(from, "photo.jpg", to, "photo 2.jpg").has_value());
  EXPECT_FALSE(tmp.exists("root/from/photo.jpg"));
  EXPECT_EQ(tmp.read_file("root/to/photo 2.jpg"), "content");

  // "album/" is the one name "album/".
  ASSERT_TRUE(fsops::rename_noreplace(from, "album/", to, "album").has_value());
  EXPECT_TRUE(tmp.exists("root/to/album"));
}

TEST_P(FsopsRename, NeverReplacesAnExistingDestination) {
  tmp.write_file("root/from/photo.jpg", "source");
  tmp.make_dir("root/from/dir");
  tmp.write_file("root/to/photo.jpg", "destination");
  tmp.make_dir("root/to/empty");
  // An existence check that followed links would find nothing here and take the name for free, so
  // the link itself has to count as the destination.
  tmp.make_symlink("nowhere", "root/to/dangling");
  ConfinedDir from = open("from");
  ConfinedDir to = open("to");

  struct Case {
    const char* source;
    const char* destination;
  };
  // A plain rename would replace the destination in three of these cases: file onto file,
  // directory onto empty directory, and file onto the link. The same sources serve several cases,
  // since a refused move must leave its source in place.
  const std::vector<Case> cases = {
      {"photo.jpg", "photo.jpg"},  // file onto file
      {"dir", "empty"},            // directory onto empty directory
      {"photo.jpg", "empty"},      // file onto directory
      {"photo.jpg", "dangling"},   // file onto a dangling link
  };
  for (const auto& c : cases) {
    auto result = fsops::rename_noreplace(from, c.source, to, c.destination);
    EXPECT_EQ(kind_of(result), SafetyErrorKind::DestinationExists) << c.source << " -> " << c.destination;
  }
  EXPECT_EQ(tmp.read_file("root/from/photo.jpg"), "source");
  EXPECT_EQ(tmp.read_file("root/to/photo.jpg"), "destination");
  EXPECT_TRUE(tmp.exists("root/from/dir"));
  EXPECT_TRUE(tmp.exists("root/to/empty"));
}

// A moved file keeps one name: linked under the new one, unlinked from the old.
TEST_P(FsopsRename, MovedFileHasOneName) {
  tmp.write_file("root/from/photo.jpg", "content");
  ConfinedDir from = open("from");
  ConfinedDir to = open("to");
  ASSERT_TRUE(fsops::rename_noreplace(from, "photo.jpg", to, "photo.jpg").has_value());
  struct stat st{};
  ASSERT_EQ(::stat(tmp.join("root/to/photo.jpg").c_str(), &st), 0);
  // After linking under the new name the count is 2, and it returns to 1 only once the old name is
  // unlinked.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_FALSE(tmp.exists("root/from/photo.jpg"));
}

// Another program takes the destination name between the fallback's look at
// the source and its move: a regular file is linked under its new name, which
// never replaces the newcomer.
TEST(FsopsRenameFallback, NameTakenWhileMovingIsNotReplaced) {
  TempDir tmp;
  tmp.make_dir("root/from");
  tmp.make_dir("root/to");
  tmp.write_file("root/from/photo.jpg", "source");
  const AuthorizedFolder folder = authorize(tmp.join("root"));
  auto from = fsops::open_confined_dir(folder, "from");
  auto to = fsops::open_confined_dir(folder, "to");
  ASSERT_TRUE(from && to);
  // Set by hand because this test has no fixture. The directories are already open by now, so only
  // the rename runs with the switch on.
  fsops::force_rename_fallback_for_test(true);
  // Creates the destination in the middle of rename_noreplace, so a check made before the hook has
  // already seen the name as free.
  fsops::set_rename_fallback_hook_for_test([&] { tmp.write_file("root/to/photo.jpg", "newcomer"); });
  auto result = fsops::rename_noreplace(*from, "photo.jpg", *to, "photo.jpg");
  // Both settings are undone before the checks, since a failing ASSERT would return early and
  // leave them on for later tests.
  fsops::set_rename_fallback_hook_for_test(nullptr);
  fsops::force_rename_fallback_for_test(false);
  EXPECT_EQ(kind_of(result), SafetyErrorKind::DestinationExists);
  EXPECT_EQ(tmp.read_file("root/to/photo.jpg"), "newcomer");
  // The old name may be unlinked only after the link succeeded. Here linking fails, so the source
  // must still be there with its content.
  ASSERT_TRUE(tmp.exists("root/from/photo.jpg"));
  EXPECT_EQ(tmp.read_file("root/from/photo.jpg"), "source");
}

TEST_P(FsopsRename, RefusesNamesThatAreNotOneComponent) {
  tmp.write_file("root/from/photo.jpg", "x");
  ConfinedDir from = open("from");
  ConfinedDir to = open("to");
  // The length 3 keeps the NUL inside the last name; without it the string would be just "a", a
  // valid name.
  const std::vector<std::string> bad = {"", ".", "..", "./a", "a/b", "/a", std::string("a\0b", 3)};
  for (const auto& name : bad) {
    // None of these sources was created as an entry of from, yet the error is InvalidFilename and
    // not a failed lookup, so names are checked first. Each bad name is tried on both sides,
    // paired with a valid one.
    EXPECT_EQ(kind_of(fsops::rename_noreplace(from, name, to, "ok.jpg")), SafetyErrorKind::InvalidFilename) << name;
    EXPECT_EQ(kind_of(fsops::rename_noreplace(from, "photo.jpg", to, name)), SafetyErrorKind::InvalidFilename)
        << name;
  }
  EXPECT_TRUE(tmp.exists("root/from/photo.jpg"));
}

TEST_P(FsopsRename, ReportsSystemFailuresAsIo) {
  ConfinedDir from = open("from");
  ConfinedDir to = open("to");
  auto missing = fsops::rename_noreplace(from, "missing.jpg", to, "x.jpg");
  EXPECT_EQ(kind_of(missing), SafetyErrorKind::Io);
  EXPECT_EQ(os_code_of(missing), ENOENT);
  // Fixes the whole message: the prefix, the system's text for the error and its number, ENOENT
  // being 2.
  EXPECT_EQ(missing.error().text(), "filesystem check failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace sorvane
