// operations.sqlite3 on disk: creation, reopening, migration and the refusals
// that leave a file that is not ours exactly as it was.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/base/sqlite.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/desktop/journal_format.h"
#include "temp_dir.h"

namespace sorvane::journal {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::SqlText;
using testing::TempDir;

// The operations database inside `dir`.
fs::path db_file(const TempDir& dir) { return fs::path(dir.join("operations.sqlite3")); }

// Gives an empty string when the file cannot be opened, which is why callers check the size before
// they compare contents.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Goes through the plain SQLite connection and not through the journal's open(), so a test can
// build or inspect a file without the identity check or a migration running on it first.
Connection raw_open(const fs::path& path) {
  auto conn = Connection::open(path.string(), Connection::default_flags());
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
  return std::move(*conn);
}

// A failed query is reported here and then yields -999, a value no caller expects, so the
// comparison at the call site fails too.
std::int64_t query(Connection& conn, SqlText sql) {
  auto value = conn.query_int(sql);
  EXPECT_TRUE(value) << (value ? "" : value.error().message);
  return value ? *value : -999;
}

// The query counts the schema entries of one table name, and SQLite keeps table names unique, so
// the count is 0 or 1.
bool has_table(Connection& conn, SqlText exists_query) { return query(conn, exists_query) == 1; }

constexpr SqlText kHasOperations = "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='operations_v1'";
constexpr SqlText kHasReceipts = "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='undo_receipts_v1'";
constexpr SqlText kHasImageTags = "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='image_tags_v1'";

std::string journal_mode(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA journal_mode");
  EXPECT_TRUE(stmt);
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  return stmt->column_text(0);
}

// Every operations_v1 row as one text, to compare a table before and after.
std::string dump_operations(Connection& conn) {
  // In SQL, joining text with NULL gives NULL, so the two nullable columns are replaced by '-'
  // first. A pending row reads "a|intent a|d-a|pending|-|-". The order by id makes two dumps
  // comparable whatever order the rows are stored in.
  auto stmt = conn.prepare(
      "SELECT id||'|'||intent||'|'||digest||'|'||state||'|'||ifnull(claim_token,'-')||'|'||ifnull(outcome,'-') "
      "FROM operations_v1 ORDER BY id");
  EXPECT_TRUE(stmt);
  std::string all;
  while (true) {
    auto row = stmt->step();
    // A failed step is reported and also ends the loop; otherwise it would spin on the same error.
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    all += stmt->column_text(0) + "\n";
  }
  return all;
}

// The number 1398164558 is 0x53564C4E, the four letters "SVLN" as one big-endian integer. The
// image tags table has to be absent even when the file being opened had one, because the migration
// drops it.
void expect_current_schema(Connection& conn) {
  EXPECT_EQ(query(conn, "PRAGMA application_id"), 1398164558);
  EXPECT_EQ(query(conn, "PRAGMA user_version"), 2);
  EXPECT_TRUE(has_table(conn, kHasOperations));
  EXPECT_TRUE(has_table(conn, kHasReceipts));
  EXPECT_FALSE(has_table(conn, kHasImageTags));
}

// A version-1 file as an older release left it.
void make_v1_file(const fs::path& file, bool with_image_tags) {
  // The connection closes when this function returns, so the journal's open() later meets a file
  // that nobody else holds.
  Connection conn = raw_open(file);
  ASSERT_TRUE(conn.exec(format::kCreateOperations));
  // The extra table gets a row, so the migration has to cope with a table that is not empty.
  if (with_image_tags) {
    ASSERT_TRUE(conn.exec("CREATE TABLE image_tags_v1(image_id TEXT PRIMARY KEY NOT NULL, tag TEXT NOT NULL)"));
    ASSERT_TRUE(conn.exec("INSERT INTO image_tags_v1 VALUES('img-1','red')"));
  }
  // The three rows cover a state with neither token nor outcome and two states that carry both, so
  // a migration that lost either column would show up in the dump.
  ASSERT_TRUE(conn.exec(
      "INSERT INTO operations_v1(id,intent,digest,state,claim_token,outcome) VALUES"
      "('a','intent a','d-a','pending',NULL,NULL),"
      "('b','intent b','d-b','applied','tok-b','outcome b'),"
      "('c','intent c','d-c','needs_attention','tok-c','reason c')"));
  // Both numbers are stored in the database header, so they outlast this connection and are what
  // open() finds.
  ASSERT_TRUE(conn.exec("PRAGMA application_id=1398164558"));
  ASSERT_TRUE(conn.exec("PRAGMA user_version=1"));
}

TEST(JournalDatabase, CreatesANewFileInOneGo) {
  TempDir dir;
  auto conn = open(dir.path());
  ASSERT_TRUE(conn) << conn.error().text();
  expect_current_schema(*conn);
  EXPECT_EQ(journal_mode(*conn), "wal");
  // The synchronous and foreign_keys settings belong to a connection and are not stored in the
  // file, so open() has to set them each time. The WAL mode checked above is stored in the file.
  EXPECT_EQ(query(*conn, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(query(*conn, "PRAGMA foreign_keys"), 1);
  // Autocommit is on only when no transaction is open, so creating the schema has been committed.
  EXPECT_TRUE(conn->autocommit());

  // The identity is in the file header itself: bytes 68..71 read "SVLN".
  conn = std::unexpected(JournalError(JournalError::Kind::Database));
  // The assignment above destroyed the connection. Closing the last connection to a WAL database
  // copies the log into the main file; before that, the header could still be only in the log.
  const std::string bytes = file_bytes(db_file(dir));
  ASSERT_GE(bytes.size(), 100u);
  EXPECT_EQ(bytes.substr(68, 4), "SVLN");
}

// SQLite takes an empty file for an empty database, so this has to end in the same schema as a
// missing file.
TEST(JournalDatabase, ZeroLengthFileIsTreatedAsNew) {
  TempDir dir;
  { std::ofstream touch(db_file(dir)); }
  ASSERT_EQ(fs::file_size(db_file(dir)), 0u);
  auto conn = open(dir.path());
  ASSERT_TRUE(conn) << conn.error().text();
  expect_current_schema(*conn);
}

TEST(JournalDatabase, ReopeningKeepsTablesRowsAndIdentity) {
  TempDir dir;
  {
    auto conn = open(dir.path());
    ASSERT_TRUE(conn);
    // The journal and its connection both end with this block, so the second open() has to get the
    // row from disk.
    OperationJournal journal(*conn);
    ASSERT_TRUE(journal.enqueue("op-1", "intent one"));
  }
  auto conn = open(dir.path());
  ASSERT_TRUE(conn) << conn.error().text();
  expect_current_schema(*conn);
  auto record = read(*conn, "op-1");
  // The outer value says whether the database could be read, the inner one whether the row exists.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->intent, "intent one");
  EXPECT_EQ(query(*conn, "SELECT count(*) FROM operations_v1"), 1);
}

TEST(JournalDatabase, MigratesVersionOneAndKeepsItsRows) {
  // The image tags table is optional in a version 1 file, so dropping it must not fail when it is
  // not there.
  for (const bool with_image_tags : {true, false}) {
    SCOPED_TRACE(with_image_tags ? "with image_tags_v1" : "without image_tags_v1");
    TempDir dir;
    make_v1_file(db_file(dir), with_image_tags);
    std::string before;
    {
      Connection raw = raw_open(db_file(dir));
      before = dump_operations(raw);
    }
    // Two empty dumps would compare equal and prove nothing.
    ASSERT_FALSE(before.empty());

    auto conn = open(dir.path());
    ASSERT_TRUE(conn) << conn.error().text();
    expect_current_schema(*conn);
    EXPECT_EQ(dump_operations(*conn), before);
  }
}

// The file already claims version 2 but has only the operations table, so open() cannot rely on
// the version number alone and has to create the missing receipts table.
TEST(JournalDatabase, VersionTwoWithoutReceiptsGainsTheTable) {
  TempDir dir;
  {
    Connection raw = raw_open(db_file(dir));
    ASSERT_TRUE(raw.exec(format::kCreateOperations));
    ASSERT_TRUE(raw.exec("INSERT INTO operations_v1(id,intent,digest,state) VALUES('x','i','d','approved')"));
    ASSERT_TRUE(raw.exec("PRAGMA application_id=1398164558"));
    ASSERT_TRUE(raw.exec("PRAGMA user_version=2"));
  }
  auto conn = open(dir.path());
  ASSERT_TRUE(conn) << conn.error().text();
  expect_current_schema(*conn);
  // The insert left token and outcome out, so both are NULL and show as '-'.
  EXPECT_EQ(dump_operations(*conn), "x|i|d|approved|-|-\n");
}

// One setup text may hold several statements separated by semicolons; they run in a single exec().
struct RefusalCase {
  const char* name;
  SqlText setup;
};

TEST(JournalDatabase, RefusesFilesThatAreNotOursAndLeavesThemUntouched) {
  const RefusalCase cases[] = {
      {"unrelated table without identity", "CREATE TABLE notes(body TEXT)"},
      {"unrelated table and version 0 with our id",
       "CREATE TABLE notes(body TEXT); PRAGMA application_id=1398164558"},
      {"another application at version 0", "PRAGMA application_id=1234"},
      {"another application at version 2", "CREATE TABLE t(x); PRAGMA application_id=1234; PRAGMA user_version=2"},
      {"another application at version 1", "PRAGMA application_id=-5; PRAGMA user_version=1"},
      {"our id at version 3", "PRAGMA application_id=1398164558; PRAGMA user_version=3"},
      {"our id at a far newer version", "PRAGMA application_id=1398164558; PRAGMA user_version=2147483647"},
      {"our id at a negative version", "PRAGMA application_id=1398164558; PRAGMA user_version=-1"},
      {"version 2 without identity", "PRAGMA user_version=2"},
      {"version 1 without identity", "PRAGMA user_version=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      Connection raw = raw_open(db_file(dir));
      ASSERT_TRUE(raw.exec(c.setup));
    }
    // Read only after the block above has closed the raw connection, so that the setup is fully in
    // the file.
    const std::string before = file_bytes(db_file(dir));
    // A setup that wrote nothing would leave a zero-length file, which open() accepts as new.
    ASSERT_FALSE(before.empty());

    auto conn = open(dir.path());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), JournalError::Kind::UnsupportedSchema);
    EXPECT_EQ(conn.error().text(), "operation journal error: UnsupportedSchema");
    // Equal bytes mean the refusal came before any write. Even switching to WAL mode would alter
    // the file header.
    EXPECT_EQ(file_bytes(db_file(dir)), before);
  }
}

// The table itself refuses rows the journal never writes: an unknown state,
// a claimed state without its token, and an applied entry without its
// outcome. The rows the journal does write are accepted beside them.
TEST(JournalDatabase, TableRefusesRowsOutsideTheStateRules) {
  struct Case {
    const char* name;
    SqlText insert;
    bool accepted;
  };
  // The values follow the column order id, intent, digest, state, claim_token, outcome. The ids
  // all differ, so no row is refused for a duplicate key, and each refused row breaks just one
  // rule.
  const Case cases[] = {
      {"pending", "INSERT INTO operations_v1 VALUES('a','i','d','pending',NULL,NULL)", true},
      {"approved with a note", "INSERT INTO operations_v1 VALUES('b','i','d','approved',NULL,'note')", true},
      {"in_flight with its token", "INSERT INTO operations_v1 VALUES('c','i','d','in_flight','t',NULL)", true},
      {"applied with token and outcome", "INSERT INTO operations_v1 VALUES('d','i','d','applied','t','o')", true},
      {"needs_attention with its token", "INSERT INTO operations_v1 VALUES('e','i','d','needs_attention','t',NULL)",
       true},
      {"unknown state", "INSERT INTO operations_v1 VALUES('f','i','d','done',NULL,NULL)", false},
      {"state in another case", "INSERT INTO operations_v1 VALUES('g','i','d','Pending',NULL,NULL)", false},
      {"in_flight without a token", "INSERT INTO operations_v1 VALUES('h','i','d','in_flight',NULL,NULL)", false},
      {"applied without a token", "INSERT INTO operations_v1 VALUES('i','i','d','applied',NULL,'o')", false},
      {"needs_attention without a token",
       "INSERT INTO operations_v1 VALUES('j','i','d','needs_attention',NULL,'reason')", false},
      {"applied without an outcome", "INSERT INTO operations_v1 VALUES('k','i','d','applied','t',NULL)", false},
  };
  TempDir dir;
  auto conn = open(dir.path());
  ASSERT_TRUE(conn) << conn.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inserted = conn->exec(c.insert);
    EXPECT_EQ(inserted.has_value(), c.accepted);
    if (!inserted) {
      // The code is the general constraint error 19 plus 1 * 256 for the CHECK kind, so a refusal
      // by a key or NOT NULL rule would not pass for one.
      EXPECT_EQ(inserted.error().extended_code, 275) << inserted.error().message;  // SQLITE_CONSTRAINT_CHECK
    }
  }
  // A claim that loses its token is refused as well.
  EXPECT_FALSE(conn->exec("UPDATE operations_v1 SET claim_token=NULL WHERE id='c'"));
  // Five inserts were marked as accepted; the refused ones left nothing behind.
  EXPECT_EQ(query(*conn, "SELECT count(*) FROM operations_v1"), 5);
}

