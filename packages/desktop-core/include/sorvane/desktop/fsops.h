// fsops: confined directory work beneath an AuthorizedFolder -- opening a
// subfolder, creating one, and renaming between two opened directories
// without ever replacing an existing name -- and the low-level operations
// beneath a directory handle that everything confined is built on.
//
// Beneath-handle operations use openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS):
// an absolute path, a ".." above the handle or a link leading out of it fails
// (an IoError, usually EXDEV). Where the kernel lacks openat2 (ENOSYS) they
// walk the components with O_NOFOLLOW instead, which refuses every link and
// every "..".
//
// Path helpers: paths here are byte strings. Components follow one rule,
// written by hand: "/" separates; repeated and trailing separators add
// nothing; a leading "/" is the root component; a "." is kept only as the
// first component of a relative path; ".." is kept everywhere. A path is "made
// of normal names" when it has no root, no "." and no ".." component.
//
// Thread-safety: every function is stateless (except the test seams) and may
// run on any thread; each creates and closes its own descriptors.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "sorvane/base/io_error.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/file_status.h"
#include "sorvane/desktop/safety.h"

namespace sorvane::fsops {

// ---- Confined directory work -------------------------------------------------

// Opens the subfolder `relative_path` of `folder` (empty: the folder itself,
// as a fresh descriptor >= 3 with the root as path). Every component is
// checked beneath the handle and by absolute path; the opened directory's
// device and inode must be those examined. Errors: InvalidRelativePath, Io,
// LinkNotAllowed, NotADirectory, ChangedSinceReview.
std::expected<ConfinedDir, SafetyError> open_confined_dir(const AuthorizedFolder& folder,
                                                          std::string_view relative_path);

// Makes sure `name` (validated by validate_filename) is a subfolder directly
// inside `folder`: an existing directory is accepted unchanged, a missing one
// is created (mode 0777 under the umask); one created by someone else at the
// same moment is accepted. Errors: InvalidFilename, Io, LinkNotAllowed,
// NotADirectory.
std::expected<void, SafetyError> ensure_child_dir(const AuthorizedFolder& folder, std::string_view name);

// Renames `from_name` in `from` to `to_name` in `to`, never replacing an
// existing entry of any type. Each name must be one normal component without
// NUL. Errors: InvalidFilename, DestinationExists, Io (EXDEV across volumes,
// ENOENT for a missing source, ...). Nothing changes unless it succeeds.
// Where the file system has no exclusive rename (EINVAL or ENOSYS, as on many
// network and FUSE mounts), a regular file is hard-linked under the new name
// and unlinked from the old one; only where hard links are refused too (and
// for directories) is the new name checked and then renamed, which a name
// created between the two steps can still lose to.
std::expected<void, SafetyError> rename_noreplace(const ConfinedDir& from, std::string_view from_name,
                                                  const ConfinedDir& to, std::string_view to_name);

// Makes the entries of `dir` durable (fsync of its descriptor). A file system
// that cannot sync a directory at all (EINVAL) counts as synced. Error: Io.
std::expected<void, SafetyError> sync_dir(const ConfinedDir& dir);
// Makes a rename between `from` and `to` durable: sync_dir of `to`, then of
// `from`, so once this returns the rename survives a crash. Call it before
// anything records the rename as done. Error: the first sync's (the file
// stays where the rename put it).
std::expected<void, SafetyError> sync_rename(const ConfinedDir& from, const ConfinedDir& to);
// Makes `dir`'s own entry durable: sync_dir of the folder that holds it,
// reached through `dir`'s handle (".."), whose path is `dir`'s path without
// its last component. A folder made for a move needs this before the move is
// recorded as done, or a crash can take the folder and all it holds. Returns
// that folder, opened, so a caller can go on upward. Error: Io.
std::expected<ConfinedDir, SafetyError> sync_parent(const ConfinedDir& dir);
// The folder that holds `dir`, opened for reading through `dir`'s handle
// (".."), with `dir`'s path without its last component: sync_parent without
// the sync. Error: Io (EACCES for a folder one may enter but not read).
std::expected<ConfinedDir, SafetyError> open_parent(const ConfinedDir& dir);

// Whether make_private_folders makes the folders it creates durable.
enum class NewFolders { Synced, Unsynced };

// Makes the absolute `path` a folder, creating it and every missing folder
// above it, each 0700: a folder that holds an account's private data is
// reachable by its owner alone from the moment it exists (the umask can only
// narrow it). An existing folder is fine and left as it is. With
// NewFolders::Synced each folder made is synced into the folder holding it
// (sync_parent, through its own handle) before the next is made, so that
// once this returns the folders outlive a crash. Errors: Io (a component
// cannot be made or opened -- ELOOP for a link put in place of a folder just
// made -- a sync failed, or `path` is not a folder afterwards; ENOTDIR then).
std::expected<void, SafetyError> make_private_folders(std::string_view path, NewFolders new_folders);

// ---- Beneath-handle operations -----------------------------------------------

// Status of `relative_path` beneath `dirfd`, never following a final link (a
// link is reported as Symlink). An empty path or "." is the directory itself.
// A missing entry gives an error whose is_not_found() is true.
std::expected<FileStatus, IoError> status_beneath(int dirfd, std::string_view relative_path);

// Opens `relative_path` beneath `dirfd` read-only, close-on-exec, with
// O_DIRECTORY when `directory`, plus `extra_flags` (O_NOFOLLOW there applies to
// the final component; O_NONBLOCK keeps a FIFO from blocking). A path naming
// the directory itself ("" or ".") yields a fresh descriptor.
std::expected<UniqueFd, IoError> open_beneath(int dirfd, std::string_view relative_path, bool directory,
                                              int extra_flags);

// Creates the directory `relative_path` beneath `dirfd` (its parent resolved
// with the same confinement). An existing entry gives EEXIST.
std::expected<void, IoError> mkdir_beneath(int dirfd, std::string_view relative_path, mode_t mode);

struct DirEntry {
  std::string name;  // exact bytes
  // The type the listing itself reports; Other when it reports none.
  EntryType type = EntryType::Other;
  bool type_reported = true;
};

// The entries of one directory in directory order, except "." and "..". Has
// its own position (opens its own descriptor on "." beneath the handle), so
// the given descriptor is never disturbed. One owner; not copied.
class DirListing {
 public:
  static std::expected<DirListing, IoError> open(int dirfd);
  DirListing(DirListing&& other) noexcept;
  DirListing& operator=(DirListing&& other) noexcept;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  // The next entry, an error for it (after which the listing ends), or
  // nothing at the end.
  std::optional<std::expected<DirEntry, IoError>> next();

