// FolderBrowser: the model of the folders the user opened -- at most eight at
// once -- each scanned into a flat list of the photos and videos directly
// inside it, sorted by name, with stable image ids. It answers which folders
// are open and under which names, turns a folder id into the folder's
// confined access handle and an image id into the file's name, and owns each
// open folder's preview cache and pile cache, both emptied whenever the
// folder's contents are replaced.
//
// Opening a folder is split in three steps so that no directory is read under
// the browser lock:
//   1. begin_selection (lock held): authorizes the chosen path; AlreadyOpen
//      ends the opening, Scan hands out a ScanJob;
//   2. ScanJob::run (no lock): reads the directory;
//   3. finish_selection (lock held): adds the scanned folder.
// Rescanning is begin_rescan / ScanJob::run / finish_rescan (or fail_rescan
// when the scan failed). Scans may overlap; the finish steps settle every
// race: an id that became open meanwhile gives the open folder's listing, a
// folder closed meanwhile gives FolderUnavailable, and the eight-folder limit
// is tested again.
//
// Listings are shared immutable values: a FolderListing, once handed out or
// published inside the browser, never changes. finish_rescan and fail_rescan
// publish a new listing instead of changing the old one, so a caller holding
// a listing sees exactly what a copy taken at that moment would show, without
// the browser copying up to 100,000 entries under its lock.
//
// Thread-safety: FolderBrowser has no lock of its own. The owner serializes
// every call with one mutex (the browser lock); only ScanJob::run runs
// without it, on the caller's thread, touching nothing of the browser. A
// folder's pile cache has its own mutex so that pages can be computed through
// const access. Values handed out (listings, AuthorizedFolder copies) may be
// used on any thread after the lock is released; AuthorizedFolder copies
// share the folder's open directory handle and keep it open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "sorvane/base/mutex.h"
#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/browse_error.h"
#include "sorvane/desktop/hashing.h"
#include "sorvane/desktop/pile.h"
#include "sorvane/desktop/preview.h"

namespace sorvane::browser {

// ---- Limits ------------------------------------------------------------------

inline constexpr std::size_t kMaxOpenFolders = 8;
// Directory entries one scan looks at before it stops (truncated).
inline constexpr std::uint64_t kMaxEntriesLookedAt = 500'000;
// Images one scan keeps before it stops (truncated).
inline constexpr std::uint64_t kMaxImagesKept = 100'000;
// The largest photo a scan lists (32 MiB; a photo of exactly this size is
// listed). Videos have no limit.
inline constexpr std::uint64_t kMaxPhotoBytes = 0x2000000;
// Failed reads of a directory, with no entry read in between, after which a
// scan ends its listing: a read that fails for good (each failure counts as
// a skipped entry) must not run on to the looked-at limit.
inline constexpr std::uint64_t kMaxFailedReadsInARow = 3;

// ---- Listings ------------------------------------------------------------------

// One kept file of a folder.
struct ImageEntry {
  // Whole seconds since 1970 (fraction dropped); absent when the file system
  // gives no usable time or the time lies before 1970.
  std::optional<std::int64_t> modified;
  std::string id;  // image id, 32 lowercase hex digits
  // The file name for display: bytes that are not valid UTF-8 are replaced
  // by U+FFFD. The exact bytes are in the folder's id map.
  std::string name;
  std::uint64_t size = 0;  // bytes, at scan time
  bool is_video = false;

  friend bool operator==(const ImageEntry&, const ImageEntry&) = default;
};

// One open folder's listing.
struct FolderListing {
  std::string id;    // folder id, 32 lowercase hex digits
  std::string name;  // display name, taken when the folder was chosen
  // Sorted bytewise by name (a prefix first); equal names keep directory order.
  std::vector<ImageEntry> entries;
  // Directory entries looked at that could not or may not be listed: errors,
  // unreadable status, links, special files, photos over the size limit,
  // duplicate ids.
  std::uint64_t skipped = 0;
  bool truncated = false;  // the scan stopped at one of its limits

  friend bool operator==(const FolderListing&, const FolderListing&) = default;
};

// Listings are handed out shared and never change once made.
using SharedListing = std::shared_ptr<const FolderListing>;

// ---- Per-folder state ------------------------------------------------------------

// Image id -> the file's name as a relative path, holding the directory
// entry's exact name bytes. Built by a scan over its final listing: an
// open-addressing table of entry positions, hashed by image id, plus the
// exact bytes of the few names that are not valid UTF-8 (every other name is
// its entry's shown name). Immutable once built.
class IdMap {
 public:
  IdMap() = default;

