// FifoReleaser: lets go of whatever blocks on a FIFO in a test, so that a
// test of code that must never wait on one fails instead of hanging.
//
// Once `patience` has passed, a thread opens both ends of the FIFO at `path`
// (while a FIFO is there) without waiting, again and again, until the
// releaser goes away: a blocked open on either end then returns, and a
// blocked read sees the end.
//
// Thread-safety: one owner; released() may be asked at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace sorvane::pairing::testing {

class FifoReleaser {
 public:
  FifoReleaser(std::string path, std::chrono::milliseconds patience);
  ~FifoReleaser();
  FifoReleaser(const FifoReleaser&) = delete;
  FifoReleaser& operator=(const FifoReleaser&) = delete;

  // True once the releaser had to open the FIFO.
  bool released() const { return released_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> released_{false};
  std::jthread thread_;
};

}  // namespace sorvane::pairing::testing
