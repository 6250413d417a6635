// Workspace previews and playback inputs. The browser lock is held only for
// the lookups and the preview cache; reading, hashing, decoding, poster
// extraction and video probing run outside every workspace lock.
#include <optional>
#include <utility>
#include <variant>

#include "sorvane/desktop/preview_source.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"

namespace sorvane::workspace {

using browser::BrowseError;

// Takes the browser lock up to three times: to find the source, to consult the cache and to store
// a new preview. The file is read and the image decoded between those holds, so the folder can
// change meanwhile. The revision returned is that of the bytes read here, on a hit as well as on a
// miss.
std::expected<RevisionedPreview, BrowseError> Desktop::preview_unlocked(std::string_view folder_id,
                                                                        std::string_view image_id,
                                                                        Resolution resolution) {
  std::optional<browser::PreviewSource> source;
  {
    auto browser = folder_browser_.lock();
    if (!browser) return std::unexpected(BrowseError::FolderUnavailable);
    auto found = browser::preview_source(**browser, folder_id, image_id);
    if (!found) return std::unexpected(found.error());
    source.emplace(std::move(*found));
  }
  auto bytes = source->read();
  if (!bytes) return std::unexpected(bytes.error());
  // The cache is consulted with the revision of what was just read, so a
  // changed file never gets an old preview.
  std::string revision = bytes->revision;
  // The revision was copied out above because the bytes are moved into the lookup below.
  std::optional<browser::PreviewLookup> lookup;
  {
    auto browser = folder_browser_.lock();
    if (!browser) return std::unexpected(BrowseError::FolderUnavailable);
    auto cached = browser::preview_cached(**browser, std::move(*bytes), resolution);
    if (!cached) return std::unexpected(cached.error());
    lookup.emplace(std::move(*cached));
  }
  if (auto* hit = std::get_if<browser::Preview>(&*lookup)) return RevisionedPreview{std::move(*hit), std::move(revision)};
  // The job stays inside lookup, which must outlive both the decode and the store.
  const auto& job = std::get<browser::PreviewJob>(*lookup);
  auto decoded = job.decode();
  // Returning here keeps a failed decode from reaching preview_store.
  if (!decoded) return std::unexpected(decoded.error());
  // Storing is optional: if the lock cannot be taken, the decoded preview is still returned, just
  // not cached. It is moved out only afterwards.
  if (auto browser = folder_browser_.lock()) browser::preview_store(**browser, job, *decoded);
  return RevisionedPreview{std::move(*decoded), std::move(revision)};
}

// Drops the revision, which this caller's result has no place for, and turns the browse error into
// a workspace error.
std::expected<browser::Preview, WorkspaceError> Desktop::preview_for_ui(std::string_view folder_id,
                                                                        std::string_view image_id, bool detail) {
  auto preview = preview_unlocked(folder_id, image_id, detail ? Resolution::Full : Resolution::Thumbnail);
  if (!preview) return std::unexpected(from_browse_error(preview.error()));
  return std::move(preview->preview);
}

// Uses the same lookup as the previews, but reports failures as service errors; a browser lock
// that cannot be taken becomes Unavailable.
std::expected<PlaybackInput, pairing::ServiceError> Desktop::playback_input(std::string_view folder_id,
                                                                            std::string_view image_id) {
  std::optional<browser::PreviewSource> source;
  {
    auto browser = folder_browser_.lock();
    if (!browser) return std::unexpected(pairing::ServiceError::Unavailable);
    auto found = browser::preview_source(**browser, folder_id, image_id);
    if (!found) return std::unexpected(bridge::service_error(found.error()));
    source.emplace(std::move(*found));
  }
  // Runs after the lock is released, working from the source handle alone.
  auto input = source->playback_input();
  if (!input) return std::unexpected(bridge::service_error(input.error()));
  return std::move(*input);
}

}  // namespace sorvane::workspace
