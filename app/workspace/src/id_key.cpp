// The folder-id key file. The key decides every folder id and image id, so an
// existing file is never rewritten, a damaged one stops the start-up as it is,
// and a new one only appears under its final name complete and on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "sorvane/base/random.h"
#include "sorvane/base/read_to_end.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/workspace/folder_store.h"

namespace sorvane::workspace::folder_store {
namespace {

constexpr std::size_t kKeyBytes = std::tuple_size_v<hashing::Key>;

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::mutex key_sync_hook_mutex;
std::function<int(int)> key_sync_hook;

// The key's bytes reach the disk before the file takes its final name: a
// name that survives a power cut without them would be a damaged key, and
// every folder and image id would be lost with it.
bool sync_key_file(int fd) {
  std::function<int(int)> hook;
  {
    std::lock_guard lock(key_sync_hook_mutex);
    hook = key_sync_hook;
  }
  if (const int injected = hook ? hook(fd) : 0; injected != 0) {
    errno = injected;
    return false;
  }
  return ::fsync(fd) == 0;
}

// A file system that cannot sync a folder at all counts as synced (the
// engine's own rule): there is nothing stronger to do, and failing there
// would stop every first start although the key is already in place.
bool sync_folder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && fsops::sync_dir(ConfinedDir(folder, std::move(fd))).has_value();
}

std::expected<hashing::Key, WorkspaceError> new_key() {
  auto first = uuid_v4_bytes();
  auto second = uuid_v4_bytes();
  if (!first || !second) return std::unexpected(WorkspaceError::KeyUnreadable);
  hashing::Key key{};
  std::copy(first->begin(), first->end(), key.begin());
  std::copy(second->begin(), second->end(), key.begin() + first->size());
  return key;
}

// Writes the key through the partial file. The partial file is made afresh,
// exclusively and without following a link, so that whatever was left at its
// name (an old attempt, or a link planted there) is never written through,
// and it is private from its first byte.
std::expected<hashing::Key, WorkspaceError> create_key(const std::string& data_folder, const std::string& key_path) {
  auto key = new_key();
  if (!key) return key;
  const std::string partial = fsops::join_path(data_folder, kPartialKeyFileName);
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return std::unexpected(WorkspaceError::KeyUnreadable);
  UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(WorkspaceError::KeyUnreadable);
  (void)::fchmod(fd.get(), 0600);  // the umask may have taken bits away; a failure changes nothing that matters
  if (!write_all(fd.get(), key->data(), key->size()) || !sync_key_file(fd.get())) {
    return std::unexpected(WorkspaceError::KeyUnreadable);
  }
  fd.reset();
  if (::rename(partial.c_str(), key_path.c_str()) != 0 || !sync_folder(data_folder)) {
    return std::unexpected(WorkspaceError::KeyUnreadable);
  }
  return key;
}

}  // namespace

void set_key_sync_hook_for_test(std::function<int(int fd)> hook) {
  std::lock_guard lock(key_sync_hook_mutex);
  key_sync_hook = std::move(hook);
}

std::expected<hashing::Key, WorkspaceError> load_or_create_id_key(const std::string& data_folder) {
  const std::string key_path = fsops::join_path(data_folder, kKeyFileName);
  UniqueFd fd(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return create_key(data_folder, key_path);
    return std::unexpected(WorkspaceError::KeyUnreadable);
  }
  // One byte more than a key tells a long file from a key without reading all of it.
  std::string bytes;
  if (!read_to_end(fd.get(), bytes, kKeyBytes + 1)) return std::unexpected(WorkspaceError::KeyUnreadable);
  if (bytes.size() != kKeyBytes) return std::unexpected(WorkspaceError::KeyDamaged);
  hashing::Key key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace sorvane::workspace::folder_store
