// Building the workspace (with the data folder's lock), the phone gate, the
// open-folder lookup and the test hook that poisons a lock.
#include "sorvane/workspace/desktop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/hashing.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/folder_store_format.h"
#include "sorvane/workspace/history_format.h"

namespace sorvane::workspace {
namespace {

constexpr std::string_view kTrashFolderName = "trash";
constexpr std::string_view kPlaybackFolderName = "playback";
constexpr std::string_view kLockFileName = "sorvane.lock";
constexpr auto kRemoteGateLimit = std::chrono::seconds(2);
constexpr auto kRemoteGatePoll = std::chrono::milliseconds(5);

// The data folder holds the remembered folders, the history of file names,
// the paired phones and the photos of the staged Trash: its owner's alone. A
// folder of ours left open to others (as older versions made it, under the
// usual umask) is narrowed to 0700; what it holds stays as it is, unreachable
// to others through it. Best effort: a folder that cannot be narrowed still
// serves its owner.
void narrow_to_owner(const std::string& data_folder) {
  UniqueFd folder(::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!folder || ::fstat(folder.get(), &status) != 0) return;
  if (status.st_uid != ::geteuid() || (status.st_mode & 077) == 0) return;
  (void)::fchmod(folder.get(), 0700);
}

// Takes the data folder's lock without waiting. The descriptor is the lock:
// flock belongs to the open file, so a second open of the same file, in this
// process or another, is refused while it stays open, and the kernel lets go
// of it when the process ends however it ends.
std::expected<UniqueFd, WorkspaceError> lock_data_folder(const std::string& data_folder) {
  const std::string path = fsops::join_path(data_folder, kLockFileName);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(WorkspaceError::DataFolderUnlockable);
  int rc = 0;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return std::unexpected(errno == EWOULDBLOCK ? WorkspaceError::AlreadyRunning
                                                : WorkspaceError::DataFolderUnlockable);
  }
  return fd;
}

}  // namespace

std::expected<std::shared_ptr<Desktop>, WorkspaceError> Desktop::open_with_user_trash(
    const std::string& data_folder, std::optional<std::string> user_trash_folder, DesktopOptions options) {
  // Every folder made here is private and synced into the folder holding it
  // before the next step: the journal, the stores and the staged Trash live
  // inside, so a crash soon after the first start must not take the folder
  // that says where a moved photo went.
  if (!fsops::make_private_folders(data_folder, fsops::NewFolders::Synced)) {
    return std::unexpected(WorkspaceError::DataFolderUncreatable);
  }
  // Before anything else in the folder is made or opened: a second workspace
  // on the same stores would run its own gate and reconcile beside ours.
  auto lock = lock_data_folder(data_folder);
  if (!lock) return std::unexpected(lock.error());
  narrow_to_owner(data_folder);
  // The caller's own users of the folder may start now that it is ours and
  // its owner's alone; they start before the stores below are opened, so the
  // two overlap.
  if (auto locked = std::exchange(options.data_folder_locked, nullptr)) locked();
  // The hashing pool starts here, before any page or batch needs it: started
  // by the first file hashed, it would hold every other hashing thread until
  // its workers were all created.
  hashing::initialize();
  std::string staged = fsops::join_path(data_folder, kTrashFolderName);
  // Unsynced here: a run syncs the staged folder into the data folder when it
  // opens its Trash, before anything moves in. A missing Trash folder only
  // matters when something is trashed.
  (void)fsops::make_private_folders(staged, fsops::NewFolders::Unsynced);

  auto journal = journal::open(std::filesystem::path(data_folder));
  if (!journal) return std::unexpected(WorkspaceError::JournalUnopenable);
  auto key = folder_store::load_or_create_id_key(data_folder);
  if (!key) return std::unexpected(key.error());
  auto browser = options.poster != nullptr ? browser::FolderBrowser::with_id_key_and_poster(*key, options.poster)
                                           : browser::FolderBrowser::with_id_key(*key);
  auto history = HistoryIndex::open(fsops::join_path(data_folder, history_format::kFileName));
  if (!history) return std::unexpected(history.error());
  auto folders = FolderStore::open(fsops::join_path(data_folder, folder_format::kFileName));
  if (!folders) return std::unexpected(folders.error());
  std::shared_ptr<Playback> playback =
      options.playback ? options.playback : Playback::create(fsops::join_path(data_folder, kPlaybackFolderName));

  return std::shared_ptr<Desktop>(new Desktop(std::move(*lock), std::move(browser), std::move(*journal),
                                              std::move(*history), std::move(*folders), std::move(staged),
                                              std::move(user_trash_folder), std::move(playback), std::move(options)));
}

Desktop::Desktop(UniqueFd data_folder_lock, browser::FolderBrowser browser, sqlite::Connection journal,
                 HistoryIndex history, FolderStore folders, std::string staged_trash_folder,
                 std::optional<std::string> user_trash_folder, std::shared_ptr<Playback> playback,
                 DesktopOptions options)
    : data_folder_lock_(std::move(data_folder_lock)),
      folder_browser_(std::move(browser)),
      journal_db_(std::move(journal)),
      history_index_(std::move(history)),
      folder_memory_(std::move(folders)),
      staged_trash_folder_(std::move(staged_trash_folder)),
      user_trash_folder_(std::move(user_trash_folder)),
      playback_service_(std::move(playback)),
      options_(std::move(options)) {}

std::optional<Gate::Guard> Desktop::remote_gate() {
  const auto deadline = std::chrono::steady_clock::now() + kRemoteGateLimit;
  for (;;) {
    if (auto attempt = workspace_gate_.try_lock()) {
      // A poisoned gate was released again when the attempt's guard went.
      if (!*attempt) return std::nullopt;
      return std::move(**attempt);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // sleep_for sleeps the rest of the period when a signal cuts it short.
    std::this_thread::sleep_for(kRemoteGatePoll);
  }
}

std::optional<AuthorizedFolder> Desktop::folder(std::string_view folder_id) {
  auto browser = folder_browser_.lock();
  if (!browser) return std::nullopt;
  return (*browser)->authorized_folder(folder_id);
}

void Desktop::poison_for_test(WorkspaceLock which) {
  switch (which) {
    case WorkspaceLock::Browser:
      folder_browser_.poison_for_test();
      break;
    case WorkspaceLock::Journal:
      journal_db_.poison_for_test();
      break;
    case WorkspaceLock::History:
      history_index_.poison_for_test();
      break;
    case WorkspaceLock::FolderStore:
      folder_memory_.poison_for_test();
      break;
    case WorkspaceLock::Sessions:
      open_sessions_.poison_for_test();
      break;
    case WorkspaceLock::Gate:
      workspace_gate_.poison_for_test();
      break;
    case WorkspaceLock::Approvals:
      approvals_in_progress_.poison_for_test();
      break;
  }
}

}  // namespace sorvane::workspace
