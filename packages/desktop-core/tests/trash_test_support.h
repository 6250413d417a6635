// What the Trash tests share: the environment a test changes, the layer's
// test hooks (and the confined-open hook the executor tests use too), and
// the texts they expect.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/trash.h"

namespace sorvane::testing {

// A user id that owns nothing on the test machine.
inline constexpr uid_t kOtherUser = 12345;
// Whether this process may give a folder away to kOtherUser (only root may).
inline bool may_give_away() { return ::geteuid() == 0; }
// Why a case that gives a folder away did not run.
inline constexpr const char* kNeedsRoot = "giving a folder to another user needs root; those cases run as root of namespaces of their own";
// The name of this user's Trash folder at a drive's top.
inline std::string trashes_name() { return ".Trash-" + std::to_string(::getuid()); }

// The names in a folder, sorted; empty for a missing folder or a file.
inline std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The hint appended to a permission failure.
inline constexpr const char* kHint =
    ". Turn on Sorvane in System Settings > Privacy & Security > Full Disk Access, reopen the app, then apply again";

// Lets one test change HOME and XDG_DATA_HOME and puts the old values back.
class EnvGuard {
 public:
  EnvGuard() : home_(get("HOME")), xdg_(get("XDG_DATA_HOME")) {}
  ~EnvGuard() {
    put("HOME", home_);
    put("XDG_DATA_HOME", xdg_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets `name` to `value`, or removes it when there is no value.
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::optional<std::string> home_;
  std::optional<std::string> xdg_;
};

// Installs the Trash layer's volume hooks for one test and clears them when
// it ends, whatever happened.
struct TrashHookGuard {
  explicit TrashHookGuard(trash::VolumeHooksForTest hooks) { trash::set_volume_hooks_for_test(std::move(hooks)); }
  ~TrashHookGuard() { trash::set_volume_hooks_for_test({}); }
  TrashHookGuard(const TrashHookGuard&) = delete;
  TrashHookGuard& operator=(const TrashHookGuard&) = delete;
};

// Installs the file-safety layer's confined-open hook for one test and
// clears it when the test ends, whatever happened.
struct OpenDirHookGuard {
  explicit OpenDirHookGuard(std::function<void(std::string_view relative_path)> hook) {
    fsops::set_open_confined_dir_hook_for_test(std::move(hook));
  }
  ~OpenDirHookGuard() { fsops::set_open_confined_dir_hook_for_test(nullptr); }
  OpenDirHookGuard(const OpenDirHookGuard&) = delete;
  OpenDirHookGuard& operator=(const OpenDirHookGuard&) = delete;
};

}  // namespace sorvane::testing
