// The folder store on real database files: creation and identity, refusal of
// foreign, newer and damaged files (left byte for byte as they were), session
// writes in one transaction, loading (including rows that must not vanish
// silently), remembered folders and forgetting them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "sorvane/base/sqlite.h"
#include "sorvane/workspace/folder_store.h"
#include "sorvane/workspace/folder_store_format.h"
#include "workspace_fixture.h"

namespace sorvane::workspace {
namespace {

class FolderStoreTest : public ::testing::Test {
 protected:
  FolderStore open_store() {
    auto store = FolderStore::open(db_.path());
    EXPECT_TRUE(store) << (store ? "" : error_text(store.error()));
    return std::move(*store);
  }
  std::int64_t number(sqlite::SqlText sql) { return db_.number(sql); }
  void exec(const char* sql) { ASSERT_EQ(db_.exec(sql), ""); }

  testing::DatabaseFile db_{"folders.sqlite3"};
};

const std::vector<std::string> kNone;

TEST_F(FolderStoreTest, NewFileGetsIdentityVersionSchemaAndSettings) {
  { FolderStore store = open_store(); }
  EXPECT_EQ(number("PRAGMA application_id"), folder_format::kApplicationId);
  EXPECT_EQ(number("PRAGMA user_version"), 1);
  EXPECT_EQ(number("SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN "
                   "('granted_folders','sessions','pending')"),
            3);
  EXPECT_EQ(number("SELECT count(*) FROM sqlite_schema WHERE type!='table' AND name NOT LIKE 'sqlite_%'"), 0);
  EXPECT_EQ(db_.text("PRAGMA journal_mode"), "wal");
  // A second open takes the file as it is, its rows included.
  {
    FolderStore store = open_store();
    ASSERT_TRUE(store.grant("/photos", 10));
  }
  FolderStore again = open_store();
  EXPECT_EQ(*again.granted(), std::vector<std::string>{"/photos"});
}

TEST_F(FolderStoreTest, ForeignNewerAndDamagedFilesAreRefusedUntouched) {
  const struct {
    const char* name;
    const char* setup;  // SQL run on a fresh file, or null for raw bytes
    WorkspaceError expected;
  } cases[] = {
      {"newer version", "CREATE TABLE x(a); PRAGMA application_id=1398163027; PRAGMA user_version=2;",
       WorkspaceError::FolderMemoryUnsupported},
      {"version without identity", "CREATE TABLE x(a); PRAGMA user_version=1;",
       WorkspaceError::FolderMemoryUnsupported},
      {"identity without version", "CREATE TABLE x(a); PRAGMA application_id=1398163027;",
       WorkspaceError::FolderMemoryUnsupported},
      {"another program's file", "CREATE TABLE x(a); PRAGMA application_id=1398164558; PRAGMA user_version=1;",
       WorkspaceError::FolderMemoryUnsupported},
      {"not a database", nullptr, WorkspaceError::FolderMemoryUnopenable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.path().c_str());
    if (c.setup != nullptr) {
      ASSERT_EQ(db_.exec(c.setup), "");
    } else {
      db_.dir().write_file("folders.sqlite3", std::string(8192, 'z'));
    }
    const std::string before = db_.bytes();
    auto store = FolderStore::open(db_.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), c.expected);
    EXPECT_EQ(db_.bytes(), before);
  }
}

TEST_F(FolderStoreTest, FilesWithoutIdentityAreInitialisedInPlace) {
  // An empty file, and a file of no identity that holds a table of its own.
  db_.dir().write_file("folders.sqlite3", "");
  { FolderStore store = open_store(); }
  EXPECT_EQ(number("PRAGMA user_version"), 1);
  ::unlink(db_.path().c_str());
  exec("CREATE TABLE notes(a TEXT); INSERT INTO notes VALUES('kept');");
  { FolderStore store = open_store(); }
  EXPECT_EQ(number("PRAGMA application_id"), folder_format::kApplicationId);
  EXPECT_EQ(number("SELECT count(*) FROM notes"), 1);
}

TEST_F(FolderStoreTest, ApplyWritesOneChangeInOneTransaction) {
  FolderStore store = open_store();
  // Nothing to delete and nothing to write: only the revision.
  ASSERT_TRUE(store.apply("f1", 2, false, std::nullopt, kNone));
  EXPECT_EQ(number("SELECT revision FROM sessions WHERE folder_id='f1'"), 2);
  EXPECT_EQ(number("SELECT count(*) FROM pending"), 0);

  ASSERT_TRUE(store.apply("f1", 3, false, PendingRow{"a", "decision a"}, kNone));
  ASSERT_TRUE(store.apply("f1", 4, false, PendingRow{"b", "decision b"}, kNone));
  ASSERT_TRUE(store.apply("f2", 9, false, PendingRow{"a", "other folder"}, kNone));
  // Clearing, removing an image and writing that same image leaves exactly the new row.
  const std::vector<std::string> removed = {"a", "missing"};
  ASSERT_TRUE(store.apply("f1", 5, true, PendingRow{"a", "decision a2"}, removed));
  auto loaded = store.load("f1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, (StoredSession{5, {{"a", "decision a2"}}}));
  EXPECT_EQ(number("SELECT count(*) FROM pending WHERE folder_id='f2'"), 1);

  // A revision beyond the signed range is stored clamped.
  ASSERT_TRUE(store.apply("f1", std::numeric_limits<std::uint64_t>::max(), false, std::nullopt, kNone));
  EXPECT_EQ(number("SELECT revision FROM sessions WHERE folder_id='f1'"), std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(store.apply("f1", std::uint64_t{1} << 63, false, std::nullopt, kNone));
  EXPECT_EQ(number("SELECT revision FROM sessions WHERE folder_id='f1'"), std::numeric_limits<std::int64_t>::max());
}

TEST_F(FolderStoreTest, FailedApplyLeavesNothingBehind) {
  FolderStore store = open_store();
  ASSERT_TRUE(store.apply("f1", 2, false, PendingRow{"a", "decision a"}, kNone));
  exec("CREATE TRIGGER refuse BEFORE INSERT ON pending WHEN NEW.image_id='bad' BEGIN SELECT RAISE(ABORT,'no'); END;");
  auto failed = store.apply("f1", 3, true, PendingRow{"bad", "x"}, kNone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), WorkspaceError::FolderMemoryUnwritable);
  // Neither the revision nor the clearing stayed.
  EXPECT_EQ(**store.load("f1"), (StoredSession{2, {{"a", "decision a"}}}));
  // The connection is usable again.
  EXPECT_TRUE(store.apply("f1", 3, false, std::nullopt, kNone));
}

TEST_F(FolderStoreTest, LoadTellsNothingStoredFromAFailedRead) {
  FolderStore store = open_store();
  // Pending rows without a session row: nothing stored, and the rows stay.
  exec("INSERT INTO pending VALUES('f1','a','x')");
  auto nothing = store.load("f1");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(number("SELECT count(*) FROM pending"), 1);

  // A negative stored revision reads as 1; 0 stays 0.
  exec("INSERT INTO sessions VALUES('f1',-5), ('f0', 0)");
  EXPECT_EQ(store.load("f1")->value().revision, 1u);
  EXPECT_EQ(store.load("f0")->value().revision, 0u);

  // A revision that cannot be read is a failure, not "nothing stored": the
  // stored decisions must not vanish and the revision must not start over.
  exec("UPDATE sessions SET revision='not a number' WHERE folder_id='f1'");
  auto unreadable = store.load("f1");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), WorkspaceError::FolderMemoryUnreadable);

