// PreviewSource, the making of sources under the browser lock, and the
// thumbnail of a file by path; see preview_source.h.
#include "sorvane/desktop/preview_source.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "sorvane/base/read_to_end.h"
#include "sorvane/base/text.h"
#include "sorvane/desktop/file_status.h"
#include "sorvane/desktop/folder_browser.h"
#include "sorvane/desktop/hashing.h"
#include "sorvane/desktop/snapshot.h"

namespace sorvane::browser {
namespace {

std::mutex g_read_hook_mutex;
std::function<void(std::string_view)> g_read_hook;  // guarded by g_read_hook_mutex

void run_read_hook(std::string_view relative_path) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(g_read_hook_mutex);
    hook = g_read_hook;
  }
  if (hook) hook(relative_path);
}

bool has_video_extension(std::string_view path) { return media::kind_of(path) == MediaKind::Video; }

// Reads `fd` from its position to its end, or until `bound` bytes are held.
// `expected` (the size the status gave) only sizes the first read. A read
// error is Unreadable.
std::expected<std::vector<std::uint8_t>, BrowseError> read_bounded(int fd, std::uint64_t expected,
                                                                   std::uint64_t bound) {
  std::vector<std::uint8_t> bytes;
  const auto limit = static_cast<std::size_t>(bound);
  if (!read_to_end(fd, bytes, limit, static_cast<std::size_t>(std::min(expected, bound)) + 1)) {
    return std::unexpected(BrowseError::Unreadable);
  }
  return bytes;
}

// BLAKE3 of `bytes` as 64 lowercase hex digits; large inputs on the hashing
// pool.
std::string digest_hex(std::span<const std::uint8_t> bytes) {
  const hashing::Digest digest =
      bytes.size() >= hashing::kLargeFileThreshold ? hashing::blake3_parallel(bytes) : hashing::blake3(bytes);
  return hex_lower(digest);
}

// Whether two statuses describe the same unchanged file, by their metadata
// signatures: two that cannot be formed count as equal, one that can and one
// that cannot as different.
bool same_signature(const fsops::FileStatus& before, const fsops::FileStatus& after) {
  const auto a = metadata_signature(before);
  const auto b = metadata_signature(after);
  if (a.has_value() != b.has_value()) return false;
  if (!a.has_value()) return true;
  return *a == *b;
}

}  // namespace

void set_preview_read_hook_for_test(std::function<void(std::string_view relative_path)> hook) {
  std::lock_guard lock(g_read_hook_mutex);
  g_read_hook = std::move(hook);
}

// ---- PreviewSource ---------------------------------------------------------------

MediaKind PreviewSource::kind() const { return media::kind_of(relative_path_); }

std::optional<std::string> PreviewSource::container() const {
  std::string_view extension;
  if (!path_extension(relative_path_, extension)) return std::nullopt;
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::expected<std::uint64_t, BrowseError> PreviewSource::size_bytes() const {
  auto file = folder_.open_confined_regular_file(relative_path_);
  if (!file) return std::unexpected(BrowseError::Unreadable);
  auto status = fsops::status_fd(file->get());
  if (!status) return std::unexpected(BrowseError::Unreadable);
  return status->size;
}

std::expected<std::string, BrowseError> PreviewSource::content_digest() const {
  auto snapshot = folder_.snapshot(relative_path_);
  if (!snapshot) return std::unexpected(BrowseError::Unreadable);
  return snapshot->content_digest();
}

std::expected<PixelSize, BrowseError> PreviewSource::dimensions() const {
  auto file = folder_.open_confined_regular_file(relative_path_);
  if (!file) return std::unexpected(BrowseError::Unreadable);
  auto status = fsops::status_fd(file->get());
  if (!status) return std::unexpected(BrowseError::Unreadable);
  // Past a successful open, every failure is the image library's: an
  // unrecognised format or a broken header.
  auto info = read_image_info(file->get(), status->size);
  if (!info) return std::unexpected(BrowseError::Unsupported);
  return PixelSize{info->shown_width(), info->shown_height()};
}

std::expected<SourceBytes, BrowseError> PreviewSource::read() const {
  if (has_video_extension(relative_path_)) {
    auto revision = cheap_revision(folder_, relative_path_);
    if (!revision) return std::unexpected(revision.error());
    return SourceBytes{folder_id_, image_id_, {}, std::move(*revision), *this};
  }

  auto file = folder_.open_confined_regular_file(relative_path_);
  if (!file) return std::unexpected(BrowseError::Unreadable);
  auto before = fsops::status_fd(file->get());
  if (!before) return std::unexpected(BrowseError::Unreadable);
  if (before->size > kMaxPreviewRead) return std::unexpected(BrowseError::TooLarge);
  auto bytes = read_bounded(file->get(), before->size, kPreviewReadBound);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kMaxPreviewRead) return std::unexpected(BrowseError::TooLarge);
  run_read_hook(relative_path_);
  auto after = fsops::status_fd(file->get());
  if (!after) return std::unexpected(BrowseError::Unreadable);
  // The digest must be of the file as its status describes it: a rewrite
  // while it was read (another time, or another length) refuses the read.
  if (!same_signature(*before, *after) || bytes->size() != after->size) {
    return std::unexpected(BrowseError::Unreadable);
  }
  std::string revision = digest_hex(*bytes);
  return SourceBytes{folder_id_, image_id_, std::move(*bytes), std::move(revision), std::nullopt};
}

