// Snapshots taken one file ahead: a prepared file is read and hashed on the
// helper's own thread and handed out only for its own path and while the
// file still looks the same -- its change time included, which no rewrite can
// set back; everything else is snapshotted by the caller, with the very
// result AuthorizedFolder::snapshot gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/file_status.h"
#include "sorvane/desktop/snapshot_ahead.h"
#include "temp_dir.h"

namespace sorvane {
namespace {

using testing::TempDir;

// Every file hashed while it lives, with the thread that hashed it.
class HashLog {
 public:
  struct Hashed {
    std::string path;
    std::thread::id thread;
  };

  // `first_hashed`, when given, runs once on the thread that hashed the first
  // file, before that snapshot reads the file's status again.
  explicit HashLog(std::function<void()> first_hashed = nullptr) {
    set_snapshot_hash_hook_for_test([this, first_hashed = std::move(first_hashed)](std::string_view path) {
      std::lock_guard lock(mutex_);
      if (hashed_.empty() && first_hashed) first_hashed();
      hashed_.push_back(Hashed{std::string(path), std::this_thread::get_id()});
    });
  }
  ~HashLog() { set_snapshot_hash_hook_for_test(nullptr); }
  HashLog(const HashLog&) = delete;
  HashLog& operator=(const HashLog&) = delete;

  std::vector<Hashed> hashed() {
    std::lock_guard lock(mutex_);
    return hashed_;
  }
  // Waits (up to ten seconds, then fails) until `path` has been hashed `times` times.
  void wait_for(std::string_view path, std::size_t times) {
    for (int i = 0; i < 10'000; ++i) {
      std::size_t seen = 0;
      for (const Hashed& h : hashed()) seen += h.path == path ? 1 : 0;
      if (seen >= times) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << path << " was never hashed";
  }

 private:
  std::mutex mutex_;
  std::vector<Hashed> hashed_;
};

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Waits (up to ten seconds, then fails) until a file changed now in `tmp`
// gets a change time later than `than`. Many file systems stamp change times
// from a clock that moves once per tick (every one on kernels before 6.13,
// ramfs on any): a change made within the tick of an earlier one would carry
// the same change time, and so be one that no comparison of change times
// can tell.
void wait_for_change_time_after(const TempDir& tmp, const timespec& than) {
  const std::string probe = tmp.join(".clock-probe");
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_EQ(::pwrite(fd.get(), "x", 1, 0), 1);
    struct stat st{};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    if (earlier(than, st.st_ctim)) {
      ::unlink(probe.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the change-time clock never moved";
}

// Writes `content` over the start of `relative` (no longer than the file: the
// size stays), then sets its access and modification times back to what
// they were. Device, inode, size, modification and birth times all look as
// before; only the change time tells, and it does: the rewrite waits until
// the clock that stamps it has moved past the file's last change.
void rewrite_times_kept(const TempDir& tmp, std::string_view relative, std::string_view content) {
  const std::string path = tmp.join(relative);
  struct stat old{};
  ASSERT_EQ(::stat(path.c_str(), &old), 0);
  wait_for_change_time_after(tmp, old.st_ctim);
  const auto before = fsops::status_path(path, false);
  ASSERT_TRUE(before);
  ASSERT_LE(content.size(), before->size);
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  }
  const timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const auto after = fsops::status_path(path, false);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->device, before->device);
  ASSERT_EQ(after->inode, before->inode);
  ASSERT_EQ(after->size, before->size);
  ASSERT_EQ(after->modified, before->modified);
  ASSERT_EQ(after->created, before->created);
}

class SnapshotAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write_file("a.jpg", "first photo");
    tmp_.write_file("b.jpg", "second photo");
    tmp_.make_dir("folder.jpg");
    auto folder = AuthorizedFolder::authorize(tmp_.path());
    ASSERT_TRUE(folder);
    folder_.emplace(std::move(*folder));
  }

  // The snapshot AuthorizedFolder::snapshot gives, with the hook off.
  std::expected<FileSnapshot, SafetyError> direct(std::string_view path) const { return folder_->snapshot(path); }

  TempDir tmp_;
  std::optional<AuthorizedFolder> folder_;
};

TEST_F(SnapshotAheadTest, HandsOutThePreparedSnapshotTakenOnItsOwnThread) {
  const auto expected = direct("a.jpg");
  ASSERT_TRUE(expected);
  HashLog log;
  SnapshotAhead ahead(*folder_);
  ahead.prepare("a.jpg");
  log.wait_for("a.jpg", 1);
  auto taken = ahead.take("a.jpg");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, *expected);
  const auto hashed = log.hashed();
  ASSERT_EQ(hashed.size(), 1u) << "the prepared file was hashed again";
  EXPECT_NE(hashed[0].thread, std::this_thread::get_id());
}

