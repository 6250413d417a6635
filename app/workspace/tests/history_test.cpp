// The history store on real database files: creation, the refusal of foreign,
// newer and damaged files (left byte for byte as they were), migration of
// versions 1 and 2, approval bindings and their immutability, history rows,
// the recent list and the row reader.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/base/sqlite.h"
#include "sorvane/workspace/history.h"
#include "sorvane/workspace/history_format.h"
#include "workspace_fixture.h"

namespace sorvane::workspace {
namespace {

// Exercises the history index on a SQLite file in a scratch directory, from two sides. Calls on
// HistoryIndex go through the code under test, while exec and number reach the same file directly,
// to plant old schemas and odd rows or to count what was really stored. The tests follow a file's
// life: opening or refusing it, migrating it, binding approvals, then writing, completing and
// reading history rows. Results often have two layers, an error or a value that may itself be
// empty, hence the double dereferences.
class HistoryTest : public ::testing::Test {
 protected:
  // Creates the file if it is absent and opens it if it exists, so a test can call this again to
  // check a reopened store. A failure shows the error's text.
  HistoryIndex open_index() {
    auto index = HistoryIndex::open(db_.path());
    EXPECT_TRUE(index) << (index ? "" : error_text(index.error()));
    return std::move(*index);
  }
  std::int64_t number(sqlite::SqlText sql) { return db_.number(sql); }
  // Returns the database's error text, empty on success. Tests compare it with "" or with the
  // message a trigger raises.
  std::string exec(const char* sql) { return db_.exec(sql); }

  testing::DatabaseFile db_{"history.sqlite3"};
};

HistoryRow row(std::string journal_id, std::int64_t created_at) {
  HistoryRow out;
  out.journal_id = journal_id;
  // The operation id is what follows the colon: "src:op1" gives "op1". Without a colon, find
  // returns npos, adding one wraps to 0, and the whole string is used.
  out.operation_id = journal_id.substr(journal_id.find(':') + 1);
  out.root = "/photos";
  out.filename = "IMG_0001.jpg";
  out.kind = "trash";
  out.batch_id = "batch-1";
  out.origin = "phone";
  out.created_at = created_at;
  return out;
}

// An old file with the history table alone, without approval tables, triggers or index. It sets no
// user_version, so one script serves for versions 1 and 2. The three rows cover two kinds that the
// migration renames and one that it keeps.
constexpr const char* kVersion2Schema =
    "CREATE TABLE history_v1(journal_id TEXT PRIMARY KEY NOT NULL, operation_id TEXT NOT NULL, root TEXT NOT NULL, "
    "filename TEXT NOT NULL, kind TEXT NOT NULL, destination TEXT, batch_id TEXT NOT NULL, origin TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, completed_at INTEGER);"
    "INSERT INTO history_v1 VALUES('s:1','1','/p','a.jpg','move_tags','Trips','b','phone',1,NULL);"
    "INSERT INTO history_v1 VALUES('s:2','2','/p','b.jpg','tags',NULL,'b','phone',2,3);"
    "INSERT INTO history_v1 VALUES('s:3','3','/p','c.jpg','trash',NULL,'b','phone',3,NULL);"
    "PRAGMA application_id=1398163529;";

TEST_F(HistoryTest, NewFileGetsIdentityTablesTriggersAndIndex) {
  { HistoryIndex index = open_index(); }
  // The index was closed at the end of its block above, so these reads see what it left in the
  // file.
  EXPECT_EQ(number("PRAGMA application_id"), history_format::kApplicationId);
  EXPECT_EQ(number("PRAGMA user_version"), 3);
  EXPECT_EQ(number("SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN "
                   "('history_v1','approvals_v2','approval_ops_v2')"),
            3);
  EXPECT_EQ(number("SELECT count(*) FROM sqlite_schema WHERE type='trigger'"), 4);
  EXPECT_EQ(number("SELECT count(*) FROM sqlite_schema WHERE type='index' AND name='history_v1_created_at'"), 1);
  // Opening a file that is already at version 3 must accept it as it stands, not try to create the
  // tables again.
  HistoryIndex again = open_index();
  EXPECT_TRUE(again.record(row("s:1", 1)));
}

TEST_F(HistoryTest, ForeignNewerAndDamagedFilesAreRefusedUntouched) {
  const struct {
    const char* name;
    const char* setup;  // null: not a database at all
    WorkspaceError expected;
  } cases[] = {
      {"identity with version 0", "CREATE TABLE x(a); PRAGMA application_id=1398163529;",
       WorkspaceError::HistoryUnsupported},
      {"newer version", "CREATE TABLE x(a); PRAGMA application_id=1398163529; PRAGMA user_version=4;",
       WorkspaceError::HistoryUnsupported},
      {"negative version", "CREATE TABLE x(a); PRAGMA application_id=1398163529; PRAGMA user_version=-1;",
       WorkspaceError::HistoryUnsupported},
      {"another identity", "CREATE TABLE x(a); PRAGMA application_id=1398163027; PRAGMA user_version=3;",
       WorkspaceError::HistoryUnsupported},
      {"version without identity", "CREATE TABLE x(a); PRAGMA user_version=3;", WorkspaceError::HistoryUnsupported},
      {"version 1 without its table", "CREATE TABLE x(a); PRAGMA application_id=1398163529; PRAGMA user_version=1;",
       WorkspaceError::HistoryUnopenable},
      {"not a database", nullptr, WorkspaceError::HistoryUnopenable},
  };
  // Two errors are told apart. A readable database with the wrong identity or version is
  // unsupported; one that is no database, or claims version 1 without the table to migrate, is
  // unopenable. Each round starts by removing the previous file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.path().c_str());
    if (c.setup != nullptr) {
      ASSERT_EQ(exec(c.setup), "");
    } else {
      // 4096 bytes of the same value: as long as a database page, but without the header SQLite
      // looks for.
      db_.dir().write_file("history.sqlite3", std::string(4096, '\x01'));
    }
    // Taken just before the open, so the comparison at the end catches a single changed byte, even
    // one in the header.
    const std::string before = db_.bytes();
    auto index = HistoryIndex::open(db_.path());
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error(), c.expected);
    EXPECT_EQ(db_.bytes(), before);
  }
}

