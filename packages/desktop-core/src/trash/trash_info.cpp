// The desktop's own record of a trashed item ("info/<name>.trashinfo" beside
// the Trash folder), so that the desktop's Trash shows the item and can put it
// back. Nothing here decides whether a move succeeded: every failure is
// dropped.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/trash.h"

namespace sorvane::trash {
namespace {

constexpr const char* kInfoDir = "info";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '/';
}

std::string percent_encode(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The "info" folder beside the Trash folder, opened: the parent is reached
// through the Trash folder's own handle, "info" is never a link and must be a
// directory owned by us. `create` makes it (0700) when missing, and then
// syncs the folder that holds it so that the new folder outlives a crash as
// the moved item does (best effort, like the record).
UniqueFd open_info_dir(const AuthorizedFolder& trash_folder, bool create) {
  UniqueFd parent(::openat(trash_folder.handle(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return {};
  if (create) {
    if (::mkdirat(parent.get(), kInfoDir, 0700) == 0) {
      if (auto self = fsops::open_confined_dir(trash_folder, "")) (void)fsops::sync_parent(*self);
    } else if (errno != EEXIST) {
      return {};
    }
  }
  UniqueFd info(::openat(parent.get(), kInfoDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!info) return {};
  struct stat st{};
  if (::fstat(info.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
  return info;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string trash_info_text(std::string_view original_path, std::int64_t deleted_at_unix) {
  char date[32] = "1970-01-01T00:00:00";
  const auto when = static_cast<std::time_t>(deleted_at_unix);
  struct tm local{};
  if (::localtime_r(&when, &local) != nullptr) {
    if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local) == 0) date[0] = '\0';
  }
  return "[Trash Info]\nPath=" + percent_encode(original_path) + "\nDeletionDate=" + date + "\n";
}

namespace internal {

void write_trash_info(const AuthorizedFolder& trash_folder, std::string_view name,
                      std::string_view original_path) {
  UniqueFd info = open_info_dir(trash_folder, /*create=*/true);
  if (!info) return;
  const std::string file = std::string(name) + std::string(internal::kInfoSuffix);
  // O_EXCL: an existing record (of whatever origin) is never replaced.
  UniqueFd out(::openat(info.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return;
  const std::string text = trash_info_text(original_path, static_cast<std::int64_t>(std::time(nullptr)));
  if (!write_all(out.get(), text)) {
    // A half-written record would confuse the desktop's Trash more than none.
    ::unlinkat(info.get(), file.c_str(), 0);
  }
}

void remove_trash_info(const AuthorizedFolder& trash_folder, std::string_view name) {
  UniqueFd info = open_info_dir(trash_folder, /*create=*/false);
  if (!info) return;
  const std::string file = std::string(name) + std::string(internal::kInfoSuffix);
  struct stat st{};
  if (::fstatat(info.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  ::unlinkat(info.get(), file.c_str(), 0);
}

}  // namespace internal
}  // namespace sorvane::trash
