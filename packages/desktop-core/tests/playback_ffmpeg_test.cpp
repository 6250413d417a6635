// Playback with the system's real ffmpeg: real videos become MPEG-TS
// segments where the service reads them, and a file whose content is a
// playlist cannot make the encoder read other files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "sorvane/base/process.h"
#include "sorvane/desktop/playback.h"
#include "temp_dir.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::TempDir;

const std::string kFfmpeg = "/usr/bin/ffmpeg";
const std::string kKeyA = "0123456789abcdef0123456789abcdef";
const std::string kKeyB = "fedcba9876543210fedcba9876543210";

bool have_ffmpeg() { return ::access(kFfmpeg.c_str(), X_OK) == 0; }

// Runs ffmpeg with `args` to make a test fixture; true when it succeeded.
bool run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
  auto child = ChildProcess::spawn(kFfmpeg, args, ChildStdout::Null);
  if (!child) return false;
  auto status = child->wait_with_limit(60s, 20ms);
  return status && status->success();
}

// True when `bytes` is a whole number of MPEG-TS packets, each starting with
// the sync byte.
bool is_mpeg_ts(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() % 188 != 0) return false;
  for (std::size_t i = 0; i < bytes.size(); i += 188) {
    if (bytes[i] != 0x47) return false;
  }
  return true;
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

playback::Settings quiet_settings() {
  playback::Settings settings;
  settings.start_reaper = false;
  return settings;
}

TEST(PlaybackFfmpeg, EncodesSegmentsIntoADataFolderWithPercentSigns) {
  if (!have_ffmpeg()) GTEST_SKIP() << kFfmpeg << " is not installed";
  TempDir dir;
  // Every '%' sequence ffmpeg's muxer could expand in a file name template.
  dir.make_dir("da%ta%d%v%%25%03d");
  const std::string data = dir.join("da%ta%d%v%%25%03d");
  const std::string video = dir.join("clip.mp4");
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=5", "-f",
                          "lavfi", "-i", "sine=frequency=440:duration=5", "-c:v", "libx264",
                          "-preset", "ultrafast", "-c:a", "aac", "-shortest", video}));

  auto service = Playback::with(data + "/playback", kFfmpeg, playback::kDefaultCacheBudget,
                                playback::spawn_ffmpeg, quiet_settings());
  auto first = service->segment(kKeyA, video, 5000, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(is_mpeg_ts(*first));
  EXPECT_TRUE(is_file(data + "/playback/" + kKeyA + "/0.ts"));

  auto last = service->segment(kKeyA, video, 5000, 2);  // the partial last segment
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(is_mpeg_ts(*last));

  // A video started in the middle names its first file after the index.
  auto middle = service->segment(kKeyB, video, 5000, 1);
  ASSERT_TRUE(middle.has_value());
  EXPECT_TRUE(is_mpeg_ts(*middle));
  EXPECT_FALSE(is_file(data + "/playback/" + kKeyB + "/0.ts"));

  // Nothing was written outside the job folders.
  EXPECT_FALSE(dir.exists("da%ta0%v%%25%03d"));
  EXPECT_FALSE(dir.exists("da%ta%d0%%25%03d"));
}

TEST(PlaybackFfmpeg, PlaylistContentCannotMakeTheEncoderReadOtherFiles) {
  if (!have_ffmpeg()) GTEST_SKIP() << kFfmpeg << " is not installed";
  TempDir dir;
  const std::string secret = dir.join("secret.ts");
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v",
                          "libx264", "-preset", "ultrafast", "-f", "mpegts", secret}));
  // Named like a video, but an HLS playlist pointing at another file.
  const std::string disguised = dir.join("holiday.mp4");
  dir.write_file("holiday.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + secret +
                                    "\n#EXT-X-ENDLIST\n");

  auto service = Playback::with(dir.join("playback"), kFfmpeg, playback::kDefaultCacheBudget,
                                playback::spawn_ffmpeg, quiet_settings());
  auto result = service->segment(kKeyA, disguised, 2000, 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PlaybackError::Unavailable);
  EXPECT_FALSE(dir.exists("playback/" + kKeyA + "/0.ts"));

  // The same run without the demuxer and protocol restrictions does follow
  // the playlist, so the fixture really tempts the encoder.
  auto unrestricted = [](const std::string& ffmpeg, const std::string& input,
                         const std::string& folder, std::uint32_t start) {
    auto args = playback::ffmpeg_arguments(input, start);
    for (const char* option : {"-protocol_whitelist", "-format_whitelist"}) {
      auto it = std::find(args.begin(), args.end(), option);
      if (it != args.end()) args.erase(it, it + 2);
    }
    return ChildProcess::spawn(ffmpeg, args, ChildStdout::Null, folder);
  };
  auto control = Playback::with(dir.join("control"), kFfmpeg, playback::kDefaultCacheBudget,
                                unrestricted, quiet_settings());
  auto leaked = control->segment(kKeyA, disguised, 2000, 0);
  ASSERT_TRUE(leaked.has_value());
  EXPECT_TRUE(is_mpeg_ts(*leaked));
}

}  // namespace
}  // namespace sorvane
