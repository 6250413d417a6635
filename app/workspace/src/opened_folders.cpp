// Opened folders: choosing one, reopening the remembered ones at start-up,
// rescanning, revoking, and the reads of which folders are open. No scan and
// no file-system work runs under the browser lock; the gate is held by every
// change (the reopen thread holds it only to re-check and attach).
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/base/clock.h"
#include "sorvane/base/process.h"
#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/trash.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"

namespace sorvane::workspace {

std::expected<Fetched, WorkspaceError> Desktop::fetch_folder(std::string_view path) {
  std::optional<browser::ScanJob> job;
  {
    auto browser = bridge::lock(folder_browser_);
    if (!browser) return std::unexpected(browser.error());
    auto selection = (*browser)->begin_selection(path);
    if (!selection) return std::unexpected(from_browse_error(selection.error()));
    if (auto* open = std::get_if<browser::AlreadyOpen>(&*selection)) return Fetched(std::move(*open));
    job.emplace(std::move(std::get<browser::ScanJob>(*selection)));
  }
  auto scanned = std::move(*job).run();
  if (!scanned) return std::unexpected(from_browse_error(scanned.error()));
  return Fetched(std::move(*scanned));
}

namespace {

// Attaches a fetched folder and remembers its root; the caller holds the gate.
// A folder that could not be remembered stays open with its session.
std::expected<browser::SharedListing, WorkspaceError> attach_and_remember(Desktop& desktop, Fetched fetched) {
  auto listing = desktop.attach(std::move(fetched));
  if (!listing) return listing;
  auto opened = desktop.folder((*listing)->id);
  if (!opened) return listing;
  const std::int64_t now = SystemClock().now_unix();
  if (auto remembered = desktop.folder_memory().grant(opened->root(), now); !remembered) {
    return std::unexpected(remembered.error());
  }
  return listing;
}

// Whether `child` is the directory that stands at `name` directly beneath
// `parent`'s handle: its canonical root is the parent's root joined with the
// name, and its handle is that very directory (a directory has one entry, so
// the same device and inode prove it is this child and no other).
bool is_direct_child(const AuthorizedFolder& parent, std::string_view name, const AuthorizedFolder& child) {
  if (!fsops::paths_equal(child.root(), fsops::join_path(parent.root(), name))) return false;
  auto entry = fsops::status_beneath(parent.handle(), name);
  if (!entry || entry->type != fsops::EntryType::Directory) return false;
  auto opened = fsops::status_beneath(child.handle(), "");
  return opened && opened->device == entry->device && opened->inode == entry->inode;
}

// The remembered paths that open the folder at `root` now, `root` itself
// always among them. The reopen opens each remembered path as it was stored,
// so a folder remembered before a parent of it moved (a link left in the old
// place) reopens under its new root from its old path; forgetting only the
// root would bring it back at the next start. A path that opens another
// folder, or none, is not this folder's to forget.
std::expected<std::vector<std::string>, WorkspaceError> remembered_paths_opening(FolderStore& store,
                                                                                 const std::string& root) {
  auto remembered = store.granted();
  if (!remembered) return std::unexpected(remembered.error());
  std::vector<std::string> paths{root};
  for (std::string& path : *remembered) {
    if (path == root) continue;
    auto opens = AuthorizedFolder::authorize(path);
    if (opens && opens->root() == root) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace

std::expected<browser::SharedListing, WorkspaceError> Desktop::authorize_selection(std::string_view path) {
  auto gate = bridge::lock(workspace_gate_);
  if (!gate) return std::unexpected(gate.error());
  auto fetched = fetch_folder(path);
  if (!fetched) return std::unexpected(fetched.error());
  return attach_and_remember(*this, std::move(*fetched));
}

std::expected<browser::SharedListing, WorkspaceError> Desktop::authorize_subfolder(const AuthorizedFolder& parent,
                                                                                   std::string_view name) {
  const std::string child_path = fsops::join_path(parent.root(), name);
  // A plain link at the name is turned away before anything is scanned; the
  // check after the scan is the one that closes the race.
  std::error_code error;
  const auto canonical = std::filesystem::canonical(child_path, error);
  if (error || !fsops::paths_equal(canonical.native(), child_path)) {
    return std::unexpected(WorkspaceError::FolderAccessUnavailable);
  }
  auto gate = bridge::lock(workspace_gate_);
  if (!gate) return std::unexpected(gate.error());
  if (options_.before_subfolder_fetch_for_test) options_.before_subfolder_fetch_for_test(child_path);
  auto fetched = fetch_folder(child_path);
  if (!fetched) return std::unexpected(fetched.error());
  if (options_.after_subfolder_fetch_for_test) options_.after_subfolder_fetch_for_test(child_path);
  std::optional<AuthorizedFolder> child;
  if (const auto* open = std::get_if<browser::AlreadyOpen>(&*fetched)) {
    child = folder(open->listing->id);
  } else {
    child = std::get<browser::Folder>(*fetched).root();
  }
  if (!child || !is_direct_child(parent, name, *child)) return std::unexpected(WorkspaceError::FolderAccessUnavailable);
  return attach_and_remember(*this, std::move(*fetched));
}

std::expected<std::thread, WorkspaceError> Desktop::reopen_in_background(std::shared_ptr<Desktop> desktop) {
  try {
    return std::thread([desktop = std::move(desktop)] {
      // Nothing may leave the thread; a failure inside a locked region has
      // poisoned that lock on its way out, which is all anyone learns of it.
      try {
        desktop->reopen_remembered();
      } catch (...) {
      }
    });
  } catch (...) {
    return std::unexpected(WorkspaceError::ReopenUnstartable);
  }
}

void Desktop::reopen_remembered() {
  auto remembered = folder_memory_.granted();
  if (!remembered) return;
  for (const std::string& path : *remembered) {
    auto fetched = fetch_folder(path);
    if (!fetched) continue;
    if (options_.after_reopen_fetch_for_test) options_.after_reopen_fetch_for_test(path);
    auto gate = bridge::lock(workspace_gate_);
    if (!gate) continue;
    // The folder may have been forgotten while it was scanned without the gate.
    auto still = folder_memory_.granted();
    if (!still || std::none_of(still->begin(), still->end(),
                               [&](const std::string& other) { return fsops::paths_equal(other, path); })) {
      continue;
    }
    (void)attach(std::move(*fetched));
  }
}

std::expected<browser::SharedListing, WorkspaceError> Desktop::rescan(std::string_view folder_id) {
  auto gate = bridge::lock(workspace_gate_);
  if (!gate) return std::unexpected(gate.error());
  std::optional<browser::ScanJob> job;
  {
    auto browser = bridge::lock(folder_browser_);
    if (!browser) return std::unexpected(browser.error());
    auto begun = (*browser)->begin_rescan(folder_id);
    if (!begun) return std::unexpected(from_browse_error(begun.error()));
    job.emplace(std::move(*begun));
  }
  auto scanned = std::move(*job).run();
  browser::SharedListing listing;
  {
    auto browser = bridge::lock(folder_browser_);
    if (!browser) return std::unexpected(browser.error());
    if (!scanned) {
      // The folder stays open, empty; its session waits for a scan that works.
      (*browser)->fail_rescan(folder_id);
      return std::unexpected(from_browse_error(scanned.error()));
    }
    auto finished = (*browser)->finish_rescan(std::move(*scanned));
    if (!finished) return std::unexpected(from_browse_error(finished.error()));
    listing = std::move(*finished);
  }
  if (auto dropped = drop_unlisted(folder_id); !dropped) return std::unexpected(dropped.error());
  return listing;
}

std::expected<void, WorkspaceError> Desktop::revoke_folder(std::string_view folder_id) {
  auto gate = bridge::lock(workspace_gate_);
  if (!gate) return std::unexpected(gate.error());
  // The rows go first: a store that fails leaves the folder open, remembered
  // and with its session; a folder is never left closed but remembered.
  if (auto opened = folder(folder_id)) {
    auto remembered = remembered_paths_opening(folder_memory_, opened->root());
    if (!remembered) return std::unexpected(remembered.error());
    if (auto forgot = folder_memory_.forget(*remembered, folder_id); !forgot) return forgot;
  }
  {
    auto browser = bridge::lock(folder_browser_);
    if (!browser) return std::unexpected(browser.error());
    (void)(*browser)->revoke(folder_id);
  }
  auto sessions = bridge::lock(open_sessions_);
  if (!sessions) return std::unexpected(sessions.error());
  if (auto it = (*sessions)->find(folder_id); it != (*sessions)->end()) (*sessions)->erase(it);
  return {};
}

std::expected<std::vector<browser::SharedListing>, WorkspaceError> Desktop::listings() {
  auto browser = bridge::lock(folder_browser_);
  if (!browser) return std::unexpected(browser.error());
  return (*browser)->listings();
}

std::expected<std::vector<pairing::DestinationView>, std::string> Desktop::folder_names() {
  auto browser = bridge::lock(folder_browser_);
  if (!browser) return std::unexpected(std::string(error_text(browser.error())));
  std::vector<pairing::DestinationView> names;
  for (auto& [id, name] : (*browser)->folder_names()) {
    names.push_back(pairing::DestinationView{std::move(id), std::move(name)});
  }
  return names;
}

std::expected<bool, WorkspaceError> Desktop::disk_access_blocked(std::string_view folder_id) {
  auto opened = folder(folder_id);
  if (!opened) return std::unexpected(WorkspaceError::FolderNotOpen);
  return CompositeTrash::disk_access_blocked(*opened);
}

std::expected<void, WorkspaceError> Desktop::open_disk_access_settings() {
  if (!spawn_and_reap(options_.settings_program, {"privacy"})) {
    return std::unexpected(WorkspaceError::SettingsUnopenable);
  }
  return {};
}

}  // namespace sorvane::workspace
