// Preview decoding: formats, limits, orientation, scaling, the bounded
// encoder and the header reader, on small pictures made here with the same
// image libraries.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include "sorvane/desktop/preview_decode.h"

namespace sorvane::browser {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rgb = std::array<std::uint8_t, 3>;

// ---- Fixtures ----

RgbImage filled(std::uint32_t w, std::uint32_t h, Rgb colour) {
  // Rows are packed with no padding, three bytes per pixel, so the pixel at (x, y) starts at (y *
  // w + x) * 3. Widening `w` to size_t first keeps the product out of 32-bit arithmetic. The other
  // picture makers here use the same layout, and the encoders below are told to expect it.
  RgbImage img{w, h, Bytes(std::size_t{w} * h * 3)};
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) std::memcpy(&img.pixels[i], colour.data(), 3);
  return img;
}

// Red rises from 0 to 255 from left to right, green does the same from top to bottom, and blue
// follows the diagonal, wrapping to 0 after 255. A swapped axis, a shift or a lost channel
// therefore changes the pixel values.
RgbImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbImage img{w, h, Bytes(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 3];
      // The last column lands on 255: for w = 300, x = 299 gives 299 * 255 / 299. The lower bound
      // of 1 on the divisor keeps a picture one pixel wide or high from dividing by zero.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1u));
      p[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
    }
  }
  return img;
}

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// Stored top-left red, top-right green, bottom-left blue, bottom-right white.
RgbImage quadrants(std::uint32_t w, std::uint32_t h) {
  RgbImage img{w, h, Bytes(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // For 8 x 6 the borders fall at x = 4 and y = 3. With an odd side the right or bottom half
      // gets the extra column or row, because the division rounds down.
      const Rgb& c = y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kWhite);
      std::memcpy(&img.pixels[(std::size_t{y} * w + x) * 3], c.data(), 3);
    }
  }
  return img;
}

// Without `pixels`, the picture's own RGB bytes are encoded. With it, `img` supplies the width and
// height and the bytes come from `pixels`, which must hold tightly packed rows in `format`. This
// is how the CMYK case passes four bytes per pixel.
Bytes jpeg_of(const RgbImage& img, int quality = 90, int subsampling = TJSAMP_444, int format = TJPF_RGB,
              const Bytes* pixels = nullptr, int flags = 0) {
  tjhandle tj = tjInitCompress();
  // A null buffer with size 0 makes TurboJPEG allocate the output itself, so it has to be released
  // with tjFree, after the bytes have been copied into the vector.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const Bytes& src = pixels ? *pixels : img.pixels;
  // The 0 after the width is the pitch, which TurboJPEG takes as rows without padding.
  const int rc = tjCompress2(tj, src.data(), static_cast<int>(img.width), 0, static_cast<int>(img.height), format,
                             &out, &size, subsampling, quality, flags);
  // EXPECT is used in the helpers that return a value, since the ASSERT macros return from the
  // function and compile in void functions only.
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj);
  Bytes bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// Overwrites two bytes in place, high byte first. The buffer must already reach past `at + 1`, as
// nothing here grows it.
void put16be(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v >> 8);
  b[at + 1] = std::uint8_t(v);
}

// A TIFF block holding only an orientation entry.
Bytes tiff_orientation(std::uint8_t orientation, bool big_endian) {
  // Both forms are 26 bytes: an 8-byte header whose offset field says 8, an entry count of 1, the
  // 12-byte entry for tag 0x0112 (type SHORT, count 1) and a zero offset for the next directory.
  // The value sits in the first two bytes of its four-byte field, so the orientation byte comes
  // second in big-endian order and first in little-endian order.
  Bytes t = big_endian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0}
                       : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, orientation, 0, 0, 0, 0, 0, 0, 0};
  return t;
}

// The JPEG with an APP1 "Exif" segment carrying `orientation` spliced in after SOI.
Bytes with_exif(const Bytes& jpeg, std::uint8_t orientation, bool big_endian = true) {
  Bytes body = {'E', 'x', 'i', 'f', 0, 0};
  const Bytes t = tiff_orientation(orientation, big_endian);
  body.insert(body.end(), t.begin(), t.end());
  Bytes segment = {0xFF, 0xE1, 0, 0};
  // A JPEG segment length counts its own two bytes but not the marker. Here that is 6 for the Exif
  // prefix, 26 for the TIFF block and 2 for the length, 34 in all.
  put16be(segment, 2, static_cast<std::uint16_t>(body.size() + 2));
  segment.insert(segment.end(), body.begin(), body.end());
  // The first two bytes are the SOI marker. The new segment goes directly behind it, ahead of the
  // segments the encoder wrote, and the rest of the file follows unchanged.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// Rewrites the frame size of a JPEG (a header that lies about its size).
Bytes with_jpeg_size(Bytes jpeg, std::uint16_t w, std::uint16_t h) {
  // Looks for the baseline frame marker FF C0 byte by byte instead of walking the segments. From
  // the marker, the height is at +5 and the width at +7, after two marker bytes, two length bytes
  // and one precision byte. The loop bound keeps all of these inside the buffer. A progressive
  // file uses a different marker, so it would end in the failure below.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      put16be(jpeg, i + 5, h);
      put16be(jpeg, i + 7, w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF0";
  return jpeg;
}

// The CRC that PNG chunks use, computed bit by bit without a table. Because the value is inverted
// both on entry and on return, passing an earlier result as `crc` continues it over further bytes.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    // The subtraction turns the low bit into a mask, all ones when it is set and zero when it is
    // not, so the polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Lays out a chunk as big-endian data length, four-letter type, data and big-endian CRC. `type`
// must have at least four characters. Empty data is fine and gives a 12-byte chunk, as for IEND.
Bytes png_chunk(const char* type, const Bytes& data) {
  Bytes c(8);
  const auto n = static_cast<std::uint32_t>(data.size());
  c[0] = std::uint8_t(n >> 24), c[1] = std::uint8_t(n >> 16), c[2] = std::uint8_t(n >> 8), c[3] = std::uint8_t(n);
  std::memcpy(&c[4], type, 4);
  c.insert(c.end(), data.begin(), data.end());
  // The CRC covers the type and the data but not the length, hence the start at byte 4. It must be
  // computed before the CRC bytes themselves are appended.
  const std::uint32_t crc = crc32(c.data() + 4, c.size() - 4);
  c.push_back(std::uint8_t(crc >> 24)), c.push_back(std::uint8_t(crc >> 16));
  c.push_back(std::uint8_t(crc >> 8)), c.push_back(std::uint8_t(crc));
  return c;
}

// PNG through libpng's simplified writer; `format` is a PNG_FORMAT_* value
// and `pixels` must match it (RGB8 by default).
Bytes png_of(const RgbImage& img, std::uint32_t format = PNG_FORMAT_RGB, const void* pixels = nullptr) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  image.format = format;
  png_alloc_size_t size = 0;
  const void* src = pixels ? pixels : img.pixels.data();
  // The first call passes no memory and just reports the size needed; the second one writes. The 0
  // before `src` keeps 16-bit input as a 16-bit PNG instead of reducing it to 8 bits, and the 0
  // after it means rows without padding.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, src, 0, nullptr), 0);
  Bytes out(size);
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, src, 0, nullptr), 0);
  // The second call sets `size` to the number of bytes really written, so the vector is trimmed to
  // match.
  out.resize(size);
  return out;
}

