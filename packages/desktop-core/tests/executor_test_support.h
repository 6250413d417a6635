// What the executor tests share: a Trash whose moves a test scripts, the
// execution and directory-sync hooks installed for one test, and a fixture of
// a real opened folder, staged Trash folder and operations database.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvane/base/sqlite.h"
#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/journal.h"
#include "temp_dir.h"

// Readable failure messages for the values the executor tests compare.
namespace sorvane::journal {
inline void PrintTo(const UndoRecord& record, std::ostream* out) {
  *out << "{" << record.operation_id << ", " << record.request_id << ", " << record.receipt << "}";
}
}  // namespace sorvane::journal
namespace sorvane::executor {
inline void PrintTo(const ChangeAnswer& answer, std::ostream* out) {
  *out << "{\"" << answer.message << "\", " << answer.status << "}";
}
}  // namespace sorvane::executor

namespace sorvane::testing {

// A Trash whose moves run `move` (counted in `calls`) and that offers no
// restore.
struct ScriptedTrash {
  std::function<std::expected<TrashReceipt, TrashError>(const AuthorizedFolder&, const FileSnapshot&)> move;
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  std::expected<TrashReceipt, TrashError> move_to_trash(const AuthorizedFolder& folder,
                                                        const FileSnapshot& before) const {
    ++*calls;
    return move(folder, before);
  }
  std::expected<void, TrashError> restore(const AuthorizedFolder&, const TrashReceipt&, std::string_view) const {
    return std::unexpected(TrashError::unavailable("not offered"));
  }
};

// Installs the execution hook for one test and clears it when the test ends,
// whatever happened.
struct ExecutionHookGuard {
  explicit ExecutionHookGuard(std::function<void(executor::ExecutionPoint)> hook) {
    executor::set_execution_hook_for_test(std::move(hook));
  }
  ~ExecutionHookGuard() { executor::set_execution_hook_for_test(nullptr); }
  ExecutionHookGuard(const ExecutionHookGuard&) = delete;
  ExecutionHookGuard& operator=(const ExecutionHookGuard&) = delete;
};

// Installs the directory-sync hook for one test and clears it when the test
// ends, whatever happened.
struct SyncHookGuard {
  explicit SyncHookGuard(std::function<int(std::string_view path)> hook) {
    fsops::set_sync_dir_hook_for_test(std::move(hook));
  }
  ~SyncHookGuard() { fsops::set_sync_dir_hook_for_test(nullptr); }
  SyncHookGuard(const SyncHookGuard&) = delete;
  SyncHookGuard& operator=(const SyncHookGuard&) = delete;
};

// Files and folders by path relative to a TempDir: a file's content, "<dir>"
// or "<link>".
using Tree = std::map<std::string, std::string>;

// The journal id most tests work on, and the content of their photos.
inline constexpr std::string_view kId = "phone:op-1";
inline const std::string kContent(4096, 'j');

// A real folder "photos" (opened), a staged Trash folder "trash", a folder
// "other" and an operations database in "data", all in a fresh TempDir; every
// Trash move goes to the staged folder whatever volume the TempDir is on.
class ExecutorFixture : public ::testing::Test {
 public:  // table cases reach the fixture through a reference
  void SetUp() override { reset(); }
  void TearDown() override { trash::set_volume_hooks_for_test({}); }

  // A fresh folder, Trash and journal (table cases start from scratch).
  void reset() {
    conn_.reset();
    folder_.reset();
    dir_ = std::make_unique<TempDir>();
    dir_->make_dir("photos");
    dir_->make_dir("other");
    dir_->make_dir("trash");
    dir_->make_dir("data");
    trash::VolumeHooksForTest hooks;
    hooks.volume_root = [](std::string_view) -> std::expected<std::optional<std::string>, std::string> {
      return std::nullopt;  // every Trash move goes to the staged folder
    };
    trash::set_volume_hooks_for_test(std::move(hooks));
    auto folder = AuthorizedFolder::authorize(dir_->join("photos"));
    ASSERT_TRUE(folder) << folder.error().text();
    folder_.emplace(*folder);
    open_journal();
  }

