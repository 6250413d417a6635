#include "sorvane/desktop/fsops.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "fs_internal.h"
#include "sorvane/desktop/safe_names.h"

namespace sorvane::fsops {
namespace {

std::atomic<bool> force_walk{false};
std::atomic<bool> openat2_missing{false};
std::atomic<bool> force_rename_fallback{false};
std::atomic<bool> refuse_links{false};
std::mutex rename_fallback_hook_mutex;
std::function<void()> rename_fallback_hook;
std::mutex open_dir_hook_mutex;
std::function<void(std::string_view)> open_dir_hook;

void run_open_dir_hook(std::string_view relative_path) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(open_dir_hook_mutex);
    hook = open_dir_hook;
  }
  if (hook) hook(relative_path);
}

void run_rename_fallback_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(rename_fallback_hook_mutex);
    hook = rename_fallback_hook;
  }
  if (hook) hook();
}

// Bound on ensure_child_dir's restarts when creation keeps reporting an
// existing entry that status keeps reporting missing.
constexpr int kEnsureAttempts = 16;
// openat2 answers EAGAIN when a concurrent rename keeps it from proving a ".."
// stayed beneath; a few retries are worth it before giving up.
constexpr int kOpenat2Attempts = 8;

std::unexpected<IoError> last_error() { return std::unexpected(IoError::last_os()); }
std::unexpected<SafetyError> io(IoError error) { return std::unexpected(SafetyError::io(std::move(error))); }
std::unexpected<SafetyError> fail(SafetyErrorKind kind) { return std::unexpected(SafetyError(kind)); }

