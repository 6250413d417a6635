// Our own pixel work: thumbnail sizing, box-average scaling and EXIF
// orientation of 8-bit RGB pictures.
#include <algorithm>
#include <cmath>
#include <vector>

#include "sorvane/desktop/preview_decode.h"
#include "preview/internal.h"

namespace sorvane::browser {
namespace {

// How the source positions [0, source) map onto `target` cells: cell i covers
// [i * source, (i + 1) * source) in units where source pixel j covers
// [j * target, (j + 1) * target). Overlaps are therefore exact integers and
// the weights of one cell add up to `source`, which keeps the average exact
// and symmetric under mirroring.
std::uint64_t overlap(std::uint64_t cell, std::uint64_t pixel, std::uint64_t source, std::uint64_t target) {
  const std::uint64_t lo = std::max(cell * source, pixel * target);
  const std::uint64_t hi = std::min((cell + 1) * source, (pixel + 1) * target);
  return hi > lo ? hi - lo : 0;
}

// One source row reduced to the columns' cells, each in 8.8 fixed point.
// Sum must hold 255 x source width.
template <typename Sum>
void reduce_row(const std::uint8_t* row, const std::vector<std::uint32_t>& first,
                const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& weights, double scale,
                std::uint16_t* out) {
  const std::size_t cells = first.size();
  for (std::size_t i = 0; i < cells; ++i) {
    Sum r = 0, g = 0, b = 0;
    const std::uint8_t* p = row + std::size_t{first[i]} * 3;
    for (std::uint32_t k = offsets[i], end = offsets[i + 1]; k < end; ++k, p += 3) {
      const Sum w = weights[k];
      r += p[0] * w;
      g += p[1] * w;
      b += p[2] * w;
    }
    // Multiplying by the reciprocal instead of dividing: integer divisions
    // here would cost more than the whole sum.
    out[0] = static_cast<std::uint16_t>(static_cast<double>(r) * scale + 0.5);
    out[1] = static_cast<std::uint16_t>(static_cast<double>(g) * scale + 0.5);
    out[2] = static_cast<std::uint16_t>(static_cast<double>(b) * scale + 0.5);
    out += 3;
  }
}

}  // namespace

RowAverager::RowAverager(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                         std::uint32_t height)
    : source_width_(source_width), source_height_(source_height) {
  out_.width = width;
  out_.height = height;
  out_.pixels.resize(std::size_t{width} * height * 3);
  first_.resize(width);
  offsets_.resize(std::size_t{width} + 1);
  const std::uint64_t s = source_width, t = width;
  for (std::uint64_t i = 0; i < t; ++i) {
    const std::uint64_t from = i * s / t;
    const std::uint64_t to = ((i + 1) * s + t - 1) / t;  // exclusive
    first_[i] = static_cast<std::uint32_t>(from);
    offsets_[i] = static_cast<std::uint32_t>(weights_.size());
    for (std::uint64_t j = from; j < to; ++j) weights_.push_back(static_cast<std::uint32_t>(overlap(i, j, s, t)));
  }
  offsets_[width] = static_cast<std::uint32_t>(weights_.size());
  reduced_.resize(std::size_t{width} * 3);
  sum_.assign(std::size_t{width} * 3, 0);
}

void RowAverager::add_row(const std::uint8_t* row) {
  if (next_row_ >= source_height_) return;
  const double scale = 256.0 / static_cast<double>(source_width_);
  // 32-bit sums cannot overflow for any width a JPEG or WebP can have.
  if (std::uint64_t{source_width_} * 255 <= 0xFFFFFFFFull) {
    reduce_row<std::uint32_t>(row, first_, offsets_, weights_, scale, reduced_.data());
  } else {
    reduce_row<std::uint64_t>(row, first_, offsets_, weights_, scale, reduced_.data());
  }
  // The target rows this source row overlaps: one, or two at a cell boundary.
  const std::uint64_t s = source_height_, t = out_.height, sy = next_row_;
  const std::uint64_t lo = sy * t / s;
  const std::uint64_t hi = std::min(((sy + 1) * t - 1) / s, t - 1);
  for (std::uint64_t r = lo; r <= hi; ++r) {
    const std::uint64_t w = overlap(r, sy, s, t);
    if (w == 0) continue;
    if (r != current_row_) {
      emit();
      current_row_ = static_cast<std::uint32_t>(r);
    }
    for (std::size_t c = 0; c < sum_.size(); ++c) sum_[c] += reduced_[c] * w;
  }
  ++next_row_;
}

void RowAverager::emit() {
  const double scale = 1.0 / (static_cast<double>(source_height_) * 256.0);
  std::uint8_t* dst = out_.pixels.data() + sum_.size() * current_row_;
  for (std::size_t c = 0; c < sum_.size(); ++c) {
    dst[c] = static_cast<std::uint8_t>(std::min(static_cast<double>(sum_[c]) * scale + 0.5, 255.0));
    sum_[c] = 0;
  }
}

RgbImage RowAverager::finish() {
  if (out_.height > 0) emit();
  return std::move(out_);
}

PixelSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
  if (width == 0 || height == 0) return {width, height};
  if (width <= box && height <= box) return {width, height};
  const double w = width, h = height;
  const double ratio = std::min(std::min(w, double(box)) / w, std::min(h, double(box)) / h);
  const auto side = [&](double v, std::uint32_t limit) {
    const double r = std::round(v * ratio);
    return static_cast<std::uint32_t>(std::clamp(r, 1.0, double(limit)));
  };
  return {side(w, width), side(h, height)};
}

RgbImage box_average(const RgbImage& source, std::uint32_t width, std::uint32_t height) {
  width = std::clamp<std::uint32_t>(width, 1, std::max<std::uint32_t>(source.width, 1));
  height = std::clamp<std::uint32_t>(height, 1, std::max<std::uint32_t>(source.height, 1));
  if (width == source.width && height == source.height) return source;
  RowAverager averager(source.width, source.height, width, height);
  const std::size_t stride = std::size_t{source.width} * 3;
  for (std::uint32_t y = 0; y < source.height; ++y) averager.add_row(source.pixels.data() + stride * y);
  return averager.finish();
}

RgbImage apply_orientation(RgbImage source, std::uint8_t orientation) {
  if (orientation < 2 || orientation > 8) return source;
  const std::uint32_t w = source.width, h = source.height;
  const bool swap = orientation >= 5;
  RgbImage out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.pixels.resize(source.pixels.size());
  // For every shown pixel (x, y), the stored pixel it comes from.
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; sy = y; break;              // mirrored left-right
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;      // half turn
        case 4: sx = x; sy = h - 1 - y; break;              // mirrored top-bottom
        case 5: sx = y; sy = x; break;                      // transposed
        case 6: sx = y; sy = h - 1 - x; break;              // quarter turn clockwise
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;      // transversed
        case 8: sx = w - 1 - y; sy = x; break;              // quarter turn anticlockwise
        default: break;
      }
      const std::uint8_t* from = source.pixels.data() + (std::size_t{sy} * w + sx) * 3;
      std::uint8_t* to = out.pixels.data() + (std::size_t{y} * out.width + x) * 3;
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
    }
  }
  return out;
}

}  // namespace sorvane::browser
