// PreviewJob::decode: the making of one preview that missed the cache, outside
// the browser lock; see preview_source.h.
#include <filesystem>

#include "sorvane/desktop/preview_source.h"

namespace sorvane::browser {

std::expected<Preview, BrowseError> PreviewJob::decode() const {
  if (!source) return decode_preview(bytes, resolution);

  // A video: its poster through the browser's gate.
  const AuthorizedFolder& folder = source->folder();
  const std::string& relative = source->relative_path();
  auto path = folder.resolve_existing(relative);
  if (!path) return std::unexpected(BrowseError::Unreadable);
  auto revision = cheap_revision(folder, relative);
  if (!revision) return std::unexpected(revision.error());
  if (!source->poster_gate()) return std::unexpected(BrowseError::FolderUnavailable);

  const PosterKey key{source->folder_id(), source->image_id(), *revision};
  auto poster = source->poster_gate()->extract(key, std::filesystem::path(*path), resolution_box(resolution));
  if (!poster) return std::unexpected(poster.error());

  // The frame must be of the video that was resolved: the same canonical
  // path and the same revision as before the (possibly long) extraction.
  auto path_after = folder.resolve_existing(relative);
  if (!path_after) return std::unexpected(BrowseError::Unreadable);
  if (std::filesystem::path(*path_after) != std::filesystem::path(*path)) {
    return std::unexpected(BrowseError::Unreadable);
  }
  auto revision_after = cheap_revision(folder, relative);
  if (!revision_after) return std::unexpected(revision_after.error());
  if (*revision_after != *revision) return std::unexpected(BrowseError::Unreadable);

  return decode_poster(*poster, resolution);
}

}  // namespace sorvane::browser
