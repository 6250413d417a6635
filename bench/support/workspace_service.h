// The pairing service over the real desktop workspace, as the benchmark
// programs of a phone's review run it: a workspace on a data folder with one
// photo folder opened as a person chooses it, served on 127.0.0.1 to one
// paired device granted that folder.
#pragma once

#include <string_view>

namespace sorvane::bench {

// Opens the workspace on `data_folder`, opens `photo_folder`, then serves as
// serve_until_stdin_closes does, printing the port, the bearer token and the
// session id (a line each). Answers the program's exit status; failures are
// reported on standard error under `program`.
int serve_workspace_until_stdin_closes(std::string_view program, std::string_view data_folder,
                                       std::string_view photo_folder);

}  // namespace sorvane::bench
