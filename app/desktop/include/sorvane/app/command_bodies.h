// The bodies of the commands, named by the command table (commands.cpp).
// Each is a function of the body type of its row's kind (command_table.h).
#pragma once

#include "sorvane/app/command_table.h"

namespace sorvane::app {

// runtime_info: {"version":"0.1.0","platform":"linux"}; no arguments, no state.
CommandResult runtime_info_command(const Args& args, const CommandEnv& env);

}  // namespace sorvane::app
