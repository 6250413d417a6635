// bench_apply_batch prepare SIDE DIR COUNT
// bench_apply_batch apply SIDE DIR COUNT
//
// SIDE "ours": Desktop::confirm_pending of COUNT pending deletes of 1 MiB
// JPEG files (DIR/photos), through the workspace, the history, the journal,
// the executor and the staged Trash (DIR/data/trash).
// SIDE "reference": the floor of the same prescribed work done directly, in
// the same order, on three SQLite databases with the same pragmas (WAL,
// synchronous FULL): per file the same 5 commits (journal intent, history
// row, claim, outcome, completion), the same 3 BLAKE3 passes with hash_file
// (review snapshot, revalidation, check before the Trash move), one
// renameat2(RENAME_NOREPLACE) into DIR/trash and the sync of both folders;
// per batch the same 4 commits (binding, approval, session update, finish).
//
// prepare makes DIR/photos with COUNT files (once; later runs put the files
// back from the Trash), a fresh DIR/data and, for ours, a session holding a
// delete decision on every file (expected revision = its digest). apply runs
// the work once and prints "SIDE SECONDS COMMITS": the seconds of the work
// alone and the SQLite commits it made (counted with commit hooks).
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sorvane/base/sqlite.h"
#include "sorvane/desktop/hashing.h"
#include "sorvane/desktop/preview_decode.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace sorvane;
using namespace sorvane::workspace;

constexpr std::size_t kFileBytes = 1 << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench apply-batch: %s\n", what.c_str());
  std::exit(1);
}

std::string name_of(int i) { return "IMG_" + std::to_string(100000 + i) + ".jpg"; }

// A real JPEG picture, padded after its end marker to 1 MiB with bytes that
// differ from file to file.
std::string jpeg_file(int i) {
  browser::RgbImage image{64, 48, std::vector<std::uint8_t>(64 * 48 * 3)};
  for (std::size_t p = 0; p < image.pixels.size(); ++p) image.pixels[p] = static_cast<std::uint8_t>(p * 7 + i);
  browser::BoundedOutput out(kFileBytes);
  if (!browser::encode_jpeg(image, 90, out)) die("encode");
  const std::vector<std::uint8_t> bytes = out.take();
  std::string content(bytes.begin(), bytes.end());
  content.reserve(kFileBytes);
  for (std::size_t p = content.size(); p < kFileBytes; ++p) content.push_back(static_cast<char>((p * 131 + i) & 0xFF));
  return content;
}

void write_file(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("create " + path);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) die("write " + path);
  ::close(fd);
}

// Moves every file of `trash` back into `photos` under its own name (a
// Trash token is "{32 hex digits}-{name}").
void put_back(const std::string& trash, const std::string& photos) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(trash, error)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("IMG_")) name = name.substr(33);
    fs::rename(entry.path(), photos + "/" + name);
  }
}

void make_photos(const std::string& dir, int count) {
  const std::string photos = dir + "/photos";
  if (fs::exists(photos)) {
    put_back(dir + "/data/trash", photos);
    put_back(dir + "/trash", photos);
  } else {
    fs::create_directories(photos);
    for (int i = 0; i < count; ++i) write_file(photos + "/" + name_of(i), jpeg_file(i));
  }
  fs::remove_all(dir + "/data");
  fs::create_directories(dir + "/data");
  fs::create_directories(dir + "/trash");
}

int count_commit(void* counter) {
  ++*static_cast<long*>(counter);
  return 0;  // go on with the commit
}

// ---- ours ------------------------------------------------------------------------

std::shared_ptr<Desktop> open_desktop(const std::string& dir) {
  auto desktop = Desktop::open_with_user_trash(dir + "/data", std::nullopt);
  if (!desktop) die(std::string("open: ") + std::string(error_text(desktop.error())));
  return *desktop;
}

void prepare_ours(const std::string& dir) {
  auto desktop = open_desktop(dir);
  auto listing = desktop->authorize_selection(dir + "/photos");
  if (!listing) die("choose the folder");
  auto opened = desktop->folder((*listing)->id);
  for (const browser::ImageEntry& entry : (*listing)->entries) {
    auto snapshot = opened->snapshot(entry.name);
    if (!snapshot) die("snapshot " + entry.name);
    protocol::PendingDecision decision;
    decision.image = protocol::ImageRef{protocol::SourceRef{protocol::SourceKind::Computer, (*listing)->id}, entry.id};
    decision.revision = 1;
    decision.expected_image_revision = snapshot->content_digest();
    decision.action = protocol::DecisionAction::Delete;
    auto sessions = bridge::lock(desktop->open_sessions());
    if (!sessions) die("sessions");
    SessionChange change;
    change.upsert = decision;
    if (!(*sessions)->at((*listing)->id).commit(desktop->folder_memory(), (*listing)->id, change)) die("decide");
  }
}

