// IoError: the underlying failure of a system call or of an input the system
// itself refused, shared by every layer that reports file or process errors.
//
// Its text is fixed: an operating-system error shows as "{description} (os error
// {number})", an error of the system's own making shows its message alone. Other
// layers search these texts (the Trash layer's Full Disk Access hint), so the
// format must not change.
//
// Thread-safety: a plain value; copies may be used on any thread.
#pragma once

#include <string>

namespace sorvane {

class IoError {
 public:
  // What kind of failure an error of the system's own making is.
  enum class Kind { Os, InvalidInput, InvalidData, NotFound, Other };

  // An operating-system error number (errno).
  static IoError os(int code);
  // The current errno.
  static IoError last_os();
  // An error of the system's own making with a fixed message.
  static IoError custom(Kind kind, std::string message);

  Kind kind() const { return kind_; }
  // The errno of an operating-system error, 0 otherwise.
  int os_code() const { return code_; }
  bool is_os() const { return kind_ == Kind::Os; }
  // True for ENOENT and for errors of kind NotFound.
  bool is_not_found() const;
  std::string text() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int code_;
  std::string message_;
};

// "{strerror} (os error {code})", the text of one errno.
std::string os_error_text(int code);

}  // namespace sorvane
