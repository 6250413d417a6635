// The Trash layer: where a reviewed file goes when an approved operation
// deletes it, how it gets there, and how it comes back.
//
// Three Trash folders, tried in this order for every move (provider names in
// quotes are stored in receipts and outcome records and must never change):
//   "user_trash"    the user's desktop Trash ($XDG_DATA_HOME/Trash/files),
//                   found once at start-up (and created then when missing);
//   "volume_trash"  the per-user Trash of the opened folder's volume
//                   (<mount>/.Trash-<uid>/files) when that volume is not the
//                   one holding $XDG_DATA_HOME; looked up anew, and created
//                   when missing, for every move and every restore;
//   "staged"        the application's own "trash" folder in its data folder.
//
// Every move, in either direction, is one rename within one volume that never
// replaces an existing name; nothing is copied and nothing is ever deleted
// from a Trash folder. A move proves that what arrived is the reviewed file
// and returns a TrashReceipt; a restore needs that receipt. After a verified
// move into the user's or a volume Trash, the desktop's own "info" record
// (<name>.trashinfo beside the Trash folder) is written so the desktop can show
// and restore the item too; it is best effort and removed again on restore.
//
// Thread-safety: TrashError and TrashReceipt are plain values. A
// CompositeTrash never changes after open(); its const operations may run on
// several threads at once (callers keep two changes of one file apart, see
// the executor). Every operation blocks on file work. The *_for_test seams
// are process-wide and must not be changed while operations run.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/safety.h"
#include "sorvane/desktop/snapshot.h"

namespace sorvane {

// The variants, in their fixed order.
enum class TrashErrorKind : std::uint8_t {
  // No usable Trash folder, or a restore that is not possible.
  Unavailable,
  // Every failure of a move in or out, including every converted SafetyError.
  MoveFailed,
};

// The one error of the Trash layer. Each variant carries one text; the
// display text is "Trash unavailable: {text}" or "move to Trash failed: {text}".
class TrashError {
 public:
  using Kind = TrashErrorKind;

  static TrashError unavailable(std::string text) { return TrashError(Kind::Unavailable, std::move(text)); }
  static TrashError move_failed(std::string text) { return TrashError(Kind::MoveFailed, std::move(text)); }
  static TrashError of(Kind kind, std::string text) { return TrashError(kind, std::move(text)); }
  // Every SafetyError, whatever its variant, becomes MoveFailed carrying the
  // SafetyError's own text.
  TrashError(const SafetyError& error);  // NOLINT(google-explicit-constructor): errors convert.

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The carried text, without the variant's prefix.
  const std::string& detail() const { return text_; }
  // The display text (see above).
  std::string text() const;

  friend bool operator==(const TrashError&, const TrashError&) = default;

 private:
  TrashError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Where one file went. Written once by a successful move and never changed.
struct TrashReceipt {
  std::string provider;  // "user_trash", "volume_trash" or "staged"
  // The Trash folder's canonical root joined with `token`, its exact bytes
  // (a root need not be UTF-8); texts for people show it in display form.
  std::string location;
  // The item's name in the Trash folder: "{32 hex digits of a random UUID v4}-{file name in display form}",
  // so always UTF-8, the name cut to whole characters (at most 212 bytes of it) so that the token and
  // "{token}.trashinfo" each fit in one 255-byte name (the exact original name is the .trashinfo
  // record's and the outcome's).
  std::string token;
  // The snapshot text (snapshot.h) of the item as verified in the Trash folder.
  std::string snapshot;
  // True on every receipt a move produces; a receipt read back from storage
  // may carry false, and restore refuses it.
  bool restorable = false;

  friend bool operator==(const TrashReceipt&, const TrashReceipt&) = default;
};

// The port the executor is generic over (static dispatch; CompositeTrash is
// its one implementation).
//   move_to_trash(folder, before): moves the file `before` names inside the
//     opened `folder` to a Trash folder.
//   restore(folder, receipt, before_path): moves the receipt's item back to
//     `before_path`, relative to `folder`, never replacing anything; success
//     means the move back is durable (both folders synced).
template <typename T>
concept TrashPort = requires(const T& port, const AuthorizedFolder& folder, const FileSnapshot& before,
                             const TrashReceipt& receipt, std::string_view before_path) {
  { port.move_to_trash(folder, before) } -> std::same_as<std::expected<TrashReceipt, TrashError>>;
  { port.restore(folder, receipt, before_path) } -> std::same_as<std::expected<void, TrashError>>;
};

// The Trash in use during one run of a driver (apply, undo, reconcile): the
// user's Trash folder and the staged Trash folder, each authorized once when
// opened; the volume Trash is never held.
class CompositeTrash {
 public:
  // The user's Trash folder ($XDG_DATA_HOME/Trash/files, XDG_DATA_HOME
  // defaulting to $HOME/.local/share when unset, empty or relative), or
  // nothing: when HOME is unset, or when "Trash" or "Trash/files" is not a
  // real directory (examined without following links; a link to a directory
  // is not one). The path is returned as joined, not canonicalised. A fresh
  // account has no Trash until something is first trashed, so before the
  // check "Trash", "Trash/files" and "Trash/info" are created (0700) in an
  // existing data home where missing -- never through a link, and never in
  // place of an entry of another kind.
  static std::optional<std::string> user_trash_dir();

