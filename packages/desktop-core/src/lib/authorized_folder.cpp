/*
 * Pins a chosen folder as a canonical path and an open descriptor, then reaches entries below it
 * under confinement checks. `authorize` sets up both; the other methods depend on them.
 * `resolve_existing` works on path strings, while opening a file and listing directories go
 * through the descriptor, so these two stay with the same directory even if its path is renamed.
 */
#include "sorvane/desktop/authorized_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fs_internal.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/base/text.h"

namespace sorvane {
namespace {

std::unexpected<SafetyError> io(IoError error) { return std::unexpected(SafetyError::io(std::move(error))); }
std::unexpected<SafetyError> fail(SafetyErrorKind kind) { return std::unexpected(SafetyError(kind)); }

std::expected<std::string, IoError> canonicalize(std::string_view path) {
  auto c_path = fsops::to_c_path(path);
  if (!c_path) return std::unexpected(c_path.error());
  // With a null buffer `realpath` allocates the result, hence the `free` below. It fails when a
  // component is missing, so only existing paths resolve.
  char* resolved = ::realpath(c_path->c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(IoError::last_os());
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

std::expected<AuthorizedFolder, SafetyError> AuthorizedFolder::authorize(std::string_view chosen_path) {
  auto canonical = canonicalize(chosen_path);
  if (!canonical) return io(canonical.error());
  // The underlying error is dropped on purpose: a folder that vanished or
  // cannot be examined is, to the user, not a folder.
  auto status = fsops::status_path(*canonical, /*follow=*/true);
  if (!status || status->type != fsops::EntryType::Directory) return fail(SafetyErrorKind::NotADirectory);
  // O_DIRECTORY makes the open itself fail if a non-directory took this path after the status
  // check.
  int fd = ::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io(IoError::last_os());
  return AuthorizedFolder(std::move(*canonical), std::make_shared<const UniqueFd>(fd));
}

std::expected<std::string, SafetyError> AuthorizedFolder::resolve_existing(std::string_view relative_path) const {
  // Accepts "a//b" as a, b; "/a", "../a" and "./a" give no names. An empty path gives an empty
  // list and is refused too.
  auto names = fsops::normal_names(relative_path);
  if (!names || names->empty()) return fail(SafetyErrorKind::InvalidRelativePath);

  auto root_status = fsops::status_path(root_, /*follow=*/false);
  if (!root_status) return io(root_status.error());
  if (root_status->type == fsops::EntryType::Symlink) return fail(SafetyErrorKind::LinkNotAllowed);

  std::string path = root_;
  // No-follow covers just the last component of a path, so "a/b" is checked as root/a, then
  // root/a/b; one check of the full path would miss a link at a.
  for (std::string_view name : *names) {
    path = fsops::join_path(path, name);
    auto status = fsops::status_path(path, /*follow=*/false);
    if (!status) return io(status.error());
    if (status->type == fsops::EntryType::Symlink) return fail(SafetyErrorKind::LinkNotAllowed);
  }

  auto canonical = canonicalize(path);
  if (!canonical) return io(canonical.error());
  // Compares whole components, so root "/d/docs" does not match "/d/docs2/x". It also catches a
  // link that appeared after the walk and led `realpath` elsewhere.
  if (!fsops::path_starts_with(*canonical, root_)) return fail(SafetyErrorKind::OutsideAuthorizedFolder);
  return std::move(*canonical);
}

std::expected<UniqueFd, SafetyError> AuthorizedFolder::open_confined_regular_file(
    std::string_view relative_path) const {
  auto examined = fsops::status_beneath(handle(), relative_path);
  if (!examined) return io(examined.error());
  if (examined->type == fsops::EntryType::Symlink) return fail(SafetyErrorKind::LinkNotAllowed);
  if (examined->type != fsops::EntryType::RegularFile) return fail(SafetyErrorKind::NotAFile);

  // O_NOFOLLOW and O_NONBLOCK: a link or a FIFO put in place after the check
  // is neither followed nor waited on.
  auto opened = fsops::open_beneath(handle(), relative_path, /*directory=*/false, O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return io(opened.error());
  // Asks the open descriptor, so the answer concerns the very file returned, whatever the name
  // refers to by now.
  auto status = fsops::status_fd(opened->get());
  if (!status) return io(status.error());
  if (status->type == fsops::EntryType::Symlink) return fail(SafetyErrorKind::LinkNotAllowed);
  if (status->type != fsops::EntryType::RegularFile) return fail(SafetyErrorKind::NotAFile);
  return std::move(*opened);
}

std::expected<AuthorizedFolder::ChildDirectories, SafetyError> AuthorizedFolder::list_child_directories(
    std::size_t scan_limit, std::size_t name_limit) const {
  auto listing = fsops::DirListing::open(handle());
  if (!listing) return io(listing.error());

  ChildDirectories result;
  std::size_t taken = 0;
  while (auto entry = listing->next()) {
    // Tested before counting: with a limit of 3, three entries are a full scan and a fourth sets
    // `truncated`. Files, hidden names and read errors count as well.
    if (taken == scan_limit) {
      result.truncated = true;
      break;
    }
    ++taken;
    if (!*entry) continue;
    const fsops::DirEntry& item = **entry;
    if (!item.type_reported || item.type != fsops::EntryType::Directory) continue;
    if (item.name.empty() || item.name.front() == '.' || !is_valid_utf8(item.name)) continue;
    result.names.push_back(item.name);
  }

  // char_traits<char> compares as unsigned bytes: plain byte order.
  std::stable_sort(result.names.begin(), result.names.end());
  // Cutting after the sort keeps the smallest names scanned: b, c, a with a limit of 2 gives a, b.
  if (result.names.size() > name_limit) {
    result.names.resize(name_limit);
    result.truncated = true;
  }
  return result;
}

}  // namespace sorvane
