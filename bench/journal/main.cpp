// bench_journal WORK_DIR COUNT ROUNDS SIDE
//
// Makes COUNT files of 1 MiB for each side under WORK_DIR and flushes them to
// disk (so that no pending write-back lands inside a timed fsync), then runs
// ROUNDS rounds of SIDE ("ours", "reference" or "both", reference first):
//
//   ours       per file: snapshot, PlannedOperation::trash and
//              SafeExecutor::plan (one commit each); then one
//              approve_reviewed for all of them (one commit); then per file
//              SafeExecutor::execute: claim (one commit), the verified move
//              into the staged Trash folder, record_applied (one commit).
//   reference  per file: renameat2(RENAME_NOREPLACE) into a trash folder and
//              one SQLite transaction (INSERT, COMMIT) under the same pragmas
//              (WAL, synchronous FULL).
//
// Between rounds the files are renamed back (untimed, then synced) and each
// round starts with a fresh database, so every round does the same work.
// Prints one line per round and side, then "reference S" and "ours S": the
// best round's seconds per operation.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/base/sqlite.h"
#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/desktop/trash.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFileBytes = 1 << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench journal: %s\n", what.c_str());
  std::exit(1);
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) die("mkdir " + path);
}

std::string name_of(int i) { return "IMG_" + std::to_string(100000 + i) + ".jpg"; }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// COUNT files of 1 MiB with distinct content in `dir`.
void make_files(const std::string& dir, int count) {
  std::string content(kFileBytes, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  for (int i = 0; i < count; ++i) {
    std::snprintf(content.data(), 32, "file %d", i);
    const std::string path = dir + "/" + name_of(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) die("write " + path);
    ::close(fd);
  }
}

// Renames every entry of `trash` back into `photos`. Trash tokens are
// "{32 hex digits}-{name}"; the reference keeps plain names.
void recycle(const std::string& trash, const std::string& photos) {
  DIR* dir = ::opendir(trash.c_str());
  if (dir == nullptr) die("opendir " + trash);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const std::string original = name.starts_with("IMG_") ? name : name.substr(33);
    if (::rename((trash + "/" + name).c_str(), (photos + "/" + original).c_str()) != 0) die("recycle " + name);
  }
}

double run_ours(const std::string& base, const std::string& data, int count) {
  using namespace sorvane;
  auto folder = AuthorizedFolder::authorize(base + "/photos");
  if (!folder) die("authorize: " + folder.error().text());
  auto conn = journal::open(data);
  if (!conn) die("journal: " + conn.error().text());
  const executor::SafeExecutor<CompositeTrash> exec(*folder, CompositeTrash::open(std::nullopt, base + "/trash"));

  std::vector<std::pair<std::string, std::string>> reviewed;
  reviewed.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto snapshot = folder->snapshot(name_of(i));
    if (!snapshot) die("snapshot: " + snapshot.error().text());
    auto op = executor::PlannedOperation::trash(std::move(*snapshot));
    if (!op) die("plan: " + op.error().text());
    const std::string id = "phone:op-" + std::to_string(i);
    auto record = exec.plan(*conn, id, *op);
    if (!record) die("plan: " + record.error().text());
    reviewed.emplace_back(id, record->digest);
  }
  const double planned = seconds_since(start);
  if (auto approved = journal::OperationJournal(*conn).approve_reviewed(reviewed); !approved) {
    die("approve: " + approved.error().text());
  }
  const double approved_at = seconds_since(start);
  for (const auto& [id, digest] : reviewed) {
    auto result = exec.execute(*conn, id);
    if (!result) die("execute: " + result.error().text());
    if (result->kind() != executor::ExecutionOutcome::Kind::Applied) die("execute: not applied");
  }
  const double total = seconds_since(start);
  std::printf("  ours: %.3f ms per operation (plan %.3f, execute %.3f; approve %.3f ms once)\n",
              total * 1e3 / count, planned * 1e3 / count, (total - approved_at) * 1e3 / count,
              (approved_at - planned) * 1e3);
  return total / count;
}

double run_reference(const std::string& base, const std::string& data, int count) {
  using namespace sorvane;
  auto conn = sqlite::Connection::open(data + "/reference.sqlite3", sqlite::Connection::default_flags());
  if (!conn) die("reference database: " + conn.error().message);
  if (!conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;")) die("reference pragmas");
  if (!conn->exec("CREATE TABLE moves(id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL)")) die("reference table");
  const int from = ::open((base + "/photos").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int to = ::open((base + "/trash").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (from < 0 || to < 0) die("reference folders");

  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string name = name_of(i);
    if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) != 0) die("renameat2 " + name);
    auto tx = sqlite::Transaction::begin(*conn, sqlite::Transaction::Kind::Immediate);
    if (!tx) die("reference begin");
    auto stmt = conn->prepare("INSERT INTO moves(id,name) VALUES(?1,?2)");
    if (!stmt || !stmt->bind_all("phone:op-" + std::to_string(i), name) || !stmt->run()) die("reference insert");
    if (!tx->commit()) die("reference commit");
  }
  const double total = seconds_since(start);
  ::close(from);
  ::close(to);
  std::printf("  reference: %.3f ms per operation\n", total * 1e3 / count);
  return total / count;
}

void make_side(const std::string& base, int count) {
  make_dir(base);
  make_dir(base + "/photos");
  make_dir(base + "/trash");
  make_files(base + "/photos", count);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: bench_journal WORK_DIR COUNT ROUNDS ours|reference|both");
  const std::string work = argv[1];
  const int count = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  const std::string side = argv[4];
  const bool ours = side == "ours" || side == "both";
  const bool reference = side == "reference" || side == "both";
  if (count <= 0 || rounds <= 0 || (!ours && !reference)) die("usage: bench_journal WORK_DIR COUNT ROUNDS SIDE");

  if (::mkdir(work.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + work);
  if (ours) make_side(work + "/ours", count);
  if (reference) make_side(work + "/reference", count);
  double best_ours = std::numeric_limits<double>::infinity();
  double best_reference = best_ours;
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d\n", round + 1);
    const std::string data = "/data-" + std::to_string(round);
    if (reference) make_dir(work + "/reference" + data);
    if (ours) make_dir(work + "/ours" + data);
    ::sync();  // nothing left to write back when the timed fsyncs start
    if (reference) {
      best_reference = std::min(best_reference, run_reference(work + "/reference", work + "/reference" + data, count));
      recycle(work + "/reference/trash", work + "/reference/photos");
    }
    if (ours) {
      best_ours = std::min(best_ours, run_ours(work + "/ours", work + "/ours" + data, count));
      recycle(work + "/ours/trash", work + "/ours/photos");
    }
  }
  if (reference) std::printf("reference %.9f\n", best_reference);
  if (ours) std::printf("ours %.9f\n", best_ours);
  return 0;
}
