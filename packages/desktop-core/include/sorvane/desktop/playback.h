// HLS playback: a video of an opened folder streamed to a phone as an HLS
// video-on-demand playlist of two-second MPEG-TS segments.
//
// The playlist is computed from the video's duration alone
// (playback::playlist). Segments are made on demand by ffmpeg encoders that
// write "<n>.ts" files into a per-video job folder of an on-disk cache
// ("<root>/<playback key>/"); Playback::segment returns the bytes of one file,
// waiting up to 20 seconds for an encoder to write it. At most two encoders
// run at a time; a reaper thread ("playback-reaper") stops exited, idle (30 s
// without a request) and runaway (more than 30 segments ahead of the phone)
// encoders every second; and before a new job folder is made, old job folders
// are evicted until the cache holds at most three quarters of its budget.
//
// Segment files are read from disk on every request; nothing is kept in
// memory between requests. Job folders outlive encoders and runs of the
// application and are removed only by eviction.
//
// Every encoder is started from an argument vector (never a shell), runs in
// its job folder with the null device as its standard streams, may read only
// local files through the ISO media, Matroska/WebM, AVI and ASF demuxers, is
// stopped with SIGKILL and is always reaped.
//
// Thread-safety: a Playback is shared by std::shared_ptr; every member may be
// called from any thread at once. The jobs mutex serialises every decision
// about encoders: it is held over the bookkeeping of a cache hit, over the
// whole start (or reuse) of an encoder including the eviction and the stopping
// of other encoders, briefly at each poll of a wait, over a reaper sweep and
// over stop_all(). Waits and segment reads happen outside it. The reaper
// thread holds only a weak reference, so it never keeps a Playback alive;
// releasing the last reference runs stop_all().
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/base/io_error.h"
#include "sorvane/base/mutex.h"
#include "sorvane/base/process.h"

namespace sorvane {

// What playback needs of one video: made by the folder browser from an open
// folder's video, consumed by Playback::segment. A plain value.
struct PlaybackInput {
  // The video's canonical path inside its opened folder; given to the encoder.
  std::string path;
  // From the video's movie header; never 0.
  std::uint64_t duration_ms = 0;
  // 32 lower-case hexadecimal digits that change with the file's revision;
  // names the video's job folder and job.
  std::string key;
};

// Why Playback::segment gave no bytes. The workspace answers both kinds as
// "unavailable"; no text is attached here.
enum class PlaybackError {
  // The index is not below the playlist's segment count.
  OutOfRange = 0,
  // Every other failure: bad key, no ffmpeg, no encoder, no segment in time.
  Unavailable = 1,
};

namespace playback {

using Bytes = std::vector<std::uint8_t>;
using MonotonicTime = std::chrono::steady_clock::time_point;

inline constexpr std::uint64_t kSegmentMs = 2000;
// Trailing duration that does not earn a segment of its own.
inline constexpr std::uint64_t kIgnoredTailMs = 250;
inline constexpr std::uint32_t kMaxSegments = 1000000;
inline constexpr std::size_t kMinKeyLength = 16;
inline constexpr std::size_t kMaxKeyLength = 64;
// A segment file is accepted with 1 byte to 32 MiB.
inline constexpr std::size_t kMaxSegmentBytes = 0x2000000;
// A request at most this far beyond an encoder's next file waits for it.
inline constexpr std::uint32_t kReuseWindow = 3;
inline constexpr std::size_t kMaxEncoders = 2;
// An encoder this far ahead of the last requested segment is stopped.
inline constexpr std::uint32_t kRunawaySegments = 30;
inline constexpr std::chrono::seconds kIdleLimit{30};
inline constexpr std::uint64_t kDefaultCacheBudget = 0x80000000;
// Name of the encoder's own playlist in the job folder (never served).
inline constexpr const char* kEncoderPlaylist = "encoder.m3u8";
inline constexpr const char* kReaperThreadName = "playback-reaper";

// Starts one encoder: (ffmpeg path, input path, job folder, start segment).
using Launcher = std::function<std::expected<ChildProcess, IoError>(
    const std::string& ffmpeg, const std::string& input, const std::string& folder,
    std::uint32_t start)>;

// Timings of a Playback. The defaults are the production ones; tests shorten
// them, replace the clock of last use and drive the reaper by hand.
struct Settings {
  // Time between two reaper sweeps.
  std::chrono::milliseconds reaper_period{1000};
  // Longest wait of one request for its segment file.
  std::chrono::milliseconds segment_wait{20000};
  // Time between two looks at the segment file while waiting.
  std::chrono::milliseconds poll_interval{25};
  // The monotonic clock of a job's last use and of idleness; empty means
  // std::chrono::steady_clock. Must be callable from any thread.
  std::function<MonotonicTime()> now;
  // False: no reaper thread is started (Playback::reap() still sweeps).
  bool start_reaper = true;
};

// One encoder of one video.
struct Job {
  // The encoder; its exit status, once observed, is kept in the handle.
  ChildProcess child;
  // Set when the job is made and on every request for its video.
  MonotonicTime last_use;
  // The segment index the encoder was started at.
  std::uint32_t start = 0;
  // The first segment index not yet seen on disk (moved by advance()).
  std::uint32_t next = 0;
  // The segment index the phone most recently asked for.
  std::uint32_t requested = 0;

