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
#include <functional>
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
  // The user's Trash folder; unset: the one in the home folder when it exists.
  std::optional<std::optional<std::string>> user_trash_folder;
  // The local network address the pairing service starts on by itself when a
  // phone is paired; unset: the system's suggestion.
  std::function<std::optional<std::string>()> suggest_address;
  // The programs that show the Trash folder and the privacy settings; unset:
  // the system's.
  std::optional<std::string> trash_opener;
  std::optional<std::string> settings_program;
  // Told whether the pairing service's start at launch was set off (tests).
  std::function<void(bool started)> auto_start_decided_for_test;
  // Called once the data folder's lock is held, before any store in it is
  // opened, and never when the lock is refused
  // (workspace::DesktopOptions::data_folder_locked): the window's web
  // storage, which lives in the data folder, starts here. Must not throw.
  std::function<void()> data_folder_locked;
};

// Opens the application state, in this order: the workspace on the data
// folder (created with its parents) with the user's Trash, calling
// data_folder_locked as soon as it holds the folder's lock; the background
// reopen of the remembered folders (its thread detached); the pairing host;
// then, when a phone is paired (a device that is not revoked) and a local
// network address is suggested, the pairing service is started on that
// address by a task on the runtime that nobody waits for (a refusal is
// dropped: the phone screen shows the service as off).
//
// Blocking; runs once, on the thread that starts the application. The error
// is the sentence the start-up failure dialog shows after its lead: the
// workspace's or the pairing host's own text.
std::expected<std::shared_ptr<const AppState>, std::string> open_app_state(const StartOptions& options);

}  // namespace sorvane::app
