// JPEG through libjpeg-turbo. The header is read with the TurboJPEG API. The
// preview path decodes and encodes with the libjpeg API of the same library:
// decoding streams rows straight into the box average (the full picture is
// never held, which saves its memory and most of the time of a large
// decode), and encoding writes into a BoundedOutput (TurboJPEG cannot write
// into a sink that refuses to grow, and the output must never accumulate
// past its limit).
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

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
  // TurboJPEG answers a warning (an unknown JFIF revision, say) as a failure
  // whose code is TJERR_WARNING, with the header read all the same; the
  // decoder judges the warnings that matter.
  if (tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &h.width, &h.height,
                          &h.subsampling, &h.colourspace) != 0 &&
      tjGetErrorCode(handle) != TJERR_WARNING) {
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

namespace {

// libjpeg reports errors (and, here, warnings) by a jump back to the one
// guarded frame of each phase; see the encoder below for the same pattern.
struct DecodeError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void on_decode_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<DecodeError*>(cinfo->err)->jump, 1); }

// Whether the warning being emitted is one of libjpeg's "Corrupt JPEG data"
// messages: scan data that is damaged or ends early (a truncated file warns
// so once the missing part is needed), which would leave a partly grey
// picture. A warning the table does not know counts as one.
bool is_corrupt_data_warning(j_common_ptr cinfo) {
  const jpeg_error_mgr* err = cinfo->err;
  const int code = err->msg_code;
  if (err->jpeg_message_table == nullptr || code < 0 || code > err->last_jpeg_message) return true;
  const char* text = err->jpeg_message_table[code];
  return text == nullptr || std::string_view(text).starts_with("Corrupt JPEG data");
}

// A corrupt-data warning ends the decode as a failure rather than giving a
// half-grey picture. Other warnings leave the picture whole and are passed
// over: an unknown JFIF revision, or the end of the file instead of the
// final EOI marker after the last scan (common in camera files).
void on_decode_message(j_common_ptr cinfo, int level) {
  if (level < 0 && is_corrupt_data_warning(cinfo)) std::longjmp(reinterpret_cast<DecodeError*>(cinfo->err)->jump, 1);
}
void on_decode_output(j_common_ptr) {}

// Refuses progressive files with an absurd number of scans, as TurboJPEG's
// scan limit does.
void on_progress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > 500) std::longjmp(reinterpret_cast<DecodeError*>(cinfo->err)->jump, 1);
}

struct StreamDecode {
  jpeg_decompress_struct cinfo;
  DecodeError error;
  jpeg_progress_mgr progress;
  const std::uint8_t* data;
  std::size_t size;
  int denominator;
  bool cmyk;
  JSAMPARRAY row;     // one output row, from libjpeg's own pool
  std::uint8_t* rgb;  // one RGB row when converting from CMYK, owned by the caller
  RowAverager* sink;
};

// Phase 1: header and decoder set-up. Holds nothing with a destructor.
bool start_guarded(StreamDecode* s) {
  if (setjmp(s->error.jump) != 0) return false;
  jpeg_create_decompress(&s->cinfo);
  s->cinfo.progress = &s->progress;
  jpeg_mem_src(&s->cinfo, s->data, static_cast<unsigned long>(s->size));
  if (jpeg_read_header(&s->cinfo, TRUE) != JPEG_HEADER_OK) return false;
  s->cmyk = s->cinfo.jpeg_color_space == JCS_CMYK || s->cinfo.jpeg_color_space == JCS_YCCK;
  s->cinfo.out_color_space = s->cmyk ? JCS_CMYK : JCS_EXT_RGB;
  s->cinfo.scale_num = 1;
  s->cinfo.scale_denom = static_cast<unsigned int>(s->denominator);
  jpeg_start_decompress(&s->cinfo);
  s->row = (*s->cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&s->cinfo), JPOOL_IMAGE,
                                         s->cinfo.output_width * static_cast<JDIMENSION>(s->cinfo.output_components), 1);
  return true;
}

// Phase 2: every row into the sink. The sink runs between libjpeg calls, so
// no jump ever passes through it.
bool rows_guarded(StreamDecode* s) {
  if (setjmp(s->error.jump) != 0) return false;
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    if (jpeg_read_scanlines(&s->cinfo, s->row, 1) != 1) return false;
    const std::uint8_t* in = s->row[0];
    if (s->cmyk) {
      // Adobe-style CMYK JPEGs store the inks inverted, so each channel
      // times the (inverted) black gives the RGB value.
      for (JDIMENSION x = 0; x < s->cinfo.output_width; ++x, in += 4) {
        const unsigned k = in[3];
        s->rgb[x * 3] = static_cast<std::uint8_t>((in[0] * k + 127) / 255);
        s->rgb[x * 3 + 1] = static_cast<std::uint8_t>((in[1] * k + 127) / 255);
        s->rgb[x * 3 + 2] = static_cast<std::uint8_t>((in[2] * k + 127) / 255);
      }
      in = s->rgb;
    }
    s->sink->add_row(in);
  }
  return true;
}

}  // namespace

std::optional<RgbImage> jpeg_decode_averaged(std::span<const std::uint8_t> bytes, int denominator,
                                             std::uint32_t width, std::uint32_t height) {
  if (bytes.size() > 0xFFFFFFFFu) return std::nullopt;
  auto s = std::make_unique<StreamDecode>();
  s->cinfo.err = jpeg_std_error(&s->error.manager);
  s->error.manager.error_exit = on_decode_error;
  s->error.manager.emit_message = on_decode_message;
  s->error.manager.output_message = on_decode_output;
  s->progress.progress_monitor = on_progress;
  s->data = bytes.data();
  s->size = bytes.size();
  s->denominator = denominator;
  std::optional<RgbImage> result;
  if (start_guarded(s.get())) {
    const std::uint32_t w = s->cinfo.output_width, h = s->cinfo.output_height;
    if (w >= width && h >= height && width > 0 && height > 0 &&
        (s->cinfo.output_components == 3 || (s->cmyk && s->cinfo.output_components == 4))) {
      std::vector<std::uint8_t> rgb(s->cmyk ? std::size_t{w} * 3 : 0);
      RowAverager averager(w, h, width, height);
      s->rgb = rgb.data();
      s->sink = &averager;
      if (rows_guarded(s.get()) && averager.rows_added() == h) result = averager.finish();
    }
  }
  jpeg_destroy_decompress(&s->cinfo);
  return result;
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
