/*
 * Reads the system time as whole Unix seconds and formats such seconds as UTC text, splitting them
 * into a day number, turned into a calendar date, and a second of the day.
 */
#include "sorvane/base/clock.h"

#include <chrono>
#include <cstdio>

namespace sorvane {

std::int64_t SystemClock::now_unix() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // duration_cast truncates toward zero, so -0.5 s gives 0 as wanted; any
  // time before 1970 reads as 0.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

namespace clock {
namespace {

constexpr std::int64_t kMinSecs = -377'705'116'800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kMaxSecs = 253'402'300'799;   // 9999-12-31T23:59:59Z

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Howard Hinnant's days-to-civil conversion: closed form, exact for the
// proleptic Gregorian calendar with astronomical year numbering.
CivilDate civil_from_days(std::int64_t z) {
  // Counts days from 0000-03-01, so that a leap day ends its year; January and February then
  // belong to the year before, which the return corrects. Day 0 gives era 4, yoe 369, doy 306 and
  // mp 10: 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

}  // namespace

std::string format_utc(std::int64_t secs) {
  // Out-of-range times print as 1970-01-01T00:00:00Z.
  if (secs < kMinSecs || secs > kMaxSecs) secs = 0;
  std::int64_t days = secs / 86400;
  std::int64_t second_of_day = secs % 86400;
  // Division truncates toward zero, so times before 1970 borrow a day: -1 becomes day -1, second
  // 86399.
  if (second_of_day < 0) {
    second_of_day += 86400;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  const auto hour = second_of_day / 3600;
  const auto minute = (second_of_day % 3600) / 60;
  const auto second = second_of_day % 60;
  char text[32];
  // The range check above keeps the text within 21 characters, so `n` is its full length.
  const int n = std::snprintf(text, sizeof text, "%04lld-%02u-%02u""T%02lld:%02lld:%02lldZ",
                              static_cast<long long>(date.year), date.month, date.day, static_cast<long long>(hour),
                              static_cast<long long>(minute), static_cast<long long>(second));
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace clock
}  // namespace sorvane
