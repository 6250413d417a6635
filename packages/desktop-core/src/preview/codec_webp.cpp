// WebP through libwebp's simple decoding API (it reports errors by value).
#include <webp/decode.h>

#include "preview/internal.h"

namespace sorvane::browser::codec {

std::optional<Header> webp_header(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  // Animated files are refused because the simple API decodes still pictures only.
  if (features.width <= 0 || features.height <= 0 || features.has_animation) return std::nullopt;
  // Alpha counts as a fourth byte although webp_decode() stores three, so decode_preview() checks
  // the larger figure against kMaxDecodedBytes.
  const std::uint64_t pixel = features.has_alpha ? 4 : 3;
  return Header{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                std::uint64_t(features.width) * std::uint64_t(features.height) * pixel};
}

std::optional<RgbImage> webp_decode(std::span<const std::uint8_t> bytes) {
  const auto header = webp_header(bytes);
  if (!header) return std::nullopt;
  RgbImage image;
  image.width = header->width;
  image.height = header->height;
  const std::size_t stride = std::size_t{image.width} * 3;
  image.pixels.resize(stride * image.height);
  // Rows are packed without padding, so a width of 100 gives a stride of 300. Passing the buffer's
  // size lets libwebp fail with null instead of writing past its end.
  if (WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                        static_cast<int>(stride)) == nullptr) {
    return std::nullopt;
  }
  return image;
}

}  // namespace sorvane::browser::codec
