// Preview decoding: turns the bytes of a photo (JPEG, PNG or WebP, at most
// 32 MiB) into an upright JPEG that fits the box of a Resolution, within fixed
// limits of pixels, decoded memory and output size. Also the header-only
// reading of an image's shown size, and the building blocks (format
// recognition, box-average scaling, orientation, bounded JPEG encoding).
//
// Memory is bounded before any pixel is decoded: the input size, the pixel
// count and the decoder's native byte count are tested on the header. Decodes
// of more than kLargeDecodePixels pixels run one at a time process-wide (the
// LARGE_DECODE lock, held from the pixel test until decode_preview returns);
// smaller ones run in parallel.
//
// Thread-safety: every function may be called from any thread at once.
// Nothing here logs, and no failure leaves state behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorvane/base/resolution.h"
#include "sorvane/desktop/browse_error.h"
#include "sorvane/desktop/preview.h"

namespace sorvane::browser {

// Limits (equal values are accepted).
inline constexpr std::uint64_t kMaxPreviewInput = 0x2000000;           // 32 MiB of encoded input
inline constexpr std::uint64_t kMaxDecodedPixels = 120'000'000;        // width x height
inline constexpr std::uint64_t kMaxDecodedBytes = 0x1E000000;          // 480 MiB in the native pixel format
inline constexpr std::uint64_t kLargeDecodePixels = 24'000'000;        // above this, decodes are serialised
inline constexpr std::uint64_t kMaxWebpMetadata = 0x100000;            // EXIF + ICCP + XMP chunks of a WebP
inline constexpr std::size_t kMaxPreviewOutput = 0x800000;             // 8 MiB of encoded preview
inline constexpr int kPreviewQuality = 80;
// How far read_image_info reads at most, in steps of kHeaderReadStep.
inline constexpr std::uint64_t kHeaderReadLimit = 0x2000000;
inline constexpr std::size_t kHeaderReadStep = 8192;

enum class ImageFormat : std::uint8_t { Jpeg, Png, Webp, Gif, Bmp, Tiff, Ico };

// The format whose magic number begins `head` (only its first 16 bytes are
// looked at); nothing when none is recognised. No file name is involved.
std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> head);

// What the header of a JPEG, PNG or WebP file says.
struct ImageInfo {
  ImageFormat format = ImageFormat::Jpeg;
  std::uint32_t width = 0;         // as stored, before orientation
  std::uint32_t height = 0;
  std::uint8_t orientation = 1;    // EXIF orientation 1..8; 1 when the file has none
  std::uint64_t decoded_bytes = 0; // width x height x bytes per pixel of the decoder's native format

  // The size the picture is shown at: (height, width) for orientations 5 to 8.
  std::uint32_t shown_width() const;
  std::uint32_t shown_height() const;
};

// The header of a complete encoded image. Failures: Unsupported (unknown,
// other or broken format), TooLarge (a WebP whose EXIF, ICC and XMP chunks
// exceed kMaxWebpMetadata).
std::expected<ImageInfo, BrowseError> image_info(std::span<const std::uint8_t> bytes);

// The same, read from `fd` (from its current position on) through
// kHeaderReadStep reads and no further than the file's first
// kHeaderReadLimit bytes, and only as far as the header and the orientation
// need. A WebP's chunks are walked by their headers, their bodies passed
// over (positional reads); its container checks (the RIFF size, chunks past
// the end, the metadata limit) are left to decoding, except that an EXIF
// chunk over kMaxWebpMetadata or an animation is Unsupported. `file_size`
// is the size of the file as its status gives it. Read errors count as a
// broken header (Unsupported). The caller owns `fd`.
std::expected<ImageInfo, BrowseError> read_image_info(int fd, std::uint64_t file_size);

// The preview of an encoded image at the box of `resolution` (384, 2048 or
// 3840): upright as its EXIF orientation prescribes, scaled by box average to
// the largest size that fits min(w', S) x min(h', S) (never enlarged, aspect
// ratio kept, each side rounded and at least 1), 8-bit RGB, JPEG quality 80.
// Failures: TooLarge (input, pixels, decoded bytes, WebP metadata, output over
// its limit), Unsupported (anything unrecognised or broken).
std::expected<Preview, BrowseError> decode_preview(std::span<const std::uint8_t> bytes, Resolution resolution);

// decode_preview for the bytes a video's poster function gave: a poster that
// cannot be decoded (Unsupported) counts as no frame (NoVideoFrame); every
// other failure passes unchanged.
std::expected<Preview, BrowseError> decode_poster(std::span<const std::uint8_t> bytes, Resolution resolution);

// ---- Building blocks, exposed for the preview machinery and its tests ----

// Pixel size.
struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The largest size with the aspect ratio of width x height that fits the box
// min(width, box) x min(height, box); each side rounded to the nearest pixel
// and at least 1. Never larger than the input.
PixelSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box);

// An 8-bit RGB picture, rows top to bottom, 3 bytes per pixel, no padding.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Scales `source` to width x height (each at most the source's and at least
// 1): every target pixel is the area-weighted average of the source pixels it
// covers. Answers a copy when the size does not change.
RgbImage box_average(const RgbImage& source, std::uint32_t width, std::uint32_t height);

// Rotates and mirrors `source` so that it stands as EXIF `orientation` (1..8)
// prescribes; 5 to 8 exchange width and height. Other values change nothing.
RgbImage apply_orientation(RgbImage source, std::uint8_t orientation);

// The byte sink of the JPEG encoder: it refuses to hold more than `limit`
// bytes (8 MiB for previews), so a pathological output never accumulates.
class BoundedOutput {
 public:
  explicit BoundedOutput(std::size_t limit = kMaxPreviewOutput) : limit_(limit) {}

  // Appends all of `bytes`, or nothing: a write that would pass the limit
  // sets the exceeded flag and fails with "Preview output exceeds limit".
  // An empty write succeeds.
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);

  bool exceeded() const { return exceeded_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::size_t limit_;
  std::vector<std::uint8_t> bytes_;
  bool exceeded_ = false;
};

// Encodes `image` as a baseline JPEG (4:2:0) at `quality` into `out`.
// TooLarge when `out` refused the output (whatever the encoder reported),
// Unsupported on any other encoder failure.
std::expected<void, BrowseError> encode_jpeg(const RgbImage& image, int quality, BoundedOutput& out);

// Test hook: how many decodes have taken the large-decode lock since the
// process started, and the most that were ever inside it at once.
struct LargeDecodeStats {
  std::uint64_t entered = 0;
  std::uint32_t most_at_once = 0;
};
LargeDecodeStats large_decode_stats();

}  // namespace sorvane::browser
