// Fuzzes the movie-box walk and parser: any file content must probe without
// a crash, a hang or a read outside the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/video.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvane;
  const auto direct = video::parse_moov(std::span<const std::uint8_t>(data, size));
  if (direct.width.has_value() != direct.height.has_value()) __builtin_trap();

  UniqueFd fd(::memfd_create("probe", MFD_CLOEXEC));
  if (!fd.valid()) return 0;
  std::size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(fd.get(), data + done, size - done);
    if (w <= 0) return 0;
    done += static_cast<std::size_t>(w);
  }
  const auto probed = video::probe(fd.get());
  if (probed.width.has_value() != probed.height.has_value()) __builtin_trap();
  if (probed.width && (*probed.width == 0 || *probed.height == 0)) __builtin_trap();
  return 0;
}
