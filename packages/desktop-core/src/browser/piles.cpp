// Pile membership; see pages.h.
#include <algorithm>

#include "sorvane/desktop/pages.h"

namespace sorvane::browser {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Lower-casing only ASCII letters finds exactly what full Unicode lower-casing
// would: the searched texts are ASCII without "i" or "k", and the only
// characters outside ASCII whose lower case holds ASCII letters are U+212A
// KELVIN SIGN (to "k") and U+0130 (to "i" and a combining dot). Every other
// character lower-cases to characters outside ASCII, which can be no part of
// a match, and ASCII characters other than letters are unchanged.
bool is_screenshot_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  return lower.find("screenshot") != std::string::npos || lower.find("screen shot") != std::string::npos;
}

std::vector<std::size_t> pile_entries(const FolderListing& listing, const Pile& pile,
                                      std::int32_t utc_offset_minutes) {
  const std::vector<ImageEntry>& entries = listing.entries;
  std::vector<std::size_t> positions;
  switch (pile.kind) {
    case Pile::Kind::Screenshots:
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (is_screenshot_name(entries[i].name)) positions.push_back(i);
      }
      break;
    case Pile::Kind::BigVideos:
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].is_video) positions.push_back(i);
      }
      // Stable: equal sizes keep listing (name) order.
      std::stable_sort(positions.begin(), positions.end(),
                       [&](std::size_t a, std::size_t b) { return entries[a].size > entries[b].size; });
      break;
    case Pile::Kind::Month: {
      const YearMonth wanted{pile.year, pile.month};
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& modified = entries[i].modified;
        if (modified && local_month(*modified, utc_offset_minutes) == wanted) positions.push_back(i);
      }
      break;
    }
  }
  return positions;
}

}  // namespace sorvane::browser