// Inserts `chunk` right after IHDR.
Bytes png_with_chunk(const Bytes& png, const Bytes& chunk) {
  // IHDR ends at byte 33: 8 signature bytes, then 4 for the length, 4 for the type, 13 of data and
  // 4 of CRC.
  Bytes out(png.begin(), png.begin() + 33);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

// A PNG made of a header only: IHDR, an empty IDAT, IEND.
Bytes png_header_only(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Width and height in big-endian order, then bit depth and colour type, and zeros for
  // compression, filter and interlace. The size is whatever the caller claims, so a picture of
  // 60000 x 60000 costs a few dozen bytes.
  Bytes ihdr = {std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8), std::uint8_t(w),
                std::uint8_t(h >> 24), std::uint8_t(h >> 16), std::uint8_t(h >> 8), std::uint8_t(h),
                depth, colour, 0, 0, 0};
  // The IDAT bytes are a complete zlib stream that inflates to nothing, and the chunk CRCs are
  // right. A decoder gets through the structure and finds no pixel rows.
  for (const Bytes& c : {png_chunk("IHDR", ihdr), png_chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}),
                         png_chunk("IEND", {})}) {
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

Bytes webp_of(const RgbImage& img) {
  std::uint8_t* out = nullptr;
  // WebPEncodeRGB allocates the output and returns 0 on failure. The buffer belongs to libwebp and
  // is released with WebPFree once copied.
  const std::size_t size = WebPEncodeRGB(img.pixels.data(), static_cast<int>(img.width),
                                         static_cast<int>(img.height), static_cast<int>(img.width * 3), 90, &out);
  EXPECT_GT(size, 0u);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// Unlike a PNG chunk, a RIFF chunk puts the name first, stores its length in little-endian order
// and has no checksum.
Bytes riff_chunk(const char* name, const Bytes& data) {
  Bytes c(8);
  std::memcpy(c.data(), name, 4);
  put_le32(c, 4, static_cast<std::uint32_t>(data.size()));
  c.insert(c.end(), data.begin(), data.end());
  // RIFF chunks start at even offsets, so odd data gets a zero byte behind it. The size field,
  // already written, leaves that byte out: 5 bytes of data are stored with size 5 and occupy 14
  // bytes with the header.
  if (data.size() % 2) c.push_back(0);
  return c;
}

// An extended WebP: VP8X, then the image chunks of a simple WebP, then `extra` chunks.
Bytes webp_extended(const Bytes& simple, std::uint32_t w, std::uint32_t h, const std::vector<Bytes>& extra,
                    std::uint8_t flags = 0x08) {
  // The VP8X payload has a flags byte, three reserved bytes, and then the canvas width and height,
  // each as a 24-bit little-endian number one less than the real value. A width of 200 is stored
  // as 199, 0, 0. The default flags announce EXIF, so callers that add other chunks pass flags to
  // match.
  Bytes vp8x(10, 0);
  vp8x[0] = flags;
  for (int i = 0; i < 3; ++i) vp8x[4 + i] = std::uint8_t((w - 1) >> (8 * i)), vp8x[7 + i] = std::uint8_t((h - 1) >> (8 * i));
  Bytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  const Bytes x = riff_chunk("VP8X", vp8x);
  out.insert(out.end(), x.begin(), x.end());
  // Skips the 12 bytes of RIFF, size and WEBP that open the simple file. Its image chunk is taken
  // over as it stands, so the frame keeps its own size even when `w` and `h` say something else.
  out.insert(out.end(), simple.begin() + 12, simple.end());
  for (const Bytes& c : extra) out.insert(out.end(), c.begin(), c.end());
  // The RIFF size leaves out the 8 bytes of its name and of the size itself. It is filled in last,
  // when the total length is known, and makes the container consistent whatever `extra` holds.
  put_le32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}

// Reads results back through TurboJPEG directly, so the checks don't depend on the decoder under
// test. The size comes from the JPEG header and the pixels are always returned as packed RGB, for
// grey input too.
RgbImage decode_jpeg(const Bytes& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs), 0);
  RgbImage img{std::uint32_t(w), std::uint32_t(h), Bytes(std::size_t(w) * h * 3)};
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), img.pixels.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  return img;
}

// There is no range check: `x` and `y` must lie inside the picture.
Rgb pixel(const RgbImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 3];
  return {p[0], p[1], p[2]};
}

bool near(Rgb a, Rgb b, int tolerance = 24) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(int(a[i]) - int(b[i])) > tolerance) return false;
  }
  return true;
}

// ---- Sizing ----

struct FitCase {
  const char* name;
  // The source size and the side of the square box it has to fit.
  std::uint32_t w, h, box;
  PixelSize expected;
};
// GoogleTest finds PrintTo through the argument's namespace and prints the case name in messages
// instead of a dump of the struct's bytes.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class FitWithinTest : public testing::TestWithParam<FitCase> {};

TEST_P(FitWithinTest, LargestSizeInsideTheBox) {
  const FitCase& c = GetParam();
  EXPECT_EQ(fit_within(c.w, c.h, c.box), c.expected);
}

