// The bounded EXIF orientation reader, and the JPEG header walk that finds it.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorvane/desktop/exif.h"
#include "sorvane/desktop/preview_decode.h"

namespace sorvane::browser {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One 12-byte directory entry as a test spells it out: tag, field type, number of values, then the
// value itself.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;  // for a SHORT, the value sits in the first two bytes
};

// Writes two bytes in place, so `at + 1` must already lie inside the vector; nothing here grows
// it. With 0x0112, big order gives 01 12 and little order gives 12 01.
void put16(Bytes& b, std::size_t at, std::uint16_t v, bool big) {
  b[at] = static_cast<std::uint8_t>(big ? v >> 8 : v);
  b[at + 1] = static_cast<std::uint8_t>(big ? v : v >> 8);
}
// The two halves swap places as well as the bytes inside them: 0x01020304 becomes 01 02 03 04 in
// big order and 04 03 02 01 in little order.
void put32(Bytes& b, std::size_t at, std::uint32_t v, bool big) {
  put16(b, at + (big ? 0 : 2), static_cast<std::uint16_t>(v >> 16), big);
  put16(b, at + (big ? 2 : 0), static_cast<std::uint16_t>(v), big);
}

// A TIFF block with IFD0 at `ifd` holding `entries` (count written as `count`
// when given), followed by a next-IFD offset of `next`.
Bytes tiff(bool big, std::vector<Entry> entries, std::uint32_t ifd = 8, std::optional<std::uint16_t> count = {},
           std::uint32_t next = 0) {
  // The size follows the entries really given, never `count`, so a test can claim more entries
  // than the block holds. One entry at the default offset gives 8 + 2 + 12 + 4 = 26 bytes. An
  // `ifd` below 8 would overlap the header written next.
  Bytes b(ifd + 2 + entries.size() * 12 + 4, 0);
  b[0] = b[1] = big ? 'M' : 'I';
  put16(b, 2, 42, big);
  put32(b, 4, ifd, big);
  put16(b, ifd, count.value_or(static_cast<std::uint16_t>(entries.size())), big);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = ifd + 2 + i * 12;
    put16(b, at, entries[i].tag, big);
    put16(b, at + 2, entries[i].type, big);
    put32(b, at + 4, entries[i].count, big);
    // Type 3 is SHORT, whose value is left-aligned in the four-byte field. Writing a big-endian 6
    // with put32 would give 00 00 00 06, and the first two bytes would then read as 0.
    if (entries[i].type == 3) {
      put16(b, at + 8, static_cast<std::uint16_t>(entries[i].value), big);
    } else {
      put32(b, at + 8, entries[i].value, big);
    }
  }
  put32(b, ifd + 2 + entries.size() * 12, next, big);
  return b;
}

// A well-formed orientation entry: tag 0x0112, type SHORT, one value. The value is not checked
// here, so tests can also pass 0 or 9.
Entry orientation(std::uint32_t v) { return {0x0112, 3, 1, v}; }

struct TiffCase {
  const char* name;
  Bytes block;
  std::optional<std::uint8_t> expected;
};
// GoogleTest finds this overload by argument lookup and prints the case name in failure messages
// instead of the raw contents of the struct.
void PrintTo(const TiffCase& c, std::ostream* os) { *os << c.name; }

class ExifOrientationTest : public testing::TestWithParam<TiffCase> {};

TEST_P(ExifOrientationTest, ReadsOrRefuses) {
  EXPECT_EQ(exif::orientation_from_tiff(GetParam().block), GetParam().expected);
}

