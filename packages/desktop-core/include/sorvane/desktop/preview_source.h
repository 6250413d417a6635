// Preview sources and the per-folder preview cache.
//
// The folder browser lives behind one lock that is never held while an image
// file is read, hashed, probed or decoded. A PreviewSource is the bridge: it is
// taken under the browser lock (preview_source) and carries everything needed
// to reach one image's file afterwards without the browser -- both ids, a copy
// of the folder's AuthorizedFolder (sharing its open directory handle), the
// file's relative path and the browser's shared PosterGate. It stays usable
// after the lock is released and after the folder is closed or rescanned; it
// does not prove the file still exists, and every operation opens the file
// again, confined to the folder, never following links.
//
// The preview road, as the desktop workspace runs it:
//   1. lock; preview_source; unlock
//   2. PreviewSource::read                  (no lock: a photo is read and
//                                            hashed, a video only statused)
//   3. lock; preview_cached; unlock         (a hit ends the road)
//   4. PreviewJob::decode                   (no lock)
//   5. lock; preview_store; unlock          (skipped if the lock is poisoned)
// The revision answered with the preview is that of the read: a photo's
// content digest, a video's cheap revision.
//
// The cache of one folder keeps at most kPreviewCacheEntries previews and at
// most kPreviewCacheBytes bytes of them after every store, least recently used
// first out. Its key holds the revision, so a changed file is looked up under
// a new key and an old entry is never wrong, only aged out.
//
// Thread-safety: preview_source, preview_cached and preview_store need the
// browser and are called with the browser lock held; they touch no file.
// Everything else (PreviewSource, PreviewJob::decode, thumbnail_of_file) takes
// no lock of its own, may run on any thread at once, and must run without the
// browser lock. Failures are BrowseError kinds; the cause of an i/o failure is
// never passed on, and every descriptor opened is closed before returning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvane/base/resolution.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/browse_error.h"
#include "sorvane/desktop/media_ids.h"
#include "sorvane/desktop/playback.h"
#include "sorvane/desktop/preview.h"
#include "sorvane/desktop/preview_decode.h"
#include "sorvane/desktop/video.h"

namespace sorvane::browser {

class FolderBrowser;

// The largest photo read for previewing, and the largest file thumbnailed
// (a file of exactly this size is accepted): 32 MiB.
inline constexpr std::uint64_t kMaxPreviewRead = 0x2000000;
// Reads of such a file stop after this many bytes, so growth beyond the limit
// is seen.
inline constexpr std::uint64_t kPreviewReadBound = kMaxPreviewRead + 1;
// Bounds of one folder's preview cache, kept after every store.
inline constexpr std::size_t kPreviewCacheEntries = 64;
inline constexpr std::uint64_t kPreviewCacheBytes = 0x1000000;  // 16 MiB

// The cache key "{image id}:{S}:{revision}", S being the longest side of
// `resolution` (384, 2048 or 3840).
std::string preview_cache_key(std::string_view image_id, Resolution resolution, std::string_view revision);

struct SourceBytes;

// One image of one open folder, usable without the browser. A plain value,
// cheap to copy (the directory handle and the gate are shared).
class PreviewSource {
 public:
  PreviewSource(std::string folder_id, std::string image_id, AuthorizedFolder folder, std::string relative_path,
                std::shared_ptr<PosterGate> poster_gate)
      : folder_id_(std::move(folder_id)),
        image_id_(std::move(image_id)),
        folder_(std::move(folder)),
        relative_path_(std::move(relative_path)),
        poster_gate_(std::move(poster_gate)) {}

  const std::string& folder_id() const { return folder_id_; }
  const std::string& image_id() const { return image_id_; }
  const AuthorizedFolder& folder() const { return folder_; }
  // The file's exact name bytes, relative to the folder root.
  const std::string& relative_path() const { return relative_path_; }
  const std::shared_ptr<PosterGate>& poster_gate() const { return poster_gate_; }

