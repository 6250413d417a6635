// Time to the first two-second segment of a video.
//
//   ours:   a fresh Playback over an empty cache folder answers segment 0;
//           the time of that call.
//   direct: ffmpeg is started with the very arguments Playback gives it, in
//           an empty folder, and "0.ts" is looked for every millisecond; the
//           time until it exists.
//
// Prints the time in seconds on standard output. The encoder is killed and
// reaped before the program ends.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sorvane/base/process.h"
#include "sorvane/desktop/playback.h"

namespace {

using Clock = std::chrono::steady_clock;

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: bench_hls_first_segment ours|direct FFMPEG VIDEO DURATION_MS WORKDIR\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string ffmpeg = argv[2];
  const std::string video = argv[3];
  const std::uint64_t duration_ms = std::strtoull(argv[4], nullptr, 10);
  const std::string work = argv[5];
  const std::string key = "0123456789abcdef0123456789abcdef";

  double seconds = 0;
  if (mode == "ours") {
    sorvane::playback::Settings settings;
    settings.start_reaper = false;
    auto playback = sorvane::Playback::with(work, ffmpeg, sorvane::playback::kDefaultCacheBudget,
                                            sorvane::playback::spawn_ffmpeg, settings);
    const auto t0 = Clock::now();
    auto bytes = playback->segment(key, video, duration_ms, 0);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!bytes) {
      std::fprintf(stderr, "bench_hls_first_segment: no segment through Playback\n");
      return 1;
    }
  } else if (mode == "direct") {
    const auto t0 = Clock::now();
    auto child = sorvane::ChildProcess::spawn(ffmpeg, sorvane::playback::ffmpeg_arguments(video, 0),
                                              sorvane::ChildStdout::Null, work);
    if (!child) {
      std::fprintf(stderr, "bench_hls_first_segment: %s\n", child.error().text().c_str());
      return 1;
    }
    const std::string first = work + "/0.ts";
    while (!is_file(first)) {
      auto polled = child->try_wait();
      if (!polled || *polled) {
        std::fprintf(stderr, "bench_hls_first_segment: ffmpeg ended without a segment\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  } else {
    std::fprintf(stderr, "bench_hls_first_segment: mode must be ours or direct\n");
    return 2;
  }
  std::printf("%.4f\n", seconds);
  return 0;
}