  // Kills the encoder (SIGKILL) and reaps it unless its exit has already
  // been observed; failures are ignored.
  void stop();
};

// What Playback::jobs() reports of one running job.
struct JobView {
  std::string key;
  pid_t pid = -1;
  std::uint32_t start = 0;
  std::uint32_t next = 0;
  std::uint32_t requested = 0;
  MonotonicTime last_use;
};

// The number of segments of a video lasting `duration_ms`: the duration less
// its last 250 ms, in started 2-second steps, within 1 to 1,000,000.
std::uint32_t segment_count(std::uint64_t duration_ms);
// Length of segment `index` (below segment_count()): 2000 ms, except the last,
// which lasts what remains of the video (at most 2000 ms, at least 1 ms).
std::uint64_t segment_duration_ms(std::uint64_t duration_ms, std::uint32_t index);
// The HLS video-on-demand playlist of a video lasting `duration_ms`; segment
// URIs are "<n>.ts".
std::string playlist(std::uint64_t duration_ms);
// 16 to 64 characters, each 0-9, a-f or A-F.
bool valid_key(std::string_view key);

// The bytes of the file at `path` when it holds 1 byte to 32 MiB; nothing
// when it cannot be opened or read, is empty or is larger.
std::optional<Bytes> read_segment(const std::string& path);
// Moves `job.next` past every "<next>.ts" in `folder` that is a regular file
// (following links) and returns it.
std::uint32_t advance(Job& job, const std::string& folder);
// Removes the oldest job folders of `root` (by modification time, then size,
// then path) until the folders' total size is at most (budget / 4) × 3,
// never one of `live`. A folder's size is the sum of its direct entries'
// sizes; symbolic links in `root` are never followed or removed. Folders that
// cannot be listed or removed are skipped; an unreadable root skips it all.
void evict(const std::string& root, const std::vector<std::string>& live, std::uint64_t budget);

// ffmpeg's arguments (argv[1..]) for an encoder started at segment `start`
// over the video at `input`. Output names are relative: the encoder runs in
// its job folder, so the folder's path never passes through ffmpeg's file
// name templates.
std::vector<std::string> ffmpeg_arguments(const std::string& input, std::uint32_t start);
// The default launcher: starts `ffmpeg` with ffmpeg_arguments() in `folder`
// with the null device as standard input, output and error.
std::expected<ChildProcess, IoError> spawn_ffmpeg(const std::string& ffmpeg,
                                                  const std::string& input,
                                                  const std::string& folder, std::uint32_t start);

}  // namespace playback

class Playback {
 public:
  // Over the cache folder `root` (not created here), with the ffmpeg beside
  // the executable (video::find_ffmpeg), a 2 GiB budget and spawn_ffmpeg.
  static std::shared_ptr<Playback> create(std::string root);
  // Starts the reaper thread (unless `settings` says not to); when no thread
  // can be started the Playback works without one. `ffmpeg` absent makes
  // every segment request fail.
  static std::shared_ptr<Playback> with(std::string root, std::optional<std::string> ffmpeg,
                                        std::uint64_t cache_budget, playback::Launcher launcher,
                                        playback::Settings settings = {});

  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;
  // Runs stop_all(): no encoder outlives its Playback.
  ~Playback();

  const std::string& root() const { return root_; }
  // The workspace refuses playlists when this is absent.
  const std::optional<std::string>& ffmpeg() const { return ffmpeg_; }
  std::uint64_t cache_budget() const { return cache_budget_; }

  // The bytes of segment `index` of the video at `input` (duration
  // `duration_ms`, playback key `key`): from the cache, or from an encoder
  // reused or started for it. Blocks for up to the segment wait (20 s); call
  // it on a blocking worker.
  std::expected<playback::Bytes, PlaybackError> segment(std::string_view key,
                                                        const std::string& input,
                                                        std::uint64_t duration_ms,
                                                        std::uint32_t index);

  // Stops and reaps every encoder. Does nothing when the jobs mutex is
  // poisoned.
  void stop_all();
  // One reaper sweep: drops exited jobs and stops idle and runaway encoders.
  // Answers false when the jobs mutex is poisoned (the reaper thread ends).
  bool reap();
  // The running jobs, ordered by key; empty when the jobs mutex is poisoned.
  std::vector<playback::JobView> jobs();

  // Test hook: makes the jobs mutex poisoned, as if a holder had failed.
  void poison_jobs_for_test() { jobs_.poison_for_test(); }

 private:
  using JobMap = std::map<std::string, playback::Job, std::less<>>;

  Playback(std::string root, std::optional<std::string> ffmpeg, std::uint64_t cache_budget,
           playback::Launcher launcher, playback::Settings settings);
  playback::MonotonicTime now() const;
  std::string job_folder(std::string_view key) const;
  // Steps of a request that found no segment on disk, under the jobs mutex:
  // reuse the video's encoder or start a new one. False when none runs.
  bool ensure_encoder(JobMap& jobs, std::string_view key, const std::string& input,
                      const std::string& folder, std::uint32_t index);
  // Under the jobs mutex: whether the key's encoder is still running.
  bool encoder_running(JobMap& jobs, std::string_view key);

  const std::string root_;
  const std::optional<std::string> ffmpeg_;
  const std::uint64_t cache_budget_;
  const playback::Launcher launcher_;
  const playback::Settings settings_;
  // Guards the running encoders, keyed by playback key.
  Mutex<JobMap> jobs_;
};

}  // namespace sorvane
