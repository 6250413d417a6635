/*
 * Runs the SQLite wrapper against real databases: in-memory ones for statements, transactions and
 * errors, and files in a temporary folder where open flags or file modes matter. Results are
 * tested for success before their value is used. A statement is prepared, bound, then run or
 * stepped, and its columns are read while it stands on a row. Connections are local to their test,
 * so no tables carry over from one test to another.
 */
#include "sorvane/base/sqlite.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace sorvane::sqlite {
namespace {

// Every call gives a separate, empty database, because a plain ":memory:" database belongs to its
// connection and vanishes with it.
Connection memory_db() {
  auto conn = Connection::open(":memory:", Connection::default_flags());
  EXPECT_TRUE(conn);
  return std::move(*conn);
}

TEST(Sqlite, BindsParametersAndReadsColumns) {
  Connection conn = memory_db();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(a INTEGER, b TEXT, c TEXT)"));
  auto insert = conn.prepare("INSERT INTO t(a,b,c) VALUES(?1,?2,?3)");
  ASSERT_TRUE(insert);
  // A text that would break a statement built by concatenation stays a value.
  const std::string hostile = "x'); DROP TABLE t; --";
  // Arguments fill ?1, ?2 and ?3 in order. The empty optional is stored as NULL, which
  // column_optional_text later reports as no value.
  ASSERT_TRUE(insert->bind_all(std::int64_t{7}, hostile, std::optional<std::string>()));
  ASSERT_TRUE(insert->run());
  auto select = conn.prepare("SELECT a,b,c FROM t");
  ASSERT_TRUE(select);
  auto row = select->step();
  // Two layers are tested: the outer one says whether the step succeeded, the inner one whether it
  // reached a row.
  ASSERT_TRUE(row && *row);
  // Columns count from 0, while the parameters above count from 1.
  EXPECT_EQ(select->column_int64(0), 7);
  EXPECT_EQ(select->column_text(1), hostile);
  EXPECT_FALSE(select->column_optional_text(2));
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  Connection conn = memory_db();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(a INTEGER)"));
  {
    // Nothing commits this transaction, so leaving the block undoes the insert and the count below
    // is 0.
    auto tx = Transaction::begin(conn, Transaction::Kind::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES(1)"));
  }
  EXPECT_EQ(*conn.query_int("SELECT count(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(conn, Transaction::Kind::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES(1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*conn.query_int("SELECT count(*) FROM t"), 1);
  // SQLite is in autocommit mode only outside a transaction, so this shows that commit really
  // ended it.
  EXPECT_TRUE(conn.autocommit());
}

TEST(Sqlite, ApplicationIdPacksFourAsciiBytes) {
  // The first character lands in the highest byte: S, V, L, N are 53, 56, 4C, 4E. The
  // static_assert also requires the function to work at compile time.
  static_assert(application_id("SVLN") == 0x53564C4E);
  EXPECT_EQ(application_id("SVPR"), 0x53565052);
}

// With URI names a "file:" name is parsed: "mode=ro" opens the database
// read-only, so a write is refused.
TEST(Sqlite, UriFlagsParseFileNames) {
  char folder[] = "/tmp/sorvane-sqlite-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/db.sqlite3";
  {
    auto conn = Connection::open(path, Connection::default_flags());
    ASSERT_TRUE(conn);
    // The file has to exist with its table before the second open, since mode=ro never creates a
    // database.
    ASSERT_TRUE(conn->exec("CREATE TABLE t(a INTEGER)"));
  }
  {
    auto read_only = Connection::open("file:" + path + "?mode=ro", Connection::uri_flags());
    ASSERT_TRUE(read_only);
    EXPECT_TRUE(read_only->exec("SELECT count(*) FROM t"));
    EXPECT_FALSE(read_only->exec("INSERT INTO t VALUES(1)"));
  }
  ::unlink(path.c_str());
  ::rmdir(folder);
}

// A store holds an account's private data: the database file and the files
// SQLite makes beside it are its owner's alone whatever the umask, while a
// database file that exists keeps the mode it has.
TEST(Sqlite, NewDatabaseFilesArePrivate) {
  char folder[] = "/tmp/sorvane-sqlite-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/db.sqlite3";
  const std::string kept = std::string(folder) + "/kept.sqlite3";
  // The mask drops the file type bits that st_mode also carries, leaving only the permission and
  // special bits.
  auto mode_of = [](const std::string& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
  };
  // The umask belongs to the whole process, so the destructor puts the old one back even when an
  // ASSERT leaves the test early. At 0 it strips nothing, so a mode of 0600 can only come from the
  // code that creates the file.
  struct WideUmask {
    mode_t old = ::umask(0);
    ~WideUmask() { ::umask(old); }
  };
  {
    const WideUmask wide;
    const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    for (const std::string& file : {path, kept}) {
      auto conn = Connection::open(file, Connection::uri_flags());
      ASSERT_TRUE(conn);
      // Writing after the switch to WAL brings the "-wal" and "-shm" files into being. Their modes
      // are read while `conn` is open, because SQLite normally removes both when the last
      // connection closes.
      ASSERT_TRUE(conn->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER); INSERT INTO t VALUES(1)"));
      const mode_t expected = file == path ? 0600 : 0644;
      for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(file + suffix), expected) << file << suffix;
    }
    // Names SQLite reads itself make no file here.
    EXPECT_TRUE(Connection::open(":memory:", Connection::default_flags()));
    EXPECT_TRUE(Connection::open("file:" + std::string(folder) + "/uri.sqlite3", Connection::uri_flags()));
    EXPECT_EQ(mode_of(std::string(folder) + "/uri.sqlite3"), 0644u) << "a URI name is SQLite's to make";
  }
  for (const char* name : {"db.sqlite3", "kept.sqlite3", "uri.sqlite3"}) {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((std::string(folder) + "/" + name + suffix).c_str());
  }
  ::rmdir(folder);
}

TEST(Sqlite, ErrorsAreValues) {
  Connection conn = memory_db();
  // SQLite looks up table names while compiling, so the failure comes from prepare, before any
  // step.
  auto bad = conn.prepare("SELECT * FROM missing_table");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("missing_table"), std::string::npos);
}

}  // namespace
}  // namespace sorvane::sqlite

