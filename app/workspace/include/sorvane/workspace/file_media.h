// FileMedia: the workspace's MediaRead -- one open media file served to a
// phone by byte ranges. It holds the open descriptor (closed when it is
// destroyed) and the file's length, taken once when the file was opened, so a
// file that grows meanwhile is served only up to that length.
//
// Thread-safety: used by one thread at a time (ports.h); every read is one
// positioned read, so the descriptor's file position is never used or changed
// and several FileMedia over one file never disturb each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "sorvane/base/io_error.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/pairing/ports.h"

namespace sorvane::workspace {

class FileMedia final : public pairing::MediaRead {
 public:
  // The most one read asks the system for.
  static constexpr std::size_t kMaxRead = 2'147'483'647;

  FileMedia(UniqueFd file, std::uint64_t length) : file_(std::move(file)), length_(length) {}

  std::uint64_t len() const override { return length_; }

  // One positioned read of at most kMaxRead bytes into the start of
  // `buffer`: the count read (0 at or past the end of the file), or the
  // system's error unchanged (an interrupted read is not retried).
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

 private:
  UniqueFd file_;
  std::uint64_t length_;
};

// The content type a video is served with, by its container (the lower-case
// extension): mp4 and m4v "video/mp4", mov "video/quicktime", mkv
// "video/x-matroska", avi "video/x-msvideo", wmv "video/x-ms-wmv", 3gp
// "video/3gpp", webm "video/webm"; anything else, or none,
// "application/octet-stream".
std::string_view media_type_of(std::optional<std::string_view> container);

}  // namespace sorvane::workspace
