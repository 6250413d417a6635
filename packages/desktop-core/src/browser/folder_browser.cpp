// FolderBrowser: opening, rescanning, closing and looking up folders; see
// folder_browser.h. The scan itself is in folder_browser_scan.cpp.
#include "sorvane/desktop/folder_browser.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "sorvane/base/text.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/media_ids.h"
#include "sorvane/desktop/poster.h"

namespace sorvane::browser {
namespace {

// The gate's poster function: video::poster over the path's bytes.
std::optional<std::vector<std::uint8_t>> poster_of(const std::filesystem::path& video, std::uint32_t size) {
  return video::poster(video.native(), size);
}

// An empty listing carrying only the folder's id and name.
SharedListing empty_listing(std::string id, std::string name) {
  auto listing = std::make_shared<FolderListing>();
  listing->id = std::move(id);
  listing->name = std::move(name);
  return listing;
}

// Name, then id, bytewise ascending.
bool by_name_then_id(const FolderListing& a, const FolderListing& b) {
  if (a.name != b.name) return a.name < b.name;
  return a.id < b.id;
}

}  // namespace

// ---- IdMap ---------------------------------------------------------------------

std::size_t IdMap::hash_of(std::string_view image_id) noexcept {
  // An id shorter than 16 bytes cannot fill the two 8-byte reads below. For a longer id only the
  // first 16 bytes count, so ids that agree in those share a hash and are told apart by the full
  // comparison in position().
  if (image_id.size() < 16) return std::hash<std::string_view>{}(image_id);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, image_id.data(), 8);
  std::memcpy(&b, image_id.data() + 8, 8);
  // The 64-bit finalizer of MurmurHash3: every output bit depends on every
  // input bit, so the table may take the low bits.
  std::uint64_t h = a ^ ((b << 32) | (b >> 32));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

std::optional<std::size_t> IdMap::position(std::string_view image_id) const {
  // A default-constructed map has no slots; without this test the mask below would wrap around and
  // the first probe would read past the empty table.
  if (slots_.empty()) return std::nullopt;
  const std::size_t hash = hash_of(image_id);
  const std::uint64_t tag = hash & kTagMask;
  // The scan makes the slot count a power of two, so the mask replaces a division: with 16 slots
  // the mask is 15, a hash ending in 0x2f starts at slot 15, and the next probe wraps to slot 0.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t stored = slots_[slot];
    // Zero marks a free slot and ends the search. The scan sizes the table to at least twice the
    // number of entries, so a free slot exists and the loop terminates.
    if (stored == 0) return std::nullopt;
    // The tag kept in the slot rules out most other ids without touching the entry's string; the
    // id itself must still match, because different ids can share a tag.
    if ((stored & kTagMask) == tag && listing_->entries[unpack(stored)].id == image_id) return unpack(stored);
  }
}

// Prefers the exact bytes kept for a name that is not valid UTF-8, since the listing's name was
// altered for display and would not name the file on disk. The view borrows from this map or its
// listing and must not outlive them.
std::optional<std::string_view> IdMap::find(std::string_view image_id) const {
  auto at = position(image_id);
  if (!at) return std::nullopt;
  auto raw = raw_names_.find(static_cast<std::uint32_t>(*at));
  if (raw != raw_names_.end()) return std::string_view(raw->second);
  return std::string_view(listing_->entries[*at].name);
}

// ---- Folder --------------------------------------------------------------------

Folder::Folder(AuthorizedFolder root, SharedListing listing, IdMap id_map)
    : root_(std::move(root)),
      listing_(std::move(listing)),
      id_map_(std::move(id_map)),
      pile_cache_(std::make_unique<Mutex<PileCache>>()) {}

// ---- FolderBrowser ---------------------------------------------------------------

std::size_t FolderBrowser::Hash::operator()(std::string_view text) const noexcept {
  // Stored ids and looked-up views go through the same string_view hash, so a lookup by view finds
  // the stored string.
  return std::hash<std::string_view>{}(text);
}

FolderBrowser FolderBrowser::with_id_key(const hashing::Key& key) {
  return with_id_key_and_poster(key, &poster_of);
}

FolderBrowser FolderBrowser::with_id_key_and_poster(const hashing::Key& key, PosterGate::PosterFunction poster) {
  return FolderBrowser(key, std::make_shared<PosterGate>(poster));
}

// Gives the last component, so "/data/Trips" becomes "Trips"; a path that ends in another kind of
// component, or has none, is shown whole.
std::string folder_display_name(std::string_view path) {
  const std::vector<fsops::Component> parts = fsops::components(path);
  if (!parts.empty() && parts.back().kind == fsops::ComponentKind::Normal) return utf8_lossy(parts.back().text);
  return utf8_lossy(path);
}

std::expected<Selection, BrowseError> FolderBrowser::begin_selection(std::string_view path) {
  auto authorized = AuthorizedFolder::authorize(path);
  if (!authorized) return std::unexpected(BrowseError::Unreadable);
  std::string id = folder_id(key_, authorized->root());
  // Tested before the limit, so choosing a folder that is already open succeeds even when no more
  // may be opened.
  if (const Folder* open = find(id)) return Selection(AlreadyOpen{open->listing()});
  if (folders_.size() >= kMaxOpenFolders) return std::unexpected(BrowseError::TooManyFolders);
  return Selection(ScanJob(std::move(*authorized), std::move(id), folder_display_name(path), key_));
}