TEST(JournalDatabase, FileThatIsNotADatabaseFailsAndIsUnchanged) {
  TempDir dir;
  // The content lacks the SQLite header, so SQLite itself fails on it before there is an identity
  // to judge. That is why the kind is Database and not UnsupportedSchema.
  const std::string junk(4096, 'j');
  {
    std::ofstream out(db_file(dir), std::ios::binary);
    out << junk;
  }
  auto conn = open(dir.path());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), JournalError::Kind::Database);
  // rfind with position 0 is a test for a prefix; the rest of the text is SQLite's own message.
  EXPECT_EQ(conn.error().text().rfind("operation journal error: Database(", 0), 0u) << conn.error().text();
  EXPECT_EQ(file_bytes(db_file(dir)), junk);
}

TEST(JournalDatabase, MissingDataFolderFailsAsDatabaseError) {
  TempDir dir;
  auto conn = open(fs::path(dir.path()) / "absent");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), JournalError::Kind::Database);
  // open() creates the database file but not the folder it lives in.
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "absent"));
}

// Another process's write transaction blocks the open for at most the busy
// timeout; one that ends sooner lets the open through.
TEST(JournalDatabase, WaitsForAnotherWriterWithinTheBusyTimeout) {
  TempDir dir;
  // The temporary connection is closed as soon as the assertion is done. What stays is a file with
  // the current schema, so the waits below are not about creating it.
  ASSERT_TRUE(open(dir.path()));

  {
    Connection other = raw_open(db_file(dir));
    // BEGIN IMMEDIATE takes the write lock at once and not at the first write. The failure that
    // follows shows that open() needs this lock even for a file that is already current.
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
    auto conn = open(dir.path());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), JournalError::Kind::Database);
    EXPECT_EQ(conn.error().sqlite_code(), 5);  // SQLITE_BUSY
    ASSERT_TRUE(other.exec("ROLLBACK"));
  }

  Connection other = raw_open(db_file(dir));
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  // The delay has to stay well below the busy timeout. The main thread leaves this connection
  // alone until the join.
  std::thread releaser([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)other.exec("COMMIT");
  });
  auto conn = open(dir.path());
  // Join before the assertion: a failed ASSERT returns from the function, and destroying a thread
  // that is still joinable ends the whole program.
  releaser.join();
  ASSERT_TRUE(conn) << conn.error().text();
  expect_current_schema(*conn);
}

}  // namespace
}  // namespace sorvane::journal
