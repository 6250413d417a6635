// read_to_end: reads a descriptor from its position to its end into a buffer,
// with a cap on what is held.
//
// Callers that must tell a file over their cap from one exactly at it ask for
// one byte more than the cap and check the size they got.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <expected>

#include "sorvane/base/io_error.h"

namespace sorvane {

// Replaces what `out` holds with the bytes read from `fd` until its end, or
// until `limit` bytes are held, whichever comes first. `first_read` sizes the
// first read: a regular file's status size plus one sees the end without the
// buffer growing (unless the file grew); afterwards the buffer doubles (plus
// 64 KiB) up to the limit. An interrupted read is retried; another read error
// is returned, and `out` then holds what was read before it.
//
// `Buffer` is a contiguous byte container with size, resize and data: a
// std::string, a std::vector of bytes (also one with a wiping allocator, whose
// discarded buffers are wiped as it grows).
template <class Buffer>
std::expected<void, IoError> read_to_end(int fd, Buffer& out, std::size_t limit, std::size_t first_read = 65'536) {
  out.resize(std::min(limit, std::max<std::size_t>(first_read, 1)));
  std::size_t held = 0;
  for (;;) {
    if (held == out.size()) {
      if (held >= limit) break;
      out.resize(held + std::min(limit - held, held + 65'536));
    }
    const ssize_t got = ::read(fd, out.data() + held, out.size() - held);
    if (got < 0) {
      if (errno == EINTR) continue;
      const IoError error = IoError::last_os();
      out.resize(held);
      return std::unexpected(error);
    }
    if (got == 0) break;
    held += static_cast<std::size_t>(got);
  }
  out.resize(held);
  return {};
}

}  // namespace sorvane
