// Format recognition and header reading of JPEG, PNG and WebP: size, EXIF
// orientation and the decoder's native byte count, without decoding a pixel.
//
// The parsers work on a prefix of the input and say how far they need to see
// when the prefix is too short, so the same code serves a whole file in memory
// and a file read step by step from a descriptor.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "sorvane/desktop/exif.h"
#include "sorvane/desktop/preview_decode.h"
#include "preview/internal.h"

namespace sorvane::browser {
namespace {

// The prefix ended before the parser could decide; it needs the input up to
// (not including) byte `until`.
struct NeedMore {
  std::uint64_t until;
};

using Parsed = std::variant<ImageInfo, BrowseError, NeedMore>;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le24(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16; }

// The input as far as it is known: `bytes` is a prefix of an input of `total` bytes.
struct Input {
  std::span<const std::uint8_t> bytes;
  std::uint64_t total;

  // Whether [at, at + length) lies in the input at all.
  bool exists(std::uint64_t at, std::uint64_t length) const { return at <= total && length <= total - at; }
  bool present(std::uint64_t at, std::uint64_t length) const {
    return at <= bytes.size() && length <= bytes.size() - at;
  }
  const std::uint8_t* at(std::uint64_t offset) const { return bytes.data() + offset; }
};

bool is_sof(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the markers from SOI to the first SOS, as a JPEG decoder reads its
// header: the frame header gives size and components, the first APP1 "Exif"
// segment gives the orientation.
Parsed parse_jpeg(const Input& in) {
  std::uint64_t p = 2;  // after SOI
  std::optional<ImageInfo> frame;
  std::uint8_t orientation = exif::kUpright;
  bool exif_seen = false;
  for (;;) {
    // Skip anything up to a 0xFF, then fill bytes, as libjpeg's marker reader does.
    while (true) {
      if (!in.exists(p, 1)) return BrowseError::Unsupported;
      if (!in.present(p, 1)) return NeedMore{p + 1};
      if (in.bytes[p] == 0xFF) break;
      ++p;
    }
    while (true) {
      if (!in.exists(p, 2)) return BrowseError::Unsupported;
      if (!in.present(p, 2)) return NeedMore{p + 2};
      if (in.bytes[p + 1] != 0xFF) break;
      ++p;
    }
    const std::uint8_t marker = in.bytes[p + 1];
    p += 2;
    if (marker == 0x00 || marker == 0xD9) return BrowseError::Unsupported;
    if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (!in.exists(p, 2)) return BrowseError::Unsupported;
    if (!in.present(p, 2)) return NeedMore{p + 2};
    const std::uint16_t length = be16(in.at(p));
    if (length < 2) return BrowseError::Unsupported;
    const std::uint64_t body = p + 2;
    const std::uint64_t body_length = length - 2u;
    const std::uint64_t next = p + length;
    if (marker == 0xDA) {
      if (!frame) return BrowseError::Unsupported;
      frame->orientation = orientation;
      return *frame;
    }
    const bool wanted = is_sof(marker) ? !frame : (marker == 0xE1 && !exif_seen);
    if (wanted) {
      if (!in.exists(body, body_length)) return BrowseError::Unsupported;
      if (!in.present(body, body_length)) return NeedMore{next};
      const std::span<const std::uint8_t> data(in.at(body), body_length);
      if (is_sof(marker)) {
        if (data.size() < 6) return BrowseError::Unsupported;
        ImageInfo info;
        info.format = ImageFormat::Jpeg;
        info.height = be16(&data[1]);
        info.width = be16(&data[3]);
        const std::uint8_t components = data[5];
        if (info.width == 0 || info.height == 0 || components == 0 || data.size() < 6u + 3u * components) {
          return BrowseError::Unsupported;
        }
        info.decoded_bytes = std::uint64_t{info.width} * info.height * components;
        frame = info;
      } else {
        static constexpr std::uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
        if (data.size() >= 6 && std::memcmp(data.data(), kExif, 6) == 0) {
          exif_seen = true;
          orientation = exif::orientation_from_payload(data).value_or(exif::kUpright);
        }
      }
    }
    p = next;
  }
}

// Reads IHDR, then the chunks before the first IDAT for eXIf and tRNS.
Parsed parse_png(const Input& in) {
  std::uint64_t p = 8;
  ImageInfo info;
  info.format = ImageFormat::Png;
  bool transparency = false;
  std::uint8_t depth = 0, colour = 0;
  bool exif_seen = false;
  for (bool first = true;; first = false) {
    if (!in.exists(p, 8)) return BrowseError::Unsupported;
    if (!in.present(p, 8)) return NeedMore{p + 8};
    const std::uint32_t length = be32(in.at(p));
    if (length > 0x7FFFFFFFu) return BrowseError::Unsupported;
    char type[4];
    std::memcpy(type, in.at(p + 4), 4);
    const std::uint64_t body = p + 8;
    const std::uint64_t next = body + length + 4;  // data and CRC
    const auto is = [&](const char* name) { return std::memcmp(type, name, 4) == 0; };
    if (first != is("IHDR")) return BrowseError::Unsupported;
    if (is("IDAT")) break;
    if (is("IEND")) return BrowseError::Unsupported;
    const bool wanted = is("IHDR") || is("tRNS") || (is("eXIf") && !exif_seen);
    if (wanted) {
      if (!in.exists(body, length)) return BrowseError::Unsupported;
      if (!in.present(body, length)) return NeedMore{body + length};
      const std::span<const std::uint8_t> data(in.at(body), length);
      if (is("IHDR")) {
        if (length != 13) return BrowseError::Unsupported;
        info.width = be32(&data[0]);
        info.height = be32(&data[4]);
        depth = data[8];
        colour = data[9];
        if (info.width == 0 || info.height == 0 || info.width > 0x7FFFFFFFu || info.height > 0x7FFFFFFFu) {
          return BrowseError::Unsupported;
        }
        const bool valid = (colour == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
                           (colour == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
                           ((colour == 2 || colour == 4 || colour == 6) && (depth == 8 || depth == 16));
        if (!valid) return BrowseError::Unsupported;
      } else if (is("tRNS")) {
        transparency = true;
      } else {
        exif_seen = true;
        info.orientation = exif::orientation_from_tiff(data).value_or(exif::kUpright);
      }
    }
    p = next;
  }
  // The decoder expands palettes and low bit depths to 8 bits, and tRNS to an
  // alpha channel; 16-bit samples stay 16-bit.
  std::uint64_t channels = 0;
  switch (colour) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = 3; break;
    case 4: channels = 2; break;
    default: channels = 4; break;
  }
  if (transparency && (colour == 0 || colour == 2 || colour == 3)) channels += 1;
  const std::uint64_t sample = depth == 16 ? 2 : 1;
  info.decoded_bytes = std::uint64_t{info.width} * info.height * channels * sample;
  return info;
}

// Reads the size a WebP's first chunk gives (VP8X canvas, VP8 frame or VP8L
// header) from the first bytes of its body (at most 10 are needed) into
// `info`; an error for a broken VP8 or VP8L signature. Other chunk names
// give no size.
std::optional<BrowseError> webp_size_from_first_chunk(const char name[4], std::span<const std::uint8_t> data,
                                                      ImageInfo& info, bool& sized) {
  const auto is = [&](const char* n) { return std::memcmp(name, n, 4) == 0; };
  if (is("VP8X") && data.size() >= 10) {
    info.width = le24(&data[4]) + 1;
    info.height = le24(&data[7]) + 1;
    info.decoded_bytes = (data[0] & 0x10) ? 4 : 3;
    sized = true;
  } else if (is("VP8 ") && data.size() >= 10) {
    if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return BrowseError::Unsupported;
    info.width = (data[6] | data[7] << 8) & 0x3FFF;
    info.height = (data[8] | data[9] << 8) & 0x3FFF;
    info.decoded_bytes = 3;
    sized = true;
  } else if (is("VP8L") && data.size() >= 5) {
    if (data[0] != 0x2F) return BrowseError::Unsupported;
    const std::uint32_t bits = webp_le32(&data[1]);
    info.width = (bits & 0x3FFF) + 1;
    info.height = ((bits >> 14) & 0x3FFF) + 1;
    info.decoded_bytes = ((bits >> 28) & 1u) ? 4 : 3;
    sized = true;
  }
  return std::nullopt;
}

// The header's answer once the chunks are read: the size must be known.
Parsed finish_webp(ImageInfo info, bool sized) {
  if (!sized || info.width == 0 || info.height == 0) return BrowseError::Unsupported;
  info.decoded_bytes *= std::uint64_t{info.width} * info.height;
  return info;
}

// The RIFF container checks and the chunk walk made before any WebP decoding,
// then the size from the first chunk and the orientation from "EXIF".
Parsed parse_webp(const Input& in) {
  if (in.total < 12) return BrowseError::Unsupported;
  if (!in.present(0, 12)) return NeedMore{12};
  if (std::memcmp(in.at(0), "RIFF", 4) != 0 || std::memcmp(in.at(8), "WEBP", 4) != 0) {
    return BrowseError::Unsupported;
  }
  const std::uint32_t riff_size = webp_le32(in.at(4));
  if (std::uint64_t{riff_size} + 8 != in.total) return BrowseError::Unsupported;
  ImageInfo info;
  info.format = ImageFormat::Webp;
  bool sized = false;
  bool exif_seen = false;
  std::uint64_t metadata = 0;
  if (riff_size >= 5) {
    std::uint64_t p = 12;
    for (bool first = true; p != in.total; first = false) {
      if (!in.exists(p, 8)) return BrowseError::Unsupported;
      if (!in.present(p, 8)) return NeedMore{p + 8};
      char name[4];
      std::memcpy(name, in.at(p), 4);
      const auto is = [&](const char* n) { return std::memcmp(name, n, 4) == 0; };
      if (is("ANIM") || is("ANMF")) return BrowseError::Unsupported;
      const std::uint32_t size = webp_le32(in.at(p + 4));
      const std::uint64_t body = p + 8;
      const std::uint64_t next = body + size + (size & 1u);
      if (next > in.total) return BrowseError::Unsupported;
      if (is("EXIF") || is("ICCP") || is("XMP ")) {
        metadata += size;
        if (metadata > kMaxWebpMetadata) return BrowseError::TooLarge;
      }
      const bool wanted = first || (is("EXIF") && !exif_seen);
      if (wanted) {
        // The first chunk's header fields are at most 10 bytes in.
        const std::uint64_t need = is("EXIF") ? size : std::min<std::uint64_t>(size, 10);
        if (!in.present(body, need)) return NeedMore{body + need};
        const std::span<const std::uint8_t> data(in.at(body), need);
        if (is("EXIF")) {
          exif_seen = true;
          info.orientation = exif::orientation_from_payload(data).value_or(exif::kUpright);
        } else if (auto error = webp_size_from_first_chunk(name, data, info, sized)) {
          return *error;
        }
      }
      p = next;
    }
  }
  return finish_webp(info, sized);
}

// ---- WebP header from a file, chunk by chunk ----------------------------------

// Positional reads of a file, counted from where it stood when given and
// never past `total` bytes from there, through one kHeaderReadStep window:
// chunk headers that lie close together cost one read, and a chunk's body
// is passed over by reading where the next header is.
class WindowReader {
 public:
  WindowReader(int fd, std::uint64_t base, std::uint64_t total, std::vector<std::uint8_t> first)
      : fd_(fd), base_(base), total_(total), window_(std::move(first)) {}

  std::uint64_t total() const { return total_; }

  // The `length` bytes at `offset`; nothing when they lie past `total` or
  // cannot be read (a read error, or a file that shrank).
  std::optional<std::span<const std::uint8_t>> at(std::uint64_t offset, std::uint64_t length) {
    if (offset > total_ || length > total_ - offset) return std::nullopt;
    if (offset >= window_offset_ && offset + length <= window_offset_ + window_.size()) {
      return std::span<const std::uint8_t>(window_).subspan(static_cast<std::size_t>(offset - window_offset_),
                                                            static_cast<std::size_t>(length));
    }
    // Whole steps from `offset` (or exactly `length` when that is more).
    const std::uint64_t want = std::min(total_ - offset, std::max<std::uint64_t>(length, kHeaderReadStep));
    window_.resize(static_cast<std::size_t>(want));
    window_offset_ = offset;
    std::size_t filled = 0;
    while (filled < want) {
      const ssize_t got = ::pread(fd_, window_.data() + filled, want - filled,
                                  static_cast<off_t>(base_ + offset + filled));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    window_.resize(filled);
    if (filled < length) return std::nullopt;
    return std::span<const std::uint8_t>(window_).first(static_cast<std::size_t>(length));
  }

 private:
  int fd_;
  std::uint64_t base_;
  std::uint64_t total_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_offset_ = 0;
};

// The size (from the first chunk) and orientation (from the first "EXIF"
// chunk) of a WebP file, as a decoder opening it reads them: chunk headers
// one after the other, bodies passed over. The container's own consistency
// (the RIFF size against the file's, chunks running past the end, the total
// of the metadata chunks) is left to decoding, which reads the whole file
// anyway; here the walk simply ends where the RIFF data or the readable part
// of the file does. An animation is refused, as decoding refuses it.
Parsed walk_webp(WindowReader& in) {
  const auto head = in.at(0, 12);
  if (!head) return BrowseError::Unsupported;
  const std::uint64_t end = std::min<std::uint64_t>(in.total(), std::uint64_t{webp_le32(head->data() + 4)} + 8);
  ImageInfo info;
  info.format = ImageFormat::Webp;
  bool sized = false;
  bool exif_seen = false;
  std::uint64_t p = 12;
  for (bool first = true; p + 8 <= end; first = false) {
    const auto header = in.at(p, 8);
    if (!header) break;
    char name[4];
    std::memcpy(name, header->data(), 4);
    const auto is = [&](const char* n) { return std::memcmp(name, n, 4) == 0; };
    if (is("ANIM") || is("ANMF")) return BrowseError::Unsupported;
    const std::uint32_t size = webp_le32(header->data() + 4);
    const std::uint64_t body = p + 8;
    if (first) {
      const auto data = in.at(body, std::min<std::uint64_t>(size, 10));
      if (!data) return BrowseError::Unsupported;
      if (auto error = webp_size_from_first_chunk(name, *data, info, sized)) return *error;
    } else if (is("EXIF") && !exif_seen) {
      // More than the metadata limit is refused by decoding; not read here.
      if (size > kMaxWebpMetadata) return BrowseError::Unsupported;
      const auto data = in.at(body, size);
      if (!data) return BrowseError::Unsupported;
      exif_seen = true;
      info.orientation = exif::orientation_from_payload(*data).value_or(exif::kUpright);
    }
    p = body + size + (size & 1u);
  }
  return finish_webp(info, sized);
}

Parsed parse(const Input& in) {
  const auto format = guess_format(in.bytes.first(std::min<std::size_t>(in.bytes.size(), 16)));
  if (!format) {
    // Too little seen to recognise anything yet.
    if (in.bytes.size() < 16 && in.bytes.size() < in.total) return NeedMore{std::min<std::uint64_t>(16, in.total)};
    return BrowseError::Unsupported;
  }
  switch (*format) {
    case ImageFormat::Jpeg: return parse_jpeg(in);
    case ImageFormat::Png: return parse_png(in);
    case ImageFormat::Webp: return parse_webp(in);
    default: return BrowseError::Unsupported;
  }
}

}  // namespace

std::uint32_t webp_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t ImageInfo::shown_width() const { return exif::swaps_sides(orientation) ? height : width; }
std::uint32_t ImageInfo::shown_height() const { return exif::swaps_sides(orientation) ? width : height; }

std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> head) {
  head = head.first(std::min<std::size_t>(head.size(), 16));
  const auto starts = [&](std::initializer_list<std::uint8_t> magic) {
    return head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return ImageFormat::Png;
  if (starts({0xFF, 0xD8, 0xFF})) return ImageFormat::Jpeg;
  if (head.size() >= 12 && starts({'R', 'I', 'F', 'F'}) && std::memcmp(head.data() + 8, "WEBP", 4) == 0) {
    return ImageFormat::Webp;
  }
  if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return ImageFormat::Gif;
  if (starts({'B', 'M'})) return ImageFormat::Bmp;
  if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A})) return ImageFormat::Tiff;
  if (starts({0x00, 0x00, 0x01, 0x00})) return ImageFormat::Ico;
  return std::nullopt;
}

std::expected<ImageInfo, BrowseError> image_info(std::span<const std::uint8_t> bytes) {
  const Parsed parsed = parse(Input{bytes, bytes.size()});
  if (const auto* info = std::get_if<ImageInfo>(&parsed)) return *info;
  if (const auto* error = std::get_if<BrowseError>(&parsed)) return std::unexpected(*error);
  return std::unexpected(BrowseError::Unsupported);  // cannot happen for a complete input
}

std::expected<ImageInfo, BrowseError> read_image_info(int fd, std::uint64_t file_size) {
  const std::uint64_t total = std::min(file_size, kHeaderReadLimit);
  const off_t base = ::lseek(fd, 0, SEEK_CUR);
  if (base < 0) return std::unexpected(BrowseError::Unsupported);
  std::vector<std::uint8_t> bytes;
  std::uint64_t want = std::min<std::uint64_t>(kHeaderReadStep, total);
  for (;;) {
    // Read in whole steps up to what the parser asked for (or the end).
    while (bytes.size() < want) {
      const std::size_t before = bytes.size();
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kHeaderReadStep, total - before));
      bytes.resize(before + step);
      const ssize_t got = ::read(fd, bytes.data() + before, step);
      if (got < 0 && errno == EINTR) {
        bytes.resize(before);
        continue;
      }
      if (got <= 0) return std::unexpected(BrowseError::Unsupported);  // read error, or the file shrank
      bytes.resize(before + static_cast<std::size_t>(got));
    }
    // A WebP's chunks are walked by their headers, wherever they lie.
    if (guess_format(bytes) == ImageFormat::Webp) {
      WindowReader reader(fd, static_cast<std::uint64_t>(base), total, std::move(bytes));
      const Parsed parsed = walk_webp(reader);
      if (const auto* info = std::get_if<ImageInfo>(&parsed)) return *info;
      return std::unexpected(std::get<BrowseError>(parsed));
    }
    const Parsed parsed = parse(Input{bytes, total});
    if (const auto* info = std::get_if<ImageInfo>(&parsed)) return *info;
    if (const auto* error = std::get_if<BrowseError>(&parsed)) return std::unexpected(*error);
    const std::uint64_t until = std::get<NeedMore>(parsed).until;
    if (until <= bytes.size() || until > total) return std::unexpected(BrowseError::Unsupported);
    want = std::min(total, (until + kHeaderReadStep - 1) / kHeaderReadStep * kHeaderReadStep);
  }
}

}  // namespace sorvane::browser
