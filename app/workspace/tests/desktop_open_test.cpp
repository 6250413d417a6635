// Building the workspace on a real data folder: what a first start creates,
// the folder-id key file (kept, refused when damaged, never written through a
// planted link), one workspace per data folder (its lock file, and the
// caller's hook that waits for it), start-up failures in their order, the
// phone gate and the lock routine.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/desktop/fsops.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"
#include "sorvane/workspace/folder_store.h"
#include "workspace_fixture.h"

namespace sorvane::workspace {
namespace {

using testing::WorkspaceFixture;
using Clock = std::chrono::steady_clock;

std::uint32_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(DesktopOpen, FirstStartCreatesItsFilesAndASecondKeepsTheIds) {
  WorkspaceFixture fx;
  const std::string photos = fx.photo_folder("photos", {"a.jpg", "b.jpg"});
  std::string folder_id;
  std::string image_id;
  {
    auto desktop = fx.open();
    ASSERT_TRUE(desktop);
    for (const char* name : {"trash", "operations.sqlite3", "history.sqlite3", "folders.sqlite3", "folder-id.key"}) {
      EXPECT_TRUE(fx.dir().exists(std::string("data/") + name)) << name;
    }
    EXPECT_FALSE(fx.dir().exists("data/folder-id.key.partial"));
    EXPECT_EQ(fx.dir().read_file("data/folder-id.key").size(), 32u);
    EXPECT_EQ(mode_of(fx.dir().join("data/folder-id.key")), 0600u);
    EXPECT_EQ(desktop->staged_trash_folder(), fx.dir().join("data/trash"));
    EXPECT_FALSE(desktop->user_trash_folder());
    auto listing = desktop->authorize_selection(photos);
    ASSERT_TRUE(listing);
    folder_id = (*listing)->id;
    image_id = testing::image_id_of(**listing, "a.jpg");
  }
  const std::string key = fx.dir().read_file("data/folder-id.key");
  auto desktop = fx.open();
  ASSERT_TRUE(desktop);
  EXPECT_EQ(fx.dir().read_file("data/folder-id.key"), key);
  auto listing = desktop->authorize_selection(photos);
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)->id, folder_id);
  EXPECT_EQ(testing::image_id_of(**listing, "a.jpg"), image_id);
}

// The names in `folder`.
std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  return names;
}

TEST(DesktopOpen, OneWorkspacePerDataFolderUntilItIsClosed) {
  WorkspaceFixture fx;
  const std::string photos = fx.photo_folder("photos", {"a.jpg"});
  auto first = fx.open();
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(fx.dir().join("data/sorvane.lock")), 0600u);

  auto second = Desktop::open_with_user_trash(fx.data_folder(), std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(error_text(second.error()), "Sorvane is already running for this account.");
  // The first works on.
  ASSERT_TRUE(first->authorize_selection(photos));

  // Closed, it lets go: the next open (a restart) finds the folder it remembered.
  first.reset();
  auto again = fx.open();
  ASSERT_TRUE(again);
  again->reopen_remembered();
  auto listings = again->listings();
  ASSERT_TRUE(listings);
  EXPECT_EQ(listings->size(), 1u);
}

