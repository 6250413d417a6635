/*
 * Splits a duration into fixed-length segments and writes the HLS VOD playlist that lists them as
 * 0.ts, 1.ts and so on. playlist() and segment_duration_ms() both take their count from
 * segment_count(), so the entries and their lengths agree. valid_key() stands apart and checks a
 * key's length and hex digits.
 */
#include <algorithm>
#include <cstdint>
#include <string>

#include "sorvane/desktop/playback.h"

namespace sorvane::playback {

std::uint32_t segment_count(std::uint64_t duration_ms) {
  const std::uint64_t counted = duration_ms < kIgnoredTailMs ? 0 : duration_ms - kIgnoredTailMs;
  // Rounded up without adding first, so that no duration can overflow.
  const std::uint64_t n = counted / kSegmentMs + (counted % kSegmentMs != 0 ? 1 : 0);
  // Even a zero duration yields one segment, so count - 1 in segment_duration_ms() cannot wrap.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, kMaxSegments));
}

std::uint64_t segment_duration_ms(std::uint64_t duration_ms, std::uint32_t index) {
  const std::uint32_t count = segment_count(duration_ms);
  if (index + 1 < count) return kSegmentMs;
  const std::uint64_t before = static_cast<std::uint64_t>(count - 1) * kSegmentMs;
  // Reached only for a zero duration, whose single segment is given 1 ms.
  if (duration_ms <= before) return 1;
  // The minimum cuts off the tail that segment_count() ignored and whatever lies past
  // kMaxSegments.
  return std::min(duration_ms - before, kSegmentMs);
}

std::string playlist(std::uint64_t duration_ms) {
  const std::uint32_t count = segment_count(duration_ms);
  std::string out =
      "#EXTM3U\n"
      "#EXT-X-VERSION:3\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-TARGETDURATION:" +
      std::to_string(kSegmentMs / 1000) +
      "\n"
      "#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n";
  out.reserve(out.size() + static_cast<std::size_t>(count) * 24 + 16);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t ms = segment_duration_ms(duration_ms, i);
    const std::uint64_t frac = ms % 1000;
    out += "#EXTINF:";
    out += std::to_string(ms / 1000);
    out += '.';
    // Three digits with leading zeros: 4050 ms gives 4.050, not 4.50.
    out += static_cast<char>('0' + frac / 100);
    out += static_cast<char>('0' + frac / 10 % 10);
    out += static_cast<char>('0' + frac % 10);
    out += ",\n";
    out += std::to_string(i);
    out += ".ts\n";
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

bool valid_key(std::string_view key) {
  if (key.size() < kMinKeyLength || key.size() > kMaxKeyLength) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace sorvane::playback
