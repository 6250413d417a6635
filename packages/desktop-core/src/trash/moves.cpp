// Moving a reviewed file into a Trash folder and back: one rename that never
// replaces anything, proven by snapshots on both sides of it.
#include <array>
#include <cstdint>
#include <span>

#include "internal.h"
#include "sorvane/base/random.h"
#include "sorvane/base/text.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/trash.h"

namespace sorvane {
namespace {

std::unexpected<TrashError> fail(TrashError error) { return std::unexpected(std::move(error)); }

// A name in a folder is at most this long on Linux; a longer rename fails.
constexpr std::size_t kMaxNameBytes = 255;
// The UUID's 32 hex digits and the "-" after them.
constexpr std::size_t kTokenPrefixBytes = 33;
// The most of the name a token keeps: the token, and the desktop's record
// beside it ("<token>.trashinfo"), must each still be one name. A name may
// be up to 255 bytes, and its display form up to three times that.
constexpr std::size_t kMaxTokenNameBytes = kMaxNameBytes - kTokenPrefixBytes - trash::internal::kInfoSuffix.size();

// "{UUID v4 as 32 lowercase hex digits}-{name in display form}", the name
// cut to whole characters where it would make either name too long. The
// random part keeps two moves of equally named files apart; should it ever
// collide, the exclusive rename refuses instead of replacing. The token is
// only where the item lies: the receipt and the outcome keep the exact
// original path, which undo and the desktop's Trash give back.
std::expected<std::string, TrashError> make_token(std::string_view name) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = fill_random(std::span<std::uint8_t>(bytes)); !filled) {
    return fail(TrashError(SafetyError::io(filled.error())));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string display = utf8_lossy(name);
  return hex_lower(std::span<const std::uint8_t>(bytes)) + "-" +
         std::string(utf8_prefix(display, kMaxTokenNameBytes));
}

bool writes_trash_info(std::string_view provider) {
  return provider == trash::kUserTrash || provider == trash::kVolumeTrash;
}

}  // namespace

namespace trash {

std::expected<ParentDir, TrashError> parent_dir(const AuthorizedFolder& folder, std::string_view relative) {
  auto parts = fsops::components(relative);
  if (parts.empty() || parts.back().kind != fsops::ComponentKind::Normal) {
    return fail(TrashError::move_failed("path has no file name"));
  }
  const std::string_view name = parts.back().text;
  // Everything before the last name (trailing separators included, which
  // add nothing); empty for a single name, which is the folder itself.
  const std::string_view parent = relative.substr(0, static_cast<std::size_t>(name.data() - relative.data()));
  auto dir = fsops::open_confined_dir(folder, parent);
  if (!dir) return fail(dir.error());
  return ParentDir{std::move(*dir), std::string(name)};
}

std::expected<TrashReceipt, TrashError> move_into(const AuthorizedFolder& trash_folder,
                                                  const AuthorizedFolder& folder, const FileSnapshot& before,
                                                  std::string_view provider) {
  if (auto intact = folder.verify_unchanged(before); !intact) return fail(intact.error());
  auto source = parent_dir(folder, before.relative_path);
  if (!source) return std::unexpected(source.error());
  auto token = make_token(source->name);
  if (!token) return std::unexpected(token.error());
  auto destination = fsops::open_confined_dir(trash_folder, "");
  if (!destination) return fail(destination.error());
  if (auto moved = fsops::rename_noreplace(source->dir, source->name, *destination, *token); !moved) {
    return fail(moved.error());
  }

  // From here on the item stays in the Trash under its token, whatever
  // happens: moving it back unverified could do more harm than leaving it.
  auto arrived = trash_folder.snapshot_after_rename(*token, before);
  if (!arrived) return fail(arrived.error());
  if (!arrived->same_file_as(before)) {
    return fail(TrashError::move_failed("the file in Trash does not match the reviewed file"));
  }
  // The receipt is recorded as applied next: the move must survive a crash first.
  if (auto synced = fsops::sync_rename(source->dir, *destination); !synced) return fail(synced.error());

  TrashReceipt receipt;
  receipt.provider = std::string(provider);
  receipt.location = fsops::join_path(trash_folder.root(), *token);
  receipt.token = std::move(*token);
  receipt.snapshot = arrived->encode();
  receipt.restorable = true;
  return receipt;
}

}  // namespace trash

