/*
 * Turns paths and file metadata into keyed ids, revision strings and a photo or video
 * classification. Folder and image ids both come from one keyed hash, separated by a domain
 * string, so the same key and inputs give the same id. Type decisions look only at the name: the
 * last path component is isolated, its extension is taken, and that is matched against fixed lists
 * without regard to ASCII case. File contents are not read here.
 */
#include "sorvane/desktop/media_ids.h"

#include <sys/stat.h>

#include <array>
#include <cstring>

#include "blake3.h"
#include "sorvane/base/text.h"

namespace sorvane {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only `extension` is lower-cased, so list members must be written in lower case or they can't
// match.
bool in_list(std::string_view extension, std::initializer_list<std::string_view> list) {
  if (extension.empty()) return false;
  const std::string lower = ascii_lower(extension);
  for (std::string_view member : list) {
    if (lower == member) return true;
  }
  return false;
}

// The last component of a path, or nothing when it is not a plain name (empty
// path, the root, "." or "..").
bool last_name(std::string_view path, std::string_view& name) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone, so "a/b/" gives "b", while "/" leaves an empty name and
  // fails.
  const std::size_t slash = path.rfind('/');
  name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

namespace browser {

// Each part is preceded by its length as eight little-endian bytes, so {"ab", "c"} and {"a", "bc"}
// hash differently. The 16 output bytes become 32 hex digits. Changing the key, domain, part order
// or length encoding changes the resulting ids.
std::string stable_id(const hashing::Key& key, std::string_view domain, std::initializer_list<std::string_view> parts) {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, domain.data(), domain.size());
  for (std::string_view part : parts) {
    std::uint8_t length[8];
    std::uint64_t n = part.size();
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
    blake3_hasher_update(&hasher, length, sizeof length);
    blake3_hasher_update(&hasher, part.data(), part.size());
  }
  std::array<std::uint8_t, 16> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return hex_lower(std::span<const std::uint8_t>(out));
}

std::string folder_id(const hashing::Key& key, std::string_view canonical_root) {
  return stable_id(key, kFolderIdDomain, {canonical_root});
}

std::string image_id(const hashing::Key& key, std::string_view folder, std::string_view file_name) {
  return stable_id(key, kImageIdDomain, {folder, file_name});
}

std::string revision_text(std::uint64_t size, std::int64_t secs, std::int64_t nanos) {
  // Borrows a second for negative nanoseconds: (2, -1) becomes (1, 999999999). The INT64_MIN test
  // keeps the subtraction from overflowing.
  if (nanos < 0 && secs > INT64_MIN) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  unsigned __int128 value = 0;
  // Times before 1970 and out-of-range nanoseconds leave the value at 0. Otherwise size 10 at (1,
  // 5) yields "v1-10-1000000005".
  if (nanos >= 0 && nanos <= 999'999'999 && secs >= 0) {
    value = static_cast<unsigned __int128>(secs) * 1'000'000'000u + static_cast<unsigned __int128>(nanos);
  }
  // 128-bit decimal by hand: no standard formatter takes it.
  char digits[48];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::string out = "v1-" + std::to_string(size) + "-";
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

std::expected<std::string, BrowseError> cheap_revision(const AuthorizedFolder& folder, std::string_view relative_path) {
  auto fd = folder.open_confined_regular_file(relative_path);
  if (!fd) return std::unexpected(BrowseError::Unreadable);
  struct stat st {};
  // Queries the opened descriptor rather than the path, so the size and time belong to the file
  // that was opened.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(BrowseError::Unreadable);
  return revision_text(static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

bool path_extension(std::string_view path, std::string_view& extension) {
  std::string_view name;
  if (!last_name(path, name)) return false;
  const std::size_t dot = name.rfind('.');
  // A leading dot alone starts no extension, so ".jpg" fails; "a." passes this test with an empty
  // extension, which `in_list` refuses.
  if (dot == std::string_view::npos || dot == 0) return false;
  extension = name.substr(dot + 1);
  return is_valid_utf8(extension);
}

bool supported(std::string_view path) {
  std::string_view name;
  // Must come before the extension test, which "._a.jpg" would pass.
  if (last_name(path, name) && name.starts_with("._")) return false;
  std::string_view extension;
  if (!path_extension(path, extension)) return false;
  if (in_list(extension, {"jpg", "jpeg", "png", "webp"})) return true;
  return video::is_video_extension(extension);
}

}  // namespace browser

namespace media {
MediaKind kind_of(std::string_view path) {
  std::string_view extension;
  if (browser::path_extension(path, extension) && video::is_video_extension(extension)) return MediaKind::Video;
  // Photo is also the answer for unknown or missing extensions, so this doesn't show that a file
  // is supported.
  return MediaKind::Photo;
}
}  // namespace media

namespace video {
bool is_video_extension(std::string_view extension) {
  return in_list(extension, {"mp4", "mov", "m4v", "avi", "mkv", "wmv", "3gp", "webm"});
}
bool is_universally_playable(std::string_view extension) { return in_list(extension, {"mp4", "mov", "m4v"}); }
}  // namespace video

}  // namespace sorvane
