// Fuzzes the EXIF orientation reader and the header walk that finds EXIF
// blocks inside JPEG, PNG and WebP files.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sorvane/desktop/exif.h"
#include "sorvane/desktop/preview_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto tiff = sorvane::browser::exif::orientation_from_tiff(bytes);
  if (tiff && (*tiff < 1 || *tiff > 8)) __builtin_trap();
  (void)sorvane::browser::exif::orientation_from_payload(bytes);
  const auto info = sorvane::browser::image_info(bytes);
  if (info && (info->orientation < 1 || info->orientation > 8 || info->width == 0 || info->height == 0)) {
    __builtin_trap();
  }
  return 0;
}
