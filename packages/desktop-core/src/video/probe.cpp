#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "sorvane/desktop/video.h"

namespace sorvane::video {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

bool type_is(const std::uint8_t* p, std::string_view four) { return std::memcmp(p, four.data(), 4) == 0; }

// One child box of a "moov" or "trak" body: its type and its body.
struct Child {
  const std::uint8_t* type;
  Bytes body;
};

// Splits a body into its children by their 32-bit sizes. Inside "moov" no
// 64-bit sizes and no size 0 are recognised: a size below 8, or one running
// past the end, ends the list and the children found so far stand.
std::vector<Child> split_children(Bytes body) {
  std::vector<Child> children;
  std::size_t pos = 0;
  while (body.size() - pos >= 8) {
    const std::uint32_t size = be32(body.data() + pos);
    if (size < 8 || size > body.size() - pos) break;
    children.push_back(Child{body.data() + pos + 4, body.subspan(pos + 8, size - 8)});
    pos += size;
  }
  return children;
}

// The movie header's duration: nothing when the header is unusable (unknown
// version, too short, time scale 0); a usable header whose duration × 1000
// overflows gives an absent duration.
std::optional<std::optional<std::uint64_t>> movie_duration(Bytes body) {
  if (body.empty()) return std::nullopt;
  std::uint32_t scale = 0;
  std::uint64_t units = 0;
  if (body[0] == 1) {
    if (body.size() < 32) return std::nullopt;
    scale = be32(body.data() + 20);
    units = be64(body.data() + 24);
  } else if (body[0] == 0) {
    if (body.size() < 20) return std::nullopt;
    scale = be32(body.data() + 12);
    units = be32(body.data() + 16);
  } else {
    return std::nullopt;
  }
  if (scale == 0) return std::nullopt;
  std::uint64_t millis_times_scale = 0;
  if (__builtin_mul_overflow(units, std::uint64_t{1000}, &millis_times_scale)) {
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(millis_times_scale / scale);
}

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

// The display size of one track header, when it is usable (known version,
// long enough, neither side 0).
std::optional<Size> track_size(Bytes body) {
  if (body.empty()) return std::nullopt;
  std::size_t matrix = 0;
  if (body[0] == 0 && body.size() >= 84) {
    matrix = 40;
  } else if (body[0] == 1 && body.size() >= 96) {
    matrix = 52;
  } else {
    return std::nullopt;
  }
  const std::uint8_t* m = body.data() + matrix;
  std::uint32_t width = be32(m + 36) >> 16;
  std::uint32_t height = be32(m + 40) >> 16;
  const std::uint32_t a = be32(m);
  const std::uint32_t b = be32(m + 4);
  if (a == 0 && b != 0) std::swap(width, height);
  if (width == 0 || height == 0) return std::nullopt;
  return Size{width, height};
}

// Reads up to `len` bytes at `offset` in one read (EINTR retried).
ssize_t read_at(int fd, std::uint8_t* out, std::size_t len, std::uint64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd, out, len, static_cast<off_t>(offset));
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Reads exactly `len` bytes at `offset`; false on an error or an early end.
bool read_exact_at(int fd, std::uint8_t* out, std::size_t len, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t r = read_at(fd, out + done, len - done, offset + done);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

VideoMeta parse_moov(Bytes body) {
  VideoMeta meta;
  for (const Child& child : split_children(body)) {
    if (type_is(child.type, "mvhd")) {
      if (auto duration = movie_duration(child.body)) meta.duration = *duration;
    } else if (type_is(child.type, "trak") && !meta.width) {
      std::optional<Size> candidate;
      for (const Child& part : split_children(child.body)) {
        if (!type_is(part.type, "tkhd")) continue;
        if (auto size = track_size(part.body)) candidate = size;
      }
      if (candidate) {
        meta.width = candidate->width;
        meta.height = candidate->height;
      }
    }
  }
  return meta;
}

VideoMeta probe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return {};
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);

  std::uint64_t offset = 0;
  for (unsigned examined = 0; examined < kMaxTopLevelBoxes && file_size >= 8 && offset <= file_size - 8;
       ++examined) {
    std::uint8_t head[16];
    const ssize_t got = read_at(fd, head, sizeof head, offset);
    if (got < 0) return {};
    if (got < 8) return {};
    const std::uint32_t small = be32(head);
    std::uint64_t box_size = 0;
    std::uint64_t header = 8;
    if (small == 1) {
      if (got < 16) return {};
      box_size = be64(head + 8);
      header = 16;
    } else {
      box_size = small == 0 ? file_size - offset : small;
    }
    if (box_size < header) return {};
    // offset ≤ file_size here, so the subtraction cannot wrap.
    if (box_size > file_size - offset) return {};
    if (type_is(head + 4, "moov")) {
      const std::uint64_t body_size = box_size - header;
      if (body_size > kMaxMoovBody) return {};
      std::vector<std::uint8_t> body;
      try {
        body.resize(static_cast<std::size_t>(body_size));
      } catch (const std::bad_alloc&) {
        return {};
      }
      if (!read_exact_at(fd, body.data(), body.size(), offset + header)) return {};
      return parse_moov(body);
    }
    offset += box_size;
  }
  return {};
}

}  // namespace sorvane::video
