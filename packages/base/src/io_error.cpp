#include "sorvane/base/io_error.h"

#include <cerrno>
#include <cstring>

namespace sorvane {

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in `buffer`.
  const char* description = strerror_r(code, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(code) + ")";
}

IoError IoError::os(int code) { return IoError(Kind::Os, code, {}); }

IoError IoError::last_os() { return os(errno); }

IoError IoError::custom(Kind kind, std::string message) { return IoError(kind, 0, std::move(message)); }

bool IoError::is_not_found() const {
  return (kind_ == Kind::Os && code_ == ENOENT) || kind_ == Kind::NotFound;
}

std::string IoError::text() const { return kind_ == Kind::Os ? os_error_text(code_) : message_; }

}  // namespace sorvane
