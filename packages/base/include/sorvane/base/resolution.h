// Resolution: the preview size a phone or the desktop interface asks for. The
// order is significant: the position picks the longest side of the preview.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvane {

enum class Resolution : std::uint8_t { Thumbnail = 0, Detail = 1, Full = 2 };

// The longest side of a preview at this resolution: 384, 2048 or 3840 pixels.
constexpr std::uint32_t resolution_box(Resolution r) {
  switch (r) {
    case Resolution::Thumbnail: return 384;
    case Resolution::Detail: return 2048;
    case Resolution::Full: return 3840;
  }
  return 384;
}

// "thumbnail", "detail", "full".
constexpr std::string_view resolution_text(Resolution r) {
  switch (r) {
    case Resolution::Thumbnail: return "thumbnail";
    case Resolution::Detail: return "detail";
    case Resolution::Full: return "full";
  }
  return "thumbnail";
}

constexpr std::optional<Resolution> parse_resolution(std::string_view text) {
  if (text == "thumbnail") return Resolution::Thumbnail;
  if (text == "detail") return Resolution::Detail;
  if (text == "full") return Resolution::Full;
  return std::nullopt;
}

}  // namespace sorvane