  // Pending rows that cannot be read.
  exec("DROP TABLE pending");
  auto rows = store.load("f0");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), WorkspaceError::FolderMemoryUnreadable);
}

// Values the store never writes (a blob where a text belongs) are read
// failures, never read as something else.
TEST_F(FolderStoreTest, StoredValuesOfAnotherTypeAreReadFailures) {
  FolderStore store = open_store();
  exec("INSERT INTO sessions VALUES('blob decision', 2), ('blob image', 2), ('good', 2);"
       "INSERT INTO pending VALUES('blob decision', 'a', X'7B7D'), ('blob image', X'61', 'x'), ('good', 'a', 'x')");
  for (const char* folder : {"blob decision", "blob image"}) {
    auto loaded = store.load(folder);
    ASSERT_FALSE(loaded) << folder;
    EXPECT_EQ(loaded.error(), WorkspaceError::FolderMemoryUnreadable) << folder;
  }
  EXPECT_EQ(**store.load("good"), (StoredSession{2, {{"a", "x"}}}));

  exec("INSERT INTO granted_folders VALUES(X'2F70686F746F73', 1)");
  auto granted = store.granted();
  ASSERT_FALSE(granted);
  EXPECT_EQ(granted.error(), WorkspaceError::FolderMemoryUnreadable);
}

