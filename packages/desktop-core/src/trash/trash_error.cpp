#include "sorvane/desktop/trash.h"

namespace sorvane {

TrashError::TrashError(const SafetyError& error) : kind_(Kind::MoveFailed), text_(error.text()) {}

std::string TrashError::text() const {
  switch (kind_) {
    case Kind::Unavailable:
      return "Trash unavailable: " + text_;
    case Kind::MoveFailed:
      return "move to Trash failed: " + text_;
  }
  return text_;
}

namespace trash {

std::string with_disk_access_hint(std::string text) {
  // The texts of EPERM as IoError shows it; a volume Trash closed by the
  // system's privacy protection fails this way, and only the user can open it.
  if (text.find("os error 1)") == std::string::npos && text.find("Operation not permitted") == std::string::npos) {
    return text;
  }
  return text +
         ". Turn on Sorvane in System Settings > Privacy & Security > Full Disk Access, reopen the app, then apply "
         "again";
}

}  // namespace trash
}  // namespace sorvane