std::expected<UniqueFd, BrowseError> PreviewSource::open_video() const {
  if (!has_video_extension(relative_path_)) return std::unexpected(BrowseError::FolderUnavailable);
  auto file = folder_.open_confined_regular_file(relative_path_);
  if (!file) return std::unexpected(BrowseError::Unreadable);
  return std::move(*file);
}

video::VideoMeta PreviewSource::video_meta() const {
  auto file = folder_.open_confined_regular_file(relative_path_);
  if (!file) return {};
  return video::probe(file->get());
}

std::expected<PlaybackInput, BrowseError> PreviewSource::playback_input() const {
  auto file = open_video();
  if (!file) return std::unexpected(file.error());
  const video::VideoMeta meta = video::probe(file->get());
  if (!meta.duration || *meta.duration == 0) return std::unexpected(BrowseError::FolderUnavailable);
  auto revision = cheap_revision(folder_, relative_path_);
  if (!revision) return std::unexpected(revision.error());
  auto path = folder_.resolve_existing(relative_path_);
  if (!path) return std::unexpected(BrowseError::Unreadable);

  std::string key_text;
  key_text.reserve(folder_id_.size() + image_id_.size() + revision->size() + 2);
  key_text.append(folder_id_).append(1, '\n').append(image_id_).append(1, '\n').append(*revision);
  std::string key = hex_lower(hashing::blake3(key_text));
  key.resize(32);
  return PlaybackInput{std::move(*path), *meta.duration, std::move(key)};
}

// ---- Under the browser lock ----------------------------------------------------------

std::expected<PreviewSource, BrowseError> preview_source(const FolderBrowser& browser, std::string_view folder_id,
                                                         std::string_view image_id) {
  const Folder* folder = browser.find(folder_id);
  if (folder == nullptr) return std::unexpected(BrowseError::FolderUnavailable);
  auto name = folder->id_map().find(image_id);
  if (!name) return std::unexpected(BrowseError::FolderUnavailable);
  return PreviewSource(folder->id(), std::string(image_id), folder->root(), std::string(*name),
                       browser.poster_gate());
}

// ---- Thumbnails by path ------------------------------------------------------------------

std::expected<FileThumbnail, BrowseError> thumbnail_of_file(const AuthorizedFolder& folder,
                                                            std::string_view relative_path) {
  if (!supported(relative_path) || has_video_extension(relative_path)) {
    return std::unexpected(BrowseError::FolderUnavailable);
  }
  auto file = folder.open_confined_regular_file(relative_path);
  if (!file) return std::unexpected(BrowseError::FolderUnavailable);
  auto status = fsops::status_fd(file->get());
  if (!status) return std::unexpected(BrowseError::Unreadable);
  if (status->size > kMaxPreviewRead) return std::unexpected(BrowseError::TooLarge);
  auto bytes = read_bounded(file->get(), status->size, kPreviewReadBound);
  if (!bytes) return std::unexpected(bytes.error());
  file->reset();
  // A file that grew past the limit while read fails here as TooLarge.
  auto preview = decode_preview(*bytes, Resolution::Thumbnail);
  if (!preview) return std::unexpected(preview.error());
  return FileThumbnail{std::move(*preview), digest_hex(*bytes)};
}

}  // namespace sorvane::browser
