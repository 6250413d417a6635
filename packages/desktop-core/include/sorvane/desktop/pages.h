// Paging through an open folder, whole or one pile at a time, and the list of
// calendar months that hold its images.
//
// A page is a run of PreviewSource handles (preview_source.h) in pile order
// together with the pile's total, so the caller can describe each image after
// releasing the browser lock. A pile's entry positions are computed once per
// (pile, key offset) and kept in the folder's pile cache (at most
// kPileCacheLimit lists; a new key arriving at a full cache empties it), so
// paging through a pile filters and sorts the folder only once. The browser
// empties that cache whenever it replaces the folder's listing, so a cached
// list always indexes the current entries.
//
// Local months: a modification time (seconds since 1970) plus the viewer's
// UTC offset in minutes (positive east of Greenwich), the sum saturating at
// the signed 64-bit limits, floored to a day and turned into a proleptic
// Gregorian (year, month). Entries without a modification time belong to no
// month.
//
// Thread-safety: image_page and months are called with the browser lock held
// and need only const access to the browser; the folder's pile cache has its
// own mutex, held while a missing list is computed and stored and released
// before the page is cut. Everything else here is a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/desktop/browse_error.h"
#include "sorvane/desktop/folder_browser.h"
#include "sorvane/desktop/pile.h"
#include "sorvane/desktop/preview_source.h"

namespace sorvane::browser {

// Lists one folder's pile cache holds at most.
inline constexpr std::size_t kPileCacheLimit = 16;

// One page of a folder or pile.
struct SourcePage {
  // The page's images in pile order (listing order without a pile). An entry
  // whose source cannot be made is left out; `total` is not changed by that.
  std::vector<PreviewSource> sources;
  // Entries in the pile, or in the folder when no pile was given.
  std::uint64_t total = 0;
};

// A calendar month of the proleptic Gregorian calendar.
struct YearMonth {
  std::int64_t year = 0;
  std::uint32_t month = 1;  // 1 to 12
  friend constexpr auto operator<=>(const YearMonth&, const YearMonth&) = default;
};

// The local month of `modified` (seconds since 1970) at `utc_offset_minutes`.
// Never fails; the year is not limited.
YearMonth local_month(std::int64_t modified, std::int32_t utc_offset_minutes);

// True when `name`, lower-cased, contains "screenshot" or "screen shot".
bool is_screenshot_name(std::string_view name);

// The positions in `listing.entries` that belong to `pile`, in pile order:
// listing order for screenshots and months; for big videos every video,
// largest first, equal sizes in listing order. `utc_offset_minutes` matters
// only for a month pile.
std::vector<std::size_t> pile_entries(const FolderListing& listing, const Pile& pile,
                                      std::int32_t utc_offset_minutes);

// The page [offset, offset + limit) of the folder, or of `pile` in it (the sum
// saturates; an offset at or past the total, or a limit of 0, gives an empty
// page with the total). Error: FolderUnavailable when the folder is not open.
std::expected<SourcePage, BrowseError> image_page(const FolderBrowser& browser, std::string_view folder_id,
                                                 std::optional<Pile> pile, std::uint64_t offset,
                                                 std::uint64_t limit, std::int32_t utc_offset_minutes);

// The months ("YYYY-MM") that hold at least one of the folder's entries at
// `utc_offset_minutes`, newest first, each once; months whose year lies
// outside 0 to 9999 are left out. Recomputed on every call.
// Error: FolderUnavailable when the folder is not open.
std::expected<std::vector<std::string>, BrowseError> months(const FolderBrowser& browser,
                                                            std::string_view folder_id,
                                                            std::int32_t utc_offset_minutes);

}  // namespace sorvane::browser
