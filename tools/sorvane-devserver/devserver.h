// The devserver's HTTP side: a listener on 127.0.0.1 whose connections serve
// the embedded interface, the command endpoint and the test routes (see
// main.cpp), and the folder picker that answers from the test queue.
//
// Thread-safety: start() once; the server then runs on the runtime's workers
// for the life of the process.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "sorvane/app/app_state.h"

namespace sorvane::rt {
class Runtime;
}

namespace sorvane::devserver {

// Listens on 127.0.0.1:`port` (0 = any) and serves `state` through a
// dispatcher of its own. Answers the bound port, or why it cannot listen.
// `runtime` must outlive the server (the process).
std::expected<std::uint16_t, std::string> start(rt::Runtime& runtime, std::shared_ptr<const app::AppState> state,
                                                std::uint16_t port);

}  // namespace sorvane::devserver
