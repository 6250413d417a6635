// Pile: a named subset of an open folder that a phone reviews on its own --
// the screenshots, every video (largest first), or the images of one calendar
// month in the viewer's time zone -- and its text id.
//
// Text ids: "screenshots", "big_videos", and "month:" followed by a month text
// "YYYY-MM" (the year zero-padded to at least four digits, the month to two).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane::browser {

struct Pile {
  // The value of each kind is its fixed position.
  enum class Kind : std::uint8_t { Screenshots = 0, BigVideos = 1, Month = 2 };

  Kind kind = Kind::Screenshots;
  // Only meaningful for Month; always 0 for the other kinds, so that equal
  // piles compare equal (the folder's pile cache is keyed by Pile).
  std::int64_t year = 0;
  std::uint32_t month = 0;  // 1 to 12 for Month

  static constexpr Pile screenshots() { return Pile{Kind::Screenshots, 0, 0}; }
  static constexpr Pile big_videos() { return Pile{Kind::BigVideos, 0, 0}; }
  static constexpr Pile month_of(std::int64_t year, std::uint32_t month) { return Pile{Kind::Month, year, month}; }

  // Reads a text id, byte by byte and case-sensitively, with no trimming:
  // exactly "screenshots", exactly "big_videos", or "month:" followed by
  // exactly four ASCII digits, "-" and exactly two ASCII digits whose value
  // lies in 1 to 12. Anything else gives nothing.
  static std::optional<Pile> parse(std::string_view text);

  // The text id; parse(text()) gives the pile back for every pile parse can
  // produce.
  std::string text() const;

  friend constexpr auto operator<=>(const Pile&, const Pile&) = default;
};

// "{:04}-{:02}": the year zero-padded to four characters (a negative year
// keeps its sign in front of the padding, as in "-005"; longer years are not
// cut) and the month to two digits.
std::string month_text(std::int64_t year, std::uint32_t month);

}  // namespace sorvane::browser
