// image_page_reference FILE...: hashes every file with hash_file, the files
// shared out over four threads in turn, and prints the wall time in seconds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/desktop/hashing.h"

namespace {

// Returns false when opening, reading the status or hashing fails. The && keeps st_size from being
// used after a failed fstat, and the descriptor is closed on both outcomes once it is open.
bool hash_one(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  bool ok = ::fstat(fd, &status) == 0 &&
            sorvane::hashing::hash_file(fd, static_cast<std::uint64_t>(status.st_size)).has_value();
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: image_page_reference FILE...\n", stderr);
    return 2;
  }
  sorvane::hashing::initialize();
  std::vector<const char*> files(argv + 1, argv + argc);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  {
    // Leaving this block joins the four jthreads, so the clock is read, and failed tested, only
    // after the last file is done.
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&] {
        // fetch_add hands each index to exactly one worker; a worker stops at its first index past
        // the end. A failed file is recorded, but the rest are still hashed.
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
          if (!hash_one(files[i])) failed = true;
        }
      });
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (failed) {
    std::fputs("image_page_reference: a file could not be hashed\n", stderr);
    return 1;
  }
  std::printf("%.6f\n", took.count());
  return 0;
}