TEST_F(HistoryTest, VersionsOneAndTwoMigrateToThree) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    ::unlink(db_.path().c_str());
    ASSERT_EQ(exec(kVersion2Schema), "");
    ASSERT_EQ(exec(version == 1 ? "PRAGMA user_version=1" : "PRAGMA user_version=2"), "");
    // Declared inside the loop, so the index is closed before the next round removes the file.
    HistoryIndex index = open_index();
    EXPECT_EQ(number("PRAGMA user_version"), 3);
    // The old kinds are mapped by whether a file moved: "move_tags" becomes "move", "tags" becomes
    // "none", and "trash" stays. Other values, such as the completion time below, come through
    // unchanged.
    EXPECT_EQ(index.get("s:1")->value().kind, "move");
    EXPECT_EQ(index.get("s:2")->value().kind, "none");
    EXPECT_EQ(index.get("s:3")->value().kind, "trash");
    EXPECT_EQ(index.get("s:2")->value().completed_at, 3);
    // The bindings arrived with their triggers.
    EXPECT_EQ(index.bind_approval("s", "b2", "{}", "phone", 5, {}), BindOutcome::Bound);
    EXPECT_EQ(number("SELECT count(*) FROM sqlite_schema WHERE type='trigger'"), 4);
  }
}

TEST_F(HistoryTest, BindApprovalRecognisesReplaysAndConflicts) {
  HistoryIndex index = open_index();
  const std::vector<OperationPayload> ops = {{"op1", "{\"id\":\"op1\"}"}, {"op2", "{\"id\":\"op2\"}"}};
  EXPECT_EQ(index.bind_approval("src", "batch", "{\"b\":1}", "phone", 100, ops), BindOutcome::Bound);
  // The same batch again with the identical payload: a replay, nothing written.
  EXPECT_EQ(index.bind_approval("src", "batch", "{\"b\":1}", "desktop", 200, ops), BindOutcome::Replayed);
  // One byte changed: a conflict.
  EXPECT_EQ(index.bind_approval("src", "batch", "{\"b\":2}", "phone", 200, ops), BindOutcome::Conflict);
  // A new batch reusing a bound operation id.
  const std::vector<OperationPayload> reuse = {{"op3", "x"}, {"op2", "y"}};
  // op3 is new but op2 is already bound, and one such id refuses the whole batch: op3 gets no
  // binding either, as the last check of this test shows.
  EXPECT_EQ(index.bind_approval("src", "batch2", "{}", "phone", 200, reuse), BindOutcome::Conflict);
  // The same ids under another source are another binding.
  EXPECT_EQ(index.bind_approval("other", "batch", "{\"b\":2}", "phone", 200, ops), BindOutcome::Bound);
  // An operation that already has a history row but no binding.
  ASSERT_TRUE(index.record(row("src:op9", 1)));
  const std::vector<OperationPayload> recorded = {{"op9", "z"}};
  EXPECT_EQ(index.bind_approval("src", "batch3", "{}", "phone", 200, recorded), BindOutcome::Conflict);
  // Two bindings took effect, "batch" under "src" and under "other", with two operations each: 2
  // and 4 rows. The replay and the three conflicts added none.
  EXPECT_EQ(number("SELECT count(*) FROM approvals_v2"), 2);
  EXPECT_EQ(number("SELECT count(*) FROM approval_ops_v2"), 4);

  auto approval = index.approval("src", "batch");
  ASSERT_TRUE(approval && *approval);
  // The replay named another origin and time but the same payload; the payload from the first call
  // is what stays, still unfinished.
  EXPECT_EQ(**approval, (Approval{"{\"b\":1}", std::nullopt}));
  EXPECT_FALSE(*index.approval("src", "none"));
  EXPECT_EQ(**index.operation_binding("src", "op2"), (OperationBinding{"batch", "{\"id\":\"op2\"}"}));
  EXPECT_FALSE(*index.operation_binding("src", "op3"));
}

