// bench_workspace_service DATA_DIR PHOTO_DIR: the pairing service over a
// workspace on DATA_DIR with PHOTO_DIR open; prints the port, the bearer
// token and the session id, and serves until standard input closes.
#include <iostream>

#include "workspace_service.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_workspace_service DATA_DIR PHOTO_DIR\n";
    return 2;
  }
  return sorvane::bench::serve_workspace_until_stdin_closes("bench_workspace_service", argv[1], argv[2]);
}
