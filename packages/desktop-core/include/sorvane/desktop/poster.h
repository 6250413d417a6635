// Video posters: one still frame of a video as encoded image bytes, made by an
// outside program.
//
// The first choice is the ffmpeg beside the running executable, which writes
// one JPEG frame to a pipe; when it is missing or gives nothing, the system
// thumbnailer writes a PNG into a private temporary folder. Every program is
// started from an argument vector (never a shell), gets the null device as
// standard input and standard error, is stopped with SIGKILL once its time
// limit has passed, and is always reaped before the call returns; its output
// is bounded in size. ffmpeg may only use the local file protocol and the
// ISO media, Matroska/WebM, AVI and ASF demuxers, so a file whose content
// names other files (playlists, concat scripts) yields nothing; the
// thumbnailer has no such restriction and is therefore only given files that
// start with one of those containers' signatures.
//
// Nothing is cached between calls and no failure is reported beyond an absent
// image; the caller turns that into its own "no frame" failure.
//
// Thread-safety: every function may be called from any thread at once; each
// call owns its programs, pipe and temporary folder. Calls block for up to
// about 8 seconds per program run (two ffmpeg runs and one thumbnailer run at
// most).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvane::video {

// One complete encoded image (JPEG from ffmpeg, PNG from the thumbnailer).
using PosterImage = std::vector<std::uint8_t>;

// The system thumbnailer.
inline constexpr const char* kThumbnailer = "/usr/bin/ffmpegthumbnailer";
// Time limit of one outside program run.
inline constexpr std::chrono::milliseconds kProgramTimeLimit{8000};
// ffmpeg output accepted: 1 byte to 16 MiB.
inline constexpr std::size_t kMaxFfmpegOutput = 0x1000000;
// Bytes of the thumbnail file that are read.
inline constexpr std::size_t kMaxThumbnailRead = 0x2000000;
// Prefix of the temporary folder of one thumbnailer run.
inline constexpr const char* kPosterFolderPrefix = "sorvane-poster-";

// Where the programs are and how long they may run. The defaults are the
// production ones; tests substitute scripts, folders and a shorter limit.
struct PosterTools {
  // The running executable, beside which ffmpeg is looked for; empty means
  // the one /proc/self/exe names.
  std::string executable;
  std::string thumbnailer = kThumbnailer;
  // Parent of the temporary poster folders; empty means $TMPDIR, or /tmp.
  std::string temp_dir;
  std::chrono::milliseconds time_limit = kProgramTimeLimit;
};

// A poster of the video at `path` (an absolute path resolved inside an opened
// folder) fitted to `size` by `size` pixels: ffmpeg's JPEG, or else the
// thumbnailer's PNG; nothing when neither gives one. The poster function of
// the folder browser's poster gate.
std::optional<PosterImage> poster(const std::string& path, std::uint32_t size);
std::optional<PosterImage> poster_with(const PosterTools& tools, const std::string& path,
                                       std::uint32_t size);

// The file "ffmpeg" in the folder of the running executable, when its status
// (following links) says it is a regular file. Looked up anew on every call;
// no search path is consulted.
std::optional<std::string> find_ffmpeg();
std::optional<std::string> find_ffmpeg(const PosterTools& tools);

// A poster from ffmpeg at a tenth of the video's duration (at most 30 s; 1 s
// when the duration is unknown), with one more run at 0 s if that gives
// nothing and the first seek was above 0.
std::optional<PosterImage> ffmpeg_poster(const std::string& ffmpeg, const std::string& path,
                                         std::uint32_t size);
std::optional<PosterImage> ffmpeg_poster(const PosterTools& tools, const std::string& ffmpeg,
                                         const std::string& path, std::uint32_t size);

// One ffmpeg run at `seek` seconds: its JPEG when it exits with 0 and wrote
// 1 byte to 16 MiB.
std::optional<PosterImage> run_ffmpeg(const std::string& ffmpeg, const std::string& path,
                                      std::uint32_t size, double seek);
std::optional<PosterImage> run_ffmpeg(const PosterTools& tools, const std::string& ffmpeg,
                                      const std::string& path, std::uint32_t size, double seek);

// A poster from the thumbnailer: "<name>.png" from a new temporary folder
// (mode 0700, removed before returning), at most its first 32 MiB. Only files
// that start with a known video container signature are handed over.
std::optional<PosterImage> os_poster(const std::string& path, std::uint32_t size);
std::optional<PosterImage> os_poster(const PosterTools& tools, const std::string& path,
                                     std::uint32_t size);

// The pieces of a run, exposed so that their exact form can be checked.

// The seek for a probed duration: min(duration / 10,000.0, 30.0) seconds;
// 1.0 when there is no duration.
double seek_seconds(std::optional<std::uint64_t> duration_ms);
// `seconds` with exactly three digits after the point, whatever the locale.
std::string format_seek(double seconds);
// ffmpeg's arguments for one run (argv[1..]).
std::vector<std::string> ffmpeg_arguments(const std::string& path, std::uint32_t size, double seek);
// The last component of `path` ("." components and trailing slashes
// ignored); nothing for a root, an empty path or a last component "..".
std::optional<std::string> file_name(const std::string& path);
// True when `head` (the first bytes of a file) starts like an ISO media
// ("ftyp" at offset 4), Matroska/WebM, RIFF AVI or ASF file.
bool has_video_signature(std::span<const std::uint8_t> head);

}  // namespace sorvane::video