  // The name bytes of `image_id`, or nothing. The view lives as long as the
  // map does.
  std::optional<std::string_view> find(std::string_view image_id) const;
  // The position of `image_id` in the listing's entries, or nothing.
  std::optional<std::size_t> position(std::string_view image_id) const;
  bool contains(std::string_view image_id) const { return position(image_id).has_value(); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // The table's hash of an id text: cheap, since image ids are already the
  // hex of a keyed hash.
  static std::size_t hash_of(std::string_view image_id) noexcept;

  // Slot format. A slot holds the high half of the id's hash (a tag that spares most id
  // comparisons) and, in its low half, the position plus one; 0 is free.
  static constexpr std::uint64_t kTagMask = 0xffff'ffff'0000'0000ULL;
  static std::uint64_t pack(std::size_t hash, std::size_t position) {
    return (static_cast<std::uint64_t>(hash) & kTagMask) | static_cast<std::uint64_t>(position + 1);
  }
  static std::size_t unpack(std::uint64_t slot) { return static_cast<std::size_t>(slot & ~kTagMask) - 1; }


 private:
  friend class ScanJob;

  SharedListing listing_;             // the entries the positions point into
  std::vector<std::uint64_t> slots_;  // size a power of two, at most half full
  std::size_t count_ = 0;
  std::unordered_map<std::uint32_t, std::string> raw_names_;  // position -> exact bytes
};
// Key of a folder's pile cache: the pile and the viewer's UTC offset in
// minutes for a Month pile, 0 for the other piles.
struct PileKey {
  Pile pile;
  std::int32_t utc_offset = 0;
  friend constexpr auto operator<=>(const PileKey&, const PileKey&) = default;
};
// Positions in the listing's entries, in pile order; shared read-only so a
// page can be cut from a list after the cache's mutex is released.
using PilePositions = std::shared_ptr<const std::vector<std::size_t>>;
using PileCache = std::map<PileKey, PilePositions>;

// One open folder, or one scanned by a ScanJob and not yet in the browser.
// Movable, not copyable.
class Folder {
 public:
  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::string& id() const { return listing_->id; }
  // The folder's canonical root and its shared open directory handle.
  const AuthorizedFolder& root() const { return root_; }
  // The current listing (never null).
  const SharedListing& listing() const { return listing_; }
  const IdMap& id_map() const { return id_map_; }

  // The folder's preview cache; read and changed only under the browser lock.
  PreviewCache& preview_cache() { return preview_cache_; }
  const PreviewCache& preview_cache() const { return preview_cache_; }

  // The folder's pile cache behind its own mutex; may be locked through a
  // const Folder (pages are computed through const access to the browser).
  // The lists it holds always match listing().
  Mutex<PileCache>& pile_cache() const { return *pile_cache_; }

 private:
  friend class FolderBrowser;
  friend class ScanJob;

  Folder(AuthorizedFolder root, SharedListing listing, IdMap id_map);

  AuthorizedFolder root_;
  SharedListing listing_;
  IdMap id_map_;
  PreviewCache preview_cache_;
  // Behind a pointer so that Folder stays movable; never null.
  std::unique_ptr<Mutex<PileCache>> pile_cache_;
};

// ---- Scanning --------------------------------------------------------------------

// What a scan may do. The defaults are the production limits; tests use
// smaller ones instead of creating hundreds of thousands of files.
struct ScanOptions {
  std::uint64_t max_entries_looked_at = kMaxEntriesLookedAt;
  std::uint64_t max_images_kept = kMaxImagesKept;
  std::uint64_t max_photo_bytes = kMaxPhotoBytes;
  // For tests only: called with each entry's name after it is counted as
  // looked at and before its status is read, so a test can change or delete
  // things mid-scan.
  std::function<void(std::string_view name)> before_status_for_test;
  // For tests only: when set, gives the image id of a name instead of the
  // keyed id, so that duplicate ids can be made.
  std::function<std::string(std::string_view name)> image_id_for_test;
  // For tests only: called before each read of the next directory entry; an
  // answer other than 0 makes that read fail with that errno, reading nothing.
  std::function<int()> read_error_for_test;
};

// A folder to scan: its root (sharing the open directory handle), id and
// name, and a copy of the id key, so the scan needs nothing from the browser.
// Movable, not copyable.
class ScanJob {
 public:
  ScanJob(ScanJob&&) noexcept = default;
  ScanJob& operator=(ScanJob&&) noexcept = default;
  ScanJob(const ScanJob&) = delete;
  ScanJob& operator=(const ScanJob&) = delete;

  const std::string& folder_id() const { return id_; }
  const std::string& name() const { return name_; }

  // Reads the folder's own entries (subfolders are never entered) through
  // the open directory handle and returns the scanned folder: kept photos and
  // videos sorted by name, the skipped count and the truncated flag; empty
  // caches. Blocking file work: run it without the browser lock.
  // Error: Unreadable when the directory cannot be listed at all (opening it
  // fails, or its very first read fails -- e.g. it was deleted). Entries that
  // cannot be read never fail the scan; they count as skipped. A later read
  // of the directory that fails counts as one skipped entry and the listing
  // goes on; only kMaxFailedReadsInARow failures with no entry in between
  // end it there.
  std::expected<Folder, BrowseError> run() &&;
  std::expected<Folder, BrowseError> run(const ScanOptions& options) &&;

