// The first open of each store (operations, history, folders, pairing) makes
// its tables and then its identity and version. A power cut anywhere in that
// must leave a file that the next start opens: never tables without an
// identity, nor an identity without its version, which would be refused at
// every later start. The cut is simulated at every write step in turn by a
// SQLite VFS over the default one that lets a given number of write steps
// through and fails every later one, so that nothing after the cut reaches
// the disk.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "sorvane/desktop/journal.h"
#include "sorvane/pairing/trust_store.h"
#include "sorvane/workspace/folder_store.h"
#include "sorvane/workspace/history.h"
#include "temp_dir.h"

namespace sorvane::workspace {
namespace {

using sorvane::testing::TempDir;

// ---- The VFS that cuts the power ---------------------------------------------------

// Write steps still allowed; negative: no cut. One test thread uses it.
long steps_left = -1;
bool cut_reached = false;
sqlite3_vfs* real_vfs = nullptr;

// Whether one more write step reaches the disk.
bool step_allowed() {
  if (steps_left < 0) return true;
  if (steps_left == 0) {
    cut_reached = true;
    return false;
  }
  --steps_left;
  return true;
}

// Our file record, followed in memory by the real VFS's own.
struct CutFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<CutFile*>(file)->real; }

int cut_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int cut_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xRead(real_of(f), buffer, amount, offset);
}
int cut_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (!step_allowed()) return SQLITE_IOERR_WRITE;
  return real_of(f)->pMethods->xWrite(real_of(f), data, amount, offset);
}
int cut_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (!step_allowed()) return SQLITE_IOERR_TRUNCATE;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int cut_sync(sqlite3_file* f, int flags) {
  if (!step_allowed()) return SQLITE_IOERR_FSYNC;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int cut_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int cut_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int cut_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int cut_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int cut_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int cut_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int cut_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int cut_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int cut_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void cut_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int cut_shm_unmap(sqlite3_file* f, int delete_flag) { return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag); }
// No memory-mapped reads: every page goes through xRead.
int cut_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int cut_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods cut_methods = {
    .iVersion = 3,
    .xClose = cut_close,
    .xRead = cut_read,
    .xWrite = cut_write,
    .xTruncate = cut_truncate,
    .xSync = cut_sync,
    .xFileSize = cut_file_size,
    .xLock = cut_lock,
    .xUnlock = cut_unlock,
    .xCheckReservedLock = cut_check_reserved,
    .xFileControl = cut_file_control,
    .xSectorSize = cut_sector_size,
    .xDeviceCharacteristics = cut_device,
    .xShmMap = cut_shm_map,
    .xShmLock = cut_shm_lock,
    .xShmBarrier = cut_shm_barrier,
    .xShmUnmap = cut_shm_unmap,
    .xFetch = cut_fetch,
    .xUnfetch = cut_unfetch,
};

int cut_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* ours = reinterpret_cast<CutFile*>(file);
  ours->base.pMethods = nullptr;  // nothing to close unless the real open succeeds
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  const int rc = real_vfs->xOpen(real_vfs, name, ours->real, flags, out_flags);
  if (ours->real->pMethods != nullptr) ours->base.pMethods = &cut_methods;
  return rc;
}

int cut_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // Deleting a rollback journal commits its transaction: a write step too.
  if (!step_allowed()) return SQLITE_IOERR_DELETE;
  return real_vfs->xDelete(real_vfs, name, sync_dir);
}

// Registered once for the program (never unregistered: a connection opened
// through it may outlive a test); made the default only while a cut is armed.
sqlite3_vfs* cut_vfs() {
  static sqlite3_vfs vfs = [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    sqlite3_vfs made = *real_vfs;
    made.szOsFile = static_cast<int>(sizeof(CutFile)) + real_vfs->szOsFile;
    made.zName = "power-cut";
    made.pNext = nullptr;
    made.xOpen = cut_open;
    made.xDelete = cut_delete;
    return made;
  }();
  return &vfs;
}

// Every SQLite connection opened while it lives goes through the cut VFS,
// with `steps` write steps allowed.
class PowerCut {
 public:
  explicit PowerCut(long steps) {
    EXPECT_EQ(sqlite3_vfs_register(cut_vfs(), 1), SQLITE_OK);
    steps_left = steps;
    cut_reached = false;
  }
  ~PowerCut() {
    steps_left = -1;
    sqlite3_vfs_register(real_vfs, 1);
  }
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  bool reached() const { return cut_reached; }
};

// ---- The stores ---------------------------------------------------------------------

struct Store {
  const char* name;
  // Opens the store in `folder` and closes it again; whether it opened.
  std::function<bool(const std::string& folder)> open_and_close;
};

const std::vector<Store>& stores() {
  static const std::vector<Store> all = {
      {"operations", [](const std::string& folder) { return journal::open(folder).has_value(); }},
      {"history",
       [](const std::string& folder) { return HistoryIndex::open(folder + "/history.sqlite3").has_value(); }},
      {"folders",
       [](const std::string& folder) { return FolderStore::open(folder + "/folders.sqlite3").has_value(); }},
      {"pairing",
       [](const std::string& folder) {
         return pairing::TrustStore::open(folder + "/pairing.sqlite3", nullptr, nullptr).has_value();
       }},
  };
  return all;
}

TEST(StoreCreation, APowerCutAtAnyStepOfTheFirstOpenLeavesAStoreThatOpens) {
  for (const Store& store : stores()) {
    SCOPED_TRACE(store.name);
    bool uncut_open = false;
    long steps = 0;
    for (; !uncut_open; ++steps) {
      SCOPED_TRACE("write steps before the cut: " + std::to_string(steps));
      ASSERT_LT(steps, 1000) << "the first open never ends";
      TempDir dir;
      {
        PowerCut cut(steps);
        const bool opened = store.open_and_close(dir.path());
        uncut_open = !cut.reached();
        // A store that was not cut must open.
        if (uncut_open) {
          ASSERT_TRUE(opened);
        }
      }
      EXPECT_TRUE(store.open_and_close(dir.path())) << "refused after the cut";
      if (HasFailure()) return;  // the first step that fails tells all
    }
    // The cut VFS was in the way of the opens that were cut.
    EXPECT_GT(steps, 1);
  }
}

}  // namespace
}  // namespace sorvane::workspace
