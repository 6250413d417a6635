// The phone screen: the pairing service's state, its start and stop,
// invitations, and the paired phones.
#include <string>
#include <utility>
#include <vector>

#include "sorvane/app/command_bodies.h"
#include "sorvane/app/records.h"
#include "sorvane/pairing/address_policy.h"
#include "sorvane/pairing/host.h"

namespace sorvane::app {

namespace {

using boost::asio::awaitable;

// Needs a state whose pairing pointer is set; it is dereferenced without a check.
pairing::PairingHost& host(const CommandEnv& env) { return *env.state->pairing; }

// The shared tail of the status, start and stop commands; never fails.
awaitable<CommandResult> pairing_status(const CommandEnv& env) {
  const pairing::PairingStatus status = co_await host(env).status();
  co_return Json{to_json(PairingStatusInfo::from(status, pairing::suggest_lan_address()))};
}

}  // namespace

awaitable<CommandResult> pairing_service_status_command(Args, CommandEnv env) { co_return co_await pairing_status(env); }

awaitable<CommandResult> start_pairing_service_command(Args args, CommandEnv env) {
  auto started = co_await host(env).start(*env.runtime, args.string_or_null("bindHost"));
  // The host's error is passed on as it stands, without the error_text step that workspace errors
  // need.
  if (!started) co_return std::unexpected(std::move(started.error()));
  // The status is read afresh, with the address suggested now.
  co_return co_await pairing_status(env);
}

// The result of stop is dropped, so the page learns the outcome from the status read afterwards.
awaitable<CommandResult> stop_pairing_service_command(Args, CommandEnv env) {
  (void)co_await host(env).stop();
  co_return co_await pairing_status(env);
}

awaitable<CommandResult> create_pairing_invitation_command(Args args, CommandEnv env) {
  // A null ttlSecs reaches the host as an empty optional, so any default lifetime is decided there
  // and not here.
  auto invitation = co_await host(env).create_invitation(*env.runtime, args.i64_or_null("ttlSecs"));
  if (!invitation) co_return std::unexpected(std::move(invitation.error()));
  co_return Json{to_json(*invitation)};
}

CommandResult list_paired_devices_command(const Args&, const CommandEnv& env) {
  auto devices = host(env).devices();
  if (!devices) return std::unexpected(std::move(devices.error()));
  std::vector<DeviceInfoView> views;
  // One view per device in the host's order; no devices gives an empty array, not an error.
  views.reserve(devices->size());
  for (const pairing::DeviceView& device : *devices) views.push_back(DeviceInfoView::from(device));
  return Json{to_json_array(views)};
}

CommandResult revoke_paired_device_command(const Args& args, const CommandEnv& env) {
  auto revoked = host(env).revoke(args.string("deviceId"));
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  // The boolean from the host is the value of a successful answer, so false reaches the page as
  // data and not as an error.
  return Json{json_bool(*revoked)};
}

}  // namespace sorvane::app