// The shorter side is scaled and rounded to nearest: 100 x 5000 in 2048 gives 100 * 2048 / 5000 =
// 40.96, so 41, and 500 x 100 in 384 gives 76.8, so 77. The result never drops to zero: 3 * 3840 /
// 100000 is about 0.12 and still becomes 1. Pictures already inside the box are not enlarged. The
// last argument turns `name` into part of the test name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FitWithinTest,
    testing::Values(FitCase{"landscape_thumbnail", 4000, 3000, 384, {384, 288}},
                    FitCase{"portrait_detail", 3000, 4000, 2048, {1536, 2048}},
                    FitCase{"already_inside", 300, 200, 384, {300, 200}},
                    FitCase{"exactly_the_box", 384, 384, 384, {384, 384}},
                    FitCase{"strip_rounds_to_nearest", 100, 5000, 2048, {41, 2048}},
                    FitCase{"thin_strip_keeps_one_pixel", 1, 100000, 384, {1, 384}},
                    FitCase{"wide_strip_keeps_one_pixel", 100000, 3, 3840, {3840, 1}},
                    FitCase{"one_side_inside", 500, 100, 384, {384, 77}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Box average and orientation building blocks ----

TEST(BoxAverageTest, AveragesCoveredPixelsWithFractionalWeights) {
  // One row 0, 90, 180 (grey) into two cells: 0 + half of 90 over 1.5 pixels, and so on.
  RgbImage row{3, 1, {0, 0, 0, 90, 90, 90, 180, 180, 180}};
  // Each cell covers 1.5 pixels. The left one is (0 + 0.5 * 90) / 1.5 = 30 and the right one (0.5
  // * 90 + 180) / 1.5 = 150. Index 3 is the red byte of the second pixel.
  const RgbImage two = box_average(row, 2, 1);
  ASSERT_EQ(two.pixels.size(), 6u);
  EXPECT_EQ(two.pixels[0], 30);
  EXPECT_EQ(two.pixels[3], 150);

  // 4 x 4 into 2 x 2: plain 2 x 2 block means.
  RgbImage img{4, 4, Bytes(48)};
  // Just the red channel is set. The values x * 10 + y * 40 differ for all 16 pixels, so a cell
  // that took in a wrong pixel would normally miss its mean.
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) img.pixels[(y * 4 + x) * 3] = std::uint8_t(x * 10 + y * 40);
  const RgbImage half = box_average(img, 2, 2);
  EXPECT_EQ(half.pixels[0], (0 + 10 + 40 + 50) / 4);
  EXPECT_EQ(half.pixels[3], (20 + 30 + 60 + 70) / 4);
  EXPECT_EQ(half.pixels[6], (80 + 90 + 120 + 130) / 4);

  // Same size: unchanged.
  const RgbImage same = box_average(img, 4, 4);
  EXPECT_EQ(same.pixels, img.pixels);
}

TEST(BoxAverageTest, ConstantPictureStaysConstant) {
  // Neither 997 / 384 nor 641 / 247 is a whole number, so cells have fractional weights at their
  // edges. The weights still have to add up to one and the rounding must not drift, or a flat
  // colour would move by a step somewhere.
  const RgbImage out = box_average(filled(997, 641, {13, 200, 77}), 384, 247);
  for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
    ASSERT_EQ(out.pixels[i], 13);
    ASSERT_EQ(out.pixels[i + 1], 200);
    ASSERT_EQ(out.pixels[i + 2], 77);
  }
}

// Shown corners (top-left, top-right, bottom-left, bottom-right) of the
// quadrant picture under each orientation.
struct OrientationCase {
  std::uint8_t orientation;
  std::array<Rgb, 4> corners;
};
// Listed in order from 1 to 8, so orientation n is at index n - 1; a later test relies on this
// when it takes index 5 for orientation 6. As an example, 6 turns the stored picture a quarter
// clockwise: the stored bottom-left blue is shown at the top left and the stored top-left red at
// the top right.
const OrientationCase kOrientations[] = {
    {1, {kRed, kGreen, kBlue, kWhite}},  {2, {kGreen, kRed, kWhite, kBlue}},  {3, {kWhite, kBlue, kGreen, kRed}},
    {4, {kBlue, kWhite, kRed, kGreen}},  {5, {kRed, kBlue, kGreen, kWhite}},  {6, {kBlue, kRed, kWhite, kGreen}},
    {7, {kWhite, kGreen, kBlue, kRed}},  {8, {kGreen, kWhite, kRed, kBlue}},
};

void expect_corners(const RgbImage& img, const std::array<Rgb, 4>& corners, int tolerance, const std::string& what) {
  // The subtraction is unsigned, so both sides must be at least 2 pixels, and large enough for the
  // sampled points to fall in four different quadrants.
  const std::uint32_t mx = img.width - 2, my = img.height - 2;  // one pixel in, away from JPEG edge effects
  const std::array<Rgb, 4> got = {pixel(img, 1, 1), pixel(img, mx, 1), pixel(img, 1, my), pixel(img, mx, my)};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(near(got[i], corners[i], tolerance))
        << what << " corner " << i << " got " << int(got[i][0]) << "," << int(got[i][1]) << "," << int(got[i][2]);
  }
}

TEST(ApplyOrientationTest, EveryOrientationStandsUpright) {
  for (const auto& c : kOrientations) {
    const RgbImage out = apply_orientation(quadrants(8, 6), c.orientation);
    // Orientations 5 to 8 exchange the axes, so 8 x 6 is shown as 6 x 8; 1 to 4 keep the size.
    const bool swap = c.orientation >= 5;
    EXPECT_EQ(out.width, swap ? 6u : 8u);
    EXPECT_EQ(out.height, swap ? 8u : 6u);
    // No encoder is involved here, so the colours must match exactly.
    expect_corners(out, c.corners, 0, "orientation " + std::to_string(c.orientation));
  }
  // Values outside 1 to 8 leave the pixels as they are.
  EXPECT_EQ(apply_orientation(quadrants(8, 6), 0).pixels, quadrants(8, 6).pixels);
  EXPECT_EQ(apply_orientation(quadrants(8, 6), 9).pixels, quadrants(8, 6).pixels);
}

// ---- decode_preview: sizes and formats ----

struct DecodeCase {
  const char* name;
  // A function instead of ready bytes: the case list is built when the tests are registered, and
  // the pictures, some of them large, are made when their test runs.
  Bytes (*make)();
  Resolution resolution;
  PixelSize expected;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodePreviewTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodePreviewTest, ProducesJpegOfTheRightSize) {
  const DecodeCase& c = GetParam();
  const Bytes input = c.make();
  const auto preview = decode_preview(input, c.resolution);
  ASSERT_TRUE(preview.has_value()) << browse_error_message(preview.error());
  // The size is checked twice, once as reported beside the bytes and once as found in the encoded
  // JPEG, so the two can't drift apart.
  EXPECT_EQ((PixelSize{preview->width, preview->height}), c.expected);
  EXPECT_LE(preview->bytes.size(), kMaxPreviewOutput);
  const RgbImage decoded = decode_jpeg(preview->bytes);
  EXPECT_EQ((PixelSize{decoded.width, decoded.height}), c.expected);
}

