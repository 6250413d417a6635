/*
 * Checks the text form of a pile, its parsing and its comparison. Pile::parse must turn exact text
 * into a value or nullopt, and text() must produce what parse accepts. month_text is also called
 * directly, with years outside the four digits that parse takes.
 */
#include "sorvane/desktop/pile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace sorvane::browser {
namespace {

TEST(PileParse, AcceptsTheThreeFormsAndNothingElse) {
  struct Case {
    const char* name;
    // Held as std::string so the length travels with the bytes: the embedded NUL case is 12 bytes
    // long, and a plain C string would end at the NUL and read as the valid "screenshots".
    std::string text;
    std::optional<Pile> expected;
  };
  const Case cases[] = {
      {"screenshots", "screenshots", Pile::screenshots()},
      {"big videos", "big_videos", Pile::big_videos()},
      {"a month", "month:2024-03", Pile::month_of(2024, 3)},
      {"year zero", "month:0000-01", Pile::month_of(0, 1)},
      {"largest year", "month:9999-12", Pile::month_of(9999, 12)},
      {"capital letter", "Screenshots", std::nullopt},
      {"trailing space", "screenshots ", std::nullopt},
      {"one-digit month", "month:2024-3", std::nullopt},
      {"month 13", "month:2024-13", std::nullopt},
      {"month 0", "month:2024-00", std::nullopt},
      {"two-digit year", "month:24-03", std::nullopt},
      {"signed year", "month:+024-03", std::nullopt},
      {"month with trailing space", "month:2024-03 ", std::nullopt},
      {"five-digit year", "month:12024-03", std::nullopt},
      {"wrong separator", "month:2024/03", std::nullopt},
      {"prefix only", "month:", std::nullopt},
      {"capital prefix", "Month:2024-03", std::nullopt},
      {"empty", "", std::nullopt},
      {"embedded NUL", std::string("screenshots\0", 12), std::nullopt},
      {"non-ASCII digit", "month:2024-0\xd9\xa3", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pile::parse(c.text), c.expected) << c.name;
  }
}

TEST(PileText, RoundTripsThroughParse) {
  // Years 7 and 0 need padding to survive the trip, because parse rejects a year shorter than four
  // digits.
  const Pile piles[] = {Pile::screenshots(), Pile::big_videos(), Pile::month_of(2024, 3), Pile::month_of(7, 11),
                        Pile::month_of(0, 1)};
  for (const Pile& pile : piles) {
    const std::string text = pile.text();
    EXPECT_EQ(Pile::parse(text), pile) << text;
  }
  // The loop only compares text() with parse; these literals pin the spelling itself.
  EXPECT_EQ(Pile::month_of(7, 11).text(), "month:0007-11");
  EXPECT_EQ(Pile::big_videos().text(), "big_videos");
}

// The minus sign counts towards the width of four, so -5 gives "-005", while longer years are
// printed whole. The smallest int64 has no positive counterpart, so negating it to get its digits
// would overflow.
TEST(PileText, MonthTextPadsLikeAFourWideField) {
  struct Case {
    std::int64_t year;
    std::uint32_t month;
    const char* expected;
  };
  const Case cases[] = {
      {2024, 3, "2024-03"},
      {0, 12, "0000-12"},
      {12345, 1, "12345-01"},
      {-5, 6, "-005-06"},
      {-12345, 6, "-12345-06"},
      {std::numeric_limits<std::int64_t>::min(), 1, "-9223372036854775808-01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(month_text(c.year, c.month), c.expected) << c.year;
  }
}

TEST(PileOrder, DifferentPilesAreDifferentCacheKeys) {
  EXPECT_NE(Pile::screenshots(), Pile::big_videos());
  // This pair differs only in month and the next only in year, so equality has to look at both.
  EXPECT_NE(Pile::month_of(2024, 3), Pile::month_of(2024, 4));
  EXPECT_NE(Pile::month_of(2024, 3), Pile::month_of(2023, 3));
  EXPECT_LT(Pile::screenshots(), Pile::month_of(0, 1));
}

}  // namespace
}  // namespace sorvane::browser
