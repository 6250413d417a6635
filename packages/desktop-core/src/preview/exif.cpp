// Bounded EXIF orientation reader; see exif.h for the rules it keeps.
#include "sorvane/desktop/exif.h"

#include <cstring>

namespace sorvane::browser::exif {
namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::size_t kEntrySize = 12;

struct TiffReader {
  std::span<const std::uint8_t> bytes;
  bool big_endian;

  // Every accessor is given an offset already checked to leave room for it.
  std::uint16_t u16(std::size_t at) const {
    const std::uint8_t a = bytes[at], b = bytes[at + 1];
    return big_endian ? static_cast<std::uint16_t>(a << 8 | b) : static_cast<std::uint16_t>(b << 8 | a);
  }
  std::uint32_t u32(std::size_t at) const {
    const std::uint32_t hi = u16(at), lo = u16(at + 2);
    return big_endian ? (hi << 16 | lo) : (lo << 16 | hi);
  }
  bool fits(std::uint64_t at, std::uint64_t length) const {
    return at <= bytes.size() && length <= bytes.size() - at;
  }
};

}  // namespace

std::optional<std::uint8_t> orientation_from_tiff(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) return std::nullopt;
  TiffReader r{tiff, false};
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    r.big_endian = false;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    r.big_endian = true;
  } else {
    return std::nullopt;
  }
  if (r.u16(2) != 42) return std::nullopt;
  const std::uint64_t ifd = r.u32(4);
  if (!r.fits(ifd, 2)) return std::nullopt;
  const std::uint16_t count = r.u16(static_cast<std::size_t>(ifd));
  // One pass over IFD0's entries; the count is at most 65,535 and each entry
  // is checked to lie inside the block before it is read.
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t entry = ifd + 2 + std::uint64_t{i} * kEntrySize;
    if (!r.fits(entry, kEntrySize)) return std::nullopt;
    const auto at = static_cast<std::size_t>(entry);
    if (r.u16(at) != kOrientationTag) continue;
    if (r.u16(at + 2) != kTypeShort || r.u32(at + 4) < 1) return std::nullopt;
    // A single SHORT is stored in the first two bytes of the value field.
    const std::uint16_t value = r.u16(at + 8);
    if (value < 1 || value > 8) return std::nullopt;
    return static_cast<std::uint8_t>(value);
  }
  return std::nullopt;
}

std::optional<std::uint8_t> orientation_from_payload(std::span<const std::uint8_t> payload) {
  static constexpr std::uint8_t kPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (payload.size() >= sizeof kPrefix && std::memcmp(payload.data(), kPrefix, sizeof kPrefix) == 0) {
    payload = payload.subspan(sizeof kPrefix);
  }
  return orientation_from_tiff(payload);
}

}  // namespace sorvane::browser::exif