// Stored as 4000 x 3000 and shown as 3000 x 4000. The expected sizes come from the shown one: 3000
// * 384 / 4000 = 288 for the thumbnail, and 1536 and 2880 for the larger boxes. Fitting the box
// before turning gives the same numbers only if the axes are exchanged afterwards.
Bytes big_jpeg_rotated() { return with_exif(jpeg_of(gradient(4000, 3000), 75, TJSAMP_420), 6); }

// Formats and pixel layouts that must all come out as RGB JPEG. The 300 x 200 pictures stay that
// size at the resolutions tried, as previews are not enlarged. The CMYK height is 400 * 384 / 500
// = 307.2, rounded to 307.
INSTANTIATE_TEST_SUITE_P(
    Formats, DecodePreviewTest,
    testing::Values(
        DecodeCase{"jpeg_orientation_6_thumbnail", big_jpeg_rotated, Resolution::Thumbnail, {288, 384}},
        DecodeCase{"jpeg_orientation_6_detail", big_jpeg_rotated, Resolution::Detail, {1536, 2048}},
        DecodeCase{"jpeg_orientation_6_full", big_jpeg_rotated, Resolution::Full, {2880, 3840}},
        DecodeCase{"small_png_every_size_thumbnail", [] { return png_of(gradient(300, 200)); }, Resolution::Thumbnail, {300, 200}},
        DecodeCase{"small_png_every_size_full", [] { return png_of(gradient(300, 200)); }, Resolution::Full, {300, 200}},
        DecodeCase{"small_webp_detail", [] { return webp_of(gradient(300, 200)); }, Resolution::Detail, {300, 200}},
        DecodeCase{"strip_png_detail", [] { return png_of(gradient(100, 5000)); }, Resolution::Detail, {41, 2048}},
        DecodeCase{"webp_thumbnail", [] { return webp_of(gradient(640, 480)); }, Resolution::Thumbnail, {384, 288}},
        DecodeCase{"grey_jpeg", [] { return jpeg_of(gradient(800, 600), 90, TJSAMP_GRAY); }, Resolution::Thumbnail, {384, 288}},
        DecodeCase{"cmyk_jpeg",
                   [] {
                     // Gives just the size. Its pixel vector is empty and is not read, because the
                     // CMYK bytes are passed separately, four per pixel.
                     const RgbImage size{500, 400, {}};
                     const Bytes cmyk(500u * 400u * 4u, 128);
                     return jpeg_of(size, 90, TJSAMP_444, TJPF_CMYK, &cmyk);
                   },
                   Resolution::Thumbnail, {384, 307}},
        DecodeCase{"png_grey_alpha",
                   [] {
                     const Bytes ga(640u * 480u * 2u, 200);
                     return png_of(RgbImage{640, 480, {}}, PNG_FORMAT_GA, ga.data());
                   },
                   Resolution::Thumbnail, {384, 288}},
        DecodeCase{"png_16_bit_rgba",
                   [] {
                     // The linear formats take 16-bit components, four per pixel here, and the
                     // writer stores them as a 16-bit PNG. That exercises the reduction to 8 bits
                     // and the handling of alpha in one case.
                     const std::vector<std::uint16_t> px(400u * 300u * 4u, 40000);
                     return png_of(RgbImage{400, 300, {}}, PNG_FORMAT_LINEAR_RGB_ALPHA, px.data());
                   },
                   Resolution::Thumbnail, {384, 288}},
        DecodeCase{"png_palette",
                   [] {
                     // The simplified writer makes a palette image from colour-mapped input.
                     png_image image{};
                     // png_of has no way to pass a colour map, so the two-call writing is repeated
                     // here. The colour map has two RGB entries, red and blue, and each pixel is
                     // one index byte, 0 or 1.
                     image.version = PNG_IMAGE_VERSION;
                     image.width = 500;
                     image.height = 500;
                     image.format = PNG_FORMAT_RGB_COLORMAP;
                     image.colormap_entries = 2;
                     const Bytes colormap = {255, 0, 0, 0, 0, 255};
                     Bytes index(500u * 500u);
                     for (std::size_t i = 0; i < index.size(); ++i) index[i] = std::uint8_t(i % 2);
                     png_alloc_size_t size = 0;
                     EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, index.data(), 0, colormap.data()), 0);
                     Bytes out(size);
                     EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, index.data(), 0, colormap.data()), 0);
                     out.resize(size);
                     return out;
                   },
                   Resolution::Thumbnail, {384, 384}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodePreviewOrientationTest, JpegExifOrientationInBothByteOrders) {
  // Encoded once and given a different Exif segment for each case, so the orientation entry is the
  // one thing that varies between the inputs.
  const Bytes plain = jpeg_of(quadrants(64, 48), 95);
  for (const auto& c : kOrientations) {
    for (bool big : {true, false}) {
      const auto preview = decode_preview(with_exif(plain, c.orientation, big), Resolution::Thumbnail);
      ASSERT_TRUE(preview.has_value());
      const RgbImage out = decode_jpeg(preview->bytes);
      EXPECT_EQ(out.width, c.orientation >= 5 ? 48u : 64u);
      // Both the fixture and the preview went through lossy JPEG, so the corners may be off by up
      // to 40 per channel. The four colours differ by 255 in at least one channel, so they still
      // can't be mistaken for one another.
      expect_corners(out, c.corners, 40, "jpeg orientation " + std::to_string(c.orientation));
    }
  }
}

TEST(DecodePreviewOrientationTest, PngAndWebpCarryOrientationToo) {
  const RgbImage q = quadrants(64, 48);
  // An eXIf chunk holds the bare TIFF block, while the WebP payload below has the six-byte Exif
  // prefix in front of it. The two inputs also differ in byte order, so between them they cover
  // both starts and both orders.
  const Bytes png = png_with_chunk(png_of(q), png_chunk("eXIf", tiff_orientation(6, false)));
  Bytes exif_payload = {'E', 'x', 'i', 'f', 0, 0};
  const Bytes t = tiff_orientation(6, true);
  exif_payload.insert(exif_payload.end(), t.begin(), t.end());
  const Bytes webp = webp_extended(webp_of(q), 64, 48, {riff_chunk("EXIF", exif_payload)});
  for (const Bytes* input : {&png, &webp}) {
    const auto preview = decode_preview(*input, Resolution::Thumbnail);
    ASSERT_TRUE(preview.has_value()) << browse_error_message(preview.error());
    EXPECT_EQ((PixelSize{preview->width, preview->height}), (PixelSize{48, 64}));
    // Index 5 is orientation 6. The stored 64 x 48 is shown as 48 x 64.
    expect_corners(decode_jpeg(preview->bytes), kOrientations[5].corners, 40, "orientation 6");
  }
}

