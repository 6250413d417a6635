// Video probing: a video's duration and display size, read from the movie box
// ("moov") of an ISO base media file (MP4, MOV, M4V, 3GP) without any outside
// program.
//
// Probing never fails: a file in another container (AVI, MKV, WebM, WMV), a
// damaged or truncated file, or one that cannot be read yields the empty
// VideoMeta. The work is bounded whatever the file says about itself: at most
// kMaxTopLevelBoxes box headers of 16 bytes are read, and at most kMaxMoovBody
// bytes are held in memory; media data is never read.
//
// Thread-safety: no shared state; probes of different handles may run at once.
// A handle must not be used by anyone else while it is probed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace sorvane::video {

// What probing learned about one video. `width` and `height` are both present
// or both absent; the empty VideoMeta has all three absent.
struct VideoMeta {
  // From the movie header, in milliseconds (rounded down).
  std::optional<std::uint64_t> duration;
  // Display size in pixels of the first usable track header, with width and
  // height exchanged for a quarter-turn matrix.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  friend bool operator==(const VideoMeta&, const VideoMeta&) = default;
};

// Top-level boxes examined before the walk gives up.
inline constexpr unsigned kMaxTopLevelBoxes = 256;
// Largest "moov" body read into memory (equal is accepted): 32 MiB.
inline constexpr std::uint64_t kMaxMoovBody = 0x2000000;

// Walks the top-level boxes of the open, readable file `fd` and parses its
// first "moov" box. Reads at absolute offsets and may move the file position;
// the caller keeps ownership of `fd` and should not rely on its position.
VideoMeta probe(int fd);

// Duration and display size from the body of a "moov" box (the bytes after
// its header). A malformed child ends the list of children; a malformed or
// unsupported "mvhd" or "tkhd" is skipped; what was found before it stands.
VideoMeta parse_moov(std::span<const std::uint8_t> body);

}  // namespace sorvane::video
