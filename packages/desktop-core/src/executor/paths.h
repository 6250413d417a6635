// Path splitting shared by the executor's sources; not part of the public API.
#pragma once

#include <optional>
#include <string_view>

#include "sorvane/desktop/fsops.h"

namespace sorvane::executor::detail {

// `relative` split into everything before its last component (empty for a
// single component) and that component; nothing when there is no component.
struct Split {
  std::string_view parent;
  fsops::Component last;
};
inline std::optional<Split> split_last(std::string_view relative) {
  const auto parts = fsops::components(relative);
  if (parts.empty()) return std::nullopt;
  const auto& last = parts.back();
  // Components are views into `relative`, so the parent is the text before
  // the last one (trailing separators add nothing).
  const auto offset = static_cast<std::size_t>(last.text.data() - relative.data());
  return Split{last.kind == fsops::ComponentKind::RootDir ? std::string_view() : relative.substr(0, offset), last};
}

}  // namespace sorvane::executor::detail
