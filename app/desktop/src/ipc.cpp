/*
 * Maps a request path and body to a dispatcher call and its answer to an HTTP reply: 200 for
 * success, 400 for a refused or failed command, 404 for an unknown name.
 */
#include "sorvane/app/ipc.h"

#include "sorvane/app/app_config.h"
#include "sorvane/app/args.h"
#include "sorvane/protocol/json.h"

namespace sorvane::app {

namespace json = protocol::json;

namespace {

std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

}  // namespace

// A path without the prefix gives an empty name, which no row in the command table has, so it ends
// as 404.
std::string_view ipc_command_name(std::string_view path) {
  if (!path.starts_with(kIpcPrefix)) return {};
  return path.substr(kIpcPrefix.size());
}

void serve_ipc(Dispatcher& dispatcher, std::string_view command, std::string_view body, ReplySink reply) {
  // Checked before parsing, so an unknown name costs no work on the body.
  if (!dispatcher.handles(command)) {
    reply(HttpReply{404, json_string(unknown_command_text(command))});
    return;
  }
  json::ParseOptions options;
  options.max_bytes = kMaxIpcBodyBytes;
  auto arguments = json::parse(body, options);
  if (!arguments || !arguments->is_object()) {
    reply(HttpReply{400, json_string(not_an_object_text(command))});
    return;
  }
  // The sink may run on another thread after dispatch returned; it owns the
  // reply callback from here on.
  dispatcher.dispatch(command, *arguments, [reply = std::move(reply)](CommandAnswer answer) mutable {
    reply(HttpReply{answer.ok ? 200u : 400u, std::move(answer.json)});
  });
}

}  // namespace sorvane::app