 private:
  explicit DirListing(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
  bool done_ = false;
};

// ---- Path helpers --------------------------------------------------------------

enum class ComponentKind : std::uint8_t { RootDir, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text;  // "/" for RootDir, "." / ".." / the name otherwise
};

// The components of `path` under the rule above; views into `path`.
std::vector<Component> components(std::string_view path);

// The names of `relative_path` when it is made of normal names (an empty path
// gives an empty list); nothing otherwise.
std::optional<std::vector<std::string_view>> normal_names(std::string_view relative_path);

// True when both paths have the same components ("/a/b/" equals "/a//b").
bool paths_equal(std::string_view a, std::string_view b);
// True when `base`'s components are a prefix of `path`'s ("/ab" does not start
// with "/a").
bool path_starts_with(std::string_view path, std::string_view base);

// `base` followed by one "/" (unless it already ends in one) and `name`.
std::string join_path(std::string_view base, std::string_view name);

// ---- Test seams ------------------------------------------------------------------

// Makes the beneath-handle operations take the component-walk path they use
// where openat2 is missing. Process-wide; for tests only.
void force_component_walk_for_test(bool on);
// Makes rename_noreplace behave as on a volume without exclusive rename.
// Process-wide; for tests only.
void force_rename_fallback_for_test(bool on);
// Makes that fallback behave as on a volume without hard links as well.
// Process-wide; for tests only.
void refuse_hard_links_for_test(bool on);
// When set, the fallback calls it just before the step that takes the new
// name (the hard link, or the rename after the check), so tests can create
// that name in between.
// nullptr clears it. For tests only.
void set_rename_fallback_hook_for_test(std::function<void()> hook);
// When set, open_confined_dir calls it after checking a non-empty path and
// before opening it, with the path relative to the folder, so tests can swap
// the directory in between. nullptr clears it. For tests only.
void set_open_confined_dir_hook_for_test(std::function<void(std::string_view relative_path)> hook);
// When set, sync_dir calls it with the directory's path before syncing; a
// non-zero answer fails that sync with it as the errno (zero syncs as usual).
// nullptr clears it. For tests only.
void set_sync_dir_hook_for_test(std::function<int(std::string_view path)> hook);

}  // namespace sorvane::fsops
