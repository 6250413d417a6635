// Stable ids, cheap revisions and media kinds of the files in opened folders.
//
// Folder and image ids are the first 16 bytes (32 lowercase hex digits) of a
// keyed BLAKE3 hash over a domain text and length-prefixed parts, so they stay
// the same across restarts for as long as the installation's 32-byte id key
// does. A cheap revision "v1-{size}-{mtime ns}" changes whenever a file's size
// or modification time does, and costs one confined open and one status read.
//
// Thread-safety: pure functions (cheap_revision holds only its own handle).
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/browse_error.h"
#include "sorvane/desktop/hashing.h"

namespace sorvane {

enum class MediaKind : std::uint8_t { Photo = 0, Video = 1 };

namespace media {
// Video when the path's extension is a video extension, Photo otherwise.
MediaKind kind_of(std::string_view path);
}  // namespace media

namespace browser {

// Domain texts of the two id kinds.
inline constexpr std::string_view kFolderIdDomain = "folder";
inline constexpr std::string_view kImageIdDomain = "photo";

// Keyed BLAKE3 of `domain` followed by each part as (u64 little-endian
// length, bytes); the first 32 hex digits of the digest.
std::string stable_id(const hashing::Key& key, std::string_view domain, std::initializer_list<std::string_view> parts);

// The id of a folder from its canonical root.
std::string folder_id(const hashing::Key& key, std::string_view canonical_root);
// The id of a file from its folder's id and the exact bytes of its name.
std::string image_id(const hashing::Key& key, std::string_view folder_id, std::string_view file_name);

// "v1-{size}-{mtime in ns since 1970}" of a regular file beneath the folder;
// a time before 1970 or an invalid one counts as 0. Any failure: Unreadable.
std::expected<std::string, BrowseError> cheap_revision(const AuthorizedFolder& folder, std::string_view relative_path);

// The revision text of a size and a modification time (seconds, nanoseconds as
// the system reports them), with the same folding rules as cheap_revision.
std::string revision_text(std::uint64_t size, std::int64_t mtime_secs, std::int64_t mtime_nanos);

// The extension of a path's last component: the text after its last "."; none
// for names without a dot, names whose only dot is the first character, and
// extensions that are not valid UTF-8.
bool path_extension(std::string_view path, std::string_view& extension);

// True for a photo or video the system handles; names starting "._" never are.
bool supported(std::string_view path);

}  // namespace browser

namespace video {
// "mp4", "mov", "m4v", "avi", "mkv", "wmv", "3gp", "webm", in any ASCII case.
bool is_video_extension(std::string_view extension);
// "mp4", "mov", "m4v", in any ASCII case: videos a phone can play directly.
bool is_universally_playable(std::string_view extension);
}  // namespace video

}  // namespace sorvane
