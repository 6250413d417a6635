// sorvane-devserver: a test tool, not part of the application. It serves the
// desktop interface and its command endpoint over loopback HTTP, through the
// same application state, dispatcher and embedded files as the window, so
// browser tests and black-box tests can drive the real commands.
//
//   sorvane-devserver --data DIR [--port N] [--web WEBDIR]
//
// Opens the application state on the data folder DIR (a folder another
// program holds, such as the running application, is refused: the reason on
// standard error and status 1), listens on 127.0.0.1
// (port N, 0 or none = any free port), prints one line {"port":N} once it
// listens, and runs until its standard input ends (then exits 0).
//
//   GET  /               the interface (every embedded file, with its type and
//                        the content-security policy); with --web, the files
//                        of the interface built into WEBDIR instead
//   POST /ipc/<command>  a command call, answered as the window answers it
//   GET  /test/shell.js  the script that defines window.sorvaneShell
//   POST /test/picker    a JSON string (a folder path: the next pick chooses
//                        it) or null (the next pick is cancelled); answers
//                        {"queued":N}. With the queue empty a pick is
//                        cancelled.
//
// Only requests addressed to this server (Host 127.0.0.1:N or localhost:N)
// are served, and a request that carries an Origin header only from the
// server's own origin: a web page elsewhere cannot drive the commands.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "devserver.h"
#include "sorvane/app/app_state.h"
#include "sorvane/pairing/runtime.h"

namespace {

int usage() {
  std::fputs("usage: sorvane-devserver --data DIR [--port N] [--web WEBDIR]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  unsigned long port = 0;
  std::optional<std::string> web;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (arg == "--web" && i + 1 < argc) {
      web = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || port > 65535) return usage();
    } else {
      return usage();
    }
  }
  if (data.empty()) return usage();

  auto runtime = sorvane::rt::Runtime::start();
  if (!runtime) {
    std::fputs("sorvane-devserver: the runtime's threads cannot be started\n", stderr);
    return 1;
  }
  sorvane::app::StartOptions options;
  options.data_folder = data;
  options.keychain_root = data + "/keychain";
  options.runtime = runtime->get();
  auto state = sorvane::app::open_app_state(options);
  if (!state) {
    std::fprintf(stderr, "sorvane-devserver: %s\n", state.error().c_str());
    return 1;
  }
  auto server = sorvane::devserver::start(**runtime, *state, static_cast<std::uint16_t>(port), web);
  if (!server) {
    std::fprintf(stderr, "sorvane-devserver: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("{\"port\":%u}\n", static_cast<unsigned>(*server));
  std::fflush(stdout);

  // Runs until standard input ends. Like the application, it ends with _exit:
  // commands may still be running on the runtime's threads.
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  std::fflush(nullptr);
  ::_exit(0);
}