TEST(DecodePreviewOrientationTest, BogusExifLeavesThePictureUpright) {
  const Bytes plain = jpeg_of(quadrants(64, 48), 95);
  Bytes bogus = with_exif(plain, 6);
  // The position adds up SOI (2), marker and length (4), the Exif prefix (6) and 7, the low byte
  // of the big-endian directory offset. The offset changes from 8 to 255 in a block of 26 bytes.
  // The orientation entry itself is intact, so following a wrong default of 8 would show up as a
  // turned picture.
  bogus[2 + 4 + 6 + 7] = 0xFF;  // IFD0 offset far past the segment
  const auto preview = decode_preview(bogus, Resolution::Thumbnail);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ((PixelSize{preview->width, preview->height}), (PixelSize{64, 48}));
}

TEST(DecodePreviewScalingTest, ScaledJpegDecodeMatchesFullDecodeAverage) {
  // The preview of a big JPEG may be averaged from a DCT-reduced decode; it
  // must look like the average of the full decode.
  const Bytes jpeg = jpeg_of(gradient(3000, 2000), 85, TJSAMP_420);
  // The reference goes through the same encoder, so only the decode differs.
  BoundedOutput encoded;
  // 3000 x 2000 fits the 384 box as 384 x 256, so the reference must be averaged to exactly that
  // size for the comparison byte by byte.
  ASSERT_TRUE(encode_jpeg(box_average(decode_jpeg(jpeg), 384, 256), kPreviewQuality, encoded).has_value());
  const RgbImage reference = decode_jpeg(encoded.bytes());
  const auto preview = decode_preview(jpeg, Resolution::Thumbnail);
  ASSERT_TRUE(preview.has_value());
  const RgbImage got = decode_jpeg(preview->bytes);
  ASSERT_EQ(got.pixels.size(), reference.pixels.size());
  double total[3] = {0, 0, 0};
  double signed_total[3] = {0, 0, 0};
  for (std::size_t i = 0; i < got.pixels.size(); ++i) {
    // Bytes go through in RGB order, so i % 3 is the channel. The absolute sum is what the limit
    // applies to. The signed sum is printed on failure: close to the absolute one it points to a
    // constant shift in brightness, close to zero to scattered differences.
    total[i % 3] += std::abs(int(got.pixels[i]) - int(reference.pixels[i]));
    signed_total[i % 3] += int(got.pixels[i]) - int(reference.pixels[i]);
  }
  // The number of pixels, which is also the number of samples per channel.
  const double n = double(got.pixels.size() / 3);
  for (int c = 0; c < 3; ++c) {
    EXPECT_LT(total[c] / n, 1.5) << "channel " << c << " signed " << signed_total[c] / n;
  }
}

TEST(DecodePreviewScalingTest, HardEdgeIsAveragedNotResampled) {
  // Black up to x = 500, white from 501, 1000 wide into 384: the cell that
  // straddles the edge covers [500, 502.6), one black and 1.6 white pixels,
  // so a box average gives 255 * 1.6 / 2.6 = 157; other filters would not.
  RgbImage img = filled(1000, 10, {0, 0, 0});
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 501; x < 1000; ++x) std::memset(&img.pixels[(y * 1000 + x) * 3], 255, 3);
  // The ten rows are identical, so the vertical averaging to 4 rows changes nothing and row 1
  // stands for all of them. A cell is 1000 / 384 = 2.604 pixels wide, and cell 192 starts at
  // exactly 500, which leaves cell 191 fully black and cell 193 fully white.
  const RgbImage out = box_average(img, 384, 4);
  EXPECT_EQ(pixel(out, 191, 1)[0], 0);
  EXPECT_EQ(pixel(out, 192, 1)[0], 157);
  EXPECT_EQ(pixel(out, 193, 1)[0], 255);
}

// ---- decode_preview: failures ----

