// Hashing in a process that may start no thread at all: the worker pool
// cannot start its workers, and every digest is then worked out on the
// calling thread -- the same digest, and no exception out of a snapshot.
//
// A program of its own, so that nothing has started the pool before. The
// limit on processes binds users other than root only: as root this case
// skips here, and CTest runs it as an ordinary account
// (HashingWithoutThreads.SnapshotHashesOnTheCallingThread.unprivileged).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "sorvane/base/text.h"
#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/hashing.h"
#include "temp_dir.h"

namespace sorvane::hashing {
namespace {

using testing::TempDir;

// Lowers the soft limit on this user's processes (threads count) to 0 while
// it lives; the hard limit stays, so the old limit can be put back.
class NoNewThreads {
 public:
  NoNewThreads() {
    ok_ = ::getrlimit(RLIMIT_NPROC, &old_) == 0;
    struct rlimit none = old_;
    none.rlim_cur = 0;
    ok_ = ok_ && ::setrlimit(RLIMIT_NPROC, &none) == 0;
  }
  ~NoNewThreads() {
    if (ok_) ::setrlimit(RLIMIT_NPROC, &old_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit old_{};
  bool ok_ = false;
};

bool thread_starts() {
  try {
    std::thread([] {}).join();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

TEST(HashingWithoutThreads, SnapshotHashesOnTheCallingThread) {
  if (::geteuid() == 0) GTEST_SKIP() << "the process limit does not bind root; the case runs as an ordinary account";
  TempDir dir;
  // Large enough for the multi-threaded path, and not a whole number of buffers.
  std::string content(kLargeFileThreshold + 3 * 1024 * 1024 + 77, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
  dir.write_file("large.bin", content);
  auto folder = AuthorizedFolder::authorize(dir.path());
  ASSERT_TRUE(folder.has_value());

  std::expected<FileSnapshot, SafetyError> snapshot = std::unexpected(SafetyError(SafetyErrorKind::Io));
  {
    NoNewThreads limit;
    ASSERT_TRUE(limit.ok());
    ASSERT_FALSE(thread_starts()) << "the limit did not hold";
    snapshot = folder->snapshot("large.bin");
  }
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
  EXPECT_EQ(snapshot->content_digest(), hex_lower(blake3(content)));
  EXPECT_EQ(blake3_parallel(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()),
                                                          content.size())),
            blake3(content));
}

}  // namespace
}  // namespace sorvane::hashing
