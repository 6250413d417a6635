// Our own pixel work: thumbnail sizing, box-average scaling and EXIF
// orientation of 8-bit RGB pictures.
#include <algorithm>
#include <cmath>
#include <vector>

#include "sorvane/desktop/preview_decode.h"

namespace sorvane::browser {
namespace {

// How the source positions [0, source) map onto `target` cells: cell i covers
// [i * source, (i + 1) * source) in units where source pixel j covers
// [j * target, (j + 1) * target). Overlaps are therefore exact integers and
// the weights of one cell add up to `source`, which keeps the average exact
// and symmetric under mirroring.
struct Span {
  std::uint32_t first;               // first source index
  std::uint32_t count;               // number of source indices
  std::vector<std::uint64_t> weights;
};

std::vector<Span> spans(std::uint32_t source, std::uint32_t target) {
  std::vector<Span> out(target);
  const std::uint64_t s = source, t = target;
  for (std::uint64_t i = 0; i < t; ++i) {
    const std::uint64_t lo = i * s, hi = (i + 1) * s;
    const std::uint64_t first = lo / t;
    const std::uint64_t last = (hi + t - 1) / t;  // exclusive
    Span& span = out[i];
    span.first = static_cast<std::uint32_t>(first);
    span.count = static_cast<std::uint32_t>(last - first);
    span.weights.resize(span.count);
    for (std::uint64_t j = first; j < last; ++j) {
      span.weights[j - first] = std::min((j + 1) * t, hi) - std::max(j * t, lo);
    }
  }
  return out;
}

// One source row reduced to `columns` cells, each in 8.8 fixed point.
void reduce_row(const std::uint8_t* row, const std::vector<Span>& columns, std::uint64_t source_width,
                std::uint16_t* out) {
  for (const Span& span : columns) {
    std::uint64_t r = 0, g = 0, b = 0;
    const std::uint8_t* p = row + std::size_t{span.first} * 3;
    for (std::uint32_t k = 0; k < span.count; ++k, p += 3) {
      const std::uint64_t w = span.weights[k];
      r += p[0] * w;
      g += p[1] * w;
      b += p[2] * w;
    }
    out[0] = static_cast<std::uint16_t>((r * 256 + source_width / 2) / source_width);
    out[1] = static_cast<std::uint16_t>((g * 256 + source_width / 2) / source_width);
    out[2] = static_cast<std::uint16_t>((b * 256 + source_width / 2) / source_width);
    out += 3;
  }
}

}  // namespace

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
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 3);
  const std::vector<Span> columns = spans(source.width, width);
  const std::vector<Span> rows = spans(source.height, height);
  const std::size_t source_stride = std::size_t{source.width} * 3;
  const std::size_t cells = std::size_t{width} * 3;
  // A source row shared by two target rows is reduced once: the last reduced
  // row is kept.
  std::vector<std::uint16_t> reduced(cells);
  std::int64_t reduced_index = -1;
  std::vector<std::uint64_t> sum(cells);
  const std::uint64_t source_height = source.height;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sum.begin(), sum.end(), 0);
    const Span& span = rows[y];
    for (std::uint32_t k = 0; k < span.count; ++k) {
      const std::uint32_t sy = span.first + k;
      if (reduced_index != sy) {
        reduce_row(source.pixels.data() + source_stride * sy, columns, source.width, reduced.data());
        reduced_index = sy;
      }
      const std::uint64_t w = span.weights[k];
      for (std::size_t c = 0; c < cells; ++c) sum[c] += reduced[c] * w;
    }
    std::uint8_t* dst = out.pixels.data() + cells * y;
    const std::uint64_t divisor = source_height * 256;
    for (std::size_t c = 0; c < cells; ++c) {
      dst[c] = static_cast<std::uint8_t>(std::min<std::uint64_t>((sum[c] + divisor / 2) / divisor, 255));
    }
  }
  return out;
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
