// ScanJob::run: one pass over a folder's own directory entries; see
// folder_browser.h.
//
// Confinement: every status read is by a name the listing itself returned,
// relative to the folder's open directory handle, without following a final
// link. Such a name is one component that is never "." or "..", so the read
// cannot leave the folder. No entry is ever opened, so a FIFO cannot block
// the scan.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include "sorvane/base/text.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/folder_browser.h"
#include "sorvane/desktop/media_ids.h"

namespace sorvane::browser {
namespace {

// Owns a directory stream.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// A fresh stream over the directory `dirfd` names, with its own position, so
// the shared handle is never moved.
DIR* open_stream(int dirfd) {
  UniqueFd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  DIR* dir = ::fdopendir(fd.get());
  if (dir != nullptr) (void)fd.release();
  return dir;
}

// Whole seconds since 1970 of a status's modification time; nothing when the
// system gave none or the time lies before 1970.
std::optional<std::int64_t> modified_of(const struct statx& status) {
  if ((status.stx_mask & STATX_MTIME) == 0) return std::nullopt;
  if (status.stx_mtime.tv_sec < 0 || status.stx_mtime.tv_nsec > 999'999'999u) return std::nullopt;
  return status.stx_mtime.tv_sec;
}

}  // namespace

std::expected<Folder, BrowseError> ScanJob::run() && { return std::move(*this).run(ScanOptions{}); }

std::expected<Folder, BrowseError> ScanJob::run(const ScanOptions& options) && {
  const int dirfd = root_.handle();
  DirStream stream(open_stream(dirfd));
  if (stream.get() == nullptr) return std::unexpected(BrowseError::Unreadable);

  auto listing = std::make_shared<FolderListing>();
  listing->id = id_;
  listing->name = name_;
  std::vector<ImageEntry>& entries = listing->entries;
  IdMap id_map;
  std::uint64_t looked_at = 0;

  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr && errno == 0) break;  // the end
    const std::string_view name = entry != nullptr ? std::string_view(entry->d_name) : std::string_view();
    if (entry != nullptr && (name == "." || name == "..")) continue;

    if (looked_at >= options.max_entries_looked_at || id_map.size() >= options.max_images_kept) {
      listing->truncated = true;
      break;
    }
    ++looked_at;
    if (entry == nullptr) {
      // A directory whose very first read fails (one deleted since it was
      // opened, for one) cannot be listed at all; later failures end the
      // listing with what was read so far.
      if (looked_at == 1) return std::unexpected(BrowseError::Unreadable);
      ++listing->skipped;
      break;
    }
    if (options.before_status_for_test) options.before_status_for_test(name);

    struct statx status {};
    if (::statx(dirfd, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_SIZE | STATX_MTIME, &status) != 0 ||
        (status.stx_mask & STATX_TYPE) == 0) {
      ++listing->skipped;
      continue;
    }
    if (S_ISDIR(status.stx_mode)) continue;
    if (!S_ISREG(status.stx_mode)) {
      ++listing->skipped;  // links, FIFOs, sockets, devices
      continue;
    }
    if (!supported(name)) continue;
    const bool is_video = media::kind_of(name) == MediaKind::Video;
    if (!is_video && status.stx_size > options.max_photo_bytes) {
      ++listing->skipped;
      continue;
    }
    std::string id = image_id(key_, id_, name);
    if (id_map.contains(id)) {
      ++listing->skipped;
      continue;
    }
    entries.push_back(ImageEntry{modified_of(status), id, utf8_lossy(name), status.stx_size, is_video});
    id_map.insert(std::move(id), std::string(name));
  }

  // Bytewise by the shown name; stable, so equal names keep directory order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ImageEntry& a, const ImageEntry& b) { return a.name < b.name; });
  return Folder(std::move(root_), std::move(listing), std::move(id_map));
}

}  // namespace sorvane::browser
