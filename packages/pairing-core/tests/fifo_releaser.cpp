/*
 * Polls from a background thread: it waits out the patience in 10 ms steps, then keeps opening and
 * closing the FIFO for reading and for writing until the destructor sets done_.
 */
#include "fifo_releaser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane::pairing::testing {

FifoReleaser::FifoReleaser(std::string path, std::chrono::milliseconds patience)
    : thread_([this, path = std::move(path), patience] {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!done_.load() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        while (!done_.load()) {
          struct stat st {};
          const bool fifo = ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
          for (int flags : {O_RDONLY, O_WRONLY}) {
            if (!fifo) break;
            const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
              released_ = true;
              ::close(fd);
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }) {}

// The flag must be set before the members go: the jthread joins when it is destroyed, and its
// loops watch only done_.
FifoReleaser::~FifoReleaser() { done_ = true; }

}  // namespace sorvane::pairing::testing
