// The command endpoint as HTTP: the page POSTs one JSON object to
// /ipc/<command> on its own origin. The window (over its URI scheme) and
// sorvane-devserver (over loopback HTTP) both answer through serve_ipc, so
// the two give the same bytes and statuses:
//
//   200  the command's value, compact JSON
//   400  the error as a JSON string (the command's text, or the shell's
//        refusal of the arguments)
//   404  a name that is not a command: the shell's message as a JSON string
//
// Every answer is JSON (kJsonContentType) and must not be cached.
//
// Thread-safety: as Dispatcher::dispatch; `reply` is called exactly once, on
// the calling thread for 404s, refusals and synchronous commands, otherwise on
// a runtime worker (the window hands it to its main loop from there).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sorvane/app/dispatcher.h"

namespace sorvane::app {

inline constexpr std::string_view kJsonContentType = "application/json";
// The largest request body read; arguments are a few short strings.
inline constexpr std::size_t kMaxIpcBodyBytes = 262'144;

struct HttpReply {
  unsigned status = 200;
  std::string body;
};

using ReplySink = std::move_only_function<void(HttpReply)>;

void serve_ipc(Dispatcher& dispatcher, std::string_view command, std::string_view body, ReplySink reply);

// The command name of a request path under kIpcPrefix, or empty when the path
// is not one.
std::string_view ipc_command_name(std::string_view path);

}  // namespace sorvane::app
