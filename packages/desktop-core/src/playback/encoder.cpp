// The ffmpeg encoder of one job.
#include <errno.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sorvane/desktop/playback.h"

namespace sorvane::playback {
namespace {

// ffmpeg may read only local files, and only with the demuxers of the video
// containers the system lists; content-chosen demuxers that follow
// references to other files (HLS playlists, concat scripts, ...) are off.
constexpr const char* kProtocolWhitelist = "file";
constexpr const char* kFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,asf";

// The child runs in the job folder, so a relative path given to it would
// point elsewhere; the caller's current folder is put in front.
std::string absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  if (cwd.back() != '/') cwd += '/';
  return cwd + path;
}

}  // namespace

std::vector<std::string> ffmpeg_arguments(const std::string& input, std::uint32_t start) {
  const std::string seconds = std::to_string(static_cast<std::uint64_t>(start) * 2);
  const std::string segment_seconds = std::to_string(kSegmentMs / 1000);
  return {
      "-nostdin",
      "-hide_banner",
      "-loglevel",
      "error",
      "-hwaccel",
      "none",
      "-ss",
      seconds,
      "-protocol_whitelist",
      kProtocolWhitelist,
      "-format_whitelist",
      kFormatWhitelist,
      "-i",
      "file:" + input,
      "-map",
      "0:v:0",
      "-map",
      "0:a:0?",
      "-sn",
      "-dn",
      "-vf",
      "scale='min(1920,iw)':'min(1920,ih)':force_original_aspect_ratio=decrease:"
      "force_divisible_by=2,format=yuv420p",
      "-c:v",
      "libx264",
      "-b:v",
      "6M",
      "-maxrate",
      "8M",
      "-bufsize",
      "8M",
      "-profile:v",
      "high",
      "-bf",
      "0",
      "-preset",
      "veryfast",
      "-sc_threshold",
      "0",
      "-force_key_frames",
      "expr:gte(t,n_forced*" + segment_seconds + ")",
      "-c:a",
      "aac",
      "-b:a",
      "128k",
      "-ac",
      "2",
      "-output_ts_offset",
      seconds,
      "-f",
      "hls",
      "-hls_time",
      segment_seconds,
      "-hls_list_size",
      "0",
      "-hls_flags",
      "temp_file",
      "-hls_segment_type",
      "mpegts",
      "-start_number",
      std::to_string(start),
      // Relative to the job folder the encoder runs in. ffmpeg's HLS muxer
      // expands '%' sequences anywhere in these names ("%d", "%v") and has
      // no escape that gives back a plain '%', so the folder's own path
      // must not appear in them.
      "-hls_segment_filename",
      "%d.ts",
      kEncoderPlaylist,
  };
}

std::expected<ChildProcess, IoError> spawn_ffmpeg(const std::string& ffmpeg,
                                                  const std::string& input,
                                                  const std::string& folder, std::uint32_t start) {
  return ChildProcess::spawn(absolute(ffmpeg), ffmpeg_arguments(absolute(input), start),
                             ChildStdout::Null, folder);
}

}  // namespace sorvane::playback