// Cuts a finished block short, leaving its offsets and counts as they were, so they now describe
// bytes that are gone.
Bytes truncated(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

// Several refusals leave a plausible 6 in place so that only one check can reject them: the LONG
// entry still begins with 06 00, and the zero-count entry still holds 6. The huge offset catches
// 32-bit sums, since 0xFFFFFFF0 + 18 wraps to 2. In entry_cut_off the block ends at byte 20 while
// the entry spans 10 to 21, so the value at 18 and 19 survives but the entry is not whole.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ExifOrientationTest,
    testing::Values(
        TiffCase{"little_endian_6", tiff(false, {orientation(6)}), 6},
        TiffCase{"big_endian_8", tiff(true, {orientation(8)}), 8},
        TiffCase{"after_other_entries", tiff(true, {{0x010F, 2, 4, 0}, {0x0110, 2, 4, 0}, orientation(3)}), 3},
        TiffCase{"ifd_not_right_after_header", tiff(false, {orientation(5)}, 40), 5},
        TiffCase{"no_orientation_entry", tiff(false, {{0x010F, 2, 4, 0}}), std::nullopt},
        TiffCase{"value_zero", tiff(false, {orientation(0)}), std::nullopt},
        TiffCase{"value_nine", tiff(false, {orientation(9)}), std::nullopt},
        TiffCase{"type_long_not_short", tiff(false, {{0x0112, 4, 1, 6}}), std::nullopt},
        TiffCase{"count_zero", tiff(false, {{0x0112, 3, 0, 6}}), std::nullopt},
        TiffCase{"bad_byte_order", [] { auto b = tiff(false, {orientation(6)}); b[0] = 'X'; return b; }(),
                 std::nullopt},
        TiffCase{"bad_magic", [] { auto b = tiff(false, {orientation(6)}); b[2] = 43; return b; }(), std::nullopt},
        TiffCase{"shorter_than_header", Bytes{'I', 'I', 42, 0, 8, 0}, std::nullopt},
        TiffCase{"empty", Bytes{}, std::nullopt},
        TiffCase{"ifd_offset_past_end",
                 [] { auto b = tiff(false, {orientation(6)}); put32(b, 4, static_cast<std::uint32_t>(b.size()), false); return b; }(),
                 std::nullopt},
        TiffCase{"ifd_offset_huge", [] { auto b = tiff(false, {orientation(6)}); put32(b, 4, 0xFFFFFFF0u, false); return b; }(),
                 std::nullopt},
        TiffCase{"count_beyond_block", tiff(false, {{0x010F, 2, 4, 0}}, 8, 0xFFFF), std::nullopt},
        TiffCase{"entry_cut_off", truncated(tiff(false, {orientation(6)}), 8 + 2 + 10), std::nullopt},
        // IFD0's next pointer points back at itself: the reader never follows it.
        TiffCase{"cyclic_next_offset", tiff(false, {{0x010F, 2, 4, 0}}, 8, {}, 8), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The payload reader accepts a bare TIFF block as well as one behind the six-byte Exif prefix. A
// prefix with nothing after it yields no orientation.
TEST(ExifPayloadTest, ExifPrefixIsOptional) {
  const Bytes block = tiff(true, {orientation(7)});
  Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
  prefixed.insert(prefixed.end(), block.begin(), block.end());
  EXPECT_EQ(exif::orientation_from_payload(block), 7);
  EXPECT_EQ(exif::orientation_from_payload(prefixed), 7);
  EXPECT_EQ(exif::orientation_from_payload(Bytes{'E', 'x', 'i', 'f', 0, 0}), std::nullopt);
}

// Orientations 5 to 8 exchange width and height. The loop also covers 0 and 9, just outside the
// valid range 1 to 8, which must not swap.
TEST(ExifPayloadTest, SwapsSidesOnlyForQuarterTurns) {
  for (int o = 0; o <= 9; ++o) EXPECT_EQ(exif::swaps_sides(static_cast<std::uint8_t>(o)), o >= 5 && o <= 8) << o;
}

// A minimal JPEG header: SOI, the given segments, SOF0 and SOS.
Bytes jpeg_header(const std::vector<Bytes>& segments, std::uint16_t width = 4000, std::uint16_t height = 3000) {
  // The result stops after the SOS header, with no scan data or end marker, so a test that
  // succeeds on it shows that the header alone is enough.
  Bytes b = {0xFF, 0xD8};
  for (const auto& s : segments) b.insert(b.end(), s.begin(), s.end());
  // SOF0 stores height before width, high byte first: 3000 is 0B B8 and 4000 is 0F A0. Its length
  // of 17 is 2 for itself, 6 for precision, size and component count, and 3 for each of 3
  // components.
  const Bytes sof = {0xFF, 0xC0, 0, 17, 8, std::uint8_t(height >> 8), std::uint8_t(height), std::uint8_t(width >> 8),
                     std::uint8_t(width), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
  b.insert(b.end(), sof.begin(), sof.end());
  const Bytes sos = {0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0};
  b.insert(b.end(), sos.begin(), sos.end());
  return b;
}

Bytes app1(const Bytes& payload, bool exif_prefix = true) {
  Bytes body;
  if (exif_prefix) body = {'E', 'x', 'i', 'f', 0, 0};
  body.insert(body.end(), payload.begin(), payload.end());
  // A JPEG segment length counts its own two bytes but not the marker. A 26-byte TIFF block with
  // the prefix gives 26 + 6 + 2 = 34. Only 16 bits are written, so the body must stay within 65533
  // bytes.
  const std::size_t length = body.size() + 2;
  Bytes s = {0xFF, 0xE1, std::uint8_t(length >> 8), std::uint8_t(length)};
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

// The shown size is the size after orientation is applied, so it is 3000 by 4000 when the
// orientation swaps the sides of the default 4000 by 3000 frame.
struct JpegCase {
  const char* name;
  Bytes file;
  std::uint8_t orientation;
  std::uint32_t shown_width, shown_height;
};
void PrintTo(const JpegCase& c, std::ostream* os) { *os << c.name; }

class JpegHeaderTest : public testing::TestWithParam<JpegCase> {};

TEST_P(JpegHeaderTest, FindsSizeAndOrientation) {
  const auto info = image_info(GetParam().file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->format, ImageFormat::Jpeg);
  EXPECT_EQ(info->orientation, GetParam().orientation);
  EXPECT_EQ(info->shown_width(), GetParam().shown_width);
  EXPECT_EQ(info->shown_height(), GetParam().shown_height);
  // Three bytes per pixel, 36,000,000 in all, whatever the orientation. Each case must therefore
  // keep the default size of jpeg_header.
  EXPECT_EQ(info->decoded_bytes, 4000u * 3000u * 3u);
}

// In first_exif_segment_wins both 8 and 6 swap the sides, so only the orientation value tells
// which segment was used. A missing prefix or an unusable TIFF block does not make the image
// unreadable: it falls back to orientation 1.
INSTANTIATE_TEST_SUITE_P(
    Headers, JpegHeaderTest,
    testing::Values(
        JpegCase{"no_exif", jpeg_header({}), 1, 4000, 3000},
        JpegCase{"orientation_6_swaps", jpeg_header({app1(tiff(false, {orientation(6)}))}), 6, 3000, 4000},
        JpegCase{"orientation_3_keeps", jpeg_header({app1(tiff(true, {orientation(3)}))}), 3, 4000, 3000},
        JpegCase{"first_exif_segment_wins",
                 jpeg_header({app1(tiff(false, {orientation(8)})), app1(tiff(false, {orientation(6)}))}), 8, 3000,
                 4000},
        JpegCase{"app1_without_exif_prefix_ignored", jpeg_header({app1(tiff(false, {orientation(6)}), false)}), 1,
                 4000, 3000},
        JpegCase{"bogus_exif_is_upright", jpeg_header({app1(Bytes{'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xFF})}), 1,
                 4000, 3000},
        JpegCase{"fill_bytes_before_marker",
                 [] {
                   Bytes b = jpeg_header({app1(tiff(false, {orientation(6)}))});
                   // The extra bytes go right after SOI, giving FF D8 FF FF FF E1. JPEG allows
                   // repeated FF before a marker code, so the walk has to skip them to reach APP1.
                   b.insert(b.begin() + 2, {0xFF, 0xFF});
                   return b;
                 }(),
                 6, 3000, 4000}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike bad EXIF, these faults reject the whole image: a segment cut off, a zero width, a scan or
// end marker before any frame, and a segment length of 1, which is less than the two bytes the
// length field itself takes.
TEST(JpegHeaderTest, BrokenHeadersAreUnsupported) {
  Bytes cut_app1 = jpeg_header({app1(tiff(false, {orientation(6)}))});
  cut_app1.resize(20);  // the APP1 segment runs past the end
  Bytes zero_width = jpeg_header({}, 0, 3000);
  Bytes no_frame = {0xFF, 0xD8, 0xFF, 0xDA, 0, 2};
  Bytes bad_length = {0xFF, 0xD8, 0xFF, 0xE0, 0, 1, 0, 0};
  Bytes early_end = {0xFF, 0xD8, 0xFF, 0xD9};
  for (const Bytes* b : {&cut_app1, &zero_width, &no_frame, &bad_length, &early_end}) {
    EXPECT_EQ(image_info(*b).error(), BrowseError::Unsupported);
  }
}

}  // namespace
}  // namespace sorvane::browser
