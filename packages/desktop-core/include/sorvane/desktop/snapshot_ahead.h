// SnapshotAhead: snapshots of files taken one file ahead on a thread of its
// own, for a caller that snapshots files one after the other and does slow
// work of its own in between (a batch enters each planned change in the
// operation journal and the history with durable commits). Reading and
// hashing the next file then overlaps that work instead of following it.
//
// The caller names the file it will ask for next with prepare() and asks for
// it with take(). A snapshot taken ahead is handed out only for the very path
// it was prepared for, and only while the file's status still matches it
// (same device, inode, size, modification and creation times): a file
// rewritten since is snapshotted again. Anything else -- a path never
// prepared, one prepared but replaced by another, a snapshot that failed, a
// thread that could not be started -- is snapshotted by take() on the calling
// thread, exactly as AuthorizedFolder::snapshot does. Nothing is ever taken
// more than one file ahead.
//
// Thread-safety: one caller thread at a time (the object's own thread is
// internal). Lifetime: the destructor waits for the snapshot being taken, if
// any, and stops the thread.
#pragma once

#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sorvane/desktop/authorized_folder.h"

namespace sorvane {

class SnapshotAhead {
 public:
  explicit SnapshotAhead(AuthorizedFolder folder);
  ~SnapshotAhead();
  SnapshotAhead(const SnapshotAhead&) = delete;
  SnapshotAhead& operator=(const SnapshotAhead&) = delete;

  // Starts the snapshot of `relative_path` on the thread (started by the
  // first call). A prepared snapshot nobody took is dropped; one still being
  // taken is waited for first, so that the thread holds one file at a time.
  void prepare(std::string relative_path);

  // The snapshot of `relative_path`: the prepared one when it was prepared
  // for this path (waiting for it if it is still being taken) and the file
  // still looks the same, else one taken here and now. Either way nothing
  // stays prepared afterwards.
  std::expected<FileSnapshot, SafetyError> take(std::string_view relative_path);

 private:
  using Result = std::expected<FileSnapshot, SafetyError>;
  enum class Stage { Idle, Asked, Taking, Done };

  void work(std::stop_token stop);

  const AuthorizedFolder folder_;
  // Guards every field below. Lock order: only this mutex.
  std::mutex mutex_;
  std::condition_variable_any changed_;
  Stage stage_ = Stage::Idle;
  std::string path_;              // the prepared path (Asked, Taking, Done)
  std::optional<Result> result_;  // Done: the snapshot, or none when taking it failed
  bool unstartable_ = false;      // no thread could be started: take() does all
  // Declared last: it stops and joins before the fields it uses go away.
  std::optional<std::jthread> thread_;
};

}  // namespace sorvane
