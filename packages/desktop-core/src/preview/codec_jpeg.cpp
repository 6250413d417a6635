// JPEG through libjpeg-turbo: decoding with the TurboJPEG API, encoding with
// the libjpeg API into a BoundedOutput (TurboJPEG cannot write into a sink
// that refuses to grow, and the output must never accumulate past its limit).
#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>
#include <turbojpeg.h>

#include "preview/internal.h"

namespace sorvane::browser {
namespace codec {
namespace {

struct TjHandle {
  tjhandle handle = tjInitDecompress();
  TjHandle() = default;
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  ~TjHandle() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

struct TjHeader {
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
};

std::optional<TjHeader> read_header(tjhandle handle, std::span<const std::uint8_t> bytes) {
  TjHeader h;
  if (bytes.size() > 0xFFFFFFFFu) return std::nullopt;
  if (tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &h.width, &h.height,
                          &h.subsampling, &h.colourspace) != 0) {
    return std::nullopt;
  }
  if (h.width <= 0 || h.height <= 0) return std::nullopt;
  return h;
}

bool is_cmyk(int colourspace) { return colourspace == TJCS_CMYK || colourspace == TJCS_YCCK; }

}  // namespace

std::optional<Header> jpeg_header(std::span<const std::uint8_t> bytes) {
  TjHandle tj;
  if (tj.handle == nullptr) return std::nullopt;
  const auto h = read_header(tj.handle, bytes);
  if (!h) return std::nullopt;
  const std::uint64_t components = h->colourspace == TJCS_GRAY ? 1 : is_cmyk(h->colourspace) ? 4 : 3;
  return Header{static_cast<std::uint32_t>(h->width), static_cast<std::uint32_t>(h->height),
                std::uint64_t(h->width) * std::uint64_t(h->height) * components};
}

std::optional<RgbImage> jpeg_decode(std::span<const std::uint8_t> bytes, int denominator) {
  TjHandle tj;
  if (tj.handle == nullptr) return std::nullopt;
  const auto h = read_header(tj.handle, bytes);
  if (!h) return std::nullopt;
  RgbImage image;
  image.width = jpeg_scaled(static_cast<std::uint32_t>(h->width), denominator);
  image.height = jpeg_scaled(static_cast<std::uint32_t>(h->height), denominator);
  const bool cmyk = is_cmyk(h->colourspace);
  const std::size_t pixel = cmyk ? 4 : 3;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  image.pixels.resize(pixels * pixel);
  // Any warning (truncated data, corrupt entropy data) ends the decode as a
  // failure instead of giving a half-grey picture, and a progressive file
  // with an absurd number of scans is refused early.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  if (tjDecompress2(tj.handle, bytes.data(), static_cast<unsigned long>(bytes.size()), image.pixels.data(),
                    static_cast<int>(image.width), 0, static_cast<int>(image.height), cmyk ? TJPF_CMYK : TJPF_RGB,
                    flags) != 0) {
    return std::nullopt;
  }
  if (cmyk) {
    // Adobe-style CMYK JPEGs store the inks inverted, so each channel times
    // the (inverted) black gives the RGB value.
    std::uint8_t* out = image.pixels.data();
    const std::uint8_t* in = image.pixels.data();
    for (std::size_t i = 0; i < pixels; ++i, in += 4, out += 3) {
      const unsigned c = in[0], m = in[1], y = in[2], k = in[3];
      out[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
      out[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
      out[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
    image.pixels.resize(pixels * 3);
  }
  return image;
}

}  // namespace codec

namespace {

constexpr std::size_t kDestinationBuffer = 64 * 1024;

// libjpeg reports errors by calling error_exit, which must not return; ours
// jumps back to encode_guarded. Everything between the jump and its target is
// libjpeg's C code and the callbacks below, none of which holds an object
// with a destructor at the point of the jump.
struct EncodeError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

struct Destination {
  jpeg_destination_mgr manager;
  BoundedOutput* out;
  JOCTET buffer[kDestinationBuffer];
};

void on_error(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<EncodeError*>(cinfo->err);
  std::longjmp(error->jump, 1);
}

void on_message(j_common_ptr, int) {}
void on_output(j_common_ptr) {}

void init_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->manager.next_output_byte = dest->buffer;
  dest->manager.free_in_buffer = kDestinationBuffer;
}

// Hands `length` bytes of the buffer to the sink; a refusal ends the encode.
void flush(j_compress_ptr cinfo, std::size_t length) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  const bool written = dest->out->write_all(std::span<const std::uint8_t>(dest->buffer, length)).has_value();
  if (!written) {
    cinfo->err->msg_code = JERR_FILE_WRITE;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  flush(cinfo, kDestinationBuffer);
  init_destination(cinfo);
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  flush(cinfo, kDestinationBuffer - dest->manager.free_in_buffer);
}

// The only frame that calls setjmp; it holds no object with a destructor.
bool encode_guarded(jpeg_compress_struct* cinfo, EncodeError* error, Destination* dest, const RgbImage* image,
                    int quality) {
  if (setjmp(error->jump) != 0) return false;
  jpeg_create_compress(cinfo);
  cinfo->dest = &dest->manager;
  cinfo->image_width = image->width;
  cinfo->image_height = image->height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  const std::size_t stride = std::size_t{image->width} * 3;
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image->pixels.data() + stride * cinfo->next_scanline);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

std::expected<void, BrowseError> encode_jpeg(const RgbImage& image, int quality, BoundedOutput& out) {
  if (image.width == 0 || image.height == 0 || image.width > JPEG_MAX_DIMENSION ||
      image.height > JPEG_MAX_DIMENSION || image.pixels.size() != std::size_t{image.width} * image.height * 3) {
    return std::unexpected(BrowseError::Unsupported);
  }
  jpeg_compress_struct cinfo{};
  EncodeError error{};
  auto dest = std::make_unique<Destination>();
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = on_error;
  error.manager.emit_message = on_message;
  error.manager.output_message = on_output;
  dest->manager.init_destination = init_destination;
  dest->manager.empty_output_buffer = empty_output_buffer;
  dest->manager.term_destination = term_destination;
  dest->out = &out;
  const bool ok = encode_guarded(&cinfo, &error, dest.get(), &image, quality);
  jpeg_destroy_compress(&cinfo);
  if (out.exceeded()) return std::unexpected(BrowseError::TooLarge);
  if (!ok) return std::unexpected(BrowseError::Unsupported);
  return {};
}

}  // namespace sorvane::browser
