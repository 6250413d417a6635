// The job folders on disk: reading a segment, finding how far an encoder has
// got, and evicting old folders.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "playback/internal.h"
#include "sorvane/base/read_to_end.h"
#include "sorvane/base/saturating.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/playback.h"

namespace sorvane::playback {
namespace {

UniqueFd open_retry(const char* path, int flags) {
  for (;;) {
    int fd = ::open(path, flags);
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

UniqueFd open_at_retry(int dir, const char* name, int flags) {
  for (;;) {
    int fd = ::openat(dir, name, flags);
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

// Sum of the sizes of the direct entries of the folder `name` in `root_fd`,
// links not followed; 0 for what cannot be read.
std::uint64_t folder_size(int root_fd, const char* name) {
  UniqueFd fd = open_at_retry(root_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return 0;
  auto listing = fsops::DirListing::open(fd.get());
  if (!listing) return 0;
  std::uint64_t total = 0;
  while (auto entry = listing->next()) {
    if (!*entry) break;
    struct stat st {};
    if (::fstatat(fd.get(), (*entry)->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    total = saturating_add(total, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
  }
  return total;
}

struct CachedFolder {
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint64_t size = 0;
  std::string path;
};

}  // namespace

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string segment_name(std::uint32_t index) { return std::to_string(index) + ".ts"; }

std::optional<Bytes> read_segment(const std::string& path) {
  // O_NONBLOCK: a planted FIFO must not hang the request.
  UniqueFd fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  // One byte past the cap tells an oversized segment from a full one.
  Bytes out;
  if (!read_to_end(fd.get(), out, kMaxSegmentBytes + 1, 1 << 20)) return std::nullopt;
  if (out.empty() || out.size() > kMaxSegmentBytes) return std::nullopt;
  return out;
}

std::uint32_t advance(Job& job, const std::string& folder) {
  while (job.next < std::numeric_limits<std::uint32_t>::max()) {
    struct stat st {};
    const std::string path = join(folder, segment_name(job.next));
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
    ++job.next;
  }
  return job.next;
}

void evict(const std::string& root, const std::vector<std::string>& live, std::uint64_t budget) {
  UniqueFd root_fd = open_retry(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!root_fd) return;
  auto listing = fsops::DirListing::open(root_fd.get());
  if (!listing) return;

  std::vector<CachedFolder> folders;
  while (auto entry = listing->next()) {
    if (!*entry) break;
    const char* name = (*entry)->name.c_str();
    struct stat st {};
    // The folder's own entry, never what a link points at: a link is not a
    // job folder, and its target must not be counted or removed.
    if (::fstatat(root_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    folders.push_back(CachedFolder{
        static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
        folder_size(root_fd.get(), name), join(root, name)});
  }

  std::sort(folders.begin(), folders.end(), [](const CachedFolder& a, const CachedFolder& b) {
    return std::tie(a.mtime_sec, a.mtime_nsec, a.size, a.path) <
           std::tie(b.mtime_sec, b.mtime_nsec, b.size, b.path);
  });
  std::uint64_t total = 0;
  for (const auto& f : folders) total = saturating_add(total, f.size);

  const std::uint64_t target = budget / 4 * 3;
  for (const auto& f : folders) {
    if (total <= target) break;
    if (std::find(live.begin(), live.end(), f.path) != live.end()) continue;
    // remove_all removes links inside the folder without following them.
    std::error_code ec;
    std::filesystem::remove_all(f.path, ec);
    if (!ec) total -= f.size;
  }
}

}  // namespace sorvane::playback
