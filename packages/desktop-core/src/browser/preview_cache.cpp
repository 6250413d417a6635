// The per-folder preview cache: lookup under the browser lock, and the store
// with its eviction; see preview_source.h.
#include <algorithm>

#include "sorvane/desktop/folder_browser.h"
#include "sorvane/desktop/preview_source.h"

namespace sorvane::browser {

// The revision is part of the key, so changed content misses the old entry, which stays until
// eviction removes it. The folder isn't included because each folder has its own cache.
std::string preview_cache_key(std::string_view image_id, Resolution resolution, std::string_view revision) {
  std::string key;
  key.reserve(image_id.size() + revision.size() + 8);
  key.append(image_id).append(1, ':').append(std::to_string(resolution_box(resolution))).append(1, ':');
  key.append(revision);
  return key;
}

std::expected<PreviewLookup, BrowseError> preview_cached(FolderBrowser& browser, SourceBytes bytes,
                                                         Resolution resolution) {
  Folder* folder = browser.find(bytes.folder_id);
  if (folder == nullptr) return std::unexpected(BrowseError::FolderUnavailable);
  // Built before the moves below empty `bytes`. On a miss the job carries this key, so
  // `preview_store` files the result under the key that was looked up.
  std::string key = preview_cache_key(bytes.image_id, resolution, bytes.revision);

  auto& entries = folder->preview_cache().entries;
  auto hit = std::find_if(entries.begin(), entries.end(), [&](const Cached& entry) { return entry.key == key; });
  if (hit != entries.end()) {
    // Now the most recently used; the byte total does not change.
    Cached entry = std::move(*hit);
    // The entry was moved out first because erasing invalidates `hit`.
    entries.erase(hit);
    entries.push_back(std::move(entry));
    return PreviewLookup(std::in_place_type<Preview>, entries.back().preview);
  }
  return PreviewLookup(std::in_place_type<PreviewJob>,
                       PreviewJob{std::move(bytes.folder_id), std::move(key), std::move(bytes.bytes),
                                  std::move(bytes.source), resolution});
}

void preview_store(FolderBrowser& browser, const PreviewJob& job, const Preview& preview) {
  Folder* folder = browser.find(job.folder_id);
  if (folder == nullptr) return;
  PreviewCache& cache = folder->preview_cache();
  // Two lookups can miss on one key before either result is stored. The later result is dropped,
  // so the key stays unique and its bytes are counted once.
  const bool cached = std::any_of(cache.entries.begin(), cache.entries.end(),
                                  [&](const Cached& entry) { return entry.key == job.key; });
  if (cached) return;

  const std::uint64_t size = preview.bytes.size();
  // Least recently used first out, until the new preview fits both bounds.
  while (!cache.entries.empty()) {
    const bool over_bytes = cache.total_bytes + size > kPreviewCacheBytes;
    // Uses >= because the new entry still needs a place, whereas the byte test already includes
    // its size. With a byte bound of 100, a total of 90 and a new size of 20, the front entry
    // goes. An emptied cache ends the loop, so a preview larger than the byte bound is still
    // stored, alone.
    const bool over_count = cache.entries.size() >= kPreviewCacheEntries;
    if (!over_bytes && !over_count) break;
    // Subtract before popping, while the front entry still exists, so that `total_bytes` remains
    // the sum of the stored sizes.
    cache.total_bytes -= cache.entries.front().preview.bytes.size();
    cache.entries.pop_front();
  }
  cache.total_bytes += size;
  cache.entries.push_back(Cached{job.key, preview});
}

}  // namespace sorvane::browser
