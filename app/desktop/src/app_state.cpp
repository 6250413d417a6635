#include "sorvane/app/app_state.h"

#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "sorvane/app/app_config.h"
#include "sorvane/desktop/trash.h"
#include "sorvane/pairing/address_policy.h"
#include "sorvane/pairing/host.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/workspace/desktop.h"
#include "sorvane/workspace/error.h"

namespace sorvane::app {

namespace {

namespace asio = boost::asio;

// The pairing service's start at launch: awaited once, its answer dropped
// (a refusal only means the phone screen shows the service as off).
asio::awaitable<void> auto_start(std::shared_ptr<pairing::PairingHost> host, rt::Runtime* runtime,
                                 std::string address) {
  try {
    (void)co_await host->start(*runtime, std::move(address));
  } catch (...) {
    // Nothing escapes the task: the service simply stays off.
  }
}

void start_pairing_if_paired(const std::shared_ptr<pairing::PairingHost>& host, const StartOptions& options) {
  // A device list that cannot be read counts as no paired phone.
  const bool paired = host->has_active_pairing();
  // Asked whatever the answer above, as the system would be asked anyway.
  std::optional<std::string> address =
      options.suggest_address ? options.suggest_address() : pairing::suggest_lan_address();
  const bool start = paired && address && options.runtime != nullptr;
  if (options.auto_start_decided_for_test) options.auto_start_decided_for_test(start);
  if (!start) return;
  asio::co_spawn(options.runtime->executor(), auto_start(host, options.runtime, std::move(*address)), asio::detached);
}

}  // namespace

std::expected<std::shared_ptr<const AppState>, std::string> open_app_state(const StartOptions& options) {
  std::optional<std::string> user_trash =
      options.user_trash_folder ? *options.user_trash_folder : CompositeTrash::user_trash_dir();
  workspace::DesktopOptions desktop_options;
  if (options.trash_opener) desktop_options.trash_opener = *options.trash_opener;
  if (options.settings_program) desktop_options.settings_program = *options.settings_program;
  desktop_options.data_folder_locked = options.data_folder_locked;
  auto desktop =
      workspace::Desktop::open_with_user_trash(options.data_folder, std::move(user_trash), std::move(desktop_options));
  if (!desktop) return std::unexpected(std::string(workspace::error_text(desktop.error())));

  auto reopen = workspace::Desktop::reopen_in_background(*desktop);
  if (!reopen) return std::unexpected(std::string(workspace::error_text(reopen.error())));
  reopen->detach();

  pairing::HostOptions host_options;
  host_options.keychain_root = options.keychain_root;
  host_options.service_name = std::string(kAppId);
  auto host = pairing::PairingHost::open(options.data_folder, *desktop, std::move(host_options));
  if (!host) return std::unexpected(std::move(host.error()));

  start_pairing_if_paired(*host, options);
  return std::make_shared<const AppState>(AppState{std::move(*desktop), std::move(*host)});
}

}  // namespace sorvane::app
