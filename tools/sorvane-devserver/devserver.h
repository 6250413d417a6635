// The devserver's HTTP side: a listener on 127.0.0.1 whose connections serve
// the interface (embedded, or a build on disk), the command endpoint and the test routes (see
// main.cpp), and the folder picker that answers from the test queue.
//
// Thread-safety: start() once; the server then runs on the runtime's workers
// for the life of the process.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "sorvane/app/app_state.h"

namespace sorvane::rt {
class Runtime;
}

namespace sorvane::devserver {

// Listens on 127.0.0.1:`port` (0 = any) and serves `state` through a
// dispatcher of its own. The interface's files come from `web_dir` when it is
// given (a build of the interface on disk, read afresh for each request), from
// the embedded files otherwise. Answers the bound port, or why it cannot
// listen or open `web_dir`. `runtime` must outlive the server (the process).
std::expected<std::uint16_t, std::string> start(rt::Runtime& runtime, std::shared_ptr<const app::AppState> state,
                                                std::uint16_t port, std::optional<std::string> web_dir = std::nullopt);

}  // namespace sorvane::devserver
