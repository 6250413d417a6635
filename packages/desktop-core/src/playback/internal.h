// Helpers shared by the playback sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvane::playback {

// `folder` + "/" + `name` (no doubled slash).
std::string join(std::string_view folder, std::string_view name);
// "<index>.ts".
std::string segment_name(std::uint32_t index);

}  // namespace sorvane::playback