struct FailureCase {
  const char* name;
  Bytes (*make)();
  BrowseError expected;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DecodeFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(DecodeFailureTest, AnswersTheKind) {
  const Bytes input = GetParam().make();
  const auto preview = decode_preview(input, Resolution::Thumbnail);
  // The test would pass on no value alone; the kind is checked too because callers tell an
  // oversized picture from an unreadable one by it.
  ASSERT_FALSE(preview.has_value());
  EXPECT_EQ(preview.error(), GetParam().expected);
}

Bytes small_jpeg() { return jpeg_of(gradient(200, 150), 90, TJSAMP_420); }
Bytes small_png() { return png_of(gradient(200, 150)); }
Bytes small_webp() { return webp_of(gradient(200, 150)); }

// `keep` should not exceed the current size, as resize would then append zeros instead of cutting.
Bytes cut(Bytes b, std::size_t keep) {
  b.resize(keep);
  return b;
}

// Several cases fix which check answers first. The oversized input is all zeros, matching no
// format, and must still be TooLarge. The 11000 square JPEG claims 121,000,000 pixels over scan
// data for 200 x 150, so its size has to be refused before decoding. The 16-bit PNG has
// 120,000,000 pixels, a count accepted for a JPEG further down, but takes 720,000,000 bytes at six
// per pixel. The 16000 square canvas is huge too, yet its disagreement with the 200 x 150 frame
// makes it Unsupported.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DecodeFailureTest,
    testing::Values(
        FailureCase{"input_over_32_mib", [] { return Bytes(kMaxPreviewInput + 1, 0); }, BrowseError::TooLarge},
        FailureCase{"ten_bytes_of_text", [] { return Bytes{'h', 'e', 'l', 'l', 'o', ' ', 't', 'e', 'x', 't'}; },
                    BrowseError::Unsupported},
        FailureCase{"empty", [] { return Bytes{}; }, BrowseError::Unsupported},
        FailureCase{"gif", [] { return Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}; },
                    BrowseError::Unsupported},
        FailureCase{"bmp", [] { Bytes b(64, 0); b[0] = 'B'; b[1] = 'M'; return b; }, BrowseError::Unsupported},
        FailureCase{"jpeg_truncated", [] { const Bytes j = small_jpeg(); return cut(j, j.size() / 2); },
                    BrowseError::Unsupported},
        FailureCase{"jpeg_magic_only", [] { return Bytes{0xFF, 0xD8, 0xFF}; }, BrowseError::Unsupported},
        FailureCase{"jpeg_corrupt_scan",
                    [] {
                      Bytes j = small_jpeg();
                      // Damages every seventh byte of the second half and leaves the last two
                      // alone, so the file still ends in its EOI marker and the fault lies in the
                      // scan data, not in a missing end.
                      for (std::size_t i = j.size() / 2; i < j.size() - 2; i += 7) j[i] = 0xFF;
                      return j;
                    },
                    BrowseError::Unsupported},
        FailureCase{"jpeg_header_claims_11000_square",
                    [] { return with_jpeg_size(small_jpeg(), 11000, 11000); }, BrowseError::TooLarge},
        FailureCase{"png_truncated", [] { const Bytes p = small_png(); return cut(p, p.size() - 20); },
                    BrowseError::Unsupported},
        FailureCase{"png_bad_idat_crc",
                    [] {
                      Bytes p = small_png();
                      // IEND is the last 12 bytes, so the byte before it ends the CRC of the
                      // preceding chunk. The compressed data itself is untouched.
                      p[p.size() - 12 - 1] ^= 0xFF;  // last byte of IDAT's CRC
                      return p;
                    },
                    BrowseError::Unsupported},
        FailureCase{"png_header_60000_square", [] { return png_header_only(60000, 60000, 8, 2); },
                    BrowseError::TooLarge},
        FailureCase{"png_16_bit_10000x12000_over_480_mib", [] { return png_header_only(10000, 12000, 16, 2); },
                    BrowseError::TooLarge},
        FailureCase{"png_header_with_empty_data", [] { return png_header_only(64, 64, 8, 2); },
                    BrowseError::Unsupported},
        FailureCase{"webp_one_byte_extra", [] { Bytes w = small_webp(); w.push_back(0); return w; },
                    BrowseError::Unsupported},
        FailureCase{"webp_one_byte_missing", [] { const Bytes w = small_webp(); return cut(w, w.size() - 1); },
                    BrowseError::Unsupported},
        FailureCase{"webp_chunk_past_end",
                    [] {
                      Bytes w = small_webp();
                      // Offset 16 follows RIFF, the total size, WEBP and the first chunk's name,
                      // four bytes each. The file's whole length, taken as the length of that
                      // chunk, reaches beyond the end, while the RIFF size still matches the file.
                      put_le32(w, 16, static_cast<std::uint32_t>(w.size()));  // first chunk's size
                      return w;
                    },
                    BrowseError::Unsupported},
        FailureCase{"webp_animated",
                    [] { return webp_extended(small_webp(), 200, 150, {riff_chunk("ANIM", Bytes(6, 0))}, 0x02); },
                    BrowseError::Unsupported},
        FailureCase{"webp_2_mib_exif",
                    [] { return webp_extended(small_webp(), 200, 150, {riff_chunk("EXIF", Bytes(2 << 20, 0))}); },
                    BrowseError::TooLarge},
        FailureCase{"webp_metadata_chunks_add_up",
                    [] {
                      // Each chunk is below 1 MiB (1,048,576 bytes), but together they hold
                      // 1,200,000. The limit therefore has to apply to the sum and not to chunks
                      // one at a time.
                      return webp_extended(small_webp(), 200, 150,
                                           {riff_chunk("ICCP", Bytes(600000, 0)), riff_chunk("XMP ", Bytes(600000, 0))},
                                           0x24);
                    },
                    BrowseError::TooLarge},
        FailureCase{"webp_corrupt_image_data",
                    [] {
                      Bytes w = small_webp();
                      // Starts at 40 to spare the RIFF header, the chunk header and the frame
                      // header with the picture size. The container checks pass and the failure
                      // comes from decoding the image data.
                      for (std::size_t i = 40; i < w.size(); i += 3) w[i] = 0xA5;
                      return w;
                    },
                    BrowseError::Unsupported},
        FailureCase{"webp_canvas_disagrees_with_frame",
                    [] { return webp_extended(small_webp(), 16000, 16000, {}, 0); }, BrowseError::Unsupported}),
    [](const auto& info) { return std::string(info.param.name); });

