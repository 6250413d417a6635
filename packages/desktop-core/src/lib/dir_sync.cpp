// Making a rename durable: the directory entries it changed, and the entries
// of folders made for it, are synced before anyone records the rename as done;
// and making private folders that outlive a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/fsops.h"

namespace sorvane::fsops {
namespace {

std::mutex sync_hook_mutex;
std::function<int(std::string_view)> sync_hook;

// The errno a test asks for, or 0.
int injected_error(std::string_view path) {
  std::function<int(std::string_view)> hook;
  {
    std::lock_guard lock(sync_hook_mutex);
    hook = sync_hook;
  }
  return hook ? hook(path) : 0;
}

// `path` without its last component ("/a/b" gives "/a", "/a" gives "/"); the
// root gives itself.
std::string parent_path(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back().kind == ComponentKind::RootDir) return std::string(path);
  std::string out(path.substr(0, static_cast<std::size_t>(parts.back().text.data() - path.data())));
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::expected<void, SafetyError> sync_dir(const ConfinedDir& dir) {
  int code = injected_error(dir.path());
  if (code == 0 && ::fsync(dir.fd()) != 0) code = errno;
  // EINVAL: this file system has no way to sync a directory; there is
  // nothing stronger to do, and refusing every move there would help no one.
  if (code == 0 || code == EINVAL) return {};
  return std::unexpected(SafetyError::io(IoError::os(code)));
}

std::expected<void, SafetyError> sync_rename(const ConfinedDir& from, const ConfinedDir& to) {
  if (auto synced = sync_dir(to); !synced) return synced;
  return sync_dir(from);
}

std::expected<ConfinedDir, SafetyError> open_parent(const ConfinedDir& dir) {
  // Through the handle, not the path: what is opened is the folder that holds
  // this very directory now.
  UniqueFd parent(::openat(dir.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(SafetyError::io(IoError::last_os()));
  return ConfinedDir(parent_path(dir.path()), std::move(parent));
}

std::expected<ConfinedDir, SafetyError> sync_parent(const ConfinedDir& dir) {
  auto holder = open_parent(dir);
  if (!holder) return holder;
  if (auto synced = sync_dir(*holder); !synced) return std::unexpected(synced.error());
  return holder;
}

std::expected<void, SafetyError> make_private_folders(std::string_view path, NewFolders new_folders) {
  const std::string whole(path);
  if (whole.find('\0') != std::string::npos) {
    return std::unexpected(SafetyError::io(IoError::custom(IoError::Kind::InvalidInput, "path holds a NUL byte")));
  }
  for (std::size_t end = 1; end <= whole.size(); ++end) {
    if (end != whole.size() && whole[end] != '/') continue;
    if (whole[end - 1] == '/') continue;
    const std::string prefix = whole.substr(0, end);
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(SafetyError::io(IoError::last_os()));
    }
    if (new_folders == NewFolders::Unsynced) continue;
    // The folder just made, and no link put in its place since.
    UniqueFd made(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made) return std::unexpected(SafetyError::io(IoError::last_os()));
    if (auto synced = sync_parent(ConfinedDir(prefix, std::move(made))); !synced) {
      return std::unexpected(synced.error());
    }
  }
  struct stat status {};
  if (::stat(whole.c_str(), &status) != 0) return std::unexpected(SafetyError::io(IoError::last_os()));
  if (!S_ISDIR(status.st_mode)) return std::unexpected(SafetyError::io(IoError::os(ENOTDIR)));
  return {};
}

void set_sync_dir_hook_for_test(std::function<int(std::string_view path)> hook) {
  std::lock_guard lock(sync_hook_mutex);
  sync_hook = std::move(hook);
}

}  // namespace sorvane::fsops