void apply_ours(const std::string& dir, int count) {
  auto desktop = open_desktop(dir);
  desktop->reopen_remembered();
  auto listings = desktop->listings();
  if (!listings || listings->size() != 1) die("reopen");
  const std::string folder_id = (*listings)[0]->id;
  std::uint64_t revision = 0;
  {
    auto sessions = bridge::lock(desktop->open_sessions());
    revision = (*sessions)->at(folder_id).revision;
  }
  long commits = 0;
  {
    auto journal = desktop->journal_db().lock();
    auto history = desktop->history_index().lock();
    auto folders = desktop->folder_memory().lock();
    if (!journal || !history || !folders) die("locks");
    for (sqlite3* db : {(*journal)->raw(), (*history)->raw(), (*folders)->raw()}) {
      sqlite3_commit_hook(db, count_commit, &commits);
    }
  }
  const auto start = Clock::now();
  auto results = desktop->confirm_pending(folder_id, revision);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!results) die(std::string("confirm: ") + std::string(error_text(results.error())));
  int applied = 0;
  for (const ItemResult& result : *results) applied += result.outcome.applied() != nullptr ? 1 : 0;
  if (applied != count) die("only " + std::to_string(applied) + " of " + std::to_string(count) + " applied");
  std::printf("ours %.9f %ld\n", seconds, commits);
}

// ---- reference -------------------------------------------------------------------

struct Databases {
  sqlite::Connection journal;
  sqlite::Connection history;
  sqlite::Connection folders;
};

sqlite::Connection open_db(const std::string& path) {
  auto conn = sqlite::Connection::open(path, sqlite::Connection::default_flags());
  if (!conn || !conn->busy_timeout(5000)) die("open " + path);
  if (!conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;")) die("pragmas " + path);
  return std::move(*conn);
}

Databases open_databases(const std::string& dir) {
  return Databases{open_db(dir + "/data/journal.sqlite3"), open_db(dir + "/data/history.sqlite3"),
                   open_db(dir + "/data/folders.sqlite3")};
}

void prepare_reference(const std::string& dir) {
  Databases db = open_databases(dir);
  if (!db.journal.exec("CREATE TABLE ops(id TEXT PRIMARY KEY NOT NULL, state TEXT NOT NULL)") ||
      !db.history.exec("CREATE TABLE approvals(id TEXT PRIMARY KEY NOT NULL, finished_at INTEGER);"
                       "CREATE TABLE history_rows(id TEXT PRIMARY KEY NOT NULL, completed_at INTEGER)") ||
      !db.folders.exec("CREATE TABLE sessions(id TEXT PRIMARY KEY NOT NULL, revision INTEGER NOT NULL);"
                       "INSERT INTO sessions VALUES('f', 1)")) {
    die("reference tables");
  }
}

// One commit of one statement with bound parameters.
template <typename... Args>
void commit(sqlite::Connection& conn, sqlite::SqlText sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt || !stmt->bind_all(args...) || !stmt->run()) die("reference statement");
}

// One BLAKE3 pass over a file beneath `dir`.
void hash_once(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) die("open " + name);
  if (!hashing::hash_file(fd, static_cast<std::uint64_t>(status.st_size))) die("hash " + name);
  ::close(fd);
}

void apply_reference(const std::string& dir, int count) {
  Databases db = open_databases(dir);
  long commits = 0;
  for (sqlite::Connection* conn : {&db.journal, &db.history, &db.folders}) {
    sqlite3_commit_hook(conn->raw(), count_commit, &commits);
  }
  const int photos = ::open((dir + "/photos").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int trash = ::open((dir + "/trash").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (photos < 0 || trash < 0) die("reference folders");

  const auto start = Clock::now();
  commit(db.history, "INSERT INTO approvals(id) VALUES('batch')");
  for (int i = 0; i < count; ++i) {
    const std::string name = name_of(i);
    hash_once(photos, name);
    commit(db.journal, "INSERT INTO ops(id,state) VALUES(?1,'pending')", name);
    commit(db.history, "INSERT INTO history_rows(id) VALUES(?1)", name);
  }
  commit(db.journal, "UPDATE ops SET state='approved'");
  for (int i = 0; i < count; ++i) {
    const std::string name = name_of(i);
    commit(db.journal, "UPDATE ops SET state='in_flight' WHERE id=?1", name);
    hash_once(photos, name);
    hash_once(photos, name);
    if (::renameat2(photos, name.c_str(), trash, name.c_str(), RENAME_NOREPLACE) != 0) die("renameat2 " + name);
    if (::fsync(trash) != 0 || ::fsync(photos) != 0) die("fsync");
    commit(db.journal, "UPDATE ops SET state='applied' WHERE id=?1", name);
    commit(db.history, "UPDATE history_rows SET completed_at=1 WHERE id=?1", name);
  }
  commit(db.folders, "UPDATE sessions SET revision=revision+1");
  commit(db.history, "UPDATE approvals SET finished_at=1");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(photos);
  ::close(trash);
  std::printf("reference %.9f %ld\n", seconds, commits);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: bench_apply_batch prepare|apply ours|reference DIR COUNT");
  const std::string mode = argv[1];
  const std::string side = argv[2];
  const std::string dir = argv[3];
  const int count = std::atoi(argv[4]);
  if (count <= 0 || (side != "ours" && side != "reference")) die("usage: bench_apply_batch prepare|apply SIDE DIR COUNT");
  hashing::initialize();
  if (mode == "prepare") {
    make_photos(dir, count);
    if (side == "ours") {
      prepare_ours(dir);
    } else {
      prepare_reference(dir);
    }
  } else if (mode == "apply") {
    if (side == "ours") {
      apply_ours(dir, count);
    } else {
      apply_reference(dir, count);
    }
  } else {
    die("unknown mode " + mode);
  }
  return 0;
}
