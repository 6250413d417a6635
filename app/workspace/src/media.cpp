// The source service's previews, operation previews, media and playback.
// Lookups take the browser or journal lock briefly; reading, hashing,
// decoding, probing and encoding run outside every workspace lock.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/journal.h"
#include "sorvane/desktop/preview_source.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"
#include "sorvane/workspace/file_media.h"

namespace sorvane::workspace {

using pairing::ServiceError;

namespace {

// Moves the encoded bytes into the reply without copying them. The media type is fixed, so callers
// must pass a preview whose bytes are JPEG.
pairing::PreviewData jpeg_data(browser::Preview preview, std::string revision) {
  pairing::PreviewData data;
  data.image_revision = std::move(revision);
  data.data = std::move(preview.bytes);
  data.width = preview.width;
  data.height = preview.height;
  data.media_type = pairing::PreviewMediaType::Jpeg;
  return data;
}

// The thumbnail of `relative` in `folder` when its content digest is
// `expected`; none for anything else (gone, changed, a video, undecodable).
std::optional<pairing::PreviewData> matching_thumbnail(const AuthorizedFolder& folder, std::string_view relative,
                                                       std::string_view expected) {
  auto thumbnail = browser::thumbnail_of_file(folder, relative);
  // The digest comes back with the thumbnail and is compared before anything is returned, so a
  // different file that now has the same name is not shown in place of the expected one.
  if (!thumbnail || thumbnail->digest != expected) return std::nullopt;
  return jpeg_data(std::move(thumbnail->preview), std::move(thumbnail->digest));
}

// The thumbnail of a file in a Trash folder: its parent, made canonical and
// opened as a folder of its own, and its name inside it.
std::optional<pairing::PreviewData> trashed_thumbnail(std::string_view location, std::string_view expected) {
  // Splits at the last slash: "/t/files/a.jpg" gives the folder "/t/files" and the name "a.jpg".
  // The next line refuses a location with no slash, one directly under the root such as "/a.jpg",
  // and one that ends in a slash and so has no name.
  const std::size_t slash = location.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == location.size()) return std::nullopt;
  auto parent = AuthorizedFolder::authorize(location.substr(0, slash));
  if (!parent) return std::nullopt;
  return matching_thumbnail(*parent, location.substr(slash + 1), expected);
}

}  // namespace

// Reads at most what is left before the fixed length, and returns 0 at or past it or for an empty
// buffer. A result shorter than the buffer is normal, so callers must go by the returned count.
std::expected<std::size_t, IoError> FileMedia::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // The length was fixed at opening: bytes the file gained since are not served.
  if (offset >= length_ || buffer.empty()) return 0;
  // This cannot wrap, because the test above has already returned for an offset at or past the
  // length.
  const std::uint64_t left = length_ - offset;
  // The smallest of the three bounds wins: with a length of 1000, an offset of 900 and a buffer of
  // 400 bytes, at most 100 bytes are asked for.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), left, kMaxRead}));
  // pread takes its own offset and leaves the descriptor's position alone, so one read does not
  // depend on where another stopped.
  const ssize_t n = ::pread(file_.get(), buffer.data(), want, static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(IoError::last_os());
  return static_cast<std::size_t>(n);
}

// The match is exact and case-sensitive: "mov" gives video/quicktime, while "MOV", an unlisted
// name or no container at all gives the generic binary type.
std::string_view media_type_of(std::optional<std::string_view> container) {
  struct Row {
    std::string_view container;
    std::string_view type;
  };
  static constexpr Row kTypes[] = {
      {"mp4", "video/mp4"},         {"m4v", "video/mp4"},         {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},  {"avi", "video/x-msvideo"},   {"wmv", "video/x-ms-wmv"},
      {"3gp", "video/3gpp"},        {"webm", "video/webm"},
  };
  if (container) {
    for (const Row& row : kTypes) {
      if (row.container == *container) return row.type;
    }
  }
  return "application/octet-stream";
}

// The reply's image_revision is the revision that preview_unlocked returns. In operation previews
// the same field carries the content digest instead.
std::expected<pairing::PreviewData, ServiceError> Desktop::preview(std::string_view source_id,
                                                                   std::string_view image_id,
                                                                   Resolution resolution) {
  auto made = preview_unlocked(source_id, image_id, resolution);
  if (!made) return std::unexpected(bridge::service_error(made.error()));
  return jpeg_data(std::move(made->preview), std::move(made->revision));
}

