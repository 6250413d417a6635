// Private interface between the preview decoding sources: the three image
// libraries behind small functions that never throw, never print and never
// let a library's error jump escape.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "sorvane/desktop/preview_decode.h"

namespace sorvane::browser {

std::uint32_t webp_le32(const std::uint8_t* p);

namespace codec {

// What a library's decoder reports from the header.
struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t decoded_bytes = 0;  // in the decoder's native pixel format
};

// Creating the decoder and reading its header; nothing on any failure.
std::optional<Header> jpeg_header(std::span<const std::uint8_t> bytes);
std::optional<Header> png_header(std::span<const std::uint8_t> bytes);
std::optional<Header> webp_header(std::span<const std::uint8_t> bytes);

// Decoding the whole picture to 8-bit RGB (alpha dropped, grey expanded,
// 16-bit samples rounded to 8 bits); nothing on any failure, including
// truncated or corrupt data. A JPEG is decoded at 1/`denominator` of its size
// (1, 2, 4 or 8; each side rounded up) by the DCT's own scaling.
std::optional<RgbImage> jpeg_decode(std::span<const std::uint8_t> bytes, int denominator);
std::optional<RgbImage> png_decode(std::span<const std::uint8_t> bytes);
std::optional<RgbImage> webp_decode(std::span<const std::uint8_t> bytes);

// The size libjpeg-turbo gives a side of `size` pixels decoded at 1/denominator.
constexpr std::uint32_t jpeg_scaled(std::uint32_t size, int denominator) {
  return static_cast<std::uint32_t>((std::uint64_t{size} + static_cast<std::uint64_t>(denominator) - 1) /
                                    static_cast<std::uint64_t>(denominator));
}

}  // namespace codec
}  // namespace sorvane::browser
