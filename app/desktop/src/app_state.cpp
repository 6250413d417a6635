#include "sorvane/app/app_state.h"

#include <sys/stat.h>

#include <cerrno>

namespace sorvane::app {

bool make_folders(const std::string& path) {
  if (path.empty()) return false;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<std::shared_ptr<const AppState>, std::string> open_app_state(const StartOptions& options) {
  // The workspace and the pairing host are opened here once they exist; until
  // then the state only owns the data folder, and the commands that need them
  // answer that they are not available yet.
  if (!make_folders(options.data_folder)) return std::unexpected(std::string(kDataFolderFailedText));
  return std::make_shared<const AppState>();
}

}  // namespace sorvane::app
