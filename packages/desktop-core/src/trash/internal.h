// Helpers shared by the Trash layer's sources; not part of the public API.
#pragma once

#include <string>
#include <string_view>

#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/snapshot.h"
#include "sorvane/desktop/trash.h"

namespace sorvane::trash::internal {

// A copy of the installed test hooks (empty members: real behaviour).
VolumeHooksForTest volume_hooks();

// The directory whose device stands for "the home directory's": $XDG_DATA_HOME
// when set, non-empty and absolute, else $HOME/.local/share; nothing when HOME
// is unset.
std::optional<std::string> data_home();

// "<mount>/.Trash-<uid>" and "<mount>/.Trash-<uid>/files" for the real uid.
struct VolumePaths {
  std::string trashes_name;  // ".Trash-<uid>"
  std::string trashes;
  std::string per_user;
};
VolumePaths volume_paths(std::string_view mount_point);

// The suffix of the desktop's record of an item: "<token>.trashinfo".
inline constexpr std::string_view kInfoSuffix = ".trashinfo";

// Writes "<name>.trashinfo" into the "info" folder beside `trash_folder`
// (created 0700 when missing, and then synced into the folder holding it;
// never through a link; only when owned by us).
// Best effort: every failure is dropped and leaves nothing half-written.
void write_trash_info(const AuthorizedFolder& trash_folder, std::string_view name,
                      std::string_view original_path);
// Removes "<name>.trashinfo" from that folder when it is a regular file. Best effort.
void remove_trash_info(const AuthorizedFolder& trash_folder, std::string_view name);

}  // namespace sorvane::trash::internal
