// decode_preview: limits first, then decode, orient, scale, encode.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "sorvane/desktop/exif.h"
#include "sorvane/desktop/preview_decode.h"
#include "preview/internal.h"

namespace sorvane::browser {
namespace {

// LARGE_DECODE: serialises decodes above kLargeDecodePixels process-wide.
// It guards no data; a plain std::mutex cannot be poisoned.
std::mutex g_large_decode;
std::atomic<std::uint64_t> g_large_entered{0};
std::atomic<std::uint32_t> g_large_inside{0};
std::atomic<std::uint32_t> g_large_most{0};

// Counts the decodes inside LARGE_DECODE for large_decode_stats().
class LargeDecodeScope {
 public:
  LargeDecodeScope() {
    g_large_entered.fetch_add(1);
    const std::uint32_t now = g_large_inside.fetch_add(1) + 1;
    std::uint32_t most = g_large_most.load();
    while (now > most && !g_large_most.compare_exchange_weak(most, now)) {
    }
  }
  LargeDecodeScope(const LargeDecodeScope&) = delete;
  LargeDecodeScope& operator=(const LargeDecodeScope&) = delete;
  ~LargeDecodeScope() { g_large_inside.fetch_sub(1); }
};

// The smallest DCT scale (1/8, 1/4, 1/2) whose picture still has at least
// twice the target's pixels along each side, so the box average that follows
// averages at least 2 x 2 decoded pixels per target pixel; 1 otherwise.
int jpeg_denominator(std::uint32_t width, std::uint32_t height, PixelSize target) {
  for (int denominator : {8, 4, 2}) {
    if (std::uint64_t{codec::jpeg_scaled(width, denominator)} >= 2ull * target.width &&
        std::uint64_t{codec::jpeg_scaled(height, denominator)} >= 2ull * target.height) {
      return denominator;
    }
  }
  return 1;
}

}  // namespace

std::expected<void, std::string> BoundedOutput::write_all(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > limit_ - bytes_.size()) {
    exceeded_ = true;
    return std::unexpected(std::string("Preview output exceeds limit"));
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

LargeDecodeStats large_decode_stats() { return {g_large_entered.load(), g_large_most.load()}; }

std::expected<Preview, BrowseError> decode_preview(std::span<const std::uint8_t> bytes, Resolution resolution) try {
  if (bytes.size() > kMaxPreviewInput) return std::unexpected(BrowseError::TooLarge);
  const auto format = guess_format(bytes);
  if (!format || (*format != ImageFormat::Jpeg && *format != ImageFormat::Png && *format != ImageFormat::Webp)) {
    return std::unexpected(BrowseError::Unsupported);
  }
  // Our header pass: the WebP container checks, and the EXIF orientation.
  const auto info = image_info(bytes);
  if (!info) return std::unexpected(info.error());

  // The library's own decoder and what it reports before decoding.
  std::optional<codec::Header> header;
  switch (*format) {
    case ImageFormat::Jpeg: header = codec::jpeg_header(bytes); break;
    case ImageFormat::Png: header = codec::png_header(bytes); break;
    default: header = codec::webp_header(bytes); break;
  }
  if (!header) return std::unexpected(BrowseError::Unsupported);
  const std::uint64_t pixels = std::uint64_t{header->width} * header->height;
  if (pixels > kMaxDecodedPixels || header->decoded_bytes > kMaxDecodedBytes) {
    return std::unexpected(BrowseError::TooLarge);
  }

  std::unique_lock<std::mutex> large(g_large_decode, std::defer_lock);
  std::optional<LargeDecodeScope> scope;
  if (pixels > kLargeDecodePixels) {
    large.lock();
    scope.emplace();
  }

  const std::uint8_t orientation = info->orientation;
  const bool swap = exif::swaps_sides(orientation);
  const std::uint32_t box = resolution_box(resolution);
  // The preview's size is taken from the full header size, shown upright;
  // `stored` is the same size in the file's own orientation.
  const PixelSize shown = fit_within(swap ? header->height : header->width,
                                     swap ? header->width : header->height, box);
  const PixelSize stored = swap ? PixelSize{shown.height, shown.width} : shown;

  // Scaling before orienting gives the same picture (the box average is
  // symmetric under every turn and mirror) and turns far fewer pixels. A JPEG
  // streams its rows into the average; PNG and WebP are decoded whole first.
  std::optional<RgbImage> scaled;
  if (*format == ImageFormat::Jpeg) {
    scaled = codec::jpeg_decode_averaged(bytes, jpeg_denominator(header->width, header->height, stored),
                                         stored.width, stored.height);
  } else {
    std::optional<RgbImage> decoded =
        *format == ImageFormat::Png ? codec::png_decode(bytes) : codec::webp_decode(bytes);
    if (decoded) scaled = box_average(*decoded, stored.width, stored.height);
  }
  if (!scaled) return std::unexpected(BrowseError::Unsupported);
  RgbImage picture = apply_orientation(std::move(*scaled), orientation);

  BoundedOutput out;
  if (auto encoded = encode_jpeg(picture, kPreviewQuality, out); !encoded) return std::unexpected(encoded.error());
  return Preview{out.take(), picture.width, picture.height};
} catch (const std::bad_alloc&) {
  return std::unexpected(BrowseError::TooLarge);
}

std::expected<Preview, BrowseError> decode_poster(std::span<const std::uint8_t> bytes, Resolution resolution) {
  auto preview = decode_preview(bytes, resolution);
  if (!preview && preview.error() == BrowseError::Unsupported) return std::unexpected(BrowseError::NoVideoFrame);
  return preview;
}

}  // namespace sorvane::browser
