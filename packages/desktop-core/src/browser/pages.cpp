// Pages of a folder or of one pile, through the folder's pile cache; see
// pages.h.
#include <algorithm>
#include <limits>
#include <memory>

#include "sorvane/desktop/pages.h"

namespace sorvane::browser {
namespace {

// The pile's positions from the folder's pile cache, computed and cached when
// missing. A poisoned cache (a holder failed half-way) is not trusted and not
// touched: the list is computed for this request alone.
PilePositions cached_pile(const Folder& folder, const FolderListing& listing, const Pile& pile,
                          std::int32_t utc_offset_minutes) {
  const PileKey key{pile, pile.kind == Pile::Kind::Month ? utc_offset_minutes : 0};
  auto cache = folder.pile_cache().lock();
  if (!cache) {
    return std::make_shared<const std::vector<std::size_t>>(pile_entries(listing, pile, utc_offset_minutes));
  }
  PileCache& lists = **cache;
  if (auto found = lists.find(key); found != lists.end()) return found->second;
  if (lists.size() >= kPileCacheLimit) lists.clear();
  auto positions =
      std::make_shared<const std::vector<std::size_t>>(pile_entries(listing, pile, utc_offset_minutes));
  lists.emplace(key, positions);
  return positions;
}

}  // namespace

std::expected<SourcePage, BrowseError> image_page(const FolderBrowser& browser, std::string_view folder_id,
                                                 std::optional<Pile> pile, std::uint64_t offset,
                                                 std::uint64_t limit, std::int32_t utc_offset_minutes) {
  const Folder* folder = browser.find(folder_id);
  if (folder == nullptr) return std::unexpected(BrowseError::FolderUnavailable);
  const SharedListing listing = folder->listing();
  const std::vector<ImageEntry>& entries = listing->entries;

  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, limit, &end)) end = std::numeric_limits<std::uint64_t>::max();

  SourcePage page;
  // The page's positions in the listing: [first, last) of the pile's list, or
  // of the listing itself.
  PilePositions positions;
  if (pile) {
    positions = cached_pile(*folder, *listing, *pile, utc_offset_minutes);
    page.total = positions->size();
  } else {
    page.total = entries.size();
  }
  if (offset >= page.total) return page;
  const std::uint64_t last = std::min(end, page.total);
  page.sources.reserve(static_cast<std::size_t>(last - offset));
  for (std::uint64_t i = offset; i < last; ++i) {
    const std::size_t at = positions ? (*positions)[static_cast<std::size_t>(i)] : static_cast<std::size_t>(i);
    // The cache always matches the listing; a stale position is skipped
    // rather than trusted.
    if (at >= entries.size()) continue;
    auto source = preview_source(browser, folder_id, entries[at].id);
    if (source) page.sources.push_back(std::move(*source));
  }
  return page;
}

}  // namespace sorvane::browser