  // Authorizes both folders; a folder that cannot be authorized (missing, not
  // a directory, ...) is left absent and the failure dropped. Never fails.
  // Each folder's place is then made durable for the run: the folders above
  // it that may have been made for it (the user's "Trash" and the data home
  // holding it; the data folder holding the staged folder) are synced, so
  // that a crash cannot take a Trash folder with what the run moves into it.
  // A folder whose place cannot be synced is left absent as well.
  static CompositeTrash open(const std::optional<std::string>& user, std::string_view staged);

  // The mount point of `folder`'s volume (the highest ancestor of the folder,
  // the folder included, on the folder's device), or nothing when the folder
  // lies on the device of $XDG_DATA_HOME or HOME is unset. Statuses follow
  // links. Error texts: "{path}: {os error}" for the folder, the data home or
  // an ancestor whose status cannot be taken. `folder` is an opened folder's
  // canonical root.
  static std::expected<std::optional<std::string>, std::string> volume_root(std::string_view folder);

  // The per-user Trash of `folder`'s volume, or nothing when volume_root gives
  // nothing. ".Trash-<uid>" is the user's own as much as "files" is (its
  // owner may move "files" or "info" aside): both must be real directories
  // owned by the user. Creates <mount>/.Trash-<uid> and its "files" (mode
  // 0700 under the umask) when "files" is missing, never through a symbolic
  // link nor inside a ".Trash-<uid>" another user owns, and when it made
  // either, syncs ".Trash-<uid>" and the mount point before answering.
  // Error texts: "{per-user}: {os error}" (creation or that sync failed),
  // "{per-user} is not a folder owned by you" (".Trash-<uid>" or "files" not
  // a real directory, or owned by another user -- checked by path before
  // anything is made, on the opened ".Trash-<uid>" before "files" is made in
  // it, and on the opened handles of both after, so a folder swapped in after
  // a check is refused and gets nothing), "{per-user}: {SafetyError text}"
  // (cannot be authorized).
  static std::expected<std::optional<AuthorizedFolder>, std::string> volume_trash(std::string_view folder);

  // True when the opened folder lies on another, local volume whose per-user
  // Trash (or, when that is missing, its ".Trash-<uid>") exists but cannot
  // be listed for lack of permission (EPERM). Every failure gives false.
  // Creates nothing.
  static bool disk_access_blocked(const AuthorizedFolder& folder);

  // TrashPort. See the port's comment; errors in the Trash layer's texts.
  // move_to_trash is Unavailable only as "no verified Trash folder is
  // configured". restore is Unavailable, with nothing changed, exactly when:
  //   "restore is not offered; recover it manually from {location}"
  //       the receipt is not restorable, or its Trash folder is not held (an
  //       unknown provider, or a folder absent when this Trash was opened);
  //   "disk Trash: {volume_trash's error, with the disk access hint}"
  //       the volume Trash cannot be looked up, or is refused (one that is
  //       not a real folder of the user's own);
  //   trash::kItemGone
  //       nothing is found at the receipt's token in its Trash folder, which
  //       itself is still the folder this Trash opened (the item was emptied
  //       from the Trash or removed by hand); or the volume Trash the
  //       receipt names is no longer on its drive at all: no
  //       ".Trash-<uid>", or the user's own without "files" (a restore
  //       makes no Trash folder: it looks up the volume's with
  //       volume_trash_in_place).
  // Everything else is MoveFailed: an item that is there but is not the one
  // moved, or cannot be read; a Trash folder gone or replaced as a whole;
  // the original place refused.
  std::expected<TrashReceipt, TrashError> move_to_trash(const AuthorizedFolder& folder,
                                                        const FileSnapshot& before) const;
  std::expected<void, TrashError> restore(const AuthorizedFolder& folder, const TrashReceipt& receipt,
                                          std::string_view before_path) const;

  const std::optional<AuthorizedFolder>& user() const { return user_; }
  const std::optional<AuthorizedFolder>& staged() const { return staged_; }

 private:
  CompositeTrash(std::optional<AuthorizedFolder> user, std::optional<AuthorizedFolder> staged);

  // The volume Trash that takes a move of this run: volume_trash(), with its
  // place made durable once per run. A ".Trash-<uid>" and "files" found
  // existing -- made by another program, or by us in a run that ended before
  // a crash could be ruled out -- are synced into their holders before the
  // first move into them, as the user's Trash is when the run opens it --
  // but for a holder this account may enter and not read (a drive's top
  // folder of mode 0711), which is not synced, nor anything above it.
  // Error texts: those of volume_trash(), and "{per-user}: {os error}" when
  // that sync fails (the folder then takes nothing).
  std::expected<std::optional<AuthorizedFolder>, std::string> volume_for_move(std::string_view folder) const;