  // Video when the name has a video extension, Photo otherwise.
  MediaKind kind() const;
  // The name's extension, ASCII lower-cased; absent when it has none (or it is
  // not valid UTF-8). A name ending in "." gives the empty text.
  std::optional<std::string> container() const;
  // The file's size now. Error: Unreadable.
  std::expected<std::uint64_t, BrowseError> size_bytes() const;
  // BLAKE3 of the whole file (any size), through a snapshot that checks the
  // file did not change while it was hashed. Error: Unreadable.
  std::expected<std::string, BrowseError> content_digest() const;
  // The size the picture is shown at, from its header (recognised by content,
  // not by name) and EXIF orientation: height and width exchanged for the
  // quarter turns. Reads only as much of the first 32 MiB as the header needs.
  // Errors: Unreadable (cannot open), Unsupported (anything else).
  std::expected<PixelSize, BrowseError> dimensions() const;
  // The input of a preview request. A video: its cheap revision and a copy of
  // this source; its contents are not read. A photo: its whole content (refused
  // as TooLarge above 32 MiB, before reading or when it grew while read) and
  // its digest; a file whose status changed while it was read, or whose size
  // afterwards differs from the bytes read, is Unreadable.
  std::expected<SourceBytes, BrowseError> read() const;
  // The video's file, open for reading; the caller owns it.
  // Errors: FolderUnavailable (not a video), Unreadable (cannot open).
  std::expected<UniqueFd, BrowseError> open_video() const;
  // Duration and display size from the movie box; empty when the file cannot
  // be opened or holds none (photos probe empty).
  video::VideoMeta video_meta() const;
  // What HLS playback needs: the canonical path, the duration (never 0) and
  // the key, the first 32 hex digits of BLAKE3("{folder id}\n{image id}\n
  // {cheap revision}"), which changes whenever the file's size or time does.
  // Errors: those of open_video; FolderUnavailable (no usable duration);
  // Unreadable (revision or canonical path cannot be read).
  std::expected<PlaybackInput, BrowseError> playback_input() const;

 private:
  std::string folder_id_;
  std::string image_id_;
  AuthorizedFolder folder_;
  std::string relative_path_;
  std::shared_ptr<PosterGate> poster_gate_;
};

// What PreviewSource::read gives: the input of one preview request.
struct SourceBytes {
  std::string folder_id;
  std::string image_id;
  // A photo's whole file (at most 32 MiB); empty for a video.
  std::vector<std::uint8_t> bytes;
  // A photo: the BLAKE3 digest of exactly `bytes` (64 lowercase hex digits).
  // A video: its cheap revision "v1-{size}-{mtime ns}".
  std::string revision;
  // A copy of the source for a video; absent for a photo.
  std::optional<PreviewSource> source;
};

// A preview to be made outside the browser lock, handed out by a cache miss.
struct PreviewJob {
  std::string folder_id;  // the folder whose cache receives the preview
  std::string key;        // the cache key computed at lookup
  std::vector<std::uint8_t> bytes;  // the photo's bytes; empty for a video
  // Present for a video: its presence is what makes the job a video job.
  std::optional<PreviewSource> source;
  Resolution resolution = Resolution::Thumbnail;

  // Makes the preview. A photo job decodes its bytes (decode_preview; one
  // large picture at a time process-wide). A video job resolves the video's
  // canonical path and cheap revision, takes a poster through the browser's
  // poster gate (one extraction per video revision at a time; a revision
  // without a frame is not tried again), checks that path and revision did
  // not change meanwhile (Unreadable otherwise) and decodes the poster (an
  // undecodable poster is NoVideoFrame). Stores nothing. No lock may be held.
  std::expected<Preview, BrowseError> decode() const;
};

// Either the cached preview (a hit) or the job that makes it (a miss).
using PreviewLookup = std::variant<Preview, PreviewJob>;

// A file's thumbnail and the digest of the bytes it was made from.
struct FileThumbnail {
  Preview preview;
  std::string digest;  // 64 lowercase hex digits
};

// ---- Under the browser lock ----

// The source of `image_id` in the open folder `folder_id`.
// Error: FolderUnavailable (folder not open, or no such image in it).
std::expected<PreviewSource, BrowseError> preview_source(const FolderBrowser& browser, std::string_view folder_id,
                                                         std::string_view image_id);

// Looks the preview of `bytes` at `resolution` up in its folder's cache. A hit
// becomes the most recently used entry and answers a copy of its preview; a
// miss answers the job that makes it (taking over the bytes and the source)
// and leaves the cache alone. Error: FolderUnavailable (folder not open).
std::expected<PreviewLookup, BrowseError> preview_cached(FolderBrowser& browser, SourceBytes bytes,
                                                         Resolution resolution);

// Keeps `preview` under the job's key in the job's folder, evicting least
// recently used entries to stay within the bounds. Does nothing when the
// folder is no longer open or the key is cached already.
void preview_store(FolderBrowser& browser, const PreviewJob& job, const Preview& preview);

// ---- Without the browser lock ----

// The thumbnail of a supported photo at `relative_path` in `folder` (the file
// where an applied change moved it) and the digest of the bytes it was made
// from; no cache is involved. Errors: FolderUnavailable (name not supported, a
// video, or the file cannot be opened), Unreadable (status or read fails),
// TooLarge (over 32 MiB), and the failures of decode_preview.
std::expected<FileThumbnail, BrowseError> thumbnail_of_file(const AuthorizedFolder& folder,
                                                            std::string_view relative_path);

// Test seam: when set, PreviewSource::read calls it with the relative path
// after a photo's bytes were read and before its status is read again. Pass
// nullptr to clear. Setting it while reads run on other threads is a race.
void set_preview_read_hook_for_test(std::function<void(std::string_view relative_path)> hook);

}  // namespace sorvane::browser