// Without openat2: every component opened with O_NOFOLLOW, so no link is ever
// followed and no ".." or absolute path is accepted.
std::expected<UniqueFd, IoError> open_walk(int dirfd, const std::string& path, int flags) {
  if (!path.empty() && path.front() == '/') return std::unexpected(IoError::os(EXDEV));
  std::vector<std::string> names;
  for (const auto& part : components(path)) {
    if (part.kind == ComponentKind::ParentDir || part.kind == ComponentKind::RootDir) {
      return std::unexpected(IoError::os(EXDEV));
    }
    if (part.kind == ComponentKind::Normal) names.emplace_back(part.text);
  }
  if (names.empty()) names.emplace_back(".");
  UniqueFd current;
  int at = dirfd;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    int fd = ::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    current.reset(fd);
    at = current.get();
  }
  const std::string& last = names.back();
  int final_flags = flags | O_CLOEXEC | (last == "." ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(at, last.c_str(), final_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

// Opens `relative` beneath `dirfd` with `flags` (O_CLOEXEC added); "" names
// the directory itself.
std::expected<UniqueFd, IoError> open_confined_raw(int dirfd, std::string_view relative, int flags) {
  auto c_path = to_c_path(relative);
  if (!c_path) return std::unexpected(c_path.error());
  std::string path = c_path->empty() ? std::string(".") : std::move(*c_path);
  if (!force_walk.load() && !openat2_missing.load()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      if (errno == EINTR || (errno == EAGAIN && attempt + 1 < kOpenat2Attempts)) continue;
      if (errno == ENOSYS) {
        openat2_missing.store(true);
        break;
      }
      return last_error();
    }
  }
  return open_walk(dirfd, path, flags);
}

std::expected<void, SafetyError> check_rename_name(std::string_view name) {
  auto names = normal_names(name);
  if (!names || names->size() != 1) return fail(SafetyErrorKind::InvalidFilename);
  if (name.find('\0') != std::string_view::npos) return fail(SafetyErrorKind::InvalidFilename);
  return {};
}

SafetyError map_rename_error(int code) {
  if (code == EEXIST || code == ENOTEMPTY) return SafetyError(SafetyErrorKind::DestinationExists);
  return SafetyError::io(IoError::os(code));
}

// linkat's answers that mean the file system makes no hard link here (FAT
// and many network or FUSE file systems, a file at its link limit, or the
// kernel's protection of other users' files): check-then-rename is left.
bool links_refused(int code) {
  return code == EPERM || code == EOPNOTSUPP || code == ENOSYS || code == EMLINK || code == EINVAL;
}

// What the old name holds once the new name was linked to the file `linked`:
// that file (0), another file or nothing (ENOENT), or an errno when it cannot
// be told. Never follows a final link.
int old_name_holds(int dir, const std::string& name, const struct stat& linked) {
  struct stat now;
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return now.st_dev == linked.st_dev && now.st_ino == linked.st_ino ? 0 : ENOENT;
}

// The move where the file system cannot rename exclusively. A regular file
// gets its new name as a hard link, which never replaces anything (an
// existing name answers EEXIST), and then loses its old one. Only where hard
// links are refused too is the new name checked and the entry renamed: a
// name created by another program between those two steps would be
// replaced, and no portable primitive closes that window for directories.
std::expected<void, SafetyError> rename_without_exclusive_rename(const ConfinedDir& from, const std::string& source,
                                                                 const ConfinedDir& to,
                                                                 const std::string& destination) {
  struct stat st;
  if (::fstatat(from.fd(), source.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(map_rename_error(errno));
  }
  if (S_ISREG(st.st_mode)) {
    int linked = -1;
    run_rename_fallback_hook();
    if (refuse_links.load()) {
      errno = EPERM;
    } else {
      linked = ::linkat(from.fd(), source.c_str(), to.fd(), destination.c_str(), 0);
    }
    if (linked == 0) {
      // Should another file have taken the old name meanwhile (or the old
      // name be gone), the moved file already has only its new name, and
      // whatever is there now is left alone.
      struct stat moved;
      int code = ::fstatat(to.fd(), destination.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0
                     ? old_name_holds(from.fd(), source, moved)
                     : errno;
      if (code == ENOENT) return {};
      if (code == 0 && ::unlinkat(from.fd(), source.c_str(), 0) == 0) return {};
      if (code == 0) code = errno;
      // The file (as far as can be told) still has its old name: drop the
      // new one again, so that nothing changed.
      (void)::unlinkat(to.fd(), destination.c_str(), 0);
      return std::unexpected(map_rename_error(code));
    }
    if (!links_refused(errno)) return std::unexpected(map_rename_error(errno));
  }
  if (::fstatat(to.fd(), destination.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(SafetyErrorKind::DestinationExists);
  }
  if (errno != ENOENT) return std::unexpected(map_rename_error(errno));
  run_rename_fallback_hook();
  if (::renameat(from.fd(), source.c_str(), to.fd(), destination.c_str()) != 0) {
    return std::unexpected(map_rename_error(errno));
  }
  return {};
}

}  // namespace

// ---- Beneath-handle operations ---------------------------------------------------

std::expected<FileStatus, IoError> status_beneath(int dirfd, std::string_view relative_path) {
  auto fd = open_confined_raw(dirfd, relative_path, O_PATH | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  return status_fd(fd->get());
}

std::expected<UniqueFd, IoError> open_beneath(int dirfd, std::string_view relative_path, bool directory,
                                              int extra_flags) {
  return open_confined_raw(dirfd, relative_path, O_RDONLY | (directory ? O_DIRECTORY : 0) | extra_flags);
}

std::expected<void, IoError> mkdir_beneath(int dirfd, std::string_view relative_path, mode_t mode) {
  auto c_path = to_c_path(relative_path);
  if (!c_path) return std::unexpected(c_path.error());
  auto parts = components(relative_path);
  if (parts.empty()) return std::unexpected(IoError::os(ENOENT));
  if (parts.back().kind == ComponentKind::CurDir) return std::unexpected(IoError::os(EEXIST));
  // ".." or "/" as the new name would leave the directory.
  if (parts.back().kind != ComponentKind::Normal) return std::unexpected(IoError::os(EXDEV));
  std::string last(parts.back().text);
  // Everything before the last name is the parent, opened with the same confinement.
  std::string_view parent = relative_path.substr(0, static_cast<size_t>(parts.back().text.data() - relative_path.data()));
  UniqueFd parent_fd;
  int at = dirfd;
  if (!parent.empty()) {
    auto opened = open_confined_raw(dirfd, parent, O_PATH | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    parent_fd = std::move(*opened);
    at = parent_fd.get();
  }
  if (::mkdirat(at, last.c_str(), mode) != 0) return last_error();
  return {};
}

std::expected<DirListing, IoError> DirListing::open(int dirfd) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    IoError error = IoError::last_os();
    ::close(fd);
    return std::unexpected(error);
  }
  return DirListing(dir);
}

DirListing::DirListing(DirListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), done_(other.done_) {}

DirListing& DirListing::operator=(DirListing&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
    done_ = other.done_;
  }
  return *this;
}

DirListing::~DirListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<std::expected<DirEntry, IoError>> DirListing::next() {
  while (!done_ && dir_ != nullptr) {
    errno = 0;
    dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      done_ = true;
      if (errno != 0) return std::expected<DirEntry, IoError>(std::unexpected(IoError::last_os()));
      return std::nullopt;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry out;
    out.name = std::string(name);
    switch (entry->d_type) {
      case DT_DIR: out.type = EntryType::Directory; break;
      case DT_REG: out.type = EntryType::RegularFile; break;
      case DT_LNK: out.type = EntryType::Symlink; break;
      case DT_UNKNOWN: out.type_reported = false; break;
      default: out.type = EntryType::Other; break;
    }
    return out;
  }
  return std::nullopt;
}

// ---- Confined directory work --------------------------------------------------

std::expected<ConfinedDir, SafetyError> open_confined_dir(const AuthorizedFolder& folder,
                                                          std::string_view relative_path) {
  auto names = normal_names(relative_path);
  if (!names) return fail(SafetyErrorKind::InvalidRelativePath);

  std::string path = folder.root();
  std::string relative;
  FileStatus examined;
  for (std::string_view name : *names) {
    path = join_path(path, name);
    if (!relative.empty()) relative += '/';
    relative += name;
    auto beneath = status_beneath(folder.handle(), relative);
    if (!beneath) return io(beneath.error());
    auto by_path = status_path(path, /*follow=*/false);
    if (!by_path) return io(by_path.error());
    if (by_path->type == EntryType::Symlink) return fail(SafetyErrorKind::LinkNotAllowed);
    if (beneath->type != EntryType::Directory) return fail(SafetyErrorKind::NotADirectory);
    examined = *beneath;
  }

  if (names->empty()) {
    int fd = ::fcntl(folder.handle(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return io(IoError::last_os());
    return ConfinedDir(std::move(path), UniqueFd(fd));
  }

  run_open_dir_hook(relative);
  auto opened = open_beneath(folder.handle(), relative, /*directory=*/true, 0);
  if (!opened) return io(opened.error());
  auto status = status_fd(opened->get());
  if (!status) return io(status.error());
  // A directory swapped in (or a link followed) between the check and the open.
  if (status->device != examined.device || status->inode != examined.inode) {
    return fail(SafetyErrorKind::ChangedSinceReview);
  }
  return ConfinedDir(std::move(path), std::move(*opened));
}

std::expected<void, SafetyError> ensure_child_dir(const AuthorizedFolder& folder, std::string_view name) {
  for (int attempt = 0; attempt < kEnsureAttempts; ++attempt) {
    if (auto valid = validate_filename(name); !valid) return valid;
    auto beneath = status_beneath(folder.handle(), name);
    if (beneath) {
      auto by_path = status_path(join_path(folder.root(), name), /*follow=*/false);
      if (!by_path) return io(by_path.error());
      if (by_path->type == EntryType::Symlink) return fail(SafetyErrorKind::LinkNotAllowed);
      if (beneath->type == EntryType::Directory) return {};
      return fail(SafetyErrorKind::NotADirectory);
    }
    if (!beneath.error().is_not_found()) return io(beneath.error());
    auto made = mkdir_beneath(folder.handle(), name, 0777);
    if (made) return {};
    if (made.error().os_code() != EEXIST) return io(made.error());
    // Another creator won the race: look again.
  }
  return io(IoError::os(EEXIST));
}

std::expected<void, SafetyError> rename_noreplace(const ConfinedDir& from, std::string_view from_name,
                                                  const ConfinedDir& to, std::string_view to_name) {
  if (auto ok = check_rename_name(from_name); !ok) return ok;
  if (auto ok = check_rename_name(to_name); !ok) return ok;
  const std::string source(from_name);
  const std::string destination(to_name);

  if (!force_rename_fallback.load()) {
    if (::renameat2(from.fd(), source.c_str(), to.fd(), destination.c_str(), RENAME_NOREPLACE) == 0) return {};
    int code = errno;
    if (code != EINVAL && code != ENOSYS) return std::unexpected(map_rename_error(code));
  }
  return rename_without_exclusive_rename(from, source, to, destination);
}

// ---- Path helpers -------------------------------------------------------------------

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back({ComponentKind::RootDir, path.substr(0, 1)});
    i = 1;
  }
  bool first = out.empty();
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part.empty()) {
      // Repeated or trailing separator.
    } else if (part == ".") {
      if (first) out.push_back({ComponentKind::CurDir, part});
    } else if (part == "..") {
      out.push_back({ComponentKind::ParentDir, part});
    } else {
      out.push_back({ComponentKind::Normal, part});
    }
    // Only the very first component of a relative path may be ".".
    first = false;
    i = end + 1;
  }
  return out;
}

