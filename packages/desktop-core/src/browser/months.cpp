// Local calendar months of modification times, and the month list of a
// folder; see pages.h.
#include <algorithm>
#include <limits>

#include "sorvane/base/saturating.h"
#include "sorvane/desktop/pages.h"

namespace sorvane::browser {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Division rounded towards minus infinity.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if (value % divisor < 0) --quotient;
  return quotient;
}

// The proleptic Gregorian (year, month) of day `days`, day 0 being
// 1970-01-01. Eras of 400 years starting on March 1st make the leap day the
// last day of the year. |days| is below 2^47 here, so nothing overflows.
YearMonth civil_month(std::int64_t days) {
  const std::int64_t z = days + 719'468;  // days since 0000-03-01
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t day_of_era = z - era * 146'097;  // 0 .. 146096
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;  // 0 .. 399
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March .. 11 = February
  const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return YearMonth{year, static_cast<std::uint32_t>(month)};
}

}  // namespace

YearMonth local_month(std::int64_t modified, std::int32_t utc_offset_minutes) {
  const std::int64_t local = saturating_add(modified, std::int64_t{utc_offset_minutes} * 60);
  return civil_month(floor_div(local, kSecondsPerDay));
}

std::expected<std::vector<std::string>, BrowseError> months(const FolderBrowser& browser,
                                                            std::string_view folder_id,
                                                            std::int32_t utc_offset_minutes) {
  const Folder* folder = browser.find(folder_id);
  if (folder == nullptr) return std::unexpected(BrowseError::FolderUnavailable);
  const SharedListing listing = folder->listing();

  std::vector<YearMonth> found;
  found.reserve(listing->entries.size());
  for (const ImageEntry& entry : listing->entries) {
    if (entry.modified) found.push_back(local_month(*entry.modified, utc_offset_minutes));
  }
  std::sort(found.begin(), found.end(), std::greater<>());
  found.erase(std::unique(found.begin(), found.end()), found.end());

  std::vector<std::string> texts;
  texts.reserve(found.size());
  for (const YearMonth& month : found) {
    if (month.year >= 0 && month.year <= 9'999) texts.push_back(month_text(month.year, month.month));
  }
  return texts;
}

}  // namespace sorvane::browser
