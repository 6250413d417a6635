// Pile text ids; see pile.h.
#include "sorvane/desktop/pile.h"

namespace sorvane::browser {
namespace {

constexpr std::string_view kScreenshots = "screenshots";
constexpr std::string_view kBigVideos = "big_videos";
constexpr std::string_view kMonthPrefix = "month:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of an all-digit text; the caller has checked every character.
std::uint32_t digits_value(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return value;
}

// Zero-padded decimal of an unsigned value to at least `width` digits.
std::string padded(std::uint64_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

}  // namespace

std::optional<Pile> Pile::parse(std::string_view text) {
  if (text == kScreenshots) return screenshots();
  if (text == kBigVideos) return big_videos();
  if (!text.starts_with(kMonthPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kMonthPrefix.size());
  // "YYYY-MM": exactly seven bytes.
  if (rest.size() != 7 || rest[4] != '-') return std::nullopt;
  const std::string_view year = rest.substr(0, 4);
  const std::string_view month = rest.substr(5, 2);
  for (char c : year) {
    if (!is_digit(c)) return std::nullopt;
  }
  for (char c : month) {
    if (!is_digit(c)) return std::nullopt;
  }
  const std::uint32_t month_value = digits_value(month);
  if (month_value < 1 || month_value > 12) return std::nullopt;
  return month_of(static_cast<std::int64_t>(digits_value(year)), month_value);
}

std::string Pile::text() const {
  switch (kind) {
    case Kind::Screenshots: return std::string(kScreenshots);
    case Kind::BigVideos: return std::string(kBigVideos);
    case Kind::Month: return std::string(kMonthPrefix) + month_text(year, month);
  }
  return std::string(kScreenshots);
}

std::string month_text(std::int64_t year, std::uint32_t month) {
  std::string out;
  if (year < 0) {
    // The sign takes one of the four places, as the "{:04}" format does.
    const std::uint64_t magnitude = static_cast<std::uint64_t>(-(year + 1)) + 1;  // no overflow at INT64_MIN
    out = "-" + padded(magnitude, 3);
  } else {
    out = padded(static_cast<std::uint64_t>(year), 4);
  }
  out += '-';
  out += padded(month, 2);
  return out;
}

}  // namespace sorvane::browser