std::expected<SharedListing, BrowseError> FolderBrowser::finish_selection(Folder folder) {
  // Nothing is reserved while a scan runs, so both tests of begin_selection() are repeated: the
  // same folder may have been opened meanwhile, in which case the open one stays and this result
  // is discarded.
  if (const Folder* open = find(folder.id())) return open->listing();
  if (folders_.size() >= kMaxOpenFolders) return std::unexpected(BrowseError::TooManyFolders);
  // Taken before the folder is moved into the map, because the key and the return value both come
  // from it.
  SharedListing listing = folder.listing();
  std::string id = listing->id;
  folders_.emplace(std::move(id), std::move(folder));
  return listing;
}

std::expected<ScanJob, BrowseError> FolderBrowser::begin_rescan(std::string_view id) const {
  const Folder* open = find(id);
  if (open == nullptr) return std::unexpected(BrowseError::FolderUnavailable);
  // Passing the same folder id and key gives a file whose name is unchanged the same image id
  // after the rescan.
  return ScanJob(open->root(), open->id(), open->listing()->name, key_);
}

std::expected<SharedListing, BrowseError> FolderBrowser::finish_rescan(Folder folder) {
  // A folder revoked while its scan ran is not opened again; the result is dropped.
  Folder* open = find(folder.id());
  if (open == nullptr) return std::unexpected(BrowseError::FolderUnavailable);
  poster_gate_->forget_folder(open->id());
  // The new map holds its own reference to the listing it was built from, so its positions match
  // that listing even before listing_ is replaced below.
  open->id_map_ = std::move(folder.id_map_);
  open->preview_cache_.clear();
  // A fresh cache rather than clearing the old one: it also drops a poisoned
  // state. Lists handed out earlier live on with their holders.
  open->pile_cache_ = std::make_unique<Mutex<PileCache>>();
  // The folder keeps its name as it was chosen; the rescan was made with it.
  open->listing_ = std::move(folder.listing_);
  return open->listing_;
}

// Leaves the folder open but empty: it still counts towards the limit, image lookups find nothing,
// and a later rescan can fill it again.
void FolderBrowser::fail_rescan(std::string_view id) {
  Folder* open = find(id);
  if (open == nullptr) return;
  poster_gate_->forget_folder(open->id());
  open->id_map_ = IdMap();
  open->preview_cache_.clear();
  open->pile_cache_ = std::make_unique<Mutex<PileCache>>();
  open->listing_ = empty_listing(open->listing_->id, open->listing_->name);
}

bool FolderBrowser::revoke(std::string_view id) {
  // Runs even when the id is not open. The id is not read after the erase below, so it may be a
  // view of the folder's own id.
  poster_gate_->forget_folder(id);
  auto it = folders_.find(id);
  if (it == folders_.end()) return false;
  folders_.erase(it);
  return true;
}

std::vector<SharedListing> FolderBrowser::listings() const {
  std::vector<SharedListing> out;
  out.reserve(folders_.size());
  // Copies the shared pointer, not the entries; a later rescan installs a new listing and leaves
  // this one as it was.
  for (const auto& [id, folder] : folders_) out.push_back(folder.listing());
  std::stable_sort(out.begin(), out.end(),
                   [](const SharedListing& a, const SharedListing& b) { return by_name_then_id(*a, *b); });
  return out;
}

std::vector<std::pair<std::string, std::string>> FolderBrowser::folder_names() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(folders_.size());
  for (const auto& [id, folder] : folders_) out.emplace_back(folder.id(), folder.listing()->name);
  // Pairs hold the id first but sort by name first, matching listings(): (b2, Trip), (a9, Trip),
  // (c1, Alps) comes out as c1, a9, b2.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second < b.second;
    return a.first < b.first;
  });
  return out;
}

std::optional<AuthorizedFolder> FolderBrowser::authorized_folder(std::string_view id) const {
  const Folder* open = find(id);
  if (open == nullptr) return std::nullopt;
  return open->root();
}

std::optional<std::string> FolderBrowser::image_relative_path(std::string_view id, std::string_view image_id) const {
  const Folder* open = find(id);
  if (open == nullptr) return std::nullopt;
  auto name = open->id_map().find(image_id);
  if (!name) return std::nullopt;
  // Copied because the view ends with the map, which a rescan replaces. The scan lists only the
  // folder's own entries, so the relative path is a single name.
  return std::string(*name);
}

// The pointer refers into folders_ and must not be kept across revoke().
const Folder* FolderBrowser::find(std::string_view id) const {
  auto it = folders_.find(id);
  return it == folders_.end() ? nullptr : &it->second;
}

Folder* FolderBrowser::find(std::string_view id) {
  auto it = folders_.find(id);
  return it == folders_.end() ? nullptr : &it->second;
}

}  // namespace sorvane::browser
