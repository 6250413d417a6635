// Fuzzes the whole preview decode: format recognition, the WebP container
// walk, the three decoders, scaling, orientation and the bounded encoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sorvane/desktop/preview_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto preview = sorvane::browser::decode_preview(std::span<const std::uint8_t>(data, size),
                                                        sorvane::Resolution::Thumbnail);
  if (preview && (preview->width == 0 || preview->height == 0 || preview->width > 384 || preview->height > 384 ||
                  preview->bytes.size() > sorvane::browser::kMaxPreviewOutput)) {
    __builtin_trap();
  }
  return 0;
}
