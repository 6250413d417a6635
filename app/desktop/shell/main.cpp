// sorvane-desktop: the desktop application.
#include "shell.h"

int main(int argc, char** argv) { return sorvane::app::shell::run(argc, argv); }
