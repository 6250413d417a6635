#include "sorvane/base/unique_fd.h"

#include <unistd.h>

namespace sorvane {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // close(2) releases the descriptor even when it reports an error, so
    // there is nothing to retry and nothing useful to report here.
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace sorvane
