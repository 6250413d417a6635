/*
 * Keeps one secret as a regular file at root/service/account and does not replace an item that is
 * already there. add_new writes the blob to a temporary file in the service folder, syncs it,
 * gives it the final name through an operation that refuses to overwrite, then syncs the folder,
 * so the final name never shows a half-written blob. read walks the same three levels by
 * descriptor and tells a missing item (an empty optional) from a failure (an error). Both check
 * the names before touching the disk.
 */
#include "sorvane/pairing/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "sorvane/base/read_to_end.h"
#include "sorvane/base/text.h"
#include "sorvane/base/unique_fd.h"

namespace sorvane::pairing {
namespace {

std::unexpected<PairingError> unavailable() {
  return std::unexpected(PairingError::invalid_identity(identity_detail::kKeychainUnavailable));
}

// Accepts a name only if it stays a single path step: a slash or ".." could lead out of the
// folder, and an embedded NUL would cut the name short at c_str().
bool is_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A signal can interrupt the open, so EINTR is retried. Other failures come back with errno
// intact, which read needs to recognise ENOENT.
int retry_open(const char* path, int flags) {
  int fd;
  do fd = ::open(path, flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int retry_openat(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dir, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates `path` and its missing parents (mode 0700 for those it creates).
bool make_folders(const std::string& path) {
  if (path.empty()) return false;
  for (std::size_t at = 1; at <= path.size(); ++at) {
    // Each slash and the end of the text close a prefix, so "/a/b" creates "/a" and then "/a/b".
    // Starting at 1 skips the leading slash.
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    // For "a//b" the second slash yields "a/", which was already created as "a".
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than offered; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FileSecretStore::FileSecretStore(std::string root, std::string service, std::string account)
    : root_(std::move(root)), service_(std::move(service)), account_(std::move(account)) {}

std::string FileSecretStore::root_for(std::string_view user_data_dir, std::string_view app_id) {
  std::string root(user_data_dir);
  if (!root.empty() && root.back() != '/') root += '/';
  root.append(app_id).append("-keychain");
  return root;
}

std::string FileSecretStore::item_path() const { return root_ + "/" + service_ + "/" + account_; }

// Answers true when this call stored the blob and false when the name was already taken, in which
// case the existing item is left as it was.
std::expected<bool, PairingError> FileSecretStore::add_new(std::string_view blob) const {
  if (root_.empty() || !is_component(service_) || !is_component(account_)) return unavailable();
  if (!make_folders(root_)) return unavailable();
  UniqueFd root(retry_open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return unavailable();
  bool made_service = false;
  if (::mkdirat(root.get(), service_.c_str(), 0700) == 0) {
    made_service = true;
  } else if (errno != EEXIST) {
    return unavailable();
  }
  UniqueFd folder(retry_openat(root.get(), service_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return unavailable();
  // The entry of a new service folder lives in the root, so the root must be synced too, or a
  // crash could lose the folder together with the item in it.
  if (made_service && ::fsync(root.get()) != 0) return unavailable();

  // A fresh temporary name beside the item; O_EXCL makes a stale leftover of
  // an earlier crash a clash rather than something we write through.
  std::array<std::uint8_t, 8> salt{};
  if (!system_random().fill(salt)) return unavailable();
  const std::string temp = "." + account_ + ".new-" + hex_lower(std::span<const std::uint8_t>(salt));
  {
    UniqueFd file(retry_openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return unavailable();
    // The content must reach the disk before the rename; otherwise a crash could leave the final
    // name on a file with missing data.
    if (!write_all(file.get(), blob) || ::fsync(file.get()) != 0) {
      ::unlinkat(folder.get(), temp.c_str(), 0);
      return unavailable();
    }
  }

  bool added = false;
  if (::renameat2(folder.get(), temp.c_str(), folder.get(), account_.c_str(), RENAME_NOREPLACE) == 0) {
    added = true;
  } else if (errno == EEXIST) {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return false;
  } else if (errno == EINVAL || errno == ENOSYS) {
    // No exclusive rename on this file system: a hard link never replaces either.
    const int linked = ::linkat(folder.get(), temp.c_str(), folder.get(), account_.c_str(), 0);
    // Saved at once because the unlinkat below may change errno.
    const int link_errno = errno;
    ::unlinkat(folder.get(), temp.c_str(), 0);
    if (linked != 0) {
      if (link_errno == EEXIST) return false;
      return unavailable();
    }
    added = true;
  } else {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return unavailable();
  }
  if (::fsync(folder.get()) != 0) return unavailable();
  return added;
}

std::expected<std::optional<WipedBytes>, PairingError> FileSecretStore::read() const {
  if (root_.empty() || !is_component(service_) || !is_component(account_)) return unavailable();
  const std::optional<WipedBytes> none;
  UniqueFd root(retry_open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return errno == ENOENT ? std::expected<std::optional<WipedBytes>, PairingError>(none) : unavailable();
  UniqueFd folder(retry_openat(root.get(), service_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno == ENOENT ? std::expected<std::optional<WipedBytes>, PairingError>(none) : unavailable();
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check then refuses;
  // O_NOFOLLOW refuses a symbolic link in the item's place.
  UniqueFd file(retry_openat(folder.get(), account_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return errno == ENOENT ? std::expected<std::optional<WipedBytes>, PairingError>(none) : unavailable();

  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unavailable();
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxItemBytes) return unavailable();
  // Read to the end, also when the file grew since fstat, but never past the
  // cap. Buffers given up while growing are wiped by their allocator.
  WipedBytes data;
  // The limit is one byte above the cap, so an item that grew too large fails the size check below
  // instead of passing as a truncated secret.
  if (!read_to_end(file.get(), data, kMaxItemBytes + 1, static_cast<std::size_t>(st.st_size) + 1)) return unavailable();
  if (data.size() > kMaxItemBytes) return unavailable();
  return std::optional<WipedBytes>(std::move(data));
}

}  // namespace sorvane::pairing
