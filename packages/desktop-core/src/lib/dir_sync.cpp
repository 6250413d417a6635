// Making a rename durable: the directory entries it changed are synced before
// anyone records the rename as done.
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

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

void set_sync_dir_hook_for_test(std::function<int(std::string_view path)> hook) {
  std::lock_guard lock(sync_hook_mutex);
  sync_hook = std::move(hook);
}

}  // namespace sorvane::fsops
