// PNG through libpng. libpng reports errors by longjmp; the only frame that
// calls setjmp is `guarded`, and the steps it runs hold nothing with a
// destructor, so a jump never skips a C++ destructor. Every buffer a step
// writes into is owned by the caller of `guarded`.
#include <csetjmp>
#include <vector>

#include <png.h>

#include "preview/internal.h"

namespace sorvane::browser::codec {
namespace {

struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position;
};

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (length > reader->size - reader->position) png_error(png, "truncated");
  for (png_size_t i = 0; i < length; ++i) out[i] = reader->data[reader->position + i];
  reader->position += length;
}

// One libpng read struct over a byte span; destroyed with its info struct.
class PngReader {
 public:
  explicit PngReader(std::span<const std::uint8_t> bytes) : reader_{bytes.data(), bytes.size(), 0} {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (png_ == nullptr) return;
    info_ = png_create_info_struct(png_);
  }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  ~PngReader() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }

  bool ready() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }
  MemoryReader* reader() { return &reader_; }

 private:
  MemoryReader reader_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

struct Step {
  png_structp png;
  png_infop info;
  MemoryReader* reader;
  png_bytepp rows;  // only for the pixel step
};

// Runs `step` with libpng's jump target set here; false when libpng failed.
bool guarded(Step* s, void (*step)(Step*)) {
  if (setjmp(png_jmpbuf(s->png)) != 0) return false;
  step(s);
  return true;
}

void read_info_step(Step* s) {
  png_set_read_fn(s->png, s->reader, read_bytes);
  // The caller's own pixel and memory limits decide on size, not libpng's
  // default of a million pixels per side.
  png_set_user_limits(s->png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(s->png, s->info);
}

void transform_step(Step* s) {
  const png_byte colour = png_get_color_type(s->png, s->info);
  const png_byte depth = png_get_bit_depth(s->png, s->info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s->png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s->png);
  if (depth == 16) png_set_scale_16(s->png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(s->png);
  // Also drops the alpha that expanding a palette's tRNS may add.
  png_set_strip_alpha(s->png);
  png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
}

void read_image_step(Step* s) { png_read_image(s->png, s->rows); }

std::uint64_t native_bytes(png_structp png, png_infop info) {
  const png_byte colour = png_get_color_type(png, info);
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  std::uint64_t channels = 0;
  switch (colour) {
    case PNG_COLOR_TYPE_GRAY: channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    default: channels = 3; break;  // RGB and palette
  }
  if (transparency && !(colour & PNG_COLOR_MASK_ALPHA)) channels += 1;
  const std::uint64_t sample = png_get_bit_depth(png, info) == 16 ? 2 : 1;
  return std::uint64_t{png_get_image_width(png, info)} * png_get_image_height(png, info) * channels * sample;
}

}  // namespace

std::optional<Header> png_header(std::span<const std::uint8_t> bytes) {
  PngReader r(bytes);
  if (!r.ready()) return std::nullopt;
  Step s{r.png(), r.info(), r.reader(), nullptr};
  if (!guarded(&s, read_info_step)) return std::nullopt;
  return Header{png_get_image_width(r.png(), r.info()), png_get_image_height(r.png(), r.info()),
                native_bytes(r.png(), r.info())};
}

std::optional<RgbImage> png_decode(std::span<const std::uint8_t> bytes) {
  PngReader r(bytes);
  if (!r.ready()) return std::nullopt;
  Step s{r.png(), r.info(), r.reader(), nullptr};
  if (!guarded(&s, read_info_step) || !guarded(&s, transform_step)) return std::nullopt;
  RgbImage image;
  image.width = png_get_image_width(r.png(), r.info());
  image.height = png_get_image_height(r.png(), r.info());
  const std::size_t stride = std::size_t{image.width} * 3;
  if (png_get_rowbytes(r.png(), r.info()) != stride || png_get_channels(r.png(), r.info()) != 3) {
    return std::nullopt;
  }
  image.pixels.resize(stride * image.height);
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.pixels.data() + stride * y;
  s.rows = rows.data();
  if (!guarded(&s, read_image_step)) return std::nullopt;
  return image;
}

}  // namespace sorvane::browser::codec
