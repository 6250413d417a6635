// Path helpers shared by the executor's sources; not part of the public API.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/safety.h"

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

// The last sync before a move into a subfolder is recorded. The subfolder
// may be new -- made by this move, or by an earlier attempt that stopped
// before anything was synced, and nothing tells the two apart -- so the opened
// folder that holds it is synced too, or a crash could take the subfolder with
// the file after the journal called the move done. `source_parent` is the
// source's folder, relative: when that is the opened folder itself, the
// rename's own sync has already covered it and nothing more is paid.
inline std::expected<void, SafetyError> sync_destination_holder(const AuthorizedFolder& folder,
                                                                std::string_view source_parent) {
  if (fsops::components(source_parent).empty()) return {};
  auto holder = fsops::open_confined_dir(folder, "");
  if (!holder) return std::unexpected(holder.error());
  return fsops::sync_dir(*holder);
}

}  // namespace sorvane::executor::detail
