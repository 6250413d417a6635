// Where the Trash folders are, and what is verified before anything is
// written into them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "internal.h"
#include "sorvane/base/io_error.h"
#include "sorvane/base/text.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/file_status.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/trash.h"

namespace sorvane {
namespace {

std::mutex hooks_mutex;
trash::VolumeHooksForTest hooks;  // guarded by hooks_mutex

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// "{path}: {failure}" with the path in display form.
std::string path_failure(std::string_view path, const std::string& failure) {
  return utf8_lossy(path) + ": " + failure;
}

bool is_real_directory(const std::expected<fsops::FileStatus, IoError>& status) {
  return status && status->type == fsops::EntryType::Directory;
}

// A real directory that `uid` owns. Whoever owns a folder may rename what it
// holds, so a Trash folder, and the one holding it, must be the user's own.
bool is_own_directory(const std::expected<fsops::FileStatus, IoError>& status, std::uint32_t uid) {
  return is_real_directory(status) && status->uid == uid;
}

// The path without its last component, or nothing when the last component is
// the root (or there is none). "/a" gives "/", "a" gives "".
std::optional<std::string> parent_of(std::string_view path) {
  auto parts = fsops::components(path);
  if (parts.empty() || parts.back().kind == fsops::ComponentKind::RootDir) return std::nullopt;
  parts.pop_back();
  std::string out;
  for (const auto& part : parts) {
    if (part.kind == fsops::ComponentKind::RootDir) {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += part.text;
  }
  return out;
}

// Creates ".Trash-<uid>" at the mount point and "files" inside it, each 0700
// under the umask; an existing folder is no failure. Nothing is created
// through a symbolic link, nor in a ".Trash-<uid>" that another account owns
// (its owner could move "files" aside with the photos in it): either is left
// for the checks that follow to refuse. The caller checked the owner by path
// already; it is checked again here on the opened folder, which is the one
// written into, so that a folder swapped in since gets nothing. Says which
// of the two this call made.
struct MadeFolders {
  bool trashes = false;
  bool per_user = false;
};
std::expected<MadeFolders, IoError> create_per_user(const std::string& mount_point, const std::string& trashes_name) {
  if (mount_point.find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "path holds a NUL byte"));
  }
  UniqueFd mount(::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!mount) return std::unexpected(IoError::last_os());
  MadeFolders made;
  made.trashes = ::mkdirat(mount.get(), trashes_name.c_str(), 0700) == 0;
  if (!made.trashes && errno != EEXIST) return std::unexpected(IoError::last_os());
  struct stat by_name{};
  if (::fstatat(mount.get(), trashes_name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::last_os());
  }
  if (S_ISLNK(by_name.st_mode)) return made;
  if (!S_ISDIR(by_name.st_mode)) return std::unexpected(IoError::os(ENOTDIR));
  UniqueFd trashes(::openat(mount.get(), trashes_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!trashes) return std::unexpected(IoError::last_os());
  struct stat opened{};
  if (::fstat(trashes.get(), &opened) != 0) return std::unexpected(IoError::last_os());
  // Swapped between the status and the open, or not ours: create nothing;
  // the checks decide.
  if (opened.st_dev != by_name.st_dev || opened.st_ino != by_name.st_ino) return made;
  if (opened.st_uid != ::getuid()) return made;
  made.per_user = ::mkdirat(trashes.get(), "files", 0700) == 0;
  if (!made.per_user && errno != EEXIST) return std::unexpected(IoError::last_os());
  return made;
}

// Takes back what create_per_user made, where it is still an empty folder, so
// that the next lookup makes it anew and syncs it then. Reached through the
// handle of the verified per-user folder, never by path. Best effort.
void unmake_per_user(const AuthorizedFolder& per_user, const std::string& trashes_name, MadeFolders made) {
  UniqueFd trashes(::openat(per_user.handle(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!trashes) return;
  if (made.per_user) (void)::unlinkat(trashes.get(), "files", AT_REMOVEDIR);
  UniqueFd mount(::openat(trashes.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (made.trashes && mount) (void)::unlinkat(mount.get(), trashes_name.c_str(), AT_REMOVEDIR);
}

// What an unreadable holder (one this account may enter but not open for
// reading, as a drive's top folder of mode 0711) means to make_place_durable.
//   Fails: folders made for the Trash, which must be synced into it.
//   EndsTheSync: a Trash folder found in place, not made just now: it and
//     those above are left unsynced. Such a holder is not ours to fix, and
//     refusing every move for want of its sync would leave the photo in
//     place for nothing.
enum class UnreadableHolder { Fails, EndsTheSync };

// The Trash folder `folder` and the `levels` folders above it may hold
// entries that are new and not yet on disk (a "Trash" with its "files" and
// "info" made on first use, a "trash" in the data folder made on demand, by
// this program or by another one): their holders are synced, each through
// the handle of the folder below, before anything is moved in, or a crash
// could take the folder with the photos the journal calls moved.
std::expected<void, SafetyError> make_place_durable(const AuthorizedFolder& folder, int levels,
                                                    UnreadableHolder unreadable = UnreadableHolder::Fails) {
  auto current = fsops::open_confined_dir(folder, "");
  for (int level = 0; current && level < levels; ++level) {
    auto holder = fsops::open_parent(*current);
    const IoError* io = holder ? nullptr : holder.error().io_error();
    if (unreadable == UnreadableHolder::EndsTheSync && io != nullptr && io->os_code() == EACCES) return {};
    if (holder) {
      if (auto synced = fsops::sync_dir(*holder); !synced) return std::unexpected(synced.error());
    }
    current = std::move(holder);
  }
  if (!current) return std::unexpected(current.error());
  return {};
}

// The text of a failed make_place_durable: the system's, where it has one.
std::string durable_failure_text(const SafetyError& error) {
  const IoError* io = error.io_error();
  return io != nullptr ? io->text() : error.text();
}

// How many folders above each Trash folder may be new: the user's "files"
// sits in "Trash", which sits in the data home; a volume's "files" in
// ".Trash-<uid>" at the mount point; the staged folder in the data folder.
constexpr int kUserLevels = 2;
constexpr int kVolumeLevels = 2;
constexpr int kStagedLevels = 1;

// Creates the user's Trash in the data home -- "Trash" with "files" and
// "info" inside, each 0700 under the umask -- where any of them is missing,
// as the desktop's own Trash would on first use. Nothing is created through
// a symbolic link, and an existing entry of another kind is left alone for
// the checks that follow to refuse. A data home that does not exist is not
// made; every failure is left to those checks.
void create_user_trash(const std::string& data_home) {
  if (data_home.find('\0') != std::string::npos) return;
  UniqueFd home(::open(data_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home) return;
  if (::mkdirat(home.get(), "Trash", 0700) != 0 && errno != EEXIST) return;
  UniqueFd trash(::openat(home.get(), "Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!trash) return;
  for (const char* name : {"files", "info"}) (void)::mkdirat(trash.get(), name, 0700);
}

bool volume_is_local(const std::string& mount_point, const trash::VolumeHooksForTest& test_hooks) {
  if (mount_point.find('\0') != std::string::npos) return false;
  std::optional<std::int64_t> type;
  if (test_hooks.fs_type) {
    type = test_hooks.fs_type(mount_point);
  } else {
    struct statfs info{};
    if (::statfs(mount_point.c_str(), &info) == 0) type = static_cast<std::int64_t>(info.f_type);
  }
  return type && trash::is_local_fs_type(*type);
}

}  // namespace

namespace trash {

void set_volume_hooks_for_test(VolumeHooksForTest replacement) {
  std::lock_guard lock(hooks_mutex);
  hooks = std::move(replacement);
}

bool is_local_fs_type(std::int64_t f_type) {
  switch (static_cast<std::uint32_t>(f_type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x01021997u:  // 9P
    case 0x00C36400u:  // Ceph
    case 0x5346414Fu:  // AFS
    case 0x6B414653u:  // kAFS
    case 0x65735546u:  // FUSE (fuse and fuseblk)
      return false;
    default:
      return true;
  }
}

namespace internal {

VolumeHooksForTest volume_hooks() {
  std::lock_guard lock(hooks_mutex);
  return hooks;
}

std::optional<std::string> data_home() {
  auto home = env("HOME");
  if (!home) return std::nullopt;
  auto xdg = env("XDG_DATA_HOME");
  // The XDG rule: an empty or relative value is ignored.
  if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  return fsops::join_path(*home, ".local/share");
}

VolumePaths volume_paths(std::string_view mount_point) {
  VolumePaths paths;
  paths.trashes_name = ".Trash-" + std::to_string(::getuid());
  paths.trashes = fsops::join_path(mount_point, paths.trashes_name);
  paths.per_user = fsops::join_path(paths.trashes, "files");
  return paths;
}

}  // namespace internal
}  // namespace trash

std::optional<std::string> CompositeTrash::user_trash_dir() {
  auto home = trash::internal::data_home();
  if (!home) return std::nullopt;
  create_user_trash(*home);
  // The desktop Trash folder itself and its "files" must both be real
  // directories: a link in either place could lead anywhere.
  const std::string trash_dir = fsops::join_path(*home, "Trash");
  const std::string files = fsops::join_path(trash_dir, "files");
  if (!is_real_directory(fsops::status_path(trash_dir, /*follow=*/false))) return std::nullopt;
  if (!is_real_directory(fsops::status_path(files, /*follow=*/false))) return std::nullopt;
  return files;
}

CompositeTrash CompositeTrash::open(const std::optional<std::string>& user, std::string_view staged) {
  // Once per run rather than once per move: these two folders stay the same
  // for the whole run. One whose place cannot be made durable is not used.
  std::optional<AuthorizedFolder> user_folder;
  if (user) {
    auto folder = AuthorizedFolder::authorize(*user);
    if (folder && make_place_durable(*folder, kUserLevels)) user_folder = std::move(*folder);
  }
  std::optional<AuthorizedFolder> staged_folder;
  auto folder = AuthorizedFolder::authorize(staged);
  if (folder && make_place_durable(*folder, kStagedLevels)) staged_folder = std::move(*folder);
  return CompositeTrash(std::move(user_folder), std::move(staged_folder));
}

std::expected<std::optional<std::string>, std::string> CompositeTrash::volume_root(std::string_view folder) {
  if (auto test_hooks = trash::internal::volume_hooks(); test_hooks.volume_root) return test_hooks.volume_root(folder);

  auto folder_status = fsops::status_path(folder, /*follow=*/true);
  if (!folder_status) return std::unexpected(path_failure(folder, folder_status.error().text()));
  auto home = trash::internal::data_home();
  if (!home) return std::nullopt;
  auto home_status = fsops::status_path(*home, /*follow=*/true);
  if (!home_status) return std::unexpected(path_failure(*home, home_status.error().text()));
  if (home_status->device == folder_status->device) return std::nullopt;

  std::string current(folder);
  for (;;) {
    auto parent = parent_of(current);
    if (!parent) return current;
    auto parent_status = fsops::status_path(*parent, /*follow=*/true);
    if (!parent_status) return std::unexpected(path_failure(*parent, parent_status.error().text()));
    if (parent_status->device != folder_status->device) return current;
    current = std::move(*parent);
  }
}

namespace {

// Whether a lookup of a volume Trash makes what is missing (for a move) or
// only looks (for a restore, which has nothing to take from a new folder).
enum class Lookup { MakeMissing, LookOnly };

// A volume Trash as a lookup found it, and whether that lookup made it and
// made its place durable. No folder: a lookup that only looks found none.
struct FoundVolumeTrash {
  std::optional<AuthorizedFolder> folder;
  bool made_durable = false;
};

std::expected<std::optional<FoundVolumeTrash>, std::string> find_volume_trash(std::string_view folder,
                                                                            Lookup lookup) {
  auto mount_point = CompositeTrash::volume_root(folder);
  if (!mount_point) return std::unexpected(mount_point.error());
  if (!*mount_point) return std::nullopt;

  const auto paths = trash::internal::volume_paths(**mount_point);
  const std::string shown = utf8_lossy(paths.per_user);
  const std::string refusal = shown + " is not a folder owned by you";
  const std::uint32_t uid = ::getuid();

  // ".Trash-<uid>" is the user's own as much as "files" is: whoever owns it
  // may rename "files" or "info" aside, or put an "info" of theirs there
  // first. One that is there but is not a real folder of the user's own (a
  // link, a file, another account's folder) is refused before anything is
  // made or followed, and a restore refuses it too, "files" or not: it is
  // not the user's Trash, whatever it holds or leads to, and the user's own
  // may come back in its place. Only where there is none at all is one
  // made; a restore then, or when the user's own holds no "files", says
  // that the moved file is no longer there.
  if (auto holder = fsops::status_path(paths.trashes, /*follow=*/false);
      holder && !is_own_directory(holder, uid)) {
    return std::unexpected(refusal);
  }

  MadeFolders created;
  if (auto existing = fsops::status_path(paths.per_user, /*follow=*/false); !existing) {
    if (lookup == Lookup::LookOnly) {
      if (existing.error().is_not_found()) return std::optional<FoundVolumeTrash>(FoundVolumeTrash{});
      return std::unexpected(path_failure(paths.per_user, existing.error().text()));
    }
    if (auto test_hooks = trash::internal::volume_hooks(); test_hooks.before_create) {
      test_hooks.before_create(paths.trashes);
    }
    auto made = create_per_user(**mount_point, paths.trashes_name);
    if (!made) return std::unexpected(path_failure(paths.per_user, made.error().text()));
    created = *made;
  }

  auto trashes = fsops::status_path(paths.trashes, /*follow=*/false);
  auto per_user = fsops::status_path(paths.per_user, /*follow=*/false);
  // Whose ".Trash-<uid>" is was checked above, before anything was made in
  // it, and is checked again below on the folder that holds the opened one.
  if (!is_real_directory(trashes) || !is_own_directory(per_user, uid)) return std::unexpected(refusal);

  if (auto test_hooks = trash::internal::volume_hooks(); test_hooks.after_path_checks) {
    test_hooks.after_path_checks(paths.per_user);
  }

  auto authorized = AuthorizedFolder::authorize(paths.per_user);
  if (!authorized) return std::unexpected(path_failure(paths.per_user, authorized.error().text()));

  // The checks above were made by path; what gets written into is the opened
  // handle. It must be the very folder examined (a folder swapped in since is
  // refused), a directory owned by us, inside the ".Trash-<uid>" examined,
  // which must still be ours: that folder is where "info" goes, and its
  // owner could move "files" aside.
  auto opened = fsops::status_fd(authorized->handle());
  if (!opened || opened->type != fsops::EntryType::Directory || opened->uid != uid ||
      opened->device != per_user->device || opened->inode != per_user->inode) {
    return std::unexpected(refusal);
  }
  UniqueFd parent(::openat(authorized->handle(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(refusal);
  auto parent_status = fsops::status_fd(parent.get());
  if (!parent_status || parent_status->type != fsops::EntryType::Directory || parent_status->uid != uid ||
      parent_status->device != trashes->device || parent_status->inode != trashes->inode) {
    return std::unexpected(refusal);
  }
  // Made just now, so not yet on disk: nothing goes in before the new
  // entries are. This lookup runs for every move, so the sync is paid only
  // by the one that made them; should it fail, they are taken back, so that
  // no later lookup finds them and takes them for durable.
  const bool made = created.trashes || created.per_user;
  if (made) {
    if (auto durable = make_place_durable(*authorized, kVolumeLevels); !durable) {
      unmake_per_user(*authorized, paths.trashes_name, created);
      return std::unexpected(path_failure(paths.per_user, durable_failure_text(durable.error())));
    }
  }
  return std::optional<FoundVolumeTrash>(FoundVolumeTrash{std::move(*authorized), made});
}

}  // namespace

std::expected<std::optional<AuthorizedFolder>, std::string> CompositeTrash::volume_trash(std::string_view folder) {
  auto found = find_volume_trash(folder, Lookup::MakeMissing);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  return std::move((*found)->folder);
}

std::expected<CompositeTrash::VolumeTrashInPlace, std::string> CompositeTrash::volume_trash_in_place(
    std::string_view folder) {
  auto found = find_volume_trash(folder, Lookup::LookOnly);
  if (!found) return std::unexpected(std::move(found.error()));
  VolumeTrashInPlace in_place;
  if (*found) {
    in_place.missing = !(*found)->folder;
    in_place.folder = std::move((*found)->folder);
  }
  return in_place;
}

struct CompositeTrash::DurableVolumes {
  std::mutex mutex;
  std::set<std::pair<std::uint64_t, std::uint64_t>> synced;  // guarded by mutex
};

CompositeTrash::CompositeTrash(std::optional<AuthorizedFolder> user, std::optional<AuthorizedFolder> staged)
    : user_(std::move(user)), staged_(std::move(staged)), durable_volumes_(std::make_shared<DurableVolumes>()) {}

std::expected<std::optional<AuthorizedFolder>, std::string> CompositeTrash::volume_for_move(
    std::string_view folder) const {
  auto found = find_volume_trash(folder, Lookup::MakeMissing);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  AuthorizedFolder& per_user = *(*found)->folder;
  auto identity = fsops::status_fd(per_user.handle());
  if (!identity) return std::unexpected(path_failure(per_user.root(), identity.error().text()));
  const std::pair key(identity->device, identity->inode);
  std::lock_guard lock(durable_volumes_->mutex);
  if (!(*found)->made_durable && !durable_volumes_->synced.contains(key)) {
    if (auto durable = make_place_durable(per_user, kVolumeLevels, UnreadableHolder::EndsTheSync); !durable) {
      return std::unexpected(path_failure(per_user.root(), durable_failure_text(durable.error())));
    }
  }
  durable_volumes_->synced.insert(key);
  return std::optional<AuthorizedFolder>(std::move(per_user));
}

bool CompositeTrash::disk_access_blocked(const AuthorizedFolder& folder) {
  auto mount_point = volume_root(folder.root());
  if (!mount_point || !*mount_point) return false;
  const auto test_hooks = trash::internal::volume_hooks();
  const bool local = volume_is_local(**mount_point, test_hooks);

  const auto paths = trash::internal::volume_paths(**mount_point);
  const std::string& probe =
      fsops::status_path(paths.per_user, /*follow=*/true) ? paths.per_user : paths.trashes;
  if (!local) return false;
  if (!fsops::status_path(probe, /*follow=*/true)) return false;

  int code = 0;
  if (test_hooks.open_probe) {
    code = test_hooks.open_probe(probe);
  } else {
    UniqueFd listing(::open(probe.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) code = errno;
  }
  return code == EPERM;
}

}  // namespace sorvane
