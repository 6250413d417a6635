// Private interface between the preview decoding sources: the three image
// libraries behind small functions that never throw, never print and never
// let a library's error jump escape.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sorvane/desktop/preview_decode.h"

namespace sorvane::browser {

std::uint32_t webp_le32(const std::uint8_t* p);

// The box average of box_average(), fed one source row at a time, top to
// bottom, so a decoder can stream rows into it without holding the whole
// picture. The target size must be at least 1 and at most the source size.
// Memory: the target picture and a few rows of the target's width.
class RowAverager {
 public:
  RowAverager(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width, std::uint32_t height);
  RowAverager(const RowAverager&) = delete;
  RowAverager& operator=(const RowAverager&) = delete;

  // One row of source_width RGB pixels; rows past source_height are ignored.
  void add_row(const std::uint8_t* row);
  std::uint32_t rows_added() const { return next_row_; }
  // The averaged picture, once every source row was added.
  RgbImage finish();

 private:
  void emit();

  std::uint32_t source_width_;
  std::uint32_t source_height_;
  RgbImage out_;
  std::vector<std::uint32_t> first_;    // first source column of each target column
  std::vector<std::uint32_t> offsets_;  // width + 1 entries into weights_
  std::vector<std::uint32_t> weights_;  // column weights, each cell's adding up to source_width
  std::vector<std::uint16_t> reduced_;  // the last source row, reduced to target columns (8.8 fixed point)
  std::vector<std::uint64_t> sum_;      // the current target row's weighted sums
  std::uint32_t next_row_ = 0;
  std::uint32_t current_row_ = 0;
};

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
// truncated or corrupt data.
std::optional<RgbImage> png_decode(std::span<const std::uint8_t> bytes);
std::optional<RgbImage> webp_decode(std::span<const std::uint8_t> bytes);

// Decodes a JPEG at 1/`denominator` of its size (1, 2, 4 or 8; each side
// rounded up) by the DCT's own scaling, row by row straight into a
// RowAverager that scales to width x height (at most the decoded size), so
// the full picture is never held. CMYK becomes RGB, grey is expanded. Nothing
// on any failure, including truncated or corrupt data (libjpeg's "Corrupt
// JPEG data" warnings); its other warnings leave a whole picture and pass.
std::optional<RgbImage> jpeg_decode_averaged(std::span<const std::uint8_t> bytes, int denominator,
                                             std::uint32_t width, std::uint32_t height);
std::optional<RgbImage> png_decode(std::span<const std::uint8_t> bytes);
std::optional<RgbImage> webp_decode(std::span<const std::uint8_t> bytes);

// The size libjpeg-turbo gives a side of `size` pixels decoded at 1/denominator.
constexpr std::uint32_t jpeg_scaled(std::uint32_t size, int denominator) {
  return static_cast<std::uint32_t>((std::uint64_t{size} + static_cast<std::uint64_t>(denominator) - 1) /
                                    static_cast<std::uint64_t>(denominator));
}

}  // namespace codec
}  // namespace sorvane::browser
