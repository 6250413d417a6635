// The folder side of the window: opening, listing, rescanning and forgetting
// folders, their destination subfolders, previews and the disk-access check.
#include <string>
#include <utility>

#include "sorvane/app/command_bodies.h"
#include "sorvane/app/records.h"
#include "sorvane/pairing/host.h"
#include "sorvane/workspace/desktop.h"
#include "sorvane/workspace/error.h"

namespace sorvane::app {

namespace {

// Turns a workspace error code into the text that becomes the command's error answer.
std::unexpected<std::string> failure(workspace::WorkspaceError error) {
  return std::unexpected(std::string(workspace::error_text(error)));
}

// Dereferences both pointers unchecked, so the state and its desktop must be set before a command
// runs. The state is const, yet the Desktop reached through it is not.
workspace::Desktop& desktop(const CommandEnv& env) { return *env.state->desktop; }

}  // namespace

// Runs in three steps: pick, authorize, share. A failure in an earlier step returns before the
// later ones, so a folder that was not authorized is not shared.
CommandResult choose_folder_command(const Args&, const CommandEnv& env) {
  const PickResult picked = env.picker->pick_folder(kChooseFolderTitle);
  switch (picked.outcome) {
    case PickResult::Outcome::Cancelled:
      // Cancelling counts as success with a null value, which lets the page tell it apart from an
      // error.
      return Json{json_null()};
    case PickResult::Outcome::NotLocal:
      return std::unexpected(std::string(kNotLocalFolderText));
    case PickResult::Outcome::Chosen:
      break;
  }
  // From here on the outcome is Chosen, the one case that leaves the switch without returning, so
  // only then is the path used.
  auto listing = desktop(env).authorize_selection(picked.path);
  if (!listing) return failure(listing.error());
  // The folder stays open and remembered even when the phones cannot be told:
  // choosing it again shares it again.
  if (!env.state->pairing->share_folder((*listing)->id)) return std::unexpected(std::string(kFolderNotSharedText));
  return Json{to_json(*listing)};
}

CommandResult list_folders_command(const Args&, const CommandEnv& env) {
  auto listings = desktop(env).listings();
  if (!listings) return failure(listings.error());
  return Json{to_json_array(*listings)};
}

// Answers with the new listing in the same shape as choose_folder_command gives, so the caller
// needs no second request.
CommandResult rescan_folder_command(const Args& args, const CommandEnv& env) {
  auto listing = desktop(env).rescan(args.string("folderId"));
  if (!listing) return failure(listing.error());
  return Json{to_json(*listing)};
}

CommandResult list_subfolders_command(const Args& args, const CommandEnv& env) {
  auto names = desktop(env).subfolders(args.string("folderId"));
  if (!names) return failure(names.error());
  return Json{to_json_array(*names)};
}

// Success gives an array of names, as list_subfolders_command does, not just the name that was
// added.
CommandResult create_subfolder_command(const Args& args, const CommandEnv& env) {
  auto names = desktop(env).create_subfolder(args.string("folderId"), args.string("name"));
  if (!names) return failure(names.error());
  return Json{to_json_array(*names)};
}

// There is nothing to report beyond success, so the value is null; a failure takes the error path
// instead.
CommandResult revoke_folder_command(const Args& args, const CommandEnv& env) {
  if (auto revoked = desktop(env).revoke_folder(args.string("folderId")); !revoked) return failure(revoked.error());
  return Json{json_null()};
}

CommandResult image_preview_command(const Args& args, const CommandEnv& env) {
  auto preview = desktop(env).preview_for_ui(args.string("folderId"), args.string("imageId"), args.boolean("detail"));
  if (!preview) return failure(preview.error());
  // from_jpeg copies the bytes into a data URL string, so the answer does not refer to preview
  // after this returns.
  return Json{to_json(PreviewInfo::from_jpeg(preview->bytes, preview->width, preview->height))};
}

// Blocked access is a normal answer here: true or false both succeed, and an error means the check
// itself could not be made.
CommandResult disk_access_blocked_command(const Args& args, const CommandEnv& env) {
  auto blocked = desktop(env).disk_access_blocked(args.string("folderId"));
  if (!blocked) return failure(blocked.error());
  return Json{json_bool(*blocked)};
}

// A Synchronous row, so this runs on the thread that called dispatch and holds it until open_trash
// returns.
CommandResult open_trash_command(const Args&, const CommandEnv& env) {
  if (auto opened = desktop(env).open_trash(); !opened) return failure(opened.error());
  return Json{json_null()};
}

CommandResult open_disk_access_settings_command(const Args&, const CommandEnv& env) {
  if (auto opened = desktop(env).open_disk_access_settings(); !opened) return failure(opened.error());
  return Json{json_null()};
}

}  // namespace sorvane::app