  void open_journal() {
    auto conn = journal::open(dir_->join("data"));
    ASSERT_TRUE(conn) << conn.error().text();
    conn_ = std::make_unique<sqlite::Connection>(std::move(*conn));
  }
  sqlite::Connection& conn() { return *conn_; }

  const AuthorizedFolder& folder() const { return *folder_; }
  executor::SafeExecutor<CompositeTrash> executor() const {
    return executor::SafeExecutor<CompositeTrash>(folder(), CompositeTrash::open(std::nullopt, dir_->join("trash")));
  }

  // Writes photos/<relative> and returns its snapshot.
  FileSnapshot photo(const std::string& relative, const std::string& content = kContent) {
    dir_->write_file("photos/" + relative, content);
    auto snapshot = folder().snapshot(relative);
    EXPECT_TRUE(snapshot) << snapshot.error().text();
    return snapshot ? *snapshot : FileSnapshot{};
  }
  // Plans the operation under `id` and, when asked, approves it.
  journal::OperationRecord enter(const executor::PlannedOperation& op, bool approve = true,
                                 std::string_view id = kId) {
    auto record = executor().plan(conn(), id, op);
    EXPECT_TRUE(record) << record.error().text();
    if (approve) {
      const std::vector<std::pair<std::string, std::string>> reviewed = {{std::string(id), record->digest}};
      auto approved = journal::OperationJournal(conn()).approve_reviewed(reviewed);
      EXPECT_TRUE(approved) << approved.error().text();
    }
    return *record;
  }
  // The organise move of photos/2024/IMG_1.jpg (written here) into Keep, or
  // its Trash move.
  executor::PlannedOperation reviewed_move(bool organise) {
    dir_->make_dir("photos/2024");
    const FileSnapshot before = photo("2024/IMG_1.jpg");
    return organise ? *executor::PlannedOperation::organise(before, "Keep")
                    : *executor::PlannedOperation::trash(before);
  }
  // Plans, approves and executes `op` under `id`; the recorded outcome.
  executor::AppliedOutcome apply(const executor::PlannedOperation& op, std::string_view id = kId) {
    enter(op, true, id);
    auto result = executor().execute(conn(), id);
    EXPECT_TRUE(result && result->kind() == executor::ExecutionOutcome::Kind::Applied)
        << (result ? "not applied" : result.error().text());
    return result && result->outcome() ? *result->outcome() : executor::AppliedOutcome{};
  }
  journal::OperationRecord entry(std::string_view id = kId) {
    auto row = journal::read(conn(), id);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : journal::OperationRecord{};
  }
  std::optional<std::string> token(std::string_view id = kId) {
    auto stmt = conn().prepare("SELECT claim_token FROM operations_v1 WHERE id=?1");
    EXPECT_TRUE(stmt && stmt->bind(1, id) && stmt->step());
    return stmt->column_optional_text(0);
  }
  // Every entry under the photos and trash folders.
  Tree tree() const {
    Tree entries;
    for (const char* top : {"photos", "trash"}) {
      for (const auto& item : std::filesystem::recursive_directory_iterator(dir_->join(top))) {
        const std::string relative = std::filesystem::relative(item.path(), dir_->path()).string();
        if (item.is_symlink()) {
          entries[relative] = "<link>";
        } else if (item.is_directory()) {
          entries[relative] = "<dir>";
        } else {
          entries[relative] = dir_->read_file(relative);
        }
      }
    }
    return entries;
  }
  // True when photos/<relative> is the file `before` was taken of.
  bool holds(const std::string& relative, const FileSnapshot& before) const {
    auto now = folder().snapshot(relative);
    return now && now->same_file_as(before);
  }
  std::vector<std::string> trash_entries() const {
    std::vector<std::string> names;
    auto trash_folder = AuthorizedFolder::authorize(dir_->join("trash"));
    auto listing = fsops::DirListing::open(trash_folder->handle());
    while (auto next = listing->next()) names.push_back((*next)->name);
    return names;
  }

  std::unique_ptr<TempDir> dir_;
  std::optional<AuthorizedFolder> folder_;
  std::unique_ptr<sqlite::Connection> conn_;
};

}  // namespace sorvane::testing