// Finds a thumbnail for an operation that has been applied, wherever its file is now. The journal
// record gives the candidate places and the expected digest, and a candidate counts only if its
// content has that digest. A journal that cannot be locked or read is Unavailable; a folder that
// does not open, or a missing, unapplied or undecodable record, is NotFound.
std::expected<pairing::PreviewData, ServiceError> Desktop::operation_preview(std::string_view source_id,
                                                                             std::string_view operation_id) {
  auto opened = folder(source_id);
  if (!opened) return std::unexpected(ServiceError::NotFound);
  // Declared outside the block so that it outlives the journal lock, which is released before the
  // thumbnails are made.
  std::optional<journal::OperationRecord> record;
  {
    auto journal = journal_db_.lock();
    if (!journal) return std::unexpected(ServiceError::Unavailable);
    const std::string journal_id = std::string(source_id) + ":" + std::string(operation_id);
    auto read = journal::read(**journal, journal_id);
    if (!read) return std::unexpected(ServiceError::Unavailable);
    record = std::move(*read);
  }
  if (!record || record->state != journal::OperationState::Applied) return std::unexpected(ServiceError::NotFound);
  auto outcome = executor::AppliedOutcome::decode(record->outcome.value_or(""));
  if (!outcome) return std::unexpected(ServiceError::NotFound);

  // The content digest of the file as it was reviewed ends the snapshot text.
  const std::string_view before = outcome->before;
  // Takes what follows the last semicolon: "a;b;9f3c" gives "9f3c", and a text without a semicolon
  // is used whole. The result is a view into outcome->before, so outcome has to stay alive and
  // unchanged until the lookups below are done.
  const std::size_t semicolon = before.rfind(';');
  const std::string_view expected = semicolon == std::string_view::npos ? before : before.substr(semicolon + 1);

  // The Trash location is tried first, then the path after the operation, then the original path.
  // A miss at one place falls through to the next, since the file may have been moved again or its
  // content changed.
  if (outcome->trash) {
    if (auto data = trashed_thumbnail(outcome->trash->location, expected)) return std::move(*data);
  }
  if (outcome->after_path) {
    if (auto data = matching_thumbnail(*opened, *outcome->after_path, expected)) return std::move(*data);
  }
  // The original path comes last and helps when the same content is at its old place. The digest
  // check keeps out a newer file that has taken over the name.
  if (auto data = matching_thumbnail(*opened, outcome->before_path, expected)) return std::move(*data);
  return std::unexpected(ServiceError::NotFound);
}

std::expected<pairing::OpenedMedia, ServiceError> Desktop::open_media(std::string_view source_id,
                                                                      std::string_view image_id) {
  std::optional<browser::PreviewSource> source;
  {
    // The browser lock covers the lookup alone. The source is moved out of the block so that
    // opening the video, which touches the disk, happens after the lock is released.
    auto browser = folder_browser_.lock();
    if (!browser) return std::unexpected(ServiceError::Unavailable);
    auto found = browser::preview_source(**browser, source_id, image_id);
    if (!found) return std::unexpected(bridge::service_error(found.error()));
    source.emplace(std::move(*found));
  }
  auto file = source->open_video();
  if (!file) return std::unexpected(bridge::service_error(file.error()));
  struct stat status {};
  // The size is taken from the open descriptor and not from the path, so it belongs to the file
  // that will be served even if the path is replaced meanwhile. It has to be read before the
  // descriptor is moved into FileMedia.
  if (::fstat(file->get(), &status) != 0) return std::unexpected(ServiceError::Unavailable);
  const auto container = source->container();
  pairing::OpenedMedia opened;
  opened.media_type = std::string(media_type_of(container));
  // FileMedia takes over the descriptor and the length measured above, which stays the limit for
  // every later read_at.
  opened.media = std::make_unique<FileMedia>(std::move(*file), static_cast<std::uint64_t>(status.st_size));
  return opened;
}

std::expected<std::vector<std::uint8_t>, ServiceError> Desktop::playback_playlist(std::string_view source_id,
                                                                                  std::string_view image_id) {
  // Checked first, so that without ffmpeg a client gets Unavailable at once and not a playlist.
  // The playlist text itself is built from the duration alone, and no segment is requested here.
  if (!playback_service_->ffmpeg()) return std::unexpected(ServiceError::Unavailable);
  auto input = playback_input(source_id, image_id);
  if (!input) return std::unexpected(input.error());
  const std::string text = playback::playlist(input->duration_ms);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::expected<std::vector<std::uint8_t>, ServiceError> Desktop::playback_segment(std::string_view source_id,
                                                                                 std::string_view image_id,
                                                                                 std::uint32_t index) {
  auto input = playback_input(source_id, image_id);
  if (!input) return std::unexpected(input.error());
  auto segment = playback_service_->segment(input->key, input->path, input->duration_ms, index);
  if (!segment) {
    // An index outside the video's segments is NotFound, as for something that does not exist;
    // every other playback failure is Unavailable. Errors from playback_input are already service
    // errors and are passed on unchanged above.
    return std::unexpected(segment.error() == PlaybackError::OutOfRange ? ServiceError::NotFound
                                                                        : ServiceError::Unavailable);
  }
  return std::move(*segment);
}

}  // namespace sorvane::workspace
