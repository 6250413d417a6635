// SnapshotAhead; see snapshot_ahead.h.
#include "sorvane/desktop/snapshot_ahead.h"

#include <system_error>
#include <utility>

#include "sorvane/desktop/fsops.h"

namespace sorvane {
namespace {

// Whether the file at the snapshot's path is still the one the snapshot
// describes, by its status alone (the content is not read again). `before` is
// the status read before the snapshot began reading the file: its change time
// moves with any write since, even one whose times were set back, and its
// device and inode tie it to the very file that was read.
bool still_current(const AuthorizedFolder& folder, const fsops::FileStatus& before, const FileSnapshot& snapshot) {
  auto now = fsops::status_beneath(folder.handle(), snapshot.relative_path);
  if (!now || now->type != fsops::EntryType::RegularFile) return false;
  const bool unchanged_since_before = before.changed && now->changed == before.changed &&
                                      now->device == before.device && now->inode == before.inode;
  auto signature = metadata_signature(*now);
  return unchanged_since_before && signature && now->device == snapshot.device && now->inode == snapshot.inode &&
         signature->size == snapshot.size && signature->modified == snapshot.modified &&
         signature->created == snapshot.created;
}

}  // namespace

SnapshotAhead::SnapshotAhead(AuthorizedFolder folder) : folder_(std::move(folder)) {}

SnapshotAhead::~SnapshotAhead() = default;  // thread_ goes first: stopped and joined

void SnapshotAhead::prepare(std::string relative_path) {
  std::unique_lock lock(mutex_);
  if (unstartable_) return;
  if (!thread_) {
    try {
      thread_.emplace([this](std::stop_token stop) { work(stop); });
    } catch (const std::system_error&) {
      unstartable_ = true;
      return;
    }
  }
  changed_.wait(lock, [&] { return stage_ != Stage::Taking; });
  path_ = std::move(relative_path);
  result_.reset();
  stage_ = Stage::Asked;
  changed_.notify_all();
}

std::expected<FileSnapshot, SafetyError> SnapshotAhead::take(std::string_view relative_path) {
  std::optional<Ahead> taken;
  {
    std::unique_lock lock(mutex_);
    if (stage_ != Stage::Idle && path_ == relative_path) {
      // Not started yet: this thread is as quick, and the worker is spared.
      if (stage_ == Stage::Asked) stage_ = Stage::Idle;
      changed_.wait(lock, [&] { return stage_ != Stage::Taking; });
      if (stage_ == Stage::Done) taken = std::move(result_);
    } else {
      // Another path, or none: wait for the worker to be free so the thread
      // never runs two files ahead, and drop what it holds.
      changed_.wait(lock, [&] { return stage_ != Stage::Taking; });
    }
    stage_ = Stage::Idle;
    result_.reset();
  }
  // A failed snapshot is taken again too: whatever made it fail may be gone.
  if (taken && taken->snapshot && still_current(folder_, taken->before, *taken->snapshot)) {
    return std::move(*taken->snapshot);
  }
  return folder_.snapshot(relative_path);
}

void SnapshotAhead::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!changed_.wait(lock, stop, [&] { return stage_ == Stage::Asked; })) return;
    stage_ = Stage::Taking;
    const std::string path = path_;
    lock.unlock();
    std::optional<Ahead> result;
    try {
      // The status first: any write from here on moves its change time.
      // Without one (a missing file, say) the caller takes its own.
      if (auto before = fsops::status_beneath(folder_.handle(), path)) {
        result.emplace(Ahead{std::move(*before), folder_.snapshot(path)});
      }
    } catch (...) {
      // Out of memory while taking it: the caller takes its own.
    }
    lock.lock();
    result_ = std::move(result);
    stage_ = Stage::Done;
    changed_.notify_all();
  }
}

}  // namespace sorvane
