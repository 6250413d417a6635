// FileSnapshot: the proof that a file is still the one that was reviewed --
// where it is (folder root and relative path), what it holds (BLAKE3 digest of
// its whole content) and which file it is (device, inode, size, times).
//
// Snapshots are taken, revalidated and decoded through an AuthorizedFolder
// (authorized_folder.h); this header holds the value, its comparisons and its
// stored text.
//
// Snapshot text (a stored format: intent/outcome records and Trash receipts
// keep it, undo reads it back much later; it must never change):
//
//   {size};{mtime secs};{mtime nanos};{created};{device};{inode};{digest}
//
//   size          unsigned decimal, no leading zeros
//   mtime secs    whole seconds since 1970-01-01T00:00:00Z; "0" before 1970
//   mtime nanos   0..999999999, no leading zeros; "0" before 1970
//   created       "{secs}.{nanos}" (both unsigned decimal without leading
//                 zeros, so 5 ns after second 1700000000 is "1700000000.5");
//                 "-" when absent or before 1970
//   device        the 64-bit device value, unsigned decimal
//   inode         unsigned decimal
//   digest        64 lowercase hexadecimal digits
//
// No spaces, nothing before or after; root and relative path travel beside the
// text. Reading is stricter about structure and looser about numbers: exactly
// seven fields; a number is one or more decimal digits after an optional
// single "+" (leading zeros allowed); seconds at most INT64_MAX, nanoseconds at
// most 999999999 (read as a plain count whatever the digit count); the digest
// exactly 64 hexadecimal digits of either case. Any flaw refuses the whole text.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/base/io_error.h"
#include "sorvane/desktop/file_status.h"
#include "sorvane/desktop/safety.h"

namespace sorvane {

// A point in time: signed seconds since 1970 and 0..999,999,999 nanoseconds
// (before 1970 the seconds are negative, the nanoseconds still non-negative).
struct FileTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

using Blake3Digest = std::array<std::uint8_t, 32>;

struct FileSnapshot {
  std::string root;           // canonical root of the folder it was taken/decoded under
  std::string relative_path;  // exactly as the caller passed it
  Blake3Digest digest{};
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<FileTime> created;
  std::uint64_t size = 0;
  FileTime modified;

  // Same size, modification time, creation time (both absent or both equal),
  // digest, device and inode. Roots and relative paths are not compared: a
  // file moved within a volume is still the same file.
  bool same_file_as(const FileSnapshot& other) const;
  // The digest as 64 lowercase hexadecimal digits.
  std::string content_digest() const;
  // The snapshot text (see the file comment).
  std::string encode() const;

  // Reads a snapshot text, binding it to `root` and `relative_path`; every
  // flaw gives SafetyError::ChangedSinceReview. Touches no file.
  // AuthorizedFolder::decode_snapshot is this with the folder's root.
  static std::expected<FileSnapshot, SafetyError> decode(std::string root, std::string relative_path,
                                                         std::string_view text);

  friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};

// What a snapshot takes from the status of a file.
struct MetadataSignature {
  FileTime modified;
  std::uint64_t size = 0;
  std::optional<FileTime> created;
  friend bool operator==(const MetadataSignature&, const MetadataSignature&) = default;
};

// Turns a raw system time into a FileTime: seconds <= 0 with nanoseconds in
// -999999999..-1 are read as (secs - 1, nanos + 1e9); nanoseconds then outside
// 0..999999999 give nothing.
std::optional<FileTime> normalize_time(fsops::RawTime raw);

// The signature of `status`. An invalid modification time is an IoError of
// kind InvalidData with the text "invalid timestamp" (carried by callers in
// SafetyError::Io); an invalid birth time counts as absent.
std::expected<MetadataSignature, IoError> metadata_signature(const fsops::FileStatus& status);

// Test seam: when set, called by AuthorizedFolder::snapshot after the file was
// hashed and before its second status, with the relative path being
// snapshotted. Pass nullptr to clear. Not for production use; setting it while
// snapshots run on other threads is a race the caller must avoid.
void set_snapshot_hash_hook_for_test(std::function<void(std::string_view relative_path)> hook);

}  // namespace sorvane