namespace sorvane::sqlite {
namespace {

TEST(Sqlite, CachedStatementsAreResetAndReused) {
  Connection conn = memory_db();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES(1),(2),(3)"));
  // Each round's statement leaves scope before the next request for the same text, so it can be
  // handed out again. Binding would fail if it came back without a reset.
  for (std::int64_t limit : {1, 2, 3}) {
    auto stmt = conn.prepare_cached("SELECT count(*) FROM t WHERE a<=?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, limit));
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_int64(0), limit);
  }
  // Nested use of one text gets a second statement, and the first keeps its
  // place and bindings.
  auto outer = conn.prepare_cached("SELECT a FROM t WHERE a>=?1 ORDER BY a");
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->bind(1, std::int64_t{2}));
  ASSERT_TRUE(*outer->step());
  {
    auto inner = conn.prepare_cached("SELECT a FROM t WHERE a>=?1 ORDER BY a");
    ASSERT_TRUE(inner);
    ASSERT_FALSE(*inner->step());  // no binding yet: nothing is >= NULL
    // SQLite refuses to bind a statement that has been stepped since its last reset, even one that
    // has run to its end.
    ASSERT_TRUE(inner->reset());
    ASSERT_TRUE(inner->bind(1, std::int64_t{1}));
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(inner->column_int64(0), 1);
  }
  EXPECT_EQ(outer->column_int64(0), 2);
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(outer->column_int64(0), 3);
}

}  // namespace
}  // namespace sorvane::sqlite
