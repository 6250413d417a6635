// Destination subfolders for the interface: listing and creating them. The
// directory listing and the creation run without any workspace lock (the
// browser lock is held only while the folder's handle is copied).
#include <cerrno>

#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/safe_names.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"

namespace sorvane::workspace {

std::expected<void, WorkspaceError> Desktop::create_child_dir(std::string_view folder_id, std::string_view name) {
  auto opened = folder(folder_id);
  if (!opened) return std::unexpected(WorkspaceError::UnknownFolder);
  if (!validate_filename(name)) return std::unexpected(WorkspaceError::InvalidName);
  // Made beneath the folder's own handle: a link anywhere on the way, or the
  // folder having moved, never puts the new folder outside it.
  auto made = fsops::mkdir_beneath(opened->handle(), name, 0777);
  if (!made) {
    return std::unexpected(made.error().os_code() == EEXIST ? WorkspaceError::AlreadyExists
                                                            : WorkspaceError::FolderUncreatable);
  }
  return {};
}

std::expected<std::vector<std::string>, WorkspaceError> Desktop::subfolders(std::string_view folder_id) {
  auto opened = folder(folder_id);
  if (!opened) return std::unexpected(WorkspaceError::UnknownFolder);
  std::vector<std::string> names;
  for (DestinationInfo& info : bridge::list_destinations(*opened)) names.push_back(std::move(info.name));
  return names;
}

std::expected<std::vector<std::string>, WorkspaceError> Desktop::create_subfolder(std::string_view folder_id,
                                                                                  std::string_view proposed) {
  auto name = bridge::validate_new_folder_name(proposed);
  if (!name) return std::unexpected(WorkspaceError::InvalidName);
  auto gate = bridge::lock(workspace_gate_);
  if (!gate) return std::unexpected(gate.error());
  if (auto made = create_child_dir(folder_id, *name); !made) return std::unexpected(made.error());
  return subfolders(folder_id);
}

}  // namespace sorvane::workspace
