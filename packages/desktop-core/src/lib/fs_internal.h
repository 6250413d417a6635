// Helpers shared by the file-safety sources; not part of the public API.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sorvane/base/io_error.h"

namespace sorvane::fsops {

// `path` as a C string, or an IoError of kind InvalidInput when it holds a NUL
// byte (a path is never cut short at one).
inline std::expected<std::string, IoError> to_c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "path holds a NUL byte"));
  }
  return std::string(path);
}

}  // namespace sorvane::fsops
