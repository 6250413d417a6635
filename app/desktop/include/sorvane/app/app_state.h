// AppState: the application state every command receives (the shared
// workspace and the shared pairing host), and the start-up work that opens it.
//
// Exactly one AppState exists per process. It is made once by open_app_state,
// handed to the command dispatcher, read-only from then on, and never
// released (the process ends with _exit). The two objects it shares guard
// their own state, so AppState needs no lock.
//
// Both the window and sorvane-devserver open their state through
// open_app_state, so the two serve the same commands over the same objects.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace sorvane::workspace {
class Desktop;
}
namespace sorvane::pairing {
class PairingHost;
}
namespace sorvane::rt {
class Runtime;
}

namespace sorvane::app {

struct AppState {
  std::shared_ptr<workspace::Desktop> desktop;
  std::shared_ptr<pairing::PairingHost> pairing;
};

// Where the state lives and what it runs on.
struct StartOptions {
  // The application data folder (the window: $XDG_DATA_HOME/<app id>).
  std::string data_folder;
  // The root of the file secret store that keeps the pairing identity.
  std::string keychain_root;
  // The shared runtime; the pairing auto-start runs on it. Must outlive the
  // state (the process).
  rt::Runtime* runtime = nullptr;
};

// The app's fixed start-up texts.
inline constexpr std::string_view kDataFolderFailedText = "The app data folder could not be created.";

// Opens the application state on `options.data_folder`: creates the data
// folder with any missing parents and opens what the commands work on.
// Blocking; runs once, on the thread that starts the application. The error
// is the sentence the start-up failure dialog shows after its lead.
std::expected<std::shared_ptr<const AppState>, std::string> open_app_state(const StartOptions& options);

// Creates `path` and its missing parents (mode 0777 less the umask); an
// existing folder is fine. False when a part cannot be created or is not a
// folder.
bool make_folders(const std::string& path);

}  // namespace sorvane::app
