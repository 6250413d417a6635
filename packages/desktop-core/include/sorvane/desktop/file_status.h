// The status of one file-system entry as the file-safety layer reads it
// (statx), by descriptor or by absolute path.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "sorvane/base/io_error.h"

namespace sorvane::fsops {

enum class EntryType : std::uint8_t {
  Directory,
  RegularFile,
  Symlink,
  // FIFO, socket, device, or a type a listing does not report.
  Other,
};

// A time exactly as the system reports it: whole seconds since 1970 and a
// nanosecond part that is not yet checked (see metadata_signature).
struct RawTime {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  friend bool operator==(const RawTime&, const RawTime&) = default;
};

struct FileStatus {
  EntryType type = EntryType::Other;
  std::uint32_t mode = 0;    // st_mode, type bits included
  std::uint64_t device = 0;  // st_dev as Linux reports it
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  std::uint32_t uid = 0;
  RawTime modified;
  // Only when the file system reported a birth time (STATX_BTIME in the mask).
  std::optional<RawTime> created;
  // The status change time: moved by every write and every change of status,
  // and never settable from user space. Only when the file system reported
  // it (STATX_CTIME in the mask).
  std::optional<RawTime> changed;
};

// Status of an open descriptor.
std::expected<FileStatus, IoError> status_fd(int fd);

// Status of a path (absolute, or relative to the working directory); a final
// symbolic link is followed only when `follow` is true. A path holding a NUL
// byte fails with an IoError of kind InvalidInput.
std::expected<FileStatus, IoError> status_path(std::string_view path, bool follow);

}  // namespace sorvane::fsops