TEST_F(FolderStoreTest, GrantedFoldersOldestFirstThenByPath) {
  FolderStore store = open_store();
  const std::string not_utf8 = "/photos/caf\xe9";
  ASSERT_TRUE(store.grant("/b", 20));
  ASSERT_TRUE(store.grant("/c", 10));
  ASSERT_TRUE(store.grant("/a", 20));
  ASSERT_TRUE(store.grant(not_utf8, 30));
  // A second grant keeps the first time.
  ASSERT_TRUE(store.grant("/c", 99));
  EXPECT_EQ(*store.granted(), (std::vector<std::string>{"/c", "/a", "/b", not_utf8}));
  EXPECT_EQ(number("SELECT granted_at FROM granted_folders WHERE path='/c'"), 10);

  // A folder path that is not UTF-8 is remembered by its bytes and forgotten by them.
  ASSERT_TRUE(store.forget({not_utf8}, "fx"));
  EXPECT_EQ(*store.granted(), (std::vector<std::string>{"/c", "/a", "/b"}));
}

TEST_F(FolderStoreTest, ForgetRemovesAFoldersRowsTogetherOrNotAtAll) {
  FolderStore store = open_store();
  ASSERT_TRUE(store.grant("/a", 1));
  ASSERT_TRUE(store.grant("/old/a", 1));  // the same folder, remembered before it moved
  ASSERT_TRUE(store.grant("/b", 1));
  ASSERT_TRUE(store.grant("/old/b", 1));
  ASSERT_TRUE(store.apply("fa", 3, false, PendingRow{"i", "x"}, kNone));
  ASSERT_TRUE(store.apply("fb", 3, false, PendingRow{"i", "x"}, kNone));

  exec("CREATE TRIGGER refuse BEFORE DELETE ON sessions WHEN OLD.folder_id='fb' BEGIN SELECT RAISE(ABORT,'no'); END;");
  auto failed = store.forget({"/b", "/old/b"}, "fb");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), WorkspaceError::FolderMemoryUnwritable);
  EXPECT_EQ(number("SELECT count(*) FROM granted_folders WHERE path IN ('/b','/old/b')"), 2);
  EXPECT_EQ(number("SELECT count(*) FROM pending WHERE folder_id='fb'"), 1);

  ASSERT_TRUE(store.forget({"/a", "/old/a"}, "fa"));
  EXPECT_EQ(*store.granted(), (std::vector<std::string>{"/b", "/old/b"}));
  EXPECT_FALSE(*store.load("fa"));
  EXPECT_EQ(number("SELECT count(*) FROM pending WHERE folder_id='fa'"), 0);
}

TEST_F(FolderStoreTest, PoisonedStoreRunsNothing) {
  FolderStore store = open_store();
  store.poison_for_test();
  constexpr auto kUnavailable = WorkspaceError::FolderMemoryUnavailable;
  EXPECT_EQ(store.lock().error(), kUnavailable);
  EXPECT_EQ(store.apply("f", 2, false, std::nullopt, kNone).error(), kUnavailable);
  EXPECT_EQ(store.granted().error(), kUnavailable);
  EXPECT_EQ(store.load("f").error(), kUnavailable);
  EXPECT_EQ(store.grant("/a", 1).error(), kUnavailable);
  EXPECT_EQ(store.forget({"/a"}, "f").error(), kUnavailable);
  EXPECT_EQ(number("SELECT count(*) FROM sessions"), 0);
}

}  // namespace
}  // namespace sorvane::workspace
