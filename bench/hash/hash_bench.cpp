// hash_bench MODE FILE RUNS
//
// Hashes FILE with hashing::hash_file RUNS times and prints "<hex digest>
// <best seconds>". MODE "parallel" passes the file's size (the multi-threaded
// path for files of 8 MiB and more); "single" passes 0, which takes the
// single-threaded 64 KiB-read path whatever the size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sorvane/base/text.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/hashing.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hash_bench parallel|single FILE RUNS\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode != "parallel" && mode != "single") {
    std::fprintf(stderr, "hash_bench: unknown mode %s\n", mode.c_str());
    return 2;
  }
  const int runs = std::atoi(argv[3]);
  sorvane::hashing::initialize();
  double best = 0;
  std::string digest;
  for (int run = 0; run < std::max(runs, 1); ++run) {
    sorvane::UniqueFd fd(::open(argv[2], O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!fd || ::fstat(fd.get(), &status) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    const std::uint64_t size = mode == "parallel" ? static_cast<std::uint64_t>(status.st_size) : 0;
    const auto start = std::chrono::steady_clock::now();
    const auto result = sorvane::hashing::hash_file(fd.get(), size);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!result) {
      std::fprintf(stderr, "hash_bench: %s\n", result.error().text().c_str());
      return 1;
    }
    digest = sorvane::hex_lower(std::span<const std::uint8_t>(*result));
    if (run == 0 || took.count() < best) best = took.count();
  }
  std::printf("%s %.6f\n", digest.c_str(), best);
  return 0;
}