TEST_F(HistoryTest, ABatchNamingAnOperationTwiceLeavesNothing) {
  HistoryIndex index = open_index();
  // Even two identical entries are refused: an operation id may appear once in a batch.
  const std::vector<OperationPayload> twice = {{"op1", "a"}, {"op1", "a"}};
  auto bound = index.bind_approval("src", "batch", "{}", "phone", 1, twice);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), WorkspaceError::ApprovalUnrecordable);
  // The approval itself is gone too, so the batch and its operations are written together or not
  // at all.
  EXPECT_EQ(number("SELECT count(*) FROM approvals_v2"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM approval_ops_v2"), 0);
  // The connection is usable again.
  EXPECT_EQ(index.bind_approval("src", "batch", "{}", "phone", 1, {}), BindOutcome::Bound);
}

TEST_F(HistoryTest, ApprovalsFinishOnceAndBindingsCannotChange) {
  HistoryIndex index = open_index();
  const std::vector<OperationPayload> ops = {{"op1", "p1"}};
  ASSERT_EQ(index.bind_approval("src", "batch", "payload", "phone", 10, ops), BindOutcome::Bound);
  EXPECT_TRUE(*index.has_open_approval("src"));
  EXPECT_FALSE(*index.has_open_approval("other"));
  ASSERT_TRUE(index.finish_approval("src", "batch", 20));
  // Finishing again, or finishing a batch that does not exist, succeeds without changing anything,
  // so a caller may repeat the call. The first time, 20, is kept.
  ASSERT_TRUE(index.finish_approval("src", "batch", 30));
  ASSERT_TRUE(index.finish_approval("src", "missing", 30));
  EXPECT_EQ(index.approval("src", "batch")->value().finished_at, 20);
  EXPECT_FALSE(*index.has_open_approval("src"));

  const std::string immutable = "approval bindings are immutable";
  // Left unfinished on purpose: the writes below need one open approval beside the finished one.
  ASSERT_EQ(index.bind_approval("src", "open", "p", "phone", 10, {}), BindOutcome::Bound);
  const struct {
    const char* sql;
    bool refused;
  } writes[] = {
      {"UPDATE approvals_v2 SET payload='other' WHERE batch_id='open'", true},
      {"UPDATE approvals_v2 SET origin='desktop' WHERE batch_id='open'", true},
      {"UPDATE approvals_v2 SET created_at=11 WHERE batch_id='open'", true},
      {"UPDATE approvals_v2 SET finished_at=40 WHERE batch_id='batch'", true},
      {"DELETE FROM approvals_v2 WHERE batch_id='open'", true},
      {"UPDATE approval_ops_v2 SET payload='other'", true},
      {"DELETE FROM approval_ops_v2", true},
      {"UPDATE approvals_v2 SET finished_at=50 WHERE batch_id='open'", false},
  };
  // The writes bypass the index, so it is the database's own triggers that refuse them. The last
  // one passes: setting finished_at on an approval that has none is the one change allowed, while
  // the finished batch keeps its 20.
  for (const auto& w : writes) {
    EXPECT_EQ(exec(w.sql), w.refused ? immutable : "") << w.sql;
  }
  EXPECT_EQ(**index.approval("src", "batch"), (Approval{"payload", 20}));
  EXPECT_EQ(**index.operation_binding("src", "op1"), (OperationBinding{"batch", "p1"}));
}

TEST_F(HistoryTest, RowsAreWrittenOnceAndCompletedOnce) {
  HistoryIndex index = open_index();
  HistoryRow first = row("src:op1", 100);
  first.kind = "move";
  first.destination = "Trips";
  ASSERT_TRUE(index.record(first));
  // The same journal id with another file name. Recording it reports success but keeps the first
  // row, so a repeated record cannot rewrite history.
  HistoryRow changed = first;
  changed.filename = "other.jpg";
  ASSERT_TRUE(index.record(changed));
  EXPECT_EQ(**index.get("src:op1"), first);
  EXPECT_FALSE(*index.get("src:none"));

  ASSERT_TRUE(index.mark_completed("src:op1", 150));
  // The second completion time is ignored, as is a completion for an unknown id; neither is an
  // error.
  ASSERT_TRUE(index.mark_completed("src:op1", 160));
  ASSERT_TRUE(index.mark_completed("src:none", 160));
  EXPECT_EQ(index.get("src:op1")->value().completed_at, 150);
}

// A root is any bytes but is stored as text: one that is valid UTF-8 as it
// is (as every row written so far), any other escaped behind a prefix that no
// root -- always starting with "/" -- has; both read back to the same bytes.
TEST_F(HistoryTest, RootsKeepTheirExactBytes) {
  struct Case {
    const char* name;
    std::string root;
    std::string stored;
  };
  // The first root contains "%41" but is valid UTF-8, so it is stored untouched and must not be
  // unescaped on reading. In the third, one bad byte puts the whole root into the escaped form:
  // the percent sign becomes %25, the line break %0A, and even the valid two-byte letter is
  // escaped byte by byte.
  const std::vector<Case> cases = {
      {"UTF-8", "/photos/Caf\xC3\xA9 %41", "/photos/Caf\xC3\xA9 %41"},
      {"a Latin-1 byte", "/photos/Holiday Photos \xe9", "bytes:/photos/Holiday Photos %E9"},
      {"percent, line break and UTF-8 beside a bad byte", "/p/100%\n\xC3\xA9\xff", "bytes:/p/100%25%0A%C3%A9%FF"},
  };
  HistoryIndex index = open_index();
  // A second connection that shows the stored text, which get() would already have turned back
  // into the original bytes.
  auto conn = db_.raw();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryRow written = row(std::string("src:") + c.name, 1);
    written.root = c.root;
    ASSERT_TRUE(index.record(written));
    auto stored = conn.prepare("SELECT root FROM history_v1 WHERE journal_id=?1");
    // A failed step counts as no row, so either one stops the test before the column is read.
    ASSERT_TRUE(stored && stored->bind(1, written.journal_id) && stored->step().value_or(false));
    EXPECT_EQ(stored->column_text(0), c.stored);
    EXPECT_EQ(**index.get(written.journal_id), written);
  }
  auto recent = index.recent();
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), cases.size());
  // The rows share one created_at, so the later insert comes first and the first case ends up
  // last.
  EXPECT_EQ(recent->back().root, cases.front().root);

  // A prefixed text that does not read is no root of any folder: it reads as
  // it is stored, and the row is still listed.
  ASSERT_EQ(exec("INSERT INTO history_v1 VALUES('s:odd','1','bytes:/p/%e9','a.jpg','trash',NULL,'b','phone',1,NULL);"),
            "");
  // This text differs from what the index would write for such a root by its lower-case hex
  // digits, and that is enough for it to be taken literally.
  EXPECT_EQ(index.get("s:odd")->value().root, "bytes:/p/%e9");
  EXPECT_TRUE(index.recent());
}

