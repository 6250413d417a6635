/*
 * Checks UTC formatting against known calendar points, and the system and fixed clocks against
 * simple expectations.
 */
#include "sorvane/base/clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace sorvane {
namespace {

struct UtcCase {
  const char* name;
  std::int64_t secs;
  const char* text;
};

// Covers leap-year rules, 32-bit limits and both ends of the supported range, each end paired with
// the second just outside it. Times out of range are expected to give the epoch's text.
TEST(FormatUtc, MatchesTheCalendarAcrossTheRange) {
  // Negative times must round down to the earlier day: -1 is the last second of 1969-12-31, not
  // part of day 0. Years are padded to four characters with the sign included, hence "-001", while
  // -9999 takes five.
  const UtcCase cases[] = {
      {"epoch", 0, "1970-01-01T00:00:00Z"},
      {"one second", 1, "1970-01-01T00:00:01Z"},
      {"end of first day", 86'399, "1970-01-01T23:59:59Z"},
      {"second day", 86'400, "1970-01-02T00:00:00Z"},
      {"one second before", -1, "1969-12-31T23:59:59Z"},
      {"one day before", -86'400, "1969-12-31T00:00:00Z"},
      {"just past a day before", -86'401, "1969-12-30T23:59:59Z"},
      {"2000 is leap", 951'782'400, "2000-02-29T00:00:00Z"},
      {"2100 is not leap (end of Feb)", 4'107'542'399, "2100-02-28T23:59:59Z"},
      {"2100 is not leap (March)", 4'107'542'400, "2100-03-01T00:00:00Z"},
      {"recent", 1'700'000'000, "2023-11-14T22:13:20Z"},
      {"past 32 bits", 2'147'483'648, "2038-01-19T03:14:08Z"},
      {"32-bit minimum", -2'147'483'648, "1901-12-13T20:45:52Z"},
      {"last second of range", 253'402'300'799, "9999-12-31T23:59:59Z"},
      {"past the range", 253'402'300'800, "1970-01-01T00:00:00Z"},
      {"year zero", -62'167'219'200, "0000-01-01T00:00:00Z"},
      {"year zero is leap", -62'162'121'600, "0000-02-29T00:00:00Z"},
      {"year minus one", -62'167'219'201, "-001-12-31T23:59:59Z"},
      {"first second of range", -377'705'116'800, "-9999-01-01T00:00:00Z"},
      {"before the range", -377'705'116'801, "1970-01-01T00:00:00Z"},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00Z"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clock::format_utc(c.secs), c.text) << c.name;
  }
}

// Only a lower bound, 2023-11-14, can be checked against a running clock.
TEST(SystemClock, ReadsWholeSecondsSince1970) {
  const std::int64_t now = SystemClock().now_unix();
  EXPECT_GT(now, 1'700'000'000);
}

TEST(FixedClock, AnswersTheTimeItIsSet) {
  FixedClock clock(100);
  EXPECT_EQ(clock.now_unix(), 100);
  clock.advance(5);
  EXPECT_EQ(clock.now_unix(), 105);
}

}  // namespace
}  // namespace sorvane