  // The per-user Trash of `folder`'s volume as a restore finds it: what
  // volume_trash() gives, but nothing is made. `missing` when
  // ".Trash-<uid>" does not exist, or the user's own holds no "files" (then
  // no folder); neither a folder nor `missing` when volume_root gives
  // nothing. A ".Trash-<uid>" that is a link, a file or another user's
  // folder is refused as volume_trash() refuses it, also when it holds or
  // leads to no "files": it is not the user's Trash, so what it lacks says
  // nothing of where the item went. Error texts: those of
  // volume_trash(), and "{per-user}: {os error}" when its status cannot be
  // taken.
  struct VolumeTrashInPlace {
    std::optional<AuthorizedFolder> folder;
    bool missing = false;
  };
  static std::expected<VolumeTrashInPlace, std::string> volume_trash_in_place(std::string_view folder);

  // The per-user volume Trash folders (device, inode) whose place this run
  // has made durable. Shared by the copies of one run's Trash.
  struct DurableVolumes;

  std::optional<AuthorizedFolder> user_;
  std::optional<AuthorizedFolder> staged_;
  std::shared_ptr<DurableVolumes> durable_volumes_;
};

static_assert(TrashPort<CompositeTrash>);

namespace trash {

inline constexpr std::string_view kUserTrash = "user_trash";
inline constexpr std::string_view kVolumeTrash = "volume_trash";
inline constexpr std::string_view kStaged = "staged";

// The Unavailable text of a restore whose item is no longer in its Trash
// folder. It speaks of "the moved file" because the undo shows it as its own
// reason, the same one as for a file gone from the subfolder it was moved to.
inline constexpr std::string_view kItemGone = "the moved file is no longer there";

// The directory that holds the entry `relative` names inside `folder`, opened
// confined, and a copy of the entry's name. Errors: MoveFailed "path has no
// file name" (last component missing, the root, "." or ".."), or the
// converted SafetyError of opening the parent.
struct ParentDir {
  ConfinedDir dir;
  std::string name;
};
std::expected<ParentDir, TrashError> parent_dir(const AuthorizedFolder& folder, std::string_view relative);

// Moves the file `before` names in `folder` into `trash_folder` under a fresh
// token and proves it arrived intact: revalidate, rename without replacing,
// snapshot in the Trash, compare, sync both folders (fsops::sync_rename). On a
// failure after the rename the item stays in the Trash under its token. Errors: MoveFailed (a converted SafetyError,
// or "the file in Trash does not match the reviewed file").
std::expected<TrashReceipt, TrashError> move_into(const AuthorizedFolder& trash_folder,
                                                  const AuthorizedFolder& folder, const FileSnapshot& before,
                                                  std::string_view provider);

// A volume failure text with the Full Disk Access advice appended when it
// holds "os error 1)" or "Operation not permitted"; otherwise unchanged.
std::string with_disk_access_hint(std::string text);

// True for file systems that count as local volumes: every type except NFS,
// SMB/CIFS/SMB2, 9P, Ceph, AFS and FUSE (compared on the low 32 bits of
// statfs's f_type).
bool is_local_fs_type(std::int64_t f_type);

// The desktop Trash "info" record of an item: "[Trash Info]", Path= the
// percent-encoded absolute original path, DeletionDate= local time
// "YYYY-MM-DDThh:mm:ss".
std::string trash_info_text(std::string_view original_path, std::int64_t deleted_at_unix);

// ---- Test seams ---------------------------------------------------------------

struct VolumeHooksForTest {
  // Replaces volume_root for every caller in this layer.
  std::function<std::expected<std::optional<std::string>, std::string>(std::string_view folder)> volume_root;
  // Replaces statfs's type of a mount point (nothing: statfs failed).
  std::function<std::optional<std::int64_t>(std::string_view mount_point)> fs_type;
  // Replaces disk_access_blocked's listing open of its probe: 0 when it
  // opened, otherwise the errno.
  std::function<int(std::string_view probe)> open_probe;
  // Called by volume_trash when "files" is missing, after its check of
  // ".Trash-<uid>" by path and before it makes anything, with the
  // ".Trash-<uid>" path.
  std::function<void(std::string_view trashes)> before_create;
  // Called by volume_trash after its checks by path and before it opens the
  // per-user folder, with the per-user path.
  std::function<void(std::string_view per_user)> after_path_checks;
};
// Installs the hooks (empty members keep the real behaviour); pass {} to clear.
void set_volume_hooks_for_test(VolumeHooksForTest hooks);

}  // namespace trash
}  // namespace sorvane