TEST_F(HistoryTest, RecentGivesTheNewest200NewestInsertFirst) {
  HistoryIndex index = open_index();
  // Integer division gives neighbours the same time: op248 and op249 both get 124. Their order
  // then depends on the insert. With 250 rows and a limit of 200, op0 to op49 drop out and op50 is
  // the last one listed.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(index.record(row("src:op" + std::to_string(i), i / 2)));
  auto recent = index.recent();
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 200u);
  EXPECT_EQ(recent->front().journal_id, "src:op249");
  EXPECT_EQ((*recent)[1].journal_id, "src:op248");  // same created_at: the later insert first
  EXPECT_EQ(recent->back().journal_id, "src:op50");
}

TEST_F(HistoryTest, RowsOfTheWrongTypeAreReadErrors) {
  HistoryIndex index = open_index();
  // SQLite column types do not enforce themselves: a blob stays a blob in a TEXT column, and
  // 'soon' stays text in an INTEGER one. So the reader has to check the types, here for a required
  // text, a number and an optional text.
  ASSERT_EQ(exec("INSERT INTO history_v1 VALUES('s:blob','1','/p',X'00','trash',NULL,'b','phone',1,NULL);"
                 "INSERT INTO history_v1 VALUES('s:time','2','/p','a.jpg','trash',NULL,'b','phone','soon',NULL);"
                 "INSERT INTO history_v1 VALUES('s:dest','3','/p','a.jpg','move',X'01','b','phone',1,NULL);"),
            "");
  for (const char* id : {"s:blob", "s:time", "s:dest"}) {
    auto got = index.get(id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error(), WorkspaceError::HistoryUnreadable) << id;
  }
  // One bad row fails the whole list.
  auto recent = index.recent();
  ASSERT_FALSE(recent);
  EXPECT_EQ(recent.error(), WorkspaceError::HistoryUnreadable);

  // Bindings of the wrong type, the same.
  ASSERT_EQ(exec("INSERT INTO approvals_v2 VALUES('s','blob',X'7B7D','phone',1,NULL);"
                 "INSERT INTO approvals_v2 VALUES('s','late','{}','phone',1,'soon');"
                 "INSERT INTO approval_ops_v2 VALUES('s','op-blob','b',X'7B7D');"
                 "INSERT INTO approval_ops_v2 VALUES('s','op-blob-batch',X'62','{}');"),
            "");
  // One row has a payload of the wrong type, the other a finishing time; either makes the approval
  // unreadable instead of half filled.
  for (const char* batch : {"blob", "late"}) {
    auto approval = index.approval("s", batch);
    ASSERT_FALSE(approval) << batch;
    EXPECT_EQ(approval.error(), WorkspaceError::HistoryUnreadable) << batch;
  }
  for (const char* operation : {"op-blob", "op-blob-batch"}) {
    auto binding = index.operation_binding("s", operation);
    ASSERT_FALSE(binding) << operation;
    EXPECT_EQ(binding.error(), WorkspaceError::HistoryUnreadable) << operation;
  }
}