// Camera files often end without the final EOI marker or carry a JFIF
// version libjpeg does not know: libjpeg warns, and the picture is whole, so
// they get a preview. Damaged scan data still gets none (see the failures).
TEST(DecodePreviewJpegTest, HarmlessWarningsStillGiveAPreview) {
  struct Case {
    const char* name;
    Bytes input;
  };
  // The edits below depend on where the encoder puts things, so the assertions confirm the layout
  // first: EOI as the last two bytes, and the JFIF name at offset 6, behind SOI, the APP0 marker
  // and its length. The version follows the five name bytes, at 11.
  const Bytes plain = small_jpeg();
  ASSERT_GE(plain.size(), 2u);
  ASSERT_EQ(plain[plain.size() - 2], 0xFF);
  ASSERT_EQ(plain[plain.size() - 1], 0xD9);
  Bytes jfif_2 = plain;
  ASSERT_EQ(std::memcmp(&jfif_2[6], "JFIF\0", 5), 0);
  jfif_2[11] = 2;  // major version
  // Progressive files are decoded from several scans, so a missing end marker is met at a
  // different stage than in a baseline file. It is tried separately for that reason.
  const Bytes progressive = jpeg_of(gradient(200, 150), 90, TJSAMP_420, TJPF_RGB, nullptr, TJFLAG_PROGRESSIVE);
  const std::vector<Case> cases = {
      {"no final EOI marker", cut(plain, plain.size() - 2)},
      {"JFIF major version 2", jfif_2},
      {"no final EOI marker, progressive", cut(progressive, progressive.size() - 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto preview = decode_preview(c.input, Resolution::Thumbnail);
    ASSERT_TRUE(preview.has_value()) << browse_error_message(preview.error());
    EXPECT_EQ((PixelSize{preview->width, preview->height}), (PixelSize{200, 150}));
  }
}

TEST(DecodePreviewLimitTest, ExactlyOneMibOfWebpMetadataIsAccepted) {
  // The payload alone equals the limit. The chunk's 8-byte header and the VP8X chunk must
  // therefore not count towards the total, or this file would be refused.
  const Bytes w = webp_extended(small_webp(), 200, 150, {riff_chunk("XMP ", Bytes(kMaxWebpMetadata, ' '))}, 0x04);
  EXPECT_TRUE(decode_preview(w, Resolution::Thumbnail).has_value());
}

TEST(DecodePreviewLimitTest, ExactlyTheLimitsIsDecodedAndSerialised) {
  // 10,000 x 12,000 = 120,000,000 pixels and 360,000,000 RGB bytes: inside both limits.
  const Bytes jpeg = jpeg_of(filled(10000, 12000, {90, 120, 150}), 50, TJSAMP_420);
  // The counters outlast single decodes and other tests in this process may have raised them, so
  // the test compares with a value taken just before.
  const auto before = large_decode_stats();
  const auto preview = decode_preview(jpeg, Resolution::Thumbnail);
  ASSERT_TRUE(preview.has_value()) << browse_error_message(preview.error());
  // 10000 * 384 / 12000 = 320.
  EXPECT_EQ((PixelSize{preview->width, preview->height}), (PixelSize{320, 384}));
  EXPECT_EQ(large_decode_stats().entered, before.entered + 1);
}

TEST(DecodePreviewLimitTest, LargeDecodeLockAboveTwentyFourMegapixels) {
  // 6000 x 4000 is exactly 24,000,000 pixels and must not enter the large path; one more column
  // makes 24,004,000, which must.
  const Bytes at_limit = jpeg_of(filled(6000, 4000, {50, 50, 50}), 50, TJSAMP_420);
  const Bytes above = jpeg_of(filled(6001, 4000, {50, 50, 50}), 50, TJSAMP_420);
  const auto start = large_decode_stats();
  ASSERT_TRUE(decode_preview(at_limit, Resolution::Thumbnail).has_value());
  EXPECT_EQ(large_decode_stats().entered, start.entered);

  // The three threads share `above` without copying it. They only read it, and it stays alive
  // until they are joined.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (decode_preview(above, Resolution::Detail).has_value()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // Checked after the joins, which also make the counters final. GoogleTest assertions stay on the
  // main thread this way, and a failed decode shows up as a count below 3.
  EXPECT_EQ(ok.load(), 3);
  const auto end = large_decode_stats();
  EXPECT_EQ(end.entered, start.entered + 3);
  // A peak, not a running total, so it is compared with 1 directly. Two large decodes side by side
  // would make it 2.
  EXPECT_EQ(end.most_at_once, 1u);
}

// ---- Bounded output and encoding ----

TEST(BoundedOutputTest, RefusesWritesPastTheLimit) {
  BoundedOutput out(10);
  // Empty writes succeed both on a fresh output and, at the end of the test, on a full one that
  // has already refused data.
  EXPECT_TRUE(out.write_all({}).has_value());
  const Bytes six(6, 1), four(4, 2), one(1, 3);
  EXPECT_TRUE(out.write_all(six).has_value());
  EXPECT_TRUE(out.write_all(four).has_value());  // exactly the limit
  // The output holds 6 + 4 = 10 bytes by now, so a single further byte is too much.
  const auto refused = out.write_all(one);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Preview output exceeds limit");
  EXPECT_TRUE(out.exceeded());
  EXPECT_EQ(out.bytes().size(), 10u);  // nothing of the refused write appended
  EXPECT_TRUE(out.write_all({}).has_value());
}

TEST(BoundedOutputTest, OversizedEncoderOutputIsTooLarge) {
  const RgbImage img = gradient(400, 300);
  BoundedOutput small(1000);
  // A 400 x 300 gradient doesn't fit in 1000 bytes of JPEG. The refused write has to come back
  // from inside the encoder as TooLarge, not as a general encoding failure, and what was stored
  // stays within the limit.
  EXPECT_EQ(encode_jpeg(img, kPreviewQuality, small).error(), BrowseError::TooLarge);
  EXPECT_LE(small.bytes().size(), 1000u);

  BoundedOutput roomy;
  ASSERT_TRUE(encode_jpeg(img, kPreviewQuality, roomy).has_value());
  EXPECT_EQ(decode_jpeg(roomy.bytes()).width, 400u);
  EXPECT_FALSE(roomy.exceeded());
}

TEST(BoundedOutputTest, FullSizeNoiseOverEightMibIsTooLarge) {
  // Random noise at 3840 x 3840 encodes to more than 8 MiB at quality 80.
  RgbImage noise{3840, 3840, Bytes(3840u * 3840u * 3u)};
  // A fixed seed gives the same noise on each run. The top byte of the state is used because the
  // low bits of such a generator repeat after short periods, and repetition would compress better
  // than noise.
  std::uint32_t state = 12345;
  for (auto& b : noise.pixels) {
    state = state * 1664525u + 1013904223u;
    b = std::uint8_t(state >> 24);
  }
  BoundedOutput out;
  EXPECT_EQ(encode_jpeg(noise, kPreviewQuality, out).error(), BrowseError::TooLarge);
  EXPECT_EQ(out.bytes().size() <= kMaxPreviewOutput, true);
}

TEST(BoundedOutputTest, EncoderRefusesEmptyPicture) {
  BoundedOutput out;
  // A default RgbImage has no pixels, so there is nothing to encode, and that counts as
  // Unsupported instead of giving an empty file.
  EXPECT_EQ(encode_jpeg(RgbImage{}, kPreviewQuality, out).error(), BrowseError::Unsupported);
}

// ---- Posters ----

TEST(DecodePosterTest, UndecodablePosterIsNoFrame) {
  // For a poster, bytes that can't be decoded are reported as NoVideoFrame where decode_preview
  // says Unsupported. TooLarge keeps its meaning, and a good poster is scaled like any other
  // picture: 360 * 384 / 640 = 216.
  EXPECT_EQ(decode_poster(Bytes{'n', 'o', 'p', 'e'}, Resolution::Detail).error(), BrowseError::NoVideoFrame);
  EXPECT_EQ(decode_poster(Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, Resolution::Detail).error(),
            BrowseError::NoVideoFrame);
  EXPECT_EQ(decode_poster(Bytes(kMaxPreviewInput + 1, 0), Resolution::Detail).error(), BrowseError::TooLarge);
  const auto ok = decode_poster(png_of(gradient(640, 360)), Resolution::Thumbnail);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((PixelSize{ok->width, ok->height}), (PixelSize{384, 216}));
}

// ---- Header reading from a file ----

class TempFile {
 public:
  explicit TempFile(const Bytes& content) {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char name[] = "/tmp/preview-header-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    // Compares the count as well, so a short write fails here instead of looking like a damaged
    // picture later. The write leaves the offset at the end of the file, and it has to go back to
    // 0 before the descriptor is handed to a reader.
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The descriptor still belongs to the TempFile, which closes it and removes the file when it
  // goes out of scope. Callers use it without closing it.
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

struct HeaderCase {
  const char* name;
  Bytes (*make)();
  // Either the size after orientation or the error expected instead.
  std::expected<PixelSize, BrowseError> shown;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class ReadImageInfoTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(ReadImageInfoTest, ShownSizeFromTheHeader) {
  const Bytes content = GetParam().make();
  TempFile file(content);
  const auto info = read_image_info(file.fd(), content.size());
  // For the failing cases the kind of error is all there is to compare, so the test stops before
  // the checks on size and orientation.
  if (!GetParam().shown) {
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), GetParam().shown.error());
    return;
  }
  ASSERT_TRUE(info.has_value()) << browse_error_message(info.error());
  EXPECT_EQ((PixelSize{info->shown_width(), info->shown_height()}), *GetParam().shown);
  // The same answer as from the bytes in memory.
  const auto whole = image_info(content);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->orientation, info->orientation);
}

Bytes header_4000x3000(std::uint8_t orientation) {
  // The frame size is rewritten before the Exif segment goes in. The scan data still belongs to a
  // 200 x 150 picture, so the result suits header reading and not decoding.
  return with_exif(with_jpeg_size(small_jpeg(), 4000, 3000), orientation);
}

// The reader gets a descriptor and a length but no file name, so the format can come from the
// content alone. In the cut JPEG, 2 bytes of SOI and 36 of Exif segment leave 2 of the 40 for what
// follows: the orientation is there but the frame size is not.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadImageInfoTest,
    testing::Values(
        HeaderCase{"jpeg_orientation_6", [] { return header_4000x3000(6); }, PixelSize{3000, 4000}},
        HeaderCase{"jpeg_orientation_3", [] { return header_4000x3000(3); }, PixelSize{4000, 3000}},
        HeaderCase{"png_without_exif", [] { return png_of(gradient(321, 123)); }, PixelSize{321, 123}},
        HeaderCase{"png_named_jpg_is_png", [] { return png_of(gradient(30, 20)); }, PixelSize{30, 20}},
        HeaderCase{"webp_exif_after_large_image_data",
                   [] {
                     // A bare TIFF block without the Exif prefix, unlike the payload in the
                     // decoding test above, so both forms are covered. Orientation 8 exchanges the
                     // sides, giving 1000 x 1500.
                     Bytes payload = tiff_orientation(8, false);
                     return webp_extended(webp_of(gradient(1500, 1000)), 1500, 1000, {riff_chunk("EXIF", payload)});
                   },
                   PixelSize{1000, 1500}},
        HeaderCase{"text", [] { return Bytes(100, 'x'); },
                   std::expected<PixelSize, BrowseError>(std::unexpect, BrowseError::Unsupported)},
        HeaderCase{"empty", [] { return Bytes{}; },
                   std::expected<PixelSize, BrowseError>(std::unexpect, BrowseError::Unsupported)},
        HeaderCase{"jpeg_cut_inside_header", [] { return cut(header_4000x3000(6), 40); },
                   std::expected<PixelSize, BrowseError>(std::unexpect, BrowseError::Unsupported)}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes this process has read so far (read, pread and their kind), as the
// kernel counts them.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Lines have the form of a name with its colon and a number, so reading pairs walks the file and
  // the key compares with the colon included.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A WebP's chunk headers are read where they lie; the bodies between them
// (here 8 MiB ahead of the EXIF chunk) are passed over, not read.
TEST(ReadImageInfoTest, ReadsOnlyTheChunkHeadersOfALargeWebp) {
  // The size is in the first chunks but the orientation lies behind the 8 MiB body. Getting 150 x
  // 200 proves that the reader reached the EXIF chunk, and the byte count proves that it skipped
  // the body on the way.
  const Bytes content = webp_extended(small_webp(), 200, 150,
                                      {riff_chunk("UNKN", Bytes(8 << 20, 0x55)),
                                       riff_chunk("EXIF", tiff_orientation(6, true))});
  TempFile file(content);
  // The counter covers the whole process, and this call's own read of the proc file can end up in
  // the difference. The limit of 64 KiB leaves ample room for that while staying far below 8 MiB.
  const std::uint64_t before = bytes_read_so_far();
  const auto info = read_image_info(file.fd(), content.size());
  const std::uint64_t read = bytes_read_so_far() - before;
  ASSERT_TRUE(info.has_value()) << browse_error_message(info.error());
  EXPECT_EQ((PixelSize{info->shown_width(), info->shown_height()}), (PixelSize{150, 200}));
  EXPECT_LT(read, std::uint64_t{64 * 1024});
}

// The container's consistency -- the RIFF size against the file's, and the
// total of the metadata chunks -- is checked when decoding; the header alone
// still tells the size.
TEST(ReadImageInfoTest, WebpContainerChecksAreLeftToDecoding) {
  struct Case {
    const char* name;
    Bytes content;
    BrowseError when_decoding;
  };
  // The extra byte is not covered by the RIFF size, which still describes the file before it was
  // added.
  Bytes trailing = small_webp();
  trailing.push_back(0);
  const std::vector<Case> cases = {
      {"a byte after the RIFF data", trailing, BrowseError::Unsupported},
      {"metadata over the limit",
       webp_extended(small_webp(), 200, 150,
                     {riff_chunk("ICCP", Bytes(600000, 0)), riff_chunk("XMP ", Bytes(600000, 0))}, 0x24),
       BrowseError::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes go through both paths: decoding must refuse them and the header reader must
    // still give 200 x 150.
    EXPECT_EQ(decode_preview(c.content, Resolution::Thumbnail).error(), c.when_decoding);
    TempFile file(c.content);
    const auto info = read_image_info(file.fd(), c.content.size());
    ASSERT_TRUE(info.has_value()) << browse_error_message(info.error());
    EXPECT_EQ((PixelSize{info->shown_width(), info->shown_height()}), (PixelSize{200, 150}));
  }
  // An animation is no photo, from the header on.
  const Bytes animated = webp_extended(small_webp(), 200, 150, {riff_chunk("ANIM", Bytes(6, 0))}, 0x02);
  TempFile file(animated);
  EXPECT_EQ(read_image_info(file.fd(), animated.size()).error(), BrowseError::Unsupported);
}

TEST(ReadImageInfoTest, ReadsOnlyTheHeaderOfALargeJpeg) {
  Bytes content = header_4000x3000(6);
  // The Exif segment and the frame header sit at the front, so the added 4 MiB should never be
  // needed to answer.
  content.resize(content.size() + (4 << 20), 0x55);  // pretend scan data
  TempFile file(content);
  ASSERT_TRUE(read_image_info(file.fd(), content.size()).has_value());
  // Seeking by zero from the current position moves nothing and returns the offset, which shows
  // how far reading has advanced through the file. The limit is given in steps of the reader, so
  // it follows a change of the step size.
  EXPECT_LE(::lseek(file.fd(), 0, SEEK_CUR), static_cast<off_t>(4 * kHeaderReadStep));
}

}  // namespace
}  // namespace sorvane::browser
