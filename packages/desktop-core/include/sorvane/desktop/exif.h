// A small, bounded reader of the one EXIF field previews need: the picture's
// orientation (TIFF tag 0x0112 of the first image directory).
//
// The reader looks only at the TIFF header and the entries of IFD0; it never
// follows a "next directory" or sub-directory offset, so cyclic or hostile
// offsets cannot make it loop, and every read is checked against the end of
// the block first. A block that is malformed in any way simply has no
// orientation: a broken EXIF block never makes an otherwise good picture fail.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace sorvane::browser::exif {

// The EXIF orientation values. 1 is upright; 5 to 8 turn the picture a
// quarter turn, so its shown width and height are exchanged.
inline constexpr std::uint8_t kUpright = 1;

// The orientation (1 to 8) recorded in a TIFF-structured block: "II*\0" or
// "MM\0*", the offset of IFD0, and its entries. Nothing when the block is
// malformed, has no orientation entry, the entry is not a SHORT, or its value
// is outside 1..8.
std::optional<std::uint8_t> orientation_from_tiff(std::span<const std::uint8_t> tiff);

// The same for the payload of an EXIF chunk or segment, which some writers
// prefix with "Exif\0\0" (JPEG APP1 always, WebP "EXIF" sometimes) and others
// do not (PNG eXIf): the prefix, when present, is skipped.
std::optional<std::uint8_t> orientation_from_payload(std::span<const std::uint8_t> payload);

// True for orientations 5 to 8.
constexpr bool swaps_sides(std::uint8_t orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace sorvane::browser::exif