std::expected<TrashReceipt, TrashError> CompositeTrash::move_to_trash(const AuthorizedFolder& folder,
                                                                      const FileSnapshot& before) const {
  const std::string original = fsops::join_path(folder.root(), before.relative_path);

  // A later Trash is tried only while the file is provably intact in its
  // place; otherwise the failure that left it changed or gone is the answer.
  if (user_) {
    auto receipt = trash::move_into(*user_, folder, before, trash::kUserTrash);
    if (receipt) {
      trash::internal::write_trash_info(*user_, receipt->token, original);
      return receipt;
    }
    if (!folder.verify_unchanged(before)) return receipt;
  }

  std::optional<std::string> volume_failure;
  auto volume = volume_for_move(folder.root());
  if (!volume) {
    volume_failure = volume.error();
  } else if (*volume) {
    auto receipt = trash::move_into(**volume, folder, before, trash::kVolumeTrash);
    if (receipt) {
      trash::internal::write_trash_info(**volume, receipt->token, original);
      return receipt;
    }
    if (!folder.verify_unchanged(before)) return receipt;
    volume_failure = receipt.error().text();
  }
  if (volume_failure) volume_failure = trash::with_disk_access_hint(std::move(*volume_failure));

  if (!staged_) return fail(TrashError::unavailable("no verified Trash folder is configured"));
  auto receipt = trash::move_into(*staged_, folder, before, trash::kStaged);
  if (receipt || !volume_failure) return receipt;
  return fail(TrashError::of(receipt.error().kind(), receipt.error().detail() + "; disk Trash: " + *volume_failure));
}

namespace {

// True when the opened Trash folder still stands at its path (the same
// directory, not one made again in its place).
bool still_in_place(const AuthorizedFolder& trash_folder) {
  auto at_path = fsops::status_path(trash_folder.root(), /*follow=*/false);
  auto held = fsops::status_fd(trash_folder.handle());
  return at_path && held && at_path->type == fsops::EntryType::Directory && at_path->device == held->device &&
         at_path->inode == held->inode;
}

// True when a restore's revalidation `failure` means the item is no longer
// in its Trash folder: emptied from the Trash, so there is nothing to look
// for. A not-found is the item's own only while its folder still stands; a
// folder gone or replaced as a whole may hold the item elsewhere.
bool item_gone(const AuthorizedFolder& trash_folder, const SafetyError& failure) {
  const IoError* io = failure.io_error();
  return io != nullptr && io->is_not_found() && still_in_place(trash_folder);
}

}  // namespace

std::expected<void, TrashError> CompositeTrash::restore(const AuthorizedFolder& folder, const TrashReceipt& receipt,
                                                        std::string_view before_path) const {
  std::optional<AuthorizedFolder> trash_folder;
  if (receipt.provider == trash::kUserTrash) {
    trash_folder = user_;
  } else if (receipt.provider == trash::kStaged) {
    trash_folder = staged_;
  } else if (receipt.provider == trash::kVolumeTrash) {
    // A restore only looks: a Trash made now would hold nothing to give back.
    auto volume = volume_trash_in_place(folder.root());
    if (!volume) return fail(TrashError::unavailable("disk Trash: " + trash::with_disk_access_hint(volume.error())));
    if (volume->missing && receipt.restorable) return fail(TrashError::unavailable(std::string(trash::kItemGone)));
    trash_folder = std::move(volume->folder);
  }
  if (!trash_folder || !receipt.restorable) {
    return fail(
        TrashError::unavailable("restore is not offered; recover it manually from " + utf8_lossy(receipt.location)));
  }

  auto expected = trash_folder->decode_snapshot(receipt.token, receipt.snapshot);
  if (!expected) return fail(SafetyError(SafetyErrorKind::ChangedSinceReview));
  if (auto intact = trash_folder->verify_unchanged(*expected); !intact) {
    if (item_gone(*trash_folder, intact.error())) return fail(TrashError::unavailable(std::string(trash::kItemGone)));
    return fail(intact.error());
  }
  auto destination = trash::parent_dir(folder, before_path);
  if (!destination) return std::unexpected(destination.error());
  auto source = fsops::open_confined_dir(*trash_folder, "");
  if (!source) return fail(source.error());
  if (auto moved = fsops::rename_noreplace(*source, receipt.token, destination->dir, destination->name); !moved) {
    return fail(moved.error());
  }
  if (writes_trash_info(receipt.provider)) trash::internal::remove_trash_info(*trash_folder, receipt.token);
  // The caller records the undo next: the file's return must survive a crash first.
  if (auto synced = fsops::sync_rename(*source, destination->dir); !synced) return fail(synced.error());
  return {};
}

}  // namespace sorvane
