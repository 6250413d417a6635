/*
 * Reads file metadata through `statx` and converts it to `FileStatus`. Both public functions share
 * one conversion, so results taken by descriptor and by path can be compared field by field.
 */
#include "sorvane/desktop/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

#include "fs_internal.h"

namespace sorvane::fsops {
namespace {

EntryType type_of(std::uint32_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::RegularFile;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

std::expected<FileStatus, IoError> do_statx(int dirfd, const char* path, int flags) {
  struct statx sx{};
  for (;;) {
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_CTIME | STATX_BTIME, &sx) == 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(IoError::last_os());
  }
  FileStatus status;
  status.mode = sx.stx_mode;
  status.type = type_of(sx.stx_mode);
  // Device numbers are unique only as a major and minor pair; packed together, they identify a
  // file along with the inode.
  status.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  status.inode = sx.stx_ino;
  status.size = sx.stx_size;
  status.links = sx.stx_nlink;
  status.uid = sx.stx_uid;
  status.modified = RawTime{sx.stx_mtime.tv_sec, static_cast<std::int64_t>(sx.stx_mtime.tv_nsec)};
  // A file system may not record a creation time. The mask tells, and without the bit `created`
  // keeps its default instead of a zero timestamp.
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    status.created = RawTime{sx.stx_btime.tv_sec, static_cast<std::int64_t>(sx.stx_btime.tv_nsec)};
  }
  if ((sx.stx_mask & STATX_CTIME) != 0) {
    status.changed = RawTime{sx.stx_ctime.tv_sec, static_cast<std::int64_t>(sx.stx_ctime.tv_nsec)};
  }
  return status;
}

}  // namespace

// AT_EMPTY_PATH with an empty path examines the descriptor itself, which also works for O_PATH
// descriptors.
std::expected<FileStatus, IoError> status_fd(int fd) { return do_statx(fd, "", AT_EMPTY_PATH); }

std::expected<FileStatus, IoError> status_path(std::string_view path, bool follow) {
  auto c_path = to_c_path(path);
  if (!c_path) return std::unexpected(c_path.error());
  return do_statx(AT_FDCWD, c_path->c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

}  // namespace sorvane::fsops