 private:
  friend class FolderBrowser;
  ScanJob(AuthorizedFolder root, std::string id, std::string name, const hashing::Key& key)
      : root_(std::move(root)), id_(std::move(id)), name_(std::move(name)), key_(key) {}

  AuthorizedFolder root_;
  std::string id_;
  std::string name_;
  hashing::Key key_;
};

// The answer of begin_selection when the folder is open already.
struct AlreadyOpen {
  SharedListing listing;
};
// AlreadyOpen ends the opening; a ScanJob is to be run and finished.
using Selection = std::variant<AlreadyOpen, ScanJob>;

// ---- The browser -------------------------------------------------------------------

class FolderBrowser {
 public:
  // An empty browser over the installation's id key, with a new poster gate
  // whose poster function is video::poster.
  static FolderBrowser with_id_key(const hashing::Key& key);
  // The same with another poster function (tests).
  static FolderBrowser with_id_key_and_poster(const hashing::Key& key, PosterGate::PosterFunction poster);

  FolderBrowser(FolderBrowser&&) noexcept = default;
  FolderBrowser& operator=(FolderBrowser&&) noexcept = default;
  FolderBrowser(const FolderBrowser&) = delete;
  FolderBrowser& operator=(const FolderBrowser&) = delete;

  // Authorizes `path` (the only file-system work done under the browser
  // lock). A folder with the same canonical root that is open already gives
  // AlreadyOpen with its listing. Errors: Unreadable (cannot be authorized;
  // the cause is dropped), TooManyFolders (eight are open).
  // The folder's name is the last component of `path` as given when it is a
  // plain name, otherwise the whole path; shown lossily as UTF-8.
  std::expected<Selection, BrowseError> begin_selection(std::string_view path);

  // Adds a folder scanned after begin_selection and returns its listing. A
  // folder with the same id opened meanwhile wins: its listing is returned
  // and `folder` dropped. Error: TooManyFolders (`folder` dropped).
  std::expected<SharedListing, BrowseError> finish_selection(Folder folder);

  // A scan of an open folder over the directory handle it was opened with
  // (not authorized again). Error: FolderUnavailable.
  std::expected<ScanJob, BrowseError> begin_rescan(std::string_view folder_id) const;

  // Replaces an open folder's contents with a rescan's: forgets its poster
  // failures, replaces the id map and the listing, empties the preview and
  // pile caches; the folder keeps its root. Returns the new listing.
  // Error: FolderUnavailable when the folder was closed meanwhile (nothing
  // changes).
  std::expected<SharedListing, BrowseError> finish_rescan(Folder folder);

  // After a failed rescan: the folder stays open with its id, name and root,
  // and is emptied (no entries, skipped 0, not truncated, caches and poster
  // failures gone). Nothing happens for a folder that is not open.
  void fail_rescan(std::string_view folder_id);

  // Forgets the folder's poster failures (also when it is not open) and
  // closes it; answers whether it was open.
  bool revoke(std::string_view folder_id);

  // Every open folder's listing, sorted by name then id (bytewise, stable).
  std::vector<SharedListing> listings() const;
  // (id, name) of every open folder, sorted by name then id.
  std::vector<std::pair<std::string, std::string>> folder_names() const;

  // A copy of the folder's AuthorizedFolder sharing its directory handle.
  std::optional<AuthorizedFolder> authorized_folder(std::string_view folder_id) const;
  // The image's exact name bytes, or nothing for an unknown folder or image.
  std::optional<std::string> image_relative_path(std::string_view folder_id, std::string_view image_id) const;

  // ---- For the paging and preview code built on the browser ----

  // The open folder with that id, or null. The pointer is valid until the
  // next non-const call.
  const Folder* find(std::string_view folder_id) const;
  Folder* find(std::string_view folder_id);
  std::size_t open_count() const { return folders_.size(); }
  // The browser's one poster gate, shared with every preview source.
  const std::shared_ptr<PosterGate>& poster_gate() const { return poster_gate_; }
  const hashing::Key& key() const { return key_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept;
  };

  FolderBrowser(const hashing::Key& key, std::shared_ptr<PosterGate> gate)
      : key_(key), poster_gate_(std::move(gate)) {}

  hashing::Key key_;
  std::shared_ptr<PosterGate> poster_gate_;
  // Never more than kMaxOpenFolders entries.
  std::unordered_map<std::string, Folder, Hash, std::equal_to<>> folders_;
};

// The name a folder chosen at `path` is shown under: the last component as
// given when it is a plain name (a trailing "/" or "." does not count),
// otherwise the whole path; lossy UTF-8.
std::string folder_display_name(std::string_view path);

}  // namespace sorvane::browser
