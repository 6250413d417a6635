// AuthorizedFolder: one folder the user opened -- its canonical root path and
// an open handle on its directory -- through which every access to that folder
// goes. Paths relative to it are made of normal names only; nothing is reached
// through a symbolic link, and nothing outside the folder is ever reached.
//
// Where a race with another program could change the answer, an operation
// checks twice: by path (status of the absolute path, realpath) and through the
// handle (status/open beneath it), comparing device and inode where the two
// could differ.
//
// ConfinedDir: one directory opened beneath an AuthorizedFolder by
// fsops::open_confined_dir (fsops.h); the two ends of every rename.
//
// Thread-safety: an AuthorizedFolder never changes after it is made. Copies
// share the directory handle (atomic reference count; closed with the last
// copy) and may be used on any number of threads at once: the handle is only
// ever a starting point of relative operations, never moved. A ConfinedDir
// has one owner and is not copied.
//
// Every operation is synchronous and blocking; run it where blocking file work
// is allowed. Every descriptor an operation opens is closed before it returns,
// except the one it returns.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/safety.h"
#include "sorvane/desktop/snapshot.h"

namespace sorvane {

class AuthorizedFolder {
 public:
  // Authorizes a folder chosen by the user (any form: relative, through
  // links). The root becomes realpath's answer; the handle is opened read-only
  // on that path. Errors: Io (realpath failed, or the open), NotADirectory
  // (missing after realpath, unreadable by status, or not a directory).
  static std::expected<AuthorizedFolder, SafetyError> authorize(std::string_view chosen_path);

  // The canonical root: no symbolic link, no "." or "..".
  const std::string& root() const { return root_; }
  // The shared directory descriptor, borrowed: valid while this folder (or a
  // copy) lives. Use it only as the starting point of relative operations
  // (fsops::status_beneath, open_beneath, DirListing); never close, seek or
  // read it.
  int handle() const { return dir_->get(); }

  // The canonical absolute path of an existing entry (of any type) inside the
  // folder. Errors: InvalidRelativePath (empty, or not made of normal names;
  // nothing is touched), Io (a status or realpath failed; a missing component
  // gives the system's not-found error; a NUL byte gives kind InvalidInput),
  // LinkNotAllowed (the root or a component is a symbolic link),
  // OutsideAuthorizedFolder.
  std::expected<std::string, SafetyError> resolve_existing(std::string_view relative_path) const;

  // Opens a regular file beneath the handle, read-only, never following a
  // final link and never blocking on a FIFO. The caller owns the result.
  // Confinement comes from the beneath-handle operations; pass a name from
  // the folder's own listing or a path resolve_existing accepted.
  // Errors: Io, LinkNotAllowed, NotAFile.
  std::expected<UniqueFd, SafetyError> open_confined_regular_file(std::string_view relative_path) const;

  struct ChildDirectories {
    std::vector<std::string> names;  // valid UTF-8, no leading ".", byte order
    bool truncated = false;
  };
  // The folder's own subfolders, as the listing reports their type (no status
  // call per entry: links to directories and entries of unreported type are
  // left out). At most `scan_limit` entries are taken (one more arriving marks
  // the result truncated) and at most `name_limit` names kept. Error: Io.
  std::expected<ChildDirectories, SafetyError> list_child_directories(std::size_t scan_limit,
                                                                      std::size_t name_limit) const;

  // A snapshot of a regular file: resolved, opened confined, statused, hashed
  // and statused again; a change of size or times between the two statuses
  // gives ChangedSinceReview. Errors: InvalidRelativePath, Io, LinkNotAllowed,
  // OutsideAuthorizedFolder, NotAFile, ChangedSinceReview.
  std::expected<FileSnapshot, SafetyError> snapshot(std::string_view relative_path) const;

  // The snapshot of a file a rename just brought to `relative_path`: when its
  // size, times, device and inode equal `previous`'s, the previous digest is
  // carried over without reading the file; otherwise a full snapshot.
  std::expected<FileSnapshot, SafetyError> snapshot_after_rename(std::string_view relative_path,
                                                                 const FileSnapshot& previous) const;

  // Checks that `expected` was taken under this root (component comparison;
  // otherwise OutsideAuthorizedFolder, nothing touched) and that a fresh
  // snapshot of its relative path is the same file (otherwise
  // ChangedSinceReview); returns the file's canonical absolute path.
  std::expected<std::string, SafetyError> revalidate(const FileSnapshot& expected) const;
  // revalidate without the path.
  std::expected<void, SafetyError> verify_unchanged(const FileSnapshot& expected) const;

  // Reads a snapshot text bound to this root and `relative_path`; any flaw
  // gives ChangedSinceReview. Touches no file.
  std::expected<FileSnapshot, SafetyError> decode_snapshot(std::string_view relative_path,
                                                           std::string_view text) const;

 private:
  AuthorizedFolder(std::string root, std::shared_ptr<const UniqueFd> dir)
      : root_(std::move(root)), dir_(std::move(dir)) {}

  std::string root_;
  std::shared_ptr<const UniqueFd> dir_;
};

class ConfinedDir {
 public:
  ConfinedDir(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ConfinedDir(ConfinedDir&&) noexcept = default;
  ConfinedDir& operator=(ConfinedDir&&) noexcept = default;
  ConfinedDir(const ConfinedDir&) = delete;
  ConfinedDir& operator=(const ConfinedDir&) = delete;

  // The folder's root joined with the relative path one normal name at a
  // time; the root itself for an empty relative path.
  const std::string& path() const { return path_; }
  // The owned directory descriptor, borrowed.
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace sorvane
