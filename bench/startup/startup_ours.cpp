// The desktop window as the application starts it, reporting its first
// answered command (the page's first call through window.sorvaneShell) and
// then ending.
#include <unistd.h>

#include "memory.h"
#include "shell.h"

int main(int argc, char** argv) {
  sorvane::app::shell::ShellHooks hooks;
  hooks.answered = [](std::string_view, unsigned) {
    sorvane::bench::report_first_answer();
    ::_exit(0);
  };
  return sorvane::app::shell::run(argc, argv, std::move(hooks));
}