// Another program holds the data folder (the lock taken by hand): nothing is
// made or opened, neither on a first start nor beside existing stores.
TEST(DesktopOpen, ADataFolderInUseIsLeftAsItWas) {
  WorkspaceFixture fx;
  fx.dir().make_dir("data");
  UniqueFd held(::open(fx.dir().join("data/sorvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto refused = Desktop::open_with_user_trash(fx.data_folder(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), WorkspaceError::AlreadyRunning);
  EXPECT_EQ(names_in(fx.data_folder()), std::set<std::string>{"sorvane.lock"});

  // Stores made by an earlier start keep their bytes.
  held.reset();
  ASSERT_TRUE(fx.open());
  held = UniqueFd(::open(fx.dir().join("data/sorvane.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  const std::set<std::string> before = names_in(fx.data_folder());
  std::vector<std::string> bytes;
  for (const std::string& name : before) {
    if (name.ends_with(".sqlite3") || name == "folder-id.key") bytes.push_back(fx.dir().read_file("data/" + name));
  }
  ASSERT_FALSE(Desktop::open_with_user_trash(fx.data_folder(), std::nullopt));
  EXPECT_EQ(names_in(fx.data_folder()), before);
  std::size_t i = 0;
  for (const std::string& name : before) {
    if (name.ends_with(".sqlite3") || name == "folder-id.key") {
      EXPECT_EQ(fx.dir().read_file("data/" + name), bytes[i++]) << name;
    }
  }
}

// The caller's hook, through which the window starts its web storage in the
// data folder: it runs once the lock is held and before anything but the
// lock is in the folder, and never for a start that does not hold the lock.
TEST(DesktopOpen, TheLockedHookRunsOnlyOnceTheDataFolderIsOurs) {
  const struct {
    const char* name;
    // Readies `fx`'s data folder; what it answers stays open over the start.
    UniqueFd (*prepare)(const WorkspaceFixture& fx);
    std::optional<WorkspaceError> refused;
  } cases[] = {
      {"a first start", [](const WorkspaceFixture&) { return UniqueFd(); }, std::nullopt},
      {"another program holds the lock",
       [](const WorkspaceFixture& fx) {
         fx.dir().make_dir("data");
         UniqueFd held(::open(fx.dir().join("data/sorvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         EXPECT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
         return held;
       },
       WorkspaceError::AlreadyRunning},
      {"the lock file cannot be opened",
       [](const WorkspaceFixture& fx) {
         fx.dir().make_dir("data/sorvane.lock");
         return UniqueFd();
       },
       WorkspaceError::DataFolderUnlockable},
      {"the data folder cannot be made",
       [](const WorkspaceFixture& fx) {
         fx.dir().write_file("data", "a file");
         return UniqueFd();
       },
       WorkspaceError::DataFolderUncreatable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceFixture fx;
    const UniqueFd held = c.prepare(fx);
    int calls = 0;
    std::set<std::string> names_at_call;
    bool lock_held_at_call = false;
    DesktopOptions options;
    options.data_folder_locked = [&] {
      ++calls;
      names_at_call = names_in(fx.data_folder());
      UniqueFd probe(::open(fx.dir().join("data/sorvane.lock").c_str(), O_RDWR | O_CLOEXEC));
      lock_held_at_call = probe && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    };
    auto desktop = Desktop::open_with_user_trash(fx.data_folder(), std::nullopt, std::move(options));
    if (c.refused) {
      ASSERT_FALSE(desktop);
      EXPECT_EQ(desktop.error(), *c.refused);
      EXPECT_EQ(calls, 0);
      continue;
    }
    ASSERT_TRUE(desktop);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(lock_held_at_call);
    EXPECT_EQ(names_at_call, std::set<std::string>{"sorvane.lock"});
    EXPECT_TRUE(fx.dir().exists("data/operations.sqlite3"));
  }
}

// The lock file is the folder's own, never opened through a link; a lock
// file that cannot be opened stops the start with a text of its own.
TEST(DesktopOpen, ALockFileThatCannotBeOpenedStopsTheStart) {
  const struct {
    const char* name;
    void (*plant)(const sorvane::testing::TempDir& dir);
  } cases[] = {
      {"a link to a file elsewhere",
       [](const sorvane::testing::TempDir& d) { d.make_symlink(d.join("elsewhere"), "data/sorvane.lock"); }},
      {"a link to nothing",
       [](const sorvane::testing::TempDir& d) { d.make_symlink(d.join("nothing"), "data/sorvane.lock"); }},
      {"a folder", [](const sorvane::testing::TempDir& d) { d.make_dir("data/sorvane.lock"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceFixture fx;
    fx.dir().make_dir("data");
    fx.dir().write_file("elsewhere", "not yours");
    ::chmod(fx.dir().join("elsewhere").c_str(), 0644);
    c.plant(fx.dir());
    auto desktop = Desktop::open_with_user_trash(fx.data_folder(), std::nullopt);
    ASSERT_FALSE(desktop);
    EXPECT_EQ(error_text(desktop.error()), "The app data folder could not be locked.");
    EXPECT_FALSE(fx.dir().exists("data/operations.sqlite3"));
    EXPECT_EQ(fx.dir().read_file("elsewhere"), "not yours");
    EXPECT_EQ(mode_of(fx.dir().join("elsewhere")), 0644u);
    EXPECT_FALSE(fx.dir().exists("nothing"));
  }
}

// A program the workspace started (here the Trash opener, still running)
// does not keep the data folder: a restart while it runs opens.
TEST(DesktopOpen, AProgramItStartedDoesNotHoldTheDataFolder) {
  WorkspaceFixture fx;
  fx.dir().write_file("hold", "");
  fx.dir().write_file("opener", "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n: > \"$d/started\"\n"
                                "while [ -e \"$d/hold\" ]; do sleep 0.05; done\n");
  ::chmod(fx.dir().join("opener").c_str(), 0755);
  DesktopOptions options;
  options.trash_opener = fx.dir().join("opener");
  auto desktop = fx.open(options);
  ASSERT_TRUE(desktop->open_trash());
  for (int i = 0; i < 500 && !fx.dir().exists("started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fx.dir().exists("started"));
  desktop.reset();
  EXPECT_TRUE(fx.open());
  ASSERT_EQ(::unlink(fx.dir().join("hold").c_str()), 0);
}

TEST(DesktopOpen, AKeyFileOfAnotherLengthStopsTheStartAndIsKept) {
  for (std::size_t size : {0u, 31u, 33u, 100000u}) {
    WorkspaceFixture fx;
    fx.dir().make_dir("data");
    const std::string damaged(size, 'k');
    fx.dir().write_file("data/folder-id.key", damaged);
    auto desktop = Desktop::open_with_user_trash(fx.data_folder(), std::nullopt);
    ASSERT_FALSE(desktop) << size;
    EXPECT_EQ(desktop.error(), WorkspaceError::KeyDamaged) << size;
    EXPECT_EQ(fx.dir().read_file("data/folder-id.key"), damaged) << size;
  }
}

TEST(DesktopOpen, AKeyThatCannotBeReadStopsTheStart) {
  WorkspaceFixture fx;
  fx.dir().make_dir("data/folder-id.key");
  auto desktop = Desktop::open_with_user_trash(fx.data_folder(), std::nullopt);
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error(), WorkspaceError::KeyUnreadable);
}

TEST(DesktopOpen, ALeftoverPartialKeyIsReplacedNeverWrittenThrough) {
  // A plain leftover from an interrupted first start.
  {
    WorkspaceFixture fx;
    fx.dir().make_dir("data");
    fx.dir().write_file("data/folder-id.key.partial", "half a ke");
    ASSERT_TRUE(fx.open());
    EXPECT_EQ(fx.dir().read_file("data/folder-id.key").size(), 32u);
    EXPECT_FALSE(fx.dir().exists("data/folder-id.key.partial"));
  }
  // A link planted at the partial name: the file it points to stays as it was,
  // and the key is a private file of its own.
  {
    WorkspaceFixture fx;
    fx.dir().make_dir("data");
    fx.dir().write_file("elsewhere", "not yours");
    ::chmod(fx.dir().join("elsewhere").c_str(), 0644);
    fx.dir().make_symlink(fx.dir().join("elsewhere"), "data/folder-id.key.partial");
    ASSERT_TRUE(fx.open());
    EXPECT_EQ(fx.dir().read_file("elsewhere"), "not yours");
    EXPECT_EQ(mode_of(fx.dir().join("elsewhere")), 0644u);
    EXPECT_EQ(mode_of(fx.dir().join("data/folder-id.key")), 0600u);
    EXPECT_EQ(fx.dir().read_file("data/folder-id.key").size(), 32u);
  }
}

// A new key is made durable with its folder. A file system that cannot sync
// a folder at all does not stop the start; any other failure to sync does.
TEST(DesktopOpen, ANewKeyIsSyncedWithTheDataFolder) {
  const struct {
    int sync_error;
    bool starts;
  } cases[] = {{0, true}, {EINVAL, true}, {EIO, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sync_error);
    WorkspaceFixture fx;
    const std::string data = fx.data_folder();
    int data_syncs = 0;
    fsops::set_sync_dir_hook_for_test([&](std::string_view path) {
      if (path != data) return 0;
      ++data_syncs;
      return c.sync_error;
    });
    auto desktop = Desktop::open_with_user_trash(data, std::nullopt);
    fsops::set_sync_dir_hook_for_test(nullptr);
    EXPECT_EQ(data_syncs, 1);
    ASSERT_EQ(desktop.has_value(), c.starts);
    if (!c.starts) {
      EXPECT_EQ(desktop.error(), WorkspaceError::KeyUnreadable);
    }
    // The key is in place either way, and the next start reads it.
    EXPECT_EQ(fx.dir().read_file("data/folder-id.key").size(), 32u);
  }
}

// A new key file's own bytes are synced before it takes its name: after a
// power cut the name never stands for a file whose key was lost. A failed
// sync stops the start with no key in place; the next start makes one.
TEST(DesktopOpen, ANewKeyFileIsSyncedBeforeItTakesItsName) {
  struct HookGuard {
    explicit HookGuard(std::function<int(int)> hook) { folder_store::set_key_sync_hook_for_test(std::move(hook)); }
    ~HookGuard() { folder_store::set_key_sync_hook_for_test(nullptr); }
  };
  for (const int sync_error : {0, EIO}) {
    SCOPED_TRACE(sync_error);
    WorkspaceFixture fx;
    std::vector<ino_t> synced;  // the inode of each file synced
    std::expected<std::shared_ptr<Desktop>, WorkspaceError> desktop = std::unexpected(WorkspaceError::KeyUnreadable);
    {
      HookGuard hook([&](int fd) {
        struct stat status {};
        EXPECT_EQ(::fstat(fd, &status), 0);
        synced.push_back(status.st_ino);
        // Written in full, and not yet under its name.
        EXPECT_EQ(status.st_size, 32);
        EXPECT_FALSE(fx.dir().exists("data/folder-id.key"));
        return sync_error;
      });
      desktop = Desktop::open_with_user_trash(fx.data_folder(), std::nullopt);
    }
    ASSERT_EQ(synced.size(), 1u);
    if (sync_error == 0) {
      ASSERT_TRUE(desktop);
      struct stat key {};
      ASSERT_EQ(::stat(fx.dir().join("data/folder-id.key").c_str(), &key), 0);
      EXPECT_EQ(key.st_ino, synced[0]);
      continue;
    }
    ASSERT_FALSE(desktop);
    EXPECT_EQ(desktop.error(), WorkspaceError::KeyUnreadable);
    EXPECT_FALSE(fx.dir().exists("data/folder-id.key"));
    ASSERT_TRUE(fx.open());
    EXPECT_EQ(fx.dir().read_file("data/folder-id.key").size(), 32u);
  }
}

// Sets the process umask for one scope (the umask is the process's; tests
// run one at a time).
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

// The data folder and the folders above it that a first start makes are on
// disk before any store is opened in it: the journal must never outlive the
// folder that holds it. A sync that fails stops the start with no store made.
TEST(DesktopOpen, ANewDataFolderIsSyncedIntoItsParentsBeforeAnyStore) {
  const std::vector<std::string> made = {"home", "home/.local", "home/.local/share", "home/.local/share/app"};
  // Each folder made is synced into the folder holding it, outermost first.
  const std::vector<std::string> holders = {"", "home", "home/.local", "home/.local/share"};
  for (std::size_t failing = 0; failing <= holders.size(); ++failing) {
    SCOPED_TRACE(failing < holders.size() ? "failing the sync of '" + holders[failing] + "'" : "no failure");
    WorkspaceFixture fx;
    const std::string data = fx.dir().join(made.back());
    auto relative = [&](std::string_view path) {
      const std::string top = fx.dir().path();
      return path == top ? std::string() : std::string(path.substr(top.size() + 1));
    };
    std::vector<std::string> synced;
    fsops::set_sync_dir_hook_for_test([&](std::string_view path) {
      if (fx.dir().exists(made.back() + "/operations.sqlite3")) return 0;  // the stores' own syncs
      synced.push_back(relative(path));
      return synced.size() == failing + 1 ? EIO : 0;
    });
    auto desktop = Desktop::open_with_user_trash(data, std::nullopt);
    fsops::set_sync_dir_hook_for_test(nullptr);
    if (failing < holders.size()) {
      ASSERT_FALSE(desktop.has_value());
      EXPECT_EQ(desktop.error(), WorkspaceError::DataFolderUncreatable);
      EXPECT_EQ(synced, std::vector<std::string>(holders.begin(), holders.begin() + failing + 1));
      EXPECT_FALSE(fx.dir().exists(made.back() + "/operations.sqlite3"));
      continue;
    }
    ASSERT_TRUE(desktop.has_value());
    ASSERT_GE(synced.size(), holders.size());
    EXPECT_EQ(std::vector<std::string>(synced.begin(), synced.begin() + holders.size()), holders);
  }
}

// On a machine where others may enter home folders, nothing the application
// makes for its data is open to them, whatever the umask.
TEST(DesktopOpen, EverythingMadeForTheDataIsPrivate) {
  WorkspaceFixture fx;
  const std::string data = fx.dir().join("share/app");
  {
    UmaskGuard wide(0);
    auto desktop = Desktop::open_with_user_trash(data, std::nullopt);
    ASSERT_TRUE(desktop.has_value());
    for (const char* folder : {"share", "share/app", "share/app/trash"}) {
      EXPECT_EQ(mode_of(fx.dir().join(folder)), 0700u) << folder;
    }
    std::size_t files = 0;
    for (const std::string& name : names_in(data)) {
      if (name == "trash") continue;
      EXPECT_EQ(mode_of(data + "/" + name), 0600u) << name;
      ++files;
    }
    EXPECT_GE(files, 5u) << "the lock, the key and three stores at least";
  }
}

// A data folder made before it was kept private is narrowed at start; what it
// holds is left as it is (out of others' reach through it).
TEST(DesktopOpen, ADataFolderOpenToOthersIsNarrowed) {
  WorkspaceFixture fx;
  fx.dir().make_dir("data");
  fx.dir().write_file("data/note", "kept");
  ASSERT_EQ(::chmod(fx.data_folder().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(fx.dir().join("data/note").c_str(), 0644), 0);
  ASSERT_TRUE(fx.open());
  EXPECT_EQ(mode_of(fx.data_folder()), 0700u);
  EXPECT_EQ(mode_of(fx.dir().join("data/note")), 0644u);
  EXPECT_EQ(fx.dir().read_file("data/note"), "kept");
}

TEST(DesktopOpen, StartUpFailuresInTheirOrder) {
  // The data folder cannot be made (its parent is a file).
  {
    WorkspaceFixture fx;
    fx.dir().write_file("file", "x");
    auto desktop = Desktop::open_with_user_trash(fx.dir().join("file/data"), std::nullopt);
    ASSERT_FALSE(desktop);
    EXPECT_EQ(desktop.error(), WorkspaceError::DataFolderUncreatable);
  }
  // "trash" cannot be made as a folder: the start goes on.
  {
    WorkspaceFixture fx;
    fx.dir().make_dir("data");
    fx.dir().write_file("data/trash", "a file");
    EXPECT_TRUE(fx.open());
  }
  // The journal refuses its file: nothing after it is opened.
  {
    WorkspaceFixture fx;
    fx.dir().make_dir("data");
    fx.dir().write_file("data/operations.sqlite3", std::string(4096, 'j'));
    auto desktop = Desktop::open_with_user_trash(fx.data_folder(), std::nullopt);
    ASSERT_FALSE(desktop);
    EXPECT_EQ(desktop.error(), WorkspaceError::JournalUnopenable);
    EXPECT_FALSE(fx.dir().exists("data/folder-id.key"));
  }
  // A foreign history stops the start although the journal and key were made.
  {
    WorkspaceFixture fx;
    ASSERT_TRUE(fx.open());
    ASSERT_EQ(testing::exec_sql(fx.dir().join("data/history.sqlite3"), "PRAGMA application_id=1111"), "");
    auto desktop = Desktop::open_with_user_trash(fx.data_folder(), std::nullopt);
    ASSERT_FALSE(desktop);
    EXPECT_EQ(desktop.error(), WorkspaceError::HistoryUnsupported);
  }
  // A foreign folder store, the same.
  {
    WorkspaceFixture fx;
    ASSERT_TRUE(fx.open());
    ASSERT_EQ(testing::exec_sql(fx.dir().join("data/folders.sqlite3"), "PRAGMA user_version=7"), "");
    auto desktop = Desktop::open_with_user_trash(fx.data_folder(), std::nullopt);
    ASSERT_FALSE(desktop);
    EXPECT_EQ(desktop.error(), WorkspaceError::FolderMemoryUnsupported);
  }
}

// Holds the gate on another thread for `hold`.
class GateHolder {
 public:
  GateHolder(Desktop& desktop, std::chrono::milliseconds hold) {
    std::atomic<bool> taken{false};
    thread_ = std::thread([&desktop, hold, &taken] {
      auto gate = bridge::lock(desktop.workspace_gate());
      taken = true;
      std::this_thread::sleep_for(hold);
    });
    while (!taken) std::this_thread::yield();
  }
  ~GateHolder() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(RemoteGate, GivesUpAfterTwoSecondsOfABusyGate) {
  WorkspaceFixture fx;
  auto desktop = fx.open();
  GateHolder holder(*desktop, std::chrono::milliseconds(3000));
  const auto start = Clock::now();
  EXPECT_FALSE(desktop->remote_gate());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
}

TEST(RemoteGate, ProceedsOnceTheGateIsReleased) {
  WorkspaceFixture fx;
  auto desktop = fx.open();
  GateHolder holder(*desktop, std::chrono::milliseconds(800));
  EXPECT_TRUE(desktop->remote_gate());
}

TEST(RemoteGate, APoisonedGateGivesNothingWithoutWaiting) {
  WorkspaceFixture fx;
  auto desktop = fx.open();
  desktop->poison_for_test(WorkspaceLock::Gate);
  const auto start = Clock::now();
  EXPECT_FALSE(desktop->remote_gate());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  auto gate = bridge::lock(desktop->workspace_gate());
  ASSERT_FALSE(gate);
  EXPECT_EQ(error_text(gate.error()), "The desktop workspace is unavailable. Restart the desktop app.");
  // Released again: a second look does not block.
  EXPECT_FALSE(bridge::lock(desktop->workspace_gate()));
}

TEST(DesktopFolder, AnOpenFolderOrNone) {
  WorkspaceFixture fx;
  auto desktop = fx.open();
  auto listing = desktop->authorize_selection(fx.photo_folder("photos", {"a.jpg"}));
  ASSERT_TRUE(listing);
  auto folder = desktop->folder((*listing)->id);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->root(), fx.dir().join("photos"));
  EXPECT_FALSE(desktop->folder("0123456789abcdef0123456789abcdef"));
  // A poisoned browser lock reads as "not open".
  desktop->poison_for_test(WorkspaceLock::Browser);
  EXPECT_FALSE(desktop->folder((*listing)->id));
}

}  // namespace
}  // namespace sorvane::workspace