// Whatever cannot be handed out is snapshotted on the caller's thread, and
// the answer is the one a direct snapshot gives.
TEST_F(SnapshotAheadTest, SnapshotsEverythingElseOnTheCallersThread) {
  struct Case {
    const char* name;
    std::optional<std::string> prepared;  // waited for until hashed
    std::function<void(TempDir&)> after_prepare;
    std::string asked;
    // Runs on the helper's thread right after it read the prepared file.
    std::function<void(TempDir&)> while_read = nullptr;
  };
  const std::vector<Case> cases = {
      {"nothing prepared", std::nullopt, nullptr, "a.jpg"},
      {"another file prepared", "b.jpg", nullptr, "a.jpg"},
      {"rewritten after it was prepared", "a.jpg", [](TempDir& t) { t.append_file("a.jpg", ", edited"); }, "a.jpg"},
      {"replaced after it was prepared",
       "a.jpg",
       [](TempDir& t) {
         t.write_file("c.jpg", "first photo");
         ASSERT_EQ(::rename(t.join("c.jpg").c_str(), t.join("a.jpg").c_str()), 0);
       },
       "a.jpg"},
      {"a missing file", "missing.jpg", nullptr, "missing.jpg"},
      {"a folder", "folder.jpg", nullptr, "folder.jpg"},
      {"created after it was found missing", "new.jpg", [](TempDir& t) { t.write_file("new.jpg", "new"); },
       "new.jpg"},
      // A same-size rewrite whose times are set back (touch -r, rsync -t).
      {"rewritten in place after it was prepared, times set back",
       "a.jpg",
       [](TempDir& t) { rewrite_times_kept(t, "a.jpg", "FIRST PHOTO"); },
       "a.jpg"},
      {"rewritten in place while it was read, times set back", "a.jpg", nullptr, "a.jpg",
       [](TempDir& t) { rewrite_times_kept(t, "a.jpg", "FIRST PHOTO"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.write_file("a.jpg", "first photo");
    std::vector<HashLog::Hashed> before;
    std::expected<FileSnapshot, SafetyError> taken = std::unexpected(SafetyError(SafetyErrorKind::NotAFile));
    {
      HashLog log(c.while_read ? std::function<void()>([&] { c.while_read(tmp_); }) : nullptr);
      SnapshotAhead ahead(*folder_);
      if (c.prepared) {
        ahead.prepare(*c.prepared);
        // A file that cannot be opened is never hashed: give the thread time to try.
        if (tmp_.exists(*c.prepared) && c.prepared != "folder.jpg") {
          log.wait_for(*c.prepared, 1);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      if (c.after_prepare) c.after_prepare(tmp_);
      before = log.hashed();
      taken = ahead.take(c.asked);
      const auto hashed = log.hashed();
      // A file that exists was hashed once more, here.
      if (taken) {
        ASSERT_EQ(hashed.size(), before.size() + 1);
        EXPECT_EQ(hashed.back().path, c.asked);
        EXPECT_EQ(hashed.back().thread, std::this_thread::get_id());
      }
    }
    const auto expected = direct(c.asked);
    ASSERT_EQ(taken.has_value(), expected.has_value());
    if (taken) {
      EXPECT_EQ(*taken, *expected);
    } else {
      EXPECT_EQ(taken.error().kind(), expected.error().kind());
    }
    ::unlink(tmp_.join("new.jpg").c_str());
  }
}

// The helper never runs more than one file ahead: a second prepare waits for
// the first file, and the first is then no longer handed out.
TEST_F(SnapshotAheadTest, HoldsOneFileAtATime) {
  const auto expected_a = direct("a.jpg");
  const auto expected_b = direct("b.jpg");
  ASSERT_TRUE(expected_a && expected_b);
  HashLog log;
  SnapshotAhead ahead(*folder_);
  ahead.prepare("a.jpg");
  ahead.prepare("b.jpg");
  log.wait_for("b.jpg", 1);
  auto a = ahead.take("a.jpg");
  auto b = ahead.take("b.jpg");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *expected_a);
  EXPECT_EQ(*b, *expected_b);
  const auto hashed = log.hashed();
  // b.jpg, taken ahead and then dropped when a.jpg was asked for, is hashed
  // again when asked for itself.
  std::size_t b_hashes = 0;
  for (const auto& h : hashed) b_hashes += h.path == "b.jpg" ? 1 : 0;
  EXPECT_EQ(b_hashes, 2u);
}

TEST_F(SnapshotAheadTest, GoesAwayWithAPreparedFileNobodyTook) {
  {
    SnapshotAhead ahead(*folder_);
    ahead.prepare("a.jpg");
  }
  EXPECT_EQ(tmp_.read_file("a.jpg"), "first photo");
}

}  // namespace
}  // namespace sorvane
