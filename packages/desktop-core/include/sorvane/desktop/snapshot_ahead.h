// SnapshotAhead: snapshots of files taken one file ahead on a thread of its
// own, for a caller that snapshots files one after the other and does slow
// work of its own in between (a batch enters each planned change in the
// operation journal and the history with durable commits). Reading and
// hashing the next file then overlaps that work instead of following it.
//
// The caller names the file it will ask for next with prepare() and asks for
// it with take(). Before the thread reads the file it reads the file's
// status; a snapshot taken ahead is handed out only for the very path it was
// prepared for, and only while the status of the entry at that path, read
// again by take(), has
//   - the device, inode, size, modification time and birth time (both absent
//     or both equal) of the snapshot, and
//   - the device, inode and status change time (ctime) of the status read
//     before the file was -- so that status was of the very file read, and
//     the file has not changed since. User space cannot set a change time
//     back, and every write moves it: a same-size rewrite that sets the
//     modification time back (touch -r, rsync -t), or lands within one tick
//     of a coarse clock, is still seen, during the read or after it. (A file
//     system with coarse change times may leave it unmoved by a write within
//     the same tick as that first status; since Linux 6.13, ext4, XFS, Btrfs
//     and tmpfs give a file whose times were read a finer one.)
// A file whose file system reports no change time is never handed out from
// ahead. Anything else -- a path never prepared, one prepared but replaced by
// another, a file changed since, a snapshot that failed, a thread that could
// not be started -- is snapshotted by take() on the calling thread, exactly
// as AuthorizedFolder::snapshot does. Nothing is ever taken more than one
// file ahead.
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
#include "sorvane/desktop/file_status.h"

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
  // has not changed since (see the file comment), else one taken here and
  // now. Either way nothing stays prepared afterwards.
  std::expected<FileSnapshot, SafetyError> take(std::string_view relative_path);

 private:
  using Result = std::expected<FileSnapshot, SafetyError>;
  enum class Stage { Idle, Asked, Taking, Done };
  // What the thread took for the prepared path.
  struct Ahead {
    fsops::FileStatus before;  // read before the snapshot began reading the file
    Result snapshot;
  };

  void work(std::stop_token stop);

  const AuthorizedFolder folder_;
  // Guards every field below. Lock order: only this mutex.
  std::mutex mutex_;
  std::condition_variable_any changed_;
  Stage stage_ = Stage::Idle;
  std::string path_;              // the prepared path (Asked, Taking, Done)
  std::optional<Ahead> result_;   // Done: what was taken, or none when taking it failed
  bool unstartable_ = false;      // no thread could be started: take() does all
  // Declared last: it stops and joins before the fields it uses go away.
  std::optional<std::jthread> thread_;
};

}  // namespace sorvane
