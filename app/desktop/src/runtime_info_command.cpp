/*
 * Answers the current runtime information as JSON; arguments and environment are ignored.
 */
#include "sorvane/app/command_bodies.h"
#include "sorvane/app/records.h"

namespace sorvane::app {

CommandResult runtime_info_command(const Args&, const CommandEnv&) { return Json{to_json(RuntimeInfo::current())}; }

}  // namespace sorvane::app