std::optional<std::vector<std::string_view>> normal_names(std::string_view relative_path) {
  std::vector<std::string_view> names;
  for (const auto& part : components(relative_path)) {
    if (part.kind != ComponentKind::Normal) return std::nullopt;
    names.push_back(part.text);
  }
  return names;
}

namespace {
bool same_component(const Component& a, const Component& b) { return a.kind == b.kind && a.text == b.text; }
}  // namespace

bool paths_equal(std::string_view a, std::string_view b) {
  auto left = components(a);
  auto right = components(b);
  return std::equal(left.begin(), left.end(), right.begin(), right.end(), same_component);
}

bool path_starts_with(std::string_view path, std::string_view base) {
  auto full = components(path);
  auto prefix = components(base);
  if (prefix.size() > full.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), full.begin(), same_component);
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// ---- Test seams ---------------------------------------------------------------------

void force_component_walk_for_test(bool on) { force_walk.store(on); }
void force_rename_fallback_for_test(bool on) { force_rename_fallback.store(on); }
void refuse_hard_links_for_test(bool on) { refuse_links.store(on); }
void set_rename_fallback_hook_for_test(std::function<void()> hook) {
  std::lock_guard lock(rename_fallback_hook_mutex);
  rename_fallback_hook = std::move(hook);
}
void set_open_confined_dir_hook_for_test(std::function<void(std::string_view relative_path)> hook) {
  std::lock_guard lock(open_dir_hook_mutex);
  open_dir_hook = std::move(hook);
}

}  // namespace sorvane::fsops