// Once poisoned, the index answers each of these calls with the same error, reads and writes
// alike.
TEST_F(HistoryTest, PoisonedIndexRunsNothing) {
  HistoryIndex index = open_index();
  index.poison_for_test();
  constexpr auto kUnavailable = WorkspaceError::HistoryUnavailable;
  EXPECT_EQ(index.lock().error(), kUnavailable);
  EXPECT_EQ(index.bind_approval("s", "b", "p", "phone", 1, {}).error(), kUnavailable);
  EXPECT_EQ(index.approval("s", "b").error(), kUnavailable);
  EXPECT_EQ(index.finish_approval("s", "b", 1).error(), kUnavailable);
  EXPECT_EQ(index.operation_binding("s", "o").error(), kUnavailable);
  EXPECT_EQ(index.record(row("s:o", 1)).error(), kUnavailable);
  EXPECT_EQ(index.mark_completed("s:o", 1).error(), kUnavailable);
  EXPECT_EQ(index.get("s:o").error(), kUnavailable);
  EXPECT_EQ(index.recent().error(), kUnavailable);
  EXPECT_EQ(index.has_open_approval("s").error(), kUnavailable);
  // Counted over the separate connection, which the poisoning does not affect: the refused bind
  // left no row.
  EXPECT_EQ(number("SELECT count(*) FROM approvals_v2"), 0);
}

}  // namespace
}  // namespace sorvane::workspace
